#pragma once

#include "mapping_manager.h"
#include "nodes.h"

#include <memory>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>

// Subtree mapping nodes ("/connectors/<c>/mappings/<name>", profile "node/subtree-mapping"): a
// DSA path and every value node below it, followed through list streams as nodes come and go,
// each published to "<topic prefix>/<relative path>" through the connector's mappings (so the
// DSA subscriptions are the shared ones of single mappings). Node names are unescaped; "+" and
// "#" (not allowed in published topics) become "_".
//
// Threads: the actions, creation callbacks and list updates run on the SDK executor.
namespace nodes::subtree {

extern const std::string PROFILE_NAME; // "node/subtree-mapping"

// What one subtree mapping follows and how it publishes.
struct Options {
    tervik::pellum_sdk::NodePath root;
    std::string prefix;
    int qos = 0;
    bool retain = false;
    tervik::pellum_sdk::QoS dsa_qos = tervik::pellum_sdk::QoS::None;
    int depth = 0; // levels below the root that are followed; 0: all
    std::string pattern;
    bool clear_retained = false;
    PayloadFormat payload = PayloadFormat::Plain;
};

// Throws std::invalid_argument for a topic prefix that is not valid for publishing, a depth
// outside 0..1000 or a pattern that is no valid regular expression.
void check_options(const Options& options);

// Creates the subtree mapping node `node_name` (escaped; it must be a valid node name) below
// the mappings head `head_path` of a connector; its creation starts the following. The
// callback gets the node, or "Name exists" when a node of that name exists.
void add_subtree_mapping(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                         const tervik::pellum_sdk::NodePath& head_path,
                         const std::string& node_name, const std::string& display_name,
                         const Options& options);

// The topic of the node at `relative` (escaped names, as in the tree) below the root.
std::string topic_of(const std::string& prefix, const tervik::pellum_sdk::NodePath& relative);

// Adds the Add Subtree Mapping action to a builder at the mappings head.
void add_action_make_node(IMQTTLink* link, tervik::pellum_sdk::NodeBuilder& builder);

void add_subtree_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodePath& head_path,
                                 const tervik::pellum_sdk::Variant& parameters);

// Adds Remove and starts following (a new node and one restored at start-up alike).
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const tervik::pellum_sdk::NodeInfo& info,
                            tervik::pellum_sdk::NodeCreationContext context);

// Stops following (every published node's mapping is removed, retained topics cleared when
// chosen) and removes the node.
void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const tervik::pellum_sdk::NodeInfo& info);

} // namespace nodes::subtree
