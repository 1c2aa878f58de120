/*
 * Runs MQTT endpoints as nodes of the link: the configs of an endpoint node describe a server, and
 * add_and_configure_mqtt_endpoint builds and registers it from them. A new endpoint goes from the
 * Add Endpoint action through add_endpoint_node, whose completion clears leftovers and adds the
 * child nodes, to finish_new_endpoint, which stores the TLS files and builds the server. A stored
 * endpoint comes back through node_creation_callback. Server status changes are written back to
 * the node. These steps are asynchronous and capture the link as a raw pointer, so the link must
 * outlive them.
 */
#include "endpoint.h"

#include "diagnostics.h"
#include "endpoint_clients.h"
#include "params.h"
#include "rate_limited_log.h"
#include "topic_filter.h"
#include "url.h"

#include <atomic>
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <pellum_sdk/error.h>
#include <pellum_sdk/node_builder.h>
#include <stdexcept>
#include <utility>

using tervik::pellum_sdk::Action;
using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::AddNodeInfosCallback;
using tervik::pellum_sdk::errc;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::NodeUpdater;
using tervik::pellum_sdk::PermissionLevel;
using tervik::pellum_sdk::string_escape;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::endpoint {
namespace {

constexpr const char* TAG = "EndpointNode";

// Shared by all endpoints of the process. They are atomic so that set_limits and get_limits may
// run on different threads without a lock.
std::atomic<std::size_t> max_clients{EndpointLimits::DEFAULT_MAX_CLIENTS};
std::atomic<std::size_t> max_values_per_client{EndpointLimits::DEFAULT_MAX_VALUES_PER_CLIENT};

std::error_code no_such_node() { return make_error_code(errc::no_such_node); }

std::string error_text(const std::error_code& error) {
    std::ostringstream os;
    os << error.category().name() << ":" << error.value();
    return os.str();
}

// A failed start and a failed stop both read "not running"; the reason goes to "eml_status"
// through update_status. The text after the switch is reached only by a value outside the
// enumerators listed, so a new enumerator needs a case of its own.
const char* status_text(IMQTTEndpoint::Status status) {
    switch (status) {
    case IMQTTEndpoint::Status::Started:
        return "running";
    case IMQTTEndpoint::Status::StartFailed:
    case IMQTTEndpoint::Status::Stopped:
    case IMQTTEndpoint::Status::StopFailed:
        return "not running";
    }
    return "error";
}

// Writes "status" and then "eml_status"; one result on `callback`.
void update_status(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                   const NodePath& endpoint, IMQTTEndpoint::Status status,
                   const std::string& message) {
    // The second write is issued from the completion of the first, so a failed status write leaves
    // "eml_status" as it was, and the callback is answered once on each path. The lambdas copy the
    // path and the message because they run after this function has returned.
    NodeUpdater updater(endpoint);
    updater.config("status", Variant(status_text(status)));
    link->responder().update_node(std::move(updater), [link, callback, endpoint,
                                                       message](const std::error_code& error) {
        const NodePath status_path = endpoint / "status";
        if (error) {
            std::ostringstream text;
            text << "update config(path = " << status_path << ") failed";
            callback->return_failure({}, error, text.str());
            return;
        }
        const NodePath eml_status = endpoint / "eml_status";
        link->responder().set_value(eml_status,
                                    create_eml_health_status(message, link->get_current_time()),
                                    [callback, eml_status](const std::error_code& ec) {
                                        if (ec) {
                                            std::ostringstream text;
                                            text << "set_value(path = " << eml_status << ") failed";
                                            callback->return_failure({}, ec, text.str());
                                            return;
                                        }
                                        callback->return_success({});
                                    });
    });
}

std::shared_ptr<IResultCallback> make_status_log_guard(const NodePath& endpoint) {
    // The guard needs a non-empty exit handler, hence the one that does nothing. With an
    // error-code listener set, the guard does not collect codes, so this object ends up as a pure
    // logger with one muted code.
    auto guard = std::make_shared<ResultCallbackGuard>([](const std::vector<std::string>&) {});
    guard->set_on_error_code_listener([endpoint](const std::error_code& error) {
        if (error == no_such_node()) {
            return; // the endpoint is being removed
        }
        LOG_LINE(3, error,
                 "update config(path = " << (endpoint / "status")
                                         << ") -> ec = " << error_text(error));
    });
    return guard;
}

// Runs on the thread that started or stopped the server (the SDK executor or the I/O thread).
IMQTTEndpoint::StatusListener make_update_status_listener(IMQTTLink* link,
                                                          const NodePath& endpoint) {
    // Creates a new guard for each status change, because nobody waits for these writes: their
    // failures are logged and nothing else. run_server_step makes its own write when an action has
    // to be answered.
    return [link, endpoint](IMQTTEndpoint::Status status, const std::string& message) {
        update_status(link, make_status_log_guard(endpoint), endpoint, status, message);
    };
}

// A publish whose payload does not convert is refused: it would fail the same way on every
// resend (see PublishResult); logged, rate-limited.
IMQTTEndpoint::PublishListener guard_conversion_errors(const NodePath& endpoint,
                                                       IMQTTEndpoint::PublishListener listener) {
    return [endpoint, listener = std::move(listener)](
               const std::string& client_id, const std::string& topic,
               const std::vector<unsigned char>& payload, IMQTTEndpoint::PublishDone&& done) {
        try {
            // The listener may throw while it converts the payload, and the exception must not
            // reach the server's calling code. On the normal path, answering through done is the
            // listener's job; here it is done only after a throw.
            listener(client_id, topic, payload, std::move(done));
        } catch (const std::exception& e) {
            // A static inside the lambda exists once for the process, so all endpoints share this
            // limit: a noisy client on one endpoint can suppress the lines of another. allow() is
            // given the variable that holds the count of suppressed lines, which the next printed
            // line mentions.
            static RateLimitedLog log(10, std::chrono::seconds(10));
            std::size_t suppressed = 0;
            if (log.allow(suppressed)) {
                LOG_LINE(2, general_error_code(),
                         "publish of client '" << client_id << "' on topic '" << topic
                                               << "' at endpoint " << endpoint
                                               << " not converted: " << e.what()
                                               << (suppressed ? " (" + std::to_string(suppressed) +
                                                                    " similar lines suppressed)"
                                                              : std::string()));
            }
            if (done) {
                // the same payload never converts: acknowledged, counted as failed
                done(PublishResult::refused(PublishResult::Reason::PayloadFormatInvalid));
            }
        }
    };
}

// The config that add_endpoint_node writes as "port" is read back here as "$port". Signed and
// unsigned integers are both accepted. numeric_cast throws when the value does not fit 16 bits, so
// 70000 or -1 stops the endpoint instead of wrapping to another port (70000 would become 4464).
std::uint16_t config_port(const NodeInfo& info) {
    const Variant port = get_config(info, "$port");
    if (port.is_uint()) {
        return boost::numeric_cast<std::uint16_t>(port.get_uint());
    }
    if (port.is_int()) {
        return boost::numeric_cast<std::uint16_t>(port.get_int());
    }
    throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not an uint");
}

// Endpoints stored before these configs existed listen as they did: every IPv4 interface, and
// the default packet bound.
ListenOptions read_listen_options(const NodeInfo& info) {
    // Starts from the defaults and overwrites what the node has. A missing or non-string address
    // keeps the default, and a missing or non-bool "$websocket" means off. A number too large for
    // 32 bits throws in numeric_cast rather than being cut.
    ListenOptions options;
    const Variant address = get_config(info, "$bindAddress", get_param_null_supplier());
    if (address.is_string()) {
        options.bind_address = address.get_string();
    }
    options.max_packet_size = boost::numeric_cast<std::uint32_t>(
        get_config_uint(info, "$maxPacketSize", options.max_packet_size));
    const Variant websocket = get_config(info, "$websocket", get_param_null_supplier());
    options.websocket = websocket.is_bool() && websocket.get_bool();
    const Variant path = get_config(info, "$websocketPath", get_param_null_supplier());
    if (path.is_string()) {
        options.websocket_path = path.get_string();
    }
    options.commands = commands::read_options(info);
    // Stored configs pass the same test as those of a new endpoint, so a value edited or outdated
    // in the store throws here, before a server exists.
    check_listen_options(options);
    return options;
}

MQTTPublishMapping read_mapping(const NodeInfo& info) {
    MQTTPublishMapping mapping;
    // Without stored rules the endpoint uses the generic mapping. With "$mappings" true it uses
    // the rules alone: if there are none, or all were skipped, the generic mapping is still not
    // switched on.
    if (!get_config_bool(info, "$mappings")) {
        mapping.enable_generic_mapping();
        return mapping;
    }
    const std::string prefix = "$mapping_";
    for (const auto& [key, value] : info.configs.get_map()) {
        // Compares the first nine characters. "$mappings" is nine characters long as well, but
        // ends in 's' where the prefix has '_', so the flag itself is not taken for a rule.
        if (key.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (!value.is_string()) {
            throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not a string");
        }
        // Outside the try block on purpose of scope: a text that is no readable rule throws to the
        // caller, while the catch below covers add_rule alone.
        const PublishMappingRule rule = PublishMappingRule::from_json_string(value.get_string());
        try {
            mapping.add_rule(rule);
        } catch (const std::invalid_argument& e) {
            // For a topic that is not a filter, the refusal of add_rule is passed on and the
            // endpoint is not built.
            if (!TopicFilter::is_filter(rule.topic)) {
                throw;
            }
            // A stored topic with "+" or "#" that is no valid filter could never match a
            // publish; the endpoint comes back without it.
            LOG_LINE(2, general_error_code(),
                     "endpoint " << info.path << ": stored rule " << rule << " skipped: " << e);
        }
    }
    return mapping;
}

// Builds the server of `info` from its configs and registers it; with autostart it starts when
// the link connects. Never starts the server itself.
std::shared_ptr<IMQTTEndpoint> add_and_configure_mqtt_endpoint(IMQTTLink* link,
                                                               const NodeInfo& info) {
    // All configs are read and checked before the link is touched, so a wrong one throws while
    // there is nothing to undo in the link. The caller decides what follows: finish_new_endpoint
    // discards the new endpoint, node_creation_callback lets the exception through.
    const NodePath& path = info.path;
    const std::uint16_t port = config_port(info);
    const bool secure = get_config_bool(info, "$secure");
    const bool autostart = get_config_bool(info, "$autostart");
    const EnumCredentialsType credentials =
        to_credentials_type(get_config_string(info, "$credentials"));
    const MQTTPublishMapping mapping = read_mapping(info);
    const ListenOptions listen = read_listen_options(info);

    IMQTTEndpoint::Config config;
    config.port = port;
    config.bind_address = listen.bind_address;
    config.max_packet_size = listen.max_packet_size;
    config.websocket = listen.websocket;
    config.websocket_path = listen.websocket_path;
    config.commands = commands::hub_settings(listen.commands, path);
    // The paths are asked for by endpoint, so for a new endpoint the files have to be stored
    // first; finish_new_endpoint keeps that order. Without TLS both settings keep their defaults.
    if (secure) {
        config.certificate_file = link->get_server_storage_manager().get_cert_path(path);
        config.private_key_file = link->get_server_storage_manager().get_key_path(path);
    }
    config.status_listener = make_update_status_listener(link, path);
    if (credentials == EnumCredentialsType::CredentialsNone &&
        !is_loopback_address(listen.bind_address)) {
        // Every client is admitted, from anywhere the address is reachable: said once per start.
        config.status_listener = [inner = std::move(config.status_listener), path,
                                  listen](IMQTTEndpoint::Status status, const std::string& text) {
            if (status == IMQTTEndpoint::Status::Started) {
                LOG_LINE(3, general_error_code(),
                         "endpoint " << path << " admits every client without a password on "
                                     << listen.bind_address
                                     << ": set Credentials to password, or bind it to a loopback "
                                        "address");
            }
            inner(status, text);
        };
    }
    if (credentials == EnumCredentialsType::CredentialsNone && listen.commands.enabled) {
        // Any client may take any client id, and with it that client's commands: said once per
        // start.
        config.status_listener = [inner = std::move(config.status_listener),
                                  path](IMQTTEndpoint::Status status, const std::string& text) {
            if (status == IMQTTEndpoint::Status::Started) {
                LOG_LINE(3, general_error_code(),
                         "endpoint " << path
                                     << " has commands on and admits every client without a "
                                        "password: any client can connect with a device's client "
                                        "id and receive its commands; set Credentials to password "
                                        "and use %u in Command Topic");
            }
            inner(status, text);
        };
    }
    // Stays null without passwords, and the connect listener is handed that null. With passwords
    // each server gets a worker of its own, shared with its connect listener.
    std::shared_ptr<PasswordCheckWorker> worker;
    if (credentials == EnumCredentialsType::CredentialsPassword) {
        worker = std::make_shared<PasswordCheckWorker>();
    }
    config.connect_listener = clients::make_connect_listener(link, path, credentials, worker);
    config.disconnect_listener = clients::make_disconnect_listener(link, path);
    // A publish passes through three layers: the conversion guard outside, the mapping in the
    // middle, the client code inside. The guard has to be outermost to catch what the other two
    // throw.
    config.publish_listener = guard_conversion_errors(
        path, MQTTPublishMapping::make_publish_listener(
                  mapping, clients::make_publish_listener(link, path, mapping)));

    auto server = link->add_endpoint(path, config);
    if (autostart) {
        // The link keeps the callback, so a shared_ptr in it would keep a removed server alive and
        // start it on a later connect. With the weak pointer, lock() gives null once the server's
        // owners are gone, and the callback does nothing.
        std::weak_ptr<IMQTTEndpoint> weak = server;
        link->add_connected_callback([weak, path]() {
            auto s = weak.lock();
            if (!s) {
                return;
            }
            // A failed start, such as a port already in use, must not escape into the link's
            // connect handling, where it could keep other callbacks from running.
            try {
                s->start(); // reports through the status listener
            } catch (const std::exception& e) {
                LOG_LINE(2, general_error_code(), "autostart(path = " << path << ") failed: " << e);
            }
        });
    }
    return server;
}

// Deletes everything the endpoint keeps in the server-side store. Exceptions propagate.
void remove_stored(IMQTTLink* link, const NodePath& endpoint) {
    // Two deletions: what is stored for the endpoint itself, then the values filed below its path.
    // The filter copies the path, so it does not depend on the caller's reference.
    ILocalStorageManager& store = link->get_server_storage_manager();
    store.remove(endpoint);
    store.remove_values([endpoint](const NodePath& p) { return p.is_under(endpoint); }, {});
}

// Undoes a half-built endpoint. Callers already hold the error they will report, so failures of
// the guarded steps are logged and the next step still runs; stopping early would leave data for a
// later endpoint of the same name. It is also used when no server was registered yet. The action
// that removes an endpoint uses remove() instead, which reports its failures.
void discard_endpoint(IMQTTLink* link, const NodePath& endpoint) {
    commands::forget_endpoint(link, endpoint);
    // The outcome is ignored, since the caller answers with the original error. Status writes that
    // come after this may find no node, a code that make_status_log_guard keeps quiet about.
    link->responder().remove_node(endpoint, [](const std::error_code&) {});
    try {
        link->remove_endpoint(endpoint);
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(),
                 "remove_endpoint(path = " << endpoint << ") failed: " << e);
    }
    clients::drop_client_table(endpoint);
    try {
        remove_stored(link, endpoint);
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(),
                 "remove stored endpoint data(path = " << endpoint << ") failed: " << e);
    }
}

// Start or Stop: answers after the server has reported. On a failure the server's listener has
// written the real status; the action carries the reason once that write is done (node writes
// complete in the order they were issued).
void run_server_step(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                     const NodePath& endpoint, void (IMQTTEndpoint::*step)(),
                     IMQTTEndpoint::Status reached) {
    // Looked up outside the try block, so an exception of the lookup goes to the caller and is not
    // answered as a failed step.
    auto server = link->get_endpoint_by_path(endpoint);
    try {
        ((*server).*step)();
    } catch (const std::exception& e) {
        // Turned into text now, because the exception is gone by the time the completion runs.
        const std::string reason = to_printed_string(e);
        // Used as a barrier: the node info and its error are ignored, and just the moment of
        // completion counts. The status writes were issued earlier and are therefore finished, so
        // whoever sees the action fail already finds the real status on the node.
        link->responder().get_node_info(
            endpoint, [callback, reason](const NodeInfo&, const std::error_code&) {
                callback->return_failure({}, reason);
            });
        return;
    }
    // On success the status is written here with the action's own callback, so the action is
    // answered after both "status" and "eml_status" are in place. The server's listener writes
    // through a separate guard that logs and cannot answer the action.
    update_status(link, callback, endpoint, reached, "");
}

void start_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                           const NodePath& endpoint) {
    run_server_step(link, callback, endpoint, &IMQTTEndpoint::start,
                    IMQTTEndpoint::Status::Started);
}

