#pragma once

// Commands from DSA to the clients of an endpoint with commands on: the Send Command and Add
// Command actions of a client node, the writable command nodes below "commands" of a client node,
// and their settings in the endpoint's configs ("$cmd_" + escaped client id: a Map of command
// name to {"topic", "type", "qos", "retain"}), from which they come back after a restart.
//
// Threads: everything runs on the SDK executor (actions, node creation callbacks, DSA writes of
// command nodes). The registry of command nodes has one mutex, a leaf.

#include "command_hub.h"
#include "nodes.h"

#include <cstdint>
#include <map>
#include <pellum_sdk/node_builder.h>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

namespace nodes::endpoint {

// One command node of a client.
struct CommandDefinition {
    std::string name;  // node display name (the node name is its escaped form)
    std::string topic; // a topic name inside the client's command topics
    tervik::pellum_sdk::Variant::VariantType type = tervik::pellum_sdk::Variant::VariantType::String;
    int qos = 0;
    bool retain = false;

    // {"name", "topic", "type", "qos", "retain"}: "name" and "topic" required, "type" a datatype
    // name of publish rules (String, Int, Double, Bool; default String), "qos" 0 to 2 (default 0),
    // "retain" (default false). Throws std::invalid_argument naming what is wrong.
    static CommandDefinition from_variant(const tervik::pellum_sdk::Variant& entry);
    tervik::pellum_sdk::Variant to_variant() const;
};

// The commands settings of an endpoint. The defaults are those of endpoints made before them.
struct CommandOptions {
    bool enabled = false;
    std::string topic_pattern = CommandHub::DEFAULT_PATTERN;
    std::uint64_t queue_limit = CommandHub::DEFAULT_QUEUE_LIMIT;
    // Command nodes by client id (clients that never connected allowed).
    std::map<std::string, std::vector<CommandDefinition>> clients;
};

namespace commands {

// Throws std::invalid_argument naming "Command Topic" or "Command Queue" (only when enabled).
void check_options(const CommandOptions& options);
// Reads "$commands", "$commandTopic", "$commandQueue" and the "$cmd_" configs of an endpoint.
CommandOptions read_options(const tervik::pellum_sdk::NodeInfo& endpoint);
// The settings for the endpoint's server; nothing when commands are off.
std::optional<CommandHub::Settings> hub_settings(const CommandOptions& options,
                                                 const tervik::pellum_sdk::NodePath& endpoint);
// Adds the configs of `options` to the endpoint node being built.
void add_configs(tervik::pellum_sdk::NodeBuilder& builder, const CommandOptions& options);
// The configuration document entry: keys "commands", "commandTopic", "commandQueue" and
// "clientCommands" (a Map of client id to an Array of command objects) of `entry` into
// `options` (absent keys keep the defaults). Throws std::invalid_argument.
void read_entry(const tervik::pellum_sdk::Variant& entry, CommandOptions& options);

// After the endpoint's server is registered (Add Endpoint, a configuration document, a restart):
// makes the client nodes that have commands and their command nodes.
void restore(IMQTTLink* link, const tervik::pellum_sdk::NodeInfo& endpoint);
// Adds Send Command and Add Command to a client node being built, when its endpoint has commands
// on.
void add_client_actions(IMQTTLink* link, tervik::pellum_sdk::NodeBuilder& builder,
                        const tervik::pellum_sdk::NodePath& client, const std::string& client_id);
// A client node goes (Remove, Remove All Sessions): its command nodes stop taking writes and
// its "$cmd_" config is removed.
void forget_client(IMQTTLink* link, const tervik::pellum_sdk::NodePath& endpoint,
                   const std::string& client_id);
// The endpoint goes: every command node of it stops taking writes.
void forget_endpoint(IMQTTLink* link, const tervik::pellum_sdk::NodePath& endpoint);

// The MQTT payload of a value written to a command node of `type`: a String as its bytes (a DSA
// binary value as the bytes it stands for), anything else as compact JSON text. Throws
// std::invalid_argument for a value that does not fit the type.
std::vector<std::uint8_t> to_payload(const tervik::pellum_sdk::Variant& value,
                                     tervik::pellum_sdk::Variant::VariantType type);

} // namespace commands
} // namespace nodes::endpoint
