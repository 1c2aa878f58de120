#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// One rule of an endpoint's publish mapping: a PUBLISH on exactly `topic` (byte equality, no
// wildcards) becomes a value of `datatype` on the client's value node `name`.
class PublishMappingRule {
  public:
    using VariantType = tervik::pellum_sdk::Variant::VariantType;

    PublishMappingRule(std::string topic, std::string name, std::string display_name,
                       VariantType datatype);

    // The value type the value node is created with. An unknown datatype throws
    // std::runtime_error(" unexpected datatype: <number>").
    tervik::pellum_sdk::ValueType get_value_type() const;

    // {"datatype": "Int", "display_name": .., "name": .., "topic": ..}; every key required, every
    // value a String, the datatype one of the names of get_all_variant_types(). Throws
    // std::invalid_argument ("Mandatory param '<key>' missing", "unexpected datatype code:
    // '<text>'"), std::runtime_error for a non-string value and the SDK exception "not a map"
    // for a text that is not a JSON object.
    static PublishMappingRule from_json_string(const std::string& text);
    std::string to_json_string() const;

    std::string topic;
    std::string name;
    std::string display_name;
    VariantType datatype;
};

std::ostream& operator<<(std::ostream& os, const PublishMappingRule& rule);

// The rules of one endpoint, or generic mapping: a publish on a topic no rule names becomes a
// String value on a node named after the topic. Turned into the endpoint's publish listener by
// make_publish_listener; later changes to the mapping do not reach a listener already made.
class MQTTPublishMapping {
  public:
    using VariantType = tervik::pellum_sdk::Variant::VariantType;
    using Payload = std::vector<std::uint8_t>;
    // The endpoint's publish listener (IMQTTEndpoint::PublishListener).
    using PublishListener =
        std::function<void(const std::string& client_id, const std::string& topic,
                           const Payload& payload, std::function<void(bool)>&& done)>;
    // Writes one converted value; calls `done` once (false when a write failed). Dropping `done`
    // uncalled counts as a failure.
    using MappingHandler = std::function<void(
        const std::string& client_id, const PublishMappingRule& rule,
        const tervik::pellum_sdk::Variant& value, std::function<void(bool)>&& done)>;

    MQTTPublishMapping& enable_generic_mapping();
    // Refuses Null, UInt, Map and Array rules (std::invalid_argument "unsupported datatype
    // '<word>'") and a name already present ("Duplicate name: <rule JSON>"); topics may repeat.
    MQTTPublishMapping& add_rule(const PublishMappingRule& rule);
    // An empty display name is replaced by the name.
    MQTTPublishMapping& add_rule(const std::string& topic, const std::string& name,
                                 const std::string& display_name, VariantType datatype);

    // The payload as text when it is clean UTF-8 in the MQTT sense (no NUL, no control
    // characters, no non-characters, no surrogates, no over-long forms), else the DSA binary
    // text form of the bytes. Payloads of any length are checked.
    static std::string payload_to_string(const Payload& payload);
    // Bool: "true" in any case; Int: std::stol; Double: std::stod, finite only (SDK exception
    // 9013 "not a valid double"); String: payload_to_string. Other types throw std::logic_error.
    static tervik::pellum_sdk::Variant payload_to_variant(const Payload& payload, VariantType type);

    // Every publish goes to `handler` as a String value under a rule (topic, topic, topic).
    static PublishListener make_generic_publish_listener(MappingHandler handler);
    // Every rule whose topic equals the publish topic gets one handler call, in rule order; the
    // publish's `done` runs once, after the listener returned and every handler completion ran,
    // with true only if all succeeded. A publish no rule matches goes to the generic listener
    // when enabled, else is acknowledged and dropped. A conversion error is thrown; handlers
    // already called still complete and the publish then counts as failed.
    static PublishListener make_publish_listener(const MQTTPublishMapping& mapping,
                                                 MappingHandler handler);

    bool generic_enabled = false;
    std::vector<PublishMappingRule> rules;
};

// True when `data` is valid UTF-8 that an MQTT string may carry: the rules of [MQTT-1.5.3-1],
// [MQTT-1.5.3-2] plus no control characters (U+0001..U+001F, U+007F..U+009F) and no
// non-characters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF). Any length.
bool is_clean_utf8(const std::uint8_t* data, std::size_t size);
