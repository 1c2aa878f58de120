#include "connector.h"

#include "diagnostics.h"
#include "mapping.h"
#include "mqtt_connector.h"
#include "params.h"
#include "sparkplug.h"
#include "sparkplug_edge.h"
#include "subscription.h"
#include "url.h"

#include <boost/numeric/conversion/cast.hpp>
#include <exception>
#include <filesystem>
#include <pellum_sdk/error.h>
#include <pellum_sdk/node_builder.h>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

using tervik::pellum_sdk::Action;
using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::AddNodeInfosCallback;
using tervik::pellum_sdk::errc;
using tervik::pellum_sdk::IResponder;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::NodeUpdater;
using tervik::pellum_sdk::PermissionLevel;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::connector {
namespace {

constexpr const char* TAG = "ConnectorNode";
constexpr const char* CA_DIRECTORY = "/etc/ssl/certs";

std::error_code no_such_node() { return make_error_code(errc::no_such_node); }

// --- configs of the connector node ---

// Null when absent.
Variant config_optional_string(const NodeInfo& info, const std::string& name) {
    Variant v = get_config(info, name, get_param_null_supplier());
    if (!v.is_null() && !v.is_string()) {
        throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not a string");
    }
    return v;
}

// An Endpoint must not carry user information ("tcp://user:password@host"): it would be saved
// as a plain config and echoed in errors and logs. The text is not repeated in the error.
void check_endpoint(const std::string& endpoint) {
    const auto scheme_end = endpoint.find("://");
    const std::string rest =
        scheme_end == std::string::npos ? endpoint : endpoint.substr(scheme_end + 3);
    if (rest.substr(0, rest.find('/')).find('@') != std::string::npos) {
        throw std::invalid_argument("Endpoint must not contain a user name or password; give "
                                    "them as Username and Password");
    }
}

// What Add Connector's Endpoint accepts: "tcp://host[:port]", "ssl://host[:port]" (TLS, so it
// needs Secure) or "host[:port]"; the port is 1 to 65535 (1883 when left out). A stored
// connector is not checked again: it keeps working as it was saved.
void check_endpoint_url(const std::string& endpoint, bool secure) {
    const auto scheme_end = endpoint.find("://");
    const std::string accepted = "; use tcp://host:port, ssl://host:port (with Secure) or "
                                 "host:port";
    if (scheme_end != std::string::npos) {
        const std::string scheme = endpoint.substr(0, scheme_end);
        if (scheme != "tcp" && scheme != "ssl") {
            throw std::invalid_argument("Endpoint scheme '" + clip_text(scheme, MAX_SHOWN_PARAM) +
                                        "' is not supported" + accepted);
        }
        if (scheme == "ssl" && !secure) {
            // Plain MQTT to a broker the user meant to reach over TLS would send the login in
            // the clear.
            throw std::invalid_argument("Endpoint scheme 'ssl' needs Secure set to true");
        }
    }
    const ParsedUrl url = parse_url(endpoint);
    if (url.host.empty()) {
        throw std::invalid_argument("Endpoint names no host" + accepted);
    }
    if (!url.port.empty()) {
        bool valid = false;
        try {
            valid = parse_port(url.port) != 0;
        } catch (const std::invalid_argument&) {
        }
        if (!valid) {
            throw std::invalid_argument("Endpoint port '" + clip_text(url.port, MAX_SHOWN_PARAM) +
                                        "' is not a number from 1 to 65535");
        }
    }
}

// The parameters of Add Connector that may be logged; an Endpoint with user information (which
// the action refuses) is not shown.
ParamsFilter add_connector_logging_filter() {
    return [whitelist = whitelist_params_logging_filter(
                {"Name", "Endpoint", "Client ID", "Secure", "Verify Peer", "LWT Topic",
                 "LWT Message", "LWT Retained", "LWT QoS", "Keep Alive", "Clean Session",
                 "Protocol", "Queue Max Messages", "Queue Max Bytes"})](const Variant& params) {
        Variant shown = whitelist(params);
        if (shown.is_map()) {
            auto it = shown.get_map().find("Endpoint");
            if (it != shown.get_map().end() && it->second.is_string()) {
                try {
                    check_endpoint(it->second.get_string());
                } catch (const std::invalid_argument&) {
                    it->second = Variant("(not shown: contains user information)");
                }
            }
        }
        return shown;
    };
}

// --- status display ---

const char* status_text(MQTTConnector::Status status) {
    switch (status) {
    case MQTTConnector::Status::Connecting:
        return "connecting";
    case MQTTConnector::Status::Connected:
        return "connected";
    case MQTTConnector::Status::NotConnected:
        return "not connected";
    }
    return "";
}

// Runs on the connector's network loop; everything it does is posted to the SDK.
MQTTConnector::StatusListener make_update_status_listener(IMQTTLink* link, const NodePath& path) {
    return [link, path](MQTTConnector::Status status, const std::string& message) {
        NodeUpdater updater(path);
        updater.config("status", Variant(status_text(status)));
        link->responder().update_node(
            std::move(updater), [link, path, message](const std::error_code& error) {
                if (error == no_such_node()) {
                    return; // the connector node is being removed
                }
                if (error) {
                    LOG_LINE(3, error, "update config(path = " << (path / "status") << ")");
                }
                const NodePath eml_status = path / "eml_status";
                link->responder().set_value(
                    eml_status, nodes::create_eml_health_status(message, link->get_current_time()),
                    [eml_status](const std::error_code& ec) {
                        if (ec && ec != no_such_node()) {
                            LOG_LINE(3, ec, "set_value(path = " << eml_status << ")");
                        }
                    });
            });
    };
}

// Writes the store-and-forward figures into the "queued" and "dropped" value nodes; runs on the
// queue's writer thread, everything it does is posted to the SDK.
ForwardQueue::Listener make_queue_listener(IMQTTLink* link, const NodePath& path) {
    return [link, path](std::uint64_t held, std::uint64_t dropped) {
        for (const auto& [name, value] :
             {std::make_pair("queued", held), std::make_pair("dropped", dropped)}) {
            const NodePath node = path / name;
            link->responder().set_value(node, Variant(value), [node](const std::error_code& ec) {
                if (ec && ec != no_such_node()) {
                    LOG_LINE(3, ec, "set_value(path = " << node << ")");
                }
            });
        }
    };
}

// A number config written by a later version; `fallback` when absent (an older stored tree).
ConnectorOptions read_options(const NodeInfo& info) {
    ConnectorOptions options;
    const Variant protocol = config_optional_string(info, "$protocol");
    if (!protocol.is_null()) {
        options.protocol = protocol.get_string();
    }
    options.queue_max_messages =
        get_config_uint(info, "$queue_max_messages", options.queue_max_messages);
    options.queue_max_bytes = get_config_uint(info, "$queue_max_bytes", options.queue_max_bytes);
    check_options(options);
    return options;
}

// The file of the connector's store-and-forward queue, in its folder of the client-side store.
std::string queue_file(IMQTTLink* link, const NodePath& path) {
    const std::filesystem::path cert(link->get_client_storage_manager().get_cert_path(path));
    if (!cert.has_parent_path()) {
        return {}; // no store folder: the queue stays in memory
    }
    return (cert.parent_path() / "forward-queue").string();
}

// --- building the connector ---

// Registers the connector of `info` with the link and configures it. When configuring fails
// the connector is dropped from the registry again and the exception propagates.
std::shared_ptr<MQTTConnector> add_and_configure_connector(IMQTTLink* link, const NodeInfo& info) {
    const std::string endpoint = get_config_string(info, "$endpoint");
    const std::string client_id = get_config_string(info, "$client_id");
    const Variant user = config_optional_string(info, "$$$user");
    const Variant password = config_optional_string(info, "$$$password");
    const bool secure = get_config_bool(info, "$secure");
    const bool verify_peer = get_config_bool(info, "$verify_peer");
    const int keep_alive = get_config_int(info, "$keep_alive");
    const bool clean_session = get_config_bool(info, "$clean_session");
    const Variant lwt_topic = config_optional_string(info, "$lwt_topic");
    const Variant lwt_message = config_optional_string(info, "$lwt_message");
    const bool lwt_retained = get_config_bool(info, "$lwt_retained");
    const int lwt_qos = get_config_int(info, "$lwt_qos");

    check_endpoint(endpoint);
    const ParsedUrl url = parse_url(endpoint);
    MQTTConnector::Config config;
    config.connector_path = info.path.to_string();
    config.client_id = client_id;
    config.host = url.host;
    config.port = parse_port(url.port.empty() ? std::string("1883") : url.port);
    config.keep_alive = keep_alive;
    config.clean_session = clean_session ? 1 : 0;
    config.status_listener = make_update_status_listener(link, info.path);
    const ConnectorOptions options = read_options(info);
    config.protocol_version = options.protocol == "5" ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311;
    config.queue_file = queue_file(link, info.path);
    config.queue_limits.max_messages = options.queue_max_messages;
    config.queue_limits.max_bytes = options.queue_max_bytes;
    config.queue_listener = make_queue_listener(link, info.path);

    auto connector = link->add_connector(info.path, config);
    try {
        if (!user.is_null() && !password.is_null()) {
            connector->username_pw_set(user.get_string(), password.get_string());
        }
        if (!lwt_topic.is_null() && !lwt_message.is_null()) {
            connector->will_set(lwt_topic.get_string(), lwt_message.get_string(), lwt_qos,
                                lwt_retained);
        }
        if (secure) {
            const std::string cert_path =
                link->get_client_storage_manager().get_cert_path(info.path);
            std::error_code ec;
            if (std::filesystem::is_regular_file(cert_path, ec)) {
                connector->tls_set(cert_path.c_str(), CA_DIRECTORY, nullptr, nullptr);
            } else {
                connector->tls_set(nullptr, CA_DIRECTORY, nullptr, nullptr);
            }
            connector->tls_insecure_set(!verify_peer);
            connector->tls_opts_set(verify_peer ? MQTTConnector::VerifyPeer::Enabled
                                                : MQTTConnector::VerifyPeer::Disabled);
        }
    } catch (...) {
        link->remove_connector(info.path);
        throw;
    }
    return connector;
}

// Starts connecting once the link is connected; a connector removed before that is not revived.
void connect_async(IMQTTLink* link, const std::shared_ptr<MQTTConnector>& connector,
                   const NodePath& path) {
    std::weak_ptr<MQTTConnector> weak = connector;
    link->add_connected_callback([weak, path]() {
        auto c = weak.lock();
        if (!c) {
            return;
        }
        try {
            // The host name lookup of an asynchronous connect may block; not on the executor.
            c->connect_in_background(true, [path](std::exception_ptr error, bool) {
                if (!error) {
                    return;
                }
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    LOG_LINE(2, general_error_code(),
                             "connect_async(path = " << path << ") failed: " << e);
                }
            });
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "connect_async(path = " << path << ") failed: " << e);
        }
    });
}

