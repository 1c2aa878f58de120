/*
 * Picks one field out of a JSON payload and turns it into an SDK value of the requested type. A
 * conversion runs from pointer check to parse, lookup and a switch on the type, and each way of
 * failing ends in a standard exception whose text names the cause. JSON strings leave that path
 * early and go to a converter supplied by the caller; the text functions at the end implement one
 * such set of rules. Nothing is kept between calls.
 */
#include "json_field.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <pellum_sdk/error.h>
#include <stdexcept>

using tervik::pellum_sdk::Variant;

namespace json_field {

void check_pointer(const std::string& text) {
    try {
        // Constructing the pointer is the whole check: the library throws on bad syntax, and the
        // object itself is dropped.
        static_cast<void>(nlohmann::json::json_pointer(text));
    } catch (const nlohmann::json::exception& e) {
        std::string reason = e.what();
        const std::size_t bracket = reason.find("] ");
        if (bracket != std::string::npos) {
            reason = reason.substr(bracket + 2); // without the library's "[json.exception...]"
        }
        throw std::invalid_argument("invalid JSON pointer '" + text + "': " + reason);
    }
}

Variant to_variant(const std::uint8_t* data, std::size_t size, const std::string& json_pointer,
                   VariantType type, const TextConverter& text_rule) {
    // Checked first so that a bad pointer surfaces as std::invalid_argument; the construction on
    // the next line would let the library's own exception type out.
    check_pointer(json_pointer);
    const nlohmann::json::json_pointer pointer(json_pointer);
    // Without exceptions: a payload that is not JSON gives a discarded value.
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) {
        throw std::invalid_argument("payload is not JSON");
    }
    const nlohmann::json* field = nullptr;
    try {
        if (document.contains(pointer)) {
            // Points into `document`, so it is valid only until this function returns. A JSON null
            // that exists also gives a non-null `field`.
            field = &document.at(pointer);
        }
    } catch (const nlohmann::json::exception&) {
        field = nullptr; // for example a non-numeric index into an array
    }
    if (field == nullptr) {
        throw std::invalid_argument("no field at JSON pointer '" + json_pointer + "'");
    }
    // Declared to return a Variant although it only throws, so that the cases below can end in
    // `return refuse()`. It reads `field` and so may run only after the null check above.
    const auto refuse = [&]() -> Variant {
        const char* word = type == VariantType::Bool     ? "Bool"
                           : type == VariantType::Int    ? "Int"
                           : type == VariantType::Double ? "Double"
                                                         : "String";
        throw std::invalid_argument("JSON field at '" + json_pointer + "' is " +
                                    field->type_name() + ", not convertible to " + word);
    };
    // Strings are taken before the switch for every type, String included: dump() would return
    // them with quotes and escapes.
    if (field->is_string()) {
        const std::string& text = field->get_ref<const std::string&>();
        return text_rule(text, type);
    }
    switch (type) {
    case VariantType::Int:
        // The library counts unsigned numbers as integers too, and its parser stores non-negative
        // ones as unsigned, so this branch gets the negative numbers.
        if (field->is_number_integer() && !field->is_number_unsigned()) {
            return Variant(static_cast<long long>(field->get<std::int64_t>()));
        }
        if (field->is_number_unsigned()) {
            const auto value = field->get<std::uint64_t>();
            // Without this test 9223372036854775808 would turn negative in the cast.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw std::out_of_range("JSON field at '" + json_pointer + "' is out of Int range");
            }
            return Variant(static_cast<long long>(value));
        }
        if (field->is_number_float()) {
            // 2.9 becomes 2 and -2.9 becomes -2. Integer literals too large for 64 bits also
            // arrive here, because the parser stores them as floating point, and the range test
            // refuses them.
            const double value = std::trunc(field->get<double>());
            // 2^63 is exactly representable; every double below it converts.
            if (!std::isfinite(value) || value < -9223372036854775808.0 ||
                value >= 9223372036854775808.0) {
                throw std::out_of_range("JSON field at '" + json_pointer + "' is out of Int range");
            }
            return Variant(static_cast<long long>(value));
        }
        return refuse();
    case VariantType::Double:
        if (field->is_number()) {
            return Variant(field->get<double>());
        }
        return refuse();
    case VariantType::Bool:
        if (field->is_boolean()) {
            return Variant(field->get<bool>());
        }
        return refuse();
    case VariantType::String:
        // Objects and arrays come out on one line, for example {"a":1}; a JSON null becomes the
        // text null.
        return Variant(field->dump());
    default:
        throw std::logic_error("json_field_to_variant not implemented");
    }
}

namespace {

// The start of `text` in quotes for a failure message: at most 40 bytes, cut at a character
// boundary, control characters shown as '?' (a payload may be long and is not always text).
std::string excerpt(const std::string& text) {
    constexpr std::size_t shown = 40;
    // With 39 ASCII bytes followed by a two-byte character, the cut at 40 would fall on its second
    // byte; the loop moves it back to 39 and drops the whole character.
    std::size_t end = std::min(text.size(), shown);
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end; // not inside a UTF-8 sequence
    }
    std::string out = "'";
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    out += end < text.size() ? "...'" : "'";
    return out;
}

} // namespace

long long text_to_int(const std::string& text) {
    try {
        // Base 10 is fixed, so "010" is 10 and "0x10" stops at the x and gives 0.
        return std::stoll(text, nullptr, 10);
    } catch (const std::out_of_range&) {
        throw std::out_of_range(excerpt(text) + " is beyond the range of Int (64-bit)");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(excerpt(text) + " is not a whole number");
    }
}

double text_to_double(const std::string& text) {
    double value = 0;
    try {
        value = std::stod(text);
    } catch (const std::out_of_range&) {
        throw std::out_of_range(excerpt(text) + " is beyond the range of Double");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(excerpt(text) + " is not a number");
    }
    // std::stod accepts "inf" and "nan" without throwing, so they have to be caught here.
    if (!std::isfinite(value)) {
        throw tervik::pellum_sdk::exception(tervik::pellum_sdk::errc::wrong_value_type,
                                            "not a valid double");
    }
    return value;
}

Variant text_to_variant(const std::string& text, VariantType type) {
    switch (type) {
    case VariantType::Bool: {
        std::string lower = text;
        for (auto& c : lower) {
            // The cast to unsigned char is required: std::tolower is undefined for negative char
            // values, which UTF-8 bytes can be.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // Any other text, such as "1", "yes" or nothing at all, is false and not an error, unlike
        // the number cases.
        return Variant(lower == "true");
    }
    case VariantType::Int:
        return Variant(text_to_int(text));
    case VariantType::Double:
        return Variant(text_to_double(text));
    case VariantType::String:
        return Variant(text);
    default:
        throw std::logic_error("text_to_variant not implemented");
    }
}

} // namespace json_field
