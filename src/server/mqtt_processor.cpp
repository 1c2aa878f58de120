/*
 * Turns the byte stream of one MQTT connection into control packets and acts on them. parse_data
 * reads the fixed header itself, lets a body parser chosen by packet type collect the rest, and
 * passes the finished packet through hand_over to process_packet, which calls the listeners, the
 * command hub or the handler that queues answers. The session state set by CONNECT (client id,
 * protocol level, persistence) decides how later packets are read and answered. Room for a body is
 * taken from a payload budget before the body is read; when there is none, parse_data stops until
 * take_reservation is called. Errors leave as exceptions: ParseError for bytes that break the
 * format, mostly MQTTSessionCloseException for packets that are refused.
 */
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

constexpr const char* PROCESSOR_TAG = "MQTTProcessor";

// The longest CONNECT body accepted: protocol name (2 + 4), level, flags, Keep Alive (2), at
// most five strings of 2 + 65535 bytes (client identifier, Will Topic, Will Message, user name,
// password), and for MQTT 5 two property blocks (CONNECT and Will) of up to 4 + 65535 bytes each.
constexpr std::uint32_t MAX_CONNECT_REMAINING_LENGTH =
    2 + 4 + 1 + 1 + 2 + 5 * (2 + 65535) + 2 * (4 + 65535);

// Ends the session on text that is reported as malformed UTF-8; other results of the library call
// pass. The numeric_cast throws instead of wrapping if the size does not fit the int the library
// expects.
void validate_utf8(const std::string& text) {
    const int length = boost::numeric_cast<int>(text.size());
    if (mosquitto_validate_utf8(text.data(), length) == MOSQ_ERR_MALFORMED_UTF8) {
        throw MQTTSessionCloseException(mqtt_error::malformed_control_packet);
    }
}

} // namespace

// Members of Listeners beyond these three keep their default values, so a processor built this way
// has no more than the three callbacks set.
MQTTProcessor::MQTTProcessor(const IMQTTEndpoint::ConnectListener& connect_listener_,
                             const IMQTTEndpoint::DisconnectListener& disconnect_listener_,
                             const IMQTTEndpoint::PublishListener& publish_listener_)
    : listeners(std::make_shared<const Listeners>(
          Listeners{connect_listener_, disconnect_listener_, publish_listener_})) {}

// A null pointer is replaced by an empty Listeners, so the methods below dereference `listeners`
// without checking it. The object is const and shared, so several processors can use the same one.
MQTTProcessor::MQTTProcessor(std::shared_ptr<const Listeners> listeners_)
    : listeners(listeners_ ? std::move(listeners_) : std::make_shared<const Listeners>()) {}

// Returns the body parser for `state`, building it if the current one is of another kind. Each
// ParseState is paired with one parser class at the call sites; parser<Parser>() relies on that
// pairing, so the same state must not be used with two classes. The arguments are used for
// construction alone, so a reused parser does not see them, and the caller has to call start()
// either way.
template <typename Parser, typename... Args>
Parser& MQTTProcessor::use_parser(ParseState state, Args&&... args) {
    // Both tests are needed: body_parser.reset() leaves parser_state at its old value, so an equal
    // state does not prove that a parser exists.
    if (!body_parser || parser_state != state) {
        body_parser = std::make_unique<Parser>(std::forward<Args>(args)...);
        parser_state = state;
    }
    return parser<Parser>();
}

void MQTTProcessor::throw_parse_error(std::error_code ec) { throw ParseError(ec); }

// Prepares for the first byte of the next packet. It clears packet_type, packet_flags and
// remaining_length, so callers that still need one of them copy it first. The body parser and the
// budget counters are not touched.
void MQTTProcessor::reset_fixed_header() {
    parse_state = ParseState::FixedHeader;
    header_state = HeaderState::FirstByte;
    packet_type = ControlPacketType::Uninitialized;
    packet_flags = 0;
    remaining_length = 0;
    multiplier = 1;
    length_value = 0;
}

// Splits the first byte into type and flags and checks both. The type keeps its place in the upper
// four bits, so the enum values are unshifted: 0x82 gives type 0x80 and flags 2, a valid
// SUBSCRIBE.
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
    // These three types carry the fixed flag bits 0010, where the group above must have 0000.
    case ControlPacketType::PubRel:
    case ControlPacketType::Subscribe:
    case ControlPacketType::Unsubscribe:
        if (packet_flags != 2) {
            ec = mqtt_error::connect_flag_not_zero;
        }
        break;
    case ControlPacketType::Publish:
        // Bit 3 is DUP and bits 2 and 1 are the QoS. DUP with QoS 0 is refused: 0x38 and 0x39 both
        // leave 0x08 under the mask, while 0x3A (DUP with QoS 1) leaves 0x0A and passes. The next
        // test refuses both QoS bits set, as in 0x36.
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
        // Copied because the reset clears packet_type, which the log line still has to print.
        const auto type = packet_type;
        reset_fixed_header();
        LOG_LINE(3, make_error_code(mqtt_error::control_packet_not_allowed),
                 "packet before CONNECT refused: " << type);
        throw MQTTSessionCloseException(mqtt_error::control_packet_not_allowed, true);
    }
    header_state = HeaderState::LengthBytes;
}

