/*
 * Turns value types, permission levels, action parameters and columns into the words and maps DSA
 * uses, and gathers what callers say about nodes. NodeBuilder keeps a list of nodes: make_node()
 * appends one and the setters after it fill in the last one, so call order decides which node a
 * setting lands on. NodeUpdater instead records key changes in call order, with type and
 * permission held apart from them. Both only collect; nothing here applies the result to a tree.
 */
#include "pellum_sdk/types.h"

#include "pellum_sdk/action.h"
#include "pellum_sdk/node_builder.h"

namespace tervik::pellum_sdk {

// enum_values matters only for Enum and goes between the brackets as given: "on,off" yields
// "enum[on,off]". UInt shares "number" with Number, so the word alone cannot be turned back into
// the exact ValueType.
std::string to_dsa_type(ValueType type, const std::string& enum_values) {
    switch (type) {
    case ValueType::None: return "dynamic";
    case ValueType::Number: return "number";
    case ValueType::Int: return "int";
    case ValueType::UInt: return "number";
    case ValueType::String: return "string";
    case ValueType::Bool: return "bool";
    case ValueType::Map: return "map";
    case ValueType::Array: return "array";
    case ValueType::Time: return "time";
    case ValueType::Enum: return "enum[" + enum_values + "]";
    case ValueType::Binary: return "binary";
    case ValueType::Dynamic: return "dynamic";
    }
    // Reached only when an integer outside the enumerators was cast to ValueType.
    return "dynamic";
}

const char* to_dsa_permission(PermissionLevel level) {
    switch (level) {
    case PermissionLevel::None: return "none";
    case PermissionLevel::List: return "list";
    case PermissionLevel::Read: return "read";
    case PermissionLevel::Write: return "write";
    case PermissionLevel::Config: return "config";
    case PermissionLevel::Never: return "never";
    }
    return "never";
}

// The index of the matching word is cast straight to the level, so the array must stay in the
// enum's numeric order: "read" matches at 2 and becomes the level valued 2. Matching is exact, so
// "Read" is an unknown word.
PermissionLevel parse_dsa_permission(const std::string& word) {
    static const char* const words[] = {"none", "list", "read", "write", "config", "never"};
    for (int i = 0; i < 6; ++i) {
        if (word == words[i]) return static_cast<PermissionLevel>(i);
    }
    return PermissionLevel::Never;
}

// Name and type are written for every parameter, the other keys only when set, so the receiver can
// tell an absent description from a given one.
Variant ActionParameter::to_dsa() const {
    Variant p = Variant::new_map();
    p["name"] = name_;
    p["type"] = to_dsa_type(type_, enum_values_);
    // Null stands for "no default", so a parameter cannot announce null as its default.
    if (!default_.is_null()) p["default"] = default_;
    if (!description_.empty()) p["description"] = description_;
    if (!placeholder_.empty()) p["placeholder"] = placeholder_;
    switch (editor_) {
    case Editor::None: break;
    case Editor::TextArea: p["editor"] = "textarea"; break;
    case Editor::Password: p["editor"] = "password"; break;
    case Editor::FileInput:
        p["editor"] = "fileinput";
        // The accept filter is sent for file inputs only; with another editor it is ignored.
        if (!accept_.empty()) {
            Variant meta = Variant::new_map();
            meta["accept"] = accept_;
            p["editorMeta"] = meta;
        }
        break;
    }
    return p;
}

Variant ActionColumn::to_dsa() const {
    Variant c = Variant::new_map();
    c["name"] = name;
    c["type"] = to_dsa_type(type);
    return c;
}

// "unit" becomes "$unit", while "$unit" and "@icon" pass unchanged. An empty key becomes "$", so
// the result has at least one character and callers may look at its first one.
std::string to_config_key(const std::string& key) {
    if (!key.empty() && (key[0] == '$' || key[0] == '@')) return key;
    return "$" + key;
}

// The setters reach their node through here. A node created by this fallback stays in the list, so
// a later make_node() adds a second one and node_names() reports both.
NodeBuilder::Node& NodeBuilder::current() {
    if (nodes_.empty()) {
        // A builder call before make_node is a programming error; give it a node to land on.
        nodes_.push_back(Node{});
    }
    return nodes_.back();
}

NodeBuilder& NodeBuilder::make_node(const std::string& name, const std::string& profile) {
    Node n;
    n.name = name;
    n.profile = profile;
    nodes_.push_back(std::move(n));
    return *this;
}
NodeBuilder& NodeBuilder::display_name(const std::string& name) { current().display_name = name; return *this; }
NodeBuilder& NodeBuilder::type(ValueType t) { current().type = t; return *this; }
NodeBuilder& NodeBuilder::enum_values(const std::string& values) { current().enum_values = values; return *this; }
NodeBuilder& NodeBuilder::value(const Variant& v) {
    current().value = v;
    // A separate flag keeps value(null) distinct from never having called value().
    current().has_value = true;
    return *this;
}
// The node holds a copy made now, so the argument may be a temporary.
NodeBuilder& NodeBuilder::action(const Action& a) { current().action = std::make_shared<Action>(a); return *this; }
NodeBuilder& NodeBuilder::config(const std::string& key, const Variant& v) {
    std::string full = to_config_key(key);
    // An '@' key passed as config is filed with the attributes; setting the same key again
    // replaces the earlier value.
    if (full[0] == '@') {
        current().attributes[full] = v;
    } else {
        current().configs[full] = v;
    }
    return *this;
}
NodeBuilder& NodeBuilder::attribute(const std::string& key, const Variant& v) {
    current().attributes[key.empty() || key[0] != '@' ? "@" + key : key] = v;
    return *this;
}
NodeBuilder& NodeBuilder::hidden() { current().hidden = true; return *this; }
NodeBuilder& NodeBuilder::serializable(int mode) { current().serialization = mode; return *this; }
NodeBuilder& NodeBuilder::writable(PermissionLevel level) { current().writable = level; return *this; }

std::vector<std::string> NodeBuilder::node_names() const {
    std::vector<std::string> names;
    for (const auto& n : nodes_) names.push_back(n.name);
    return names;
}

NodeUpdater& NodeUpdater::config(const std::string& key, const Variant& v) {
    changes_.emplace_back(to_config_key(key), v);
    return *this;
}
NodeUpdater& NodeUpdater::remove_config(const std::string& key) {
    // nullopt marks a removal, which differs from config() with a null Variant: that stores null
    // under the key.
    changes_.emplace_back(to_config_key(key), std::nullopt);
    return *this;
}
NodeUpdater& NodeUpdater::attribute(const std::string& key, const Variant& v) {
    changes_.emplace_back(key.empty() || key[0] != '@' ? "@" + key : key, v);
    return *this;
}
NodeUpdater& NodeUpdater::display_name(const std::string& name) {
    // Uses the same "$name" key that config("name", ...) would produce, so the two address one
    // entry.
    changes_.emplace_back("$name", Variant(name));
    return *this;
}
NodeUpdater& NodeUpdater::type(ValueType type) {
    type_ = type;
    return *this;
}
NodeUpdater& NodeUpdater::writable(PermissionLevel level) {
    writable_ = level;
    return *this;
}

} // namespace tervik::pellum_sdk