void stop_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                          const NodePath& endpoint) {
    run_server_step(link, callback, endpoint, &IMQTTEndpoint::stop, IMQTTEndpoint::Status::Stopped);
}

// Puts the actions and "eml_status" into one builder, so they are added by a single call with a
// single completion. It serves new and restored endpoints alike and reads what it needs from the
// node's configs.
void add_action_and_metric_nodes(IMQTTLink* link, const NodeInfo& info,
                                 AddNodeInfosCallback&& completion) {
    const EnumCredentialsType credentials =
        to_credentials_type(get_config_string(info, "$credentials"));
    NodeBuilder builder(info.path);
    make_action_node(link, builder, "remove", "Remove", remove);
    make_action_node(link, builder, "start", "Start", start_action_callback);
    make_action_node(link, builder, "stop", "Stop", stop_action_callback);
    make_action_node(link, builder, "remove_sessions", "Remove All Sessions",
                     clients::remove_all_client_nodes);
    builder.make_node("eml_status", "node")
        .display_name("EML Status")
        .type(ValueType::Map)
        .value(create_eml_health_status("", link->get_current_time()));
    // The user actions exist only on endpoints with passwords. The choice is made from
    // "$credentials" when the nodes are added, so an endpoint that changed its mode would need
    // them added again.
    if (credentials == EnumCredentialsType::CredentialsPassword) {
        // Username is the one name on the logging whitelist. Password is not on it, and a further
        // secret parameter must be left off as well. remove_user takes no secret and uses the
        // filter for all parameters.
        Action add_user(
            PermissionLevel::Write,
            to_action_callback(link, "add_user",
                               ActionHandlerWithParams(clients::add_user_action_callback),
                               whitelist_params_logging_filter({"Username"})));
        add_params(add_user, {
                                 ActionParameter("Username", ValueType::String),
                                 ActionParameter("Password", ValueType::String)
                                     .editor(ActionParameter::Editor::Password),
                             });
        builder.make_node("add_user", "node").display_name("Add user").action(add_user);
        Action remove_user(
            PermissionLevel::Write,
            to_action_callback(link, "remove_user",
                               ActionHandlerWithParams(clients::remove_user_action_callback),
                               all_params_logging_filter()));
        add_params(remove_user, {ActionParameter("Username", ValueType::String)});
        builder.make_node("remove_user", "node").display_name("Remove user").action(remove_user);
    }
    link->responder().add_node(std::move(builder), std::move(completion));
}

