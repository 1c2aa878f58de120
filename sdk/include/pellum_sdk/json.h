#pragma once

#include "pellum_sdk/variant.h"

#include <string>

namespace tervik::pellum_sdk::json {

// Maximum nesting of arrays and objects accepted by from_json_string.
constexpr int MAX_JSON_DEPTH = 64;

// Serializes a Variant. NaN and infinities become null (JSON has no such numbers).
std::string to_json_string(const Variant& value, bool pretty = false);

// The same for a DSA broker: a string holding U+0000 goes out as a DSA binary value (ESC
// "bytes:" + base64 of its bytes), U+0000 in a map key becomes U+FFFD and an unsigned integer
// above 2^63 - 1 becomes the nearest double (1.8446744073709552e19 for 2^64 - 1). Brokers refuse
// "\u0000" in JSON text and integers beyond the signed 64-bit range, and drop the whole message
// that carries them.
std::string to_wire_json_string(const Variant& value);

// Parses JSON text. Integers become Int (UInt only above the Int range), fractions Double.
// Throws the SDK exception (code 9010) with a clear text on bad input or too deep nesting.
Variant from_json_string(const std::string& text);

} // namespace tervik::pellum_sdk::json
