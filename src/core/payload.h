#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// MQTT payloads as DSA values, the same way for connector subscriptions and endpoints.
//
// A payload that is well-formed UTF-8 without U+0000 stays text (an empty payload is ""); any
// other payload becomes the DSA binary text form (ESC "bytes:" + base64, see
// tervik::pellum_sdk::encode_dsa_binary), so no byte is lost or replaced and no invalid text
// goes out. Well-formed means: no stray continuation byte, no truncated sequence, no overlong
// form, no UTF-16 surrogate, nothing above U+10FFFF. Other control characters (tab, new line)
// are text. Checked by our own validator at every size (libmosquitto's checks only 65536 bytes
// and also refuses every control character, new line included).
std::string payload_to_string(const std::uint8_t* data, std::size_t size);
std::string payload_to_string(const std::vector<std::uint8_t>& payload);
std::string payload_to_string(const std::string& payload);

// Whether `size` bytes at `data` are text by the rule above.
bool is_text_payload(const std::uint8_t* data, std::size_t size);
