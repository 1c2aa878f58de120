#include "pellum_sdk/json.h"

#include "pellum_sdk/crypto.h"
#include "pellum_sdk/error.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace tervik::pellum_sdk::json {
namespace {

using njson = nlohmann::json;

// `wire`: strings holding U+0000 go out in the DSA binary text form, and map keys holding it get
// U+FFFD instead, because brokers refuse JSON with "\u0000" and drop the whole message. For the
// same reason an unsigned integer above 2^63 - 1 goes out as the nearest double: a broker reads
// 64-bit signed integers and doubles only, and discards a whole frame holding a larger integer.
njson to_njson(const Variant& v, bool wire) {
    switch (v.get_type()) {
    case Variant::VariantType::Null: return nullptr;
    case Variant::VariantType::Bool: return v.get_bool();
    case Variant::VariantType::Int: return v.get_int();
    case Variant::VariantType::UInt:
        if (wire && v.get_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<double>(v.get_uint());
        return v.get_uint();
    case Variant::VariantType::Double: {
        double d = v.get_double();
        if (!std::isfinite(d)) return nullptr;
        return d;
    }
    case Variant::VariantType::String: {
        const std::string& s = v.get_string();
        if (wire && s.find('\0') != std::string::npos)
            return encode_dsa_binary(std::vector<std::uint8_t>(s.begin(), s.end()));
        return s;
    }
    case Variant::VariantType::Map: {
        njson o = njson::object();
        for (const auto& [k, e] : v.get_map()) {
            if (wire && k.find('\0') != std::string::npos) {
                std::string key;
                for (char c : k)
                    key += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
                o[key] = to_njson(e, wire);
            } else {
                o[k] = to_njson(e, wire);
            }
        }
        return o;
    }
    case Variant::VariantType::Array: {
        njson a = njson::array();
        for (const auto& e : v.get_array())
            a.push_back(to_njson(e, wire));
        return a;
    }
    }
    return nullptr;
}

// Builds Variants straight from the parser's events, with a bound on nesting.
class VariantSax {
  public:
    using number_integer_t = njson::number_integer_t;
    using number_unsigned_t = njson::number_unsigned_t;
    using number_float_t = njson::number_float_t;
    using string_t = njson::string_t;
    using binary_t = njson::binary_t;

    bool null() { return put(Variant()); }
    bool boolean(bool v) { return put(Variant(v)); }
    bool number_integer(number_integer_t v) { return put(Variant(static_cast<std::int64_t>(v))); }
    bool number_unsigned(number_unsigned_t v) {
        if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
            return put(Variant(static_cast<std::int64_t>(v)));
        }
        return put(Variant(static_cast<std::uint64_t>(v)));
    }
    bool number_float(number_float_t v, const string_t&) { return put(Variant(v)); }
    bool string(string_t& v) { return put(Variant(std::move(v))); }
    bool binary(binary_t&) { return fail("binary values are not supported"); }
    bool start_object(std::size_t) { return open(Variant::new_map()); }
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Variant::new_array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        // The parser's text ends with the bytes it read last ("; last read: '...'"): they may be
        // a password of the document, so the position alone says where.
        std::string what = e.what();
        const auto last_read = what.find("; last read:");
        if (last_read != std::string::npos) {
            what.erase(last_read);
        }
        error_ = "invalid JSON at byte " + std::to_string(position) + ": " + what;
        return false;
    }

    Variant result;
    std::string error_;

  private:
    bool fail(const std::string& text) {
        error_ = text;
        return false;
    }
    bool put(Variant v) {
        if (stack_.empty()) {
            result = std::move(v);
            return true;
        }
        Variant* top = stack_.back();
        if (top->is_map()) {
            top->get_map()[key_] = std::move(v);
        } else {
            top->get_array().push_back(std::move(v));
        }
        return true;
    }
    bool open(Variant v) {
        if (static_cast<int>(stack_.size()) >= MAX_JSON_DEPTH) {
            return fail("JSON nesting deeper than " + std::to_string(MAX_JSON_DEPTH));
        }
        Variant* slot;
        if (stack_.empty()) {
            result = std::move(v);
            slot = &result;
        } else {
            Variant* top = stack_.back();
            if (top->is_map()) {
                slot = &(top->get_map()[key_] = std::move(v));
            } else {
                top->get_array().push_back(std::move(v));
                slot = &top->get_array().back();
            }
        }
        stack_.push_back(slot);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    // Pointers stay valid: a container is only appended to while it is the innermost open one.
    std::vector<Variant*> stack_;
    std::string key_;
};

} // namespace

std::string to_json_string(const Variant& value, bool pretty) {
    return to_njson(value, false)
        .dump(pretty ? 2 : -1, ' ', false, njson::error_handler_t::replace);
}

std::string to_wire_json_string(const Variant& value) {
    return to_njson(value, true).dump(-1, ' ', false, njson::error_handler_t::replace);
}

Variant from_json_string(const std::string& text) {
    VariantSax sax;
    bool ok = njson::sax_parse(text, &sax, njson::input_format_t::json, true);
    if (!ok) {
        throw exception(errc::parse_error, sax.error_.empty() ? "invalid JSON" : sax.error_);
    }
    return std::move(sax.result);
}

} // namespace tervik::pellum_sdk::json
