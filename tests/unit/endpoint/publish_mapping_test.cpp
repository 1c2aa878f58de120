/*
 * Covers the path from a received publish to typed values in a handler. A rule ties a topic to a
 * name and a datatype and can be stored as JSON; MQTTPublishMapping collects rules, converts
 * payloads and builds a listener that calls the handler for each matching rule. The handlers share
 * one completion, which reports a combined result after the last of them has finished or let go.
 * Text payloads also pass a UTF-8 check that is compared with libmosquitto's.
 */
#include "publish_mapping.h"
#include "publish_test_helpers.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/error.h>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace sdk = tervik::pellum_sdk;
using sdk::Variant;
using VariantType = Variant::VariantType;
using Payload = MQTTPublishMapping::Payload;

namespace {

TEST(PublishMappingRule, JsonRoundTripKeepsEveryMemberAndType) {
    for (auto type :
         {VariantType::Bool, VariantType::Int, VariantType::Double, VariantType::String}) {
        // The space, the quotes and the non-ASCII letter make the round trip depend on correct
        // JSON escaping.
        const PublishMappingRule rule("plant/a b/\"q\"", "n/1", "Näme", type);
        const auto back = PublishMappingRule::from_json_string(rule.to_json_string());
        EXPECT_EQ(back.topic, rule.topic);
        EXPECT_EQ(back.name, rule.name);
        EXPECT_EQ(back.display_name, rule.display_name);
        EXPECT_EQ(back.datatype, type);
    }
    // Pins the exact text: keys in alphabetical order and no whitespace. The duplicate-name error
    // quotes a rule in this same form.
    EXPECT_EQ(PublishMappingRule("a/b", "b", "b", VariantType::Int).to_json_string(),
              R"({"datatype":"Int","display_name":"b","name":"b","topic":"a/b"})");
}

TEST(PublishMappingRule, FromJsonRefusals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"name":"n","display_name":"d","datatype":"Int"})", "Mandatory param 'topic' missing"},
        {R"({"topic":"t","display_name":"d","datatype":"Int"})", "Mandatory param 'name' missing"},
        {R"({"topic":"t","name":"n","display_name":"d","datatype":"int"})",
         "unexpected datatype code: 'int'"},
        {R"({"topic":"t","name":"n","display_name":"d","datatype":3})", "unexpected type"},
        {R"(["t"])", "not a map"},
        {R"({"topic":)", ""},
    };
    for (const auto& [text, expected] : cases) {
        // The init-capture gives the lambda an ordinary reference, because C++17 does not allow a
        // structured binding to be captured directly.
        const std::string message =
            what_of([&t = text] { PublishMappingRule::from_json_string(t); });
        // The truncated JSON row has an empty fragment, which is found in any message, so this
        // check is what demands an exception there.
        EXPECT_NE(message, "<no exception>") << text;
        EXPECT_NE(message.find(expected), std::string::npos) << text << " -> " << message;
    }
}

TEST(MQTTPublishMapping, AddRuleRefusesUnsupportedTypesAndDuplicateNames) {
    MQTTPublishMapping mapping;
    mapping.add_rule("t", "n", "", VariantType::Int);
    // An empty display name is replaced by the rule's name.
    EXPECT_EQ(mapping.rules.at(0).display_name, "n");
    mapping.add_rule("t", "m", "M", VariantType::String); // topics may repeat
    // The topic differs, yet the rule is refused: the name alone must be unique within a mapping.
    EXPECT_EQ(
        what_of([&] { mapping.add_rule("other", "n", "x", VariantType::Bool); }),
        R"(Duplicate name: {"datatype":"Bool","display_name":"x","name":"n","topic":"other"})");
    EXPECT_EQ(what_of([&] { mapping.add_rule("u", "u", "u", VariantType::UInt); }),
              "unsupported datatype 'number'");
    EXPECT_EQ(what_of([&] { mapping.add_rule("u", "u", "u", VariantType::Map); }),
              "unsupported datatype 'map'");
    // Only the two accepted rules remain, so a refused add leaves the list as it was.
    EXPECT_EQ(mapping.rules.size(), 2u);
}

