/*
 * Serializes packets built field by field and compares the result byte for byte with a table, for
 * MQTT 3.1.1 and MQTT 5. serialize takes ownership of the packet and answers through a buffer, a
 * length and an error code: the buffer may be larger than the packet, so only the length says how
 * much of it is valid. Refusals are checked for leaving the buffer as it was. The last tests cover
 * what packets and errors rest on: the error category, the printed packet types and the order of
 * topic filters.
 */
#include "mqtt_error.h"
#include "mqtt_serializer.h"
#include "mqtt_test_helpers.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace vesk::mqtt;
using namespace mqtt_test;

namespace {

struct SerializeCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and has
    // to be unique in the table.
    const char* name;
    // A function and not a packet: a unique_ptr cannot be copied out of the table, and serialize
    // consumes the one it gets.
    std::function<std::unique_ptr<ControlPacket>()> make;
    Bytes expected;
};

std::unique_ptr<ControlPacket> connect_abc() {
    auto p = std::make_unique<ConnectControlPacket>();
    p->client_id = "abc";
    p->clean_session = true;
    p->keep_alive = 60;
    return p;
}

// The flags add up to EC: user name 80, password 40, will retain 20, will QoS 1 as 08 and will
// flag 04. The clean session bit, 02, stays out.
std::unique_ptr<ControlPacket> connect_full() {
    auto p = std::make_unique<ConnectControlPacket>();
    p->client_id = "id";
    p->will_flag = true;
    p->will_qos = QoSLevel::AtLeastOnce;
    p->will_retain = true;
    p->will_topic = "w";
    // The explicit length keeps the leading NUL, at which a plain literal would end.
    p->will_message = std::string("\x00\x01", 2);
    p->user_name_flag = true;
    p->user_name = "u";
    p->password_flag = true;
    p->password = "p";
    p->protocol_level = 3; // ignored: always written as 4
    return p;
}

// Takes whole ints so that a row can pass more than a byte holds: 0x101 and 0x105 go out as 01 and
// 05.
std::unique_ptr<ControlPacket> connack(int flags, int rc) {
    auto p = std::make_unique<ConnAckControlPacket>();
    p->acknowledge_flags = flags;
    p->return_code = rc;
    return p;
}

std::unique_ptr<ControlPacket> publish(std::size_t payload_size, QoSLevel qos, bool retain) {
    auto p = std::make_unique<PublishControlPacket>();
    p->topic_name = "t";
    p->qos = qos;
    p->retain = retain;
    // Set for QoS 0 as well, together with the identifier below. The QoS 0 row expects a first
    // byte of 30 and no identifier, which shows that both are left out there.
    p->dup = true;
    p->packet_identifier = 9;
    p->payload.assign(payload_size, 'x');
    return p;
}

// Even positions grant QoS 1 and odd ones fail, so a code written in the wrong place shows up.
// suback_body gives the matching bytes, 01 and 80.
std::unique_ptr<ControlPacket> suback(std::size_t n) {
    auto p = std::make_unique<SubAckControlPacket>();
    p->packet_identifier = 0x0102;
    for (std::size_t i = 0; i < n; ++i) {
        p->return_codes.push_back(i % 2 ? QoSLevel::Failure : QoSLevel::AtLeastOnce);
    }
    return p;
}

std::unique_ptr<ControlPacket> subscribe_packet() {
    auto p = std::make_unique<SubscribeControlPacket>();
    p->packet_identifier = 5;
    p->topic_filters = {{"a/#", QoSLevel::AtLeastOnce}, {"b", QoSLevel::AtMostOnce}};
    return p;
}

// Parentheses matter: braces would make a vector of the two values n and b instead of n copies of
// b.
Bytes repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

Bytes suback_body(std::size_t n) {
    Bytes b{0x01, 0x02};
    for (std::size_t i = 0; i < n; ++i) {
        b.push_back(i % 2 ? 0x80 : 0x01);
    }
    return b;
}

