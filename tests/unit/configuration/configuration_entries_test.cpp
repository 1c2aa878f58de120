/*
 * Feeds single JSON entries to the read functions for endpoints, connectors, connector mappings
 * and subtree mappings, and checks the structures or the error texts that come back. For the main
 * kinds one test covers defaults and set options, and another runs a table of faulty entries.
 * Reading needs no link or node, so a bad entry can be refused before anything is created. The
 * tests share two helpers and two constants but no changing state, so their order does not matter.
 */
#include "configuration_entries.h"

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/json.h>
#include <pellum_sdk/pellum_sdk.h>
#include <string>
#include <vector>

using namespace nodes::configuration;
namespace sdk = tervik::pellum_sdk;
using sdk::Variant;

namespace {

// Throws on malformed text. Inside failure_of such an error comes back as the result, so a typing
// mistake in a test document shows up as a wrong message.
Variant json(const std::string& text) { return sdk::json::from_json_string(text); }

// The thrown text, or "" when nothing was thrown.
template <typename F> std::string failure_of(F&& f) {
    // Only exceptions derived from std::exception are turned into text; others leave the helper
    // and fail the test. An expected text that is not empty therefore also proves that something
    // was thrown.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Made when the program starts, with a generated salt, so tests compare against this constant and
// not against a written-out hash.
const std::string STORED = sdk::crypto::password_hash("secret", sdk::crypto::generate_salt());

// PEM text does not need to be valid here: the store checks it when the endpoint is created.
const std::string CERT_B64 = sdk::crypto::encode_base64({'c', 'e', 'r', 't'});

} // namespace

TEST(EndpointEntry, DefaultsOfAPlainEndpoint) {
    // Just the mandatory keys are given, so port and autostart show their defaults. The metrics
    // keys a to e do not turn up in the rules: the rule under "a" is named t/i after its topic.
    const EndpointEntry e = read_endpoint_entry(json(R"({"name": "e/1", "secure": false,
        "metrics": {"a": {"topic": "t/i", "datatype": "Int"},
                    "b": {"topic": "t/l", "datatype": "Long", "label": "Long one"},
                    "c": {"topic": "t/f", "datatype": "Float"},
                    "d": {"topic": "t/s", "datatype": "String"},
                    "e": {"topic": "t/b", "datatype": "Boolean"}}})"));
    EXPECT_EQ(e.name, "e/1");
    EXPECT_EQ(e.port, 1883);
    EXPECT_FALSE(e.secure);
    EXPECT_TRUE(e.autostart);
    EXPECT_EQ(e.users, nullptr) << "no credentials: no authentication";
    ASSERT_NE(e.rules, nullptr);
    // Int and Long both end up as Int, and Float becomes Double, so the document knows more type
    // names than the rules have types.
    const std::vector<std::pair<std::string, Variant::VariantType>> expected = {
        {"t/i", Variant::VariantType::Int},
        {"t/l", Variant::VariantType::Int},
        {"t/f", Variant::VariantType::Double},
        {"t/s", Variant::VariantType::String},
        {"t/b", Variant::VariantType::Bool}};
    // The size has to match before the loop indexes the rules, hence ASSERT.
    ASSERT_EQ(e.rules->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*e.rules)[i].topic, expected[i].first);
        EXPECT_EQ((*e.rules)[i].name, expected[i].first) << "a rule is named after its topic";
        EXPECT_EQ((*e.rules)[i].datatype, expected[i].second) << i;
    }
    // Only metric "b" has a label. Without one the display name stays empty and is not filled from
    // the topic.
    EXPECT_EQ((*e.rules)[1].display_name, "Long one");
    EXPECT_EQ((*e.rules)[0].display_name, "");
}

