/*
 * Feeds hand-built MQTT byte sequences to the parser and checks what comes out: text descriptions
 * of the completed packets, or an error code and the byte that raised it. A capturing processor
 * sits behind the parser and turns packets into strings, so a table row can state its result as
 * plain text. The parameterised fixture runs a row whole and in pieces, on a new processor each
 * time, because parse state carries over between calls. The read path tests instead imitate a
 * socket loop that asks the parser how many bytes it may take next. They check that reading stops
 * at the end of the CONNECT and that oversized announcements are refused early.
 */
#include "mqtt_error.h"
#include "mqtt_processor.h"
#include "mqtt_test_helpers.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>

using namespace vesk::mqtt;
using namespace mqtt_test;

namespace {

// Captures every completed packet. CONNECTs still go through the real processing so that the
// processor knows the connection has sent its CONNECT.
class CapturingProcessor : public MQTTProcessor {
  public:
    CapturingProcessor() : MQTTProcessor({}, {}, {}) {}
    // Takes ownership of the packet, which is destroyed on return; its description is all that is
    // kept.
    void process_packet(const std::shared_ptr<IHandler>& handler,
                        std::unique_ptr<ControlPacket> packet) override {
        // The type check is what makes the static_cast below valid, as there is no runtime check
        // of the packet's real class.
        if (packet->type == ControlPacketType::Connect) {
            process_connect_packet(handler, static_cast<const ConnectControlPacket&>(*packet));
        }
        // Comes after the CONNECT processing, so a CONNECT that makes it throw leaves no entry
        // here.
        packets.push_back(describe(*packet));
    }
    // One description per packet, in the order the packets were completed; the tests compare the
    // whole vector, so order and duplicates matter.
    std::vector<std::string> packets;
};

// Runs f and reduces the two expected exception types to their error code. Gives nullopt when f
// returns normally. An exception of another type is not caught here, so it ends the test as a
// failure instead of passing for a parse error.
std::optional<std::error_code> error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ParseError& e) {
        return e.code();
    } catch (const MQTTSessionCloseException& e) {
        return e.code;
    }
    return std::nullopt;
}

// What goes ahead of a row's bytes.
constexpr int V5 = 5; // an MQTT 5 CONNECT (true: an MQTT 3.1.1 one, false: nothing)

// One table entry, either valid or failing; the constructor chosen by the argument list decides
// which. The rows write true or false for connected, which convert to 1 and 0, or V5 for an MQTT 5
// session.
struct Row {
    // Valid row: error stays empty, and that is what the test looks at to choose its path.
    Row(const char* n, int c, Bytes b, std::vector<std::string> p)
        : name(n), connected(c), bytes(std::move(b)), packets(std::move(p)) {}
    // Failing row. The unnamed vector is a placeholder that keeps the columns aligned with valid
    // rows; whatever is passed is dropped and packets stays empty. Leave out the last argument
    // when the position of the failure does not matter.
    Row(const char* n, int c, Bytes b, std::vector<std::string>, mqtt_error e, int at = -1)
        : name(n), connected(c), bytes(std::move(b)), error(e), fail_at(at) {}

    // Also used as the googletest parameter name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    int connected; // a CONNECT goes first: 1 MQTT 3.1.1, V5 MQTT 5
    // Excludes the CONNECT sent ahead of it, so fail_at counts from the first byte here whatever
    // connected says.
    Bytes bytes;
    std::vector<std::string> packets; // valid rows
    std::optional<mqtt_error> error;  // failing rows
    int fail_at = -1;                 // index of the byte whose call throws, -1: not checked
};

// Found by googletest through argument-dependent lookup; without it a failing test would print the
// parameter as a raw dump of the object.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Description of the default CONNECT, which the expected strings of other rows extend. It has to
// be defined above ROWS: both are initialised at run time, in the order they appear, and ROWS
// copies from it.
const std::string CONNECT_C1 = "connect clean=1 will=0 will_qos=0 will_retain=0 ka=60 id=c1";

// Builds a packet whose announced length differs from its real body by delta, for rows where the
// two must disagree. With the 14 bytes of connect_body() and delta -1, the header announces 13
// while 14 bytes follow, so the client id runs past the announced end. With delta 0 the length is
// correct, and the caller puts the surplus byte in the body itself.
Bytes with_remaining_length(std::uint8_t first, const Bytes& body, int delta) {
    // A negative delta is converted to an unsigned value and the sum wraps back to size minus one.
    // That works as long as the body is at least as long as the amount taken off; an empty body
    // with -1 would give a huge length.
    return Bytes{first} + remaining_length(body.size() + delta) + body;
}

