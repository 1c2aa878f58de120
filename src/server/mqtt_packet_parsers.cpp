/*
 * Decodes the bodies of MQTT control packets one byte at a time, so a body may be split at any
 * point between network reads. A parser is armed with start(), which clears what the previous
 * packet left, and then fed through parse() until it reports Complete or Failed. The numeric
 * `state` remembers which field comes next, while strings, identifiers and MQTT 5 property blocks
 * go to small sub-parsers that must be reset or started before each use. Apart from CONNACK, the
 * parsers track the unread body bytes in `remaining`, which no longer includes the byte in hand
 * when step() runs. PUBLISH payloads also have a bulk path that bypasses the per-byte one.
 */
#include "mqtt_packet_parsers.h"

#include "mqtt_error.h"

#include <algorithm>

namespace vesk::mqtt {
namespace {

// Payload memory grows with the bytes that actually arrive; a large announced Remaining Length
// alone reserves at most this much.
constexpr std::size_t MAX_PAYLOAD_RESERVE = 64 * 1024;

// Masks to two bits, so callers only shift the field down: CONNECT flags 0xCE shifted by 3 give
// 0x19, and the mask leaves 1.
QoSLevel to_qos(int bits) { return static_cast<QoSLevel>(bits & 0x03); }

// One byte of a property block; Complete once the block is whole and decoded into `out`.
ParseOutcome read_properties(PropertyBlockReader& reader, std::uint8_t b, std::uint32_t left,
                             PropertyContext context, Properties& out, std::error_code& ec) {
    switch (reader.parse(b, left)) {
    case PropertyBlockReader::Step::Failed: ec = reader.error; return ParseOutcome::Failed;
    case PropertyBlockReader::Step::InProgress: return ParseOutcome::InProgress;
    case PropertyBlockReader::Step::Complete: break;
    }
    // Decoding waits for the whole block, and `context` tells the decoder which packet the
    // properties belong to. The release must come after it, because the decoder reads straight
    // from the reader's buffer; it runs on failure too.
    ec = decode_properties(reader.bytes().data(), reader.bytes().size(), context, out);
    reader.release();
    return ec ? ParseOutcome::Failed : ParseOutcome::Complete;
}

} // namespace

// Needed between two strings: a parser left in Done rejects the next byte.
void StringParser::reset() {
    state = State::LengthMsb;
    length = 0;
    text.clear();
}

// Reads a two-byte length, high byte first, then that many bytes. The bytes 00 04 'M' 'Q' 'T' 'T'
// complete on the sixth; the two bytes 00 00 complete at once with an empty text.
ParseOutcome StringParser::parse(std::uint8_t b, std::error_code& ec) {
    switch (state) {
    case State::LengthMsb:
        // High byte of the length: 0x01 followed by 0x2C gives 256 + 44 = 300. Two bytes cap a
        // string at 65535, which also bounds the reserve below.
        length = static_cast<std::uint32_t>(b) * 256;
        state = State::LengthLsb;
        return ParseOutcome::InProgress;
    case State::LengthLsb:
        length += b;
        if (length == 0) {
            state = State::Done;
            return ParseOutcome::Complete;
        }
        text.reserve(length);
        state = State::Bytes;
        return ParseOutcome::InProgress;
    case State::Bytes:
        text.push_back(static_cast<char>(b));
        // From here on `length` counts the bytes still missing, not the size of the string.
        if (--length == 0) {
            state = State::Done;
            return ParseOutcome::Complete;
        }
        return ParseOutcome::InProgress;
    case State::Done:
        break;
    }
    ec = mqtt_error::string_length_violation;
    return ParseOutcome::Failed;
}

// The enumerator converts to std::error_code through the is_error_code_enum specialization and
// make_error_code().
std::error_code BodyParser::make_length_error() { return mqtt_error::control_packet_length_error; }

// Checks wildcard placement only: '+' must fill a whole level and '#' must be the whole last
// level. "a/+/b", "a/#" and "#" pass; "a+/b", "a/b#" and "a/#/b" do not.
bool is_valid_topic_filter(const std::string& filter) {
    const std::size_t n = filter.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = filter[i];
        // The start of the filter counts as the start of a level, which is what lets "+" and "#"
        // stand alone.
        const bool after_separator = i == 0 || filter[i - 1] == '/';
        if (c == '+') {
            if (!after_separator || (i + 1 < n && filter[i + 1] != '/')) {
                return false;
            }
        } else if (c == '#') {
            if (!after_separator || i + 1 < n) {
                return false;
            }
        }
    }
    return true;
}

