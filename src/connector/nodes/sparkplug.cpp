/*
 * Runs a Sparkplug host below an MQTT connector and turns the host's decisions into node changes,
 * publishes and log lines. add_host makes a node whose configs hold the settings;
 * node_creation_callback reads them back, enters a Runtime in the registry and subscribes to the
 * topic filter. From then on messages, connection losses, metric writes and rebirth requests go to
 * the Host, which answers with Effects for carry_out to execute. The registry holds the lasting
 * strong reference while callbacks hold weak ones, so stop_host ends a host by erasing its entry.
 * withdraw_host must come before stop_host, and announce_stop while the connector is still
 * connected.
 */
#include "sparkplug.h"

#include "diagnostics.h"
#include "mqtt_connector.h"
#include "params.h"
#include "sparkplug_host.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/node_builder.h>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

using tervik::pellum_sdk::Action;
using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::AddNodeInfosCallback;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::NodeUpdater;
using tervik::pellum_sdk::PermissionLevel;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::sparkplug {

const std::string PROFILE_NAME = "node/sparkplug_host";
// The name is fixed, so a connector has room for one host node, and the path of the connector is
// simply the parent of the host node's path.
const std::string NODE_NAME = "sparkplug";

namespace {

using ::sparkplug::Effects;
using ::sparkplug::Host;
using ::sparkplug::HostSettings;
using ::sparkplug::NodeChange;

// A running host with what carries out its effects.
struct Runtime {
    // Not owned. carry_out reaches the SDK responder through it, so the link has to outlive any
    // callback that can still lock this runtime.
    IMQTTLink* link;
    NodePath base; // the host node
    std::shared_ptr<Host> host;
    // Weak, so a host does not keep a removed connector alive. Users lock it and cope with null:
    // carry_out logs the publish as failed, stop_host skips the MQTT part.
    std::weak_ptr<MQTTConnector> connector;
    // Kept from the subscribe call so that stop_host unsubscribes exactly the same filter.
    std::string filter;
    // The connector's status listener before the host wrapped it.
    MQTTConnector::StatusListener previous_listener;
    // Primary host: the time its STATE birth and Will carry, and whether it published STATE
    // online (only then does it owe the broker an offline STATE when it goes).
    std::chrono::system_clock::time_point state_time;
    std::atomic<bool> announced{false};
    // Undone by a failed configuration document (withdraw_host): its STATE is cleared at the stop.
    std::atomic<bool> withdrawn{false};
    std::mutex handles_mutex; // leaf: guards handles and checked
    // What register_write_check returned; stop_host takes the list and unregisters each handle.
    std::vector<std::uint64_t> handles;
    std::unordered_set<std::string> checked; // metric paths with a write check
};

struct Registry {
    std::mutex mutex; // leaf: guards hosts; nothing is called while it is held
    std::map<std::string, std::shared_ptr<Runtime>> hosts; // by connector path
};

Registry& registry() {
    static Registry* instance = new Registry; // outlives late network callbacks at exit
    return *instance;
}

// Returns null when the connector has no host. The returned reference keeps the runtime alive for
// the caller even if stop_host erases the entry meanwhile.
std::shared_ptr<Runtime> find_runtime(const NodePath& connector_path) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.hosts.find(connector_path.to_string());
    return found == r.hosts.end() ? nullptr : found->second;
}

// The completion runs later and keeps `what` as a bare pointer, so pass a string literal, not the
// c_str() of a temporary.
tervik::pellum_sdk::CompletionCallback on_error(const NodePath& path, const char* what) {
    return [path, what](const std::error_code& error) {
        if (error) {
            LOG_LINE(3, error, "Sparkplug host: " << what << " of " << path << " failed");
        }
    };
}

// Declared ahead because the calls go both ways: write_value and rebirth_action call carry_out,
// and carry_out installs both of them as handlers.
void carry_out(const std::shared_ptr<Runtime>& runtime, Effects&& effects);

// The write check of a metric node: sends the command, or throws (the SDK then answers the DSA
// set with the error and the node keeps its value).
void write_value(const std::weak_ptr<Runtime>& weak, const std::string& relative,
                 const Variant& value) {
    auto runtime = weak.lock();
    if (!runtime) {
        throw std::runtime_error("the Sparkplug host is gone");
    }
    Effects effects;
    // The host checks the write and encodes the command. A refusal is logged with the full node
    // path and thrown again with a prefix, so the DSA client sees why its set was refused.
    try {
        effects = runtime->host->write(relative, value, std::chrono::system_clock::now());
    } catch (const std::exception& e) {
        LOG_LINE(3, general_error_code(),
                 "Sparkplug write to " << runtime->base / NodePath(relative) << " refused: " << e);
        throw std::runtime_error(std::string("Sparkplug write refused: ") + e.what());
    }
    carry_out(runtime, std::move(effects));
}

void rebirth_action(IMQTTLink*, const std::shared_ptr<IResultCallback>& callback,
                    const NodePath& edge_path) {
    // edge_path: <connector>/sparkplug/<group>/<edge node>
    const NodePath host_path = edge_path.get_parent_path().get_parent_path();
    auto runtime = find_runtime(host_path.get_parent_path());
    if (!runtime) {
        callback->return_failure({}, "no Sparkplug host at " + host_path.to_string());
        return;
    }
    // The host knows its nodes by path relative to the host node. For
    // "/connectors/a/sparkplug/G/E" the host path is 23 characters long, and skipping one more for
    // the slash leaves "G/E".
    const std::string relative =
        edge_path.to_string().substr(host_path.to_string().size() + 1);
    carry_out(runtime, runtime->host->request_rebirth(relative, std::chrono::system_clock::now()));
    // Success means the request was handed on; it does not wait for the edge node to send its
    // birth.
    return_success(callback);
}

// Executes one Effects value: node changes in their given order, then publishes, then log lines.
// Runs of new nodes are collected in a builder, and any change to an existing node flushes that
// builder first. For MakeFolder, MakeValue, SetValue the first two go out in one add_node call,
// followed by the set_value that depends on them.
void carry_out(const std::shared_ptr<Runtime>& runtime, Effects&& effects) {
    auto& responder = runtime->link->responder();
    std::weak_ptr<Runtime> weak = runtime;
    // New nodes go in batches: one builder for a run of MakeFolder/MakeValue.
    std::unique_ptr<NodeBuilder> builder;
    // Relative paths whose write check is still to be registered; they wait here until the nodes
    // have been handed to add_node.
    std::vector<std::string> writable;
    // One write check per metric node, made the first time it is writable; the host refuses
    // writes to a metric no longer writable.
    auto register_checks = [&]() {
        for (const auto& relative : writable) {
            {
                // Inserting the path claims it, so two threads carrying out effects for the same
                // metric register one check between them. The lock ends before the responder is
                // called, because handles_mutex is a leaf.
                std::lock_guard<std::mutex> lock(runtime->handles_mutex);
                if (!runtime->checked.insert(relative).second) {
                    continue;
                }
            }
            // The check captures the runtime weakly: the responder holds this callback, and a
            // strong reference there would keep the host alive after stop_host. A write that comes
            // too late gets the "host is gone" error from write_value.
            const auto handle = responder.register_write_check(
                runtime->base / NodePath(relative),
                [weak, relative](const NodePath&, const Variant& value) {
                    write_value(weak, relative, value);
                });
            std::lock_guard<std::mutex> lock(runtime->handles_mutex);
            runtime->handles.push_back(handle);
        }
        writable.clear();
    };
    auto flush = [&]() {
        if (!builder) {
            return;
        }
        // The builder is moved away and reset below, so the next new node starts a fresh batch.
        // The completion copies the base path because it can run after this call has returned.
        responder.add_node(std::move(*builder),
                           AddNodeInfosCallback([base = runtime->base](const std::vector<NodeInfo>&,
                                                                       const std::error_code& error) {
                               if (error) {
                                   LOG_LINE(2, error, "Sparkplug host: nodes below " << base
                                                                                     << " not made");
                               }
                           }));
        builder.reset();
        register_checks();
    };
    for (auto& change : effects.nodes) {
        switch (change.op) {
        case NodeChange::Op::MakeFolder:
        case NodeChange::Op::MakeValue:
        case NodeChange::Op::MakeRebirth:
            if (!builder) {
                builder = std::make_unique<NodeBuilder>(runtime->base);
            }
            if (change.op == NodeChange::Op::MakeRebirth) {
                make_action_node(runtime->link, *builder, change.path, change.display_name,
                                 rebirth_action);
                break;
            }
            builder->make_node(change.path, "node").display_name(change.display_name);
            if (change.op == NodeChange::Op::MakeValue) {
                builder->type(change.type);
                for (auto& [key, value] : change.attributes) {
                    // A null value stands for an absent property. A new node simply goes without
                    // the attribute, while SetAttributes below has to remove it.
                    if (!value.is_null()) {
                        builder->attribute(key, value);
                    }
                }
                if (change.writable) {
                    builder->writable(PermissionLevel::Write);
                    writable.push_back(change.path);
                }
            }
            break;
        case NodeChange::Op::SetValue: {
            // The node may still sit in the unsent batch; its add_node has to be issued before the
            // value for it.
            flush();
            // No completion: a value fails only for a node that is not there, whose failure
            // add_node has logged; a completion per value (with its path) would double what a
            // burst of data queues on the SDK executor.
            responder.set_value(runtime->base / NodePath(change.path), std::move(change.value),
                                change.timestamp, nullptr);
            break;
        }
        case NodeChange::Op::Retype: {
            flush();
            // Type and write permission go in one update, so the new type is not paired with the
            // old permission in between.
            NodeUpdater updater(runtime->base / NodePath(change.path));
            updater.type(change.type);
            updater.writable(change.writable ? PermissionLevel::Write : PermissionLevel::Never);
            // Read before the call below: the updater is moved into one argument while the path is
            // used in another, and C++ leaves the order of argument evaluation open.
            const NodePath path = updater.get_path();
            responder.update_node(std::move(updater), on_error(path, "type"));
            if (change.writable) {
                writable.push_back(change.path);
                // flush() returns early when there is no builder, so a metric that only now became
                // writable needs this direct call to get its check.
                register_checks();
            }
            break;
        }
        case NodeChange::Op::SetAttributes: {
            flush();
            NodeUpdater updater(runtime->base / NodePath(change.path));
            for (auto& [key, value] : change.attributes) {
                // A property the new birth leaves out: the attribute goes, as a node made by
                // that birth would not have it.
                if (value.is_null()) {
                    updater.remove_config(key);
                } else {
                    updater.attribute(key, value);
                }
            }
            const NodePath path = updater.get_path();
            responder.update_node(std::move(updater), on_error(path, "attributes"));
            break;
        }
        }
    }
    // Sends the last batch, since a list that ends in new nodes has no later change to trigger the
    // flush. It also puts the node requests ahead of the publishes.
    flush();
    if (!effects.publishes.empty()) {
        auto connector = runtime->connector.lock();
        for (auto& publish : effects.publishes) {
            // The try block is inside the loop so that one failed publish does not stop the ones
            // after it. A removed connector takes the same route through the logic_error and is
            // logged once per message.
            try {
                if (!connector) {
                    throw std::logic_error("connector removed");
                }
                // Sparkplug payloads are binary protobuf, so the bytes travel as a DSA binary
                // string; payload_bytes undoes the same encoding on the receiving side.
                const std::vector<std::uint8_t> bytes(publish.payload.begin(),
                                                      publish.payload.end());
                connector->publish(MQTTPublishTarget{publish.topic, publish.qos, publish.retain},
                                   Variant(tervik::pellum_sdk::encode_dsa_binary(bytes)));
            } catch (const std::exception& e) {
                LOG_LINE(2, general_error_code(),
                         "Sparkplug host: publish to " << Variant(publish.topic) << " failed: " << e);
            }
        }
    }
    for (const auto& line : effects.log) {
        LOG_LINE(3, general_error_code(), line);
    }
    for (const auto& line : effects.info) {
        LOG_LINE(4, general_error_code(), line);
    }
}

// The MQTT payload bytes of a message the connector delivered as a DSA value.
std::string payload_bytes(const Variant& value) {
    if (!value.is_string()) {
        return {};
    }
    if (tervik::pellum_sdk::is_dsa_binary(value.get_string())) {
        const auto bytes = tervik::pellum_sdk::decode_dsa_binary(value.get_string());
        return std::string(bytes.begin(), bytes.end());
    }
    return value.get_string();
}

// Primary host STATE: retained at QoS 1.
void publish_state(const std::shared_ptr<Runtime>& runtime, bool online) {
    if (online) {
        // Set before the publish goes out. carry_out logs a failed publish instead of throwing, so
        // the offline STATE counts as owed even when the online one failed.
        runtime->announced = true;
    }
    Effects effects;
    effects.publishes.push_back(::sparkplug::Publish{
        runtime->host->state_topic(), Host::state_payload(online, runtime->state_time), 1, true});
    carry_out(runtime, std::move(effects));
}

// Follows the connector's connection: a lost connection makes the edge nodes stale; a primary
// host publishes STATE online after every connect.
void follow_connection(const std::shared_ptr<Runtime>& runtime, MQTTConnector& connector) {
    runtime->previous_listener = connector.get_status_listener();
    std::weak_ptr<Runtime> weak = runtime;
    // The listener replaces the connector's own one, so it carries a copy of that one and calls it
    // first, even when the host is already gone. Without that, the connector's status would stop
    // reaching its earlier user.
    connector.set_status_listener(
        [weak, previous = runtime->previous_listener](MQTTConnector::Status status,
                                                      const std::string& message) {
            if (previous) {
                previous(status, message);
            }
            auto live = weak.lock();
            if (!live) {
                return;
            }
            if (status == MQTTConnector::Status::Connected) {
                // An empty host id means the host is no primary host and publishes no STATE.
                if (!live->host->settings().host_id.empty()) {
                    publish_state(live, true);
                }
            } else if (status == MQTTConnector::Status::NotConnected) {
                // The host answers with the changes that mark its nodes stale, and carry_out
                // applies them like those of a message. Statuses other than these two pass through
                // without effect on the host.
                carry_out(live, live->host->on_connection_lost());
            }
        });
}

// Sets the STATE Will and publishes STATE online now when connected (later connects: see
// follow_connection).
void start_primary_host(const std::shared_ptr<Runtime>& runtime, MQTTConnector& connector) {
    runtime->state_time = std::chrono::system_clock::now();
    // MQTT hands the Will to the broker inside CONNECT, so it has to be set ahead of a connection
    // to count for it. On a connector already connected the online STATE is therefore sent by
    // hand, with the same time the Will carries.
    connector.will_set(runtime->host->state_topic(),
                       Host::state_payload(false, runtime->state_time), 1, true);
    if (connector.is_connected()) {
        publish_state(runtime, true);
        LOG_LINE(3, general_error_code(),
                 "Sparkplug host " << runtime->base << ": the STATE Will takes effect at the "
                                   << "connector's next connection");
    }
}

// Turns action parameters into checked settings. An absent parameter takes its default, one of the
// wrong type or out of range throws std::invalid_argument; add_host reports that as a failure, and
// read_document_entry passes it on to its caller.
HostSettings settings_of_params(const Variant& params) {
    HostSettings settings;
    const auto text = [&](const char* name) {
        return get_param(params, name, VariantType::Null, get_param_null_supplier());
    };
    const auto optional_text = [&](const char* name) {
        const Variant value = text(name);
        if (!value.is_null() && !value.is_string()) {
            throw std::invalid_argument(std::string(name) + " must be text");
        }
        return value.is_string() ? value.get_string() : std::string();
    };
    settings.group = optional_text("Group");
    settings.host_id = optional_text("Host ID");
    const auto number = [&](const char* name, double fallback) {
        const Variant value = text(name);
        if (value.is_null()) {
            return fallback;
        }
        if (!value.is_number()) {
            throw std::invalid_argument(std::string(name) + " must be a number");
        }
        return value.get_number();
    };
    const double cooldown = number("Rebirth Cooldown", 5.0);
    // Written as a negated range so that NaN, for which each comparison is false, is refused too.
    // The limit also keeps the conversion below in range: 0.5 s becomes 500 ms, 86400 s becomes
    // 86400000 ms, and fractions of a millisecond are cut off.
    if (!(cooldown >= 0 && cooldown <= 86400)) {
        throw std::invalid_argument("Rebirth Cooldown must be between 0 s and one day");
    }
    settings.rebirth_cooldown = std::chrono::milliseconds(static_cast<long long>(cooldown * 1000));
    const Variant writes = text("Allow Writes");
    if (!writes.is_null() && !writes.is_bool()) {
        throw std::invalid_argument("Allow Writes must be true or false");
    }
    settings.writes = writes.is_bool() && writes.get_bool();
    const double edges = number("Max Edge Nodes", static_cast<double>(settings.max_edge_nodes));
    const double metrics =
        number("Max Metrics Per Edge Node", static_cast<double>(settings.max_metrics));
    // Tested while still double, because converting a negative, huge or NaN double to size_t is
    // undefined behavior. The upper limits are one million edge nodes and ten million metrics.
    if (!(edges >= 1 && edges <= 1e6) || !(metrics >= 1 && metrics <= 1e7)) {
        ::sparkplug::HostSettings probe;
        // The probe carries 0 for a number out of range and 1 for a good one. With Max Edge Nodes
        // 0.5 and Max Metrics 10000 it holds 0 and 1, so check_settings complains about the edge
        // nodes.
        probe.max_edge_nodes = edges >= 1 && edges <= 1e6 ? 1 : 0;
        probe.max_metrics = metrics >= 1 && metrics <= 1e7 ? 1 : 0;
        ::sparkplug::check_settings(probe); // throws the text naming the setting
    }
    // Fractions are cut off: 2.7 becomes 2. The lower limit of 1 above keeps the result from
    // becoming 0.
    settings.max_edge_nodes = static_cast<std::size_t>(edges);
    settings.max_metrics = static_cast<std::size_t>(metrics);
    ::sparkplug::check_settings(settings);
    return settings;
}

// Reads back what add_host wrote with config(); the names there lack the "$" but must otherwise
// match. The cooldown is stored in milliseconds, so the parameter 5 is found here as 5000. The
// settings are checked again because they now come from the node, not from checked parameters.
HostSettings settings_of_node(const NodeInfo& info) {
    HostSettings settings;
    settings.group = get_config_string(info, "$group");
    settings.host_id = get_config_string(info, "$host_id");
    settings.rebirth_cooldown = std::chrono::milliseconds(get_config_int(info, "$rebirth_cooldown_ms"));
    settings.writes = get_config_bool(info, "$writes");
    settings.max_edge_nodes = static_cast<std::size_t>(get_config_int(info, "$max_edge_nodes"));
    settings.max_metrics = static_cast<std::size_t>(get_config_int(info, "$max_metrics"));
    ::sparkplug::check_settings(settings);
    return settings;
}

void add_host_action_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                              const NodePath& connector_path, const Variant& params) {
    add_host(link, callback, connector_path, params);
}

