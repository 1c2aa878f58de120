#pragma once

#include "nodes.h"

#include <memory>
#include <pellum_sdk/node_builder.h>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>

namespace boost::asio {
class io_context;
}

// The Sparkplug B edge node of a connector: the node "sparkplug_edge" below the connector (made
// by its Add Sparkplug Edge Node action or the configuration document, kept across restarts),
// which publishes a DSA subtree as one edge node (and its devices) on the connector: births,
// data by exception, the NDEATH as the connection's Will, commands, primary host STATE and
// store & forward. See docs/operators/sparkplug.md.
//
// One edge node per connector: its NDEATH is the Will of the connector's connection.
//
// Threads: actions, node creation, list and value updates and every flush run on the SDK
// executor; MQTT messages on the connector's network loop (also the executor); the connector's
// status listener on its network loop or reconnect thread. Each edge node has one mutex (a
// leaf apart from the calls that only queue work: requester lists, the link's subscription
// manager, the connector's Will); publishes and node writes are made after it is released.
namespace nodes::sparkplug_edge {

extern const std::string PROFILE_NAME; // "node/sparkplug_edge"
extern const std::string NODE_NAME;    // "sparkplug_edge"

// The event loop flushes are posted to (the SDK executor's). Without one (unit tests) every
// change is flushed at once.
void set_event_loop(boost::asio::io_context* loop);

// Adds the Add Sparkplug Edge Node action to a connector's builder.
void add_action_make_node(IMQTTLink* link, tervik::pellum_sdk::NodeBuilder& builder);

// Creates the edge node below `connector_path` with these settings (a Map with the keys of the
// action: "Name", "Group ID", "Edge Node ID", "DSA Path", "Depth", "Devices", "Allow Writes",
// "Primary Host ID", "Publish Period", "Store Limit"). Fails when the connector has an edge
// node already or a setting is invalid.
void add_edge_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                   const tervik::pellum_sdk::NodePath& connector_path,
                   const tervik::pellum_sdk::Variant& settings);

// An entry of "sparkplugEdgeNodes" in a configuration document: keys "connector", "name",
// "groupId", "edgeNodeId", "dsaPath", "depth", "devices", "allowWrites", "primaryHostId",
// "publishPeriod", "storeLimit". Returns the settings as add_edge_node takes them (without
// "connector"); throws std::invalid_argument naming a bad, missing or unknown key.
tervik::pellum_sdk::Variant read_document_entry(const tervik::pellum_sdk::Variant& entry);

// "/connectors/?/sparkplug_edge": starts the edge node from the node's configs.
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const tervik::pellum_sdk::NodeInfo& info,
                            tervik::pellum_sdk::NodeCreationContext context);

// Stops the edge node of the connector (if any): NDEATH when connected, lists, subscriptions
// and filters dropped, its store deleted when `discard_store`. The nodes are left to the caller.
void stop_edge_node(IMQTTLink* link, const tervik::pellum_sdk::NodePath& connector_path,
                    bool discard_store);

// Removes the edge node of the connector (stop_edge_node, then its node); the callback gets
// 9000 when there is none.
void remove_edge_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                      const tervik::pellum_sdk::NodePath& connector_path);

} // namespace nodes::sparkplug_edge