// The second byte is the remaining length. For connect_minimal it is 15: 6 for the protocol name,
// 4 for level, flags and keep alive, 5 for the id. From 128 on it needs two bytes, low seven bits
// first: 203 is 75 plus 128, so CB 01. In the first byte 3B, 30 is PUBLISH, 08 DUP, 02 QoS 1 and
// 01 RETAIN.
const SerializeCase SERIALIZE_CASES[] = {
    {"pingresp", [] { return std::make_unique<PingRespControlPacket>(); }, {0xD0, 0x00}},
    {"disconnect", [] { return std::make_unique<DisconnectControlPacket>(); }, {0xE0, 0x00}},
    {"connack_denied", [] { return connack(0, 4); }, {0x20, 0x02, 0x00, 0x04}},
    {"connack_low_bytes_only", [] { return connack(0x101, 0x105); }, {0x20, 0x02, 0x01, 0x05}},
    {"puback", [] { return std::make_unique<PubackControlPacket>(0x1234); },
     {0x40, 0x02, 0x12, 0x34}},
    {"connect_minimal", connect_abc,
     Bytes{0x10, 0x0F} + str("MQTT") + Bytes{0x04, 0x02, 0x00, 0x3C} + str("abc")},
    {"connect_all_fields", connect_full,
     Bytes{0x10, 0x1B} + str("MQTT") + Bytes{0x04, 0xEC, 0x00, 0x00} + str("id") + str("w") +
         Bytes{0x00, 0x02, 0x00, 0x01} + str("u") + str("p")},
    // Commands: QoS, DUP, RETAIN and the Packet Identifier as the packet says.
    {"publish_qos1_dup_retain", [] { return publish(2, QoSLevel::AtLeastOnce, true); },
     Bytes{0x3B, 0x07} + str("t") + Bytes{0x00, 0x09} + raw("xx")},
    {"publish_two_length_bytes", [] { return publish(200, QoSLevel::AtMostOnce, false); },
     Bytes{0x30, 0xCB, 0x01} + str("t") + repeat(200, 'x')},
    {"subscribe_reserved_flag", subscribe_packet,
     Bytes{0x82, 0x0C, 0x00, 0x05} + str("a/#") + Bytes{0x01} + str("b") + Bytes{0x00}},
    {"suback_200_codes", [] { return suback(200); },
     Bytes{0x90, 0xCA, 0x01} + suback_body(200)},
    // MQTT 5
    {"connack5_properties",
     [] {
         auto p = std::make_unique<ConnAckControlPacket>();
         p->v5 = true;
         // Holds the properties without their length, which the serializer writes itself: 02 in
         // front of the two bytes.
         p->properties = {0x24, 0x01};
         return p;
     },
     {0x20, 0x05, 0x00, 0x00, 0x02, 0x24, 0x01}},
    {"connack5_refused_without_properties",
     [] {
         auto p = std::make_unique<ConnAckControlPacket>();
         // With no properties set, the packet still ends in a property length of 00, which MQTT 5
         // wants in a CONNACK.
         p->v5 = true;
         p->return_code = 0x8C;
         return p;
     },
     {0x20, 0x03, 0x00, 0x8C, 0x00}},
    {"puback5_success_leaves_out_the_reason",
     [] { return std::make_unique<PubackControlPacket>(7, true, 0x00); },
     {0x40, 0x02, 0x00, 0x07}},
    {"puback5_reason", [] { return std::make_unique<PubackControlPacket>(7, true, 0x99); },
     {0x40, 0x03, 0x00, 0x07, 0x99}},
    {"pubrec_pubrel_pubcomp_kinds",
     [] {
         // One class serves the acknowledgements that differ only in type. PUBREL needs the fixed
         // flag bits 0010, hence 62 and not 60.
         return std::make_unique<PubackControlPacket>(7, false, 0, ControlPacketType::PubRel);
     },
     {0x62, 0x02, 0x00, 0x07}},
    {"suback5",
     [] {
         // Five bytes follow the header: two of identifier, an empty property length and the two
         // codes.
         auto p = suback(2);
         static_cast<SubAckControlPacket&>(*p).v5 = true;
         return p;
     },
     {0x90, 0x05, 0x01, 0x02, 0x00, 0x01, 0x80}},
    {"unsuback_311_has_no_codes",
     [] {
         auto p = suback(2);
         // The codes stay in the packet but are not written: a 3.1.1 UNSUBACK consists of its
         // identifier alone.
         p->type = ControlPacketType::UnsubAck;
         return p;
     },
     {0xB0, 0x02, 0x01, 0x02}},
    {"unsuback5",
     [] {
         auto p = std::make_unique<SubAckControlPacket>();
         p->type = ControlPacketType::UnsubAck;
         p->packet_identifier = 3;
         p->v5 = true;
         // The list is typed as QoSLevel, yet carries whole reason codes; the cast value goes out
         // unchanged as 11.
         p->return_codes = {static_cast<QoSLevel>(0x11)};
         return p;
     },
     {0xB0, 0x04, 0x00, 0x03, 0x00, 0x11}},
    {"disconnect5_reason", [] { return std::make_unique<DisconnectControlPacket>(0x95); },
     {0xE0, 0x01, 0x95}},
    {"disconnect5_normal", [] { return std::make_unique<DisconnectControlPacket>(0x00); },
     {0xE0, 0x00}},
};

class SerializeTest : public ::testing::TestWithParam<SerializeCase> {};

TEST_P(SerializeTest, WritesExactBytes) {
    const auto& c = GetParam();
    Serializer serializer;
    std::vector<std::uint8_t> buffer;
    std::size_t length = 0;
    std::error_code ec;
    // An assertion, because length means nothing after a failure and the lines below would compare
    // an arbitrary range.
    ASSERT_TRUE(serializer.serialize(c.make(), buffer, length, ec)) << ec.message();
    EXPECT_EQ(hex(c.expected), hex(Bytes(buffer.begin(), buffer.begin() + length)));
    EXPECT_EQ(buffer.size(), length) << "an empty buffer grows to the packet size";
}