void remove_action(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                   const NodePath& host_path) {
    // The host stops before its node goes, so its write checks and subscription are given up while
    // the node still exists. Without a running host stop_host just returns, and the node is
    // removed all the same.
    stop_host(link, host_path.get_parent_path());
    link->responder().remove_node(host_path, [callback](const std::error_code& error) {
        return_error_code(callback, error);
    });
}

} // namespace

void add_host_action_make_node(IMQTTLink* link, NodeBuilder& builder) {
    Action action(PermissionLevel::Config,
                  to_action_callback(link, "add_sparkplug_host",
                                     ActionHandlerWithParams(add_host_action_callback),
                                     all_params_logging_filter()));
    // These names are looked up as text by settings_of_params and listed again in
    // read_document_entry, so a renamed parameter has to change in all three places. The defaults
    // for cooldown and writes are repeated in settings_of_params for callers that leave them out.
    add_params(action,
               {
                   ActionParameter("Group", ValueType::String)
                       .description("Optional: follow this group only (else every group)"),
                   ActionParameter("Host ID", ValueType::String)
                       .description("Optional: publish primary host STATE under this id"),
                   ActionParameter("Rebirth Cooldown", ValueType::Number, Variant(5))
                       .description("Seconds between two rebirth requests to an edge node"),
                   ActionParameter("Allow Writes", ValueType::Bool, Variant(false))
                       .description("DSA sets on metrics become NCMD/DCMD"),
                   ActionParameter("Max Edge Nodes", ValueType::Number, Variant(1000)),
                   ActionParameter("Max Metrics Per Edge Node", ValueType::Number, Variant(10000)),
               });
    builder.make_node("add_sparkplug_host", "node")
        .display_name("Add Sparkplug Host")
        .action(action);
}

