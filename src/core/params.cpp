/*
 * Reads typed values out of action parameter maps and node configs, and handles the text forms of
 * QoS levels, node paths, datatype names and client identifiers. The parameter readers insist on a
 * Map before looking anything up. get_param checks the type of an entry it finds but passes on a
 * supplier's value unchecked, so the readers built on it test the type again. The config readers
 * sit on get_config, which checks no types at all, and do their own checks. No mutable state is
 * shared, so the functions can be called in any order.
 */
#include "params.h"

#include "diagnostics.h"
#include "url.h"

#include <array>
#include <boost/numeric/conversion/cast.hpp>
#include <cerrno>
#include <cstdio>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/error.h>
#include <stdexcept>
#include <sys/random.h>
#include <system_error>

using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::errc;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::QoS;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

// Two literals are joined because a hex escape takes every hex digit that follows: written as one
// literal, the "b" of "bytes:" would become part of the escape.
const std::string dsa_binary_prefix = std::string("\x1b") + "bytes:";

namespace {

const std::vector<VariantTypeMeta> variant_types = {
    {VariantType::Null, "Null"}, {VariantType::Bool, "Bool"},     {VariantType::Int, "Int"},
    {VariantType::UInt, "UInt"}, {VariantType::Double, "Double"}, {VariantType::String, "String"},
    {VariantType::Map, "Map"},   {VariantType::Array, "Array"},
};

// Falls back to the SDK's stream output for a type that the table lacks, so an error message can
// still name it.
std::string type_name(VariantType type) {
    for (const auto& meta : variant_types) {
        if (meta.type == type) {
            return meta.name;
        }
    }
    std::ostringstream os;
    os << type;
    return os.str();
}

void require_map(const Variant& params) {
    if (!params.is_map()) {
        throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not a map");
    }
}

// Calling an empty std::function would throw std::bad_function_call, so an empty supplier is
// replaced by the one that names the missing parameter.
Variant supply(const ValueSupplier& supplier, const std::string& name) {
    if (supplier) {
        return supplier(name);
    }
    return get_param_not_found_exception_supplier()(name);
}

} // namespace

const std::vector<VariantTypeMeta>& get_all_variant_types() { return variant_types; }

ValueSupplier get_param_not_found_exception_supplier() {
    // The return type must be spelled out: a lambda that only throws is deduced as void, which
    // does not convert to ValueSupplier.
    return [](const std::string& name) -> Variant {
        throw std::invalid_argument("Mandatory param '" + name + "' missing");
    };
}

ValueSupplier get_param_null_supplier() {
    return [](const std::string&) { return Variant(); };
}

ValueSupplier get_config_not_found_exception_supplier() {
    return [](const std::string& name) -> Variant {
        throw std::invalid_argument("no \"" + name + "\" in config");
    };
}

Variant get_param(const Variant& params, const std::string& name, VariantType expected,
                  const ValueSupplier& supplier) {
    require_map(params);
    const Variant* entry = params.find(name);
    if (entry == nullptr) {
        // The supplier's value skips the type check below, so a caller that asked for a String can
        // still receive Null or another type.
        return supply(supplier, name);
    }
    // Null serves as the wildcard here, so this function cannot be used to demand that an entry is
    // Null. There is no conversion between types either: an Int entry fails when UInt is expected.
    if (expected != VariantType::Null && entry->get_type() != expected) {
        throw std::runtime_error("param '" + name + "' has unexpected type, expected: " +
                                 type_name(expected) + ", actual: " + type_name(entry->get_type()));
    }
    return *entry;
}

std::uint16_t get_param_port(const Variant& params, const std::string& name,
                             const ValueSupplier& supplier) {
    require_map(params);
    const Variant* entry = params.find(name);
    // A UInt has to be picked out before get_param, which is asked for a String and would reject
    // it. It is turned into text, 1883 into "1883", so that both forms pass through parse_port and
    // obey the same rules.
    if (entry != nullptr && entry->is_uint()) {
        return parse_port(std::to_string(entry->get_uint()));
    }
    const Variant v = get_param(params, name, VariantType::String, supplier);
    // Reached only with a supplier's value, since get_param has already refused an entry of
    // another type. With the null supplier a missing port therefore ends here as an error.
    if (!v.is_string()) {
        throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not a string");
    }
    return parse_port(v.get_string());
}

