#pragma once

#include "pellum_sdk/action.h"
#include "pellum_sdk/node_path.h"
#include "pellum_sdk/types.h"
#include "pellum_sdk/variant.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervik::pellum_sdk {

// Describes one or more new nodes below `parent`. make_node starts a node; the calls after it
// (display_name, type, value, action, config, ...) apply to the node made last. A name may hold
// '/' to place a node below one made earlier by the same builder or existing in the tree.
class NodeBuilder {
  public:
    struct Node {
        std::string name; // relative to the builder's parent, may hold '/'
        std::string profile = "node";
        std::optional<std::string> display_name;
        ValueType type = ValueType::None;
        std::string enum_values;
        Variant value;
        bool has_value = false;
        std::shared_ptr<Action> action;
        // Full keys: "$port", "$$$password", "@unit".
        Variant::MapType configs;
        Variant::MapType attributes;
        bool hidden = false;
        int serialization = 0;
        PermissionLevel writable = PermissionLevel::Never;
    };

    explicit NodeBuilder(NodePath parent) : parent_(std::move(parent)) {}

    NodeBuilder& make_node(const std::string& name, const std::string& profile = "node");
    NodeBuilder& display_name(const std::string& name);
    NodeBuilder& type(ValueType type);
    NodeBuilder& enum_values(const std::string& values);
    NodeBuilder& value(const Variant& value);
    NodeBuilder& action(const Action& action);
    // A key without '$' or '@' is stored as "$" + key; "$..." keys stay as they are; "@..." keys
    // become attributes. Keys starting with "$$" are secret: kept and saved, never shown.
    NodeBuilder& config(const std::string& key, const Variant& value);
    NodeBuilder& attribute(const std::string& key, const Variant& value);
    NodeBuilder& hidden();
    // Mode 2: the node is saved with its configs and value and re-created at start-up.
    NodeBuilder& serializable(int mode);
    NodeBuilder& writable(PermissionLevel level);

    const NodePath& get_parent_path() const noexcept { return parent_; }
    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    std::vector<std::string> node_names() const;

  private:
    Node& current();
    NodePath parent_;
    std::vector<Node> nodes_;
};

// Changes configs of an existing node.
class NodeUpdater {
  public:
    explicit NodeUpdater(NodePath path) : path_(std::move(path)) {}
    NodeUpdater& config(const std::string& key, const Variant& value);
    NodeUpdater& remove_config(const std::string& key);
    NodeUpdater& attribute(const std::string& key, const Variant& value);
    NodeUpdater& display_name(const std::string& name);
    // A new value type ($type) and write permission ($writable) for a value node; its value stays.
    NodeUpdater& type(ValueType type);
    NodeUpdater& writable(PermissionLevel level);

    const NodePath& get_path() const noexcept { return path_; }
    const std::optional<ValueType>& get_type() const noexcept { return type_; }
    const std::optional<PermissionLevel>& get_writable() const noexcept { return writable_; }
    // Full key -> new value, or nullopt to remove.
    const std::vector<std::pair<std::string, std::optional<Variant>>>& changes() const noexcept {
        return changes_;
    }

  private:
    NodePath path_;
    std::vector<std::pair<std::string, std::optional<Variant>>> changes_;
    std::optional<ValueType> type_;
    std::optional<PermissionLevel> writable_;
};

// create_node_or_set_value: creates the value node (and missing parents, as plain nodes) when
// absent, otherwise sets its value.
struct NodeCreateOrSetValueDescription {
    NodePath path;
    std::string profile = "node";
    std::string display_name;
    ValueType value_type = ValueType::Dynamic;
    Variant value;
    std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
    int serialization = 0;
    PermissionLevel writable = PermissionLevel::Never;
};

// Full config key for a builder key ("port" -> "$port", "$$$user" stays).
std::string to_config_key(const std::string& key);

} // namespace tervik::pellum_sdk