// Reads and checks all parameters before it creates anything, so a wrong one throws while no node
// exists. The suppliers provide the value of a parameter that was not given. The names must match
// those declared in head_node_creation_callback letter for letter.
void add_endpoint_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                  const NodePath& parent, const Variant& params) {
    const auto null = get_param_null_supplier();
    const std::string name = get_param(params, "Endpoint Name", VariantType::String).get_string();
    const std::uint16_t port =
        parse_port(get_param(params, "Port", VariantType::String, [](const std::string&) {
                       return Variant("1883");
                   }).get_string());
    const bool has_certificate =
        !get_param(params, "CA Certificate", VariantType::Null, null).is_null();
    const bool has_key =
        !get_param(params, "CA Certificate Key", VariantType::Null, null).is_null();
    const bool autostart =
        get_param(params, "Autostart", VariantType::Bool, [](const std::string&) {
            return Variant(true);
        }).get_bool();
    const std::string credentials =
        get_param(params, "Credentials", VariantType::String, [](const std::string&) {
            return Variant("");
        }).get_string();
    const bool secure = has_certificate && has_key;
    std::vector<unsigned char> certificate;
    std::vector<unsigned char> key;
    if (secure) {
        certificate = get_param_binary(params, "CA Certificate");
        key = get_param_binary(params, "CA Certificate Key");
    }
    // The pointer itself carries the mode: null means no passwords, an empty list means passwords
    // with no user yet. add_endpoint_node derives the "credentials" config from it, so the list
    // must be created even though nothing is put in. Users are added later through the add_user
    // action.
    std::shared_ptr<std::vector<UsernamePasswordCredentials>> users;
    if (to_credentials_type(credentials) == EnumCredentialsType::CredentialsPassword) {
        users = std::make_shared<std::vector<UsernamePasswordCredentials>>();
    }
    ListenOptions listen;
    listen.bind_address =
        get_param(params, "Bind Address", VariantType::String, [](const std::string&) {
            return Variant(ListenOptions{}.bind_address);
        }).get_string();
    const std::uint64_t max_packet_size =
        get_param(params, "Max Packet Size", VariantType::UInt, [](const std::string&) {
            return Variant(static_cast<std::uint64_t>(ListenOptions{}.max_packet_size));
        }).get_uint();
    // Limited to one above the maximum before it is narrowed to 32 bits. A plain cast would turn
    // 4294968320 into 1024; this way it becomes the maximum plus one, and check_listen_options
    // refuses it.
    listen.max_packet_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(max_packet_size, IMQTTEndpoint::MAX_PACKET_SIZE_LIMIT + 1ULL));
    listen.websocket_path =
        get_param(params, "WebSocket Path", VariantType::String, [](const std::string&) {
            return Variant(IMQTTEndpoint::DEFAULT_WEBSOCKET_PATH);
        }).get_string();
    // Has to run before check_listen_options, because it decides whether this is a WebSocket
    // endpoint, and the request path is checked for those alone.
    apply_transport(get_param(params, "Transport", VariantType::String,
                              [](const std::string&) { return Variant(""); })
                        .get_string(),
                    secure, listen);
    listen.commands.enabled =
        get_param(params, "Commands", VariantType::Bool, [](const std::string&) {
            return Variant(false);
        }).get_bool();
    listen.commands.topic_pattern =
        get_param(params, "Command Topic", VariantType::String, [](const std::string&) {
            return Variant(CommandHub::DEFAULT_PATTERN);
        }).get_string();
    // The supplier above covers a parameter that is absent; a field that was sent as empty text
    // arrives here and gets the default too.
    if (listen.commands.topic_pattern.empty()) {
        listen.commands.topic_pattern = CommandHub::DEFAULT_PATTERN;
    }
    listen.commands.queue_limit =
        get_param(params, "Command Queue", VariantType::UInt, [](const std::string&) {
            return Variant(static_cast<std::uint64_t>(CommandHub::DEFAULT_QUEUE_LIMIT));
        }).get_uint();
    check_listen_options(listen);
    // The null argument stands for the mappings: the node is stored with "mappings" false, and
    // read_mapping then picks the generic mapping.
    add_endpoint_node(link, callback, parent, name, port,
                      secure ? EnumSecureMode::Tls : EnumSecureMode::Plain, certificate, key,
                      autostart ? EnumAutostartMode::AutostartOn : EnumAutostartMode::AutostartOff,
                      users, nullptr, listen);
}

