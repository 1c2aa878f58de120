#pragma once

#include <cstdint>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// An endpoint's authentication mode: every client, or only clients whose CONNECT names a user
// of the endpoint with the right password.
enum class EnumCredentialsType : int { CredentialsNone = 0, CredentialsPassword = 1 };

// "" and "password"; anything else throws std::runtime_error("to_credentials_type").
EnumCredentialsType to_credentials_type(const std::string& text);
const char* to_credentials_text(EnumCredentialsType type);

// One endpoint user: the user name and the parts of the stored salted password hash
// "<iterations>:<salt base64>:<hash base64>" (PBKDF2-HMAC-SHA256). No clear password is kept.
class UsernamePasswordCredentials {
  public:
    static constexpr std::uint32_t MIN_ITERATIONS = 1000;
    static constexpr std::uint32_t MAX_ITERATIONS = 1000000;

    // Splits a stored form. Throws std::invalid_argument ("unexpected password_hash: ..." for a
    // text without exactly three fields, "stol" for a count without digits, "iterations out of
    // range" for a count outside MIN_ITERATIONS..MAX_ITERATIONS, "empty salt", "empty hash"),
    // std::out_of_range ("stol"), boost::numeric::negative_overflow / positive_overflow for a
    // count outside uint32, and the SDK exception 9005 for a salt that is not Base64.
    static UsernamePasswordCredentials parse_password_hash(const std::string& text);

    // A new user: a fresh salt and the SDK's iteration count.
    static UsernamePasswordCredentials from_password(const std::string& username,
                                                     const std::string& password);

    // {"password": stored form, "username": username}
    tervik::pellum_sdk::Variant to_config_value() const;
    // The stored form, count without leading zeros.
    std::string to_password_hash() const;
    // Recomputes the hash of `password` with this record's salt and iteration count and
    // compares it in constant time. Costs milliseconds: not for the SDK executor or an I/O
    // thread.
    bool verify(const std::string& password) const;

    std::string username;
    std::uint32_t iterations = 0;
    std::vector<std::uint8_t> salt;
    std::string hash; // Base64 text
};
