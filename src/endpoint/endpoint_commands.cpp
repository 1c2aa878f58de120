/*
 * Sends MQTT messages from DSA to single clients of an endpoint, either once through the Send
 * Command action or through lasting command nodes whose written values are published to a fixed
 * topic. A written value goes through on_command_write, which checks the topic, turns the value
 * into bytes with to_payload and hands the message to the endpoint's CommandHub. The in-memory
 * registry holds the definitions and callback handles, and store_client copies it to the
 * endpoint's configs, from which restore rebuilds the nodes after a restart. The hub must exist
 * before restore or add_client_actions runs, since without it there are no retained commands and
 * no client actions. Retained messages take a separate way, through the endpoint's store of
 * values.
 */
#include "endpoint_commands.h"

#include "diagnostics.h"
#include "endpoint_clients.h"
#include "params.h"
#include "rate_limited_log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/error.h>
#include <pellum_sdk/json.h>
#include <stdexcept>

using tervik::pellum_sdk::Action;
using tervik::pellum_sdk::ActionParameter;
using tervik::pellum_sdk::AddNodeInfosCallback;
using tervik::pellum_sdk::NodeBuilder;
using tervik::pellum_sdk::NodeCreationContext;
using tervik::pellum_sdk::NodeInfo;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::NodeUpdater;
using tervik::pellum_sdk::PermissionLevel;
using tervik::pellum_sdk::string_escape;
using tervik::pellum_sdk::string_unescape;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::endpoint {

namespace {

// Followed by the escaped client id. The "$" belongs to the key as NodeUpdater and NodeInfo use it
// here; add_configs cuts it off, because NodeBuilder is given config names without it.
const std::string CLIENT_CONFIG_PREFIX = "$cmd_";
// Retained commands in the endpoint's store of values (its path): name prefix + topic, value
// {"payload": DSA binary, "qos": 0..2}, or null once cleared.
const std::string RETAINED_VALUE_PREFIX = "retained_command:";
const char* const COMMANDS_FOLDER = "commands";

// Gives the text that to_variant stores and parse_command_type reads back. A type missing from the
// table becomes "String", the same default that an empty type text gets.
std::string type_name(VariantType type) {
    for (const auto& meta : get_all_variant_types()) {
        if (meta.type == type) {
            return meta.name;
        }
    }
    return "String";
}

VariantType parse_command_type(const std::string& text) {
    const VariantType type = parse_datatype_name(text.empty() ? "String" : text);
    return type;
}

// The default branch stands for String alone, as from_variant lets no type through but the four
// handled here.
ValueType value_type(VariantType type) {
    switch (type) {
    case VariantType::Bool: return ValueType::Bool;
    case VariantType::Int: return ValueType::Int;
    case VariantType::Double: return ValueType::Number;
    default: return ValueType::String;
    }
}

// Accepts what an action parameter, a stored config or an endpoint entry may hold: text, a whole
// number, or null for 0. So 2 gives 2 and null gives 0, while 3, -1 or true throw.
int parse_qos_value(const Variant& value) {
    if (value.is_string()) {
        return parse_mqtt_qos(value.get_string(), "QoS");
    }
    if (value.is_int() || value.is_uint()) {
        const auto q = value.is_int() ? value.get_int() : static_cast<std::int64_t>(value.get_uint());
        if (q >= 0 && q <= 2) {
            return static_cast<int>(q);
        }
    }
    if (value.is_null()) {
        return 0;
    }
    throw std::invalid_argument("QoS must be 0, 1 or 2");
}

// The command nodes of every endpoint: settings and write-callback handles, by endpoint path,
// client id and command name. Guarded by `registry_mutex`, a leaf: SDK calls are made after it
// is released.
// What the write callback of one command node works with, made with the node: a DSA set looks
// nothing up by name. `live` turns false when the node is removed or made anew (writes racing
// the removal send nothing).
struct CommandTarget {
    CommandTarget(NodePath endpoint_, std::string client_id_, CommandDefinition definition_)
        : endpoint(std::move(endpoint_)), client_id(std::move(client_id_)),
          definition(std::move(definition_)) {}
    // The three const members are read by write callbacks without the mutex; a changed definition
    // comes as a new target, never as a change to this one.
    const NodePath endpoint;
    const std::string client_id;
    const CommandDefinition definition;
    // Stored with release and loaded with acquire, without a lock, so that a write to a removed
    // node gives up before it touches the hub.
    std::atomic<bool> live{true};
    std::mutex mutex; // guards the two fields below; a leaf
    // Weak, so that a command node does not keep the hub alive. Once the hub is gone lock() gives
    // null, and the next write looks it up by path again.
    std::weak_ptr<CommandHub> hub; // found at the first write
    // Stays false for good when the topic pattern contains %u, which makes each write check its
    // topic again.
    bool topic_checked = false;    // the topic is inside the client's command topics
};

// A handle of 0 means that no callback is registered yet: the node is still being made. Code that
// unregisters must skip 0.
struct Registered {
    CommandDefinition definition;
    std::uint64_t handle = 0;
    std::shared_ptr<CommandTarget> target;
};
using ClientCommands = std::map<std::string, Registered>; // by name
std::mutex registry_mutex;
std::map<std::string, std::map<std::string, ClientCommands>> registry;

// One limiter for the command nodes of all endpoints, so many failures at one node can also hold
// back the lines of another. The static is made at the first call, which the language keeps
// thread-safe.
RateLimitedLog& write_log() {
    static RateLimitedLog log(10, std::chrono::seconds(10));
    return log;
}

// Gives null both for an endpoint that is not registered and for one without a hub, so callers
// need no exception handling. std::invalid_argument is a logic_error too and ends up as null as
// well.
std::shared_ptr<CommandHub> hub_of(IMQTTLink* link, const NodePath& endpoint) {
    try {
        if (auto server = link->get_endpoint_by_path(endpoint)) {
            return server->commands();
        }
    } catch (const std::logic_error&) {
        // not registered
    }
    return nullptr;
}

// For paths that cannot go on without a hub. The exception text tells the user how to turn
// commands on; on_command_write logs it, the actions let it pass to their caller.
std::shared_ptr<CommandHub> require_hub(IMQTTLink* link, const NodePath& endpoint) {
    auto hub = hub_of(link, endpoint);
    if (!hub) {
        throw std::invalid_argument("commands are off at endpoint " + endpoint.to_string() +
                                    ": add the endpoint with Commands on");
    }
    return hub;
}

// The argument refers into the registry, so the caller must hold registry_mutex until this
// returns. The result maps each command name to its definition, the shape read_options expects.
Variant client_config_value(const ClientCommands& commands) {
    Variant map = Variant::new_map();
    for (const auto& [name, entry] : commands) {
        map[name] = entry.definition.to_variant();
    }
    return map;
}

// Writes the client's "$cmd_" config from the registry (the registry is the one copy that
// changes: no read-modify-write of the node).
void store_client(IMQTTLink* link, const NodePath& endpoint, const std::string& client_id,
                  std::function<void(const std::error_code&)> done) {
    NodeUpdater updater(endpoint);
    {
        // The config value is built under the lock, so it shows one consistent state of the
        // client's commands. The update itself is sent after the lock is released.
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto& clients = registry[endpoint.to_string()];
        auto it = clients.find(client_id);
        // A client with no commands left loses its config instead of keeping an empty map;
        // otherwise read_options would still list it and restore would make a node for it.
        // forget_client relies on this branch to clean up.
        if (it == clients.end() || it->second.empty()) {
            updater.remove_config(CLIENT_CONFIG_PREFIX + string_escape(client_id));
        } else {
            updater.config(CLIENT_CONFIG_PREFIX + string_escape(client_id),
                           client_config_value(it->second));
        }
    }
    link->responder().update_node(std::move(updater), std::move(done));
}

// Runs for each value written to a command node. Nothing is returned to the writer: a failed check
// or conversion ends in a rate-limited log line, and no exception leaves the callback.
void on_command_write(IMQTTLink* link, CommandTarget& target, const NodePath& path,
                      const Variant& value) {
    if (!target.live.load(std::memory_order_acquire)) {
        return; // removed meanwhile
    }
    const CommandDefinition& definition = target.definition;
    try {
        std::shared_ptr<CommandHub> hub;
        bool check = true;
        {
            // The lock covers only the copying of the two fields. The strong pointer taken here
            // keeps the hub alive for the rest of the call, even if the endpoint goes meanwhile.
            std::lock_guard<std::mutex> lock(target.mutex);
            hub = target.hub.lock();
            check = !target.topic_checked;
        }
        // Taken at the first write and whenever the remembered hub has expired. It throws when
        // commands are off, and then nothing is sent.
        if (!hub) {
            hub = require_hub(link, target.endpoint);
        }
        // Runs at the first write, and at each write while the pattern has %u, as the user behind
        // the client id can then differ from one connection to the next.
        if (check) {
            hub->check_topic(target.client_id, definition.topic);
        }
        {
            // Without %u the client's command topics never change: one check serves every set.
            std::lock_guard<std::mutex> lock(target.mutex);
            // Reached only after check_topic has returned without throwing, so a refused topic is
            // never marked as checked and is tested again at the next write.
            target.hub = hub;
            target.topic_checked = hub->settings().pattern.find("%u") == std::string::npos;
        }
        CommandHub::Message message;
        message.topic = definition.topic;
        // to_payload throws when the value does not fit the command's type, for example text
        // written to an Int command. That happens before publish, so no half-built message is
        // sent.
        message.payload = std::make_shared<const std::vector<std::uint8_t>>(
            commands::to_payload(value, definition.type));
        message.qos = static_cast<std::uint8_t>(definition.qos);
        message.retain = definition.retain;
        hub->publish(target.client_id, std::move(message));
    } catch (const std::exception& e) {
        // Holds the number of lines left out since the last one that was written; it is added to
        // the text only when it is not 0.
        std::size_t suppressed = 0;
        if (write_log().allow(suppressed)) {
            LOG_LINE(3, general_error_code(),
                     "command " << path << " not sent: " << e.what()
                                << (suppressed ? " (" + std::to_string(suppressed) +
                                                     " similar lines suppressed)"
                                               : std::string()));
        }
        return;
    }
    // The SDK has already written the value to the node (it shows the last value set).
}

// Declared ahead because the Remove action built in make_command_node calls it.
void remove_command_action(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                           const NodePath& command, const NodePath& endpoint,
                           const std::string& client_id, const std::string& name);

// Makes (or re-makes) one command node and registers its write callback. The registry entry is
// replaced; the previous callback, if any, is unregistered.
void make_command_node(IMQTTLink* link, const NodePath& endpoint, const NodePath& client,
                       const std::string& client_id, const CommandDefinition& definition,
                       std::function<void(const std::error_code&)> done) {
    // The node lies at client/commands/name. The name is escaped for the path, while display_name
    // below keeps the original text.
    const NodePath folder = client / COMMANDS_FOLDER;
    const NodePath path = folder / string_escape(definition.name);
    std::uint64_t old_handle = 0;
    auto target = std::make_shared<CommandTarget>(endpoint, client_id, definition);
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        // operator[] creates the missing levels, so a new command starts with handle 0 and no
        // target, and the steps for an old callback fall away by themselves.
        auto& entry = registry[endpoint.to_string()][client_id][definition.name];
        old_handle = entry.handle;
        // The old target is switched off before its callback is unregistered, so a write arriving
        // in between is dropped instead of going out with the old topic or type.
        if (entry.target) {
            entry.target->live.store(false, std::memory_order_release);
        }
        entry.definition = definition;
        // Marks the node as in the making. A removal that comes now finds 0 and has nothing to
        // unregister; the check at the end of this method then drops the new callback.
        entry.handle = 0;
        entry.target = target;
    }
    auto& responder = link->responder();
    if (old_handle != 0) {
        responder.unregister_callback(old_handle);
    }
    // The folder may be there already from an earlier command, so the result of this request is
    // ignored.
    NodeBuilder folder_builder(client);
    folder_builder.make_node(COMMANDS_FOLDER, "node").display_name("Commands");
    responder.add_node(std::move(folder_builder),
                       AddNodeInfosCallback([](const std::vector<NodeInfo>&,
                                               const std::error_code&) {}));
    // Made anew, so that a changed type or topic shows.
    responder.remove_node(path, [](const std::error_code&) {});
    // Copied because definition is a reference to the caller's object, while the Remove action
    // keeps the name for as long as the node exists.
    const std::string name = definition.name;
    // The action belongs below the command node.
    NodeBuilder action_builder(path);
    make_action_node(link, action_builder, "remove", "Remove",
                     [endpoint, client_id, name, path](IMQTTLink* l,
                                                       const std::shared_ptr<IResultCallback>& cb,
                                                       const NodePath&) {
                         remove_command_action(l, cb, path, endpoint, client_id, name);
                     });
    // Built apart from the action and added first, since the Remove node lies below this one and
    // needs its parent. Topic, QoS and retain are written as configs for display; sending uses the
    // target's definition.
    NodeBuilder node_only(folder);
    node_only.make_node(string_escape(definition.name), "node")
        .display_name(definition.name)
        .type(value_type(definition.type))
        .writable(PermissionLevel::Write)
        .config("topic", Variant(definition.topic))
        .config("qos", Variant(definition.qos))
        .config("retain", Variant(definition.retain));
    responder.add_node(std::move(node_only), AddNodeInfosCallback([](const std::vector<NodeInfo>&,
                                                                     const std::error_code&) {}));
    // done is called with the result of this last request only. The results of the folder, the
    // removal and the command node are not passed on.
    responder.add_node(std::move(action_builder),
                       AddNodeInfosCallback([done = std::move(done)](
                                                const std::vector<NodeInfo>&,
                                                const std::error_code& ec) { done(ec); }));
    // The callback shares ownership of the target, so the target outlives its registry entry for
    // as long as a write may still arrive.
    const std::uint64_t handle = responder.register_callback(
        path, [link, target](const NodePath& p, const Variant& value) {
            on_command_write(link, *target, p, value);
        });
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto& clients = registry[endpoint.to_string()];
    auto client_it = clients.find(client_id);
    // When the client is missing, the iterator is only value-initialized. The condition below
    // tests client_it first, so that placeholder is never compared or dereferenced.
    auto entry = client_it != clients.end() ? client_it->second.find(name)
                                            : decltype(client_it->second.find(name))();
    // The entry must still hold this very target. If two calls make the same command at once, the
    // later one has put its own target there; the earlier one then finds a different pointer and
    // gives up its handle instead of overwriting the newer one.
    if (client_it != clients.end() && entry != client_it->second.end() &&
        entry->second.target == target) {
        entry->second.handle = handle;
    } else {
        // Removed while it was made.
        responder.unregister_callback(handle);
    }
}

// Works from the inside out: the registry entry goes first, then the callback, the node and the
// stored config. store_client must come after the erase, as it writes whatever the registry then
// holds.
void remove_command_action(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                           const NodePath& command, const NodePath& endpoint,
                           const std::string& client_id, const std::string& name) {
    std::uint64_t handle = 0;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto& clients = registry[endpoint.to_string()];
        auto client = clients.find(client_id);
        if (client != clients.end()) {
            auto it = client->second.find(name);
            if (it != client->second.end()) {
                // May be 0 while make_command_node is still running for this name. Erasing the
                // entry is enough then, since that method finds it gone and unregisters its own
                // callback.
                handle = it->second.handle;
                if (it->second.target) {
                    it->second.target->live.store(false, std::memory_order_release);
                }
                client->second.erase(it);
            }
        }
    }
    if (handle != 0) {
        link->responder().unregister_callback(handle);
    }
    link->responder().remove_node(command, [](const std::error_code&) {});
    // The user's action is answered with the result of this config update; the result of removing
    // the node is ignored.
    store_client(link, endpoint, client_id,
                 [callback](const std::error_code& ec) { return_error_code(callback, ec); });
}