TEST(EndpointEntry, SecureEndpointWithUsers) {
    // No port is given, so the secure flag decides it: 8883 here, 1883 for a plain endpoint.
    const EndpointEntry e =
        read_endpoint_entry(json(R"({"name": "s", "secure": true,
        "autostart": false, "serverCertificate": ")" +
                                 CERT_B64 + R"(", "privateKey": ")" + CERT_B64 + R"(",
        "credentials": [{"username": "u1", "password": ")" +
                                 STORED + R"("}],
        "metrics": {}})"));
    EXPECT_EQ(e.port, 8883);
    EXPECT_FALSE(e.autostart);
    // Certificate and key arrive as base64 and are stored decoded. Both were given the same text,
    // so they must be equal.
    EXPECT_EQ(e.certificate, (std::vector<unsigned char>{'c', 'e', 'r', 't'}));
    EXPECT_EQ(e.key, e.certificate);
    ASSERT_NE(e.users, nullptr);
    ASSERT_EQ(e.users->size(), 1u);
    EXPECT_EQ((*e.users)[0].username, "u1");
    // The password field holds a finished hash. It has to come back unchanged, which would not be
    // so if the reader hashed it again.
    EXPECT_EQ((*e.users)[0].to_password_hash(), STORED);
    ASSERT_NE(e.rules, nullptr);
    EXPECT_TRUE(e.rules->empty()) << "empty metrics: rule mapping without rules";

    // A null users pointer and an empty list mean different things, so code that uses the entry
    // must test the pointer and not just the size. The port is written as text and read as a
    // number.
    const EndpointEntry none = read_endpoint_entry(json(
        R"({"name": "p", "secure": false, "port": "1999", "credentials": [], "metrics": {}})"));
    EXPECT_EQ(none.port, 1999);
    ASSERT_NE(none.users, nullptr) << "credentials [] is password mode without users";
    EXPECT_TRUE(none.users->empty());
}

TEST(EndpointEntry, ListenOptionsAreKnownKeys) {
    // The packet size is a JSON number, while the port has to be text. The transport "ws" is not
    // kept as text here but shows as the websocket flag.
    const EndpointEntry e = read_endpoint_entry(
        json(R"({"name": "w", "secure": false, "metrics": {}, "transport": "ws",
                 "bindAddress": "127.0.0.1", "maxPacketSize": 2048, "websocketPath": "/ingest"})"));
    EXPECT_EQ(e.listen.bind_address, "127.0.0.1");
    EXPECT_EQ(e.listen.max_packet_size, 2048u);
    EXPECT_EQ(e.listen.websocket_path, "/ingest");
    EXPECT_TRUE(e.listen.websocket);
}

TEST(EndpointEntry, ErrorsNameTheKeyOrValue) {
    struct Case {
        const char* entry;
        const char* error;
    };
    // The whole text is compared, so changing the wording of a message means changing it here too.
    // Two rows show the order of checks: a secure entry without certificate and key is reported
    // for the certificate, and the key is named once the certificate is there. Datatype names are
    // case-sensitive, so "Int" is accepted and "int" is refused.
    const std::vector<Case> cases = {
        {R"({"secure": false, "metrics": {}})", "Mandatory param 'name' missing"},
        {R"({"name": "e", "metrics": {}})", "Mandatory param 'secure' missing"},
        {R"({"name": "e", "secure": false})", "Mandatory param 'metrics' missing"},
        {R"({"name": "e", "secure": "no", "metrics": {}})",
         "param 'secure' has unexpected type, expected: Bool, actual: String"},
        {R"({"name": "e", "secure": false, "port": 1883, "metrics": {}})",
         "param 'port' has unexpected type, expected: String, actual: Int"},
        {R"({"name": "e", "secure": false, "port": "70000", "metrics": {}})",
         "Not a valid port number: '70000' (a whole number from 1 to 65535)"},
        {R"({"name": "e", "secure": true, "metrics": {}})",
         "Mandatory param 'serverCertificate' missing"},
        {R"({"name": "e", "secure": true, "serverCertificate": "Y2VydA==", "metrics": {}})",
         "Mandatory param 'privateKey' missing"},
        {R"({"name": "e", "secure": false, "credentials": {}, "metrics": {}})",
         "param 'credentials' has unexpected type, expected: Array, actual: Map"},
        {R"({"name": "e", "secure": false, "metrics": {"m": {"datatype": "Int"}}})",
         "metrics \"m\": Mandatory param 'topic' missing"},
        {R"({"name": "e", "secure": false, "metrics": {"m": {"topic": "t"}}})",
         "metrics \"m\": Mandatory param 'datatype' missing"},
        {R"({"name": "e", "secure": false, "metrics": {"m": {"topic": "t", "datatype": "Number"}}})",
         "metrics \"m\": unexpected datatype code: 'Number' (use String, Int or Long, Double or Float, Bool or "
         "Boolean)"},
        {R"({"name": "e", "secure": false, "metrics": {"m": {"topic": "t", "datatype": "int"}}})",
         "metrics \"m\": unexpected datatype code: 'int' (use String, Int or Long, Double or Float, Bool or "
         "Boolean)"},
        {R"({"name": "e", "secure": false, "metrics": {"m": {"topic": "t", "datatype": "String",
            "label": 5}}})",
         "metrics \"m\": param 'label' has unexpected type, expected: String, actual: Int"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { read_endpoint_entry(json(c.entry)); }), c.error) << c.entry;
    }
}

