/*
 * Turns the entries of a configuration document into the typed structures that the add operations
 * take, without creating any node. The larger readers work in the same order: check_keys refuses
 * unknown keys, typed getters fetch the values or their defaults, and range and option checks run
 * on the result. The first problem leaves as an exception, and nested readers put the place in
 * front of its text, such as the rule's key or the user's index. No state is kept between calls.
 * Connector mappings are handed on unread and are read one by one through their own functions.
 */
#include "configuration_entries.h"

#include "diagnostics.h"
#include "mqtt_connector.h"
#include "params.h"
#include "sparkplug.h"
#include "sparkplug_edge.h"
#include "topic_filter.h"
#include "url.h"

#include <algorithm>
#include <boost/numeric/conversion/cast.hpp>
#include <initializer_list>
#include <pellum_sdk/error.h>
#include <sstream>
#include <stdexcept>

using tervik::pellum_sdk::errc;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::Variant;
using VariantType = Variant::VariantType;

namespace nodes::configuration {
namespace {

// replace_all steps over a marker by its length, so the text can be changed here alone.
constexpr const char* REDACTED = "***";

std::string get_string(const Variant& entry, const std::string& key) {
    return get_param(entry, key, VariantType::String).get_string();
}

bool get_bool(const Variant& entry, const std::string& key) {
    return get_param(entry, key, VariantType::Bool).get_bool();
}

// An absent key gives `fallback`; the overload above has no default to offer.
bool get_bool(const Variant& entry, const std::string& key, bool fallback) {
    return get_param(entry, key, VariantType::Bool,
                     [fallback](const std::string&) { return Variant(fallback); })
        .get_bool();
}

// A non-negative integer. JSON integers arrive as Int (UInt only above the Int range).
std::uint64_t get_unsigned(const Variant& entry, const std::string& key) {
    // The kind is tested here and not by get_param, because both Int and UInt will do. An Int 5
    // gives 5, while -1, 2.5 and "5" all end in the exception.
    const Variant v = get_param(entry, key, VariantType::Null);
    if (v.is_uint()) {
        return v.get_uint();
    }
    if (v.is_int() && v.get_int() >= 0) {
        return static_cast<std::uint64_t>(v.get_int());
    }
    throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not an uint");
}

// Refuses a key the entry does not know (a misspelled "clientID" would otherwise be ignored and
// its default used). The text names the key, never its value: it may be a secret.
void check_keys(const Variant& entry, std::initializer_list<const char*> known, const char* what) {
    if (!entry.is_map()) {
        return; // the first get_param names the type
    }
    for (const auto& [key, value] : entry.get_map()) {
        bool found = false;
        for (const char* k : known) {
            found = found || key == k;
        }
        if (!found) {
            std::string names;
            for (const char* k : known) {
                names += (names.empty() ? "" : ", ") + std::string(k);
            }
            // Stops at the first unknown key. A connector with "clientID" gives "unknown key
            // 'clientID' in a connector (known: name, host, ...)", so the right spelling can be
            // read from the text.
            throw std::invalid_argument("unknown key '" + key.substr(0, 64) + "' in " + what +
                                        " (known: " + names + ")");
        }
    }
}

void replace_all(std::string& text, const std::string& secret) {
    // An empty string is found at every position, so the loop below would go on inserting markers
    // without end.
    if (secret.empty()) {
        return;
    }
    // The search goes on behind the marker just written. With the secret "*", the text "x*"
    // becomes "x***" and the loop ends; starting again at the same place would find the marker's
    // own asterisks forever.
    for (auto at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::char_traits<char>::length(REDACTED))) {
        text.replace(at, secret.size(), REDACTED);
    }
}

// The failure text of a user entry: its index and the cause, with every text of the entry
// blanked out where the cause quotes it (the password parser quotes the whole stored form).
// The entry itself is never shown: any of its values may be a password.
std::string credentials_failure_text(std::size_t index, const Variant& entry,
                                     const std::exception& cause) {
    std::string cause_text = cause.what();
    // An entry may be a bare string where an object is expected, and that string may be the
    // password itself.
    if (entry.is_string()) {
        replace_all(cause_text, entry.get_string());
    } else if (entry.is_map()) {
        for (const auto& [key, value] : entry.get_map()) {
            // The name of the user stays readable to help find the entry. Values under other keys
            // are blanked too, known or not: with the password "abc", the cause `bad form "abc"`
            // of the second user becomes `credentials[1]: bad form "***"`.
            if (value.is_string() && key != "username") {
                replace_all(cause_text, value.get_string());
            }
        }
    }
    return "credentials[" + std::to_string(index) + "]: " + cause_text;
}

std::shared_ptr<std::vector<PublishMappingRule>> read_rules(const Variant& metrics) {
    auto rules = std::make_shared<std::vector<PublishMappingRule>>();
    // The member keys only tell the objects apart; a rule is named after its topic unless it
    // has a "name" (for a topic filter: a template such as "{1}").
    for (const auto& [key, mapping] : metrics.get_map()) {
        // The first bad rule ends the reading of them all; the catch below adds its member key,
        // which is how the user finds it in the document.
        try {
            check_keys(mapping, {"topic", "label", "datatype", "name", "jsonPointer"}, "a rule");
            const std::string topic = get_string(mapping, "topic");
            const Variant label =
                get_param(mapping, "label", VariantType::String, get_param_null_supplier());
            const std::string datatype = get_string(mapping, "datatype");
            const Variant name =
                get_param(mapping, "name", VariantType::String, get_param_null_supplier());
            const Variant pointer =
                get_param(mapping, "jsonPointer", VariantType::String, get_param_null_supplier());
            // A filter rule without a name makes one node per matched topic, as "{topic}"
            // would: named after the filter itself, every device would share one node.
            const std::string default_name =
                TopicFilter::is_filter(topic) ? std::string("{topic}") : topic;
            rules->emplace_back(topic, name.is_string() ? name.get_string() : default_name,
                                label.is_string() ? label.get_string() : std::string(),
                                to_rule_datatype(datatype),
                                pointer.is_string() ? pointer.get_string() : std::string());
        } catch (const std::exception& e) {
            throw std::invalid_argument("metrics \"" + key.substr(0, 64) + "\": " + e.what());
        }
    }
    return rules;
}

PayloadFormat read_payload(const Variant& entry) {
    // Both kinds of connector mapping read "payload" through here, so they share the default
    // "plain" and the accepted names.
    return parse_payload_format(
        get_param(entry, "payload", VariantType::String, [](const std::string&) {
            return Variant("plain");
        }).get_string());
}

} // namespace