INSTANTIATE_TEST_SUITE_P(Packets, SerializeTest, ::testing::ValuesIn(SERIALIZE_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Serializer, LargerBufferIsReusedNotShrunk) {
    Serializer serializer;
    // Filled with a pattern, so that a write behind the packet would be seen.
    std::vector<std::uint8_t> buffer(1024, 0xAA);
    std::size_t length = 0;
    std::error_code ec;
    ASSERT_TRUE(serializer.serialize(std::make_unique<PubackControlPacket>(1), buffer, length, ec));
    EXPECT_EQ(4u, length);
    // A caller can keep one buffer for many packets, and has to send length bytes, 4 here, and not
    // buffer.size().
    EXPECT_EQ(1024u, buffer.size());
    EXPECT_EQ(hex(Bytes{0x40, 0x02, 0x00, 0x01}), hex(Bytes(buffer.begin(), buffer.begin() + 4)));
    EXPECT_TRUE(std::all_of(buffer.begin() + 4, buffer.end(), [](auto b) { return b == 0xAA; }));
}

TEST(Serializer, RefusedKindsLeaveBufferAndLengthUntouched) {
    const std::pair<ControlPacketType, mqtt_error> cases[] = {
        {ControlPacketType::PingReq, mqtt_error::feature_not_implemented},
        {ControlPacketType::Unsubscribe, mqtt_error::feature_not_implemented},
        {ControlPacketType::Uninitialized, mqtt_error::invalid_control_packet_type},
        {ControlPacketType::Reserved, mqtt_error::invalid_control_packet_type},
    };
    Serializer serializer;
    for (const auto& [type, code] : cases) {
        // Buffer and length start with values that a refused packet has no reason to produce, so a
        // partial write or a reset to zero is noticed.
        std::vector<std::uint8_t> buffer(3, 0x11);
        std::size_t length = 77;
        std::error_code ec;
        // A bare ControlPacket is enough: the refusal needs nothing but the type.
        auto p = std::make_unique<ControlPacket>(type);
        EXPECT_FALSE(serializer.serialize(std::move(p), buffer, length, ec)) << int(type);
        EXPECT_EQ(make_error_code(code), ec) << int(type);
        EXPECT_EQ(77u, length);
        EXPECT_EQ(hex(Bytes{0x11, 0x11, 0x11}), hex(buffer));
    }
}

TEST(Serializer, FieldsTooLongForTheWireAreRefused) {
    Serializer serializer;
    std::vector<std::uint8_t> buffer;
    std::size_t length = 0;
    std::error_code ec;
    auto p = std::make_unique<PublishControlPacket>();
    // One more than 65535, the longest string that the two length bytes in front of a topic can
    // announce.
    p->topic_name.assign(65536, 'a');
    EXPECT_FALSE(serializer.serialize(std::move(p), buffer, length, ec));
    EXPECT_EQ(make_error_code(mqtt_error::string_length_violation), ec);
    // The length is checked before the buffer grows, so a refused packet leaves no half-written
    // bytes.
    EXPECT_TRUE(buffer.empty());
}

TEST(MqttErrorCategory, NamesAndMessages) {
    const auto& cat = mqtt_error_category();
    EXPECT_STREQ("mqtt_error", cat.name());
    EXPECT_EQ("Control packet length error", cat.message(11));
    EXPECT_EQ("Invalid control packet type", cat.message(1));
    EXPECT_EQ("Clean session not set for empty client id", cat.message(28));
    EXPECT_EQ("Receive maximum exceeded", cat.message(32));
    // 32 is the highest number checked above, so 33 lies just beyond it. 0 is no error in a
    // std::error_code, and this category has no text for it either.
    for (int bad : {0, 33, -1}) {
        try {
            (void)cat.message(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("unknown error code", e.what());
        }
    }
    // Error categories are compared by address, so two instances would make equal codes unequal.
    EXPECT_EQ(&cat, &mqtt_error_category());
}

TEST(ControlPacketType, PrintsNamesAndNothingForOtherValues) {
    std::ostringstream os;
    // A value that is no packet type prints nothing and does not fail the stream, hence the two
    // bars side by side.
    os << ControlPacketType::PingReq << "|" << ControlPacketType::Reserved << "|"
       << static_cast<ControlPacketType>(0x11) << "|";
    EXPECT_EQ("pingreq|reserved||", os.str());
}

TEST(TopicFilter, SortsByTopicThenQos) {
    // The two filters for a/b start with the higher QoS first, so an order by topic alone would
    // not have to swap them. The shorter topic a sorts before a/b, being its prefix.
    std::vector<TopicFilter> f{{"a/b", QoSLevel::AtLeastOnce},
                               {"a/b", QoSLevel::AtMostOnce},
                               {"a", QoSLevel::AtLeastOnce}};
    std::sort(f.begin(), f.end());
    EXPECT_EQ("a", f[0].topic);
    EXPECT_EQ(QoSLevel::AtMostOnce, f[1].qos);
    EXPECT_EQ(QoSLevel::AtLeastOnce, f[2].qos);
}

} // namespace