// After the children of a new endpoint were added: store the TLS files, build the server.
void finish_new_endpoint(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                         const NodeInfo& info, EnumSecureMode secure_mode,
                         const std::vector<unsigned char>& certificate,
                         const std::vector<unsigned char>& key, const std::error_code& error) {
    // Each failure in this function discards the endpoint before it answers, so a caller that
    // retries with the same name at once does not meet the remains of the first attempt. The
    // callback is answered once on each path.
    if (error) {
        discard_endpoint(link, info.path);
        callback->return_failure({}, error, "");
        return;
    }
    // The files must be in the store before the server is built, since its configuration asks the
    // store for their paths.
    if (secure_mode == EnumSecureMode::Tls) {
        try {
            link->get_server_storage_manager().store(info.path, certificate, key);
        } catch (const std::exception& e) {
            discard_endpoint(link, info.path);
            return_failure(callback, e);
            return;
        }
    }
    // The server is registered first and the commands are restored after it. Both are in one try
    // block, so if the restore fails the server just registered is discarded as well.
    try {
        add_and_configure_mqtt_endpoint(link, info);
        commands::restore(link, info);
    } catch (const std::exception& e) {
        LOG_LINE(3, general_error_code(), demangled_type_name(e) << ", what: " << e.what());
        discard_endpoint(link, info.path);
        callback->return_failure({info}, e, "");
        return;
    }
    callback->return_success({info});
}

} // namespace

