/*
 * Checks the value layer of the SDK through its public calls alone: Variant, its JSON form, Base64
 * and password hashing. The JSON tests turn a Variant into text and back, then compare with
 * equals(), which also compares types, so a number that changes its type on the way counts as a
 * loss. The crypto tests pair encoders with decoders and pin exact outputs. The last test follows
 * one map through copy, assignment and move. The tests share no state, so they can run in any
 * order.
 */
#include "sdk_test_support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

using namespace tervik::pellum_sdk;

namespace {

Variant sample_of_every_type() {
    Variant m = Variant::new_map();
    m["null"] = Variant();
    m["bool"] = true;
    m["int"] = -42;
    // This is 2^64 - 1, too large for a signed 64-bit integer, so the parser has to come back with
    // UInt here while -42 comes back as Int.
    m["big"] = Variant(static_cast<std::uint64_t>(18446744073709551615ULL));
    m["double"] = 2.5;
    m["string"] = "h\xC3\xA9llo \"quoted\"\n";
    // JSON has no byte type, so binary travels as a string with a marker prefix; the bytes 0, 254
    // and 255 could not stand in UTF-8 text as they are.
    m["binary"] = encode_dsa_binary({0, 1, 2, 254, 255});
    Variant a = Variant::new_array();
    a.get_array().push_back(1);
    a.get_array().push_back("two");
    a.get_array().push_back(Variant::new_map());
    m["array"] = a;
    return m;
}

} // namespace

TEST(Json, RoundTripKeepsEveryTypeAndValue) {
    Variant original = sample_of_every_type();
    for (bool pretty : {false, true}) {
        Variant back = json::from_json_string(json::to_json_string(original, pretty));
        EXPECT_TRUE(back.equals(original)) << json::to_json_string(back);
        // The parser picks the type from the number's text alone: what fits a signed integer
        // becomes Int, and only what lies beyond it becomes UInt.
        EXPECT_EQ(back.find("int")->get_type(), Variant::VariantType::Int);
        EXPECT_EQ(back.find("big")->get_type(), Variant::VariantType::UInt);
        EXPECT_EQ(decode_dsa_binary(back.find("binary")->get_string()),
                  (std::vector<std::uint8_t>{0, 1, 2, 254, 255}));
    }
}

TEST(Json, NonFiniteNumbersBecomeNull) {
    Variant a = Variant::new_array();
    // JSON has no spelling for NaN or infinity; printing them as words would give text that a
    // parser refuses.
    a.get_array().push_back(std::numeric_limits<double>::quiet_NaN());
    a.get_array().push_back(std::numeric_limits<double>::infinity());
    EXPECT_EQ(json::to_json_string(a), "[null,null]");
}

TEST(Json, WireIntegersStayWithinWhatABrokerReads) {
    // A broker reads signed 64-bit integers and doubles and drops a whole frame holding a larger
    // integer: unsigned integers above that range go to the wire as doubles, the rest as they are.
    struct Case {
        std::uint64_t value;
        const char* wire;
    };
    // The first value is 2^63 - 1, the last one that stays an integer. One more is 2^63 and
    // already goes out as a double, rounded to 9.223372036854776e+18.
    const Case cases[] = {
        {9223372036854775807ULL, "9223372036854775807"},
        {9223372036854775808ULL, "9.223372036854776e+18"},
        {18446744073709551615ULL, "1.8446744073709552e+19"},
    };
    for (const auto& c : cases) {
        Variant row = Variant::new_array();
        // The neighbours 1 and "next" show that changing the middle value leaves the commas and
        // the rest of the row intact.
        row.get_array().push_back(1);
        row.get_array().push_back(Variant(c.value));
        row.get_array().push_back("next");
        EXPECT_EQ(json::to_wire_json_string(row), std::string("[1,") + c.wire + ",\"next\"]");
    }
    // Files and documents keep the exact integer.
    EXPECT_EQ(json::to_json_string(Variant(18446744073709551615ULL)), "18446744073709551615");
}

