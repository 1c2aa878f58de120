#pragma once

#include "mqtt_control_packet.h"
#include "mqtt_properties.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

// Byte-at-a-time parsers for the bodies of the control packets the server reads. They keep all
// partial state between calls, so a body may arrive split at any byte. Used by MQTTProcessor.
namespace vesk::mqtt {

enum class ParseOutcome { InProgress, Complete, Failed };

// One MQTT length-prefixed string.
class StringParser {
  public:
    enum class State { LengthMsb, LengthLsb, Bytes, Done };

    void reset();
    // Failed (string_length_violation) for a byte after the string was complete.
    ParseOutcome parse(std::uint8_t b, std::error_code& ec);
    // The completed text; the parser must be reset before the next string.
    std::string take() { return std::move(text); }

  private:
    State state = State::LengthMsb;
    std::uint32_t length = 0; // bytes still expected
    std::string text;
};

// Two-byte Packet Identifier, most significant byte first.
class PacketIdentifierReader {
  public:
    void reset() {
        index = 0;
        value = 0;
    }
    // True once both bytes are read.
    bool parse(std::uint8_t b) {
        value = static_cast<std::uint16_t>((value << 8) | b);
        return ++index == 2;
    }
    std::uint16_t get() const { return value; }

  private:
    int index = 0;
    std::uint16_t value = 0;
};

// Common state of a body parser: its step, the outcome and the error of a failure. The bodies
// with a Remaining Length counter decrement `remaining` for every byte before using it; a byte
// with nothing left to read, and a body that completes before its last byte, are length errors.
class BodyParser {
  public:
    virtual ~BodyParser() = default;

    ParseOutcome outcome = ParseOutcome::InProgress;
    std::error_code error;

    // Body bytes still announced by the Remaining Length.
    std::uint32_t bytes_left() const { return remaining; }

  protected:
    void begin(std::uint32_t remaining_length) {
        outcome = ParseOutcome::InProgress;
        error.clear();
        state = 0;
        remaining = remaining_length;
    }
    ParseOutcome fail(std::error_code ec) {
        error = ec;
        return outcome = ParseOutcome::Failed;
    }
    template <typename Step> ParseOutcome counted(std::uint8_t b, Step&& step) {
        if (outcome != ParseOutcome::InProgress) {
            return outcome;
        }
        if (remaining == 0) {
            return fail(make_length_error());
        }
        --remaining;
        outcome = step(b);
        if (outcome == ParseOutcome::Complete && remaining > 0) {
            return fail(make_length_error());
        }
        return outcome;
    }
    static std::error_code make_length_error();

    int state = 0;
    std::uint32_t remaining = 0;
};

// MQTT 3.1.1 (level 4) and 5 (level 5). "MQIsdp" (MQTT 3.1) is recognised and refused with
// unacceptable_protocol_level, so that the client can be told.
class ConnectParser : public BodyParser {
  public:
    explicit ConnectParser(std::function<std::string()> client_id_generator);
    void start(std::uint32_t remaining_length);
    ParseOutcome parse(std::uint8_t b);

    ConnectControlPacket packet;

  private:
    ParseOutcome step(std::uint8_t b);
    ParseOutcome on_string(std::uint8_t b, std::string& target, bool& done);
    // A property block; on completion decoded into `properties` and `next` is the state.
    ParseOutcome on_properties(std::uint8_t b, PropertyContext context, int next);
    ParseOutcome after_client_id();

    StringParser string_parser;
    PropertyBlockReader property_reader;
    std::function<std::string()> generate_client_id;
    bool mqisdp = false;
};

// Exactly two bytes; no Remaining Length counter.
class ConnAckParser : public BodyParser {
  public:
    void start();
    ParseOutcome parse(std::uint8_t b);

    ConnAckControlPacket packet;
};

class PublishParser : public BodyParser {
  public:
    // v5: a property block follows the topic (and packet identifier); the topic may be empty.
    void start(std::uint8_t flags, std::uint32_t remaining_length, bool v5 = false);
    ParseOutcome parse(std::uint8_t b);
    // Payload bytes are taken in bulk: true while the parser is in the payload.
    bool in_payload() const { return outcome == ParseOutcome::InProgress && state == 2; }
    // Appends up to `remaining` bytes of data; returns how many it took.
    std::size_t parse_payload(const std::uint8_t* data, std::size_t size);

    PublishControlPacket packet;

  private:
    ParseOutcome step(std::uint8_t b);
    ParseOutcome begin_payload();

    StringParser string_parser;
    PacketIdentifierReader identifier;
    PropertyBlockReader property_reader;
    bool v5 = false;
};

// SUBSCRIBE, or UNSUBSCRIBE (topic filters without an options byte). Filters are kept in the
// order received, one per filter sent.
class SubscribeParser : public BodyParser {
  public:
    void start(std::uint32_t remaining_length, bool v5 = false, bool unsubscribe = false);
    ParseOutcome parse(std::uint8_t b);

    SubscribeControlPacket packet;

  private:
    ParseOutcome step(std::uint8_t b);
    ParseOutcome filter_done();

    StringParser string_parser;
    PacketIdentifierReader identifier;
    PropertyBlockReader property_reader;
    TopicFilter filter;
    bool v5 = false;
    bool unsubscribe = false;
};

// The short bodies of DISCONNECT (MQTT 5) and PUBREL: collected whole, then read by the processor.
class ShortBodyParser : public BodyParser {
  public:
    void start(std::uint32_t remaining_length);
    ParseOutcome parse(std::uint8_t b);

    std::vector<std::uint8_t> body;
};

class SubAckParser : public BodyParser {
  public:
    void start(std::uint32_t remaining_length);
    ParseOutcome parse(std::uint8_t b);

    SubAckControlPacket packet;

  private:
    ParseOutcome step(std::uint8_t b);

    PacketIdentifierReader identifier;
};

// '+' must fill a whole level, '#' must be a whole last level.
bool is_valid_topic_filter(const std::string& filter);

} // namespace vesk::mqtt