// Sends one message without making a node or touching the registry. A missing Topic, a bad QoS or
// a refused topic throws before publish, so success is reported only after the hub has taken the
// message.
void send_command_action(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                         const NodePath& client, const std::string& client_id,
                         const Variant& params) {
    const NodePath endpoint = client.get_parent_path();
    auto hub = require_hub(link, endpoint);
    const std::string topic = get_param(params, "Topic", VariantType::String).get_string();
    // A missing Payload becomes an empty text and so an empty message. Other values are converted
    // as for a String command, so true is sent as the four letters "true".
    const Variant payload = get_param(params, "Payload", VariantType::Null,
                                      [](const std::string&) { return Variant(""); });
    const int qos = parse_qos_value(
        get_param(params, "QoS", VariantType::Null, [](const std::string&) { return Variant("0"); }));
    const Variant retain = get_param(params, "Retain", VariantType::Null,
                                     [](const std::string&) { return Variant(false); });
    hub->check_topic(client_id, topic);
    CommandHub::Message message;
    message.topic = topic;
    message.payload = std::make_shared<const std::vector<std::uint8_t>>(
        commands::to_payload(payload, VariantType::String));
    message.qos = static_cast<std::uint8_t>(qos);
    // A Retain that is not a Bool counts as false here, whereas from_variant refuses it for a
    // lasting command.
    message.retain = retain.is_bool() && retain.get_bool();
    hub->publish(client_id, std::move(message));
    return_success(callback);
}