// Throws std::invalid_argument for the first value that does not fit and changes nothing. It is
// called for action parameters, for direct calls of add_endpoint_node and for configs read from
// the store, so a new rule here also applies to endpoints that are already stored.
void check_listen_options(const ListenOptions& options) {
    boost::system::error_code ec;
    // Called for the error code alone; the address is dropped. Only address literals pass, so a
    // host name such as "localhost" is refused, and no name lookup takes place.
    boost::asio::ip::make_address(options.bind_address, ec);
    if (ec) {
        throw std::invalid_argument("Bind Address must be an IPv4 or IPv6 address (0.0.0.0 for "
                                    "every IPv4 interface, :: for every interface), not '" +
                                    clip_text(options.bind_address, 64) + "'");
    }
    if (options.max_packet_size < IMQTTEndpoint::MIN_PACKET_SIZE_LIMIT ||
        options.max_packet_size > IMQTTEndpoint::MAX_PACKET_SIZE_LIMIT) {
        throw std::invalid_argument(
            "Max Packet Size must be " + std::to_string(IMQTTEndpoint::MIN_PACKET_SIZE_LIMIT) +
            " to " + std::to_string(IMQTTEndpoint::MAX_PACKET_SIZE_LIMIT) + " bytes, not " +
            std::to_string(options.max_packet_size));
    }
    // The empty test must stay before front(), which is undefined on an empty string. A space or
    // line break would end the path in the HTTP request line, and '?' or '#' would start another
    // part of the URL. The path of an endpoint without WebSocket is not looked at.
    if (options.websocket &&
        (options.websocket_path.empty() || options.websocket_path.front() != '/' ||
         options.websocket_path.size() > 256 ||
         options.websocket_path.find_first_of(" ?#\r\n") != std::string::npos)) {
        throw std::invalid_argument("WebSocket Path must start with '/' and have no space, '?' "
                                    "or '#' (at most 256 bytes), not '" +
                                    clip_text(options.websocket_path, 64) + "'");
    }
    commands::check_options(options.commands);
}