// Checks the parameters and creates the node, nothing more: the host is started by
// node_creation_callback from the configs written here. Exceptions from the checks end in the
// callback as a failure and do not reach the caller.
void add_host(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
              const NodePath& connector_path, const Variant& params) {
    try {
        const HostSettings settings = settings_of_params(params);
        link->get_connector_by_path(connector_path); // throws for a path without connector
        NodeBuilder builder(connector_path);
        builder.make_node(NODE_NAME, PROFILE_NAME)
            .display_name("Sparkplug")
            .config("group", Variant(settings.group))
            .config("host_id", Variant(settings.host_id))
            .config("rebirth_cooldown_ms",
                    Variant(static_cast<long long>(settings.rebirth_cooldown.count())))
            .config("writes", Variant(settings.writes))
            .config("max_edge_nodes", Variant(static_cast<long long>(settings.max_edge_nodes)))
            .config("max_metrics", Variant(static_cast<long long>(settings.max_metrics)))
            .serializable(2);
        link->responder().add_node(
            std::move(builder),
            AddNodeInfosCallback([callback](const std::vector<NodeInfo>& infos,
                                            const std::error_code& error) {
                if (error) {
                    callback->return_failure(infos, error, "create Sparkplug host node");
                } else if (infos.empty()) {
                    // No error but also no node infos means that nothing new was made: a node with
                    // the fixed name was there before.
                    callback->return_failure({}, "the connector has a Sparkplug host already");
                } else {
                    callback->return_success(infos);
                }
            }));
    } catch (const std::exception& e) {
        return_failure(callback, e);
    }
}