// Takes one byte of the Remaining Length, lowest seven bits first; bit 7 says that another byte
// follows. Example: 0xC1 0x02 gives 65 * 1 + 2 * 128 = 321. Returns true when the packet can be
// handed over without reading a body. False means either that more length bytes are due or that a
// body parser was started; the caller tells these apart by header_state.
bool MQTTProcessor::parse_length_byte(std::uint8_t b) {
    // The multiplier is 1, 128, 16384 and 2097152 for the four allowed bytes. A continuation bit
    // in the fourth raises it to 268435456, which is caught here before the addition, so
    // length_value stays at or below 268,435,455 and cannot overflow.
    if (multiplier > 2097152) { // a fifth length byte
        reset_fixed_header();
        throw_parse_error(mqtt_error::malformed_remaining_length);
    }
    length_value += static_cast<std::uint32_t>(b & 0x7F) * multiplier;
    multiplier *= 128;
    if (b & 0x80) {
        return false;
    }
    remaining_length = length_value;
    header_state = HeaderState::HeaderDone;
    // A CONNECT can be no longer than its fields allow; a larger announcement is refused before
    // anything of it is read.
    if (packet_type == ControlPacketType::Connect &&
        remaining_length > MAX_CONNECT_REMAINING_LENGTH) {
        // MAX_CONNECT_REMAINING_LENGTH adds up to 10 + 327,685 + 131,078 = 458,773, so an
        // announcement of 458,774 bytes is the first to end here.
        reset_fixed_header();
        throw_parse_error(mqtt_error::control_packet_length_error);
    }
    // The endpoint's Max Packet Size, from the announcement alone: the body is never read.
    // 1 type byte, then one length byte per 7 bits of the announced length.
    std::uint64_t length_bytes = 1;
    // For a length of 321, m = 128 counts a second byte and m = 16384 ends the loop, so the packet
    // measures 1 + 2 + 321 = 324 bytes. A length of 127 needs one length byte, 128 needs two. The
    // sum is made in 64 bits and cannot wrap.
    for (std::uint64_t m = 128; m <= remaining_length; m *= 128) {
        ++length_bytes;
    }
    if (1 + length_bytes + remaining_length > listeners->max_packet_size) {
        reset_fixed_header();
        throw_parse_error(mqtt_error::packet_too_large);
    }
    // The level comes from the CONNECT handled earlier on this connection. The parsers are told
    // about it at their start because it decides whether a property block is expected.
    const bool v5 = is_v5();
    switch (packet_type) {
    case ControlPacketType::Connect:
        use_parser<ConnectParser>(ParseState::ConnectBody, &create_client_id)
            .start(remaining_length);
        parse_state = ParseState::ConnectBody;
        return false;
    // CONNACK and SUBACK are parsed although a client has no business sending them; process_packet
    // then refuses them with control_packet_not_allowed.
    case ControlPacketType::ConnAck:
        use_parser<ConnAckParser>(ParseState::ConnAckBody).start();
        parse_state = ParseState::ConnAckBody;
        return false;
    case ControlPacketType::Publish:
        use_parser<PublishParser>(ParseState::PublishBody)
            .start(packet_flags, remaining_length, v5);
        parse_state = ParseState::PublishBody;
        return false;
    case ControlPacketType::Subscribe:
    // One parser serves both kinds, since they differ in the options byte after each filter.
    // hand_over later stamps the packet with the real type, by which process_subscribe_packet
    // tells them apart.
    case ControlPacketType::Unsubscribe:
        use_parser<SubscribeParser>(ParseState::SubscribeBody)
            .start(remaining_length, v5, packet_type == ControlPacketType::Unsubscribe);
        parse_state = ParseState::SubscribeBody;
        return false;
    case ControlPacketType::SubAck:
        use_parser<SubAckParser>(ParseState::SubAckBody).start(remaining_length);
        parse_state = ParseState::SubAckBody;
        return false;
    case ControlPacketType::PubAck:
    case ControlPacketType::PubRec:
    case ControlPacketType::PubComp:
        if (!listeners->commands) {
            // Only answers to the server's own QoS 1 and 2 PUBLISHes, which are commands.
            reset_fixed_header();
            throw_parse_error(mqtt_error::feature_not_implemented);
        }
        [[fallthrough]];
    case ControlPacketType::PubRel:
        // A Packet Identifier, in MQTT 5 optionally a reason code and properties.
        use_parser<ShortBodyParser>(ParseState::ShortBody).start(remaining_length);
        parse_state = ParseState::ShortBody;
        return false;
    case ControlPacketType::Disconnect:
        if (v5 && remaining_length > 0) {
            // MQTT 5: a reason code and properties.
            use_parser<ShortBodyParser>(ParseState::ShortBody).start(remaining_length);
            parse_state = ParseState::ShortBody;
            return false;
        }
        return true;
    case ControlPacketType::PingReq:
    case ControlPacketType::PingResp:
        return true;
    default:
        reset_fixed_header();
        throw_parse_error(mqtt_error::feature_not_implemented);
    }
}

// Tells how many bytes can be read without running past the end of the current packet. It is a
// lower bound while the header is incomplete, because the length is not known yet; once a counted
// body has begun it is the number of bytes still announced.
std::size_t MQTTProcessor::bytes_to_packet_end() const {
    switch (parse_state) {
    case ParseState::FixedHeader:
    case ParseState::PacketReady:
        // Every packet has a type byte and at least one length byte.
        return header_state == HeaderState::FirstByte ? 2 : 1;
    // A body shorter than its fields fails on the byte after it: that one byte is read.
    case ParseState::ConnectBody:
    case ParseState::PublishBody:
    case ParseState::SubscribeBody:
    case ParseState::ShortBody:
        return std::max<std::size_t>(body_parser->bytes_left(), 1);
    // The CONNACK and SUBACK states land here and advance a byte at a time.
    default:
        return 1;
    }
}

// Asks the budget for the whole announced body before its first byte is read. It must run after
// parse_length_byte has set both parse_state and remaining_length, and before hand_over clears
// them. On success the bytes are held in body_reserved; on failure body_wanted is set, which makes
// parse_data stop.
void MQTTProcessor::reserve_body() {
    PayloadBudget* budget = payload_budget();
    // A CONNECT is bounded by its fields and read before anything else of the connection; kept
    // out of the budget so that a full budget never keeps clients from connecting.
    if (budget == nullptr || remaining_length == 0 || parse_state == ParseState::FixedHeader ||
        parse_state == ParseState::PacketReady || parse_state == ParseState::ConnectBody) {
        return;
    }
    if (auto reservation = budget->try_reserve(remaining_length)) {
        release_body_room();
        // detach() turns the reservation into a plain number, so nothing gives the room back
        // automatically from here on. It has to leave again through release_body_room or
        // hold_body_until_done, which wrap the number with adopt().
        body_reserved = static_cast<std::uint32_t>(reservation->detach());
    } else {
        body_wanted = remaining_length;
    }
}