void apply_transport(const std::string& transport, bool secure, ListenOptions& options) {
    // No transport given: the certificate alone decides between tcp and tls, and WebSocket is off.
    if (transport.empty()) {
        options.websocket = false;
        return;
    }
    // Splits the four names along two questions, TLS or not and WebSocket or not. Names are
    // compared exactly, so "TLS" is refused.
    const bool tls = transport == "tls" || transport == "wss";
    if (!tls && transport != "tcp" && transport != "ws") {
        throw std::invalid_argument("Transport must be tcp, tls, ws or wss, not '" +
                                    clip_text(transport, 64) + "'");
    }
    // The transport cannot switch TLS on or off, it has to agree with what the certificate and key
    // already decided. "wss" without them gives tls true and secure false and throws; "ws" with
    // them throws for the opposite reason.
    if (tls != secure) {
        throw std::invalid_argument("Transport " + transport +
                                    (tls ? " needs the certificate and its key"
                                         : " takes no certificate (use tls or wss)"));
    }
    options.websocket = transport == "ws" || transport == "wss";
}

// Each limit is stored atomically, but not the two together: a get_limits running in between can
// return the new client limit with the old value limit.
void set_limits(const EndpointLimits& limits) {
    max_clients = limits.max_clients;
    max_values_per_client = limits.max_values_per_client;
}

EndpointLimits get_limits() {
    EndpointLimits limits;
    limits.max_clients = max_clients.load();
    limits.max_values_per_client = max_values_per_client.load();
    return limits;
}

