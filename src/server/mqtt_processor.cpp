#include "mqtt_processor.h"

#include "diagnostics.h"
#include "mqtt_error.h"
#include "params.h"

#include <algorithm>
#include <boost/numeric/conversion/cast.hpp>
#include <cerrno>
#include <mosquitto.h>
#include <stdexcept>

using namespace vesk::mqtt;

namespace {

constexpr const char* TAG = "MQTTProcessor";

// The longest CONNECT body MQTT 3.1.1 allows: protocol name (2 + 4), level, flags, Keep Alive
// (2), then at most five strings of 2 + 65535 bytes (client identifier, Will Topic, Will Message,
// user name, password).
constexpr std::uint32_t MAX_CONNECT_REMAINING_LENGTH = 2 + 4 + 1 + 1 + 2 + 5 * (2 + 65535);

void validate_utf8(const std::string& text) {
    const int length = boost::numeric_cast<int>(text.size());
    if (mosquitto_validate_utf8(text.data(), length) == MOSQ_ERR_MALFORMED_UTF8) {
        throw MQTTSessionCloseException(mqtt_error::malformed_control_packet);
    }
}

} // namespace

MQTTProcessor::MQTTProcessor(const IMQTTEndpoint::ConnectListener& connect_listener_,
                             const IMQTTEndpoint::DisconnectListener& disconnect_listener_,
                             const IMQTTEndpoint::PublishListener& publish_listener_)
    : listeners(std::make_shared<const Listeners>(
          Listeners{connect_listener_, disconnect_listener_, publish_listener_})) {}

MQTTProcessor::MQTTProcessor(std::shared_ptr<const Listeners> listeners_)
    : listeners(listeners_ ? std::move(listeners_) : std::make_shared<const Listeners>()) {}

template <typename Parser> static Parser& ensure(std::unique_ptr<Parser>& parser) {
    if (!parser) {
        parser = std::make_unique<Parser>();
    }
    return *parser;
}

void MQTTProcessor::throw_parse_error(std::error_code ec) { throw ParseError(ec); }

void MQTTProcessor::reset_fixed_header() {
    parse_state = ParseState::FixedHeader;
    header_state = HeaderState::FirstByte;
    packet_type = ControlPacketType::Uninitialized;
    packet_flags = 0;
    remaining_length = 0;
    multiplier = 1;
    length_value = 0;
}

void MQTTProcessor::parse_first_byte(std::uint8_t b) {
    packet_type = static_cast<ControlPacketType>(b & 0xF0);
    packet_flags = static_cast<std::uint8_t>(b & 0x0F);
    std::error_code ec;
    switch (packet_type) {
    case ControlPacketType::Connect:
    case ControlPacketType::ConnAck:
    case ControlPacketType::PubAck:
    case ControlPacketType::PubRec:
    case ControlPacketType::PubComp:
    case ControlPacketType::SubAck:
    case ControlPacketType::UnsubAck:
    case ControlPacketType::PingReq:
    case ControlPacketType::PingResp:
    case ControlPacketType::Disconnect:
        if (packet_flags != 0) {
            ec = mqtt_error::connect_flag_not_zero;
        }
        break;
    case ControlPacketType::PubRel:
    case ControlPacketType::Subscribe:
    case ControlPacketType::Unsubscribe:
        if (packet_flags != 2) {
            ec = mqtt_error::connect_flag_not_zero;
        }
        break;
    case ControlPacketType::Publish:
        if ((b & 0x0E) == 0x08) {
            ec = mqtt_error::dup_flag_violation;
        } else if ((b & 0x06) == 0x06) {
            ec = mqtt_error::invalid_qos_level;
        }
        break;
    default:
        ec = mqtt_error::invalid_control_packet_type;
        break;
    }
    if (ec) {
        reset_fixed_header();
        throw_parse_error(ec);
    }
    // [MQTT-3.1.0-1]: the first packet must be a CONNECT. Refusing other kinds here, before their
    // Remaining Length is read, keeps an unauthenticated client from making the server buffer a
    // body. PINGREQ stays answered before CONNECT.
    if (!has_client_id && packet_type != ControlPacketType::Connect &&
        packet_type != ControlPacketType::PingReq) {
        const auto type = packet_type;
        reset_fixed_header();
        LOG_LINE(3, make_error_code(mqtt_error::control_packet_not_allowed),
                 "packet before CONNECT refused: " << type);
        throw MQTTSessionCloseException(mqtt_error::control_packet_not_allowed);
    }
    header_state = HeaderState::LengthBytes;
}

