/*
 * Turns SDK objects, exceptions and action parameters into text for logs and failure messages. The
 * printers build on one another: a node's info goes through the path printer and has its configs
 * masked by redact_secret_configs first. Long text is shortened by clip_text, which clip_strings
 * applies throughout a nested value. action_handler_print_func combines these but writes nothing
 * until the function it returns is called.
 */
#include "diagnostics.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace tervik::pellum_sdk {

std::ostream& operator<<(std::ostream& os, const NodePath& path) {
    return os << '"' << path.to_string() << '"';
}

std::ostream& operator<<(std::ostream& os, const std::vector<NodePath>& paths) {
    os << "[";
    // Empty before the first element and ", " from then on, so an empty list prints as "[]".
    const char* separator = "";
    for (const auto& path : paths) {
        os << separator << path;
        separator = ", ";
    }
    return os << "]";
}

std::ostream& operator<<(std::ostream& os, const std::vector<NodeInfo>& infos) {
    os << "[";
    const char* separator = "";
    for (const auto& info : infos) {
        os << separator << info.path;
        separator = ", ";
    }
    return os << "]";
}

std::ostream& operator<<(std::ostream& os, const NodeInfo& info) {
    return os << "{ node_path_ = " << info.path
              << ", configs_ = " << redact_secret_configs(info.configs) << " }";
}

std::ostream& operator<<(std::ostream& os, const NodeBuilder& builder) {
    os << "{ parent_path = " << builder.get_parent_path() << ", nodes = [";
    const char* separator = "";
    for (const auto& name : builder.node_names()) {
        os << separator << name;
        separator = ", ";
    }
    return os << "]}";
}

std::ostream& operator<<(std::ostream& os, ValueType type) {
    // Indexed by the numeric value of the enum, so the names must stay in the order of ValueType,
    // and a new type needs its name at the matching position.
    static const char* const names[] = {"None", "Number", "Int",  "UInt", "String", "Bool",
                                        "Map",  "Array",  "Time", "Enum", "Binary", "Dynamic"};
    const int index = static_cast<int>(type);
    // The table has 12 names, so 0 to 11 pass. The check comes before the lookup, which would
    // otherwise read outside the array.
    if (index < 0 || index >= static_cast<int>(std::size(names))) {
        throw std::runtime_error("unknown value type");
    }
    return os << names[index];
}

std::ostream& operator<<(std::ostream& os, NodeCreationContext context) {
    switch (context) {
    case NodeCreationContext::Normal:
        return os << "Normal";
    case NodeCreationContext::Deserialization:
        return os << "Deserialization";
    }
    throw std::runtime_error("unknown context");
}

} // namespace tervik::pellum_sdk

std::string clip_text(const std::string& text, std::size_t max) {
    if (text.size() <= max) {
        return text;
    }
    // text[cut] is the first byte to be dropped, and it exists because the text is longer than
    // max. If it continues a character, the whole character goes: "aé" is 3 bytes, so with max 2
    // the cut moves back to 1 and the result is "a... (3 bytes)".
    std::size_t cut = max;
    // Do not split a UTF-8 sequence: back off over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    // The suffix comes on top of max, so the result can be longer than max bytes. The number is
    // the full size before the cut.
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

tervik::pellum_sdk::Variant clip_strings(const tervik::pellum_sdk::Variant& value,
                                         std::size_t max) {
    using tervik::pellum_sdk::Variant;
    if (value.is_string()) {
        return value.get_string().size() <= max ? value
                                                : Variant(clip_text(value.get_string(), max));
    }
    if (value.is_map()) {
        Variant result = Variant::new_map();
        for (const auto& [key, entry] : value.get_map()) {
            // Recursion carries the same limit down to every depth, and max applies to one string
            // at a time, not to the map as a whole.
            result[clip_text(key, max)] = clip_strings(entry, max);
        }
        return result;
    }
    if (value.is_array()) {
        Variant::ArrayType items;
        for (const auto& entry : value.get_array()) {
            items.push_back(clip_strings(entry, max));
        }
        return Variant(std::move(items));
    }
    // Other kinds of value pass through unchanged.
    return value;
}

std::string demangled_type_name(const std::exception& e) {
    // typeid on a reference to a polymorphic class gives the dynamic type, so a derived exception
    // caught as std::exception still shows its own name.
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, which must be released with free and not
    // delete.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    // A nonzero status means that demangling failed; the mangled name is then still better than
    // none.
    return (status == 0 && demangled) ? std::string(demangled.get()) : std::string(mangled);
}

std::ostream& operator<<(std::ostream& os, const std::exception& e) {
    os << demangled_type_name(e);
    // Streaming a null char pointer is undefined, hence the check.
    if (const char* what = e.what()) {
        os << " -> " << what;
    }
    return os;
}

std::string to_printed_string(const std::exception& e) {
    std::ostringstream os;
    os << e;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& texts) {
    os << "[";
    const char* separator = "";
    for (const auto& text : texts) {
        os << separator << tervik::pellum_sdk::Variant(text);
        separator = ", ";
    }
    return os << "]";
}

tervik::pellum_sdk::Variant redact_secret_configs(const tervik::pellum_sdk::Variant& configs) {
    // A value that is no map has no keys to look at and is returned as it is.
    if (!configs.is_map()) {
        return configs;
    }
    tervik::pellum_sdk::Variant result = configs;
    for (auto& [key, value] : result.get_map()) {
        // Both characters must match: "$$password" is masked, while "$type" and a lone "$" stay
        // readable.
        if (key.compare(0, 2, "$$") == 0) {
            value = tervik::pellum_sdk::Variant("***");
        }
    }
    return result;
}

std::function<void(std::ostream&)>
action_handler_print_func(const std::string& action_name,
                          const tervik::pellum_sdk::NodePath& parent_path,
                          const tervik::pellum_sdk::Variant& params, const std::error_code& error) {
    // Everything is captured by copy, so the function can run after the caller's arguments are
    // gone. Clipping the parameters also waits until then, and costs nothing if the text is never
    // written.
    return [action_name, parent_path, params, error](std::ostream& os) {
        using tervik::pellum_sdk::operator<<;
        os << action_name << "(parent_path = " << parent_path
           << ", params = " << clip_strings(params) << ", ec = " << error.category().name() << ":"
           << error.value() << ")";
    };
}