// ---- CONNECT ----

ConnectParser::ConnectParser(std::function<std::string()> client_id_generator)
    : generate_client_id(std::move(client_id_generator)) {}

// Replaces the packet, so the previous result must be taken out before this call. The client id
// generator is kept across packets.
void ConnectParser::start(std::uint32_t remaining_length) {
    packet = ConnectControlPacket();
    begin(remaining_length);
    string_parser.reset();
    mqisdp = false;
}

ParseOutcome ConnectParser::parse(std::uint8_t b) {
    return counted(b, [this](std::uint8_t x) { return step(x); });
}

// Feeds one byte of a string field. A finished string still returns InProgress, because only the
// caller knows whether another field follows; `done` is what tells it that `target` is now filled.
ParseOutcome ConnectParser::on_string(std::uint8_t b, std::string& target, bool& done) {
    std::error_code ec;
    done = false;
    switch (string_parser.parse(b, ec)) {
    case ParseOutcome::Failed: return fail(ec);
    case ParseOutcome::Complete:
        // The text is taken before the reset, which would clear it; the reset readies the parser
        // for the next string field.
        target = string_parser.take();
        string_parser.reset();
        done = true;
        return ParseOutcome::InProgress;
    case ParseOutcome::InProgress: break;
    }
    return ParseOutcome::InProgress;
}

// Reads a property block of CONNECT or of its will and then moves to state `next`. The local
// `properties` is filled only by the byte that completes the block.
ParseOutcome ConnectParser::on_properties(std::uint8_t b, PropertyContext context, int next) {
    Properties properties;
    std::error_code ec;
    const auto step = read_properties(property_reader, b, remaining, context, properties, ec);
    if (step != ParseOutcome::Complete) {
        return step == ParseOutcome::Failed ? fail(ec) : step;
    }
    // Will properties are decoded, and can fail the packet, but are not copied into it.
    if (context == PropertyContext::Connect) {
        packet.has_authentication_method = properties.has_authentication_method;
        packet.maximum_packet_size = properties.maximum_packet_size;
        packet.session_expiry_interval = properties.session_expiry_interval;
        packet.receive_maximum = properties.receive_maximum;
    }
    state = next; // a string follows
    return ParseOutcome::InProgress;
}

// Settles the client id and picks the next field from the flags, testing them in wire order: will,
// user name, password. If none applies, the client id was the last field and the packet is
// complete.
ParseOutcome ConnectParser::after_client_id() {
    const bool v5 = packet.protocol_level == 5;
    if (packet.client_id.empty()) {
        // An empty id is refused only for MQTT 3.1.1 without Clean Session. Otherwise an id is
        // generated, and client_id_assigned records that the client did not choose it.
        if (!packet.clean_session && !v5) {
            return fail(mqtt_error::clean_session_not_set);
        }
        packet.client_id = generate_client_id();
        packet.client_id_assigned = true;
    }
    if (packet.will_flag) {
        if (v5) {
            property_reader.start();
            state = 11;
        } else {
            state = 6;
        }
    } else if (packet.user_name_flag) {
        state = 8;
    } else if (v5 && packet.password_flag) {
        state = 9; // MQTT 5 allows a password without a user name
    } else {
        return ParseOutcome::Complete;
    }
    return ParseOutcome::InProgress;
}