// Answers `callback` with the failure `error` when called.
std::function<void()> answer_failure(const std::shared_ptr<IResultCallback>& callback,
                                     std::exception_ptr error) {
    return [callback, error] {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return_failure(callback, e);
        } catch (...) {
            callback->return_failure({}, "connect failed");
        }
    };
}

// Undoes a connector node whose connector could not be set up: the node (and so its saved
// form), its store folder and its connector. `connector`, when given, is dropped from the
// registry only if it is still the one registered under the path. `done` runs once the node is
// gone, so that a retry right after the answer does not meet "Name exists".
void discard_connector_node(IMQTTLink* link, const NodePath& path,
                            const std::shared_ptr<MQTTConnector>& connector,
                            std::function<void()>&& done) {
    if (connector) {
        connector->discard_queue(); // before its folder goes, so that nothing writes it again
    }
    try {
        link->get_client_storage_manager().remove(path);
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(), "remove store(path = " << path << ") failed: " << e);
    }
    if (connector) {
        std::shared_ptr<MQTTConnector> registered;
        try {
            registered = link->get_connector_by_path(path);
        } catch (const std::logic_error&) {
            // not registered any more
        }
        if (registered == connector) {
            link->remove_connector(path);
        }
    }
    link->responder().remove_node(path, [done = std::move(done)](const std::error_code&) {
        if (done) {
            done();
        }
    });
}

