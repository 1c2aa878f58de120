#pragma once

#include "pellum_sdk/node_builder.h"
#include "pellum_sdk/node_path.h"
#include "pellum_sdk/types.h"
#include "pellum_sdk/variant.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace tervik::pellum_sdk {

using CompletionCallback = std::function<void(const std::error_code&)>;
using NodePathCreationCallback =
    std::function<void(const NodePath&, NodeCreationContext, const std::error_code&)>;
using NodeInfoCreationCallback =
    std::function<void(const NodeInfo&, NodeCreationContext, const std::error_code&)>;
using AddNodePathsCallback =
    std::function<void(const std::vector<NodePath>&, const std::error_code&)>;
using AddNodeInfosCallback =
    std::function<void(const std::vector<NodeInfo>&, const std::error_code&)>;
// Called when a DSA requester writes the value of a writable node.
using ValueWriteCallback = std::function<void(const NodePath&, const Variant&)>;
// Called when a DSA requester writes the value of a writable node, before the node takes it (the
// value as coerced to the node's type). Throwing std::exception refuses the write: the node keeps
// its value and the requester's set is answered invalidValue with the exception's text.
using ValueWriteCheck = std::function<void(const NodePath&, const Variant&)>;
// Adds the children of a node (`children` is made for the node's path); runs on the SDK executor.
using ChildrenProvider = std::function<void(const NodeInfo& node, NodeBuilder& children)>;

// The link's node tree. Every operation may be called from any thread. Completions and node
// creation callbacks always run later on the SDK executor thread, never inside the caller's
// stack and never under an SDK lock, in the order the operations were issued.
// Error codes: 9000 no such node, 9001 invalid path or name, 9004 name exists (add_node of an
// existing node reports success with an empty list instead), 9008 link stopped.
class IResponder {
  public:
    virtual ~IResponder() = default;

    // `pattern` is a node path where "?" stands for exactly one segment. The callback runs once
    // for every node created later whose path matches (parents before children).
    virtual void add_node_creation_callback(const std::string& pattern,
                                            NodePathCreationCallback callback) = 0;
    virtual void add_node_creation_callback(const std::string& pattern,
                                            NodeInfoCreationCallback callback) = 0;
    virtual void remove_node_creation_callback(const std::string& pattern) = 0;
    // Children made on demand: a node without value and action added later at a path matching
    // `pattern` gets its children from `provider` only when something first reaches them (a list
    // of the node, or any operation on a path below it: subscribe, invoke, set, add). Until then
    // it holds no child nodes and lists "$hasChildren". Requesters see the same nodes either
    // way, and nobody is told that such children were added. The provider must not block.
    virtual void set_children_provider(const std::string& pattern, ChildrenProvider provider) = 0;
    // Returns a handle for unregister_callback.
    virtual std::uint64_t register_callback(const NodePath& path, ValueWriteCallback callback) = 0;
    // The check runs on the SDK executor inside the requester's set (it must not block); several
    // checks of one path all run, the first refusal wins. Returns a handle for
    // unregister_callback.
    virtual std::uint64_t register_write_check(const NodePath& path, ValueWriteCheck check) = 0;
    virtual void unregister_callback(std::uint64_t handle) = 0;

    // Completion gets the nodes created, parents first; empty when the first node existed.
    virtual void add_node(NodeBuilder&& builder, AddNodePathsCallback callback) = 0;
    virtual void add_node(NodeBuilder&& builder, AddNodeInfosCallback callback) = 0;
    // Removes the node with all its children.
    virtual void remove_node(const NodePath& path, CompletionCallback callback) = 0;
    virtual void update_node(NodeUpdater&& updater, CompletionCallback callback) = 0;
    virtual void exists(const NodePath& path,
                        std::function<void(bool, const std::error_code&)> callback) = 0;
    virtual void enumerate_children(
        const NodePath& path,
        std::function<void(const std::vector<NodePath>&, const std::error_code&)> callback) = 0;
    virtual void get_value(const NodePath& path,
                           std::function<void(const Variant&, const std::error_code&)> callback) = 0;
    virtual void set_value(const NodePath& path, const Variant& value,
                           CompletionCallback callback) = 0;
    virtual void set_value(const NodePath& path, Variant&& value, CompletionCallback callback) = 0;
    virtual void set_value(const NodePath& path, const Variant& value,
                           std::chrono::system_clock::time_point timestamp,
                           CompletionCallback callback) = 0;
    virtual void set_value(const NodePath& path, Variant&& value,
                           std::chrono::system_clock::time_point timestamp,
                           CompletionCallback callback) = 0;
    // `key` is the full config key ("$port") or a builder key ("port").
    virtual void get_config(const NodePath& path, const std::string& key,
                            std::function<void(const Variant&, const std::error_code&)> callback) = 0;
    virtual void get_attribute(const NodePath& path, const std::string& key,
                               std::function<void(const Variant&, const std::error_code&)> callback) = 0;
    virtual void get_node_info(const NodePath& path,
                               std::function<void(const NodeInfo&, const std::error_code&)> callback) = 0;
    virtual void create_node_or_set_value(NodeCreateOrSetValueDescription&& description,
                                          CompletionCallback callback) = 0;
};

} // namespace tervik::pellum_sdk
