/*
 * Gives packet types a printable name for streams, and topic filters an ordering and an equality
 * that both rest on topic and QoS.
 */
#include "mqtt_control_packet.h"

#include <tuple>

namespace vesk::mqtt {

std::ostream& operator<<(std::ostream& os, const ControlPacketType& type) {
    switch (type) {
    case ControlPacketType::Uninitialized: return os << "uninitialized";
    case ControlPacketType::Connect: return os << "connect";
    case ControlPacketType::ConnAck: return os << "connack";
    case ControlPacketType::Publish: return os << "publish";
    case ControlPacketType::PubAck: return os << "puback";
    case ControlPacketType::PubRec: return os << "pubrec";
    case ControlPacketType::PubRel: return os << "pubrel";
    case ControlPacketType::PubComp: return os << "pubcomp";
    case ControlPacketType::Subscribe: return os << "subscribe";
    case ControlPacketType::SubAck: return os << "suback";
    case ControlPacketType::Unsubscribe: return os << "unsubscribe";
    case ControlPacketType::UnsubAck: return os << "unsuback";
    case ControlPacketType::PingReq: return os << "pingreq";
    case ControlPacketType::PingResp: return os << "pingresp";
    case ControlPacketType::Disconnect: return os << "disconnect";
    case ControlPacketType::Reserved: return os << "reserved";
    }
    // Reached only by a value outside the enumerators, such as 0x35, a PUBLISH first byte with its
    // flag bits still set.
    return os;
}

bool operator<(const TopicFilter& a, const TopicFilter& b) {
    // The tuples hold references, so no string is copied; ("a", QoS 2) sorts before ("b", QoS 0).
    return std::tie(a.topic, a.qos) < std::tie(b.topic, b.qos);
}

bool operator==(const TopicFilter& a, const TopicFilter& b) {
    // Must compare the same fields as operator<, so that two filters are equal exactly when
    // neither sorts before the other.
    return a.topic == b.topic && a.qos == b.qos;
}

} // namespace vesk::mqtt