// Connects on the connector's worker thread and answers `callback` from the SDK executor.
void connect_and_answer(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                        const NodeInfo& info, const std::shared_ptr<MQTTConnector>& connector) {
    IResponder* responder = &link->responder();
    std::weak_ptr<MQTTConnector> weak = connector;
    connector->connect_in_background(false, [link, responder, callback, info,
                                             weak](std::exception_ptr error, bool connector_gone) {
        if (connector_gone) {
            // Removed while connecting: only the callback may be touched.
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    return_failure(callback, e);
                } catch (...) {
                    callback->return_failure({}, "connect failed");
                }
            } else {
                callback->return_failure({}, "connector removed while connecting");
            }
            return;
        }
        // The completion of a node read runs on the SDK executor.
        responder->get_node_info(info.path, [link, callback, info, weak,
                                             error](const NodeInfo&, const std::error_code&) {
            if (!error) {
                callback->return_success({info});
                return;
            }
            discard_connector_node(link, info.path, weak.lock(), answer_failure(callback, error));
        });
    });
}

// --- node building ---

void add_action_and_metric_nodes(IMQTTLink* link, const NodeInfo& info,
                                 AddNodeInfosCallback&& completion);

void publish_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                             const NodePath& path, const Variant& params) {
    const std::string topic = get_param(params, "Topic", VariantType::String).get_string();
    const Variant value = get_param(params, "Value", VariantType::Null, get_param_null_supplier());
    const std::string qos_text =
        get_param(params, "QoS", VariantType::String, [](const std::string&) {
            return Variant("0");
        }).get_string();
    const bool retained = get_param(params, "Retained", VariantType::Bool).get_bool();
    MQTTConnector::pub_topic_check(topic);
    const int qos = parse_mqtt_qos(qos_text, "QoS");
    auto connector = link->get_connector_by_path(path);
    connector->publish(MQTTPublishTarget{topic, qos, retained}, value);
    return_success(callback);
}

