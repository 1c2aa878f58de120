#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace vesk::mqtt {

// Protocol failures of the embedded MQTT server. Values 1 to 32; 0 is not a code of this category.
enum class mqtt_error : int {
    invalid_control_packet_type = 1,
    malformed_remaining_length = 2,
    string_length_violation = 3,
    duplicate_connect = 4,
    connect_protocol_violation = 5,
    protocol_name_violation = 6,
    unacceptable_protocol_level = 7,
    connect_flag_not_zero = 8,
    will_message_protocol_violation = 9,
    authorization_protocol_violation = 10,
    control_packet_length_error = 11,
    malformed_control_packet = 12,
    packet_identifier_length_violation = 13,
    subscribe_protocol_violation = 14,
    invalid_topic_filter = 15,
    connect_acknowledge_flag_violation = 16,
    invalid_connect_return_code = 17,
    feature_not_implemented = 18,
    control_packet_not_allowed = 19,
    dup_flag_violation = 20,
    invalid_qos_level = 21,
    publish_protocol_violation = 22,
    not_connected = 23,
    session_in_use = 24,
    session_not_found = 25,
    no_packet_sender = 26,
    invalid_wildcard_in_topic_name = 27,
    clean_session_not_set = 28,
    packet_too_large = 29,            // over the endpoint's Max Packet Size
    topic_alias_invalid = 30,         // 0 or over the announced maximum
    property_protocol_violation = 31, // a property not allowed there, repeated, or out of range
    receive_maximum_exceeded = 32,    // more QoS 2 publishes unreleased than the Receive Maximum
};

class mqtt_error_category_t : public std::error_category {
  public:
    const char* name() const noexcept override;
    // Throws std::runtime_error("unknown error code") for values outside 1..32.
    std::string message(int value) const override;
};

// The one instance; safe to call from any thread.
const mqtt_error_category_t& mqtt_error_category();

inline std::error_code make_error_code(mqtt_error e) noexcept {
    return {static_cast<int>(e), mqtt_error_category()};
}

// Thrown by the packet parser for a protocol violation in the byte stream; what() is the code's
// message ("Control packet length error", ...).
class ParseError : public std::runtime_error {
  public:
    explicit ParseError(std::error_code code)
        : std::runtime_error(code.message()), code_(code) {}
    const std::error_code& code() const noexcept { return code_; }

  private:
    std::error_code code_;
};

} // namespace vesk::mqtt

namespace std {
template <> struct is_error_code_enum<vesk::mqtt::mqtt_error> : true_type {};
} // namespace std
