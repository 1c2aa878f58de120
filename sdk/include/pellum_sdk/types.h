#pragma once

#include "pellum_sdk/node_path.h"
#include "pellum_sdk/variant.h"

#include <chrono>
#include <iosfwd>
#include <string>

namespace tervik::pellum_sdk {

enum class ValueType : int {
    None = 0, Number = 1, Int = 2, UInt = 3, String = 4, Bool = 5, Map = 6, Array = 7,
    Time = 8, Enum = 9, Binary = 10, Dynamic = 11
};
// The DSA "$type" word: "number", "int", "string", "bool", "map", "array", "time", "enum[...]",
// "binary", "dynamic". UInt travels as "number". `enum_values` is used for Enum only.
std::string to_dsa_type(ValueType type, const std::string& enum_values = "");

enum class QoS : int { None = 0, Volatile = 1, Durable = 2, Persistent = 3 };

enum class NodeCreationContext : int { Normal = 0, Deserialization = 1 };

// DSA permission levels, in the order of their rights.
enum class PermissionLevel : int { None = 0, List = 1, Read = 2, Write = 3, Config = 4, Never = 5 };
const char* to_dsa_permission(PermissionLevel level);
// Unknown words give Never.
PermissionLevel parse_dsa_permission(const std::string& word);

// A snapshot of one node.
struct NodeInfo {
    NodePath path;
    std::string profile;
    // Every config under its full key ("$port", "$$$password", "$name", "$type" ...).
    Variant configs = Variant::new_map();
    // Attributes under their full key ("@unit").
    Variant attributes = Variant::new_map();
    Variant value;
    std::chrono::system_clock::time_point timestamp{};
    bool action = false;

    NodePath get_path() const { return path; }
    bool is_action() const noexcept { return action; }
};

// One value of a subscribed DSA node, delivered on the SDK executor.
struct SubscriptionUpdate {
    NodePath path;
    Variant value;
    std::chrono::system_clock::time_point timestamp{};
    // "ok", "stale" or "disconnected", as the broker reports it.
    std::string status = "ok";
};

} // namespace tervik::pellum_sdk
