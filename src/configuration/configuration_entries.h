#pragma once

#include "connector.h"
#include "endpoint.h"
#include "endpoint_credentials.h"
#include "mapping_manager.h"
#include "publish_mapping.h"
#include "subscription_manager.h"
#include "subtree.h"

#include <cstdint>
#include <memory>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// Readers of the entries of a configuration document. Each takes one entry object and throws
// with a clear text when a key is missing ("Mandatory param '<key>' missing"), of the wrong type
// or out of range. Texts never carry a password or a stored password form.
namespace nodes::configuration {

struct EndpointEntry {
    std::string name;
    std::uint16_t port = 0;
    bool secure = false;
    std::vector<unsigned char> certificate;
    std::vector<unsigned char> key;
    bool autostart = true;
    // Null: no authentication; otherwise (even empty) password mode with these users.
    std::shared_ptr<std::vector<UsernamePasswordCredentials>> users;
    // Never null: a configured endpoint always maps by rules.
    std::shared_ptr<std::vector<PublishMappingRule>> rules;
    // "bindAddress", "maxPacketSize"; defaults when absent.
    nodes::endpoint::ListenOptions listen;
};

struct ConnectorEntry {
    std::string name;
    std::string url; // host ":" port
    tervik::pellum_sdk::Variant client_id;
    tervik::pellum_sdk::Variant username; // Null when absent
    tervik::pellum_sdk::Variant password; // Null when absent
    bool secure = false;
    std::vector<unsigned char> ca_certificate; // empty unless secure and given
    bool verify_peer = true;
    bool clean_session = true;
    // "protocol" ("3.1.1" or "5"), "queueMaxMessages", "queueMaxBytes"; defaults when absent.
    nodes::connector::ConnectorOptions options;
    tervik::pellum_sdk::Variant mappings; // Array of connector mapping objects
    tervik::pellum_sdk::Variant subtree_mappings; // Array of subtree mapping objects
    // The Sparkplug host as the connector's Add Sparkplug Host action takes it; Null for none.
    tervik::pellum_sdk::Variant sparkplug;
    // The Sparkplug edge node as the connector's Add Sparkplug Edge Node action takes it (from
    // "sparkplugEdgeNodes", an array of at most one entry); Null for none.
    tervik::pellum_sdk::Variant sparkplug_edge;
};

struct ConnectorMappingEntry {
    std::string name;
    MQTTPublishTarget target;
    DSASubscription subscription;
};

struct ConnectorSubtreeEntry {
    std::string name;
    nodes::subtree::Options options;
};

// Keys "name", "secure", "port" (String, default "8883" secure / "1883" plain), "autostart",
// "credentials" (Array of {"username", "password" in the stored form}), "metrics" (Map of
// {"topic", "label", "datatype"}), and for a secure endpoint "serverCertificate" and "privateKey".
EndpointEntry read_endpoint_entry(const tervik::pellum_sdk::Variant& entry);

// The user list of "credentials"; Null gives a null list. A bad entry throws
// std::invalid_argument "unexpected credentials entry: <entry, password shown as ***> -> <cause>".
std::shared_ptr<std::vector<UsernamePasswordCredentials>>
read_users(const tervik::pellum_sdk::Variant& credentials);

// parse_datatype_name: "Int"/"Long" give Int, "Double"/"Float" Double, "String" String,
// "Bool"/"Boolean" Bool; anything else throws std::invalid_argument
// "unexpected datatype code: '<text>' (use ...)".
tervik::pellum_sdk::Variant::VariantType to_rule_datatype(const std::string& text);

// Keys "name", "host", "port", "clientId", "username", "password", "secure", "ca", "verifyPeer",
// "cleanSession", "mappings", "subtreeMappings", "sparkplug", "sparkplugEdgeNodes" (see
// nodes::sparkplug_edge::read_document_entry; one edge node per connector), "sparkplug" (see
// nodes::sparkplug::read_document_entry).
ConnectorEntry read_connector_entry(const tervik::pellum_sdk::Variant& entry);

// Keys "name", "mqttTopic", "mqttQos" (0..2), "mqttRetain", "dsaPath", "dsaQos" (0..3), and
// optionally "payload" ("plain", the default, or "json").
ConnectorMappingEntry read_connector_mapping_entry(const tervik::pellum_sdk::Variant& entry);

// Keys "name", "dsaPath", and optionally "topicPrefix" (""), "mqttQos" (0), "mqttRetain"
// (false), "dsaQos" (0), "depth" (0: all levels, up to 1000), "namePattern" (""),
// "clearRetained" (false), "payload" ("plain" or "json"). Every value is checked as Add Subtree
// Mapping checks it.
ConnectorSubtreeEntry read_connector_subtree_entry(const tervik::pellum_sdk::Variant& entry);

// "name" of an entry of a removal document.
std::string read_entry_name(const tervik::pellum_sdk::Variant& entry);

} // namespace nodes::configuration
