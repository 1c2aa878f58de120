#include "mqtt_serializer.h"

#include "mqtt_error.h"
#include "mqtt_properties.h"

namespace vesk::mqtt {
namespace {

constexpr std::size_t MAX_STRING_LENGTH = 65535;
constexpr std::uint64_t MAX_REMAINING_LENGTH = 268435455;

std::size_t remaining_length_bytes(std::uint64_t value) {
    return variable_byte_integer_size(static_cast<std::uint32_t>(value));
}

void put_byte(std::vector<std::uint8_t>& buffer, std::size_t& pos, std::uint8_t b) {
    buffer[pos++] = b;
}

void put_u16(std::vector<std::uint8_t>& buffer, std::size_t& pos, std::uint16_t v) {
    buffer[pos++] = static_cast<std::uint8_t>(v >> 8);
    buffer[pos++] = static_cast<std::uint8_t>(v & 0xFF);
}

void put_remaining_length(std::vector<std::uint8_t>& buffer, std::size_t& pos,
                          std::uint64_t value) {
    do {
        auto digit = static_cast<std::uint8_t>(value % 128);
        value /= 128;
        if (value > 0) {
            digit |= 0x80;
        }
        buffer[pos++] = digit;
    } while (value > 0);
}

bool fits(const std::string& s) { return s.size() <= MAX_STRING_LENGTH; }

} // namespace

void StringEncoder::encode(const std::string& text, std::vector<std::uint8_t>& buffer,
                           std::size_t& position) {
    put_u16(buffer, position, static_cast<std::uint16_t>(text.size()));
    for (char c : text) {
        buffer[position++] = static_cast<std::uint8_t>(c);
    }
}

bool Serializer::serialize(std::unique_ptr<ControlPacket> packet,
                           std::vector<std::uint8_t>& buffer, std::size_t& length,
                           std::error_code& ec) const {
    if (!packet) {
        ec = mqtt_error::invalid_control_packet_type;
        return false;
    }
    std::uint8_t first_byte = 0;
    std::uint64_t remaining = 0;
    bool strings_fit = true;

    switch (packet->type) {
    case ControlPacketType::Connect: {
        const auto& p = static_cast<const ConnectControlPacket&>(*packet);
        first_byte = 0x10;
        remaining = 12 + p.client_id.size();
        strings_fit = fits(p.client_id);
        if (p.will_flag) {
            remaining += 4 + p.will_topic.size() + p.will_message.size();
            strings_fit = strings_fit && fits(p.will_topic) && fits(p.will_message);
        }
        if (p.user_name_flag) {
            remaining += 2 + p.user_name.size();
            strings_fit = strings_fit && fits(p.user_name);
        }
        if (p.password_flag) {
            remaining += 2 + p.password.size();
            strings_fit = strings_fit && fits(p.password);
        }
        break;
    }
    case ControlPacketType::ConnAck: {
        const auto& p = static_cast<const ConnAckControlPacket&>(*packet);
        first_byte = 0x20;
        remaining = 2;
        if (p.v5) {
            const auto n = static_cast<std::uint32_t>(p.properties.size());
            remaining += variable_byte_integer_size(n) + n;
        }
        break;
    }
    case ControlPacketType::Publish: {
        const auto& p = static_cast<const PublishControlPacket&>(*packet);
        const auto qos = static_cast<std::uint8_t>(static_cast<int>(p.qos) & 0x03);
        first_byte = static_cast<std::uint8_t>(0x30 | (p.dup && qos > 0 ? 0x08 : 0) | (qos << 1) |
                                               (p.retain ? 0x01 : 0));
        remaining = 2 + p.topic_name.size() + (qos > 0 ? 2 : 0) + (p.v5 ? 1 : 0) + p.payload.size();
        strings_fit = fits(p.topic_name);
        break;
    }
    case ControlPacketType::PubAck:
    case ControlPacketType::PubRec:
    case ControlPacketType::PubRel:
    case ControlPacketType::PubComp: {
        const auto& p = static_cast<const PubackControlPacket&>(*packet);
        first_byte = static_cast<std::uint8_t>(packet->type);
        if (packet->type == ControlPacketType::PubRel) {
            first_byte |= 0x02;
        }
        // MQTT 5: a reason code of 0 without properties may be left out.
        remaining = p.v5 && p.reason_code != 0 ? 3 : 2;
        break;
    }
    case ControlPacketType::Subscribe: {
        const auto& p = static_cast<const SubscribeControlPacket&>(*packet);
        first_byte = 0x82;
        remaining = 2;
        for (const auto& f : p.topic_filters) {
            remaining += 3 + f.topic.size();
            strings_fit = strings_fit && fits(f.topic);
        }
        break;
    }
    case ControlPacketType::SubAck:
    case ControlPacketType::UnsubAck: {
        const auto& p = static_cast<const SubAckControlPacket&>(*packet);
        first_byte = static_cast<std::uint8_t>(packet->type);
        remaining = 2;
        if (p.v5) {
            remaining += 1 + p.return_codes.size(); // an empty property block
        } else if (packet->type == ControlPacketType::SubAck) {
            remaining += p.return_codes.size();
        }
        break;
    }
    case ControlPacketType::PingResp:
        first_byte = 0xD0;
        break;
    case ControlPacketType::Disconnect: {
        const auto& p = static_cast<const DisconnectControlPacket&>(*packet);
        first_byte = 0xE0;
        // MQTT 5: the reason code alone; 0 (normal disconnection) may be left out.
        remaining = p.v5 && p.reason_code != 0 ? 1 : 0;
        break;
    }
    case ControlPacketType::Unsubscribe:
    case ControlPacketType::PingReq:
        ec = mqtt_error::feature_not_implemented;
        return false;
    default:
        ec = mqtt_error::invalid_control_packet_type;
        return false;
    }
    if (!strings_fit) {
        ec = mqtt_error::string_length_violation;
        return false;
    }
    if (remaining > MAX_REMAINING_LENGTH) {
        ec = mqtt_error::control_packet_length_error;
        return false;
    }

    const std::size_t total = 1 + remaining_length_bytes(remaining) + remaining;
    if (buffer.size() < total) {
        buffer.resize(total);
    }
    std::size_t pos = 0;
    put_byte(buffer, pos, first_byte);
    put_remaining_length(buffer, pos, remaining);

    switch (packet->type) {
    case ControlPacketType::Connect: {
        const auto& p = static_cast<const ConnectControlPacket&>(*packet);
        StringEncoder::encode("MQTT", buffer, pos);
        put_byte(buffer, pos, 0x04);
        std::uint8_t connect_flags = 0;
        connect_flags |= p.user_name_flag ? 0x80 : 0;
        connect_flags |= p.password_flag ? 0x40 : 0;
        connect_flags |= p.will_retain ? 0x20 : 0;
        connect_flags |= static_cast<std::uint8_t>((static_cast<int>(p.will_qos) & 0x03) << 3);
        connect_flags |= p.will_flag ? 0x04 : 0;
        connect_flags |= p.clean_session ? 0x02 : 0;
        put_byte(buffer, pos, connect_flags);
        put_u16(buffer, pos, p.keep_alive);
        StringEncoder::encode(p.client_id, buffer, pos);
        if (p.will_flag) {
            StringEncoder::encode(p.will_topic, buffer, pos);
            StringEncoder::encode(p.will_message, buffer, pos);
        }
        if (p.user_name_flag) {
            StringEncoder::encode(p.user_name, buffer, pos);
        }
        if (p.password_flag) {
            StringEncoder::encode(p.password, buffer, pos);
        }
        break;
    }
    case ControlPacketType::ConnAck: {
        const auto& p = static_cast<const ConnAckControlPacket&>(*packet);
        put_byte(buffer, pos, static_cast<std::uint8_t>(p.acknowledge_flags & 0xFF));
        put_byte(buffer, pos, static_cast<std::uint8_t>(p.return_code & 0xFF));
        if (p.v5) {
            std::vector<std::uint8_t> prefix;
            append_variable_byte_integer(prefix, static_cast<std::uint32_t>(p.properties.size()));
            for (auto b : prefix) {
                put_byte(buffer, pos, b);
            }
            for (auto b : p.properties) {
                put_byte(buffer, pos, b);
            }
        }
        break;
    }
    case ControlPacketType::Publish: {
        // Commands to clients: QoS, DUP and RETAIN as the packet says; no properties.
        const auto& p = static_cast<const PublishControlPacket&>(*packet);
        StringEncoder::encode(p.topic_name, buffer, pos);
        if ((static_cast<int>(p.qos) & 0x03) > 0) {
            put_u16(buffer, pos, p.packet_identifier);
        }
        if (p.v5) {
            put_byte(buffer, pos, 0x00);
        }
        for (auto b : p.payload) {
            buffer[pos++] = b;
        }
        break;
    }
    case ControlPacketType::PubAck:
    case ControlPacketType::PubRec:
    case ControlPacketType::PubRel:
    case ControlPacketType::PubComp: {
        const auto& p = static_cast<const PubackControlPacket&>(*packet);
        put_u16(buffer, pos, p.packet_identifier);
        if (remaining == 3) {
            put_byte(buffer, pos, p.reason_code);
        }
        break;
    }
    case ControlPacketType::Subscribe: {
        const auto& p = static_cast<const SubscribeControlPacket&>(*packet);
        put_u16(buffer, pos, p.packet_identifier);
        for (const auto& f : p.topic_filters) {
            StringEncoder::encode(f.topic, buffer, pos);
            put_byte(buffer, pos, static_cast<std::uint8_t>(static_cast<int>(f.qos) & 0xFF));
        }
        break;
    }
    case ControlPacketType::SubAck:
    case ControlPacketType::UnsubAck: {
        const auto& p = static_cast<const SubAckControlPacket&>(*packet);
        put_u16(buffer, pos, p.packet_identifier);
        if (p.v5) {
            put_byte(buffer, pos, 0x00);
        } else if (packet->type == ControlPacketType::UnsubAck) {
            break;
        }
        for (auto rc : p.return_codes) {
            put_byte(buffer, pos, static_cast<std::uint8_t>(static_cast<int>(rc) & 0xFF));
        }
        break;
    }
    case ControlPacketType::Disconnect:
        if (remaining == 1) {
            put_byte(buffer, pos, static_cast<const DisconnectControlPacket&>(*packet).reason_code);
        }
        break;
    default:
        break;
    }
    length = total;
    return true;
}

} // namespace vesk::mqtt
