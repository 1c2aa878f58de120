#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tervik::pellum_sdk {
namespace crypto {

// Standard base64 with padding.
std::string encode_base64(const std::vector<std::uint8_t>& bytes);
// Accepts standard and URL-safe alphabets, with or without padding; throws the SDK exception
// (code 9005) on any other character or a truncated group.
std::vector<std::uint8_t> decode_base64(const std::string& text);
// base64url without padding, as the DSA handshake uses it.
std::string encode_base64url(const std::vector<std::uint8_t>& bytes);

// SALT_LENGTH random bytes from OpenSSL's random source.
constexpr std::size_t SALT_LENGTH = 16;
std::vector<std::uint8_t> generate_salt();

// PBKDF2-HMAC-SHA256 with PASSWORD_HASH_ITERATIONS rounds.
// Result: "<iterations>:<salt base64>:<hash base64>"; deterministic for a password and salt.
constexpr unsigned PASSWORD_HASH_ITERATIONS = 10000;
std::string password_hash(const std::string& password, const std::vector<std::uint8_t>& salt);

// Comparison whose time does not depend on where the inputs differ.
bool constant_time_equals(const std::string& a, const std::string& b);

std::vector<std::uint8_t> sha256(const std::string& data);
std::vector<std::uint8_t> random_bytes(std::size_t count);

} // namespace crypto

// DSA binary values travel as text: ESC "bytes:" + base64.
extern const char* const DSA_BINARY_PREFIX;
std::string encode_dsa_binary(const std::vector<std::uint8_t>& bytes);
// Throws the SDK exception (code 9005) when the prefix is missing or the base64 is bad.
std::vector<std::uint8_t> decode_dsa_binary(const std::string& text);
bool is_dsa_binary(const std::string& text);

} // namespace tervik::pellum_sdk
