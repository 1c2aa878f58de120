#pragma once

#include <cstdint>
#include <functional>
#include <pellum_sdk/action.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// Typed reading of action parameters and node configs, QoS conversions, client identifiers.
// Every failure is an exception; the node adapters turn them into action results.

struct VariantTypeMeta {
    tervik::pellum_sdk::Variant::VariantType type;
    std::string name;
};

// "Null", "Bool", "Int", "UInt", "Double", "String", "Map", "Array", in type order.
const std::vector<VariantTypeMeta>& get_all_variant_types();

// ESC "bytes:", the prefix of DSA binary values.
extern const std::string dsa_binary_prefix;

// Decides what a missing name gives: a value, or an exception.
using ValueSupplier = std::function<tervik::pellum_sdk::Variant(const std::string& name)>;

// Throws std::invalid_argument("Mandatory param '<name>' missing").
ValueSupplier get_param_not_found_exception_supplier();
// Gives Null.
ValueSupplier get_param_null_supplier();
// Throws std::invalid_argument("no \"<name>\" in config").
ValueSupplier get_config_not_found_exception_supplier();

// The entry `name` of the Map `params`. A non-Map throws the SDK exception 9013 "not a map"; an
// entry of another type than `expected` throws std::runtime_error (expected Null accepts any
// type); a missing entry gives supplier(name). An empty supplier raises the missing-parameter
// error.
tervik::pellum_sdk::Variant get_param(const tervik::pellum_sdk::Variant& params,
                                      const std::string& name,
                                      tervik::pellum_sdk::Variant::VariantType expected,
                                      const ValueSupplier& supplier = {});
// A port from a UInt or String entry (parse_port); other types throw.
std::uint16_t get_param_port(const tervik::pellum_sdk::Variant& params, const std::string& name,
                             const ValueSupplier& supplier = {});
// Bytes of a DSA binary String entry (the prefix may be missing); Null gives no bytes.
std::vector<std::uint8_t> get_param_binary(const tervik::pellum_sdk::Variant& params,
                                           const std::string& name,
                                           const ValueSupplier& supplier = {});
// The config `name` (full key, "$port") of a node; an empty supplier raises "no \"..\" in config".
// Typed config readers: a missing config throws as get_config does; a config of another type
// throws the SDK exception 9013 "not a string" / "not a bool" / "not an int"; an Int or UInt
// outside the int range throws the numeric conversion's overflow error.
std::string get_config_string(const tervik::pellum_sdk::NodeInfo& info, const std::string& name);
bool get_config_bool(const tervik::pellum_sdk::NodeInfo& info, const std::string& name);
int get_config_int(const tervik::pellum_sdk::NodeInfo& info, const std::string& name);
// A UInt config, or an Int one of at least 0; `fallback` when the config is missing; any other
// type throws the SDK exception 9013 "<name>: not an uint".
std::uint64_t get_config_uint(const tervik::pellum_sdk::NodeInfo& info, const std::string& name,
                              std::uint64_t fallback);

tervik::pellum_sdk::Variant get_config(const tervik::pellum_sdk::NodeInfo& info,
                                       const std::string& name, const ValueSupplier& supplier = {});

// None 0, Volatile 1, Durable 2, Persistent 3; anything else throws std::invalid_argument.
int to_dsa_qos_number(tervik::pellum_sdk::QoS qos);
// std::stoi rules (trailing characters ignored); a number outside 0..3 throws
// std::invalid_argument("<text> is not a valid QoS code").
tervik::pellum_sdk::QoS parse_dsa_qos_number(const std::string& text);

// An MQTT QoS as an action gives it: exactly "0", "1" or "2". Anything else throws
// std::invalid_argument("<name> must be 0, 1 or 2, not '<text>'").
int parse_mqtt_qos(const std::string& text, const std::string& name);

// A DSA node path as an action gives it: absolute ("/" first) and below the root, with no "."
// or ".." segment; the node need not exist (yet). Anything else throws std::invalid_argument
// naming `name`.
tervik::pellum_sdk::NodePath parse_dsa_path(const std::string& text, const std::string& name);

// Enum parameter "0,1,2" (",0,1,2" when empty is allowed) with the MQTT QoS description.
tervik::pellum_sdk::ActionParameter make_mqtt_qos_action_parameter(const std::string& name,
                                                                   bool allow_empty);
// Enum parameter "0,1,2,3" with the DSA QoS names.
tervik::pellum_sdk::ActionParameter make_dsa_qos_action_parameter(const std::string& name);

// A random version 4 UUID in its 36-character lower-case text form, from getrandom(2).
std::string create_client_id();

// The datatype names of configuration documents and of Add Subscription, one list for both:
// "String"; "Int" or "Long"; "Double" or "Float"; "Bool" or "Boolean". Anything else throws
// std::invalid_argument "unexpected datatype code: '<text>'" followed by the accepted names.
tervik::pellum_sdk::Variant::VariantType parse_datatype_name(const std::string& text);

// Splits at every `separator`: "" gives one empty element, a trailing separator gives no empty
// last element, an empty separator gives `value` itself.
std::vector<std::string> split(const std::string& value, const std::string& separator);