// Adds a command, or replaces the one of the same name. The definition and its topic are checked
// before anything is changed, so bad input leaves the existing node and config as they were.
void add_command_action(IMQTTLink* link, const std::shared_ptr<IResultCallback>& callback,
                        const NodePath& client, const std::string& client_id,
                        const Variant& params) {
    const NodePath endpoint = client.get_parent_path();
    auto hub = require_hub(link, endpoint);
    // Parameters are put into the same map that to_variant writes, with lower-case keys, so that
    // from_variant applies one set of rules to user input, stored commands and endpoint entries.
    Variant entry = Variant::new_map();
    entry["name"] = get_param(params, "Name", VariantType::String);
    entry["topic"] = get_param(params, "Topic", VariantType::String);
    entry["type"] = get_param(params, "Type", VariantType::String,
                              [](const std::string&) { return Variant("String"); });
    entry["qos"] =
        get_param(params, "QoS", VariantType::Null, [](const std::string&) { return Variant("0"); });
    entry["retain"] = get_param(params, "Retain", VariantType::Null,
                                [](const std::string&) { return Variant(false); });
    const CommandDefinition definition = CommandDefinition::from_variant(entry);
    hub->check_topic(client_id, definition.topic);
    // Must come before store_client: it puts the definition into the registry before it returns,
    // and store_client writes the config from there. The user gets the result of the config
    // update, not that of making the node.
    make_command_node(link, endpoint, client, client_id, definition, [](const std::error_code&) {});
    store_client(link, endpoint, client_id,
                 [callback](const std::error_code& ec) { return_error_code(callback, ec); });
}

} // namespace

