#pragma once

#include "forward_queue.h"
#include "nodes.h"

#include <cstdint>
#include <memory>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// Connector nodes below "/connectors": the Add Connector action, the connector node with its
// configs, Remove and Publish actions and the "eml_status" value, the connection status shown
// in the config "status", restore after a restart and removal with everything below.
//
// Threads: actions, creation callbacks and SDK completions run on the SDK executor; the status
// listener runs on the connector's network loop; a blocking connect runs on a worker thread
// of the connector and answers from the executor.
namespace nodes::connector {

enum class EnumSecureMode : int { Tls = 0, Plain = 1 };
enum class EnumCleanSession : int { KeepSession = 0, CleanSession = 1 };
// Connect: connect at once (on a worker thread) and fail when that fails.
// ConnectAsync: start connecting once the link is connected. Any other value: no connection.
enum class EnumConnectMode : int { Connect = 1, ConnectAsync = 2 };

// Connector settings that came after the others: a connector stored without them gets these
// defaults. `protocol` is "3.1.1" or "5"; the queue limits bound the store-and-forward queue.
struct ConnectorOptions {
    std::string protocol = "3.1.1";
    std::uint64_t queue_max_messages = ForwardQueueLimits{}.max_messages;
    std::uint64_t queue_max_bytes = ForwardQueueLimits{}.max_bytes;
};

// Throws std::invalid_argument naming the setting for a protocol other than "3.1.1" and "5",
// or a queue limit above ForwardQueueLimits::MESSAGES_CEILING / BYTES_CEILING.
void check_options(const ConnectorOptions& options);

// "/connectors": adds the Add Connector action.
void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const tervik::pellum_sdk::NodeInfo& connectors_root,
                                 tervik::pellum_sdk::NodeCreationContext context);

// "/connectors/?": rebuilds a connector restored from the saved tree (Deserialization); nodes
// added by the link itself (Normal) are configured by the code that added them.
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const tervik::pellum_sdk::NodeInfo& connector_node,
                            tervik::pellum_sdk::NodeCreationContext context);

// Creates the connector node `name` below `parent` with its children, builds and configures the
// connector and connects as `connect_mode` says. Exactly one result on `callback`; on success it
// carries the connector node's info. On any failure the node, the stored certificate and the
// registered connector are removed again.
void add_connector_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                        const tervik::pellum_sdk::NodePath& parent, const std::string& name,
                        const tervik::pellum_sdk::Variant& endpoint,
                        const tervik::pellum_sdk::Variant& username,
                        const tervik::pellum_sdk::Variant& password,
                        const tervik::pellum_sdk::Variant& client_id, EnumSecureMode secure_mode,
                        const std::vector<unsigned char>& ca_certificate, bool verify_peer,
                        const tervik::pellum_sdk::Variant& lwt_topic,
                        const tervik::pellum_sdk::Variant& lwt_message, int lwt_qos,
                        bool lwt_retained, int keep_alive, EnumCleanSession clean_session,
                        EnumConnectMode connect_mode, const ConnectorOptions& options = {});

// The Remove action: mappings, then subscriptions, then the node, then the connector.
void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const tervik::pellum_sdk::NodePath& connector_path);

} // namespace nodes::connector