void head_node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                                 const NodeInfo& endpoints_root, NodeCreationContext) {
    // Certificate and key are not on the logging whitelist. A new parameter has to be declared
    // here and read in add_endpoint_action_callback, and added to the whitelist if its value may
    // appear in the log.
    Action action(PermissionLevel::Write,
                  to_action_callback(link, ADD_ENDPOINT_ACTION_NAME,
                                     ActionHandlerWithParams(add_endpoint_action_callback),
                                     whitelist_params_logging_filter(
                                         {"Endpoint Name", "Port", "Autostart", "Credentials",
                                          "Bind Address", "Max Packet Size", "Transport",
                                          "WebSocket Path", "Commands", "Command Topic",
                                          "Command Queue"})));
    // The placeholders are hints for the form and set no value. "1883" for the port takes effect
    // through the supplier in add_endpoint_action_callback, so both must change together. The
    // leading comma in the enum lists offers an empty choice, which means no password for
    // Credentials and a choice by certificate for Transport.
    add_params(action, {
                           ActionParameter("Endpoint Name", ValueType::String),
                           ActionParameter("Port", ValueType::String).placeholder("1883"),
                           ActionParameter("CA Certificate", ValueType::Binary)
                               .editor(ActionParameter::Editor::FileInput)
                               .accept("application/x-pem-file")
                               .placeholder("Optional")
                               .description("Specify a pem CA certificate file"),
                           ActionParameter("CA Certificate Key", ValueType::Binary)
                               .editor(ActionParameter::Editor::FileInput)
                               .accept("application/x-pem-file")
                               .placeholder("Required if CA Certificate is specified")
                               .description("Specify a pem CA certificate key file"),
                           ActionParameter("Autostart", ValueType::Bool, Variant(true))
                               .placeholder("Open TCP listen port immediately"),
                           ActionParameter("Credentials", ValueType::Enum)
                               .enum_values(",password")
                               .placeholder("Authentication mode")
                               .description(": every client is admitted, without a user "
                                            "name or password\npassword: only the endpoint's "
                                            "users, with their passwords (Add user)"),
                           ActionParameter("Bind Address", ValueType::String)
                               .placeholder("0.0.0.0")
                               .description("IPv4 or IPv6 address to listen on (:: for all)"),
                           ActionParameter("Max Packet Size", ValueType::UInt,
                                           Variant(static_cast<std::uint64_t>(
                                               IMQTTEndpoint::DEFAULT_MAX_PACKET_SIZE)))
                               .description("Largest MQTT packet a client may send, in bytes"),
                           ActionParameter("Transport", ValueType::Enum)
                               .enum_values(",tcp,tls,ws,wss")
                               .placeholder("tcp, or tls with a certificate")
                               .description("tcp, tls, ws (MQTT over WebSocket) or wss"),
                           ActionParameter("WebSocket Path", ValueType::String)
                               .placeholder(IMQTTEndpoint::DEFAULT_WEBSOCKET_PATH)
                               .description("Request path of ws and wss"),
                           ActionParameter("Commands", ValueType::Bool, Variant(false))
                               .description("Let clients subscribe to their command topics"),
                           ActionParameter("Command Topic", ValueType::String)
                               .placeholder(CommandHub::DEFAULT_PATTERN)
                               .description("Topic filter of a client's commands (%c client id, "
                                            "%u user name)"),
                           ActionParameter("Command Queue", ValueType::UInt,
                                           Variant(static_cast<std::uint64_t>(
                                               CommandHub::DEFAULT_QUEUE_LIMIT)))
                               .description("Commands kept per client while it is away"),
                       });
    NodeBuilder builder(endpoints_root.path);
    builder.make_node(ADD_ENDPOINT_ACTION_NAME, "node").display_name("Add Endpoint").action(action);
    simple_add_node(link->responder(), callback, std::move(builder), "add_endpoint action",
                    EnumResultCallbackHandling::ReportAll);
}

void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const NodeInfo& info, NodeCreationContext context) {
    DEBUG_TRACE(1, TAG,
                "node_creation_callback(info = " << info << ", context = " << context << ")");
    // Acts only on endpoints that come back from the store. A new endpoint gets its children and
    // its server from the completions of add_endpoint_node, and doing the work here as well would
    // add them twice.
    if (context != NodeCreationContext::Deserialization) {
        return;
    }
    const NodePath endpoint = info.path;
    // The actions go first, so that an endpoint whose configs no longer work can be removed.
    add_action_and_metric_nodes(
        link, info, [callback](const std::vector<NodeInfo>&, const std::error_code& error) {
            return_error_code(callback, error);
        });
    // Finds the clients of this endpoint by their stored "client_id" value. Comparing the parent
    // path limits the search to direct children, so clients of other endpoints are not picked up.
    auto stored = link->get_server_storage_manager().list_values(
        [endpoint](const NodePath& p) { return p.get_parent_path() == endpoint; },
        [](const std::string& name) { return name == "client_id"; });
    for (const auto& value : stored) {
        // A value of another type throws before the server is built; the actions were already
        // requested above, so the endpoint can still be removed.
        if (!value.value.is_string()) {
            throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not a string");
        }
        MQTTConnectInfo connect;
        connect.client_id = value.value.get_string();
        // The client nodes are requested before the server is configured. Only the client id is
        // filled in, and the response is ignored because no connection is waiting for it.
        clients::create_client_node(link, endpoint, connect, NodeCreationContext::Deserialization,
                                    [](EnumConnectResponse) {});
    }
    // Exceptions go to the caller of this function. The callback belongs to the action nodes added
    // above and says nothing about the server.
    add_and_configure_mqtt_endpoint(link, info);
    commands::restore(link, info);
}