void add_action_and_metric_nodes(IMQTTLink* link, const NodeInfo& info,
                                 AddNodeInfosCallback&& completion) {
    NodeBuilder builder(info.path);
    nodes::make_action_node(link, builder, "remove", "Remove", remove);

    Action publish(2, to_action_callback(link, "publish",
                                         ActionHandlerWithParams(publish_action_callback),
                                         all_params_logging_filter()));
    add_params(publish, {
                            ActionParameter("Topic", ValueType::String),
                            ActionParameter("Value", ValueType::String),
                            make_mqtt_qos_action_parameter("QoS", false),
                            ActionParameter("Retained", ValueType::Bool),
                        });
    builder.make_node("publish", "node").display_name("Publish").action(publish);
    nodes::sparkplug::add_host_action_make_node(link, builder);
    nodes::sparkplug_edge::add_action_make_node(link, builder);
    builder.make_node("eml_status", "node")
        .display_name("EML Status")
        .type(ValueType::Map)
        .value(nodes::create_eml_health_status("", link->get_current_time()));
    // Store and forward: mapped values held while not connected, and those dropped because the
    // queue was full.
    builder.make_node("queued", "node")
        .display_name("Queued")
        .type(ValueType::Number)
        .value(Variant(0u));
    builder.make_node("dropped", "node")
        .display_name("Dropped")
        .type(ValueType::Number)
        .value(Variant(0u));
    link->responder().add_node(std::move(builder), std::move(completion));
}