// The CONNECT without its fixed header: protocol name (6 bytes), level 4, flags 0x02 for a clean
// session, keep alive 0x003C = 60 and the id (4 bytes), 14 bytes in total. These are the values
// CONNECT_C1 describes.
Bytes connect_body() { return str("MQTT") + Bytes{0x04, 0x02, 0x00, 0x3C} + str("c1"); }

// Builds an MQTT 3.1.1 SUBSCRIBE with packet identifier 1 and the filters in the given order.
// {"a", 0} gives 82 06 00 01 00 01 61 00. There is no property length after the identifier, so
// rows for MQTT 5 assemble their body themselves.
Bytes subscribe_bytes(const std::vector<std::pair<std::string, std::uint8_t>>& filters) {
    Bytes body{0x00, 0x01};
    for (const auto& [t, q] : filters) {
        body = body + str(t) + Bytes{q};
    }
    // The low four bits of 0x82 are the fixed flags a SUBSCRIBE must carry; the subscribe_flags
    // row shows 0x80 being refused.
    return packet(0x82, body);
}

// To work out a fail_at, count from the packet's first byte, starting at 0. In
// connect_reserved_flag the type is byte 0, the length byte 1, the protocol name bytes 2 to 7, the
// level byte 8 and the flags byte 9; flags 0x03 have the reserved low bit set, so the row expects
// 9. Some errors can show only on the byte after the packet's announced end, so those rows append
// one more byte. Expected strings must match the output of describe() exactly.
const Row ROWS[] = {
    // fixed header
    {"pingreq", false, {0xC0, 0x00}, {"pingreq"}},
    // Max Packet Size (1 MiB here) from the announcement: 1 + 3 + 1048572 is the largest
    {"pingreq_announcing_max_packet_size",
     false,
     Bytes{0xC0} + remaining_length(1048572),
     {"pingreq"}},
    {"pingreq_over_max_packet_size",
     false,
     Bytes{0xC0} + remaining_length(1048573),
     {},
     mqtt_error::packet_too_large,
     3},
    {"publish_over_max_packet_size",
     true,
     {0x30, 0xFF, 0xFF, 0xFF, 0x7F},
     {},
     mqtt_error::packet_too_large,
     4},
    {"publish5_over_max_packet_size",
     V5,
     {0x32, 0x80, 0x80, 0x40},
     {},
     mqtt_error::packet_too_large,
     3},
    {"fifth_length_byte",
     false,
     {0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
     {},
     mqtt_error::malformed_remaining_length,
     5},
    {"pingreq_flags", false, {0xC1, 0x00}, {}, mqtt_error::connect_flag_not_zero, 0},
    {"type_zero", false, {0x00, 0x00}, {}, mqtt_error::invalid_control_packet_type, 0},
    {"type_reserved", true, {0xF0, 0x00}, {}, mqtt_error::invalid_control_packet_type, 0},
    {"subscribe_flags", true, {0x80, 0x00}, {}, mqtt_error::connect_flag_not_zero, 0},
    {"publish_dup_qos0", true, {0x38, 0x00}, {}, mqtt_error::dup_flag_violation, 0},
    {"publish_qos3", true, {0x36, 0x00}, {}, mqtt_error::invalid_qos_level, 0},
    {"two_packets_in_order", false, Bytes{0xC0, 0x00} + gen_connect(), {"pingreq", CONNECT_C1}},
    {"pingreq_and_disconnect_after_connect",
     true,
     {0xC0, 0x00, 0xE0, 0x00},
     {"pingreq", "disconnect"}},
    {"puback", true, {0x40, 0x02, 0x00, 0x01}, {}, mqtt_error::feature_not_implemented, 1},
    {"pubrec", true, {0x50, 0x02, 0x00, 0x01}, {}, mqtt_error::feature_not_implemented, 1},
    {"pubrel", true, {0x62, 0x02, 0x00, 0x01}, {"pubrel id=1"}},
    {"pubrel_longer",
     true,
     {0x62, 0x03, 0x00, 0x01, 0x00},
     {},
     mqtt_error::control_packet_length_error,
     4},
    {"pubrel5_reason_and_properties",
     V5,
     packet(0x62, Bytes{0x00, 0x01, 0x92} + props(Bytes{0x1F} + str("why"))),
     {"pubrel id=1 v5 rc=146"}},
    {"pubrel5_property_of_another_packet",
     V5,
     packet(0x62, Bytes{0x00, 0x01, 0x00} + props(Bytes{0x11} + u32(1))),
     {},
     mqtt_error::property_protocol_violation},
    {"pubcomp", true, {0x70, 0x02, 0x00, 0x01}, {}, mqtt_error::feature_not_implemented, 1},
    {"unsubscribe",
     true,
     packet(0xA2, Bytes{0x00, 0x01} + str("a/#") + str("b")),
     {"unsubscribe id=1 a/#:0 b:0"}},
    {"unsuback", true, {0xB0, 0x02, 0x00, 0x01}, {}, mqtt_error::feature_not_implemented, 1},
    // [MQTT-3.1.0-1]: only CONNECT and PINGREQ before the CONNECT, refused at the first byte
    {"publish_before_connect",
     false,
     {0x30, 0xFF, 0xFF, 0xFF, 0x7F},
     {},
     mqtt_error::control_packet_not_allowed,
     0},
    {"subscribe_before_connect",
     false,
     subscribe_bytes({{"a", 0}}),
     {},
     mqtt_error::control_packet_not_allowed,
     0},
    {"disconnect_before_connect",
     false,
     {0xE0, 0x00},
     {},
     mqtt_error::control_packet_not_allowed,
     0},
    {"connack_before_connect",
     false,
     {0x20, 0x02, 0x00, 0x00},
     {},
     mqtt_error::control_packet_not_allowed,
     0},

    // CONNECT
    {"connect_minimal", false, gen_connect(), {CONNECT_C1}},
    {"connect_all_fields",
     false,
     gen_connect({"c1", 0xEE, 10, "w", std::string("m\0\xff", 3), "u", "pw"}),
     {"connect clean=1 will=1 will_qos=1 will_retain=1 ka=10 id=c1 will_topic=w will_message=" +
      std::string("m\0\xff", 3) + " user=u password=pw"}},
    {"connect_user_without_password",
     false,
     gen_connect({"c1", 0x82, 60, "", "", "u", ""}),
     {CONNECT_C1 + " user=u"}},
    {"connect_password_flag_without_user_stops_after_id",
     false,
     packet(0x10, str("MQTT") + Bytes{0x04, 0x42, 0x00, 0x3C} + str("c1")),
     {CONNECT_C1 + " password="}},
    {"connect_password_flag_without_user_then_password_bytes",
     false,
     gen_connect({"c1", 0x42, 60, "", "", "", "pw"}),
     {},
     mqtt_error::control_packet_length_error,
     15},
    {"connect_protocol_name",
     false,
     packet(0x10, str("MQTX") + Bytes{0x04, 0x02, 0x00, 0x3C} + str("c1")),
     {},
     mqtt_error::protocol_name_violation,
     7},
    // MQTT 3.1: known, refused at its level byte so that the client is answered
    {"connect_mqtt31",
     false,
     packet(0x10, str("MQIsdp") + Bytes{0x03, 0x02, 0x00, 0x3C} + str("c1")),
     {},
     mqtt_error::unacceptable_protocol_level,
     10},
    {"connect_protocol_level",
     false,
     packet(0x10, str("MQTT") + Bytes{0x03, 0x02, 0x00, 0x3C} + str("c1")),
     {},
     mqtt_error::unacceptable_protocol_level,
     8},
    {"connect_reserved_flag",
     false,
     gen_connect({"c1", 0x03}),
     {},
     mqtt_error::connect_flag_not_zero,
     9},
    {"connect_empty_id_without_clean_session",
     false,
     gen_connect({"", 0x00}),
     {},
     mqtt_error::clean_session_not_set},
    {"connect_body_one_byte_longer",
     false,
     with_remaining_length(0x10, connect_body() + Bytes{0x00}, 0),
     {},
     mqtt_error::control_packet_length_error,
     15},
    {"connect_body_one_byte_shorter",
     false,
     with_remaining_length(0x10, connect_body(), -1),
     {},
     mqtt_error::control_packet_length_error,
     15},
    {"connect_remaining_length_zero_fails_on_next_byte",
     false,
     {0x10, 0x00, 0x00},
     {},
     mqtt_error::control_packet_length_error,
     2},

    // PUBLISH
    {"publish_qos0",
     true,
     gen_publish("a/b", "hi"),
     {"publish qos=0 dup=0 retain=0 topic=a/b payload=hi"}},
    {"publish_dup_qos1_retain",
     true,
     gen_publish("t", "x", 1, 7, 0x09),
     {"publish qos=1 dup=1 retain=1 topic=t id=7 payload=x"}},
    {"publish_qos2_parses",
     true,
     gen_publish("t", "x", 2, 3),
     {"publish qos=2 dup=0 retain=0 topic=t id=3 payload=x"}},
    {"publish_qos0_topic_only",
     true,
     gen_publish("t", ""),
     {"publish qos=0 dup=0 retain=0 topic=t payload="}},
    {"publish_qos1_ends_after_identifier",
     true,
     gen_publish("t", "", 1, 0),
     {"publish qos=1 dup=0 retain=0 topic=t id=0 payload="}},
    {"publish_long_payload",
     true,
     gen_publish("t", std::string(300, 'z')),
     {"publish qos=0 dup=0 retain=0 topic=t payload=" + std::string(300, 'z')}},
    {"publish_then_pingreq",
     true,
     gen_publish("t", "p") + Bytes{0xC0, 0x00},
     {"publish qos=0 dup=0 retain=0 topic=t payload=p", "pingreq"}},
    {"publish_wildcard_plus",
     true,
     gen_publish("a/+", ""),
     {},
     mqtt_error::invalid_wildcard_in_topic_name,
     6},
    {"publish_wildcard_hash",
     true,
     gen_publish("#", "x"),
     {},
     mqtt_error::invalid_wildcard_in_topic_name,
     4},
    {"publish_topic_longer_than_body",
     true,
     with_remaining_length(0x30, str("abc"), -1),
     {},
     mqtt_error::control_packet_length_error,
     6},

    // SUBSCRIBE (refused by the processor later; the parser decides the error)
    // one SUBACK code per filter sent: kept in order, duplicates included
    {"subscribe_valid_in_order",
     true,
     subscribe_bytes({{"a/#", 0}, {"+/b", 0}, {"a/b", 0}, {"", 1}}),
     {"subscribe id=1 a/#:0 +/b:0 a/b:0 :1"}},
    {"subscribe_duplicates_kept",
     true,
     subscribe_bytes({{"x", 1}, {"x", 1}}),
     {"subscribe id=1 x:1 x:1"}},
    {"subscribe_hash_not_last",
     true,
     subscribe_bytes({{"a/#/b", 0}}),
     {},
     mqtt_error::invalid_topic_filter},
    {"subscribe_plus_inside_level",
     true,
     subscribe_bytes({{"a+", 0}}),
     {},
     mqtt_error::invalid_topic_filter},
    {"subscribe_hash_then_text",
     true,
     subscribe_bytes({{"#a", 0}}),
     {},
     mqtt_error::invalid_topic_filter},
    {"subscribe_qos3", true, subscribe_bytes({{"a", 3}}), {}, mqtt_error::invalid_qos_level},
    {"subscribe_without_filters_fails_on_next_byte",
     true,
     {0x82, 0x02, 0x00, 0x01, 0xC0},
     {},
     mqtt_error::control_packet_length_error,
     4},

    // CONNACK and SUBACK (refused by the processor later)
    {"connack", true, {0x20, 0x02, 0x01, 0x05}, {"connack flags=1 rc=5"}},
    {"connack_flags",
     true,
     {0x20, 0x02, 0x02, 0x00},
     {},
     mqtt_error::connect_acknowledge_flag_violation,
     2},
    {"connack_return_code",
     true,
     {0x20, 0x02, 0x00, 0x06},
     {},
     mqtt_error::invalid_connect_return_code,
     3},
    {"suback", true, {0x90, 0x04, 0x00, 0x01, 0x02, 0x00}, {"suback id=1 2 0"}},
    {"suback_identifier_only", true, {0x90, 0x02, 0x00, 0x01}, {"suback id=1"}},
    {"suback_failure_code",
     true,
     {0x90, 0x03, 0x00, 0x01, 0x80},
     {},
     mqtt_error::invalid_qos_level,
     4},

    // ---- MQTT 5 ----
    {"connect5_minimal", false, gen_connect5(), {CONNECT_C1 + " level=5"}},
    {"connect5_properties",
     false,
     gen_connect5({}, props(Bytes{0x11} + u32(3600) + Bytes{0x21} + u16(10) + Bytes{0x27} +
                            u32(1000) + Bytes{0x22} + u16(5) + Bytes{0x17, 0x00, 0x19, 0x01} +
                            Bytes{0x26} + str("k") + str("v") + Bytes{0x26} + str("k") + str("w"))),
     {CONNECT_C1 + " level=5 max_packet=1000"}},
    {"connect5_will_user_password",
     false,
     gen_connect5({"c1", 0xCE, 60, "w", "m", "u", "pw"}, props(),
                  props(Bytes{0x18} + u32(5) + Bytes{0x01, 0x01} + Bytes{0x03} + str("text"))),
     {"connect clean=1 will=1 will_qos=1 will_retain=0 ka=60 id=c1 will_topic=w will_message=m "
      "user=u password=pw level=5"}},
    {"connect5_password_without_user",
     false,
     gen_connect5({"c1", 0x42, 60, "", "", "", "pw"}),
     {CONNECT_C1 + " password=pw level=5"}},
    {"connect5_authentication_method",
     false,
     gen_connect5({}, props(Bytes{0x15} + str("SCRAM") + Bytes{0x16} + str("x"))),
     {CONNECT_C1 + " level=5 auth=1"}},
    {"connect5_property_of_another_packet",
     false,
     gen_connect5({}, props(Bytes{0x23} + u16(1))),
     {},
     mqtt_error::property_protocol_violation},
    {"connect5_receive_maximum_zero",
     false,
     gen_connect5({}, props(Bytes{0x21} + u16(0))),
     {},
     mqtt_error::property_protocol_violation},
    {"connect5_property_twice",
     false,
     gen_connect5({}, props(Bytes{0x11} + u32(1) + Bytes{0x11} + u32(2))),
     {},
     mqtt_error::property_protocol_violation},
    {"connect5_unknown_property",
     false,
     gen_connect5({}, props(Bytes{0x7F, 0x00})),
     {},
     mqtt_error::malformed_control_packet},
    {"connect5_property_value_cut",
     false,
     gen_connect5({}, props(Bytes{0x11, 0x00, 0x00})),
     {},
     mqtt_error::malformed_control_packet},
    {"connect5_user_property_not_utf8",
     false,
     gen_connect5({}, props(Bytes{0x26} + str("k\xff") + str("v"))),
     {},
     mqtt_error::malformed_control_packet},
    {"connect5_authentication_data_without_method",
     false,
     gen_connect5({}, props(Bytes{0x16} + str("x"))),
     {},
     mqtt_error::property_protocol_violation},
    {"connect5_properties_past_the_body",
     false,
     packet(0x10, str("MQTT") + Bytes{0x05, 0x02, 0x00, 0x3C, 0x40} + str("c1")),
     {},
     mqtt_error::control_packet_length_error,
     12},
    {"connect5_will_property_of_connect",
     false,
     gen_connect5({"c1", 0x06, 60, "w", "m"}, props(), props(Bytes{0x11} + u32(1))),
     {},
     mqtt_error::property_protocol_violation},

    {"publish5_qos0",
     V5,
     gen_publish5("a/b", "hi"),
     {"publish qos=0 dup=0 retain=0 topic=a/b payload=hi"}},
    {"publish5_qos1_properties",
     V5,
     gen_publish5("t", "x", 1, 7,
                  props(Bytes{0x01, 0x01, 0x02} + u32(60) + Bytes{0x23} + u16(3) + Bytes{0x26} +
                        str("k") + str("v") + Bytes{0x03} + str("c") + Bytes{0x08} + str("r") +
                        Bytes{0x09} + str("d"))),
     {"publish qos=1 dup=0 retain=0 topic=t id=7 payload=x alias=3 pfi=1"}},
    {"publish5_alias_without_topic",
     V5,
     gen_publish5("", "x", 0, 1, props(Bytes{0x23} + u16(3))),
     {"publish qos=0 dup=0 retain=0 topic= payload=x alias=3"}},
    {"publish5_empty_payload",
     V5,
     gen_publish5("t", "", 1, 2),
     {"publish qos=1 dup=0 retain=0 topic=t id=2 payload="}},
    {"publish5_no_topic_no_alias",
     V5,
     gen_publish5("", "x"),
     {},
     mqtt_error::publish_protocol_violation},
    {"publish5_alias_zero",
     V5,
     gen_publish5("t", "x", 0, 1, props(Bytes{0x23} + u16(0))),
     {},
     mqtt_error::topic_alias_invalid},
    {"publish5_subscription_identifier",
     V5,
     gen_publish5("t", "x", 0, 1, props(Bytes{0x0B, 0x01})),
     {},
     mqtt_error::property_protocol_violation},
    {"publish5_payload_format_2",
     V5,
     gen_publish5("t", "x", 0, 1, props(Bytes{0x01, 0x02})),
     {},
     mqtt_error::property_protocol_violation},
    {"publish5_properties_past_the_body",
     V5,
     packet(0x30, str("t") + Bytes{0x05, 0x01}),
     {},
     mqtt_error::control_packet_length_error,
     5},
    {"publish5_without_property_length_fails_on_next_byte",
     V5,
     packet(0x30, str("t")) + Bytes{0xC0},
     {},
     mqtt_error::control_packet_length_error,
     5},

    {"subscribe5_options",
     V5,
     packet(0x82, Bytes{0x00, 0x01} + props(Bytes{0x0B, 0x05}) + str("a") + Bytes{0x2D} + str("b") +
                      Bytes{0x00}),
     {"subscribe id=1 a:1 b:0"}},
    {"subscribe5_reserved_option_bits",
     V5,
     packet(0x82, Bytes{0x00, 0x01} + props() + str("a") + Bytes{0x40}),
     {},
     mqtt_error::invalid_qos_level},
    {"subscribe5_retain_handling_3",
     V5,
     packet(0x82, Bytes{0x00, 0x01} + props() + str("a") + Bytes{0x30}),
     {},
     mqtt_error::invalid_qos_level},
    {"unsubscribe5",
     V5,
     packet(0xA2, Bytes{0x00, 0x02} + props(Bytes{0x26} + str("k") + str("v")) + str("a")),
     {"unsubscribe id=2 a:0"}},

    {"disconnect5_empty", V5, {0xE0, 0x00}, {"disconnect"}},
    {"disconnect5_reason", V5, {0xE0, 0x01, 0x04}, {"disconnect rc=4"}},
    {"disconnect5_reason_and_properties",
     V5,
     packet(0xE0, Bytes{0x00} + props(Bytes{0x11} + u32(0) + Bytes{0x1F} + str("bye"))),
     {"disconnect rc=0"}},
    {"disconnect5_property_of_another_packet",
     V5,
     packet(0xE0, Bytes{0x00} + props(Bytes{0x23} + u16(1))),
     {},
     mqtt_error::property_protocol_violation,
     6},
    {"disconnect5_properties_past_the_body",
     V5,
     {0xE0, 0x03, 0x00, 0x05, 0x11},
     {},
     mqtt_error::control_packet_length_error,
     4},
};

// The processor is rebuilt for each feeding of the bytes, while the handler lives as long as the
// test of one row.
class ParserTest : public ::testing::TestWithParam<Row> {
  protected:
    // A fresh processor that has seen the row's CONNECT prefix.
    std::unique_ptr<CapturingProcessor> fresh() {
        auto p = std::make_unique<CapturingProcessor>();
        // Nonzero means a session is open before the row's bytes. Without it the parser refuses
        // packets other than CONNECT and PINGREQ at their first byte, which would hide the error a
        // row is after.
        if (GetParam().connected) {
            // Chooses the protocol level for the rest of the session: the same PUBLISH or
            // DISCONNECT bytes are read differently once an MQTT 5 CONNECT has gone through.
            const auto c = GetParam().connected == V5 ? gen_connect5() : gen_connect();
            p->parse_data(handler, c.data(), c.size());
            // Drops the prefix's own description. Otherwise it would stand ahead of the expected
            // packets of valid rows and break the check that failing rows hand over nothing.
            p->packets.clear();
        }
        return p;
    }
    // Shared by the successive processors of one test.
    std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
};

// Valid rows must give the same packets however the bytes are cut up. Failing rows must give the
// same error in one call and byte by byte, and the second way also shows which byte caused it.
TEST_P(ParserTest, WholeAndSplitAtEveryByte) {
    const auto& row = GetParam();
    const auto& b = row.bytes;
    if (!row.error) {
        // In one call, split in two at every offset, and one byte per call.
        for (std::size_t split = 0; split <= b.size(); ++split) {
            // A new processor per split, since leftover parse state or packets from the previous
            // round would spoil the comparison. The range includes both ends: for the two bytes of
            // pingreq the splits are 0, 1 and 2, so 0 and 2 pair an empty call with a complete
            // one.
            auto p = fresh();
            p->parse_data(handler, b.data(), split);
            p->parse_data(handler, b.data() + split, b.size() - split);
            // ASSERT leaves the test at the first bad split, which avoids repeating the same
            // failure for the remaining offsets.
            ASSERT_EQ(row.packets, p->packets) << "split at " << split;
        }
        // The hardest case for saved state: multi-byte lengths, integers and strings are all
        // interrupted between calls.
        auto p = fresh();
        for (std::size_t i = 0; i < b.size(); ++i) {
            p->parse_data(handler, b.data() + i, 1);
        }
        EXPECT_EQ(row.packets, p->packets) << "one byte per call";
        return;
    }
    const auto expected = make_error_code(*row.error);
    auto whole = fresh();
    // Compares the code alone, because one call for the whole buffer cannot tell which byte threw.
    // If nothing throws, error_of gives nullopt, which is unequal to the expected code.
    EXPECT_EQ(expected, error_of([&] { whole->parse_data(handler, b.data(), b.size()); }));

    auto p = fresh();
    // -1 stands for no failure yet and doubles as the loop condition.
    int failed_at = -1;
    // Ends at the first exception, so the parser is not fed again after it has thrown.
    for (std::size_t i = 0; i < b.size() && failed_at < 0; ++i) {
        if (auto ec = error_of([&] { p->parse_data(handler, b.data() + i, 1); })) {
            EXPECT_EQ(expected, *ec);
            failed_at = static_cast<int>(i);
        }
    }
    // Needed before the position check: a row with fail_at -1 would otherwise pass even if the
    // byte-wise run accepted everything.
    ASSERT_GE(failed_at, 0) << "byte by byte never failed";
    // Rows that leave fail_at at -1 are checked for the error code but not for its position.
    if (row.fail_at >= 0) {
        EXPECT_EQ(row.fail_at, failed_at);
    }
    // This also limits what a failing row may hold: a complete valid packet ahead of the faulty
    // one would be captured and fail here.
    EXPECT_TRUE(p->packets.empty()) << "nothing handed over before the failure";
}

// The row name becomes the last part of the test name, as in
// Bytes/ParserTest.WholeAndSplitAtEveryByte/pingreq, so a single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Bytes, ParserTest, ::testing::ValuesIn(ROWS),
                         [](const auto& i) { return std::string(i.param.name); });

