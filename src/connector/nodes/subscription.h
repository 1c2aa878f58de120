#pragma once

#include "nodes.h"

#include <memory>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>

// Subscription nodes below "/connectors/<c>/subscriptions": each subscribes its connector to an
// MQTT topic filter and keeps the last payload of every topic as a String node below its "data"
// node. Clean empties "data"; Remove unsubscribes and deletes the node.
//
// Threads: actions, creation callbacks and SDK completions run on the SDK executor;
// publish_data runs on the connector's network loop and only posts to the SDK.
namespace nodes::subscription {

class WritableTopics;

// "/connectors/?/subscriptions": adds the Add Subscription action.
void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodeInfo& head,
                                 tervik::pellum_sdk::NodeCreationContext context);

// "/connectors/?/subscriptions/?": adds Clean, Remove and "data" and subscribes (for a new node
// and for one restored from the saved tree alike). The connector keeps the filter and sends it
// whenever it (re)connects.
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const tervik::pellum_sdk::NodeInfo& subscription_node,
                            tervik::pellum_sdk::NodeCreationContext context);

void add_subscription_action_callback(IMQTTLink* link,
                                      const std::shared_ptr<IResultCallback>& callback,
                                      const tervik::pellum_sdk::NodePath& head_path,
                                      const tervik::pellum_sdk::Variant& parameters);

// The message listener: creates or sets "<data path>/<escaped topic>". Topics holding "//" are
// dropped. With `writable` the node is writable (a set publishes it), and the echo of such a
// publish is dropped.
void publish_data(IMQTTLink* link, const tervik::pellum_sdk::NodePath& data_path,
                  const std::string& topic, const tervik::pellum_sdk::Variant& value,
                  const std::shared_ptr<WritableTopics>& writable = nullptr);

// The message listener of a subscription with a JSON pointer or a datatype other than String:
// the field (or the whole payload) converted to `type`. A message that does not convert is
// counted as dropped on the connector and logged, rate-limited.
void publish_typed_data(IMQTTLink* link, const tervik::pellum_sdk::NodePath& data_path,
                        const std::string& topic, const tervik::pellum_sdk::Variant& value,
                        const std::string& pointer, tervik::pellum_sdk::Variant::VariantType type,
                        metrics::ConnectorCounters& counters,
                        const std::shared_ptr<WritableTopics>& writable = nullptr);

void clean_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                           const tervik::pellum_sdk::NodePath& subscription_path);

void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const tervik::pellum_sdk::NodePath& subscription_path);

// Removes every subscription node of a connector; success once all are gone, otherwise a
// failure naming what could not be removed.
void remove_all_subscriptions(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                              const tervik::pellum_sdk::NodePath& connector_path);

} // namespace nodes::subscription
