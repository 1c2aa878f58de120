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

// The leading whole number of `text` (leading blanks and a sign accepted, trailing characters
// ignored: "12abc" is 12). Throws std::invalid_argument "'<text>' is not a whole number" or
// std::out_of_range "'<text>' is beyond the range of Int (64-bit)"; the text is shortened.
long long text_to_int(const std::string& text);
// The leading number of `text`, as std::stod reads it, finite only. Throws
// std::invalid_argument "'<text>' is not a number", std::out_of_range "'<text>' is beyond the
// range of Double", or the SDK exception 9013 "not a valid double" for inf and nan.
double text_to_double(const std::string& text);

// Text rules for a JSON string field: Bool is true for "true" in any case, Int text_to_int,
// Double text_to_double, String the text unchanged.
tervik::pellum_sdk::Variant text_to_variant(const std::string& text, VariantType type);

} // namespace json_field