std::vector<std::uint8_t> get_param_binary(const Variant& params, const std::string& name,
                                           const ValueSupplier& supplier) {
    require_map(params);
    const Variant v = get_param(params, name, VariantType::String, supplier);
    // Null can only come from the supplier: an entry that is present but Null has already failed
    // the String check in get_param.
    if (v.is_null()) {
        return {};
    }
    if (!v.is_string()) {
        throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not a string");
    }
    std::string text = v.get_string();
    // The comparison covers at most the prefix length and copes with shorter text, which simply
    // counts as unprefixed. Text that already carries the prefix is left alone, so it is never
    // added twice.
    if (text.compare(0, dsa_binary_prefix.size(), dsa_binary_prefix) != 0) {
        text = dsa_binary_prefix + text;
    }
    try {
        return tervik::pellum_sdk::decode_dsa_binary(text);
    } catch (const tervik::pellum_sdk::exception& e) {
        // Rethrown with the parameter name, which the decoder does not know. The type changes from
        // the SDK exception to std::runtime_error; other exception types pass through as they are.
        throw std::runtime_error("decoding param '" + name + "' failed -> " + e.what());
    }
}

Variant get_config(const NodeInfo& info, const std::string& name, const ValueSupplier& supplier) {
    if (const Variant* entry = info.configs.find(name)) {
        return *entry;
    }
    if (supplier) {
        return supplier(name);
    }
    return get_config_not_found_exception_supplier()(name);
}

// The switch has no default, which lets compilers warn when an enumerator is not handled. The
// throw after it catches values cast into QoS from outside the enumeration.
int to_dsa_qos_number(QoS qos) {
    switch (qos) {
    case QoS::None:
        return 0;
    case QoS::Volatile:
        return 1;
    case QoS::Durable:
        return 2;
    case QoS::Persistent:
        return 3;
    }
    throw std::invalid_argument("unexpected QoS " + std::to_string(static_cast<int>(qos)));
}

QoS parse_dsa_qos_number(const std::string& text) {
    // std::stoi itself throws std::invalid_argument for text without a leading number and
    // std::out_of_range for one too large for int. "2x" gives 2 and so Durable.
    const int number = std::stoi(text);
    switch (number) {
    case 0:
        return QoS::None;
    case 1:
        return QoS::Volatile;
    case 2:
        return QoS::Durable;
    case 3:
        return QoS::Persistent;
    default:
        throw std::invalid_argument(text + " is not a valid QoS code");
    }
}

int parse_mqtt_qos(const std::string& text, const std::string& name) {
    // Stricter than the DSA parser: exactly one character is accepted, so "01", " 1" and "1x" all
    // fail. The size test comes first and keeps empty text away from the character tests.
    if (text.size() != 1 || text[0] < '0' || text[0] > '2') {
        throw std::invalid_argument(name + " must be 0, 1 or 2, not '" + text + "'");
    }
    return text[0] - '0';
}

tervik::pellum_sdk::NodePath parse_dsa_path(const std::string& text, const std::string& name) {
    const tervik::pellum_sdk::NodePath path(text);
    bool valid = !text.empty() && text[0] == '/' && !path.is_root();
    // Once false, `valid` stays false, so a single "." or ".." segment anywhere rejects the whole
    // path.
    for (const auto& segment : path.segments()) {
        valid = valid && segment != "." && segment != "..";
    }
    if (!valid) {
        throw std::invalid_argument(name + " must be an absolute DSA path such as /downstream/" +
                                    "link/node, not '" + text + "'");
    }
    return path;
}

ActionParameter make_mqtt_qos_action_parameter(const std::string& name, bool allow_empty) {
    ActionParameter p(name, ValueType::Enum, Variant());
    // The leading comma adds an empty choice in front of the three levels.
    p.enum_values(allow_empty ? ",0,1,2" : "0,1,2");
    p.description("0: The broker/client will deliver the message once, with no confirmation.\n"
                  "1: The broker/client will deliver the message at least once, with "
                  "confirmation required.\n"
                  "2: The broker/client will deliver the message exactly once by using a four "
                  "step handshake.");
    return p;
}