bool MQTTProcessor::parse_length_byte(std::uint8_t b) {
    length_value += static_cast<std::uint64_t>(b & 0x7F) * multiplier;
    if (multiplier > 2097152) { // a fifth length byte
        reset_fixed_header();
        throw_parse_error(mqtt_error::malformed_remaining_length);
    }
    multiplier *= 128;
    if (b & 0x80) {
        return false;
    }
    remaining_length = static_cast<std::uint32_t>(length_value);
    header_state = HeaderState::HeaderDone;
    switch (packet_type) {
    case ControlPacketType::Connect:
        // A CONNECT can be no longer than its fields allow; a larger announcement is refused
        // before anything of it is read.
        if (remaining_length > MAX_CONNECT_REMAINING_LENGTH) {
            reset_fixed_header();
            throw_parse_error(mqtt_error::control_packet_length_error);
        }
        if (!connect_parser) {
            connect_parser = std::make_unique<ConnectParser>(&create_client_id);
        }
        connect_parser->start(remaining_length);
        parse_state = ParseState::ConnectBody;
        return false;
    case ControlPacketType::ConnAck:
        ensure(connack_parser).start();
        parse_state = ParseState::ConnAckBody;
        return false;
    case ControlPacketType::Publish:
        ensure(publish_parser).start(packet_flags, remaining_length);
        parse_state = ParseState::PublishBody;
        return false;
    case ControlPacketType::Subscribe:
        ensure(subscribe_parser).start(remaining_length);
        parse_state = ParseState::SubscribeBody;
        return false;
    case ControlPacketType::SubAck:
        ensure(suback_parser).start(remaining_length);
        parse_state = ParseState::SubAckBody;
        return false;
    case ControlPacketType::PingReq:
    case ControlPacketType::PingResp:
    case ControlPacketType::Disconnect:
        return true;
    default:
        reset_fixed_header();
        throw_parse_error(mqtt_error::feature_not_implemented);
    }
}

std::size_t MQTTProcessor::bytes_to_packet_end() const {
    switch (parse_state) {
    case ParseState::FixedHeader:
    case ParseState::PacketReady:
        // Every packet has a type byte and at least one length byte.
        return header_state == HeaderState::FirstByte ? 2 : 1;
    case ParseState::ConnectBody:
        // A body shorter than its fields fails on the byte after it: that one byte is read.
        return std::max<std::size_t>(connect_parser->bytes_left(), 1);
    default:
        return 1;
    }
}

void MQTTProcessor::hand_over(const std::shared_ptr<IHandler>& handler,
                              std::unique_ptr<ControlPacket> packet) {
    parse_state = ParseState::PacketReady;
    packet->type = packet_type;
    packet->flags = packet_flags;
    packet->remaining_length = remaining_length;
    current_packet = std::move(packet);
    reset_fixed_header();
    DEBUG_TRACE(1, TAG, "Client sends " << current_packet->type);
    process_packet(handler, std::move(current_packet));
}

