#pragma once

#include "publish_result.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// One rule of an endpoint's publish mapping: a PUBLISH on `topic` becomes a value of `datatype`
// on the client's value node `name`. A topic without "+" and "#" is compared for byte equality;
// one with them is an MQTT topic filter, and then `name` and `display_name` may be templates
// ("{topic}", "{1}", "{2}"...; see NameTemplate). With a `json_pointer` (RFC 6901) the payload is
// parsed as JSON and the field it names is converted instead of the whole payload.
class PublishMappingRule {
  public:
    using VariantType = tervik::pellum_sdk::Variant::VariantType;

    PublishMappingRule(std::string topic, std::string name, std::string display_name,
                       VariantType datatype, std::string json_pointer = {});

    // The value type the value node is created with. An unknown datatype throws
    // std::runtime_error(" unexpected datatype: <number>").
    tervik::pellum_sdk::ValueType get_value_type() const;

    // {"datatype": "Int", "display_name": .., "name": .., "topic": ..}; every key required, every
    // value a String, the datatype one of the names of get_all_variant_types(); an optional
    // "json_pointer" String (written only when not empty). Throws
    // std::invalid_argument ("Mandatory param '<key>' missing", "unexpected datatype code:
    // '<text>'"), std::runtime_error for a non-string value and the SDK exception "not a map"
    // for a text that is not a JSON object.
    static PublishMappingRule from_json_string(const std::string& text);
    std::string to_json_string() const;

    std::string topic;
    std::string name;
    std::string display_name;
    VariantType datatype;
    std::string json_pointer; // empty: the whole payload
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
                           const Payload& payload, std::function<void(PublishResult)>&& done)>;
    // Writes one converted value; calls `done` once (false when a write failed). Dropping `done`
    // uncalled counts as a failure.
    using MappingHandler = std::function<void(
        const std::string& client_id, const PublishMappingRule& rule,
        const tervik::pellum_sdk::Variant& value, std::function<void(PublishResult)>&& done)>;

    MQTTPublishMapping& enable_generic_mapping();
    // Refuses Null, UInt, Map and Array rules (std::invalid_argument "unsupported datatype
    // '<word>'"), a name already present ("Duplicate name: <rule JSON>"), an invalid topic
    // filter or name template (TopicFilter, NameTemplate) and an invalid JSON pointer ("invalid
    // JSON pointer '<text>': ..."); topics may repeat.
    MQTTPublishMapping& add_rule(const PublishMappingRule& rule);
    // An empty display name is replaced by the name.
    MQTTPublishMapping& add_rule(const std::string& topic, const std::string& name,
                                 const std::string& display_name, VariantType datatype,
                                 const std::string& json_pointer = {});

    // The payload as text when it is clean UTF-8 in the MQTT sense (no NUL, no control
    // characters, no non-characters, no surrogates, no over-long forms), else the DSA binary
    // text form of the bytes. Payloads of any length are checked.
    static std::string payload_to_string(const Payload& payload);
    // Bool: "true" in any case; Int: the leading whole number; Double: the leading number,
    // finite only (SDK exception 9013 "not a valid double"); String: payload_to_string. A
    // payload that does not convert throws std::invalid_argument or std::out_of_range saying
    // so in words ("'abc' is not a whole number"). Other types throw std::logic_error.
    static tervik::pellum_sdk::Variant payload_to_variant(const Payload& payload, VariantType type);
    // The field at `json_pointer` of the payload parsed as JSON, converted to `type`: a number
    // to Int (truncated toward zero, in range) or Double; true/false to Bool; a JSON string to
    // Int, Double or Bool by the text rules of payload_to_variant; for String a JSON string
    // gives its content (as payload_to_string would), any other field its compact JSON text.
    // Throws std::invalid_argument for a payload that is not JSON, a missing field or a field
    // that does not convert, std::out_of_range for a number outside the Int range.
    static tervik::pellum_sdk::Variant json_field_to_variant(const Payload& payload,
                                                             const std::string& json_pointer,
                                                             VariantType type);
    // Throws std::invalid_argument "invalid JSON pointer '<text>': <reason>" unless `text` is an
    // RFC 6901 pointer ("/a/0/b", "~0" for "~" and "~1" for "/"); the empty text is accepted.
    static void check_json_pointer(const std::string& text);

    // Every publish goes to `handler` as a String value under a rule (topic, topic, topic).
    static PublishListener make_generic_publish_listener(MappingHandler handler);
    // Every rule whose topic equals the publish topic gets one handler call, in rule order, then
    // every filter rule that matches it, in rule order (the handler sees a copy of the rule with
    // the publish topic and the expanded name and display name); the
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
