#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

// MQTT 5 properties: the block after a packet's variable header (a Variable Byte Integer length,
// then identifier/value pairs). Blocks are collected whole (PropertyBlockReader) and decoded in
// one call (decode_properties), which checks every property against the packet kind it came in.
namespace vesk::mqtt {

enum class PropertyContext { Connect, Will, Publish, Subscribe, Unsubscribe, Disconnect, Ack };

// What the server takes from a property block. Properties it only checks (user properties,
// content type, response topic, correlation data, will delay, subscription identifiers, reason
// strings, server reference) leave no trace beyond their count.
struct Properties {
    std::uint32_t session_expiry_interval = 0;
    bool has_session_expiry_interval = false;
    std::uint16_t receive_maximum = 65535;
    std::uint32_t maximum_packet_size = 0; // 0: none announced
    std::uint16_t topic_alias_maximum = 0;
    std::uint8_t request_problem_information = 1;
    std::uint8_t request_response_information = 0;
    bool has_authentication_method = false;
    std::uint8_t payload_format_indicator = 0;
    bool has_message_expiry_interval = false;
    std::uint32_t message_expiry_interval = 0;
    std::uint16_t topic_alias = 0; // 0: none
    std::size_t user_properties = 0;
};

// Decodes `size` bytes of properties (without the length in front). Returns
// malformed_control_packet for a truncated value, an unknown identifier or invalid UTF-8;
// property_protocol_violation for a property not allowed in `context`, one given twice (user
// properties and subscription identifiers aside) or a value out of its range; topic_alias_invalid
// for a Topic Alias of 0.
std::error_code decode_properties(const std::uint8_t* data, std::size_t size,
                                  PropertyContext context, Properties& out);

// Collects one property block byte by byte: its Variable Byte Integer length, then that many
// bytes.
class PropertyBlockReader {
  public:
    enum class Step { InProgress, Complete, Failed };

    void start();
    // `left`: the packet's bytes after `b`. After Failed, `error` says why
    // (malformed_remaining_length for a bad length, control_packet_length_error for a length past
    // the packet's end).
    Step parse(std::uint8_t b, std::uint32_t left);
    const std::vector<std::uint8_t>& bytes() const { return block; }
    void release() { std::vector<std::uint8_t>().swap(block); }

    std::error_code error;

  private:
    bool in_length = true;
    std::uint32_t length = 0;
    std::uint32_t multiplier = 1;
    std::vector<std::uint8_t> block;
};

// Appends properties to a block the server writes (CONNACK, SUBACK, DISCONNECT).
class PropertyWriter {
  public:
    PropertyWriter& byte(std::uint8_t id, std::uint8_t value);
    PropertyWriter& u16(std::uint8_t id, std::uint16_t value);
    PropertyWriter& u32(std::uint8_t id, std::uint32_t value);
    PropertyWriter& text(std::uint8_t id, const std::string& value);
    std::vector<std::uint8_t> take() { return std::move(block); }

  private:
    std::vector<std::uint8_t> block;
};

// Bytes of a Variable Byte Integer for value (1 to 4).
std::size_t variable_byte_integer_size(std::uint32_t value);
void append_variable_byte_integer(std::vector<std::uint8_t>& out, std::uint32_t value);

} // namespace vesk::mqtt
