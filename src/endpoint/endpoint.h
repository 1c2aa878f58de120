#pragma once

#include "nodes.h"

// Endpoint nodes: the endpoints root, one node per endpoint, and the client nodes below it.
namespace nodes::endpoint {

// "/endpoints"
void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodeInfo& info,
                                 tervik::pellum_sdk::NodeCreationContext context);
// "/endpoints/?"
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const tervik::pellum_sdk::NodeInfo& info,
                            tervik::pellum_sdk::NodeCreationContext context);
// "/endpoints/?/?"
void client_node_creation_callback(IMQTTLink* link,
                                   const std::shared_ptr<IResultCallback>& callback,
                                   const tervik::pellum_sdk::NodeInfo& info,
                                   tervik::pellum_sdk::NodeCreationContext context);

} // namespace nodes::endpoint