// Gives back the room held for the current body. The counter is set to zero before the budget is
// called, so the same bytes are returned once however often this runs; with nothing held it does
// nothing.
void MQTTProcessor::release_body_room() {
    if (const std::uint32_t bytes = std::exchange(body_reserved, 0); bytes != 0) {
        if (PayloadBudget* budget = payload_budget()) {
            budget->adopt(bytes).release();
        }
    }
}

// Ends the wait begun by reserve_body: the caller got the room later and passes it in. Clearing
// body_wanted lets parse_data go on. The size is not compared with body_wanted, so the caller has
// to reserve that amount.
void MQTTProcessor::take_reservation(PayloadBudget::Reservation reservation) {
    release_body_room();
    // A body is at most 268,435,455 bytes.
    body_reserved = static_cast<std::uint32_t>(reservation.detach());
    body_wanted = 0;
}

// Drops the held room and also the wish for room, so nothing stays claimed for this processor and
// it no longer counts as waiting.
void MQTTProcessor::release_reservation() {
    release_body_room();
    body_wanted = 0;
}

// Moves the room of the current body from the processor into the completion callback, so it stays
// claimed while a listener still works on the payload. Emptying body_reserved here is what makes
// the release at the end of hand_over do nothing. Without a budget or a held body, `done` is
// returned unchanged.
IMQTTEndpoint::PublishDone MQTTProcessor::hold_body_until_done(IMQTTEndpoint::PublishDone done) {
    PayloadBudget* budget = payload_budget();
    if (body_reserved == 0 || budget == nullptr) {
        return done;
    }
    // Shared: a PublishDone is copyable. The room goes back when `done` runs, or when the last
    // copy is dropped uncalled.
    auto held = std::make_shared<PayloadBudget::Reservation>(
        budget->adopt(std::exchange(body_reserved, 0)));
    return [done = std::move(done), held = std::move(held)](PublishResult result) {
        // The room is returned before the acknowledgement is made, so a `done` that throws does
        // not keep it.
        held->release();
        done(result);
    };
}

// Completes a packet with its header fields and has it processed. The type set here decides which
// class process_packet casts to, so the packet passed in must be of the class that belongs to
// packet_type.
void MQTTProcessor::hand_over(const std::shared_ptr<IHandler>& handler,
                              std::unique_ptr<ControlPacket> packet) {
    parse_state = ParseState::PacketReady;
    packet->type = packet_type;
    packet->flags = packet_flags;
    packet->remaining_length = remaining_length;
    // The reset comes after the fields were copied and before processing, so the header state is
    // ready for the next packet even if a handler throws.
    reset_fixed_header();
    DEBUG_TRACE(1, PROCESSOR_TAG, "Client sends " << packet->type);
    process_packet(handler, std::move(packet));
    // Handled: the body's room goes back, unless a publish took it along to its `done`. (After
    // a throw the session releases it when it closes.)
    release_body_room();
}

// Consumes bytes and handles each packet as it completes; one call may handle several, or a part
// of one. Returns the number of bytes taken. If a body has to wait, that is less than `size`, and
// the caller must offer the rest again after take_reservation: with a 2-byte header at the start
// of a 100-byte chunk the result is 2. If the header ends the chunk, the result equals `size`
// although the body is waiting, so the return value alone does not show it.
std::size_t MQTTProcessor::parse_data(const std::shared_ptr<IHandler>& handler,
                                      const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        // Tested before every step, so not one body byte is taken without room. Further calls
        // return 0 until the wait is ended.
        if (body_wanted != 0) {
            return i; // the body waits for room in the payload budget
        }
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
                // parse_length_byte returns true for PINGREQ, PINGRESP and DISCONNECT alone, so
                // the default is the DISCONNECT without a body.
                default:
                    packet = std::make_unique<DisconnectControlPacket>();
                    break;
                }
                // Remembered now, because hand_over clears packet_type. After it, has_client_id is
                // false when process_disconnect_packet has ended the session.
                const bool disconnect = packet_type == ControlPacketType::Disconnect;
                hand_over(handler, std::move(packet));
                if (disconnect && !has_client_id) {
                    // The session is closing: bytes after a DISCONNECT are discarded.
                    return size;
                }
            } else if (header_state == HeaderState::HeaderDone) {
                reserve_body();
            }
            break;
        }
        case ParseState::ConnectBody:
            if (parser<ConnectParser>().parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(parser<ConnectParser>().error);
            }
            if (parser<ConnectParser>().outcome == ParseOutcome::Complete) {
                // The packet is moved out before the parser is destroyed, and the parser goes
                // before the packet is handled, so its buffers are not kept during the handling or
                // while the connection is idle. The PUBLISH and SUBSCRIBE cases follow the same
                // order.
                auto connect = std::make_unique<ConnectControlPacket>(
                    std::move(parser<ConnectParser>().packet));
                body_parser.reset();
                hand_over(handler, std::move(connect));
            }
            break;
        case ParseState::ConnAckBody:
            if (parser<ConnAckParser>().parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(parser<ConnAckParser>().error);
            }
            if (parser<ConnAckParser>().outcome == ParseOutcome::Complete) {
                hand_over(handler, std::make_unique<ConnAckControlPacket>(
                                       std::move(parser<ConnAckParser>().packet)));
            }
            break;
        case ParseState::PublishBody:
            // Topic, identifier and properties go through the parser byte by byte, the payload in
            // blocks. parse_payload stops at the end of the body, so bytes of a following packet
            // in the same chunk stay for the next round. Completion is tested after either branch.
            if (parser<PublishParser>().in_payload()) {
                i += parser<PublishParser>().parse_payload(data + i, size - i);
            } else if (parser<PublishParser>().parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(parser<PublishParser>().error);
            }
            if (parser<PublishParser>().outcome == ParseOutcome::Complete) {
                auto publish = std::make_unique<PublishControlPacket>(
                    std::move(parser<PublishParser>().packet));
                body_parser.reset();
                hand_over(handler, std::move(publish));
            }
            break;
        case ParseState::SubscribeBody:
            if (parser<SubscribeParser>().parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(parser<SubscribeParser>().error);
            }
            if (parser<SubscribeParser>().outcome == ParseOutcome::Complete) {
                auto subscribe = std::make_unique<SubscribeControlPacket>(
                    std::move(parser<SubscribeParser>().packet));
                body_parser.reset();
                hand_over(handler, std::move(subscribe));
            }
            break;
        case ParseState::ShortBody:
            if (parser<ShortBodyParser>().parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(parser<ShortBodyParser>().error);
            }
            if (parser<ShortBodyParser>().outcome == ParseOutcome::Complete) {
                complete_short_body(handler);
            }
            break;
        case ParseState::SubAckBody:
            if (parser<SubAckParser>().parse(data[i++]) == ParseOutcome::Failed) {
                throw_parse_error(parser<SubAckParser>().error);
            }
            if (parser<SubAckParser>().outcome == ParseOutcome::Complete) {
                hand_over(handler, std::make_unique<SubAckControlPacket>(
                                       std::move(parser<SubAckParser>().packet)));
            }
            break;
        }
    }
    return size;
}