// Checks one command and throws std::invalid_argument at the first rule it breaks, so a returned
// definition has a non-empty name, one of four types and a QoS of 0 to 2. Whether the topic suits
// the client is not decided here; that takes the endpoint's pattern.
CommandDefinition CommandDefinition::from_variant(const Variant& entry) {
    if (!entry.is_map()) {
        throw std::invalid_argument("a command must be an object with name and topic");
    }
    CommandDefinition definition;
    const Variant* name = entry.find("name");
    const Variant* topic = entry.find("topic");
    if (name == nullptr || !name->is_string() || name->get_string().empty()) {
        throw std::invalid_argument("a command needs a Name");
    }
    if (topic == nullptr || !topic->is_string()) {
        throw std::invalid_argument("command '" + name->get_string() + "' needs a Topic");
    }
    definition.name = name->get_string();
    // Measured after escaping, because the escaped text is what becomes the node name. A name that
    // fits as typed can therefore still be too long.
    if (string_escape(definition.name).size() > tervik::pellum_sdk::MAX_NODE_NAME_LENGTH) {
        throw std::invalid_argument("command Name too long for a node name");
    }
    definition.topic = topic->get_string();
    const Variant* type = entry.find("type");
    // A missing type, or one that is not text, counts as String.
    definition.type = parse_command_type(type != nullptr && type->is_string() ? type->get_string() : "");
    // to_payload treats whatever is not String, Bool or Int as a Double, so any other type has to
    // be stopped here.
    if (definition.type != VariantType::String && definition.type != VariantType::Int &&
        definition.type != VariantType::Double && definition.type != VariantType::Bool) {
        throw std::invalid_argument("command Type must be String, Int, Double or Bool");
    }
    const Variant* qos = entry.find("qos");
    // A missing QoS is passed on as null, which parse_qos_value turns into 0.
    definition.qos = parse_qos_value(qos != nullptr ? *qos : Variant());
    const Variant* retain = entry.find("retain");
    // Missing and null both mean false. Text such as "true" is refused instead of being silently
    // read as false.
    if (retain != nullptr && !retain->is_null() && !retain->is_bool()) {
        throw std::invalid_argument("command Retain must be true or false");
    }
    definition.retain = retain != nullptr && retain->is_bool() && retain->get_bool();
    return definition;
}