// No value of a user entry shows in a failure text, whatever is wrong with it (a misspelled key
// holds the clear password): the text names the entry's index and the key or the cause.
TEST(EndpointEntry, CredentialsFailuresNameTheEntryNeverAValue) {
    // The secret must not occur anywhere in the message. The message is compared from its start,
    // so the text after the expected part may vary.
    struct Case {
        std::string credentials;
        std::string secret;
        std::string expected_start;
    };
    // The rows break the entry in different places: the form of the hash, its iteration count, a
    // missing user name, an entry that is no map at all, and unknown keys. The row with two users
    // has a correct first one, so the index has to be 1 and not just the first entry.
    const std::vector<Case> cases = {
        {R"([{"username": "u", "password": "1000:c2FsdA==:only-two-fields:x"}])",
         "1000:c2FsdA==:only-two-fields:x", "credentials[0]: unexpected password_hash: ***"},
        {R"([{"username": "u", "password": "12:c2FsdA==:aGFzaA=="}])", "12:c2FsdA==:aGFzaA==",
         "credentials[0]: iterations out of range"},
        {R"([{"password": ")" + STORED + R"("}])", STORED,
         "credentials[0]: Mandatory param 'username' missing"},
        {R"([")" + STORED + R"("])", STORED, "credentials[0]: "},
        {R"([{"username": "a", "password": ")" + STORED +
             R"("}, {"username": "u", "pass": "Clear-Secret-1"}])",
         "Clear-Secret-1", "credentials[1]: unknown key 'pass' in a user (known: username, "},
        {R"([{"username": "u", "password": ")" + STORED + R"(", "token": "tok-9"}])", "tok-9",
         "credentials[0]: unknown key 'token' in a user"},
    };
    for (const auto& c : cases) {
        const std::string text = failure_of([&] {
            read_endpoint_entry(json(R"({"name": "e", "secure": false, "credentials": )" +
                                     c.credentials + R"(, "metrics": {}})"));
        });
        // Position 0 makes rfind a test for the start of the text. It also fails when nothing was
        // thrown, because the text is then empty.
        EXPECT_EQ(text.rfind(c.expected_start, 0), 0u) << text;
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    }
}

