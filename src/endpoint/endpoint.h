#pragma once

#include "endpoint_client_table.h"
#include "endpoint_commands.h"
#include "endpoint_credentials.h"
#include "imqtt_endpoint.h"
#include "nodes.h"
#include "publish_mapping.h"

#include <cstdint>
#include <memory>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <string>
#include <vector>

// Endpoint nodes below "/endpoints": the Add Endpoint action, one node per embedded MQTT server
// with its configs, actions and "eml_status", the server's status in the config "status",
// restore after a restart, and below each endpoint one node per client id with "lastMessage" and
// the value nodes its publishes create.
//
// Threads: actions, creation callbacks and SDK completions run on the SDK executor; the
// server's listeners run on its I/O thread and only start asynchronous node operations there;
// password checks run on a small worker per endpoint.
namespace nodes::endpoint {

enum class EnumSecureMode : int { Tls = 0, Plain = 1 };
enum class EnumAutostartMode : int { AutostartOn = 0, AutostartOff = 1 };

// Where and how an endpoint listens. The defaults are what endpoints stored before these
// settings existed get.
struct ListenOptions {
    std::string bind_address = "0.0.0.0"; // an IPv4 or IPv6 address
    std::uint32_t max_packet_size = IMQTTEndpoint::DEFAULT_MAX_PACKET_SIZE;
    bool websocket = false; // MQTT over WebSocket (ws, or wss with TLS)
    std::string websocket_path = IMQTTEndpoint::DEFAULT_WEBSOCKET_PATH;
    // Commands to clients (off by default); kept here so that every way an endpoint is made
    // (Add Endpoint, a configuration document, a restart) carries them.
    CommandOptions commands;
};
// Throws std::invalid_argument naming the setting ("Bind Address", "Max Packet Size",
// "WebSocket Path", "Command Topic", "Command Queue"), the value's problem and what is accepted.
void check_listen_options(const ListenOptions& options);
// Applies a transport name ("tcp", "tls", "ws", "wss"; empty: tcp or tls as `secure` says) to
// `options`; throws std::invalid_argument for another name or one that disagrees with `secure`
// (tls and wss need the certificate and key, tcp and ws take none).
void apply_transport(const std::string& transport, bool secure, ListenOptions& options);

// Limits for every endpoint configured after the call (set once at start-up).
void set_limits(const EndpointLimits& limits);
EndpointLimits get_limits();

// "/endpoints": adds the Add Endpoint action.
void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodeInfo& endpoints_root,
                                 tervik::pellum_sdk::NodeCreationContext context);
// "/endpoints/?": rebuilds an endpoint restored from the saved tree (Deserialization): its
// client nodes from the server-side store, the server registration (started when the link
// connects, with autostart) and the actions.
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const tervik::pellum_sdk::NodeInfo& endpoint_node,
                            tervik::pellum_sdk::NodeCreationContext context);
// "/endpoints/?/?": a client node restored from the saved tree counts in its endpoint's table.
void client_node_creation_callback(IMQTTLink* link,
                                   const std::shared_ptr<IResultCallback>& callback,
                                   const tervik::pellum_sdk::NodeInfo& info,
                                   tervik::pellum_sdk::NodeCreationContext context);
// The children of a client node ("/endpoints/?/?"): its Remove action, "lastMessage" and, with
// commands on, Send Command and Add Command. They are made when first reached (a list of the
// client node, a publish, a subscribe or an invoke below it), so that an idle client costs its
// node alone.
void client_node_children(IMQTTLink* link, const tervik::pellum_sdk::NodeInfo& client,
                          tervik::pellum_sdk::NodeBuilder& children);

// Creates the endpoint `name` below `parent` with its children and registers its server (not
// listening; with AutostartOn it starts when the link connects). Exactly one result on
// `callback`; on success it carries the endpoint node's info. A null `users` means no
// authentication, a non-null one (even empty) password mode; a null `mappings` means generic
// mapping, a non-null one (even empty) rule mapping. Invalid rules throw before any node
// exists. On any later failure nothing of the endpoint is left behind.
void add_endpoint_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                       const tervik::pellum_sdk::NodePath& parent, const std::string& name,
                       std::uint16_t port, EnumSecureMode secure_mode,
                       const std::vector<unsigned char>& certificate,
                       const std::vector<unsigned char>& key, EnumAutostartMode autostart_mode,
                       const std::shared_ptr<std::vector<UsernamePasswordCredentials>>& users,
                       const std::shared_ptr<std::vector<PublishMappingRule>>& mappings,
                       const ListenOptions& listen = {});

// The Remove action: stops and drops the server, deletes everything the endpoint keeps in the
// server-side store (certificate, key, client ids) and removes the node with all children.
void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const tervik::pellum_sdk::NodePath& endpoint_path);

// "$$user_" + string_escape(user_name): the endpoint config of one user. Private ("$$"), so the
// password hashes never leave the link.
std::string calc_endpoint_user_config_key(const std::string& user_name);

} // namespace nodes::endpoint