// Translates the keys of a configuration document to the parameter names add_host takes, leaving
// the values as they are. {"hostId": "h1", "rebirthCooldown": 2} becomes {"Host ID": "h1",
// "Rebirth Cooldown": 2}.
Variant read_document_entry(const Variant& entry) {
    static const std::pair<const char*, const char*> keys[] = {
        {"group", "Group"},
        {"hostId", "Host ID"},
        {"rebirthCooldown", "Rebirth Cooldown"},
        {"allowWrites", "Allow Writes"},
        {"maxEdgeNodes", "Max Edge Nodes"},
        {"maxMetricsPerEdgeNode", "Max Metrics Per Edge Node"},
    };
    Variant params = Variant::new_map();
    for (const auto& [key, value] : entry.get_map()) {
        const auto* found = std::find_if(std::begin(keys), std::end(keys),
                                         [&key = key](const auto& k) { return key == k.first; });
        // Unknown keys are refused rather than skipped, so a misspelt "hostID" is reported and
        // does not quietly leave the host without an id.
        if (found == std::end(keys)) {
            throw std::invalid_argument("unknown key in sparkplug: '" + key + "'");
        }
        params.get_map()[found->second] = value;
    }
    // A dry run whose result is dropped: bad values show up while the document is read, before a
    // node is created from it.
    settings_of_params(params); // throws for a bad value
    return params;
}