// A misspelled key is refused with its name instead of silently taking the default.
TEST(Entries, UnknownKeysAreRefusedByName) {
    // Keys are case-sensitive. If "Port" were ignored, the endpoint would listen on 1883 although
    // the document asks for port 1.
    const std::string endpoint = R"({"name": "e", "secure": false, "metrics": {}, "Port": "1"})";
    // Only the start of the message is compared, so new keys can join the list of known ones
    // without breaking this.
    EXPECT_EQ(failure_of([&] {
                  read_endpoint_entry(json(endpoint));
              }).rfind("unknown key 'Port' in an endpoint (known: name, ", 0),
              0u);
    // A key inside a rule is reported with the metric it belongs to, since an endpoint can have
    // many rules.
    const std::string rule =
        R"({"name": "e", "secure": false, "metrics": {"r": {"topic": "t", "datatype": "Int",
            "lable": "x"}}})";
    EXPECT_EQ(failure_of([&] {
                  read_endpoint_entry(json(rule));
              }).rfind("metrics \"r\": unknown key 'lable' in a rule", 0),
              0u);
    // The known key is clientId. Taken silently, this entry would connect with a generated id
    // instead of "x".
    const std::string connector =
        R"({"name": "c", "host": "h", "port": "1883", "secure": false, "clientID": "x"})";
    EXPECT_EQ(failure_of([&] {
                  read_connector_entry(json(connector));
              }).rfind("unknown key 'clientID' in a connector (known: ", 0),
              0u);
    // The mapping is complete apart from the extra key, so no missing key can be reported first.
    const std::string mapping = R"({"name": "m", "mqttTopic": "t", "mqttQos": 0,
        "mqttRetain": false, "dsaPath": "/a", "dsaQos": 0, "qos": 1})";
    EXPECT_EQ(failure_of([&] {
                  read_connector_mapping_entry(json(mapping));
              }).rfind("unknown key 'qos' in a mapping", 0),
              0u);
}

TEST(ConnectorEntry, Defaults) {
    // A ca is given although the connector is not secure. It is accepted as a known key, but its
    // bytes are dropped.
    const ConnectorEntry c = read_connector_entry(
        json(R"({"name": "c", "host": "127.0.0.1", "port": "1883", "secure": false,
                 "ca": "Y2E="})"));
    EXPECT_EQ(c.name, "c");
    EXPECT_EQ(c.url, "127.0.0.1:1883");
    ASSERT_TRUE(c.client_id.is_string());
    // The id is generated, so its length is checked and not its value.
    EXPECT_EQ(c.client_id.get_string().size(), 36u) << "a generated client id";
    // A missing user name or password stays null and does not turn into an empty string, so the
    // two cases can still be told apart.
    EXPECT_TRUE(c.username.is_null());
    EXPECT_TRUE(c.password.is_null());
    EXPECT_TRUE(c.ca_certificate.empty()) << "a CA is only used for a secure connector";
    EXPECT_TRUE(c.verify_peer);
    EXPECT_TRUE(c.clean_session);
    // Without the key the mappings are an empty array, not null, so a caller can loop over them
    // without a check.
    EXPECT_TRUE(c.mappings.is_array() && c.mappings.get_array().empty());
    EXPECT_EQ(c.options.protocol, "3.1.1");
    EXPECT_EQ(c.options.queue_max_messages, 10000u);
    // The default byte limit is 10 * 1024 * 1024.
    EXPECT_EQ(c.options.queue_max_bytes, 10485760u);

    // The second connector gives the optional keys values that differ from the defaults, so an
    // ignored key would show.
    const ConnectorEntry s = read_connector_entry(json(
        R"({"name": "s", "host": "h", "port": "8883", "secure": true, "ca": "Y2E=", "clientId": "me",
            "username": "u", "password": "p", "verifyPeer": false, "cleanSession": false,
            "mappings": [{}], "protocol": "5", "queueMaxMessages": 0, "queueMaxBytes": 4096})"));
    EXPECT_EQ(s.options.protocol, "5");
    // Zero is kept as given and not replaced by the default of 10000.
    EXPECT_EQ(s.options.queue_max_messages, 0u);
    EXPECT_EQ(s.options.queue_max_bytes, 4096u);
    EXPECT_EQ(s.url, "h:8883");
    EXPECT_EQ(s.client_id.get_string(), "me");
    EXPECT_EQ(s.username.get_string(), "u");
    EXPECT_EQ(s.password.get_string(), "p");
    EXPECT_EQ(s.ca_certificate, (std::vector<unsigned char>{'c', 'a'}));
    EXPECT_FALSE(s.verify_peer);
    EXPECT_FALSE(s.clean_session);
    // The single mapping is an empty object, which would fail as a mapping for lack of mandatory
    // keys. It passes here because the connector reader keeps the array as raw values. The entries
    // still have to go through read_connector_mapping_entry.
    EXPECT_EQ(s.mappings.get_array().size(), 1u);
}