void MQTTProcessor::parse_data(const std::shared_ptr<IHandler>& handler, const unsigned char* data,
                               std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        switch (parse_state) {
        case ParseState::FixedHeader:
        case ParseState::PacketReady: {
            const std::uint8_t b = data[i++];
            if (header_state == HeaderState::FirstByte) {
                parse_first_byte(b);
            } else if (parse_length_byte(b)) {
                std::unique_ptr<ControlPacket> packet;
                switch (packet_type) {
                case ControlPacketType::PingReq:
                    packet = std::make_unique<PingReqControlPacket>();
                    break;
                case ControlPacketType::PingResp:
                    packet = std::make_unique<PingRespControlPacket>();
                    break;
                default:
                    packet = std::make_unique<DisconnectControlPacket>();
                    break;
                }
                const bool disconnect = packet_type == ControlPacketType::Disconnect;
                hand_over(handler, std::move(packet));
                if (disconnect && !has_client_id) {
                    // The session is closing: bytes after a DISCONNECT are discarded.
                    return;
                }
            }
            break;
        }
        case ParseState::ConnectBody:
            if (connect_parser->parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(connect_parser->error);
            }
            if (connect_parser->outcome == ParseOutcome::Complete) {
                auto connect =
                    std::make_unique<ConnectControlPacket>(std::move(connect_parser->packet));
                connect_parser.reset();
                hand_over(handler, std::move(connect));
            }
            break;
        case ParseState::ConnAckBody:
            if (connack_parser->parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(connack_parser->error);
            }
            if (connack_parser->outcome == ParseOutcome::Complete) {
                hand_over(handler, std::make_unique<ConnAckControlPacket>(
                                       std::move(connack_parser->packet)));
            }
            break;
        case ParseState::PublishBody:
            if (publish_parser->in_payload()) {
                i += publish_parser->parse_payload(data + i, size - i);
            } else if (publish_parser->parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(publish_parser->error);
            }
            if (publish_parser->outcome == ParseOutcome::Complete) {
                auto publish =
                    std::make_unique<PublishControlPacket>(std::move(publish_parser->packet));
                publish_parser.reset();
                hand_over(handler, std::move(publish));
            }
            break;
        case ParseState::SubscribeBody:
            if (subscribe_parser->parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(subscribe_parser->error);
            }
            if (subscribe_parser->outcome == ParseOutcome::Complete) {
                hand_over(handler, std::make_unique<SubscribeControlPacket>(
                                       std::move(subscribe_parser->packet)));
            }
            break;
        case ParseState::SubAckBody:
            if (suback_parser->parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(suback_parser->error);
            }
            if (suback_parser->outcome == ParseOutcome::Complete) {
                hand_over(handler,
                          std::make_unique<SubAckControlPacket>(std::move(suback_parser->packet)));
            }
            break;
        }
    }
}

void MQTTProcessor::process_packet(const std::shared_ptr<IHandler>& handler,
                                   std::unique_ptr<ControlPacket> packet) {
    if (!packet) {
        throw std::invalid_argument("packet ist null");
    }
    DEBUG_TRACE(2, TAG, "Received " << packet->type << " packet");
    switch (packet->type) {
    case ControlPacketType::Connect:
        process_connect_packet(handler, static_cast<const ConnectControlPacket&>(*packet));
        break;
    case ControlPacketType::Publish:
        process_publish_packet(handler, static_cast<const PublishControlPacket&>(*packet));
        break;
    case ControlPacketType::PingReq:
        handler->add_send_packet(std::make_unique<PingRespControlPacket>());
        break;
    case ControlPacketType::Disconnect:
        process_disconnect_packet(handler);
        break;
    case ControlPacketType::ConnAck:
    case ControlPacketType::SubAck:
    case ControlPacketType::UnsubAck:
    case ControlPacketType::PingResp:
        throw MQTTSessionCloseException(mqtt_error::control_packet_not_allowed);
    case ControlPacketType::PubAck:
    case ControlPacketType::PubRec:
    case ControlPacketType::PubRel:
    case ControlPacketType::PubComp:
    case ControlPacketType::Subscribe:
    case ControlPacketType::Unsubscribe:
        throw MQTTSessionCloseException(mqtt_error::feature_not_implemented);
    case ControlPacketType::Uninitialized:
    case ControlPacketType::Reserved:
        throw MQTTSessionCloseException(mqtt_error::invalid_control_packet_type);
    }
}

