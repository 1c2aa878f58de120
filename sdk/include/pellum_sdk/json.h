#pragma once

#include "pellum_sdk/variant.h"

#include <string>

namespace tervik::pellum_sdk::json {

// Maximum nesting of arrays and objects accepted by from_json_string.
constexpr int MAX_JSON_DEPTH = 64;

// Serializes a Variant. NaN and infinities become null (JSON has no such numbers).
std::string to_json_string(const Variant& value, bool pretty = false);

// Parses JSON text. Integers become Int (UInt only above the Int range), fractions Double.
// Throws the SDK exception (code 9010) with a clear text on bad input or too deep nesting.
Variant from_json_string(const std::string& text);

} // namespace tervik::pellum_sdk::json