TEST(ConnectorEntry, Errors) {
    struct Case {
        const char* entry;
        const char* error;
    };
    // A connector has no default port, unlike an endpoint. The protocol must be text and exactly
    // "3.1.1" or "5", so both "5.0" and the number 5 are refused. The byte limit may go up to
    // 1073741824, which is 1024 * 1024 * 1024, and 2000000000000 lies far above it.
    const std::vector<Case> cases = {
        {R"({"host": "h", "port": "1", "secure": false})", "Mandatory param 'name' missing"},
        {R"({"name": "c", "port": "1", "secure": false})", "Mandatory param 'host' missing"},
        {R"({"name": "c", "host": "h", "secure": false})", "Mandatory param 'port' missing"},
        {R"({"name": "c", "host": "h", "port": "1"})", "Mandatory param 'secure' missing"},
        {R"({"name": "c", "host": "h", "port": 1883, "secure": false})",
         "param 'port' has unexpected type, expected: String, actual: Int"},
        {R"({"name": "c", "host": "h", "port": "1", "secure": false, "mappings": {}})",
         "param 'mappings' has unexpected type, expected: Array, actual: Map"},
        {R"({"name": "c", "host": "h", "port": "1", "secure": true, "ca": "not base64!"})",
         "decoding param 'ca' failed -> "},
        {R"({"name": "c", "host": "h", "port": "1", "secure": false, "protocol": "5.0"})",
         "Protocol must be 3.1.1 or 5, not '5.0'"},
        {R"({"name": "c", "host": "h", "port": "1", "secure": false, "protocol": 5})",
         "param 'protocol' has unexpected type"},
        {R"({"name": "c", "host": "h", "port": "1", "secure": false, "queueMaxMessages": -1})",
         "Wrong value type: not an uint"},
        {R"({"name": "c", "host": "h", "port": "1", "secure": false,
             "queueMaxBytes": 2000000000000})",
         "Queue Max Bytes must be at most 1073741824"},
    };
    for (const auto& c : cases) {
        const std::string text = failure_of([&] { read_connector_entry(json(c.entry)); });
        // Compared from the start only, because the text of a failed base64 decoding goes on after
        // the arrow.
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.entry << " -> " << text;
    }
}

TEST(ConnectorMappingEntry, ReadsTargetAndSubscription) {
    // The two QoS values are kept in different forms: mqttQos stays a number, while dsaQos becomes
    // an enum value, here 2 to Durable.
    const ConnectorMappingEntry m = read_connector_mapping_entry(
        json(R"({"name": "m", "mqttTopic": "out/t", "mqttQos": 1, "mqttRetain": true,
                 "dsaPath": "/data/x", "dsaQos": 2})"));
    EXPECT_EQ(m.name, "m");
    EXPECT_EQ(m.target.topic, "out/t");
    EXPECT_EQ(m.target.qos, 1);
    EXPECT_TRUE(m.target.retain);
    EXPECT_EQ(m.subscription.path.to_string(), "/data/x");
    EXPECT_EQ(m.subscription.qos, sdk::QoS::Durable);
}