// State numbers do not follow wire order: 10 (CONNECT properties) sits between 4 and 5, and 11
// (will properties) between 5 and 6. An MQTT 5 packet with a will and a user name but no password
// runs through 0, 1, 2, 3, 4, 10, 5, 11, 6, 7, 8.
ParseOutcome ConnectParser::step(std::uint8_t b) {
    bool done = false;
    switch (state) {
    case 0: {
        std::string name;
        if (on_string(b, name, done) == ParseOutcome::Failed || !done) {
            // Serves both exits, here and in the other string states: fail() has left Failed in
            // `outcome`, and an unfinished string leaves it InProgress.
            return outcome;
        }
        if (name == "MQIsdp") {
            mqisdp = true; // MQTT 3.1: refused at its level byte, with an answer
        } else if (name != "MQTT") {
            return fail(mqtt_error::protocol_name_violation);
        }
        state = 1;
        return ParseOutcome::InProgress;
    }
    case 1:
        // Level 4 is MQTT 3.1.1 and level 5 is MQTT 5. The accepted level later decides whether
        // property blocks are expected.
        if (mqisdp || (b != 4 && b != 5)) {
            return fail(mqtt_error::unacceptable_protocol_level);
        }
        packet.protocol_level = b;
        state = 2;
        return ParseOutcome::InProgress;
    case 2:
        if (b & 0x01) {
            return fail(mqtt_error::connect_flag_not_zero);
        }
        // The flags are stored because they decide which fields follow the client id. 0xC2, for
        // example, means clean session, user name and password, without a will.
        packet.clean_session = (b & 0x02) != 0;
        packet.will_flag = (b & 0x04) != 0;
        packet.will_qos = to_qos(b >> 3);
        packet.will_retain = (b & 0x20) != 0;
        packet.password_flag = (b & 0x40) != 0;
        packet.user_name_flag = (b & 0x80) != 0;
        state = 3;
        return ParseOutcome::InProgress;
    case 3:
        // Keep Alive arrives high byte first and is completed in the next state: 0x01 then 0x2C
        // gives 300 seconds.
        packet.keep_alive = static_cast<std::uint16_t>(b << 8);
        state = 4;
        return ParseOutcome::InProgress;
    case 4:
        packet.keep_alive = static_cast<std::uint16_t>(packet.keep_alive | b);
        // Only MQTT 5 has a property block here; in 3.1.1 the client id follows directly.
        if (packet.protocol_level == 5) {
            property_reader.start();
            state = 10;
        } else {
            state = 5;
        }
        return ParseOutcome::InProgress;
    case 10: return on_properties(b, PropertyContext::Connect, 5);
    case 5:
        if (on_string(b, packet.client_id, done) == ParseOutcome::Failed || !done) {
            return outcome;
        }
        return after_client_id();
    case 11: return on_properties(b, PropertyContext::Will, 6);
    case 6:
        if (on_string(b, packet.will_topic, done) == ParseOutcome::Failed || !done) {
            return outcome;
        }
        state = 7;
        return ParseOutcome::InProgress;
    case 7:
        if (on_string(b, packet.will_message, done) == ParseOutcome::Failed || !done) {
            return outcome;
        }
        if (packet.user_name_flag) {
            state = 8;
            return ParseOutcome::InProgress;
        }
        // As after the client id, an MQTT 5 password may follow without a user name.
        if (packet.protocol_level == 5 && packet.password_flag) {
            state = 9;
            return ParseOutcome::InProgress;
        }
        return ParseOutcome::Complete;
    case 8:
        if (on_string(b, packet.user_name, done) == ParseOutcome::Failed || !done) {
            return outcome;
        }
        if (packet.password_flag) {
            state = 9;
            return ParseOutcome::InProgress;
        }
        return ParseOutcome::Complete;
    case 9:
        if (on_string(b, packet.password, done) == ParseOutcome::Failed || !done) {
            return outcome;
        }
        return ParseOutcome::Complete;
    default: break;
    }
    return fail(mqtt_error::connect_protocol_violation);
}