// The counterpart of from_variant: what it writes can be read back to the same definition. The
// type is stored by name, so the text does not depend on the enum's numbering.
Variant CommandDefinition::to_variant() const {
    Variant v = Variant::new_map();
    v["name"] = Variant(name);
    v["topic"] = Variant(topic);
    v["type"] = Variant(type_name(type));
    v["qos"] = Variant(qos);
    v["retain"] = Variant(retain);
    return v;
}

namespace commands {

// Throws for settings a hub could not work with. While commands are off nothing is checked, so an
// unusable pattern or queue size shows only when they are turned on.
void check_options(const CommandOptions& options) {
    if (!options.enabled) {
        return;
    }
    CommandHub::check_pattern(options.topic_pattern);
    if (options.queue_limit < 1 || options.queue_limit > CommandHub::MAX_QUEUE_LIMIT) {
        throw std::invalid_argument("Command Queue must be 1 to " +
                                    std::to_string(CommandHub::MAX_QUEUE_LIMIT) +
                                    " messages, not " + std::to_string(options.queue_limit));
    }
}

// Rebuilds the options from the configs of an endpoint node. Missing or mistyped values leave the
// defaults in place, and one bad command costs only itself, not the whole endpoint.
CommandOptions read_options(const NodeInfo& info) {
    CommandOptions options;
    const Variant enabled = get_config(info, "$commands", get_param_null_supplier());
    options.enabled = enabled.is_bool() && enabled.get_bool();
    const Variant pattern = get_config(info, "$commandTopic", get_param_null_supplier());
    if (pattern.is_string()) {
        options.topic_pattern = pattern.get_string();
    }
    options.queue_limit = get_config_uint(info, "$commandQueue", options.queue_limit);
    for (const auto& [key, value] : info.configs.get_map()) {
        // A key shorter than the prefix simply compares unequal. "$commands" and "$commandTopic"
        // do not match either, as they differ from "$cmd_" at the third character.
        if (key.compare(0, CLIENT_CONFIG_PREFIX.size(), CLIENT_CONFIG_PREFIX) != 0 ||
            !value.is_map()) {
            continue;
        }
        // The key "$cmd_dev1" gives the client id "dev1". The entry is made before its commands
        // are read, so a client whose commands are all skipped is still listed, with an empty
        // list.
        auto& list = options.clients[string_unescape(key.substr(CLIENT_CONFIG_PREFIX.size()))];
        for (const auto& [name, entry] : value.get_map()) {
            try {
                // The definition takes its name from the entry itself; the map key serves only the
                // log line.
                list.push_back(CommandDefinition::from_variant(entry));
            } catch (const std::exception& e) {
                LOG_LINE(2, general_error_code(),
                         "endpoint " << info.path << ": stored command " << name
                                     << " skipped: " << e.what());
            }
        }
    }
    return options;
}

// An empty result means that the endpoint gets no hub, which hub_of later reports as null.
std::optional<CommandHub::Settings> hub_settings(const CommandOptions& options,
                                                 const NodePath& endpoint) {
    if (!options.enabled) {
        return std::nullopt;
    }
    CommandHub::Settings settings;
    settings.pattern = options.topic_pattern;
    settings.queue_limit = static_cast<std::size_t>(options.queue_limit);
    settings.name = endpoint.to_string();
    return settings;
}

// Writes what read_options reads back. NodeBuilder gets the names without "$", so "commands" here
// is "$commands" there.
void add_configs(NodeBuilder& builder, const CommandOptions& options) {
    builder.config("commands", Variant(options.enabled))
        .config("commandTopic", Variant(options.topic_pattern))
        .config("commandQueue", Variant(static_cast<std::uint64_t>(options.queue_limit)));
    for (const auto& [client_id, list] : options.clients) {
        Variant map = Variant::new_map();
        for (const auto& definition : list) {
            // Keyed by name, so of two equal names only the last would be kept; read_entry refuses
            // such a list beforehand.
            map[definition.name] = definition.to_variant();
        }
        builder.config(CLIENT_CONFIG_PREFIX.substr(1) + string_escape(client_id), map);
    }
}

// Lays an endpoint entry over the given options: a key that is absent keeps its present value. It
// throws at the first bad value, and options may then be partly changed, so the caller should
// discard them.
void read_entry(const Variant& entry, CommandOptions& options) {
    if (!entry.is_map()) {
        return;
    }
    if (const Variant* v = entry.find("commands")) {
        if (!v->is_bool()) {
            throw std::invalid_argument("commands must be true or false");
        }
        options.enabled = v->get_bool();
    }
    // Read before clientCommands, because the topics there are checked against this pattern.
    if (const Variant* v = entry.find("commandTopic")) {
        if (!v->is_string()) {
            throw std::invalid_argument("commandTopic must be a String");
        }
        options.topic_pattern = v->get_string();
    }
    if (const Variant* v = entry.find("commandQueue")) {
        // Refuses negative numbers before the cast to unsigned, which would turn -1 into a huge
        // limit. 0 passes here and is refused by check_options when commands are on.
        if (!(v->is_uint() || (v->is_int() && v->get_int() >= 0))) {
            throw std::invalid_argument("commandQueue must be a number of messages");
        }
        options.queue_limit = v->is_uint() ? v->get_uint() : static_cast<std::uint64_t>(v->get_int());
    }
    if (const Variant* v = entry.find("clientCommands")) {
        if (!v->is_map()) {
            throw std::invalid_argument("clientCommands must map client ids to Arrays of commands");
        }
        for (const auto& [client_id, list] : v->get_map()) {
            if (client_id.empty() || !list.is_array()) {
                throw std::invalid_argument(
                    "clientCommands must map client ids to Arrays of commands");
            }
            // New definitions are appended to those the options already hold for this client, so
            // the check for equal names covers both.
            auto& definitions = options.clients[client_id];
            for (const auto& item : list.get_array()) {
                definitions.push_back(CommandDefinition::from_variant(item));
                // With %u the user is needed as well, and nobody has connected yet; such a topic
                // is checked when a value is written to its node.
                if (options.topic_pattern.find("%u") == std::string::npos) {
                    // Without %u the client's command topics are known before it connects.
                    CommandHub::check_topic_for(options.topic_pattern, client_id, "",
                                                definitions.back().topic);
                }
                // Compares the newest definition with those before it. For a, b, a the third one
                // meets the first at i = 0 and throws.
                for (std::size_t i = 0; i + 1 < definitions.size(); ++i) {
                    if (definitions[i].name == definitions.back().name) {
                        throw std::invalid_argument("client '" + client_id +
                                                    "' has two commands named '" +
                                                    definitions.back().name + "'");
                    }
                }
            }
        }
    }
    // Commands that could not be sent are refused rather than stored. A client id with an empty
    // Array counts as well, as it already has an entry.
    if (!options.enabled && !options.clients.empty()) {
        throw std::invalid_argument("clientCommands needs commands true");
    }
    // Comes last, so that it sees the final mix of given and kept values.
    check_options(options);
}

// Retained commands outlive a restart: they come back from the endpoint's store of values, and
// every change is stored there (store_value only queues; the store's own thread writes the file,
// batched, off the event loop).
void keep_retained(IMQTTLink* link, const NodePath& endpoint) {
    auto hub = hub_of(link, endpoint);
    if (!hub) {
        return;
    }
    // The listener below captures this reference, so the storage manager has to outlive the hub's
    // use of the listener.
    ILocalStorageManager& store = link->get_server_storage_manager();
    try {
        // Takes only values stored at exactly this endpoint's path whose names start with the
        // prefix; other values of the endpoint share the same store.
        const auto stored = store.list_values(
            ILocalStorageManager::equal_path_predicate(endpoint), [](const std::string& name) {
                return name.compare(0, RETAINED_VALUE_PREFIX.size(), RETAINED_VALUE_PREFIX) == 0;
            });
        for (const auto& value : stored) {
            const Variant* payload = value.value.find("payload");
            const Variant* qos = value.value.find("qos");
            if (payload == nullptr || !payload->is_string() ||
                !tervik::pellum_sdk::is_dsa_binary(payload->get_string())) {
                continue; // cleared (null), or not ours
            }
            CommandHub::Message message;
            // The rest of the name is the topic: "retained_command:a/b" gives "a/b".
            message.topic = value.name.substr(RETAINED_VALUE_PREFIX.size());
            message.payload = std::make_shared<const std::vector<std::uint8_t>>(
                tervik::pellum_sdk::decode_dsa_binary(payload->get_string()));
            // An unsigned value is capped before the cast, so that a very large one cannot turn
            // negative. After the clamp below, 7 becomes 2, while -1 and a missing QoS become 0.
            const std::int64_t level =
                qos == nullptr ? 0
                : qos->is_int() ? qos->get_int()
                : qos->is_uint() ? static_cast<std::int64_t>(std::min<std::uint64_t>(qos->get_uint(), 2))
                                 : 0;
            message.qos = static_cast<std::uint8_t>(std::clamp<std::int64_t>(level, 0, 2));
            hub->restore_retained(std::move(message));
        }
    } catch (const std::exception& e) {
        // A failed read is only logged. The listener is still set below, so changes made from now
        // on are stored.
        LOG_LINE(2, general_error_code(),
                 "endpoint " << endpoint << ": stored retained commands not read: " << e.what());
    }
    // Set after the loop, so that restoring a message cannot write it straight back to the store.
    hub->set_retained_listener([&store, endpoint](const CommandHub::Message& message) {
        Variant value; // null: cleared
        // In MQTT an empty retained payload clears the topic. Null is then stored under the same
        // name in place of the old message, and the loop above skips it at the next start.
        if (message.payload && !message.payload->empty()) {
            value = Variant::new_map();
            value["payload"] = Variant(tervik::pellum_sdk::encode_dsa_binary(*message.payload));
            value["qos"] = Variant(static_cast<int>(message.qos));
        }
        store.store_value(endpoint, RETAINED_VALUE_PREFIX + message.topic, value);
    });
}

// Brings back retained messages and command nodes from the configs of an endpoint node. The
// endpoint must be registered with its hub by now, or keep_retained returns without doing
// anything. Nothing is written back to the configs, as they are the source.
void restore(IMQTTLink* link, const NodeInfo& info) {
    const CommandOptions options = read_options(info);
    if (!options.enabled) {
        return;
    }
    const NodePath endpoint = info.path;
    keep_retained(link, endpoint);
    for (const auto& [client_id, definitions] : options.clients) {
        MQTTConnectInfo connect;
        // Only the client id is known at this point, so the other connection fields keep their
        // defaults.
        connect.client_id = client_id;
        // A client that never connected gets its node here (it is not stored as a client id:
        // its commands bring it back).
        clients::create_client_node(
            link, endpoint, connect, NodeCreationContext::Deserialization,
            [link, endpoint, client_id = client_id, definitions = definitions](EnumConnectResponse response) {
                // Without the client node its commands would have no parent. They are left out of
                // the registry and their config is not touched here.
                if (response != EnumConnectResponse::Accepted) {
                    LOG_LINE(2, general_error_code(),
                             "commands of client '" << client_id << "' at endpoint " << endpoint
                                                    << " not restored: no client node");
                    return;
                }
                // The node name can differ from the client id, so the path has to be built with
                // client_node_name.
                const NodePath client = endpoint / clients::client_node_name(client_id);
                for (const auto& definition : definitions) {
                    // Topics are not checked here; on_command_write does that at the first write,
                    // when a refused one is logged.
                    make_command_node(link, endpoint, client, client_id, definition,
                                      [](const std::error_code&) {});
                }
            });
    }
}

// Adds the Send Command and Add Command actions to a client node that is being built. Sessions
// without a client id get none, as the registry and the hub address clients by id, and neither do
// endpoints without a hub.
void add_client_actions(IMQTTLink* link, NodeBuilder& builder, const NodePath& client,
                        const std::string& client_id) {
    if (client_id.empty() || !hub_of(link, client.get_parent_path())) {
        return;
    }
    // Payload is not among the names handed to the logging filter, whereas add_command passes the
    // filter for all parameters. The handler captures the path and the id by value because it
    // outlives this call.
    Action send(PermissionLevel::Write,
                to_action_callback(link, "send_command",
                                   ActionHandlerWithParams(
                                       [client, client_id](IMQTTLink* l,
                                                           const std::shared_ptr<IResultCallback>& cb,
                                                           const NodePath&, const Variant& params) {
                                           send_command_action(l, cb, client, client_id, params);
                                       }),
                                   whitelist_params_logging_filter({"Topic", "QoS", "Retain"})));
    // The names must stay the same as those send_command_action looks up.
    add_params(send, {
                         ActionParameter("Topic", ValueType::String),
                         ActionParameter("Payload", ValueType::String),
                         make_mqtt_qos_action_parameter("QoS", false),
                         ActionParameter("Retain", ValueType::Bool, Variant(false)),
                     });
    builder.make_node("send_command", "node").display_name("Send Command").action(send);
    Action add(PermissionLevel::Write,
               to_action_callback(link, "add_command",
                                  ActionHandlerWithParams(
                                      [client, client_id](IMQTTLink* l,
                                                          const std::shared_ptr<IResultCallback>& cb,
                                                          const NodePath&, const Variant& params) {
                                          add_command_action(l, cb, client, client_id, params);
                                      }),
                                  all_params_logging_filter()));
    // The Type choices are the four that from_variant accepts; a type added in one place is needed
    // in the other, and in value_type and to_payload too.
    add_params(add, {
                        ActionParameter("Name", ValueType::String),
                        ActionParameter("Topic", ValueType::String),
                        ActionParameter("Type", ValueType::Enum).enum_values("String,Int,Double,Bool"),
                        make_mqtt_qos_action_parameter("QoS", false),
                        ActionParameter("Retain", ValueType::Bool, Variant(false)),
                    });
    builder.make_node("add_command", "node").display_name("Add Command").action(add);
}

// Drops what the hub, the registry and the endpoint's configs hold about one client. The client's
// nodes are not removed here, but writes to them no longer send anything.
void forget_client(IMQTTLink* link, const NodePath& endpoint, const std::string& client_id) {
    if (auto hub = hub_of(link, endpoint)) {
        hub->forget(client_id);
    }
    // Handles are gathered under the lock and unregistered after it is released, so that no SDK
    // call is made while the registry is locked.
    std::vector<std::uint64_t> handles;
    bool had = false;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto e = registry.find(endpoint.to_string());
        if (e != registry.end()) {
            auto c = e->second.find(client_id);
            if (c != e->second.end()) {
                had = true;
                for (const auto& [name, entry] : c->second) {
                    handles.push_back(entry.handle);
                    if (entry.target) {
                        entry.target->live.store(false, std::memory_order_release);
                    }
                }
                e->second.erase(c);
            }
        }
    }
    for (auto h : handles) {
        // 0 belongs to a command still being made; make_command_node unregisters that callback
        // itself once it finds the entry gone.
        if (h != 0) {
            link->responder().unregister_callback(h);
        }
    }
    // The entry is erased by now, so store_client removes the config. Without this the commands
    // would come back at the next restore. A client that had none needs no update.
    if (had) {
        store_client(link, endpoint, client_id, [](const std::error_code&) {});
    }
}

