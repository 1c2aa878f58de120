#pragma once

#include "mqtt_control_packet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace vesk::mqtt {

class StringEncoder {
  public:
    // Writes the two length bytes (most significant first) and the bytes of text at
    // buffer[position], advancing position. The caller has made room; the text is at most 65535
    // bytes long.
    static void encode(const std::string& text, std::vector<std::uint8_t>& buffer,
                       std::size_t& position);
};

// Turns a packet into wire bytes. Holds no state: the session makes one where it writes.
class Serializer {
  public:
    // Consumes packet. On success the packet occupies buffer[0, length) (the buffer grows when it
    // is too small, and is never shrunk) and the result is true. On failure the result is false,
    // ec holds the error and buffer and length are unchanged: feature_not_implemented for
    // UNSUBSCRIBE and PINGREQ, invalid_control_packet_type for any
    // other kind it cannot write, string_length_violation or control_packet_length_error for
    // fields too long for the wire.
    bool serialize(std::unique_ptr<ControlPacket> packet, std::vector<std::uint8_t>& buffer,
                   std::size_t& length, std::error_code& ec) const;
};

} // namespace vesk::mqtt