Variant::VariantType to_rule_datatype(const std::string& text) {
    return parse_datatype_name(text);
}

std::shared_ptr<std::vector<UsernamePasswordCredentials>> read_users(const Variant& credentials) {
    // Absent credentials give a null pointer and an empty array gives an empty list, so the caller
    // can tell the two apart.
    if (credentials.is_null()) {
        return nullptr;
    }
    auto users = std::make_shared<std::vector<UsernamePasswordCredentials>>();
    const auto& entries = credentials.get_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Variant& entry = entries[i];
        try {
            check_keys(entry, {"username", "password"}, "a user");
            // The parser makes the whole object from the "password" text, so the name can be
            // filled in only afterwards.
            UsernamePasswordCredentials user =
                UsernamePasswordCredentials::parse_password_hash(get_string(entry, "password"));
            user.username = get_string(entry, "username");
            users->push_back(std::move(user));
        } catch (const std::exception& e) {
            // Every failure of a user, an unknown key included, passes through the blanking, and
            // the original exception is not handed on.
            throw std::invalid_argument(credentials_failure_text(i, entry, e));
        }
    }
    return users;
}

EndpointEntry read_endpoint_entry(const Variant& entry) {
    check_keys(entry,
               {"name", "secure", "port", "autostart", "credentials", "metrics",
                "serverCertificate", "privateKey", "transport", "bindAddress", "maxPacketSize",
                "websocketPath", "commands", "commandTopic", "commandQueue", "clientCommands"},
               "an endpoint");
    EndpointEntry result;
    result.name = get_string(entry, "name");
    // Read early, because the default port, the certificate and the transport below all depend on
    // it.
    result.secure = get_bool(entry, "secure");
    // The usual MQTT ports: 8883 with TLS and 1883 without. An endpoint's port is given as a
    // string in the document.
    const std::string default_port = result.secure ? "8883" : "1883";
    result.port = parse_port(
        get_param(entry, "port", VariantType::String, [&default_port](const std::string&) {
            return Variant(default_port);
        }).get_string());
    result.autostart = get_bool(entry, "autostart", true);
    const Variant credentials =
        get_param(entry, "credentials", VariantType::Array, get_param_null_supplier());
    // Unlike "credentials" this key has no default: an endpoint without rules still has to give an
    // empty object.
    const Variant metrics = get_param(entry, "metrics", VariantType::Map);
    // For an endpoint that is not secure both keys are accepted by check_keys, but their values
    // are not looked at.
    if (result.secure) {
        result.certificate = get_param_binary(entry, "serverCertificate");
        result.key = get_param_binary(entry, "privateKey");
    }
    result.users = read_users(credentials);
    result.rules = read_rules(metrics);
    result.listen.bind_address =
        get_param(entry, "bindAddress", VariantType::String, [](const std::string&) {
            // Taken from a default-constructed ListenOptions, so that the default is defined in
            // one place.
            return Variant(nodes::endpoint::ListenOptions{}.bind_address);
        }).get_string();
    // Only a key that is present overwrites the value, which otherwise keeps the default of the
    // options.
    if (entry.is_map() && entry.get_map().count("maxPacketSize") != 0) {
        // Limited before the cast to 32 bits: 4294967297 would wrap to 1 and look like a small,
        // valid size. As the limit plus one it is still too large when check_listen_options sees
        // it.
        result.listen.max_packet_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            get_unsigned(entry, "maxPacketSize"), IMQTTEndpoint::MAX_PACKET_SIZE_LIMIT + 1ULL));
    }
    result.listen.websocket_path =
        get_param(entry, "websocketPath", VariantType::String, [](const std::string&) {
            return Variant(IMQTTEndpoint::DEFAULT_WEBSOCKET_PATH);
        }).get_string();
    nodes::endpoint::apply_transport(
        get_param(entry, "transport", VariantType::String, [](const std::string&) {
            return Variant("");
        }).get_string(),
        result.secure, result.listen);
    nodes::endpoint::commands::read_entry(entry, result.listen.commands);
    // Comes last, because the transport and the command settings above also write to the options
    // it checks.
    nodes::endpoint::check_listen_options(result.listen);
    return result;
}