// Switches off the commands of all clients of an endpoint. Unlike forget_client it leaves the
// configs alone and does not call the hub's forget.
void forget_endpoint(IMQTTLink* link, const NodePath& endpoint) {
    if (auto hub = hub_of(link, endpoint)) {
        hub->set_retained_listener(nullptr); // nothing stored for an endpoint on its way out
    }
    std::vector<std::uint64_t> handles;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto e = registry.find(endpoint.to_string());
        // Without registered commands there are no callbacks to drop; the listener has been taken
        // off already.
        if (e == registry.end()) {
            return;
        }
        for (const auto& [client, commands] : e->second) {
            for (const auto& [name, entry] : commands) {
                handles.push_back(entry.handle);
                if (entry.target) {
                    entry.target->live.store(false, std::memory_order_release);
                }
            }
        }
        registry.erase(e);
    }
    for (auto h : handles) {
        if (h != 0) {
            link->responder().unregister_callback(h);
        }
    }
}

// Turns a value into the bytes of the MQTT message and throws std::invalid_argument when it does
// not fit the type. Bool true gives "true", Int 3.0 gives "3", and Int 3.5 is refused.
std::vector<std::uint8_t> to_payload(const Variant& value, VariantType type) {
    std::string text;
    switch (type) {
    case VariantType::String:
        if (value.is_string()) {
            const std::string& string = value.get_string();
            // DSA carries binary data as specially marked text. It is decoded, so that the client
            // receives the raw bytes and not their text form.
            if (tervik::pellum_sdk::is_dsa_binary(string)) {
                return tervik::pellum_sdk::decode_dsa_binary(string);
            }
            return std::vector<std::uint8_t>(string.begin(), string.end()); // no copy between
        } else if (value.is_null()) {
            // Null gives an empty payload; sent with retain, that clears the topic's retained
            // message by the rules of MQTT.
            text.clear();
        } else {
            text = tervik::pellum_sdk::json::to_json_string(value, false);
        }
        break;
    case VariantType::Bool:
        if (!value.is_bool()) {
            throw std::invalid_argument("a Bool command takes true or false");
        }
        text = value.get_bool() ? "true" : "false";
        break;
    case VariantType::Int:
        // A double is accepted when the cast to an integer and back leaves it unchanged: 3.0 does,
        // while 3.5 comes back as 3 and is refused.
        if (!(value.is_int() || value.is_uint() ||
              (value.is_double() && value.get_double() == static_cast<double>(
                                                               static_cast<std::int64_t>(
                                                                   value.get_double()))))) {
            throw std::invalid_argument("an Int command takes a whole number");
        }
        // A double goes through the integer so that the text has no fraction part; integers are
        // already written that way as JSON.
        text = value.is_double()
                   ? std::to_string(static_cast<std::int64_t>(value.get_double()))
                   : tervik::pellum_sdk::json::to_json_string(value, false);
        break;
    // Serves Double, the only type left after the cases above.
    default:
        if (!value.is_number()) {
            throw std::invalid_argument("a Double command takes a number");
        }
        text = tervik::pellum_sdk::json::to_json_string(value, false);
        break;
    }
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace commands
} // namespace nodes::endpoint