TEST(ConnectorMappingEntry, Errors) {
    // The base has no braces and leaves out the topic and both QoS keys, so each row can supply or
    // omit them before the object is put together.
    const std::string base = R"("name": "m", "mqttRetain": false, "dsaPath": "/d")";
    struct Case {
        std::string fields;
        std::string error;
    };
    // A QoS passes two checks. Text, negative numbers and fractions fail the first as "not an
    // uint"; 3 passes it and then fails the MQTT range of 0 to 2. The DSA side goes one further: 3
    // is valid there and 4 is not. A topic with # is a filter for subscribing and cannot be
    // published to.
    const std::vector<Case> cases = {
        {R"("mqttTopic": "t", "mqttQos": "1", "dsaQos": 0)", "not an uint"},
        {R"("mqttTopic": "t", "mqttQos": -1, "dsaQos": 0)", "not an uint"},
        {R"("mqttTopic": "t", "mqttQos": 1.5, "dsaQos": 0)", "not an uint"},
        {R"("mqttTopic": "t", "mqttQos": 0, "dsaQos": "1")", "not an uint"},
        {R"("mqttTopic": "t", "mqttQos": 3, "dsaQos": 0)", "mqttQos must be 0, 1 or 2, not 3"},
        {R"("mqttTopic": "t", "mqttQos": 0, "dsaQos": 4)", "4 is not a valid QoS code"},
        {R"("mqttTopic": "a/#", "mqttQos": 0, "dsaQos": 0)",
         "Topic not valid for publishing: 'a/#'"},
        {R"("mqttQos": 0, "dsaQos": 0)", "Mandatory param 'mqttTopic' missing"},
        {R"("mqttTopic": "t", "dsaQos": 0)", "Mandatory param 'mqttQos' missing"},
    };
    for (const auto& c : cases) {
        const std::string text = failure_of(
            [&] { read_connector_mapping_entry(json("{" + base + ", " + c.fields + "}")); });
        EXPECT_NE(text.find(c.error), std::string::npos) << c.fields << " -> " << text;
    }
    // 2147483648 is 2 to the power of 31, one more than a signed 32-bit integer holds. It is a
    // valid unsigned number, so it passes the first check and fails in the conversion, before the
    // range of 0 to 2 is looked at. That is why the exception type is tested here and not a
    // message.
    EXPECT_THROW(read_connector_mapping_entry(json("{" + base +
                                                   R"(, "mqttTopic": "t", "dsaQos": 0,
                                                   "mqttQos": 2147483648})")),
                 boost::numeric::positive_overflow);
    // The base already contains mqttRetain, so this entry is written out in full.
    EXPECT_EQ(failure_of([&] {
                  read_connector_mapping_entry(json(
                      R"({"name": "m", "mqttTopic": "t", "mqttQos": 0, "mqttRetain": "yes",
                          "dsaPath": "/d", "dsaQos": 0})"));
              }),
              "param 'mqttRetain' has unexpected type, expected: Bool, actual: String");
}

TEST(ConnectorSubtreeEntry, DefaultsAndEveryOption) {
    // The name and the DSA path are enough for a subtree. Unlike a single mapping, which must
    // state its QoS and retain flag, it falls back to zero QoS on both sides and no retain.
    const ConnectorSubtreeEntry d =
        read_connector_subtree_entry(json(R"({"name": "s", "dsaPath": "/data/line"})"));
    EXPECT_EQ(d.name, "s");
    EXPECT_EQ(d.options.root.to_string(), "/data/line");
    EXPECT_EQ(d.options.prefix, "");
    EXPECT_EQ(d.options.qos, 0);
    EXPECT_FALSE(d.options.retain);
    EXPECT_EQ(d.options.dsa_qos, sdk::QoS::None);
    EXPECT_EQ(d.options.depth, 0);
    EXPECT_EQ(d.options.payload, PayloadFormat::Plain);

    // Each option is set to something other than its default, so a key that was read into the
    // wrong field or skipped would show.
    const ConnectorSubtreeEntry all = read_connector_subtree_entry(json(
        R"({"name": "s", "dsaPath": "/data/line", "topicPrefix": "p/q", "mqttQos": 2,
            "mqttRetain": true, "dsaQos": 3, "depth": 4, "namePattern": "t.*",
            "clearRetained": true, "payload": "json"})"));
    EXPECT_EQ(all.options.prefix, "p/q");
    EXPECT_EQ(all.options.qos, 2);
    EXPECT_TRUE(all.options.retain && all.options.clear_retained);
    EXPECT_EQ(all.options.dsa_qos, sdk::QoS::Persistent);
    EXPECT_EQ(all.options.depth, 4);
    EXPECT_EQ(all.options.pattern, "t.*");
    EXPECT_EQ(all.options.payload, PayloadFormat::Json);

    // The payload key is also known to single mappings, where it ends up in the target.
    const ConnectorMappingEntry m = read_connector_mapping_entry(
        json(R"({"name": "m", "mqttTopic": "t", "mqttQos": 0, "mqttRetain": false,
                 "dsaPath": "/d", "dsaQos": 0, "payload": "json"})"));
    EXPECT_EQ(m.target.payload, PayloadFormat::Json);
}