ConnectorEntry read_connector_entry(const Variant& entry) {
    check_keys(entry,
               {"name", "host", "port", "clientId", "username", "password", "secure", "ca",
                "verifyPeer", "cleanSession", "protocol", "queueMaxMessages", "queueMaxBytes",
                "mappings", "subtreeMappings", "sparkplug", "sparkplugEdgeNodes"},
               "a connector");
    ConnectorEntry result;
    result.name = get_string(entry, "name");
    const std::string host = get_string(entry, "host");
    const std::uint16_t port = get_param_port(entry, "port");
    // Host "broker" and port 1883 give "broker:1883".
    result.url = host + ":" + std::to_string(port);
    // The supplier runs only when the key is absent, so each reading of such an entry asks for an
    // id anew.
    result.client_id = get_param(entry, "clientId", VariantType::String,
                                 [](const std::string&) { return Variant(create_client_id()); });
    // Both stay null when absent, which keeps a missing value apart from an empty string.
    result.username = get_param(entry, "username", VariantType::String, get_param_null_supplier());
    result.password = get_param(entry, "password", VariantType::String, get_param_null_supplier());
    result.secure = get_bool(entry, "secure");
    // Read whether or not the connector is secure, but kept only for a secure one.
    const std::vector<unsigned char> ca = get_param_binary(entry, "ca", get_param_null_supplier());
    if (result.secure) {
        result.ca_certificate = ca;
    }
    result.verify_peer = get_bool(entry, "verifyPeer", true);
    result.clean_session = get_bool(entry, "cleanSession", true);
    result.options.protocol =
        get_param(entry, "protocol", VariantType::String, [](const std::string&) {
            return Variant("3.1.1");
        }).get_string();
    // As with the packet size of an endpoint, an absent limit leaves the default of the options in
    // place.
    if (entry.is_map() && entry.get_map().count("queueMaxMessages") != 0) {
        result.options.queue_max_messages = get_unsigned(entry, "queueMaxMessages");
    }
    if (entry.is_map() && entry.get_map().count("queueMaxBytes") != 0) {
        result.options.queue_max_bytes = get_unsigned(entry, "queueMaxBytes");
    }
    nodes::connector::check_options(result.options);
    // Kept as a raw array. ConfigurationContext reads the elements itself so that it can name the
    // index of a bad one, and it relies on the value being an array here, also when the key is
    // absent.
    result.mappings = get_param(entry, "mappings", VariantType::Array,
                                [](const std::string&) { return Variant::new_array(); });
    result.subtree_mappings = get_param(entry, "subtreeMappings", VariantType::Array,
                                        [](const std::string&) { return Variant::new_array(); });
    const Variant sparkplug =
        get_param(entry, "sparkplug", VariantType::Map, get_param_null_supplier());
    // When the key is absent the member is not set, and add_mappings skips a null one.
    if (!sparkplug.is_null()) {
        result.sparkplug = nodes::sparkplug::read_document_entry(sparkplug);
    }
    const Variant edges = get_param(entry, "sparkplugEdgeNodes", VariantType::Array,
                                    [](const std::string&) { return Variant::new_array(); });
    if (edges.get_array().size() > 1) {
        // Its NDEATH is the Will of the connector's connection: one edge node per connector.
        throw std::invalid_argument("sparkplugEdgeNodes: a connector has at most one edge node");
    }
    // An empty array means the same as an absent key: no edge node.
    if (!edges.get_array().empty()) {
        try {
            result.sparkplug_edge = nodes::sparkplug_edge::read_document_entry(edges.get_array()[0]);
        } catch (const std::exception& e) {
            throw std::invalid_argument(std::string("sparkplugEdgeNodes[0]: ") + e.what());
        }
    }
    return result;
}