// rfind with position 0 can match at the start only, which makes it a prefix test. A "disconnect"
// entry contains the word but does not begin with it, so it is not counted.
long count_connects(const std::vector<std::string>& packets) {
    return std::count_if(packets.begin(), packets.end(),
                         [](const std::string& d) { return d.rfind("connect ", 0) == 0; });
}

// The session reads at most bytes_to_packet_end() bytes at a time until the CONNECT is answered.
// For every valid CONNECT, arriving in two pieces split at every byte and followed at once by
// more packets, those reads yield exactly one CONNECT and take not one byte after it.
TEST(ReadPath, ConnectSplitAtEveryByteIsReadExactlyToItsEnd) {
    // The body is 10 + 2 + 300 = 312 bytes, announced as B8 02, so a split can fall between the
    // two length bytes.
    const std::string long_id(300, 'i'); // two Remaining Length bytes
    const struct {
        const char* name;
        // A PINGREQ is complete at its last length byte, whatever length it announces. After C0 01
        // the next byte, 0x10, is therefore taken as the start of the CONNECT and not as a PINGREQ
        // body.
        Bytes before; // packets allowed ahead of the CONNECT
        Bytes connect;
    } rows[] = {
        {"minimal", {}, gen_connect()},
        {"all_fields",
         {},
         gen_connect({"c1", 0xEE, 10, "w", std::string("m\0\xff", 3), "u", "pw"})},
        {"user_only", {}, gen_connect({"c1", 0x82, 60, "", "", "u", ""})},
        {"generated_id", {}, gen_connect({"", 0x02})},
        {"long_id", {}, gen_connect({long_id})},
        {"pingreq_first", {0xC0, 0x00}, gen_connect()},
        {"pingreq_with_length_first", {0xC0, 0x01}, gen_connect()}, // its byte starts the CONNECT
    };
    // Bytes waiting right behind the CONNECT. They give a read that goes too far something to
    // take, which then shows up in consumed.
    const Bytes after = gen_publish("t", "x", 1, 7) + Bytes{0xC0, 0x00};
    for (const auto& row : rows) {
        const Bytes stream = row.before + row.connect + after;
        const std::size_t connect_end = row.before.size() + row.connect.size();
        // Starts at 1 and stops before the full size so that neither piece is empty. Splits past
        // the end of the CONNECT are covered too; there the second piece is not needed.
        for (std::size_t split = 1; split < stream.size(); ++split) {
            CapturingProcessor p;
            auto handler = std::make_shared<FakeHandler>();
            std::size_t arrived = split; // bytes in the socket so far
            std::size_t consumed = 0;
            int reads = 0;
            // Stops as soon as the CONNECT has been captured, so consumed is then the position at
            // which the session would stop its limited reads.
            while (count_connects(p.packets) == 0) {
                // Turns a loop that makes no headway into a test failure instead of a hang.
                ASSERT_LT(++reads, 1000) << row.name << " split " << split;
                // The parser has used up what arrived and the CONNECT is still incomplete. If the
                // second piece is already in, it is asking for bytes beyond the whole stream, and
                // the assertion below reports that.
                if (consumed == arrived) {
                    ASSERT_LT(arrived, stream.size()) << row.name << " split " << split;
                    arrived = stream.size(); // the second piece
                }
                // Must be asked again before each read, because the answer changes as the header
                // is parsed. Once the two header bytes 10 0E of the minimal CONNECT are in, it is
                // the 14 bytes of the body.
                const std::size_t want = p.bytes_to_packet_end();
                // A limit of zero would mean a read of nothing, and the loop could not advance.
                ASSERT_GT(want, 0u);
                // Like a socket read, this returns fewer bytes than wanted when fewer have
                // arrived.
                const std::size_t n = std::min(want, arrived - consumed);
                p.parse_data(handler, stream.data() + consumed, n);
                consumed += n;
            }
            // Equality catches both mistakes: a larger value means bytes of the next packet were
            // taken, a smaller one that the CONNECT was reported before its end.
            EXPECT_EQ(connect_end, consumed) << row.name << " split " << split;
            EXPECT_EQ(1, count_connects(p.packets)) << row.name << " split " << split;
        }
    }
}

