#pragma once

// The client level of the endpoint nodes, shared by endpoint.cpp and endpoint_clients.cpp only.

#include "endpoint.h"
#include "endpoint_client_table.h"
#include "imqtt_endpoint.h"
#include "password_check_worker.h"

#include <functional>
#include <memory>
#include <string>

namespace nodes::endpoint::clients {

using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodePath;

// The client table of an endpoint (made on first use with the current limits); dropped when the
// endpoint goes.
// Node names below an endpoint: a client id or a value name that equals one of the link's own
// children there (Stop, Remove, lastMessage ...) gets a distinct name; the display name keeps
// the text.
std::string client_node_name(const std::string& client_id);
std::string value_node_name(const std::string& rule_name);
// The client id of a client node (empty for the node of the sessions without one).
std::string client_id_of(const tervik::pellum_sdk::NodeInfo& client);

std::shared_ptr<EndpointClientTable> client_table(const NodePath& endpoint);
void drop_client_table(const NodePath& endpoint);

// Admits every CONNECT (credentials none) or checks its user and password against the
// endpoint's users, read at each CONNECT, on `worker`; then creates the client node.
IMQTTEndpoint::ConnectListener make_connect_listener(IMQTTLink* link, const NodePath& endpoint,
                                                     EnumCredentialsType credentials,
                                                     std::shared_ptr<PasswordCheckWorker> worker);
// Client nodes stay when their client disconnects.
IMQTTEndpoint::DisconnectListener make_disconnect_listener(IMQTTLink* link,
                                                           const NodePath& endpoint);
// The mapping handler: writes "lastMessage" and the value node of the rule.
MQTTPublishMapping::MappingHandler make_publish_listener(IMQTTLink* link, const NodePath& endpoint,
                                                         const MQTTPublishMapping& mapping);

void create_client_node(IMQTTLink* link, const NodePath& endpoint, const MQTTConnectInfo& info,
                        NodeCreationContext context,
                        std::function<void(EnumConnectResponse)> response);
void remove_client_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                        const NodePath& client, const std::string& client_id);
void remove_all_client_nodes(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                             const NodePath& endpoint);
void add_user_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                              const NodePath& endpoint, const tervik::pellum_sdk::Variant& params);
void remove_user_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const NodePath& endpoint,
                                 const tervik::pellum_sdk::Variant& params);

} // namespace nodes::endpoint::clients