void add_connector_action_callback(IMQTTLink* link,
                                   const std::shared_ptr<IResultCallback>& callback,
                                   const NodePath& path, const Variant& params) {
    const auto null = get_param_null_supplier();
    const std::string name = get_param(params, "Name", VariantType::String).get_string();
    const Variant endpoint = get_param(params, "Endpoint", VariantType::String);
    check_endpoint(endpoint.get_string());
    const Variant client_id =
        get_param(params, "Client ID", VariantType::String,
                  [](const std::string&) { return Variant(create_client_id()); });
    const Variant username = get_param(params, "Username", VariantType::String, null);
    const Variant password = get_param(params, "Password", VariantType::String, null);
    const bool secure = get_param(params, "Secure", VariantType::Bool, [](const std::string&) {
                            return Variant(false);
                        }).get_bool();
    const Variant ca = get_param(params, "CA Certificate", VariantType::String, null);
    std::vector<unsigned char> certificate;
    if (secure && !ca.is_null()) {
        certificate = get_param_binary(params, "CA Certificate");
    }
    const bool verify_peer =
        get_param(params, "Verify Peer", VariantType::Bool, [](const std::string&) {
            return Variant(true);
        }).get_bool();
    const std::uint64_t keep_alive_value =
        get_param(params, "Keep Alive", VariantType::UInt, [](const std::string&) {
            return Variant(60u);
        }).get_uint();
    // What the client library accepts; 0 switches keep-alive off.
    if (keep_alive_value != 0 && (keep_alive_value < 5 || keep_alive_value > 65535)) {
        throw std::invalid_argument("Keep Alive must be 0 (off) or 5 to 65535 seconds, not " +
                                    std::to_string(keep_alive_value));
    }
    const int keep_alive = static_cast<int>(keep_alive_value);
    const bool clean_session =
        get_param(params, "Clean Session", VariantType::Bool, [](const std::string&) {
            return Variant(true);
        }).get_bool();
    Variant lwt_topic = get_param(params, "LWT Topic", VariantType::String, null);
    const Variant lwt_message = get_param(params, "LWT Message", VariantType::String, null);
    if (lwt_topic.is_string() && lwt_topic.get_string().empty()) {
        lwt_topic = Variant(); // an empty field is no topic
    }
    if (!lwt_message.is_null() && lwt_topic.is_null()) {
        throw std::invalid_argument("LWT Message needs an LWT Topic");
    }
    if (!lwt_topic.is_null()) {
        try {
            MQTTConnector::pub_topic_check(lwt_topic.get_string());
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument("LWT Topic not valid for publishing: '" +
                                        lwt_topic.get_string() + "'");
        }
    }
    const bool lwt_retained =
        get_param(params, "LWT Retained", VariantType::Bool, [](const std::string&) {
            return Variant(false);
        }).get_bool();
    const int lwt_qos = parse_mqtt_qos(get_param(params, "LWT QoS", VariantType::String,
                                                 [](const std::string&) { return Variant("0"); })
                                           .get_string(),
                                       "LWT QoS");
    ConnectorOptions options;
    options.protocol = get_param(params, "Protocol", VariantType::String, [](const std::string&) {
                           return Variant("3.1.1");
                       }).get_string();
    options.queue_max_messages =
        get_param(params, "Queue Max Messages", VariantType::UInt, [](const std::string&) {
            return Variant(ConnectorOptions{}.queue_max_messages);
        }).get_uint();
    options.queue_max_bytes =
        get_param(params, "Queue Max Bytes", VariantType::UInt, [](const std::string&) {
            return Variant(ConnectorOptions{}.queue_max_bytes);
        }).get_uint();
    check_options(options);
    check_endpoint_url(endpoint.get_string(), secure);
    // As for a connector of a configuration document (one code path): a broker that cannot be
    // reached yet does not fail the action; the connector is created, shows the reason in its
    // status and keeps trying.
    add_connector_node(link, callback, path, name, endpoint, username, password, client_id,
                       secure ? EnumSecureMode::Tls : EnumSecureMode::Plain, certificate,
                       verify_peer, lwt_topic, lwt_message, lwt_qos, lwt_retained, keep_alive,
                       clean_session ? EnumCleanSession::CleanSession
                                     : EnumCleanSession::KeepSession,
                       EnumConnectMode::ConnectAsync, options);
}