// Starts the host for a host node. Settings and connector are fetched first, as both steps can
// throw and nothing is registered by then. The subscription comes last, after the effects of
// start() have been carried out, so the first message meets a host that is fully set up.
void node_creation_callback(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                            const NodeInfo& info, NodeCreationContext) {
    const NodePath connector_path = info.path.get_parent_path();
    const HostSettings settings = settings_of_node(info);
    auto connector = link->get_connector_by_path(connector_path);
    auto runtime = std::make_shared<Runtime>();
    runtime->link = link;
    runtime->base = info.path;
    runtime->host = std::make_shared<Host>(settings);
    runtime->connector = connector;
    runtime->filter = settings.topic_filter();
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.hosts[connector_path.to_string()] = runtime;
    }
    follow_connection(runtime, *connector);
    if (!settings.host_id.empty()) {
        start_primary_host(runtime, *connector);
    }
    NodeBuilder builder(info.path);
    make_action_node(link, builder, "_remove", "Remove", remove_action);
    // Success is answered at the end of this method, so this call reports failures only.
    simple_add_node(link->responder(), callback, std::move(builder), "Sparkplug host actions",
                    EnumResultCallbackHandling::ReportFailureOnly);
    carry_out(runtime, runtime->host->start());
    std::weak_ptr<Runtime> weak = runtime;
    // The connector keeps this callback, so it holds the runtime weakly; a message arriving after
    // stop_host has let go of the host is dropped.
    connector->subscribe(runtime->filter, 1, [weak](const std::string& topic, const Variant& value) {
        if (auto live = weak.lock()) {
            carry_out(live, live->host->on_message(topic, payload_bytes(value),
                                               std::chrono::system_clock::now()));
        }
    });
    callback->return_success({});
}