TEST(ConnectorSubtreeEntry, Errors) {
    // The depth may be 0 to 1000, so 1001 is the first value refused above it. The pattern "("
    // opens a group without closing it and is rejected while reading, not when names are first
    // matched. "prefix" is what the field in the options is called, but the document's key is
    // topicPrefix.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("dsaPath": "data/x")", "dsaPath"},
        {R"("dsaPath": "/d", "topicPrefix": "a/+")", "Topic not valid for publishing: 'a/+'"},
        {R"("dsaPath": "/d", "mqttQos": 3)", "mqttQos must be 0, 1 or 2, not 3"},
        {R"("dsaPath": "/d", "dsaQos": 4)", "4 is not a valid QoS code"},
        {R"("dsaPath": "/d", "depth": 1001)", "depth must be 0..1000"},
        {R"("dsaPath": "/d", "depth": -1)", "not an uint"},
        {R"("dsaPath": "/d", "namePattern": "(")", "invalid Name Pattern '('"},
        {R"("dsaPath": "/d", "payload": "xml")", "payload must be plain or json, not 'xml'"},
        {R"("dsaPath": "/d", "prefix": "p")", "unknown key 'prefix' in a subtree mapping"},
        {R"("topicPrefix": "p")", "Mandatory param 'dsaPath' missing"},
    };
    for (const auto& [fields, error] : cases) {
        // The init capture is needed because a C++17 lambda cannot capture the structured binding
        // by its own name.
        const std::string text = failure_of(
            [&f = fields] { read_connector_subtree_entry(json(R"({"name": "s", )" + f + "}")); });
        EXPECT_NE(text.find(error), std::string::npos) << fields << " -> " << text;
    }
}

TEST(EndpointEntry, RuleNameAndJsonPointerAreOptional) {
    // Rule "b" sets the name itself, so the topic is no longer used for it. The placeholder {1} is
    // kept as written in both name and label; reading does not replace it.
    const EndpointEntry e = read_endpoint_entry(json(R"({"name": "e", "secure": false,
        "metrics": {"a": {"topic": "t/i", "datatype": "Int"},
                    "b": {"topic": "dev/+/t", "name": "{1}", "label": "Device {1}",
                          "datatype": "Float", "jsonPointer": "/v"}}})"));
    ASSERT_EQ(e.rules->size(), 2u);
    EXPECT_EQ((*e.rules)[0].name, "t/i");
    EXPECT_EQ((*e.rules)[0].json_pointer, "") << "without the keys a rule reads as before";
    // An empty pointer is left out of the written rule, so a rule without the new keys has just
    // these four members.
    EXPECT_EQ((*e.rules)[0].to_json_string(),
              R"({"datatype":"Int","display_name":"","name":"t/i","topic":"t/i"})");
    EXPECT_EQ((*e.rules)[1].name, "{1}");
    EXPECT_EQ((*e.rules)[1].display_name, "Device {1}");
    EXPECT_EQ((*e.rules)[1].json_pointer, "/v");
    // Both keys get a number where text is expected. The message must name the key, whatever its
    // exact wording.
    for (const std::string key : {"name", "jsonPointer"}) {
        const std::string text = failure_of([&] {
            read_endpoint_entry(json(R"({"name": "e", "secure": false, "metrics": {"a":
                {"topic": "t", "datatype": "Int", ")" +
                                     key + R"(": 5}}})"));
        });
        EXPECT_NE(text.find(key), std::string::npos) << text;
    }
}

