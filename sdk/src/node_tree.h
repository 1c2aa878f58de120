#pragma once

// The node tree of the link. It is confined to the SDK executor thread: every member is called
// on that thread only, so it holds no locks.

#include "pellum_sdk/action.h"
#include "pellum_sdk/node_builder.h"
#include "pellum_sdk/types.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tervik::pellum_sdk {

struct TreeNode {
    std::string name;
    std::string profile = "node";
    // Configs under their full key ("$port", "$$$password", "$name"). "$is", "$type",
    // "$invokable" and friends are derived and not kept here.
    Variant::MapType configs;
    Variant::MapType attributes;
    ValueType type = ValueType::None;
    std::string enum_values;
    Variant value;
    bool has_value = false;
    std::chrono::system_clock::time_point timestamp{};
    std::shared_ptr<Action> action;
    bool hidden = false;
    int serialization = 0;
    PermissionLevel writable = PermissionLevel::Never;
    std::map<std::string, std::unique_ptr<TreeNode>> children;

    bool is_value_node() const noexcept { return type != ValueType::None; }
};

// What the wire layer needs to hear about the tree.
class ITreeListener {
  public:
    virtual ~ITreeListener() = default;
    virtual void on_node_added(const NodePath& path) = 0;
    virtual void on_node_removed(const NodePath& path) = 0;
    // A config, attribute or the display name of the node changed.
    virtual void on_node_changed(const NodePath& path, const std::string& key) = 0;
    virtual void on_value_changed(const NodePath& path, const TreeNode& node) = 0;
};

class NodeTree {
  public:
    NodeTree();

    TreeNode* find(const NodePath& path);
    const TreeNode* find(const NodePath& path) const;
    TreeNode& root() noexcept { return *root_; }

    NodeInfo info(const NodePath& path, const TreeNode& node) const;

    // Creates the builder's nodes that are missing; returns the paths created, parents first.
    // Fails with 9000 when a parent is missing, 9001 for an invalid name.
    std::vector<NodePath> add(const NodeBuilder& builder, std::error_code& error);
    // Creates a node with `node`'s content (restore from the saved tree).
    TreeNode* add_restored(const NodePath& path, std::unique_ptr<TreeNode> node, std::error_code& error);
    // Removes the node and all below it; fills `removed` with every removed path, children first.
    std::error_code remove(const NodePath& path, std::vector<NodePath>& removed);
    std::error_code update(const NodeUpdater& updater);
    std::error_code set_value(const NodePath& path, Variant value,
                              std::chrono::system_clock::time_point ts);
    // Creates missing plain parents and the value node, or sets the value. `created` lists the
    // new paths, parents first.
    std::error_code create_or_set(const NodeCreateOrSetValueDescription& d,
                                  std::vector<NodePath>& created);

    void set_listener(ITreeListener* listener) noexcept { listener_ = listener; }
    // Called after every change of a node that is saved (serialization > 0 along its path).
    void set_persistent_change_listener(std::function<void()> fn) { on_persistent_change_ = std::move(fn); }

    bool is_persistent(const NodePath& path) const;

  private:
    void notify_persistent(const NodePath& path);
    std::unique_ptr<TreeNode> root_;
    ITreeListener* listener_ = nullptr;
    std::function<void()> on_persistent_change_;
};

// "?" matches exactly one segment.
bool path_matches_pattern(const NodePath& path, const std::vector<std::string>& pattern);

} // namespace tervik::pellum_sdk