ActionParameter make_dsa_qos_action_parameter(const std::string& name) {
    static const std::array<std::pair<QoS, const char*>, 4> levels = {{
        {QoS::None, "None"},
        {QoS::Volatile, "Volatile"},
        {QoS::Durable, "Durable"},
        {QoS::Persistent, "Persistent"},
    }};
    std::string choices;
    std::string description;
    // Numbers come from to_dsa_qos_number, so the choices offered match what the conversion
    // yields. The separators are added before every level but the first, which gives "0,1,2,3" and
    // one description line per level, such as "1: Volatile".
    for (const auto& [qos, label] : levels) {
        const std::string number = std::to_string(to_dsa_qos_number(qos));
        if (!choices.empty()) {
            choices += ",";
            description += "\n";
        }
        choices += number;
        description += number + ": " + label;
    }
    ActionParameter p(name, ValueType::Enum, Variant());
    p.enum_values(choices);
    p.description(description);
    return p;
}

std::string create_client_id() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from `filled` until all 16 are there. Any other error throws, and no identifier is
    // made from partly filled bytes.
    while (filled < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    // These two lines overwrite only the fixed bits and leave the others random: 0xAB in byte 6
    // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::vector<std::string> split(const std::string& value, const std::string& separator) {
    std::vector<std::string> result;
    if (separator.empty()) {
        // An empty separator matches at every offset without moving forward, so the loop below
        // would never end with it.
        result.push_back(value);
    } else {
        std::size_t offset = 0;
        // The body runs once even for an empty value, which yields its one empty element.
        // Splitting "a//b/" at "/" gives "a", "" and "b": after the last match the offset equals
        // the size, 5, and the loop stops before adding an empty tail.
        do {
            const auto match = value.find(separator, offset);
            if (match == std::string::npos) {
                result.push_back(value.substr(offset));
                break;
            }
            result.push_back(value.substr(offset, match - offset));
            offset = match + separator.size();
        } while (offset < value.size());
    }
    // Only sizes: the texts split here include stored password forms.
    DEBUG_TRACE(1, "Utils",
                "split(value = <" << value.size() << " bytes>, separator = " << separator << ") -> "
                                  << result.size() << " parts");
    return result;
}

std::string get_config_string(const NodeInfo& info, const std::string& name) {
    const Variant v = get_config(info, name);
    if (!v.is_string()) {
        throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not a string");
    }
    return v.get_string();
}

bool get_config_bool(const NodeInfo& info, const std::string& name) {
    const Variant v = get_config(info, name);
    if (!v.is_bool()) {
        throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not a bool");
    }
    return v.get_bool();
}

std::uint64_t get_config_uint(const NodeInfo& info, const std::string& name, std::uint64_t fallback) {
    // The null supplier turns a missing config into Null, so a config that is stored as Null gets
    // the fallback as well.
    const Variant v = get_config(info, name, get_param_null_supplier());
    if (v.is_null()) {
        return fallback;
    }
    if (v.is_uint()) {
        return v.get_uint();
    }
    // The sign is tested before the cast, because -1 would otherwise turn into the largest 64-bit
    // value.
    if (v.is_int() && v.get_int() >= 0) {
        return static_cast<std::uint64_t>(v.get_int());
    }
    throw tervik::pellum_sdk::exception(errc::wrong_value_type, name + ": not an uint");
}

int get_config_int(const NodeInfo& info, const std::string& name) {
    const Variant v = get_config(info, name);
    if (v.is_int()) {
        // numeric_cast throws where a plain cast would silently change the number, for example for
        // 3000000000 with a 32-bit int.
        return boost::numeric_cast<int>(v.get_int());
    }
    if (v.is_uint()) {
        return boost::numeric_cast<int>(v.get_uint());
    }
    throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not an int");
}

VariantType parse_datatype_name(const std::string& text) {
    // Documents were written with the first set of names and Add Subscription with the second;
    // both stay valid everywhere.
    static const std::pair<const char*, VariantType> names[] = {
        {"String", VariantType::String}, {"Int", VariantType::Int},
        {"Long", VariantType::Int},      {"Double", VariantType::Double},
        {"Float", VariantType::Double},  {"Bool", VariantType::Bool},
        {"Boolean", VariantType::Bool},
    };
    // The match is exact and case-sensitive, so "int" is refused.
    for (const auto& [name, type] : names) {
        if (text == name) {
            return type;
        }
    }
    throw std::invalid_argument("unexpected datatype code: '" + clip_text(text, MAX_SHOWN_PARAM) +
                                "' (use String, Int or Long, Double or Float, Bool or Boolean)");
}
