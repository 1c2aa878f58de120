#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <pellum_sdk/variant.h>
#include <string>

// One field of a JSON payload, picked by an RFC 6901 JSON pointer and converted to a value type.
namespace json_field {

using VariantType = tervik::pellum_sdk::Variant::VariantType;
// Converts the text of a JSON string field to `type` (the caller's rules for text payloads).
using TextConverter =
    std::function<tervik::pellum_sdk::Variant(const std::string& text, VariantType type)>;

// Throws std::invalid_argument "invalid JSON pointer '<text>': <reason>" unless `text` is an
// RFC 6901 pointer ("/a/0/b", "~0" for "~" and "~1" for "/"); the empty text (the whole
// document) is accepted.
void check_pointer(const std::string& text);

// The field at `pointer` of the payload parsed as JSON, converted to `type`: a number to Int
// (truncated toward zero, in range) or Double; true/false to Bool; a JSON string through
// `text`; for String any other field gives its compact JSON text. Throws std::invalid_argument
// for a payload that is not JSON, a missing field or a field that does not convert,
// std::out_of_range for a number outside the Int range.
tervik::pellum_sdk::Variant to_variant(const std::uint8_t* data, std::size_t size,
                                       const std::string& pointer, VariantType type,
                                       const TextConverter& text);

// Text rules for a JSON string field: Bool is true for "true" in any case, Int std::stol,
// Double std::stod (finite only), String the text unchanged.
tervik::pellum_sdk::Variant text_to_variant(const std::string& text, VariantType type);

} // namespace json_field