std::error_code general_failure(const std::error_code& error) {
    // A failure must stay a failure even when the SDK reported no error code.
    return error ? error : make_error_code(errc::general);
}

} // namespace

void check_options(const ConnectorOptions& options) {
    if (options.protocol != "3.1.1" && options.protocol != "5") {
        throw std::invalid_argument("Protocol must be 3.1.1 or 5, not '" +
                                    clip_text(options.protocol, MAX_SHOWN_PARAM) + "'");
    }
    if (options.queue_max_messages > ForwardQueueLimits::MESSAGES_CEILING) {
        throw std::invalid_argument("Queue Max Messages must be at most " +
                                    std::to_string(ForwardQueueLimits::MESSAGES_CEILING));
    }
    if (options.queue_max_bytes > ForwardQueueLimits::BYTES_CEILING) {
        throw std::invalid_argument("Queue Max Bytes must be at most " +
                                    std::to_string(ForwardQueueLimits::BYTES_CEILING));
    }
}

void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const NodeInfo& connectors_root, NodeCreationContext) {
    Action action(3, to_action_callback(link, ADD_CONNECTOR_ACTION_NAME,
                                        ActionHandlerWithParams(add_connector_action_callback),
                                        add_connector_logging_filter()));
    add_params(action, {
                           ActionParameter("Name", ValueType::String),
                           ActionParameter("Endpoint", ValueType::String)
                               .placeholder("tcp://broker.example.org:1883")
                               .description("tcp://host:port, ssl://host:port (needs Secure) "
                                            "or host:port; port 1883 by default"),
                           ActionParameter("Username", ValueType::String),
                           ActionParameter("Password", ValueType::String)
                               .editor(ActionParameter::Editor::Password),
                           ActionParameter("Client ID", ValueType::String)
                               .description("The client ID must always be unique to the connector"),
                           ActionParameter("Secure", ValueType::Bool, Variant(false)),
                           ActionParameter("CA Certificate", ValueType::Binary)
                               .editor(ActionParameter::Editor::FileInput)
                               .accept("application/x-pem-file")
                               .placeholder("Optional")
                               .description("Specify a pem CA certificate file"),
                           ActionParameter("Verify Peer", ValueType::Bool, Variant(true))
                               .description("Specify if server certificates shall be checked"),
                           ActionParameter("LWT Topic", ValueType::String)
                               .placeholder("Optional")
                               .description("Last Will and Testament - Topic"),
                           ActionParameter("LWT Message", ValueType::String)
                               .placeholder("Optional")
                               .description("Last Will and Testament - Message"),
                           ActionParameter("LWT Retained", ValueType::Bool, Variant(false))
                               .placeholder("Optional")
                               .description("Last Will and Testament - Retained"),
                           make_mqtt_qos_action_parameter("LWT QoS", false),
                           ActionParameter("Keep Alive", ValueType::UInt, Variant(60u)),
                           ActionParameter("Clean Session", ValueType::Bool, Variant(true)),
                           ActionParameter("Protocol", ValueType::Enum, Variant("3.1.1"))
                               .enum_values("3.1.1,5")
                               .description("MQTT protocol version"),
                           ActionParameter("Queue Max Messages", ValueType::UInt,
                                           Variant(ConnectorOptions{}.queue_max_messages))
                               .description("Mapped values held while not connected, at most; "
                                            "0 holds none"),
                           ActionParameter("Queue Max Bytes", ValueType::UInt,
                                           Variant(ConnectorOptions{}.queue_max_bytes))
                               .description("Topic and payload bytes held while not connected, "
                                            "at most"),
                       });
    NodeBuilder builder(connectors_root.path);
    builder.make_node(ADD_CONNECTOR_ACTION_NAME, "node")
        .display_name("Add Connector")
        .action(action);
    simple_add_node(link->responder(), callback, std::move(builder), "connector actions",
                    EnumResultCallbackHandling::ReportAll);
}