// Dispatches by packet->type and casts to the matching class without a runtime check. Exceptions
// from the handlers pass through here and parse_data to the caller.
void MQTTProcessor::process_packet(const std::shared_ptr<IHandler>& handler,
                                   std::unique_ptr<ControlPacket> packet) {
    if (!packet) {
        throw std::invalid_argument("packet ist null");
    }
    DEBUG_TRACE(2, PROCESSOR_TAG, "Received " << packet->type << " packet");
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
        process_disconnect_packet(handler, static_cast<const DisconnectControlPacket&>(*packet));
        break;
    case ControlPacketType::Subscribe:
    case ControlPacketType::Unsubscribe:
        process_subscribe_packet(handler, static_cast<const SubscribeControlPacket&>(*packet));
        break;
    case ControlPacketType::ConnAck:
    case ControlPacketType::SubAck:
    case ControlPacketType::UnsubAck:
    case ControlPacketType::PingResp:
        throw MQTTSessionCloseException(mqtt_error::control_packet_not_allowed);
    case ControlPacketType::PubRel:
        process_pubrel_packet(handler, static_cast<const PubackControlPacket&>(*packet));
        break;
    case ControlPacketType::PubAck:
    case ControlPacketType::PubRec:
    case ControlPacketType::PubComp: {
        // Answers to commands (the parser takes them only with commands on).
        const auto& ack = static_cast<const PubackControlPacket&>(*packet);
        // acknowledge() tells whether the answer belongs to a command sent to this client; one
        // that does not is a protocol error and closes the session.
        if (!listeners->commands || !has_client_id ||
            !listeners->commands->acknowledge(listener_client_id(), packet->type,
                                              ack.packet_identifier)) {
            throw MQTTSessionCloseException(mqtt_error::control_packet_not_allowed);
        }
        break;
    }
    case ControlPacketType::Uninitialized:
    case ControlPacketType::Reserved:
        throw MQTTSessionCloseException(mqtt_error::invalid_control_packet_type);
    }
}

void MQTTProcessor::process_connect_packet(const std::shared_ptr<IHandler>& handler,
                                           const ConnectControlPacket& connect) {
    DEBUG_TRACE(1, PROCESSOR_TAG,
                "process_connect_packet(length = "
                    << connect.remaining_length
                    << ", protocol level = " << static_cast<int>(connect.protocol_level)
                    << ", keep alive = " << connect.keep_alive << " seconds"
                    << ", client ID = '" << connect.client_id << "')");
    // Tested before any member is changed, so a second CONNECT cannot replace the identity of the
    // running session. The UTF-8 checks also come before the assignments, so a CONNECT refused for
    // its text leaves has_client_id false.
    if (has_client_id) {
        throw MQTTSessionCloseException(mqtt_error::duplicate_connect);
    }
    validate_utf8(connect.user_name);
    validate_utf8(connect.password);
    validate_utf8(connect.client_id);

    // Kept once (the session reads it from other threads once the CONNECT is accepted); the
    // listeners see a session without a client id of its own as the empty id.
    client_id = connect.client_id;
    has_client_id = true;
    protocol_level = connect.protocol_level;
    client_id_assigned = connect.client_id_assigned;
    keep_alive = connect.keep_alive;
    // MQTT 5: the session outlives the connection while its expiry interval is not 0, whatever
    // Clean Start says; MQTT 3.1.1: exactly without Clean Session.
    // A session without a client id of its own is never kept: there is no id to find it by.
    persistent = !client_id_assigned &&
                 (is_v5() ? connect.session_expiry_interval > 0 : !connect.clean_session);
    if (const auto& store = listeners->session_store; store && !client_id_assigned) {
        if (connect.clean_session) {
            store->drop(client_id);
        } else if (auto kept = store->take(client_id)) {
            session_extras().qos2 = std::move(kept);
            session_present = true;
        }
    }
    if (const auto& hub = listeners->commands) {
        command_client = std::make_unique<CommandHub::ClientInfo>();
        command_client->client_id = listener_client_id();
        command_client->user_name = connect.user_name;
        command_client->v5 = is_v5();
        command_client->receive_maximum = connect.receive_maximum;
        command_client->maximum_packet_size = connect.maximum_packet_size;
        command_client->persistent = persistent;
        command_client->clean_start = connect.clean_session;
        // MQTT 3.1.1 has no expiry interval, so its two cases are mapped: a kept session does not
        // expire, any other gets 0. An MQTT 5 client's own value is passed on as sent.
        command_client->session_expiry =
            is_v5() ? connect.session_expiry_interval
                    : (persistent ? CommandHub::NEVER_EXPIRES : std::uint32_t{0});
        if (hub->prepare(*command_client)) {
            session_present = true;
        }
    }
    MQTTConnectInfo info{listener_client_id(), connect.user_name, connect.password,
                         connect.clean_session};
    handler->on_connect_packet(info);
    if (connect.has_authentication_method) {
        // Extended authentication is not offered: refused without asking the listener.
        handler->do_send_conn_ack(connect.client_id, EnumConnectResponse::BadAuthenticationMethod);
        return;
    }
    if (listeners->connect_listener) {
        // The listener may answer after this method has returned. The callback therefore holds the
        // handler by shared pointer and its own copy of the id, because `connect` is destroyed
        // once the packet has been processed.
        listeners->connect_listener(
            info, [handler, id = connect.client_id](EnumConnectResponse response) {
                handler->do_send_conn_ack(id, response);
            });
    } else {
        handler->do_send_conn_ack(connect.client_id, EnumConnectResponse::Accepted);
    }
}