TEST(EndpointEntry, CommandsAreReadAndCheckedBeforeAnythingIsMade) {
    // The %c in the command topic stays in the stored pattern. Commands are grouped by client id,
    // and "d1" has two so that the second can show what happens when type, qos and retain are left
    // out.
    const EndpointEntry e = read_endpoint_entry(json(R"({"name": "e", "secure": false,
        "metrics": {}, "commands": true, "commandTopic": "dev/%c/cmd/#", "commandQueue": 7,
        "clientCommands": {"d1": [{"name": "sp", "topic": "dev/d1/cmd/sp", "type": "Double",
                                   "qos": 1, "retain": true}, {"name": "m", "topic": "dev/d1/cmd/m"}]}})"));
    const auto& options = e.listen.commands;
    EXPECT_TRUE(options.enabled);
    EXPECT_EQ(options.topic_pattern, "dev/%c/cmd/#");
    EXPECT_EQ(options.queue_limit, 7u);
    ASSERT_EQ(options.clients.at("d1").size(), 2u);
    EXPECT_EQ(options.clients.at("d1")[0].type, Variant::VariantType::Double);
    EXPECT_EQ(options.clients.at("d1")[0].qos, 1);
    EXPECT_TRUE(options.clients.at("d1")[0].retain);
    EXPECT_EQ(options.clients.at("d1")[1].type, Variant::VariantType::String); // the default
    // Without any command keys the feature is off.
    EXPECT_FALSE(read_endpoint_entry(json(R"({"name": "e", "secure": false, "metrics": {}})"))
                     .listen.commands.enabled);

    struct Case {
        const char* extra;
        const char* error; // a part of the text
    };
    // Each row has one fault. In a topic filter # may stand only at the end, so "cmd/#/x" is
    // refused. The rows without a commandTopic rely on its default: cmd/d1/a is accepted for
    // client d1, since those rows get as far as the later errors, while cmd/d2/a is refused for
    // d1. Two commands of one client may not share a name even when their topics differ.
    const std::vector<Case> cases = {
        {R"("commands": "yes")", "commands must be true or false"},
        {R"("commands": true, "commandTopic": "cmd/#/x")", "Command Topic must be a topic filter"},
        {R"("commands": true, "commandQueue": 0)", "Command Queue must be 1 to 100000"},
        {R"("clientCommands": {"d1": [{"name": "a", "topic": "cmd/d1/a"}]})",
         "clientCommands needs commands true"},
        {R"("commands": true, "clientCommands": {"d1": [{"name": "a", "topic": "cmd/d2/a"}]})",
         "is not one of the command topics of client 'd1'"},
        {R"("commands": true, "clientCommands": {"d1": [{"name": "a", "topic": "cmd/d1/a"},
            {"name": "a", "topic": "cmd/d1/b"}]})", "two commands named 'a'"},
        {R"("commands": true, "clientCommands": {"d1": [{"name": "a", "topic": "cmd/d1/a",
            "type": "Map"}]})", "unexpected datatype code: 'Map'"},
        {R"("commands": true, "clientCommands": {"d1": [{"name": "a", "topic": "cmd/d1/a",
            "qos": 3}]})", "QoS must be 0, 1 or 2"},
    };
    for (const auto& c : cases) {
        const std::string entry =
            std::string(R"({"name": "e", "secure": false, "metrics": {}, )") + c.extra + "}";
        const std::string error = failure_of([&] { read_endpoint_entry(json(entry)); });
        // The expected texts are fragments, so a path or prefix in front of them does not matter.
        // If nothing was thrown the text is empty and the search fails.
        EXPECT_NE(error.find(c.error), std::string::npos) << entry << " -> " << error;
    }
}
