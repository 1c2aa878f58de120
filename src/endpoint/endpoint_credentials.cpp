/*
 * Turns endpoint passwords into salted PBKDF2-HMAC-SHA256 records and checks passwords against
 * them. A record starts from a stored text or from a new password, and both ways pass through
 * parse_password_hash, so the same checks on count, salt and hash hold for both. The record is
 * written back in the form that parser reads, and verify derives the hash again from the record's
 * own salt and count.
 */
#include "endpoint_credentials.h"

#include "params.h"

#include <boost/numeric/conversion/cast.hpp>
#include <openssl/evp.h>
#include <pellum_sdk/crypto.h>
#include <stdexcept>

namespace crypto = tervik::pellum_sdk::crypto;
using tervik::pellum_sdk::Variant;

namespace {

// In bytes. PBKDF2 with SHA-256 yields 32 bytes per block and each block costs the full iteration
// count, so this caps a check at two blocks.
constexpr std::size_t MAX_HASH_LENGTH = 64;

std::string pbkdf2(const std::string& password, const std::vector<std::uint8_t>& salt,
                   std::uint32_t iterations, std::size_t length) {
    std::string out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
    }
    return out;
}

} // namespace

EnumCredentialsType to_credentials_type(const std::string& text) {
    if (text.empty()) {
        return EnumCredentialsType::CredentialsNone;
    }
    if (text == "password") {
        return EnumCredentialsType::CredentialsPassword;
    }
    throw std::runtime_error("to_credentials_type");
}

const char* to_credentials_text(EnumCredentialsType type) {
    return type == EnumCredentialsType::CredentialsPassword ? "password" : "";
}

UsernamePasswordCredentials
UsernamePasswordCredentials::parse_password_hash(const std::string& text) {
    const std::vector<std::string> parts = split(text, ":");
    if (parts.size() != 3) {
        throw std::invalid_argument("unexpected password_hash: " + text +
                                    ", expected password format: <iterations>:<salt base64 "
                                    "encoded>:<hash base64 encoded>");
    }
    UsernamePasswordCredentials credentials;
    // The checked cast makes a count of -1 throw instead of wrapping to 4294967295. The range
    // check below then bounds the time one verify can take.
    credentials.iterations = boost::numeric_cast<std::uint32_t>(std::stol(parts[0], nullptr, 10));
    if (credentials.iterations < MIN_ITERATIONS || credentials.iterations > MAX_ITERATIONS) {
        throw std::invalid_argument("iterations out of range: " + parts[0] + ", expected " +
                                    std::to_string(MIN_ITERATIONS) + " to " +
                                    std::to_string(MAX_ITERATIONS));
    }
    credentials.salt = crypto::decode_base64(parts[1]);
    if (credentials.salt.empty()) {
        throw std::invalid_argument("unexpected password_hash: empty salt");
    }
    // Stays text and is not decoded here, so a hash that is not Base64 passes the parser and only
    // makes verify return false.
    credentials.hash = parts[2];
    if (credentials.hash.empty()) {
        throw std::invalid_argument("unexpected password_hash: empty hash");
    }
    return credentials;
}

UsernamePasswordCredentials
UsernamePasswordCredentials::from_password(const std::string& username,
                                           const std::string& password) {
    UsernamePasswordCredentials credentials =
        parse_password_hash(crypto::password_hash(password, crypto::generate_salt()));
    // The stored form has no field for the user name, so the parsed record comes back without one.
    credentials.username = username;
    return credentials;
}

std::string UsernamePasswordCredentials::to_password_hash() const {
    // The salt is encoded anew from its bytes, while the hash goes out exactly as it was read.
    return std::to_string(iterations) + ":" + crypto::encode_base64(salt) + ":" + hash;
}

Variant UsernamePasswordCredentials::to_config_value() const {
    Variant value = Variant::new_map();
    value["password"] = Variant(to_password_hash());
    value["username"] = Variant(username);
    return value;
}

bool UsernamePasswordCredentials::verify(const std::string& password) const {
    // Compared as bytes, so any Base64 spelling of the stored hash works. A hash supplied from
    // elsewhere may be longer or shorter than ours: derive as many bytes as it holds (bounded).
    std::string stored;
    try {
        const std::vector<std::uint8_t> bytes = crypto::decode_base64(hash);
        stored.assign(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return false;
    }
    if (stored.empty() || stored.size() > MAX_HASH_LENGTH) {
        return false;
    }
    // Deriving stored.size() bytes gives both sides the same length. For a 20-byte stored hash
    // these are the first 20 bytes of the 32-byte block.
    return crypto::constant_time_equals(pbkdf2(password, salt, iterations, stored.size()), stored);
}