// May be null, when no counters are configured. The pointer is owned by `listeners` and is not to
// be deleted.
metrics::EndpointCounters* MQTTProcessor::counters() const { return listeners->counters.get(); }

// Connects the client to the command hub after its CONNECT was accepted, using the data
// process_connect_packet stored in command_client. A repeated call does nothing, and neither does
// one without a command sink.
void MQTTProcessor::on_accepted(const std::shared_ptr<IHandler>& handler) {
    if (!listeners->commands || !command_client || command_attached) {
        return;
    }
    if (auto sink = handler->command_sink()) {
        command_attached = true;
        listeners->commands->attach(*command_client, sink);
    }
}

// Counterpart of on_accepted. The flag is cleared before the hub is called, so detach runs at most
// once per attach.
void MQTTProcessor::on_closed(const ICommandSink* sink) {
    if (!command_attached) {
        return;
    }
    command_attached = false;
    listeners->commands->detach(command_client->client_id, sink);
}

void MQTTProcessor::process_publish_packet(const std::shared_ptr<IHandler>& handler,
                                           const PublishControlPacket& publish) {
    DEBUG_TRACE(2, PROCESSOR_TAG, "Published on topic '" << publish.topic_name << "'");
    if (!has_client_id) {
        LOG_LINE(2, general_error_code(),
                 "internal error: processing PUBLISH message before CONNECT message handling is "
                 "finished");
        throw MQTTSessionCloseException(std::error_code(EINPROGRESS, std::generic_category()));
    }
    validate_utf8(publish.topic_name);
    // Resolved before the QoS 2 branch, so that a resend which is not written again still sets or
    // replaces its topic alias.
    const std::string topic = is_v5() ? resolve_topic(publish) : publish.topic_name;
    if (publish.qos == QoSLevel::ExactlyOnce) {
        process_qos2_publish(handler, publish, topic);
        return;
    }
    const std::string& id = listener_client_id();
    metrics::EndpointCounters* counters = listeners->counters.get();
    if (counters != nullptr) {
        metrics::add(counters->publishes_received);
    }
    // Only an indicator of 1 asks for a check; other payloads go to the listener as they are.
    if (publish.payload_format_indicator == 1) {
        const int length = boost::numeric_cast<int>(publish.payload.size());
        const auto* text = reinterpret_cast<const char*>(publish.payload.data());
        if (mosquitto_validate_utf8(text, length) != MOSQ_ERR_SUCCESS) {
            // Declared UTF-8 but is not: refused (0x99), nothing is written.
            LOG_LINE(3, make_error_code(mqtt_error::malformed_control_packet),
                     "publish of client '" << id << "' on topic '" << topic
                                           << "' refused: payload is not the UTF-8 it declares");
            // `done` has not been made at this point, so this path counts the publish as failed
            // and completed itself. The body's room is still in body_reserved and is returned by
            // hand_over. With QoS 0 there is no packet to answer with, and the message is dropped
            // after the log entry.
            if (counters != nullptr) {
                metrics::add(counters->publishes_failed);
                counters->publishes_completed.fetch_add(1, std::memory_order_release);
            }
            if (publish.qos == QoSLevel::AtLeastOnce) {
                handler->add_send_packet(
                    std::make_unique<PubackControlPacket>(publish.packet_identifier, true, 0x99));
            }
            return;
        }
    }
    // From here the callback owns the body's room. The packet itself is destroyed when
    // process_packet ends, so work that goes on later must not refer back to `publish`.
    auto done = hold_body_until_done(make_mqtt_publish_listener_callback(
        handler, publish.qos, publish.packet_identifier, counters));
    if (listeners->publish_listener) {
        try {
            listeners->publish_listener(id, topic, publish.payload, std::move(done));
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "publish failed: " << e.what());
        }
    } else {
        // Without a listener the message counts as delivered, and a QoS 1 client gets its PUBACK.
        done(true);
    }
}

// Ends the session at the client's wish. keep_session_state must run before has_client_id is
// cleared, because it returns without keeping anything when the flag is false. The id is copied so
// that the listener gets it after the session state has changed.
void MQTTProcessor::process_disconnect_packet(const std::shared_ptr<IHandler>& handler,
                                              const DisconnectControlPacket& disconnect) {
    DEBUG_TRACE(1, PROCESSOR_TAG, "process_disconnect_packet()");
    if (!has_client_id) {
        return;
    }
    if (disconnect.session_expiry && command_attached) {
        // [MQTT-3.14.2-2]: a session that began with an expiry of 0 cannot be kept on the way
        // out; such a DISCONNECT keeps nothing.
        if (command_client->session_expiry != 0) {
            if (auto sink = handler->command_sink()) {
                // The client may change the expiry on leaving. The property is optional in the
                // packet, so a DISCONNECT without it leaves the stored value alone, while an
                // explicit 0 is passed on.
                listeners->commands->set_session_expiry(command_client->client_id, sink.get(),
                                                        *disconnect.session_expiry);
            }
        }
    }
    keep_session_state();
    const std::string id = listener_client_id();
    has_client_id = false;
    handler->on_disconnect_packet();
    if (listeners->disconnect_listener) {
        listeners->disconnect_listener(id);
    }
}