TEST(Json, BadInputIsAClearErrorNeverACrash) {
    const std::string deep_array(200, '[');
    // Each text breaks another rule: nothing at all, an open object, a trailing comma, a missing
    // value, a cut-off literal, an open string, text after the document and a missing comma.
    const char* cases[] = {"", "{", "[1,]", "{\"a\":}", "nul", "\"unterminated", "{} trailing", "[1 2]"};
    for (const char* text : cases) {
        try {
            json::from_json_string(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const exception& e) {
            EXPECT_EQ(e.code().value(), 9010) << text;
            EXPECT_NE(std::string(e.what()).find("Parse error"), std::string::npos);
        }
    }
    // The brackets balance, so depth is the only thing wrong with this input. The limit keeps
    // nested input from using up the parser's stack.
    EXPECT_THROW(json::from_json_string(deep_array + std::string(200, ']')), exception);
    // The failure text says where, never what was read there (it may be a secret).
    for (const char* text : {R"({"password": "hunter2)", R"({"password": hunter2})"}) {
        try {
            json::from_json_string(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const exception& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("invalid JSON at byte"), std::string::npos);
        }
    }
    // Nesting right at the bound is fine.
    std::string ok(json::MAX_JSON_DEPTH, '[');
    EXPECT_NO_THROW(json::from_json_string(ok + std::string(json::MAX_JSON_DEPTH, ']')));
}

TEST(Variant, TypedAccessOfTheWrongTypeThrows9013) {
    Variant s("text");
    try {
        s.get_int();
        FAIL();
    } catch (const exception& e) {
        EXPECT_EQ(e.code().value(), 9013);
    }
    // equals() does not convert: 1, 1U and 1.0 are the same number held as Int, UInt and Double,
    // and so count as different.
    EXPECT_FALSE(Variant(1).equals(Variant(1U))); // types differ
    EXPECT_FALSE(Variant(1).equals(Variant(1.0)));
}

TEST(Variant, TypeWordsOfThePrinter) {
    struct Row {
        Variant::VariantType type;
        const char* word;
    };
    // The three numeric types share one word, so the printed word cannot be mapped back to an
    // exact type.
    const Row rows[] = {{Variant::VariantType::Null, "null"},   {Variant::VariantType::Bool, "bool"},
                        {Variant::VariantType::Int, "number"},  {Variant::VariantType::UInt, "number"},
                        {Variant::VariantType::Double, "number"}, {Variant::VariantType::String, "string"},
                        {Variant::VariantType::Map, "map"},     {Variant::VariantType::Array, "array"}};
    for (const auto& row : rows) {
        std::ostringstream o;
        o << row.type;
        EXPECT_EQ(o.str(), row.word);
    }
}

TEST(Crypto, Base64Table) {
    struct Row {
        std::string bytes;
        std::string standard;
        std::string url;
    };
    // The last row covers both characters in which the alphabets differ: fb ff bf splits into the
    // 6-bit groups 62, 63, 62, 63, which is +/+/ in the standard form and -_-_ in the URL form.
    const Row rows[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"\xfb\xff\xbf", "+/+/", "-_-_"}};
    for (const auto& row : rows) {
        std::vector<std::uint8_t> bytes(row.bytes.begin(), row.bytes.end());
        EXPECT_EQ(crypto::encode_base64(bytes), row.standard);
        EXPECT_EQ(crypto::encode_base64url(bytes), row.url);
        // One decoder reads both alphabets, with or without padding.
        EXPECT_EQ(crypto::decode_base64(row.standard), bytes);
        EXPECT_EQ(crypto::decode_base64(row.url), bytes);
    }
    // In order: data after padding, a lone character holding only 6 bits, a character of neither
    // alphabet, too much padding, and a space inside.
    for (const char* bad : {"Zg=x", "Z", "Zm9v!", "Zg===", "Zm 9v"}) {
        EXPECT_THROW(crypto::decode_base64(bad), exception) << bad;
    }
    EXPECT_THROW(decode_dsa_binary("Zm9v"), exception); // prefix missing
}

TEST(Crypto, PasswordHashIsDeterministicSaltedAndWellFormed) {
    auto salt = crypto::generate_salt();
    ASSERT_EQ(salt.size(), crypto::SALT_LENGTH);
    EXPECT_NE(salt, crypto::generate_salt());
    std::string h1 = crypto::password_hash("secret", salt);
    EXPECT_EQ(h1, crypto::password_hash("secret", salt));
    EXPECT_NE(h1, crypto::password_hash("secret", crypto::generate_salt()));
    EXPECT_NE(h1, crypto::password_hash("secreT", salt));
    // The stored form is iterations:salt:hash. Base64 has no colon, so splitting at the first two
    // colons is unambiguous, and a check can read the salt and round count from the text itself.
    auto first = h1.find(':');
    auto second = h1.find(':', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(h1.substr(0, first), std::to_string(crypto::PASSWORD_HASH_ITERATIONS));
    EXPECT_EQ(crypto::decode_base64(h1.substr(first + 1, second - first - 1)), salt);
    // SHA-256 gives 32 bytes, so the derived key is one full block.
    EXPECT_EQ(crypto::decode_base64(h1.substr(second + 1)).size(), 32U);
    // Known answer: PBKDF2-HMAC-SHA256("password", "salt", 10000 rounds).
    std::vector<std::uint8_t> known_salt{'s', 'a', 'l', 't'};
    EXPECT_EQ(crypto::password_hash("password", known_salt),
              "10000:c2FsdA==:XsArkaS1nG9Z3V++TKZJ7OT6hWjNuLo2z0FCbogFUis=");
    EXPECT_TRUE(crypto::constant_time_equals(h1, h1));
    // A common prefix is not enough: texts of different length must compare as unequal.
    EXPECT_FALSE(crypto::constant_time_equals(h1, h1 + "x"));
}

// A map is held behind a pointer: copies stay independent, an empty map (made empty, emptied or
// moved from) reads and compares as an empty map, and filling one works from every start.
TEST(Variant, MapsCopyDeeplyAndEmptyMapsBehaveAsMaps) {
    Variant original = Variant::new_map();
    // Indexing a missing key creates it, and indexing that new null value turns it into a map, so
    // one line builds two levels.
    original["a"]["b"] = 1;
    Variant copy = original;
    copy["a"]["b"] = 2;
    copy["c"] = "x";
    // The inner map was copied as well; had the copies shared it, this would read 2.
    EXPECT_EQ(original.find("a")->find("b")->get_int(), 1);
    EXPECT_EQ(original.get_map().size(), 1u);
    EXPECT_NE(original, copy);
    Variant assigned;
    assigned = copy;
    EXPECT_EQ(assigned, copy);

    Variant moved = std::move(copy);
    EXPECT_EQ(moved.find("c")->get_string(), "x");
    // A moved-from map is still a map (empty), never a null pointer.
    EXPECT_TRUE(copy.is_map()); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(copy.get_map().empty());
    EXPECT_EQ(copy.find("c"), nullptr);
    // The moved-from map takes new entries, and its size of 1 shows that the old keys "a" and "c"
    // did not stay behind.
    copy["d"] = 4;
    EXPECT_EQ(copy.get_map().size(), 1u);

    EXPECT_EQ(Variant::new_map(), Variant(Variant::MapType{}));
    // Both are empty, yet the container type still tells them apart.
    EXPECT_NE(Variant::new_map(), Variant::new_array());
    EXPECT_FALSE(Variant::new_map().has("a"));
}
