#pragma once

#include "nodes.h"

#include <memory>
#include <pellum_sdk/node_builder.h>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>

// The Sparkplug B host of a connector: the node "sparkplug" below the connector (made by the
// connector's Add Sparkplug Host action or the configuration document, kept across restarts)
// and the tree of groups, edge nodes, devices and metrics below it.
//
// Threads: actions, node creation and write callbacks run on the SDK executor, messages on the
// connector's network loop; both hand the host's effects to the responder and the connector
// outside the host's lock. Lock order: the registry's mutex is a leaf.
namespace nodes::sparkplug {

extern const std::string PROFILE_NAME; // "node/sparkplug_host"
extern const std::string NODE_NAME;    // "sparkplug"

// Adds the Add Sparkplug Host action to a connector's builder.
void add_host_action_make_node(IMQTTLink* link, tervik::pellum_sdk::NodeBuilder& builder);

// Creates the host node below `connector_path` with these settings (a Map with the keys of the
// action: "Group", "Host ID", "Rebirth Cooldown", "Allow Writes", "Max Edge Nodes",
// "Max Metrics Per Edge Node"). Fails when the connector has a host already or a setting is
// invalid.
void add_host(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
              const tervik::pellum_sdk::NodePath& connector_path,
              const tervik::pellum_sdk::Variant& settings);

// The "sparkplug" object of a connector in a configuration document: keys "group", "hostId",
// "rebirthCooldown" (seconds), "allowWrites", "maxEdgeNodes", "maxMetricsPerEdgeNode", each
// optional. Returns the settings as add_host takes them; throws std::invalid_argument naming a
// bad or unknown key.
tervik::pellum_sdk::Variant read_document_entry(const tervik::pellum_sdk::Variant& entry);

// "/connectors/?/sparkplug": starts the host from the node's configs (new or restored).
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const tervik::pellum_sdk::NodeInfo& info,
                            tervik::pellum_sdk::NodeCreationContext context);

// Stops the host of the connector (if any): unsubscribes, forgets its write callbacks. The nodes
// are left to the caller (they go with the connector node).
void stop_host(IMQTTLink* link, const tervik::pellum_sdk::NodePath& connector_path);

// A configuration document that made the connector's host failed and is undone: the host goes
// as if it had never been made. Its later stop_host clears the retained STATE the host published
// (an empty retained message after the offline STATE) instead of leaving an offline STATE for a
// host that never existed. Nothing happens for a connector without a host.
void withdraw_host(const tervik::pellum_sdk::NodePath& connector_path);

// The link stops: every primary host that said it was online publishes STATE offline while its
// connection is still there (a clean stop sends no Will). The hosts keep running.
void announce_stop(IMQTTLink* link);

} // namespace nodes::sparkplug