// ---- CONNACK ----

void ConnAckParser::start() {
    packet = ConnAckControlPacket();
    begin(0);
}

// Reads the fixed two-byte body by state alone, without counted(), which is why start() passes a
// length of 0 to begin().
ParseOutcome ConnAckParser::parse(std::uint8_t b) {
    // Bytes after the end or after a failure leave the packet and the outcome unchanged.
    if (outcome != ParseOutcome::InProgress) {
        return outcome;
    }
    if (state == 0) {
        if (b > 1) {
            return fail(mqtt_error::connect_acknowledge_flag_violation);
        }
        packet.acknowledge_flags = b;
        state = 1;
        return ParseOutcome::InProgress;
    }
    // 0 to 5 are the MQTT 3.1.1 return codes, 0 meaning accepted.
    if (b > 5) {
        return fail(mqtt_error::invalid_connect_return_code);
    }
    packet.return_code = b;
    // The outcome is stored as well as returned, so that the check at the top sees it on a later
    // call.
    return outcome = ParseOutcome::Complete;
}

// ---- PUBLISH ----

void PublishParser::start(std::uint8_t flags, std::uint32_t remaining_length, bool v5_) {
    packet = PublishControlPacket();
    // `flags` are the low four bits of the packet's first byte. 0x0D means DUP set, QoS 2 (0x0D >>
    // 1 is 6, masked to 2) and RETAIN set.
    packet.dup = (flags & 0x08) != 0;
    packet.qos = to_qos(flags >> 1);
    packet.retain = (flags & 0x01) != 0;
    begin(remaining_length);
    string_parser.reset();
    identifier.reset();
    v5 = v5_;
}

ParseOutcome PublishParser::parse(std::uint8_t b) {
    return counted(b, [this](std::uint8_t x) { return step(x); });
}

// Called once the topic and any identifier are read. MQTT 5 has a property block before the
// payload, so the packet cannot end here; in 3.1.1 an empty payload is legal and completes it at
// once.
ParseOutcome PublishParser::begin_payload() {
    if (v5) {
        property_reader.start();
        state = 3;
        return ParseOutcome::InProgress;
    }
    state = 2;
    if (remaining == 0) {
        return ParseOutcome::Complete;
    }
    packet.payload.reserve(std::min<std::size_t>(remaining, MAX_PAYLOAD_RESERVE));
    return ParseOutcome::InProgress;
}

ParseOutcome PublishParser::step(std::uint8_t b) {
    switch (state) {
    case 0: {
        std::error_code ec;
        const auto r = string_parser.parse(b, ec);
        if (r == ParseOutcome::Failed) {
            return fail(ec);
        }
        if (r == ParseOutcome::InProgress) {
            return r;
        }
        packet.topic_name = string_parser.take();
        string_parser.reset();
        // Wildcards belong in subscription filters; a published topic must name one exact topic.
        if (packet.topic_name.find_first_of("+#") != std::string::npos) {
            return fail(mqtt_error::invalid_wildcard_in_topic_name);
        }
        // QoS 0 messages carry no packet identifier, so its two bytes are read only for QoS 1 and
        // 2.
        if (packet.qos != QoSLevel::AtMostOnce) {
            state = 1;
            return ParseOutcome::InProgress;
        }
        return begin_payload();
    }
    case 1:
        if (!identifier.parse(b)) {
            return ParseOutcome::InProgress;
        }
        packet.packet_identifier = identifier.get();
        return begin_payload();
    case 3: {
        Properties properties;
        std::error_code ec;
        const auto step = read_properties(property_reader, b, remaining, PropertyContext::Publish,
                                          properties, ec);
        if (step != ParseOutcome::Complete) {
            return step == ParseOutcome::Failed ? fail(ec) : step;
        }
        packet.topic_alias = properties.topic_alias;
        packet.payload_format_indicator = properties.payload_format_indicator;
        // This check has to wait for the properties, which come after the topic. An empty topic
        // with a non-zero alias passes, and topic_name then stays empty in the packet.
        if (packet.topic_name.empty() && packet.topic_alias == 0) {
            // No topic at all: a protocol error (0x82), not a bad alias (0x94) [MQTT-3.3.2-1].
            return fail(mqtt_error::publish_protocol_violation);
        }
        state = 2;
        if (remaining == 0) {
            return ParseOutcome::Complete;
        }
        packet.payload.reserve(std::min<std::size_t>(remaining, MAX_PAYLOAD_RESERVE));
        return ParseOutcome::InProgress;
    }
    default:
        if (packet.payload.empty()) {
            // The byte in hand is already off `remaining`, hence the + 1.
            packet.payload.reserve(std::min<std::size_t>(remaining + 1, MAX_PAYLOAD_RESERVE));
        }
        packet.payload.push_back(b);
        return remaining == 0 ? ParseOutcome::Complete : ParseOutcome::InProgress;
    }
}