TEST(MQTTPublishMapping, PayloadConversionTable) {
    struct Case {
        std::string payload;
        VariantType type;
        Variant expected;
    };
    // Bool never fails here: the word true in lower or upper case gives true, while "1" and "
    // true" give false. Int skips leading spaces and stops at the first character that does not
    // fit, so "42.5" gives 42 and "12abc" gives 12. The largest 64-bit value, 9223372036854775807,
    // is still accepted.
    const std::vector<Case> cases = {
        {"true", VariantType::Bool, Variant(true)},
        {"TRUE", VariantType::Bool, Variant(true)},
        {"1", VariantType::Bool, Variant(false)},
        {" true", VariantType::Bool, Variant(false)},
        {"", VariantType::Bool, Variant(false)},
        {"42", VariantType::Int, Variant(42)},
        {" -7", VariantType::Int, Variant(-7)},
        {"42.5", VariantType::Int, Variant(42)},
        {"12abc", VariantType::Int, Variant(12)},
        {"9223372036854775807", VariantType::Int, Variant(9223372036854775807LL)},
        {"2.5", VariantType::Double, Variant(2.5)},
        {"-1e3", VariantType::Double, Variant(-1000.0)},
        {"héllo wörld", VariantType::String, Variant("héllo wörld")},
        {"", VariantType::String, Variant("")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MQTTPublishMapping::payload_to_variant(bytes(c.payload), c.type), c.expected)
            << "'" << c.payload << "' as " << c.type;
    }
    struct Failure {
        std::string payload;
        VariantType type;
        std::string message;
    };
    // A number without any leading digits and a number out of range give different messages. In
    // the row with 100 sevens the range error wins over the trailing x, and the message keeps the
    // first 40 characters followed by dots. For Double, nan and inf are refused although C's
    // strtod would read them, and 1e999 exceeds the largest double of about 1.8e308.
    const std::vector<Failure> failures = {
        {"abc", VariantType::Int, "'abc' is not a whole number"},
        {"", VariantType::Int, "'' is not a whole number"},
        {"99999999999999999999", VariantType::Int,
         "'99999999999999999999' is beyond the range of Int (64-bit)"},
        {"nan", VariantType::Double, "not a valid double"},
        {"inf", VariantType::Double, "not a valid double"},
        {"x", VariantType::Double, "'x' is not a number"},
        {"1e999", VariantType::Double, "'1e999' is beyond the range of Double"},
        // Long or binary payloads are shortened in the message, control bytes shown as '?'.
        {std::string(100, '7') + "x", VariantType::Int,
         "'" + std::string(40, '7') + "...' is beyond the range of Int (64-bit)"},
        {"\x01\x02"
         "abc",
         VariantType::Double, "'??abc' is not a number"},
        {"x", VariantType::Map, "payload_to_variant not implemented"},
    };
    for (const auto& f : failures) {
        const std::string message =
            what_of([&] { MQTTPublishMapping::payload_to_variant(bytes(f.payload), f.type); });
        // Only a fragment is compared, so the message may carry more text around it.
        EXPECT_NE(message.find(f.message), std::string::npos)
            << "'" << f.payload << "': " << message;
    }
}

TEST(MQTTPublishMapping, PayloadsThatAreNotCleanTextBecomeBinaryText) {
    // Two kinds of payload are refused as text: malformed UTF-8, and well-formed text with
    // characters that are not allowed. A single newline or tab is enough to turn the whole payload
    // into the binary form.
    const std::vector<Payload> binary = {
        bytes("line\n"),           bytes("tab\t"),      Payload{0x00},
        Payload{0xFF, 0x41},       Payload{0xC0, 0x80}, // over-long NUL
        Payload{0xED, 0xA0, 0x80},                      // surrogate
        Payload{0xEF, 0xBF, 0xBF},                      // U+FFFF
        Payload{0xC2, 0x85},                            // U+0085
        Payload{0xE2, 0x82},                            // truncated
    };
    for (const auto& p : binary) {
        EXPECT_EQ(MQTTPublishMapping::payload_to_string(p), sdk::encode_dsa_binary(p));
    }
    // Large payloads are checked as well: one bad byte at the end of 200 KB of text.
    Payload large(200000, 'a');
    // The same payload is accepted first, so the later change of result can only come from the
    // last byte.
    EXPECT_EQ(MQTTPublishMapping::payload_to_string(large), std::string(200000, 'a'));
    // 0xFF occurs nowhere in valid UTF-8, and only a scan that reaches the very end will find it
    // here.
    large.back() = 0xFF;
    EXPECT_EQ(MQTTPublishMapping::payload_to_string(large), sdk::encode_dsa_binary(large));
}

