/*
 * Decides whether payload bytes can travel as text and encodes them when they cannot. The three
 * payload_to_string overloads meet in the pointer version, which asks is_text_payload and then
 * either copies the bytes unchanged or hands them to the SDK encoder. Nothing is kept between
 * calls.
 */
#include "payload.h"

#include <pellum_sdk/crypto.h>

bool is_text_payload(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = data[i];
        if (lead == 0) {
            return false;
        }
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code_point = 0;
        // The lead byte fixes the sequence length and supplies the top bits. For 0xC3 0xA9 these
        // are 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code_point = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code_point = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code_point = lead & 0x07u;
        } else {
            return false; // continuation byte, 0xC0/0xC1 (always overlong) or above 0xF4
        }
        // `i` is below `size` here, so the subtraction cannot wrap.
        if (size - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t next = data[i + k];
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code_point = (code_point << 6) | (next & 0x3Fu);
        }
        // Two-byte forms need no test, since leads start at 0xC2, which gives at least 0x80.
        const bool overlong =
            (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
        const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
        if (overlong || surrogate || code_point > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string payload_to_string(const std::uint8_t* data, std::size_t size) {
    // Returns before the pointer is used, as an empty vector may have a null data().
    if (size == 0) {
        return {};
    }
    if (is_text_payload(data, size)) {
        return std::string(reinterpret_cast<const char*>(data), size);
    }
    return tervik::pellum_sdk::encode_dsa_binary(std::vector<std::uint8_t>(data, data + size));
}

std::string payload_to_string(const std::vector<std::uint8_t>& payload) {
    return payload_to_string(payload.data(), payload.size());
}

std::string payload_to_string(const std::string& payload) {
    return payload_to_string(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
}