// Bulk path for payload bytes, valid only once parse() has reached the payload, since it appends
// without looking at `state`. It returns how many bytes it took; the rest belong to the next
// packet. With 1000 bytes given and 300 remaining it takes 300 and completes.
std::size_t PublishParser::parse_payload(const std::uint8_t* data, std::size_t size) {
    const std::size_t n = std::min<std::size_t>(size, remaining);
    if (packet.payload.empty()) {
        packet.payload.reserve(std::min<std::size_t>(remaining, MAX_PAYLOAD_RESERVE));
    }
    const std::size_t needed = packet.payload.size() + n;
    // Example: 100000 bytes announced, 65536 held in a full buffer, 4096 more arriving. 69632 are
    // needed and doubling would give 131072, but the announced end, 65536 + 34464, caps the
    // reserve at 100000. The cap never falls below `needed`, because `n` is at most `remaining`.
    if (needed > packet.payload.capacity()) {
        // Doubling as usual, but never past the announced end: a large payload holds no more
        // memory than its body announced (what the payload budget reserved for it).
        const std::size_t announced_end = packet.payload.size() + remaining;
        packet.payload.reserve(
            std::min(announced_end, std::max(needed, 2 * packet.payload.capacity())));
    }
    packet.payload.insert(packet.payload.end(), data, data + n);
    // This path does not go through counted(), so it must keep `remaining` and `outcome` up to
    // date itself.
    remaining -= static_cast<std::uint32_t>(n);
    if (remaining == 0) {
        outcome = ParseOutcome::Complete;
    }
    return n;
}

// ---- SUBSCRIBE ----

void SubscribeParser::start(std::uint32_t remaining_length, bool v5_, bool unsubscribe_) {
    // One parser serves SUBSCRIBE and UNSUBSCRIBE; `unsubscribe_` sets the packet type, the
    // property context and whether an options byte follows each filter.
    packet = SubscribeControlPacket();
    if (unsubscribe_) {
        packet.type = ControlPacketType::Unsubscribe;
    }
    begin(remaining_length);
    string_parser.reset();
    identifier.reset();
    filter = TopicFilter();
    v5 = v5_;
    unsubscribe = unsubscribe_;
}

ParseOutcome SubscribeParser::parse(std::uint8_t b) {
    return counted(b, [this](std::uint8_t x) { return step(x); });
}

// Validates and stores one finished entry, then goes back for another filter while body bytes are
// left. step() reports Complete only through here, so a body without a filter never completes
// there.
ParseOutcome SubscribeParser::filter_done() {
    if (!is_valid_topic_filter(filter.topic)) {
        return fail(mqtt_error::invalid_topic_filter);
    }
    packet.topic_filters.push_back(std::move(filter));
    // The moved-from filter is replaced, so the next entry starts from default values.
    filter = TopicFilter();
    if (remaining > 0) {
        state = 1;
        return ParseOutcome::InProgress;
    }
    return ParseOutcome::Complete;
}

