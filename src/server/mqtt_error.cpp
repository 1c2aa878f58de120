/*
 * Maps each mqtt_error value to a fixed English text and supplies the single category object that
 * binds such values to std::error_code. make_error_code() pairs an enumerator with this category,
 * and message() is then reached through std::error_code::message(), also from the ParseError
 * constructor, which uses the text as its what(). Nothing here holds mutable state.
 */
#include "mqtt_error.h"

namespace vesk::mqtt {

// Streaming a std::error_code prints this name and the number, so dup_flag_violation appears as
// "mqtt_error:20".
const char* mqtt_error_category_t::name() const noexcept { return "mqtt_error"; }

// The switch has no default label, so compilers that check enum switches can point out an
// enumerator without a text. A new code needs its case here: without one, constructing a
// ParseError from it would throw the plain std::runtime_error below instead.
std::string mqtt_error_category_t::message(int value) const {
    switch (static_cast<mqtt_error>(value)) {
    case mqtt_error::invalid_control_packet_type: return "Invalid control packet type";
    case mqtt_error::malformed_remaining_length: return "Malformed Remaining Length";
    case mqtt_error::string_length_violation: return "String length violation";
    case mqtt_error::duplicate_connect: return "Duplicate connect protocol violation";
    case mqtt_error::connect_protocol_violation: return "Connect protocol violation";
    case mqtt_error::protocol_name_violation: return "Protocol name violation";
    case mqtt_error::unacceptable_protocol_level: return "Unacceptable protocol level";
    case mqtt_error::connect_flag_not_zero: return "Connect flag not set to zero";
    case mqtt_error::will_message_protocol_violation: return "Will message protocol violation";
    case mqtt_error::authorization_protocol_violation: return "Authorization protocol violation";
    case mqtt_error::control_packet_length_error: return "Control packet length error";
    case mqtt_error::malformed_control_packet: return "Malformed control packet";
    case mqtt_error::packet_identifier_length_violation:
        return "Packet identifier length violation";
    case mqtt_error::subscribe_protocol_violation: return "Subscribe protocol violation";
    case mqtt_error::invalid_topic_filter: return "Invalid topic filter";
    case mqtt_error::connect_acknowledge_flag_violation:
        return "Connect acknowledge flag violation";
    case mqtt_error::invalid_connect_return_code: return "Invalid connect return code";
    case mqtt_error::feature_not_implemented: return "Feature not implemented";
    case mqtt_error::control_packet_not_allowed: return "Control packet not allowed";
    case mqtt_error::dup_flag_violation: return "Dup flag violation";
    case mqtt_error::invalid_qos_level: return "Invalid QoS level";
    case mqtt_error::publish_protocol_violation: return "Publish protocol violation";
    case mqtt_error::not_connected: return "Not connected";
    case mqtt_error::session_in_use: return "Session is in use for client id";
    case mqtt_error::session_not_found: return "Cannot find session for client id";
    case mqtt_error::no_packet_sender: return "No packet sender";
    case mqtt_error::invalid_wildcard_in_topic_name: return "Invalid wildcard in topic name";
    case mqtt_error::clean_session_not_set: return "Clean session not set for empty client id";
    case mqtt_error::packet_too_large: return "Packet too large";
    case mqtt_error::topic_alias_invalid: return "Topic alias invalid";
    case mqtt_error::property_protocol_violation: return "Property protocol violation";
    case mqtt_error::receive_maximum_exceeded: return "Receive maximum exceeded";
    }
    // Reached by numbers that match no enumerator, such as 0 or 33, since the cast above accepts
    // any int.
    throw std::runtime_error("unknown error code");
}

const mqtt_error_category_t& mqtt_error_category() {
    // Error categories compare by address, so codes are equal only if they share this one object.
    // The local static is built on first use, and the language makes that initialization
    // thread-safe.
    static const mqtt_error_category_t category;
    return category;
}

} // namespace vesk::mqtt
