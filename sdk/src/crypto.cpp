/*
 * Converts bytes to and from base64, draws random bytes and hashes data and passwords with
 * OpenSSL. One encoder serves both alphabets and one decoder accepts either, so decode_base64
 * reads back what both encode functions write. The DSA binary form is the padded standard encoding
 * behind a fixed prefix. Unreadable text, a failed random source or a failed password hash ends in
 * the SDK exception, not in a partial result.
 */
#include "pellum_sdk/crypto.h"

#include "pellum_sdk/error.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string_view>

namespace tervik::pellum_sdk {
namespace crypto {
namespace {

const char STD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into a 24-bit number and cuts it into four 6-bit indexes. A rest of one or two
// bytes gives two or three characters: the single byte 0x4D becomes "TQ", or "TQ==" with padding.
std::string encode(const std::vector<std::uint8_t>& bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// The two alphabets differ only in their last two characters, so both pairs map to 62 and 63. A
// '=' left inside the text gives -1 like any other foreign character.
int decode_char(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

} // namespace

std::string encode_base64(const std::vector<std::uint8_t>& bytes) { return encode(bytes, STD_ALPHABET, true); }
std::string encode_base64url(const std::vector<std::uint8_t>& bytes) { return encode(bytes, URL_ALPHABET, false); }

std::vector<std::uint8_t> decode_base64(const std::string& text) {
    std::string_view body(text);
    while (!body.empty() && body.back() == '=') {
        body.remove_suffix(1);
    }
    // Padding is optional, but more than two '=' are refused. A body of 4k + 1 characters is
    // refused too, as its last character carries only 6 bits, too few for a byte.
    if (text.size() - body.size() > 2 || body.size() % 4 == 1) {
        throw exception(errc::invalid_value, "invalid base64 length");
    }
    std::vector<std::uint8_t> out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : body) {
        int v = decode_char(c);
        if (v < 0) {
            throw exception(errc::invalid_value, "invalid base64 character");
        }
        // Old bits fall off the top of acc, which is harmless because at most 12 bits are pending.
        // For "TQ", 19 and 16 give 1232 with 12 bits; shifting right by 4 yields 77, which is
        // 0x4D, and the 4 left-over bits are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw exception(errc::general, "random source failed");
    }
    return out;
}

std::vector<std::uint8_t> generate_salt() { return random_bytes(SALT_LENGTH); }

std::string password_hash(const std::string& password, const std::vector<std::uint8_t>& salt) {
    // The result joins iteration count, salt and hash with ':', which is not in the base64
    // alphabet, so the fields split cleanly. Repeating the hash needs that same salt and count.
    std::vector<std::uint8_t> hash(32);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(PASSWORD_HASH_ITERATIONS),
                          EVP_sha256(), static_cast<int>(hash.size()), hash.data()) != 1) {
        throw exception(errc::general, "password hashing failed");
    }
    return std::to_string(PASSWORD_HASH_ITERATIONS) + ":" + encode_base64(salt) + ":" + encode_base64(hash);
}

bool constant_time_equals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    // CRYPTO_memcmp takes the same time wherever the first difference lies; it needs equal
    // lengths, which the test above ensures.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::uint8_t> sha256(const std::string& data) {
    std::vector<std::uint8_t> out(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

} // namespace crypto

// The literal is split because a hex escape takes every hex digit that follows: joined up, the 'b'
// of "bytes" would become part of the escape.
const char* const DSA_BINARY_PREFIX = "\x1b" "bytes:";

std::string encode_dsa_binary(const std::vector<std::uint8_t>& bytes) {
    return std::string(DSA_BINARY_PREFIX) + crypto::encode_base64(bytes);
}

bool is_dsa_binary(const std::string& text) { return text.rfind(DSA_BINARY_PREFIX, 0) == 0; }

std::vector<std::uint8_t> decode_dsa_binary(const std::string& text) {
    if (!is_dsa_binary(text)) {
        throw exception(errc::invalid_value, "not a DSA binary value");
    }
    // 7 is the length of DSA_BINARY_PREFIX, one escape character plus the six of "bytes:"; the two
    // must change together.
    return crypto::decode_base64(text.substr(7));
}

} // namespace tervik::pellum_sdk
