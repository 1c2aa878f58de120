/*
 * Checks how stored passwords are parsed, written back and verified. The stored form has three
 * colon-separated fields, an iteration count, a Base64 salt and a Base64 hash; parse_password_hash
 * reads it, to_password_hash and to_config_value write it, and verify tests a candidate password
 * against it. The hashes for the iteration test are derived with OpenSSL directly, so verify is
 * measured against an independent derivation.
 */
#include "endpoint_credentials.h"

#include <boost/numeric/conversion/cast.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/error.h>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace crypto = tervik::pellum_sdk::crypto;

namespace {

// The stored form as another system would make it: PBKDF2-HMAC-SHA256 with its own count.
std::string foreign_hash(const std::string& password, const std::vector<std::uint8_t>& salt,
                         int iterations) {
    std::vector<std::uint8_t> out(32);
    // The call returns 1 on success. EXPECT is used because gtest's fatal ASSERT macros do not
    // compile in a function that returns a value.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), iterations, EVP_sha256(),
                                static_cast<int>(out.size()), out.data()),
              1);
    return std::to_string(iterations) + ":" + crypto::encode_base64(salt) + ":" +
           crypto::encode_base64(out);
}

TEST(UsernamePasswordCredentials, ParseTable) {
    // Shared by the rows so that one about the count or the hash cannot fail because of the salt.
    // The count has several stages of failure: 99999999999999999999 does not fit 64 bits,
    // 4294967296 is one past the 32-bit unsigned maximum, and 1000001 fits but is above the
    // accepted limit of 1000000.
    const std::string salt = crypto::encode_base64({1, 2, 3, 4, 5, 6, 7, 8});
    // text -> expected exception type name ("" when it parses)
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10000:" + salt + ":aGFzaA==", ""},
        {"01000:" + salt + ":aGFzaA==", ""},
        {"1000000:" + salt + ":aGFzaA==", ""},
        {salt + ":aGFzaA==", "invalid_argument"},
        {"1:2:3:4", "invalid_argument"},
        {"x:" + salt + ":aGFzaA==", "invalid_argument"},
        {"-5:" + salt + ":aGFzaA==", "negative_overflow"},
        {"4294967296:" + salt + ":aGFzaA==", "positive_overflow"},
        {"99999999999999999999:" + salt + ":aGFzaA==", "out_of_range"},
        {"999:" + salt + ":aGFzaA==", "invalid_argument"},     // too few iterations
        {"1000001:" + salt + ":aGFzaA==", "invalid_argument"}, // too many
        {"10000:!!:aGFzaA==", "exception"},                    // salt not Base64
        {"10000::aGFzaA==", "invalid_argument"},
        {"10000:" + salt + ":", "invalid_argument"},
    };
    for (const auto& [text, expected] : cases) {
        std::string got;
        try {
            UsernamePasswordCredentials::parse_password_hash(text);
        } catch (const std::exception& e) {
            // Through the base reference, typeid yields the thrown type. Its name is
            // implementation-defined and often mangled, hence the substring search below.
            got = typeid(e).name();
        }
        // An empty expectation needs its own branch: find("") succeeds on every string, so an
        // unexpected exception would pass.
        if (expected.empty()) {
            EXPECT_EQ(got, "") << text;
        } else {
            EXPECT_NE(got.find(expected), std::string::npos) << text << " -> " << got;
        }
    }
    try {
        UsernamePasswordCredentials::parse_password_hash("a:b");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "unexpected password_hash: a:b, expected password format: <iterations>:<salt "
                  "base64 encoded>:<hash base64 encoded>");
    }
}

TEST(UsernamePasswordCredentials, ConfigValueWritesTheCanonicalStoredForm) {
    const std::string salt = crypto::encode_base64({9, 8, 7, 6});
    // The count is kept as a number, so the leading zero is gone when it is written again: 01000
    // becomes 1000.
    auto c = UsernamePasswordCredentials::parse_password_hash("01000:" + salt + ":aGFzaA==");
    c.username = "ann";
    const auto value = c.to_config_value();
    EXPECT_EQ(value.find("username")->get_string(), "ann");
    EXPECT_EQ(value.find("password")->get_string(), "1000:" + salt + ":aGFzaA==");
}

// Salt and password stay the same across the rounds. A verify with one fixed count could match at
// most one of the three hashes.
TEST(UsernamePasswordCredentials, VerifyUsesTheStoredIterationCount) {
    const std::vector<std::uint8_t> salt = crypto::generate_salt();
    for (int iterations : {1000, 10000, 20000}) {
        const auto stored = UsernamePasswordCredentials::parse_password_hash(
            foreign_hash("s3cret", salt, iterations));
        EXPECT_TRUE(stored.verify("s3cret")) << iterations;
        EXPECT_FALSE(stored.verify("s3cret ")) << iterations;
        EXPECT_FALSE(stored.verify("")) << iterations;
    }
}

TEST(UsernamePasswordCredentials, NewUsersGetFreshSaltsAndVerify) {
    const auto a = UsernamePasswordCredentials::from_password("u", "pw");
    const auto b = UsernamePasswordCredentials::from_password("u", "pw");
    // Name and password are equal, so only a different salt can make the two strings differ.
    EXPECT_NE(a.to_password_hash(), b.to_password_hash());
    EXPECT_EQ(a.iterations, crypto::PASSWORD_HASH_ITERATIONS);
    EXPECT_TRUE(a.verify("pw"));
    EXPECT_TRUE(b.verify("pw"));
    EXPECT_FALSE(a.verify("pW"));
    // The SDK's own stored form round-trips unchanged.
    const std::string sdk_form = crypto::password_hash("pw", a.salt);
    EXPECT_EQ(UsernamePasswordCredentials::parse_password_hash(sdk_form).to_password_hash(),
              sdk_form);
    // With a's salt reused the derivation is deterministic, so both texts must agree in count,
    // salt and hash.
    EXPECT_EQ(sdk_form, a.to_password_hash());
}

TEST(CredentialsType, TextConversion) {
    EXPECT_EQ(to_credentials_type(""), EnumCredentialsType::CredentialsNone);
    EXPECT_EQ(to_credentials_type("password"), EnumCredentialsType::CredentialsPassword);
    // Matching is case-sensitive, and unknown text throws instead of falling back to
    // CredentialsNone.
    EXPECT_THROW(to_credentials_type("Password"), std::runtime_error);
}

} // namespace