void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const NodeInfo& info, NodeCreationContext context) {
    DEBUG_TRACE(1, TAG,
                "node_creation_callback(info = " << info << ", context = " << context << ")");
    if (context == NodeCreationContext::Normal) {
        return;
    }
    // The actions go first, so that a connector whose configs no longer work can still be
    // removed.
    std::shared_ptr<std::weak_ptr<MQTTConnector>> made =
        std::make_shared<std::weak_ptr<MQTTConnector>>();
    add_action_and_metric_nodes(
        link, info, [callback, made](const std::vector<NodeInfo>&, const std::error_code& error) {
            if (error) {
                callback->return_failure({}, error, "");
            } else {
                if (auto c = made->lock()) {
                    c->report_queue(); // the queue figures of the restored connector
                }
                callback->return_success({});
            }
        });
    auto connector = add_and_configure_connector(link, info);
    *made = connector;
    connect_async(link, connector, info.path);
}

void add_connector_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                        const NodePath& parent, const std::string& name, const Variant& endpoint,
                        const Variant& username, const Variant& password, const Variant& client_id,
                        EnumSecureMode secure_mode,
                        const std::vector<unsigned char>& ca_certificate, bool verify_peer,
                        const Variant& lwt_topic, const Variant& lwt_message, int lwt_qos,
                        bool lwt_retained, int keep_alive, EnumCleanSession clean_session,
                        EnumConnectMode connect_mode, const ConnectorOptions& options) {
    DEBUG_TRACE(1, TAG,
                "add_connector_node(parent = " << parent << ", name = " << Variant(name)
                                               << ", endpoint = " << endpoint << ")");
    NodeBuilder builder(parent);
    builder.make_node(tervik::pellum_sdk::string_escape(name), PROFILE_NAME)
        .serializable(2)
        .config("endpoint", endpoint)
        .config("client_id", client_id);
    if (!username.is_null()) {
        builder.config("$$$user", username);
    }
    if (!password.is_null()) {
        builder.config("$$$password", password);
    }
    builder.config("secure", Variant(secure_mode == EnumSecureMode::Tls))
        .config("verify_peer", Variant(verify_peer))
        .config("lwt_topic", lwt_topic)
        .config("lwt_message", lwt_message)
        .config("lwt_qos", Variant(lwt_qos))
        .config("lwt_retained", Variant(lwt_retained))
        .config("keep_alive", Variant(keep_alive))
        .config("clean_session", Variant(clean_session == EnumCleanSession::CleanSession))
        .config("protocol", Variant(options.protocol))
        .config("queue_max_messages", Variant(options.queue_max_messages))
        .config("queue_max_bytes", Variant(options.queue_max_bytes))
        .config("connector_name", Variant(name))
        .config("status", Variant(""))
        .config("error", Variant());

    // C: the subscriptions and mappings heads are there; build and connect the connector.
    auto on_children = [link, callback, connect_mode](const NodeInfo& info,
                                                      const std::vector<NodeInfo>& infos,
                                                      const std::error_code& error) {
        if (error || infos.size() != 2) {
            discard_connector_node(link, info.path, nullptr, [callback, error] {
                callback->return_failure({}, general_failure(error),
                                         "failed creation connector children");
            });
            return;
        }
        std::shared_ptr<MQTTConnector> connector;
        try {
            connector = add_and_configure_connector(link, info);
            if (connect_mode == EnumConnectMode::Connect) {
                connect_and_answer(link, callback, info, connector);
                return;
            }
            if (connect_mode == EnumConnectMode::ConnectAsync) {
                connect_async(link, connector, info.path);
            }
            callback->return_success({info});
        } catch (const std::exception& e) {
            discard_connector_node(link, info.path, connector,
                                   answer_failure(callback, std::current_exception()));
        }
    };

    // B: actions and status are there; store the certificate, add the heads.
    auto on_actions = [link, callback, secure_mode, ca_certificate,
                       on_children](const NodeInfo& info, const std::vector<NodeInfo>&,
                                    const std::error_code& error) {
        if (error) {
            discard_connector_node(link, info.path, nullptr,
                                   [callback, error] { callback->return_failure({}, error, ""); });
            return;
        }
        try {
            // A connector trusts only the CA it is given: whatever an earlier connector of this
            // name left in the store goes first.
            link->get_client_storage_manager().remove(info.path);
            if (secure_mode == EnumSecureMode::Tls && !ca_certificate.empty()) {
                link->get_client_storage_manager().store(info.path, ca_certificate, {});
            }
            NodeBuilder heads(info.path);
            heads.make_node("subscriptions", "mqtt-subscriptions")
                .display_name("Subscriptions")
                .serializable(2);
            heads.make_node("mappings", "dsa-mappings").display_name("Mappings").serializable(2);
            link->responder().add_node(
                std::move(heads),
                AddNodeInfosCallback([info, on_children](const std::vector<NodeInfo>& infos,
                                                         const std::error_code& ec) {
                    on_children(info, infos, ec);
                }));
        } catch (const std::exception& e) {
            discard_connector_node(link, info.path, nullptr,
                                   answer_failure(callback, std::current_exception()));
        }
    };

    // A: the connector node is there (or existed already).
    link->responder().add_node(
        std::move(builder),
        AddNodeInfosCallback([link, callback, on_actions](const std::vector<NodeInfo>& infos,
                                                          const std::error_code& error) {
            if (error) {
                callback->return_failure({}, error, "");
                return;
            }
            if (infos.empty()) {
                callback->return_failure({}, make_error_code(errc::name_exists), "Name exists");
                return;
            }
            const NodeInfo info = infos.front();
            add_action_and_metric_nodes(
                link, info,
                [info, on_actions](const std::vector<NodeInfo>& created,
                                   const std::error_code& ec) { on_actions(info, created, ec); });
        }));
}