ConnectorMappingEntry read_connector_mapping_entry(const Variant& entry) {
    check_keys(entry,
               {"name", "mqttTopic", "mqttQos", "mqttRetain", "dsaPath", "dsaQos", "payload"},
               "a mapping");
    ConnectorMappingEntry result;
    result.name = get_string(entry, "name");
    result.target.topic = get_string(entry, "mqttTopic");
    MQTTConnector::pub_topic_check(result.target.topic);
    // numeric_cast throws on a number that does not fit an int. A plain cast could turn 4294967296
    // into 0, which would pass the test below as a valid value.
    result.target.qos = boost::numeric_cast<int>(get_unsigned(entry, "mqttQos"));
    if (result.target.qos > 2) {
        throw std::invalid_argument("mqttQos must be 0, 1 or 2, not " +
                                    std::to_string(result.target.qos));
    }
    result.target.retain = get_bool(entry, "mqttRetain");
    result.subscription.path = NodePath(get_string(entry, "dsaPath"));
    // The number goes back to text because the parser takes a string; get_unsigned has refused
    // negative and non-integer values before that.
    result.subscription.qos = parse_dsa_qos_number(std::to_string(get_unsigned(entry, "dsaQos")));
    result.target.payload = read_payload(entry);
    return result;
}

ConnectorSubtreeEntry read_connector_subtree_entry(const Variant& entry) {
    check_keys(entry,
               {"name", "dsaPath", "topicPrefix", "mqttQos", "mqttRetain", "dsaQos", "depth",
                "namePattern", "clearRetained", "payload"},
               "a subtree mapping");
    ConnectorSubtreeEntry result;
    result.name = get_string(entry, "name");
    auto& o = result.options;
    o.root = parse_dsa_path(get_string(entry, "dsaPath"), "dsaPath");
    o.prefix = get_param(entry, "topicPrefix", VariantType::String, [](const std::string&) {
                   return Variant("");
               }).get_string();
    // An absent number counts as 0, but one that is present with a wrong type or a negative value
    // still throws. In a plain mapping the two qos numbers have no default.
    const auto number = [&entry](const char* key) -> std::uint64_t {
        return entry.is_map() && entry.get_map().count(key) != 0 ? get_unsigned(entry, key) : 0;
    };
    // Compared while still 64 bits wide, so the cast to int below only gets 0, 1 or 2.
    if (number("mqttQos") > 2) {
        throw std::invalid_argument("mqttQos must be 0, 1 or 2, not " +
                                    std::to_string(number("mqttQos")));
    }
    o.qos = static_cast<int>(number("mqttQos"));
    o.retain = get_bool(entry, "mqttRetain", false);
    o.dsa_qos = parse_dsa_qos_number(std::to_string(number("dsaQos")));
    // Both ends are allowed: 1000 passes and 1001 is refused. The bound also makes the narrowing
    // cast below lossless.
    if (number("depth") > 1000) {
        throw std::invalid_argument("depth must be 0..1000");
    }
    o.depth = static_cast<int>(number("depth"));
    o.pattern = get_param(entry, "namePattern", VariantType::String, [](const std::string&) {
                    return Variant("");
                }).get_string();
    o.clear_retained = get_bool(entry, "clearRetained", false);
    o.payload = read_payload(entry);
    // Called once every option is filled in, so that it judges the whole set, defaults included.
    nodes::subtree::check_options(o);
    return result;
}

// Reads the name alone and does not check the other keys. The document that created the items can
// thus be used unchanged to remove them, as can one that holds nothing but names.
std::string read_entry_name(const Variant& entry) { return get_string(entry, "name"); }

} // namespace nodes::configuration