// A CONNECT can be no longer than its fields: 10 bytes, five strings of at most 65537 bytes and
// two MQTT 5 property blocks of at most 65539. A larger announcement is refused at its last length
// byte, before any byte of the body is asked for; the largest possible one is read in full.
TEST(ReadPath, ConnectAnnouncementsBeyondTheLongestPossibleAreRefusedAtOnce) {
    // 10 + 327685 + 131078 = 458773. The five strings are client id, will topic, will message,
    // user name and password; the 4 is the longest form of a property length. The result is below
    // the 1 MiB packet limit used in the table, so that limit would let longest + 1 through.
    constexpr std::size_t longest = 10 + 5 * (2 + 65535) + 2 * (4 + 65535);
    // The first value is one past the limit, the second is the most four length bytes can express
    // (FF FF FF 7F). The second also exceeds the general packet limit, yet the CONNECT length
    // error is the one expected.
    for (const std::size_t announced : {longest + 1, std::size_t{268435455}}) {
        const Bytes header = Bytes{0x10} + remaining_length(announced);
        CapturingProcessor p;
        auto handler = std::make_shared<FakeHandler>();
        // Holds back the last length byte. For 458774 the header is 10 96 80 1C, and 1C is
        // withheld.
        p.parse_data(handler, header.data(), header.size() - 1);
        // With the length unfinished the parser may ask for a single byte only, since it cannot
        // know yet whether another length byte or the body follows.
        EXPECT_EQ(1u, p.bytes_to_packet_end());
        EXPECT_EQ(make_error_code(mqtt_error::control_packet_length_error),
                  error_of([&] { p.parse_data(handler, &header.back(), 1); }))
            << announced;
    }
    // The accepted side of the boundary: the header 10 95 80 1C raises nothing, and the parser
    // then asks for the full body in one amount.
    const Bytes header = Bytes{0x10} + remaining_length(longest);
    CapturingProcessor p;
    auto handler = std::make_shared<FakeHandler>();
    p.parse_data(handler, header.data(), header.size());
    EXPECT_EQ(longest, p.bytes_to_packet_end());
}

// With size 0 the pointer may be null, so the parser must not read through it. An exception would
// fail the test as well.
TEST(Parser, EmptyInputDoesNothing) {
    CapturingProcessor p;
    auto handler = std::make_shared<FakeHandler>();
    p.parse_data(handler, nullptr, 0);
    EXPECT_TRUE(p.packets.empty());
}

} // namespace