// Only sets a flag that stop_host reads later. It has to be called first, as stop_host erases the
// registry entry this looks up; without a host it does nothing.
void withdraw_host(const NodePath& connector_path) {
    if (auto runtime = find_runtime(connector_path)) {
        runtime->withdrawn = true;
    }
}

// Publishes the offline STATE of the primary hosts that had announced themselves. A broker
// discards the Will on a regular DISCONNECT, so without this the retained STATE would go on saying
// online. Hosts stay registered and subscribed.
void announce_stop(IMQTTLink*) {
    std::vector<std::shared_ptr<Runtime>> runtimes;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& [path, runtime] : r.hosts) {
            // Copied out under the lock and used after it, because publishing calls into the
            // connector and the registry mutex is a leaf.
            runtimes.push_back(runtime);
        }
    }
    for (const auto& runtime : runtimes) {
        auto connector = runtime->connector.lock();
        if (connector && !runtime->host->settings().host_id.empty() && runtime->announced &&
            connector->is_connected()) {
            publish_state(runtime, false);
        }
    }
}

// Ends the host of a connector; does nothing when there is none, so a second call is harmless. The
// MQTT steps are skipped when the connector is gone, the write checks are unregistered either way.
void stop_host(IMQTTLink* link, const NodePath& connector_path) {
    std::shared_ptr<Runtime> runtime;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto found = r.hosts.find(connector_path.to_string());
        if (found == r.hosts.end()) {
            return;
        }
        runtime = found->second;
        // Lookup and erase share one lock, so of two simultaneous calls just one gets the runtime
        // and does the work below. The local reference keeps it alive until then.
        r.hosts.erase(found);
    }
    if (auto connector = runtime->connector.lock()) {
        // Puts back the listener that follow_connection wrapped, so later status changes go past
        // this host.
        connector->set_status_listener(std::move(runtime->previous_listener));
        // The filter goes first: the broker then sends the offline STATE below no more to this
        // connector (an MQTT 3.1.1 subscriber receives its own publishes).
        try {
            connector->unsubscribe(runtime->filter);
        } catch (const std::exception& e) {
            LOG_LINE(3, general_error_code(), "Sparkplug host: unsubscribe failed: " << e);
        }
        // A clean end of the primary host: STATE offline before the connection goes, owed only
        // by a host that said it was online (a host removed before it ever connected, say by
        // a configuration document that failed, leaves nothing behind).
        if (!runtime->host->settings().host_id.empty() && runtime->announced &&
            connector->is_connected()) {
            publish_state(runtime, false);
            // A host that was never meant to exist leaves no retained STATE: the empty retained
            // message removes it [MQTT-3.3.1-10] once subscribers have seen it go offline.
            if (runtime->withdrawn) {
                try {
                    connector->publish_payload(runtime->host->state_topic(), std::string(), 1,
                                               true);
                } catch (const std::exception& e) {
                    LOG_LINE(2, general_error_code(),
                             "Sparkplug host: clearing " << Variant(runtime->host->state_topic())
                                                         << " failed: " << e);
                }
            }
        }
    }
    std::vector<std::uint64_t> handles;
    {
        std::lock_guard<std::mutex> lock(runtime->handles_mutex);
        // Swapped out under the lock and unregistered after it, so the responder is not called
        // while the leaf mutex is held.
        handles.swap(runtime->handles);
    }
    for (const auto handle : handles) {
        link->responder().unregister_callback(handle);
    }
}

} // namespace nodes::sparkplug