// Builds the callback a listener calls with the result of a QoS 0 or QoS 1 publish. The callback
// can outlive the packet, so the identifier, taken by reference here, is copied into it; the
// captured handler stays alive until the callback is gone.
IMQTTEndpoint::PublishDone MQTTProcessor::make_mqtt_publish_listener_callback(
    const std::shared_ptr<IHandler>& handler, QoSLevel qos, const std::uint16_t& packet_identifier,
    metrics::EndpointCounters* counters) {
    switch (qos) {
    case QoSLevel::AtMostOnce:
        if (counters == nullptr) {
            return [](bool) {};
        }
        // One pointer: kept in the callable's inline storage, no allocation.
        return [counters](PublishResult result) {
            if (!result) {
                metrics::add(counters->publishes_failed);
            }
            // Last touch of the counters: the registry frees retired ones only after it.
            counters->publishes_completed.fetch_add(1, std::memory_order_release);
        };
    case QoSLevel::AtLeastOnce:
        // The protocol level is captured now as a plain value, so the callback does not reach back
        // into the processor when it runs later.
        return [handler, id = packet_identifier, counters, v5 = is_v5()](PublishResult result) {
            if (!result && counters != nullptr) {
                metrics::add(counters->publishes_failed);
            }
            if (result.kind == PublishResult::Kind::Retry) {
                // One message of one client: an error, not the process's end.
                LOG_LINE(2, general_error_code(), "DSA publish failed");
                // The session closes before the PUBACK below can be written, so the client
                // resends the message, which a retry may deliver. A refused message is
                // acknowledged: a resend would fail the same way and block the client's later
                // messages.
                handler->on_publish_failed();
            }
            // MQTT 5 says why a refused message was not written (0x80, 0x90, 0x97, 0x99).
            handler->add_send_packet(std::make_unique<PubackControlPacket>(
                id, v5, static_cast<std::uint8_t>(v5 ? result.reason_code() : 0)));
            // Counted last, after the answer is queued, for the same reason as with QoS 0: the
            // counters must not be used after this.
            if (counters != nullptr) {
                counters->publishes_completed.fetch_add(1, std::memory_order_release);
            }
        };
    // Not reached by process_publish_packet, which sends QoS 2 to process_qos2_publish before it
    // asks for a callback.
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

// Returns the topic a PUBLISH is meant for, with MQTT 5 topic aliases applied. A topic sent
// together with alias 3 is stored in aliases[2]; a later PUBLISH with alias 3 and an empty topic
// gets that text back, and one with a new topic replaces it. Alias 0 means that none was sent.
std::string MQTTProcessor::resolve_topic(const PublishControlPacket& publish) {
    const std::uint16_t alias = publish.topic_alias;
    if (alias == 0) {
        return publish.topic_name;
    }
    if (alias > TOPIC_ALIAS_MAXIMUM) {
        throw MQTTSessionCloseException(mqtt_error::topic_alias_invalid);
    }
    if (!extras) {
        extras = std::make_unique<SessionExtras>();
    }
    auto& aliases = extras->topic_aliases;
    // Sized once to the maximum, so every alias accepted above has its slot at alias - 1. The
    // table is not allocated for clients that do not use aliases.
    if (aliases.size() < TOPIC_ALIAS_MAXIMUM) {
        aliases.resize(TOPIC_ALIAS_MAXIMUM);
    }
    std::string& known = aliases[alias - 1];
    if (!publish.topic_name.empty()) {
        known = publish.topic_name;
        return known;
    }
    if (known.empty()) {
        // An alias used before it was set.
        throw MQTTSessionCloseException(mqtt_error::property_protocol_violation);
    }
    return known;
}

// Interprets a body collected by ShortBodyParser. packet_type is still that of the header, since
// hand_over has not run yet, and it selects the layout: properties begin at index 1 for DISCONNECT
// and at index 3 for the acknowledgements, behind two identifier bytes and the reason code.
void MQTTProcessor::complete_short_body(const std::shared_ptr<IHandler>& handler) {
    // An MQTT 5 DISCONNECT: a reason code, then optionally properties. A PUBREL: a Packet
    // Identifier, in MQTT 5 optionally a reason code and properties.
    const std::vector<std::uint8_t> body = std::move(parser<ShortBodyParser>().body);
    body_parser.reset();
    std::unique_ptr<ControlPacket> packet;
    std::size_t properties_at = 1;
    PropertyContext context = PropertyContext::Disconnect;
    if (packet_type != ControlPacketType::Disconnect) {
        // PUBREL, and with commands on PUBACK, PUBREC and PUBCOMP.
        if (body.size() < 2 || (!is_v5() && body.size() != 2)) {
            throw_parse_error(mqtt_error::control_packet_length_error);
        }
        const auto id = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
        packet = std::make_unique<PubackControlPacket>(id, is_v5(),
                                                       body.size() > 2 ? body[2] : 0,
                                                       packet_type);
        properties_at = 3;
        context = PropertyContext::Ack;
    } else {
        // parse_length_byte starts this parser for a DISCONNECT only when the length is above 0,
        // so the first byte exists.
        packet = std::make_unique<DisconnectControlPacket>(body.at(0));
    }
    if (body.size() > properties_at) {
        PropertyBlockReader reader;
        reader.start();
        bool complete = false;
        for (std::size_t i = properties_at; i < body.size(); ++i) {
            // The second argument is the number of body bytes after this one. In a 5-byte
            // DISCONNECT body the first property byte is at index 1, with 3 more behind it.
            const auto step = reader.parse(body[i], static_cast<std::uint32_t>(body.size() - i - 1));
            if (step == PropertyBlockReader::Step::Failed) {
                throw_parse_error(reader.error);
            }
            complete = step == PropertyBlockReader::Step::Complete;
            // The block has to end exactly with the body. Ending earlier fails here; not ending by
            // the last byte leaves `complete` false and gives the same error below.
            if (complete && i + 1 != body.size()) {
                throw_parse_error(mqtt_error::control_packet_length_error);
            }
        }
        Properties properties;
        const auto& block = reader.bytes();
        std::error_code ec = complete
                                 ? decode_properties(block.data(), block.size(), context, properties)
                                 : make_error_code(mqtt_error::control_packet_length_error);
        if (ec) {
            throw_parse_error(ec);
        }
        // Set only when the property was sent, so that process_disconnect_packet can tell a
        // missing interval from an interval of 0. Properties of acknowledgements are decoded for
        // their validity alone.
        if (properties.has_session_expiry_interval &&
            packet->type == ControlPacketType::Disconnect) {
            static_cast<DisconnectControlPacket&>(*packet).session_expiry =
                properties.session_expiry_interval;
        }
    }
    hand_over(handler, std::move(packet));
}

void MQTTProcessor::process_subscribe_packet(const std::shared_ptr<IHandler>& handler,
                                             const SubscribeControlPacket& subscribe) {
    // With a hub and a sink the hub takes over the request, and this method queues no answer of
    // its own. Otherwise the refusal below is sent.
    if (listeners->commands && command_client) {
        if (auto sink = handler->command_sink()) {
            if (subscribe.type == ControlPacketType::Unsubscribe) {
                listeners->commands->unsubscribe(*command_client, sink, subscribe);
            } else {
                listeners->commands->subscribe(*command_client, sink, subscribe);
            }
            return;
        }
    }
    // Ingest only: nothing is ever sent to a client, so every subscription is refused and the
    // client is told so (SUBACK failure 0x80 per filter); an UNSUBSCRIBE is answered as well.
    auto ack = std::make_unique<SubAckControlPacket>();
    ack->packet_identifier = subscribe.packet_identifier;
    ack->v5 = is_v5();
    if (subscribe.type == ControlPacketType::Unsubscribe) {
        ack->type = ControlPacketType::UnsubAck;
        // In MQTT 3.1.1 an UNSUBACK has no codes per filter, so the list stays empty. MQTT 5 wants
        // one for each filter; 0x11 is no QoS level and is cast because the list is shared with
        // SUBACK.
        if (ack->v5) {
            // No subscription existed.
            ack->return_codes.assign(subscribe.topic_filters.size(), static_cast<QoSLevel>(0x11));
        }
    } else {
        DEBUG_TRACE(1, PROCESSOR_TAG, "SUBSCRIBE refused: the endpoint does not serve subscriptions");
        ack->return_codes.assign(subscribe.topic_filters.size(), QoSLevel::Failure);
    }
    handler->add_send_packet(std::move(ack));
}

// Builds the answer to a CONNECT. The two protocol versions have separate code tables: a rejected
// identifier is 2 in MQTT 3.1.1 and 0x85 in MQTT 5. The session-present flag is set on acceptance
// alone, from what process_connect_packet found.
std::unique_ptr<ConnAckControlPacket>
MQTTProcessor::make_connack(EnumConnectResponse response, const std::string& id) const {
    auto connack = std::make_unique<ConnAckControlPacket>();
    connack->v5 = is_v5();
    if (!connack->v5) {
        switch (response) {
        case EnumConnectResponse::Accepted:
            connack->return_code = 0;
            connack->acknowledge_flags = session_present ? 1 : 0;
            break;
        case EnumConnectResponse::IdentifierRejected: connack->return_code = 2; break;
        case EnumConnectResponse::ServerUnavailable: connack->return_code = 3; break;
        // MQTT 3.1.1 has no code for a bad authentication method, so it shares 4 with the
        // remaining refusals.
        default: connack->return_code = 4; break;
        }
        return connack;
    }
    switch (response) {
    case EnumConnectResponse::Accepted: {
        connack->return_code = 0x00;
        connack->acknowledge_flags = session_present ? 1 : 0;
        PropertyWriter properties;
        // Maximum QoS is left out: QoS 2 is served.
        properties.u16(0x21, RECEIVE_MAXIMUM)        // receive maximum
            .byte(0x25, 1)                           // retain available (accepted, not kept)
            .u32(0x27, listeners->max_packet_size)   // maximum packet size
            .u16(0x22, TOPIC_ALIAS_MAXIMUM)          // topic alias maximum
            .byte(0x28, listeners->commands ? 1 : 0) // wildcards only in command subscriptions
            .byte(0x29, 0)                           // no subscription identifiers
            .byte(0x2A, 0);                          // no shared subscriptions
        // A client that sent no identifier learns here which one it was given; one that sent its
        // own is not told it again.
        if (client_id_assigned) {
            properties.text(0x12, id); // the identifier made for the client
        }
        connack->properties = properties.take();
        break;
    }
    case EnumConnectResponse::IdentifierRejected: connack->return_code = 0x85; break;
    case EnumConnectResponse::ServerUnavailable: connack->return_code = 0x88; break;
    case EnumConnectResponse::BadAuthenticationMethod: connack->return_code = 0x8C; break;
    default: connack->return_code = 0x86; break;
    }
    return connack;
}

// Maps the error that ends a session to an MQTT 5 DISCONNECT reason code.
std::uint8_t MQTTProcessor::disconnect_reason(const std::error_code& ec) {
    // Error values are unique only within their category, so the category is tested before the
    // cast. The EINPROGRESS error of process_publish_packet is in the generic category and
    // therefore gives 0x80, whatever its number is.
    if (ec.category() != mqtt_error_category()) {
        return 0x80; // unspecified error
    }
    switch (static_cast<mqtt_error>(ec.value())) {
    case mqtt_error::packet_too_large: return 0x95;
    case mqtt_error::topic_alias_invalid: return 0x94;
    case mqtt_error::receive_maximum_exceeded: return 0x93;
    case mqtt_error::malformed_remaining_length:
    case mqtt_error::string_length_violation:
    case mqtt_error::control_packet_length_error:
    case mqtt_error::malformed_control_packet:
    case mqtt_error::invalid_wildcard_in_topic_name:
    case mqtt_error::invalid_topic_filter:
    case mqtt_error::invalid_qos_level:
    case mqtt_error::dup_flag_violation:
    case mqtt_error::connect_flag_not_zero: return 0x81; // malformed packet
    // Errors of order rather than format end here, for example duplicate_connect and
    // control_packet_not_allowed.
    default: return 0x82;                                // protocol error
    }
}

// Creates the extras on first use, so a session without topic aliases or QoS 2 state does not
// carry them.
MQTTProcessor::SessionExtras& MQTTProcessor::session_extras() {
    if (!extras) {
        extras = std::make_unique<SessionExtras>();
    }
    return *extras;
}

// Receives a QoS 2 message so that it is written once even if the client sends it again. The
// receipt for the packet identifier decides: a new one is passed to the listener, a known one is
// not. It remains until the PUBREL releases it, or until a failure makes `done` forget it.
void MQTTProcessor::process_qos2_publish(const std::shared_ptr<IHandler>& handler,
                                         const PublishControlPacket& publish,
                                         const std::string& topic) {
    auto& receipts = session_extras().qos2;
    if (!receipts) {
        receipts = std::make_shared<Qos2Receipts>();
    }
    const std::uint16_t packet_id = publish.packet_identifier;
    const bool v5 = is_v5();
    switch (receipts->receive(packet_id, RECEIVE_MAXIMUM)) {
    case Qos2Receipts::Receipt::Full:
        throw MQTTSessionCloseException(mqtt_error::receive_maximum_exceeded);
    case Qos2Receipts::Receipt::Writing:
        // A resend while the first copy is being written: that write's PUBREC answers both.
        return;
    case Qos2Receipts::Receipt::Recorded:
        // Written already (the PUBREC was lost, or the client reconnected): acknowledged again,
        // not written again.
        handler->add_send_packet(
            std::make_unique<PubackControlPacket>(packet_id, v5, 0, ControlPacketType::PubRec));
        return;
    case Qos2Receipts::Receipt::New: break;
    }
    // Counted after the switch, so resends do not raise the number of received messages.
    metrics::EndpointCounters* counters = listeners->counters.get();
    if (counters != nullptr) {
        metrics::add(counters->publishes_received);
    }
    const bool invalid_utf8 =
        publish.payload_format_indicator == 1 &&
        mosquitto_validate_utf8(reinterpret_cast<const char*>(publish.payload.data()),
                                boost::numeric_cast<int>(publish.payload.size())) !=
            MOSQ_ERR_SUCCESS;
    if (invalid_utf8) {
        LOG_LINE(3, make_error_code(mqtt_error::malformed_control_packet),
                 "publish of client '" << listener_client_id() << "' on topic '" << topic
                                       << "' refused: payload is not the UTF-8 it declares");
        // The error code 0x99 ends the exchange and no PUBREL will follow, so the receipt must go;
        // otherwise it would keep using up the client's receive maximum and a later use of the
        // identifier would look like a resend.
        receipts->forget(packet_id);
        if (counters != nullptr) {
            metrics::add(counters->publishes_failed);
            counters->publishes_completed.fetch_add(1, std::memory_order_release);
        }
        handler->add_send_packet(
            std::make_unique<PubackControlPacket>(packet_id, v5, 0x99, ControlPacketType::PubRec));
        return;
    }
    // The callback takes its own share of the receipts. keep_session_state may move them out of
    // this session while a write is still running, and the result is then still entered in the
    // same object.
    IMQTTEndpoint::PublishDone done = [handler, packet_id, v5, counters,
                                        receipts = receipts](PublishResult result) {
        std::uint8_t reason = 0;
        if (result.kind == PublishResult::Kind::Retry) {
            LOG_LINE(2, general_error_code(), "DSA publish failed");
            // Forgotten, so that the client's resend after the close is written anew.
            receipts->forget(packet_id);
            handler->on_publish_failed();
        } else if (result.kind == PublishResult::Kind::Refused && v5) {
            // A PUBREC with an error code ends the exchange: no PUBREL follows.
            receipts->forget(packet_id);
            reason = static_cast<std::uint8_t>(result.reason_code());
        } else {
            // Written, or refused for good under 3.1.1 (which has no code to say so): the
            // client's resend is acknowledged again, not written again.
            receipts->recorded(packet_id);
        }
        if (!result && counters != nullptr) {
            metrics::add(counters->publishes_failed);
        }
        // Queued after the receipt is settled, because the client may answer with a PUBREL at once
        // and the identifier has to be in its final state by then.
        handler->add_send_packet(std::make_unique<PubackControlPacket>(packet_id, v5, reason,
                                                                       ControlPacketType::PubRec));
        if (counters != nullptr) {
            counters->publishes_completed.fetch_add(1, std::memory_order_release);
        }
    };
    // Wrapped after the refusals above, so those paths leave the room to hand_over, while here it
    // stays claimed until the write has finished.
    done = hold_body_until_done(std::move(done));
    if (listeners->publish_listener) {
        try {
            listeners->publish_listener(listener_client_id(), topic, publish.payload,
                                        std::move(done));
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "publish failed: " << e.what());
        }
    } else {
        done(true);
    }
}

// Last step of a QoS 2 exchange: releases the identifier, which the client may then use for a new
// message, and answers with a PUBCOMP. A session without any QoS 2 state is treated like an
// unknown identifier.
void MQTTProcessor::process_pubrel_packet(const std::shared_ptr<IHandler>& handler,
                                          const PubackControlPacket& pubrel) {
    const bool known = extras && extras->qos2 && extras->qos2->release(pubrel.packet_identifier);
    // An unknown identifier is completed too (the client may resend PUBREL after the server lost
    // the state); MQTT 5 says so with 0x92, packet identifier not found.
    handler->add_send_packet(std::make_unique<PubackControlPacket>(
        pubrel.packet_identifier, is_v5(), known ? 0 : 0x92, ControlPacketType::PubComp));
}

// Takes the QoS 2 receipts out of the session and stores them under the client id if the session
// is to outlive the connection; otherwise this session's share is dropped. The move leaves the
// pointer null, so a second call does nothing. An id made by the server does not reach the store,
// because `persistent` is false for it.
void MQTTProcessor::keep_session_state() {
    if (!extras || !extras->qos2 || !has_client_id) {
        return;
    }
    auto receipts = std::move(extras->qos2);
    if (persistent && listeners->session_store) {
        listeners->session_store->keep(client_id, std::move(receipts));
    }
}
