#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// MQTT 3.1.1 and 5 control packets as the embedded server parses and writes them. Packets are plain
// values without locking; one std::unique_ptr owns a packet at a time.
namespace vesk::mqtt {

// High nibble of the fixed header's first byte, kept in place.
enum class ControlPacketType : std::uint8_t {
    Uninitialized = 0x00,
    Connect = 0x10,
    ConnAck = 0x20,
    Publish = 0x30,
    PubAck = 0x40,
    PubRec = 0x50,
    PubRel = 0x60,
    PubComp = 0x70,
    Subscribe = 0x80,
    SubAck = 0x90,
    Unsubscribe = 0xA0,
    UnsubAck = 0xB0,
    PingReq = 0xC0,
    PingResp = 0xD0,
    Disconnect = 0xE0,
    Reserved = 0xF0,
};

// Prints "connect", "publish", ...; a value that is not one of the sixteen prints nothing.
std::ostream& operator<<(std::ostream& os, const ControlPacketType& type);

enum class QoSLevel : std::int32_t {
    AtMostOnce = 0,
    AtLeastOnce = 1,
    ExactlyOnce = 2,
    Failure = 0x80, // SUBACK failure return code
};

struct TopicFilter {
    std::string topic;
    QoSLevel qos = QoSLevel::AtMostOnce;
};

// By topic (bytewise), then by QoS.
bool operator<(const TopicFilter& a, const TopicFilter& b);
bool operator==(const TopicFilter& a, const TopicFilter& b);

class ControlPacket {
  public:
    explicit ControlPacket(ControlPacketType packet_type) : type(packet_type) {}
    virtual ~ControlPacket() = default;
    ControlPacket(const ControlPacket&) = default;
    ControlPacket& operator=(const ControlPacket&) = default;
    ControlPacket(ControlPacket&&) = default;
    ControlPacket& operator=(ControlPacket&&) = default;

    ControlPacketType type;
    std::uint8_t flags = 0;             // low nibble of the first byte as received
    std::uint32_t remaining_length = 0; // as received
};

class ConnectControlPacket : public ControlPacket {
  public:
    ConnectControlPacket() : ControlPacket(ControlPacketType::Connect) {}

    std::uint8_t protocol_level = 0;
    bool clean_session = false;
    bool will_flag = false;
    QoSLevel will_qos = QoSLevel::AtMostOnce;
    bool will_retain = false;
    bool password_flag = false;
    bool user_name_flag = false;
    std::uint16_t keep_alive = 0; // seconds
    std::string client_id;
    bool client_id_assigned = false; // the client sent none; client_id is a generated one
    std::string will_topic;
    std::string will_message; // any octets
    std::string user_name;
    std::string password; // any octets
    // MQTT 5 (protocol level 5) only.
    bool has_authentication_method = false;
    std::uint32_t maximum_packet_size = 0; // what the client accepts; 0: no limit
    std::uint32_t session_expiry_interval = 0; // seconds
    std::uint16_t receive_maximum = 0; // QoS 1 and 2 PUBLISHes it takes at once; 0: not given
};

class ConnAckControlPacket : public ControlPacket {
  public:
    ConnAckControlPacket() : ControlPacket(ControlPacketType::ConnAck) {}

    std::int32_t acknowledge_flags = 0; // bit 0: Session Present
    std::int32_t return_code = 0;       // the reason code in MQTT 5
    bool v5 = false;
    std::vector<std::uint8_t> properties; // MQTT 5: the encoded block, without its length
};

class PublishControlPacket : public ControlPacket {
  public:
    PublishControlPacket() : ControlPacket(ControlPacketType::Publish) {}

    bool dup = false;
    QoSLevel qos = QoSLevel::AtMostOnce;
    bool retain = false;
    std::string topic_name;
    std::uint16_t packet_identifier = 0; // QoS 1 and 2 only
    std::vector<std::uint8_t> payload;
    // MQTT 5 only.
    std::uint16_t topic_alias = 0; // 0: none
    std::uint8_t payload_format_indicator = 0;
    // Written as MQTT 5 (an empty property block follows the identifier).
    bool v5 = false;
};

// PUBACK; with another type also PUBREC, PUBREL and PUBCOMP (the same fields).
class PubackControlPacket : public ControlPacket {
  public:
    PubackControlPacket() : ControlPacket(ControlPacketType::PubAck) {}
    explicit PubackControlPacket(std::uint16_t id, bool v5_ = false, std::uint8_t reason = 0,
                                 ControlPacketType kind = ControlPacketType::PubAck)
        : ControlPacket(kind), packet_identifier(id), reason_code(reason), v5(v5_) {}

    std::uint16_t packet_identifier = 0;
    std::uint8_t reason_code = 0; // MQTT 5; written only when not 0
    bool v5 = false;
};

// SUBSCRIBE; with type Unsubscribe also UNSUBSCRIBE (filters with QoS 0). Filters in the order
// received.
class SubscribeControlPacket : public ControlPacket {
  public:
    SubscribeControlPacket() : ControlPacket(ControlPacketType::Subscribe) {}

    std::uint16_t packet_identifier = 0;
    std::vector<TopicFilter> topic_filters;
};

// SUBACK; with type UnsubAck also UNSUBACK (MQTT 3.1.1: no return codes are written for it).
class SubAckControlPacket : public ControlPacket {
  public:
    SubAckControlPacket() : ControlPacket(ControlPacketType::SubAck) {}

    std::uint16_t packet_identifier = 0;
    std::vector<QoSLevel> return_codes; // reason codes in MQTT 5
    bool v5 = false;
};

class PingReqControlPacket : public ControlPacket {
  public:
    PingReqControlPacket() : ControlPacket(ControlPacketType::PingReq) {}
};

class PingRespControlPacket : public ControlPacket {
  public:
    PingRespControlPacket() : ControlPacket(ControlPacketType::PingResp) {}
};

class DisconnectControlPacket : public ControlPacket {
  public:
    DisconnectControlPacket() : ControlPacket(ControlPacketType::Disconnect) {}
    // The server's MQTT 5 DISCONNECT with a reason code; also what a client's MQTT 5 DISCONNECT
    // carried.
    explicit DisconnectControlPacket(std::uint8_t reason)
        : ControlPacket(ControlPacketType::Disconnect), reason_code(reason), v5(true) {}

    std::uint8_t reason_code = 0;
    bool v5 = false;
    // A client's MQTT 5 DISCONNECT that sets a new Session Expiry Interval.
    std::optional<std::uint32_t> session_expiry;
};

} // namespace vesk::mqtt
