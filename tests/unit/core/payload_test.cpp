/*
 * Checks that payload_to_string returns a payload unchanged when it is well-formed UTF-8 without a
 * zero byte, and otherwise the binary encoding of its bytes. The expected encodings come from the
 * SDK through binary(), so no encoded literals are needed here. A string and a byte vector with
 * the same content must give the same result.
 */
#include "payload.h"

#include <gtest/gtest.h>
#include <pellum_sdk/crypto.h>
#include <string>
#include <vector>

namespace {

std::string binary(const std::string& bytes) {
    return tervik::pellum_sdk::encode_dsa_binary(
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

struct Case {
    const char* what;
    std::string payload;
    bool text;
};

TEST(PayloadToString, CleanUtf8StaysTextAnythingElseBecomesBinary) {
    // The zero byte row passes the length 3, because a string built from the bare literal would
    // end after "a".
    const std::vector<Case> cases = {
        {"empty", "", true},
        {"ascii", "21.5", true},
        {"new line and tab", "a\nb\tc", true},
        {"two, three and four byte forms", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"zero byte", std::string("a\0b", 3), false},
        {"stray continuation byte", "a\x80", false},
        {"truncated sequence", "\xE2\x9C", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"0xFF", "\xFF", false},
    };
    for (const auto& c : cases) {
        const std::string expected = c.text ? c.payload : binary(c.payload);
        EXPECT_EQ(payload_to_string(c.payload), expected) << c.what;
        const std::vector<std::uint8_t> bytes(c.payload.begin(), c.payload.end());
        EXPECT_EQ(payload_to_string(bytes), expected) << c.what;
    }
}

// The library checks only up to 65536 bytes; larger payloads are checked all the same.
TEST(PayloadToString, LargePayloadsAreCheckedToTheEnd) {
    std::string large(70000, 'x');
    EXPECT_EQ(payload_to_string(large), large);
    // The changed byte is at offset 69999, so a check that stopped at 65536 bytes would still
    // return text.
    large.back() = '\xFF';
    EXPECT_EQ(payload_to_string(large), binary(large));
    // A sequence across the 65536 boundary is one character.
    std::string across(65535, 'y');
    // The 'y' bytes fill offsets 0 to 65534, so the three-byte character takes 65535 to 65537 and
    // a cut at 65536 would split it.
    across += "\xE2\x9C\x93";
    EXPECT_EQ(payload_to_string(across), across);
}

} // namespace
