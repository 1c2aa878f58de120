/*
 * Builds MQTT packets byte by byte for tests, and turns parsed packets and handler calls back into
 * text that a test can compare. The generators join small byte helpers into a body, and packet()
 * puts the first byte and the computed length in front, so no generator states a length itself.
 * They check nothing: a forbidden flag or QoS value reaches the bytes as given. In the other
 * direction describe() writes one line per packet, and FakeHandler collects such lines, with those
 * for its other calls, under a mutex until take() fetches them.
 */
#pragma once

#include "mqtt_control_packet.h"
#include "mqtt_processor.h"

#include <cstdint>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace mqtt_test {

using Bytes = std::vector<std::uint8_t>;

// Bytes is an alias of a std::vector, so argument-dependent lookup does not find this operator:
// code outside mqtt_test needs a using declaration or directive. The left operand is taken by
// value, so a chain of + extends one temporary instead of copying it at each step.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Raw bytes of a text (no length prefix).
inline Bytes raw(const std::string& s) { return Bytes(s.begin(), s.end()); }

// MQTT string: two length bytes and the text.
inline Bytes str(const std::string& s) {
    // High byte first: 300 characters give 0x01 0x2C. The prefix holds 16 bits, so the text must
    // not be longer than 65535 bytes.
    Bytes b{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size() & 0xFF)};
    return b + raw(s);
}

// Seven bits per byte, lowest group first, with 0x80 meaning that another byte follows: 300 is 44
// + 2 * 128 and becomes 0xAC 0x02. The do loop runs once even for 0, which must still give one
// 0x00 byte.
inline Bytes remaining_length(std::size_t n) {
    Bytes out;
    do {
        auto d = static_cast<std::uint8_t>(n % 128);
        n /= 128;
        if (n > 0) {
            d |= 0x80;
        }
        out.push_back(d);
    } while (n > 0);
    return out;
}

// The length counts the body alone, not the first byte or the length bytes themselves.
inline Bytes packet(std::uint8_t first, const Bytes& body) {
    return Bytes{first} + remaining_length(body.size()) + body;
}

// Flags and texts are independent. The generators write a text only when its flag bit is set: a
// user name without 0x80 is left out, and a set bit with an empty text gives a zero length prefix.
struct ConnectFields {
    ConnectFields(std::string id = "c1", std::uint8_t f = 0x02, std::uint16_t ka = 60,
                  std::string wt = "", std::string wm = "", std::string user = "",
                  std::string pw = "")
        : client_id(std::move(id)), flags(f), keep_alive(ka), will_topic(std::move(wt)),
          will_message(std::move(wm)), user_name(std::move(user)), password(std::move(pw)) {}

    std::string client_id;
    std::uint8_t flags; // 0x02: clean session
    std::uint16_t keep_alive;
    std::string will_topic, will_message, user_name, password;
};

// Protocol level 4. The default fields give a 14-byte body (6 for the name, 4 for level, flags and
// keep alive, 4 for "c1"), so the packet starts with 0x10 0x0E.
inline Bytes gen_connect(const ConnectFields& f = {}) {
    Bytes body = str("MQTT") + Bytes{0x04, f.flags, static_cast<std::uint8_t>(f.keep_alive >> 8),
                                     static_cast<std::uint8_t>(f.keep_alive & 0xFF)} +
                 str(f.client_id);
    // Nothing in the payload names its fields; a parser tells them apart by the flags and this
    // fixed order: will topic, will message, user name, password.
    if (f.flags & 0x04) {
        body = body + str(f.will_topic) + str(f.will_message);
    }
    if (f.flags & 0x80) {
        body = body + str(f.user_name);
    }
    if (f.flags & 0x40) {
        body = body + str(f.password);
    }
    return packet(0x10, body);
}

// QoS goes into bits 1 and 2, and extra_flags is ORed in for dup (0x08) and retain (0x01): QoS 1
// with 0x08 gives 0x3A.
inline Bytes gen_publish(const std::string& topic, const std::string& payload, int qos = 0,
                         std::uint16_t id = 1, std::uint8_t extra_flags = 0) {
    Bytes body = str(topic);
    // At QoS 0 the id argument is ignored, and the payload follows the topic directly. The payload
    // has no length of its own: it ends where the packet ends.
    if (qos > 0) {
        body = body + Bytes{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    }
    body = body + raw(payload);
    return packet(static_cast<std::uint8_t>(0x30 | (qos << 1) | extra_flags), body);
}

// An MQTT 5 property block: its length, then the properties.
inline Bytes props(const Bytes& block = {}) { return remaining_length(block.size()) + block; }
inline Bytes u16(std::uint16_t v) {
    return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}
inline Bytes u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)) + u16(v & 0xFFFF); }

// An MQTT 5 CONNECT: `properties` is the whole block (props(...)); will properties, will topic
// and will message follow the client id when flag 0x04 is set.
inline Bytes gen_connect5(const ConnectFields& f = {}, const Bytes& properties = props(),
                          const Bytes& will_properties = props()) {
    // Even an empty property block takes one byte, 0x00, which props() supplies. With an empty
    // Bytes instead, the first length byte of the client id would stand where the property length
    // is read.
    Bytes body = str("MQTT") + Bytes{0x05, f.flags} + u16(f.keep_alive) + properties +
                 str(f.client_id);
    if (f.flags & 0x04) {
        body = body + will_properties + str(f.will_topic) + str(f.will_message);
    }
    if (f.flags & 0x80) {
        body = body + str(f.user_name);
    }
    if (f.flags & 0x40) {
        body = body + str(f.password);
    }
    return packet(0x10, body);
}