void MQTTProcessor::process_connect_packet(const std::shared_ptr<IHandler>& handler,
                                           const ConnectControlPacket& connect) {
    DEBUG_TRACE(1, TAG,
                "process_connect_packet(length = "
                    << connect.remaining_length
                    << ", protocol level = " << static_cast<int>(connect.protocol_level)
                    << ", keep alive = " << connect.keep_alive << " seconds"
                    << ", client ID = '" << connect.client_id << "')");
    if (has_client_id) {
        throw MQTTSessionCloseException(mqtt_error::duplicate_connect);
    }
    validate_utf8(connect.user_name);
    validate_utf8(connect.password);
    validate_utf8(connect.client_id);

    client_id = connect.client_id;
    has_client_id = true;
    keep_alive = connect.keep_alive;
    MQTTConnectInfo info{connect.client_id, connect.user_name, connect.password,
                         connect.clean_session};
    handler->on_connect_packet(info);
    if (listeners->connect_listener) {
        listeners->connect_listener(
            info, [handler, id = connect.client_id](EnumConnectResponse response) {
                handler->do_send_conn_ack(id, response);
            });
    } else {
        handler->do_send_conn_ack(connect.client_id, EnumConnectResponse::Accepted);
    }
}

metrics::EndpointCounters* MQTTProcessor::counters() const { return listeners->counters.get(); }

void MQTTProcessor::process_publish_packet(const std::shared_ptr<IHandler>& handler,
                                           const PublishControlPacket& publish) {
    DEBUG_TRACE(2, TAG, "Published on topic '" << publish.topic_name << "'");
    if (!has_client_id) {
        LOG_LINE(2, general_error_code(),
                 "internal error: processing PUBLISH message before CONNECT message handling is "
                 "finished");
        throw MQTTSessionCloseException(std::error_code(EINPROGRESS, std::generic_category()));
    }
    validate_utf8(publish.topic_name);
    const std::string id = client_id;
    metrics::EndpointCounters* counters = listeners->counters.get();
    auto done = make_mqtt_publish_listener_callback(handler, publish.qos, publish.packet_identifier,
                                                    counters);
    if (counters != nullptr) {
        metrics::add(counters->publishes_received);
    }
    if (listeners->publish_listener) {
        try {
            listeners->publish_listener(id, publish.topic_name, publish.payload, std::move(done));
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "publish failed: " << e.what());
        }
    } else {
        done(true);
    }
}

void MQTTProcessor::process_disconnect_packet(const std::shared_ptr<IHandler>& handler) {
    DEBUG_TRACE(1, TAG, "process_disconnect_packet()");
    if (!has_client_id) {
        return;
    }
    const std::string id = std::move(client_id);
    client_id.clear();
    has_client_id = false;
    handler->on_disconnect_packet();
    if (listeners->disconnect_listener) {
        listeners->disconnect_listener(id);
    }
}

std::function<void(bool)> MQTTProcessor::make_mqtt_publish_listener_callback(
    const std::shared_ptr<IHandler>& handler, QoSLevel qos, const std::uint16_t& packet_identifier,
    metrics::EndpointCounters* counters) {
    switch (qos) {
    case QoSLevel::AtMostOnce:
        if (counters == nullptr) {
            return [](bool) {};
        }
        // One pointer: kept in the callable's inline storage, no allocation.
        return [counters](bool ok) {
            if (!ok) {
                metrics::add(counters->publishes_failed);
            }
            // Last touch of the counters: the registry frees retired ones only after it.
            counters->publishes_completed.fetch_add(1, std::memory_order_release);
        };
    case QoSLevel::AtLeastOnce:
        return [handler, id = packet_identifier, counters](bool ok) {
            if (!ok) {
                // One message of one client: an error, not the process's end.
                LOG_LINE(2, general_error_code(), "DSA publish failed");
                if (counters != nullptr) {
                    metrics::add(counters->publishes_failed);
                }
                // The session closes before the PUBACK below can be written, so the client
                // never sees an acknowledgement for a message that was not delivered.
                handler->on_publish_failed();
            }
            handler->add_send_packet(std::make_unique<PubackControlPacket>(id));
            if (counters != nullptr) {
                counters->publishes_completed.fetch_add(1, std::memory_order_release);
            }
        };
    case QoSLevel::ExactlyOnce:
        LOG_LINE(2, general_error_code(),
                 "unsupported qos "
                     << "exactly once");
        throw MQTTSessionCloseException(std::error_code(EINVAL, std::generic_category()));
    case QoSLevel::Failure:
        LOG_LINE(2, general_error_code(),
                 "unsupported qos "
                     << "error");
        throw MQTTSessionCloseException(std::error_code(EINVAL, std::generic_category()));
    }
    throw std::logic_error("make_mqtt_publish_listener_callback");
}
