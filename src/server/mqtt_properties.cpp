#include "mqtt_properties.h"

#include "mqtt_error.h"

#include <mosquitto.h>

namespace vesk::mqtt {
namespace {

enum class Kind { Byte, U16, U32, VarInt, Text, Binary, TextPair };

// Where a property may come from a client: one bit per PropertyContext.
constexpr unsigned bit(PropertyContext c) { return 1U << static_cast<unsigned>(c); }
constexpr unsigned CONNECT = bit(PropertyContext::Connect);
constexpr unsigned WILL = bit(PropertyContext::Will);
constexpr unsigned PUBLISH = bit(PropertyContext::Publish);
constexpr unsigned SUBSCRIBE = bit(PropertyContext::Subscribe);
constexpr unsigned DISCONNECT = bit(PropertyContext::Disconnect);
constexpr unsigned ACK = bit(PropertyContext::Ack);
constexpr unsigned ANY = 0xFFFF;

struct Definition {
    std::uint8_t id;
    Kind kind;
    unsigned allowed;
    bool repeatable;
};

constexpr Definition DEFINITIONS[] = {
    {0x01, Kind::Byte, PUBLISH | WILL, false},      // payload format indicator
    {0x02, Kind::U32, PUBLISH | WILL, false},       // message expiry interval
    {0x03, Kind::Text, PUBLISH | WILL, false},      // content type
    {0x08, Kind::Text, PUBLISH | WILL, false},      // response topic
    {0x09, Kind::Binary, PUBLISH | WILL, false},    // correlation data
    {0x0B, Kind::VarInt, SUBSCRIBE, false},         // subscription identifier
    {0x11, Kind::U32, CONNECT | DISCONNECT, false}, // session expiry interval
    {0x15, Kind::Text, CONNECT, false},             // authentication method
    {0x16, Kind::Binary, CONNECT, false},           // authentication data
    {0x17, Kind::Byte, CONNECT, false},             // request problem information
    {0x18, Kind::U32, WILL, false},                 // will delay interval
    {0x19, Kind::Byte, CONNECT, false},             // request response information
    {0x1C, Kind::Text, DISCONNECT, false},          // server reference
    {0x1F, Kind::Text, DISCONNECT | ACK, false},    // reason string
    {0x21, Kind::U16, CONNECT, false},              // receive maximum
    {0x22, Kind::U16, CONNECT, false},              // topic alias maximum
    {0x23, Kind::U16, PUBLISH, false},              // topic alias
    {0x26, Kind::TextPair, ANY, true},              // user property
    {0x27, Kind::U32, CONNECT, false},              // maximum packet size
};

const Definition* find_definition(std::uint8_t id) {
    for (const auto& d : DEFINITIONS) {
        if (d.id == id) {
            return &d;
        }
    }
    return nullptr;
}

class Cursor {
  public:
    Cursor(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    bool done() const { return pos == size; }
    bool byte(std::uint8_t& v) {
        if (pos >= size) {
            return false;
        }
        v = data[pos++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        std::uint8_t a = 0;
        std::uint8_t b = 0;
        if (!byte(a) || !byte(b)) {
            return false;
        }
        v = static_cast<std::uint16_t>((a << 8) | b);
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint16_t a = 0;
        std::uint16_t b = 0;
        if (!u16(a) || !u16(b)) {
            return false;
        }
        v = (static_cast<std::uint32_t>(a) << 16) | b;
        return true;
    }
    bool var_int(std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            if (!byte(b)) {
                return false;
            }
            v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }
    // A length-prefixed field; `text` asks for the UTF-8 check.
    bool field(bool text) {
        std::uint16_t n = 0;
        if (!u16(n) || size - pos < n) {
            return false;
        }
        const auto* start = reinterpret_cast<const char*>(data + pos);
        pos += n;
        return !text || mosquitto_validate_utf8(start, n) == MOSQ_ERR_SUCCESS;
    }

  private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

} // namespace

std::error_code decode_properties(const std::uint8_t* data, std::size_t size,
                                  PropertyContext context, Properties& out) {
    const std::error_code malformed = mqtt_error::malformed_control_packet;
    const std::error_code violation = mqtt_error::property_protocol_violation;
    Cursor in(data, size);
    std::uint64_t seen = 0; // one bit per identifier below 64
    bool has_authentication_data = false;
    while (!in.done()) {
        std::uint8_t id = 0;
        in.byte(id);
        const Definition* d = find_definition(id);
        if (d == nullptr) {
            return malformed;
        }
        if ((d->allowed & bit(context)) == 0) {
            return violation;
        }
        if (!d->repeatable) {
            if (seen & (std::uint64_t{1} << id)) {
                return violation;
            }
            seen |= std::uint64_t{1} << id;
        }
        std::uint8_t b = 0;
        std::uint16_t s = 0;
        std::uint32_t l = 0;
        bool ok = true;
        switch (d->kind) {
        case Kind::Byte: ok = in.byte(b); break;
        case Kind::U16: ok = in.u16(s); break;
        case Kind::U32: ok = in.u32(l); break;
        case Kind::VarInt: ok = in.var_int(l); break;
        case Kind::Text: ok = in.field(true); break;
        case Kind::Binary: ok = in.field(false); break;
        case Kind::TextPair: ok = in.field(true) && in.field(true); break;
        }
        if (!ok) {
            return malformed;
        }
        switch (id) {
        case 0x01:
            if (b > 1) {
                return violation;
            }
            out.payload_format_indicator = b;
            break;
        case 0x02:
            out.has_message_expiry_interval = true;
            out.message_expiry_interval = l;
            break;
        case 0x0B:
            if (l == 0) {
                return violation;
            }
            break;
        case 0x11:
            out.has_session_expiry_interval = true;
            out.session_expiry_interval = l;
            break;
        case 0x15: out.has_authentication_method = true; break;
        case 0x16: has_authentication_data = true; break;
        case 0x17:
        case 0x19:
            if (b > 1) {
                return violation;
            }
            (id == 0x17 ? out.request_problem_information : out.request_response_information) = b;
            break;
        case 0x21:
            if (s == 0) {
                return violation;
            }
            out.receive_maximum = s;
            break;
        case 0x22: out.topic_alias_maximum = s; break;
        case 0x23:
            if (s == 0) {
                return mqtt_error::topic_alias_invalid;
            }
            out.topic_alias = s;
            break;
        case 0x26: ++out.user_properties; break;
        case 0x27:
            if (l == 0) {
                return violation;
            }
            out.maximum_packet_size = l;
            break;
        default: break;
        }
    }
    if (has_authentication_data && !out.has_authentication_method) {
        return violation;
    }
    return {};
}

void PropertyBlockReader::start() {
    error.clear();
    in_length = true;
    length = 0;
    multiplier = 1;
    block.clear();
}

PropertyBlockReader::Step PropertyBlockReader::parse(std::uint8_t b, std::uint32_t left) {
    if (in_length) {
        if (multiplier > 128 * 128 * 128) {
            error = mqtt_error::malformed_remaining_length;
            return Step::Failed;
        }
        length += static_cast<std::uint32_t>(b & 0x7F) * multiplier;
        multiplier *= 128;
        if (b & 0x80) {
            return Step::InProgress;
        }
        if (length > left) {
            error = mqtt_error::control_packet_length_error;
            return Step::Failed;
        }
        in_length = false;
        if (length == 0) {
            return Step::Complete;
        }
        block.reserve(length);
        return Step::InProgress;
    }
    block.push_back(b);
    return block.size() == length ? Step::Complete : Step::InProgress;
}

std::size_t variable_byte_integer_size(std::uint32_t value) {
    std::size_t n = 1;
    while (value > 127) {
        value /= 128;
        ++n;
    }
    return n;
}

void append_variable_byte_integer(std::vector<std::uint8_t>& out, std::uint32_t value) {
    do {
        auto digit = static_cast<std::uint8_t>(value % 128);
        value /= 128;
        if (value > 0) {
            digit |= 0x80;
        }
        out.push_back(digit);
    } while (value > 0);
}

PropertyWriter& PropertyWriter::byte(std::uint8_t id, std::uint8_t value) {
    block.push_back(id);
    block.push_back(value);
    return *this;
}

PropertyWriter& PropertyWriter::u16(std::uint8_t id, std::uint16_t value) {
    block.push_back(id);
    block.push_back(static_cast<std::uint8_t>(value >> 8));
    block.push_back(static_cast<std::uint8_t>(value & 0xFF));
    return *this;
}

PropertyWriter& PropertyWriter::u32(std::uint8_t id, std::uint32_t value) {
    block.push_back(id);
    for (int shift = 24; shift >= 0; shift -= 8) {
        block.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
    }
    return *this;
}

PropertyWriter& PropertyWriter::text(std::uint8_t id, const std::string& value) {
    const std::size_t n = value.size() > 65535 ? 65535 : value.size();
    block.push_back(id);
    block.push_back(static_cast<std::uint8_t>(n >> 8));
    block.push_back(static_cast<std::uint8_t>(n & 0xFF));
    block.insert(block.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
}

} // namespace vesk::mqtt