// The property block is written at QoS 0 too, after the id if there is one. Dup and retain stay 0
// here.
inline Bytes gen_publish5(const std::string& topic, const std::string& payload, int qos = 0,
                          std::uint16_t id = 1, const Bytes& properties = props()) {
    Bytes body = str(topic);
    if (qos > 0) {
        body = body + u16(id);
    }
    body = body + properties + raw(payload);
    return packet(static_cast<std::uint8_t>(0x30 | (qos << 1)), body);
}

inline std::string hex(const Bytes& b) {
    std::ostringstream os;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // The cast to int makes the byte print as a number, not a character. setw holds for one
        // output only and is therefore set again for each byte, after the separator: 0x0A 0xFF
        // gives "0a ff".
        os << (i ? " " : "") << std::hex << std::setw(2) << std::setfill('0') << int(b[i]);
    }
    return os.str();
}

// Canonical one-line text of a packet, so a test can compare what was parsed with a table row.
inline std::string describe(const vesk::mqtt::ControlPacket& p) {
    using namespace vesk::mqtt;
    std::ostringstream os;
    os << p.type;
    switch (p.type) {
    case ControlPacketType::Connect: {
        // The casts in this switch are unchecked: p.type must agree with the real class of the
        // packet.
        const auto& c = static_cast<const ConnectControlPacket&>(p);
        os << " clean=" << c.clean_session << " will=" << c.will_flag
           << " will_qos=" << int(c.will_qos) << " will_retain=" << c.will_retain
           << " ka=" << c.keep_alive << " id=" << c.client_id;
        if (c.will_flag) {
            os << " will_topic=" << c.will_topic << " will_message=" << c.will_message;
        }
        if (c.user_name_flag) {
            os << " user=" << c.user_name;
        }
        if (c.password_flag) {
            os << " password=" << c.password;
        }
        // Fields at their usual value are left out of the line, so a row for an older protocol
        // level needs no level text.
        if (c.protocol_level == 5) {
            os << " level=5";
        }
        if (c.has_authentication_method) {
            os << " auth=1";
        }
        if (c.maximum_packet_size != 0) {
            os << " max_packet=" << c.maximum_packet_size;
        }
        break;
    }
    case ControlPacketType::ConnAck: {
        const auto& c = static_cast<const ConnAckControlPacket&>(p);
        os << " flags=" << c.acknowledge_flags << " rc=" << c.return_code;
        if (c.v5) {
            os << " props=" << hex(c.properties);
        }
        break;
    }
    case ControlPacketType::Publish: {
        const auto& c = static_cast<const PublishControlPacket&>(p);
        os << " qos=" << int(c.qos) << " dup=" << c.dup << " retain=" << c.retain
           << " topic=" << c.topic_name;
        if (c.qos != QoSLevel::AtMostOnce) {
            os << " id=" << c.packet_identifier;
        }
        os << " payload=" << std::string(c.payload.begin(), c.payload.end());
        if (c.topic_alias != 0) {
            os << " alias=" << c.topic_alias;
        }
        if (c.payload_format_indicator != 0) {
            os << " pfi=" << int(c.payload_format_indicator);
        }
        break;
    }
    case ControlPacketType::Unsubscribe:
    case ControlPacketType::Subscribe: {
        // Both types are read through the same class, so an UNSUBSCRIBE line also shows a QoS
        // number after each filter.
        const auto& c = static_cast<const SubscribeControlPacket&>(p);
        os << " id=" << c.packet_identifier;
        for (const auto& f : c.topic_filters) {
            os << " " << f.topic << ":" << int(f.qos);
        }
        break;
    }
    case ControlPacketType::UnsubAck:
    case ControlPacketType::SubAck: {
        const auto& c = static_cast<const SubAckControlPacket&>(p);
        os << " id=" << c.packet_identifier;
        for (auto q : c.return_codes) {
            os << " " << int(q);
        }
        if (c.v5) {
            os << " v5";
        }
        break;
    }
    case ControlPacketType::PubAck:
    case ControlPacketType::PubRec:
    case ControlPacketType::PubRel:
    case ControlPacketType::PubComp: {
        const auto& c = static_cast<const PubackControlPacket&>(p);
        os << " id=" << c.packet_identifier;
        if (c.v5) {
            os << " v5 rc=" << int(c.reason_code);
        }
        break;
    }
    case ControlPacketType::Disconnect: {
        const auto& c = static_cast<const DisconnectControlPacket&>(p);
        if (c.v5) {
            os << " rc=" << int(c.reason_code);
        }
        break;
    }
    default:
        break;
    }
    return os.str();
}

// Records every IHandler call as a line of text, in order. Thread-safe.
class FakeHandler : public MQTTProcessor::IHandler {
  public:
    // The packet is turned into text and destroyed on return; the pointer must not be null.
    void add_send_packet(std::unique_ptr<vesk::mqtt::ControlPacket> p) override {
        record("send " + describe(*p));
    }
    void on_connect_packet(const MQTTConnectInfo& info) override {
        record("on_connect id=" + info.client_id + " user=" + info.user_name +
               " password=" + info.password + " clean=" + std::to_string(info.clean_session));
    }
    void on_disconnect_packet() override { record("on_disconnect"); }
    void on_publish_failed() override { record("on_publish_failed"); }
    void do_send_conn_ack(const std::string& id, EnumConnectResponse r) override {
        record("connack id=" + id + " response=" + std::to_string(static_cast<int>(r)));
    }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // The move leaves the list empty, so each call returns just what was recorded since the
        // one before.
        return std::move(events);
    }
    // Callers build the text before the lock is taken, so the order of lines is the order in which
    // threads got the mutex.
    void record(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }

  private:
    std::mutex mutex;
    std::vector<std::string> events;
};

} // namespace mqtt_test