// Our validator answers as libmosquitto's does, on every input that library accepts to check.
TEST(MQTTPublishMapping, Utf8CheckAgreesWithLibmosquitto) {
    // A fixed seed gives the same byte sequences on every run, so a mismatch can be reproduced.
    std::mt19937 random(12345);
    // Values on both sides of limits that a validator has to respect, such as 0x1F and 0x20 at the
    // end of the control range, or 0xC1 and 0xC2 where valid two-byte lead bytes begin.
    const std::vector<std::uint8_t> interesting = {0x00, 0x01, 0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80,
                                                   0x85, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                                   0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        Payload p(1 + random() % 6);
        for (auto& b : p) {
            // About half the bytes come from the boundary list and half from the full range;
            // uniform bytes alone would seldom form a nearly valid sequence. The cast keeps the
            // low eight bits.
            b = random() % 2 ? interesting[random() % interesting.size()]
                             : static_cast<std::uint8_t>(random());
        }
        // Three ASCII bytes after the random ones: libmosquitto reads up to three bytes past
        // the end of a truncated sequence at the end of its input; we stop at the end.
        p.insert(p.end(), {'A', 'A', 'A'});
        const bool mosquitto_ok =
            mosquitto_validate_utf8(reinterpret_cast<const char*>(p.data()),
                                    static_cast<int>(p.size())) == MOSQ_ERR_SUCCESS;
        // Fatal on purpose: the first mismatch ends the test with its bytes in Base64, instead of
        // flooding the log over 20000 rounds.
        ASSERT_EQ(is_clean_utf8(p.data(), p.size()), mosquitto_ok)
            << "bytes: " << sdk::crypto::encode_base64(p);
    }
    // Whole characters of two, three and four bytes, plus two more multi-byte sequences, which the
    // random rounds may not happen to build.
    for (const std::string text : {"ü", "€", "😀", "\xEF\xB7\x90", "\xF4\x8F\xBF\xBD"}) {
        EXPECT_EQ(is_clean_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                  mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) ==
                      MOSQ_ERR_SUCCESS)
            << text;
    }
}

// --- listeners ---

struct HandlerCall {
    std::string client_id;
    std::string rule_name;
    Variant value;
    std::function<void(bool)> done;
};

struct Recorder {
    std::vector<HandlerCall> calls;
    MQTTPublishMapping::MappingHandler handler() {
        // The lambda holds a pointer to this recorder, so the recorder must outlive the listener;
        // the tests declare it first for that reason or an equal effect.
        return [this](const std::string& id, const PublishMappingRule& rule, const Variant& v,
                      std::function<void(bool)>&& done) {
            // The rule name and value are copied because the references are only known to be valid
            // during the call, while done is moved so that the recorder becomes its owner.
            calls.push_back({id, rule.name, v, std::move(done)});
        };
    }
};