ParseOutcome SubscribeParser::step(std::uint8_t b) {
    switch (state) {
    case 0:
        if (identifier.parse(b)) {
            packet.packet_identifier = identifier.get();
            if (v5) {
                property_reader.start();
                state = 3;
            } else {
                state = 1;
            }
        }
        return ParseOutcome::InProgress;
    case 3: {
        Properties properties;
        std::error_code ec;
        const auto step = read_properties(
            property_reader, b, remaining,
            unsubscribe ? PropertyContext::Unsubscribe : PropertyContext::Subscribe, properties, ec);
        if (step != ParseOutcome::Complete) {
            return step == ParseOutcome::Failed ? fail(ec) : step;
        }
        state = 1;
        return ParseOutcome::InProgress;
    }
    case 1: {
        std::error_code ec;
        const auto r = string_parser.parse(b, ec);
        if (r == ParseOutcome::Failed) {
            return fail(ec);
        }
        if (r == ParseOutcome::Complete) {
            filter.topic = string_parser.take();
            string_parser.reset();
            // UNSUBSCRIBE entries are bare filters; waiting for an options byte would swallow the
            // first length byte of the next one.
            if (unsubscribe) {
                return filter_done();
            }
            state = 2;
        }
        return ParseOutcome::InProgress;
    }
    default:
        // MQTT 5 subscription options: No Local, Retain As Published, Retain Handling (0 to 2);
        // bits 6 and 7 reserved.
        if ((b & 0x03) == 3 || (!v5 && b > 2) || (v5 && ((b & 0xC0) != 0 || (b & 0x30) == 0x30))) {
            // Every bad options byte gets this code, not only a QoS of 3: in MQTT 5 also 0x40
            // (reserved bit) and 0x30 (Retain Handling 3), in 3.1.1 anything above 2.
            return fail(mqtt_error::invalid_qos_level);
        }
        // Only the QoS is kept. In MQTT 5, 0x2D passes the check and is stored as QoS 1; its other
        // option bits are dropped.
        filter.qos = static_cast<QoSLevel>(b & 0x03);
        return filter_done();
    }
}

// ---- short bodies ----

void ShortBodyParser::start(std::uint32_t remaining_length) {
    begin(remaining_length);
    body.clear();
}

// Collects the raw body without interpreting it and completes on its last byte.
ParseOutcome ShortBodyParser::parse(std::uint8_t b) {
    return counted(b, [this](std::uint8_t x) {
        body.push_back(x);
        return remaining == 0 ? ParseOutcome::Complete : ParseOutcome::InProgress;
    });
}

// ---- SUBACK ----

void SubAckParser::start(std::uint32_t remaining_length) {
    packet = SubAckControlPacket();
    begin(remaining_length);
    identifier.reset();
}

ParseOutcome SubAckParser::parse(std::uint8_t b) {
    return counted(b, [this](std::uint8_t x) { return step(x); });
}

// Two identifier bytes come first, then one return code per byte until the body ends. A four-byte
// body therefore yields two codes, in the order they arrived.
ParseOutcome SubAckParser::step(std::uint8_t b) {
    if (state == 0) {
        if (!identifier.parse(b)) {
            return ParseOutcome::InProgress;
        }
        packet.packet_identifier = identifier.get();
        state = 1;
        // A body that holds only the identifier completes here with an empty list of codes.
        return remaining == 0 ? ParseOutcome::Complete : ParseOutcome::InProgress;
    }
    if (b > 2) {
        return fail(mqtt_error::invalid_qos_level);
    }
    packet.return_codes.push_back(static_cast<QoSLevel>(b));
    return remaining == 0 ? ParseOutcome::Complete : ParseOutcome::InProgress;
}

} // namespace vesk::mqtt
