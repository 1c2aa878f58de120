#pragma once

#include "mapping_manager.h"
#include "nodes.h"
#include "subscription_manager.h"

#include <memory>
#include <pellum_sdk/action.h>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>

// Mapping nodes below "/connectors/<c>/mappings": each forwards the value updates of one DSA
// node to one MQTT topic of its connector (with a QoS and retain flag). Remove takes the
// mapping away again.
//
// Threads: everything here runs on the SDK executor; the published values flow through the
// subscription manager and the connector, not through this code.
namespace nodes::mapping {

// The payload form of a mapping node's configs ("$payload": "plain" or "json"); a node saved
// without one publishes plain values. Another text throws std::invalid_argument.
PayloadFormat payload_format_of(const tervik::pellum_sdk::NodeInfo& info);
// The "Payload" parameter of an action ("plain" when absent); another text throws.
PayloadFormat payload_format_param(const tervik::pellum_sdk::Variant& params);
// The enum parameter "Payload" (plain, json; default plain).
tervik::pellum_sdk::ActionParameter make_payload_action_parameter();

// "/connectors/?/mappings": adds the Add Mapping action.
void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodeInfo& head,
                                 tervik::pellum_sdk::NodeCreationContext context);

// "/connectors/?/mappings/?": adds Remove and registers the mapping with the connector (for a
// new node and for one restored from the saved tree alike).
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const tervik::pellum_sdk::NodeInfo& mapping_node,
                            tervik::pellum_sdk::NodeCreationContext context);

void add_mapping_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodePath& head_path,
                                 const tervik::pellum_sdk::Variant& parameters);

// Creates the mapping node `name` (used as the node name as it is; it must be a valid node
// name) below `head_path`. The callback is answered when the node was added, or failed with
// "Name exists" when a node of that name exists; the mapping itself is registered by
// node_creation_callback.
void add_mapping(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                 const tervik::pellum_sdk::NodePath& head_path, const std::string& name,
                 const MQTTPublishTarget& target, const DSASubscription& subscription);

void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const tervik::pellum_sdk::NodePath& mapping_path);

// Removes every mapping node of a connector; success once all are gone, otherwise a failure
// naming what could not be removed.
void remove_all_mappings(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                         const tervik::pellum_sdk::NodePath& connector_path);

} // namespace nodes::mapping