void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const NodePath& connector_path) {
    DEBUG_TRACE(1, TAG, "remove(connector_path = " << connector_path << ")");
    auto no_exit = [](const std::vector<std::string>&) {};

    auto mappings_done = std::make_shared<ResultCallbackGuard>(no_exit);
    mappings_done->set_delegate_failure_to(callback);
    mappings_done->set_on_success_listener([link, callback, connector_path,
                                            no_exit](const IResultCallback::NodeInfos&) {
        auto subscriptions_done = std::make_shared<ResultCallbackGuard>(no_exit);
        subscriptions_done->set_delegate_failure_to(callback);
        subscriptions_done->set_on_success_listener(
            [link, callback, connector_path](const IResultCallback::NodeInfos&) {
                link->responder().remove_node(
                    connector_path, [link, callback, connector_path](const std::error_code& error) {
                        if (error) {
                            callback->return_failure({}, error, "");
                            return;
                        }
                        try {
                            link->get_connector_by_path(connector_path)->discard_queue();
                        } catch (const std::logic_error&) {
                            // not registered (its configs did not work)
                        }
                        nodes::sparkplug::stop_host(link, connector_path);
                        nodes::sparkplug_edge::stop_edge_node(link, connector_path, true);
                        link->remove_connector(connector_path);
                        // Its CA and its held values must not reach a later connector of the
                        // same name.
                        try {
                            link->get_client_storage_manager().remove(connector_path);
                        } catch (const std::exception& e) {
                            LOG_LINE(2, general_error_code(),
                                     "remove store(path = " << connector_path << ") failed: " << e);
                        }
                        callback->return_success({});
                    });
            });
        nodes::subscription::remove_all_subscriptions(link, subscriptions_done, connector_path);
    });
    nodes::mapping::remove_all_mappings(link, mappings_done, connector_path);
}

} // namespace nodes::connector