void add_endpoint_node(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                       const NodePath& parent, const std::string& name, std::uint16_t port,
                       EnumSecureMode secure_mode, const std::vector<unsigned char>& certificate,
                       const std::vector<unsigned char>& key, EnumAutostartMode autostart_mode,
                       const std::shared_ptr<std::vector<UsernamePasswordCredentials>>& users,
                       const std::shared_ptr<std::vector<PublishMappingRule>>& mappings,
                       const ListenOptions& listen) {
    // Repeated although the action has checked already, because this function can also be called
    // directly with options from elsewhere.
    check_listen_options(listen);
    DEBUG_TRACE(1, TAG,
                "add_endpoint_node(parent = " << parent << ", name = " << Variant(name)
                                              << ", port = " << port << ")");
    NodeBuilder builder(parent);
    // The escaped name becomes the path segment and the plain one is what users see, so a name
    // containing a slash does not create a deeper path. The configs set here are the ones that
    // read_listen_options, read_mapping and config_port read back with a leading '$', so both
    // sides must be renamed together.
    builder.make_node(string_escape(name), PROFILE_NAME)
        .display_name(name)
        .serializable(2)
        .config("port", Variant(static_cast<unsigned>(port)))
        .config("secure", Variant(secure_mode == EnumSecureMode::Tls))
        .config("autostart", Variant(autostart_mode == EnumAutostartMode::AutostartOn))
        .config("credentials",
                Variant(to_credentials_text(users ? EnumCredentialsType::CredentialsPassword
                                                  : EnumCredentialsType::CredentialsNone)))
        .config("mappings", Variant(mappings != nullptr))
        .config("bindAddress", Variant(listen.bind_address))
        .config("maxPacketSize", Variant(static_cast<std::uint64_t>(listen.max_packet_size)))
        .config("websocket", Variant(listen.websocket))
        .config("status", Variant("not running"))
        .config("error", Variant());
    if (listen.websocket) {
        // Only ws and wss have a request path; a tcp or tls endpoint shows none.
        builder.config("websocketPath", Variant(listen.websocket_path));
    }
    // Bad users and rules throw before add_node is called, so no node is left behind.
    // parse_password_hash is called for its exception alone; its result is dropped.
    if (users) {
        for (const auto& user : *users) {
            if (user.username.empty()) {
                throw std::invalid_argument("empty user name");
            }
            // Checked here too: a record built elsewhere must still be usable at CONNECT.
            UsernamePasswordCredentials::parse_password_hash(user.to_password_hash());
            builder.config(calc_endpoint_user_config_key(user.username), user.to_config_value());
        }
    }
    if (listen.commands.enabled) {
        // Endpoints with commands off keep exactly the configs they had.
        commands::add_configs(builder, listen.commands);
    }
    // The scratch mapping exists to let add_rule judge the rules, one on top of the other, and is
    // then thrown away. The server's mapping is built later from the configs: a rule stored as
    // "mapping_" plus its escaped name is found by the prefix "$mapping_". An empty but non-null
    // list still turns the generic mapping off.
    if (mappings) {
        MQTTPublishMapping scratch;
        for (const auto& rule : *mappings) {
            scratch.add_rule(rule);
            builder.config("mapping_" + string_escape(rule.name), Variant(rule.to_json_string()));
        }
    }
    link->responder().add_node(
        std::move(builder),
        AddNodeInfosCallback([link, callback, secure_mode, certificate, key](
                                 const std::vector<NodeInfo>& infos, const std::error_code& error) {
            if (error) {
                callback->return_failure(infos, error, "");
                return;
            }
            // No error and yet no node added means that the name is taken. The existing endpoint
            // must stay untouched, so this path answers without discarding anything.
            if (infos.empty()) {
                callback->return_failure(infos, "Duplicate endpoint name");
                return;
            }
            // Copied, because the list belongs to the caller of this completion and the next
            // completion needs the info later.
            const NodeInfo info = infos.front();
            try {
                // A new endpoint starts clean, whatever an earlier one of that name left.
                clients::drop_client_table(info.path);
                // Must come before finish_new_endpoint stores the TLS files, or it would delete
                // the new ones. Clearing the store also keeps clients of an earlier endpoint from
                // reappearing under the new one at the next restart.
                remove_stored(link, info.path);
                add_action_and_metric_nodes(
                    link, info,
                    [link, callback, info, secure_mode, certificate,
                     key](const std::vector<NodeInfo>&, const std::error_code& ec) {
                        finish_new_endpoint(link, callback, info, secure_mode, certificate, key,
                                            ec);
                    });
            } catch (const std::exception& e) {
                // The node exists by now, so an exception has to take it back and answer here. If
                // it left the completion, the callback would not be told the reason.
                discard_endpoint(link, info.path);
                return_failure(callback, e);
            }
        }));
}

void remove(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
            const NodePath& endpoint) {
    DEBUG_TRACE(1, TAG, "remove(endpoint = " << endpoint << ")");
    commands::forget_endpoint(link, endpoint);
    // An exception here goes to the caller, and the stored data and the node are still in place,
    // so the removal can be tried again. discard_endpoint logs the same failure and carries on.
    link->remove_endpoint(endpoint);
    clients::drop_client_table(endpoint);
    try {
        remove_stored(link, endpoint);
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
    // The node goes last, after the server and the stored data, so the endpoint stays visible
    // while these steps run.
    link->responder().remove_node(endpoint, [callback](const std::error_code& error) {
        // A node that is already gone is the state the caller asked for, so it counts as success.
        if (error == no_such_node()) {
            return_success(callback);
            return;
        }
        return_error_code(callback, error);
    });
}

} // namespace nodes::endpoint