TEST(MQTTPublishMapping, TwoRulesOnOneTopicCompleteThePublishOnceWithTheCombinedResult) {
    // (first handler result, second handler result or "drop" (-1)) -> publish result
    const std::vector<std::tuple<int, int, bool>> cases = {
        {1, 1, true}, {1, 0, false}, {0, 1, false}, {1, -1, false}};
    for (const auto& [first, second, expected] : cases) {
        Recorder recorder;
        MQTTPublishMapping mapping;
        // Both rules match topic t, so the payload "5" reaches the handler twice, as the number 5
        // and as the text "5".
        mapping.add_rule("t", "as_int", "", VariantType::Int)
            .add_rule("t", "as_text", "", VariantType::String);
        auto listener = MQTTPublishMapping::make_publish_listener(mapping, recorder.handler());
        std::vector<bool> results;
        listener("c1", "t", bytes("5"), [&](bool ok) { results.push_back(ok); });
        ASSERT_EQ(recorder.calls.size(), 2u);
        EXPECT_EQ(recorder.calls[0].rule_name, "as_int");
        EXPECT_EQ(recorder.calls[0].value, Variant(5));
        EXPECT_EQ(recorder.calls[1].value, Variant("5"));
        recorder.calls[0].done(first == 1);
        // One of the two completions is still open, so the publish must not have been answered
        // yet, not even when the first handler failed.
        EXPECT_TRUE(results.empty()) << "done before every handler finished";
        // With -1 the second completion is never called. It is destroyed by the clear below, which
        // counts as a failure: {1, -1} gives false.
        if (second >= 0) {
            recorder.calls[1].done(second == 1);
        }
        // This has to happen while results is alive. It is declared after the recorder and
        // destroyed before it, so a completion left in the recorder would write to a vector that
        // is gone.
        recorder.calls.clear(); // handlers let go of their completions
        // Comparing the whole vector also proves that the publish was answered exactly once.
        EXPECT_EQ(results, std::vector<bool>{expected}) << first << "," << second;
    }
}

TEST(MQTTPublishMapping, UnmatchedTopicsAndConversionErrors) {
    Recorder recorder;
    MQTTPublishMapping rules;
    // The Int rule comes first, so "abc" fails to convert before the String rule is reached and no
    // handler is called.
    rules.add_rule("a/x", "plus", "", VariantType::Int)
        .add_rule("a/x", "text", "", VariantType::String);
    auto listener = MQTTPublishMapping::make_publish_listener(rules, recorder.handler());

    std::vector<bool> results;
    listener("c", "a/b", bytes("1"), [&](bool ok) { results.push_back(ok); });
    EXPECT_TRUE(recorder.calls.empty()); // no rule for the topic
    // A topic without a rule is no error: the publish completes with true at once, without any
    // handler.
    EXPECT_EQ(results, std::vector<bool>{true});

    results.clear();
    EXPECT_THROW(listener("c", "a/x", bytes("abc"), [&](bool ok) { results.push_back(ok); }),
                 std::invalid_argument);
    EXPECT_TRUE(recorder.calls.empty());

    // Generic mapping: a rule named after the topic, the payload as String.
    MQTTPublishMapping generic;
    generic.enable_generic_mapping();
    auto generic_listener = MQTTPublishMapping::make_publish_listener(generic, recorder.handler());
    results.clear();
    generic_listener("c", "x/y", bytes("5"), [&](bool ok) { results.push_back(ok); });
    // Fatal, because the lines below index the first call.
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].rule_name, "x/y");
    EXPECT_EQ(recorder.calls[0].value, Variant("5"));
    recorder.calls[0].done(true);
    recorder.calls.clear();
    EXPECT_EQ(results, std::vector<bool>{true});
}

// Reverses the rule order of the previous test: the String rule has already called its handler
// when the Int conversion throws.
TEST(MQTTPublishMapping, ConversionErrorAfterAHandlerRanFailsThePublish) {
    Recorder recorder;
    MQTTPublishMapping mapping;
    mapping.add_rule("t", "text", "", VariantType::String).add_rule("t", "n", "", VariantType::Int);
    auto listener = MQTTPublishMapping::make_publish_listener(mapping, recorder.handler());
    std::vector<bool> results;
    EXPECT_THROW(listener("c", "t", bytes("abc"), [&](bool ok) { results.push_back(ok); }),
                 std::invalid_argument);
    ASSERT_EQ(recorder.calls.size(), 1u);
    // The handler reports success, yet the publish ends as false, because the failed conversion
    // counts in the combined result. The exception alone does not answer it; the result arrives
    // once the handler has finished.
    recorder.calls[0].done(true);
    recorder.calls.clear();
    EXPECT_EQ(results, std::vector<bool>{false});
}

} // namespace
