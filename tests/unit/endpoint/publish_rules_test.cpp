// Topic filter rules, name templates and JSON pointer rules of the publish mapping.
#include "publish_mapping.h"
#include "publish_test_helpers.h"
#include "topic_filter.h"

#include <cmath>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace sdk = tervik::pellum_sdk;
using sdk::Variant;
using VariantType = Variant::VariantType;
using Payload = MQTTPublishMapping::Payload;

namespace {

// Each row goes through a filter built for it alone. A "+" captures the text of its level, left to
// right, while "#" captures nothing: "a/+/#" on "a/b/c/d" yields just {"b"}. The "$SYS" rows show
// that a leading wildcard does not reach topics starting with "$", but a filter that spells out
// "$SYS" does.
TEST(TopicFilter, MatchesAsMqttSubscriptionsDo) {
    // filter, topic, matches, "+" levels
    const std::vector<std::tuple<std::string, std::string, bool, std::vector<std::string>>> cases =
        {
            {"a/+/c", "a/b/c", true, {"b"}},
            {"a/+/c", "a/b/d", false, {}},
            {"a/+/c", "a/b/c/d", false, {}},
            {"a/+/c", "a/c", false, {}},
            {"a/+", "a/", true, {""}}, // an empty level is a level
            {"a/+", "a", false, {}},
            {"+/+", "x/y", true, {"x", "y"}},
            {"+/+", "/y", true, {"", "y"}},
            {"a/#", "a", true, {}}, // "#" also matches the parent
            {"a/#", "a/b/c", true, {}},
            {"a/#", "ab", false, {}},
            {"a/+/#", "a/b", true, {"b"}},
            {"a/+/#", "a/b/c/d", true, {"b"}},
            {"#", "anything/at/all", true, {}},
            {"#", "$SYS/x", false, {}}, // [MQTT-4.7.2-1]
            {"+/x", "$SYS/x", false, {}},
            {"$SYS/+", "$SYS/x", true, {"x"}},
            {"dev/+/temp", "dev/ü x/temp", true, {"ü x"}},
        };
    for (const auto& [filter, topic, expected, levels] : cases) {
        const TopicFilter f(filter);
        std::vector<std::string> got;
        EXPECT_EQ(f.matches(topic, &got), expected) << filter << " ~ " << topic;
        // Levels are compared for matching rows alone, so what a failed match leaves in the vector
        // is not fixed by this test.
        if (expected) {
            EXPECT_EQ(got, levels) << filter << " ~ " << topic;
        }
    }
}

// The constructor does the refusing, so a TopicFilter that exists holds a valid filter. "#/" fails
// because the slash opens another, empty level after the "#", and "++" fails because two wildcards
// share one level. The complete message is compared, so the quoted filter text counts as well as
// the reason.
TEST(TopicFilter, InvalidFiltersAreRefusedWithTheReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/#/b", "'#' must be the last level"},      {"a/b#", "a wildcard must be a whole level"},
        {"a+/b", "a wildcard must be a whole level"}, {"++", "a wildcard must be a whole level"},
        {"#/", "'#' must be the last level"},
    };
    for (const auto& [filter, reason] : cases) {
        // A lambda in C++17 cannot capture a structured binding by name, hence the init-capture
        // that gives it a plain reference. The later loops do the same.
        EXPECT_EQ(what_of([&text = filter] { TopicFilter f(text); }),
                  "invalid topic filter '" + filter + "': " + reason);
    }
    // Only wildcards turn a topic into a filter; a space or a "$" further down does not.
    EXPECT_FALSE(TopicFilter::is_filter("a/b c/$d"));
    EXPECT_TRUE(TopicFilter::is_filter("a/#"));
}

// A template is checked when it is built, against the number of "+" levels of its filter, and
// filled in later from the topic and the captured levels. Numbering starts at 1, so with {"dev1",
// "temp"} the text "{2}_of_{1}" becomes "temp_of_dev1".
TEST(NameTemplate, ExpandsPlaceholdersAndRefusesBadOnes) {
    // Written by hand in place of a TopicFilter result. Rows with a count of 0 get it too, and
    // their output must not depend on it.
    const std::vector<std::string> levels = {"dev1", "temp"};
    // template, "+" count of the filter, expansion
    const std::vector<std::tuple<std::string, std::size_t, std::string>> good = {
        {"{1}", 2, "dev1"},
        {"{2}_of_{1}", 2, "temp_of_dev1"},
        {"all:{topic}", 0, "all:site/dev1/temp"},
        {"plain", 2, "plain"},
        {"", 0, ""},
    };
    for (const auto& [text, plus, expected] : good) {
        EXPECT_EQ(NameTemplate(text, plus).expand("site/dev1/temp", levels), expected) << text;
    }
    // "{topic}" counts as a placeholder although it needs no "+" level.
    EXPECT_FALSE(NameTemplate("plain", 1).has_placeholders());
    EXPECT_TRUE(NameTemplate("{topic}", 0).has_placeholders());

    // These are built with a count of 2. "{3}" is well formed but out of range, so it gets a
    // message of its own, whereas "{0}" and "{01}" are not accepted as level numbers at all.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"{3}", "{3} but the topic filter has 2 '+' level(s)"},
        {"{0}", "unknown placeholder {0}"},
        {"{01}", "unknown placeholder {01}"},
        {"{name}", "unknown placeholder {name}"},
        {"{}", "unknown placeholder {}"},
        {"{1", "'{' without '}'"},
        {"a}", "'}' without '{'"},
        {"{-1}", "unknown placeholder {-1}"},
    };
    for (const auto& [text, reason] : bad) {
        EXPECT_EQ(what_of([&name = text] { NameTemplate t(name, 2); }),
                  "invalid name template '" + text + "': " + reason);
    }
}

// The rule type decides how a field is read. A JSON string converts by its content, so "42" fits
// an Int rule, and a String rule takes numbers, booleans, null and objects as their JSON text.
TEST(JsonField, ConvertsTheFieldToTheRuleType) {
    // The adjacent raw strings join into one document. Its keys "a/b" and "m~n" contain the two
    // characters that a JSON pointer has to escape.
    const std::string doc =
        R"({"sensor":{"temp":21.5,"count":7,"big":18446744073709551615,"on":true,)"
        R"("label":"hall","num_text":"42","nested":{"a":[1,2]},"nothing":null},)"
        R"("a/b":1,"m~n":2,"list":[10,20]})";
    // pointer, type, value
    const std::vector<std::tuple<std::string, VariantType, Variant>> cases = {
        {"/sensor/temp", VariantType::Double, Variant(21.5)},
        {"/sensor/temp", VariantType::Int, Variant(21)}, // truncated, as "21.5" on an Int rule
        {"/sensor/count", VariantType::Int, Variant(7)},
        {"/sensor/count", VariantType::Double, Variant(7.0)},
        {"/sensor/on", VariantType::Bool, Variant(true)},
        {"/sensor/label", VariantType::String, Variant("hall")}, // the content, not "\"hall\""
        {"/sensor/num_text", VariantType::Int, Variant(42)},     // text rules of the payload
        {"/sensor/num_text", VariantType::Double, Variant(42.0)},
        {"/sensor/count", VariantType::String, Variant("7")},
        {"/sensor/on", VariantType::String, Variant("true")},
        {"/sensor/nested", VariantType::String, Variant(R"({"a":[1,2]})")},
        {"/sensor/nothing", VariantType::String, Variant("null")},
        {"/a~1b", VariantType::Int, Variant(1)}, // "~1" is "/"
        {"/m~0n", VariantType::Int, Variant(2)}, // "~0" is "~"
        {"/list/1", VariantType::Int, Variant(20)},
        {"", VariantType::String, Variant()}, // whole document, checked below
    };
    for (const auto& [pointer, type, expected] : cases) {
        const Variant got = MQTTPublishMapping::json_field_to_variant(bytes(doc), pointer, type);
        // The empty pointer selects the whole document. Just the type is checked, because the
        // exact text of the written-out document is not part of the rule; the empty Variant in
        // that row is never compared.
        if (pointer.empty()) {
            EXPECT_TRUE(got.is_string());
            continue;
        }
        EXPECT_EQ(got, expected) << pointer;
        // Checked apart from the value, so the test does not rely on how Variant equality treats
        // an Int 7 and a Double 7.0.
        EXPECT_EQ(got.get_type(), expected.get_type()) << pointer;
    }
}

// The failures fall into groups with different messages: the payload does not parse, the pointer
// finds nothing, the field has the wrong kind, the number does not fit, or the pointer itself is
// malformed. A bare 21.5 is valid JSON, so it fails for the missing field and not as "not JSON".
// Stepping into a number or using "x" as a list index also counts as a missing field.
TEST(JsonField, PayloadsAndFieldsThatDoNotConvertFail) {
    // 1e300 and 18446744073709551615, which is 2^64 - 1, are valid JSON numbers that an Int cannot
    // hold. They must raise an error instead of being wrapped or clamped.
    const std::string doc = R"({"s":{"t":21.5,"on":true,"obj":{},"n":null,"big":1e300,)"
                            R"("u":18446744073709551615,"list":[1]}})";
    // payload, pointer, type, message part
    const std::vector<std::tuple<std::string, std::string, VariantType, std::string>> cases = {
        {"21.5", "/s/t", VariantType::Double, "no field at JSON pointer '/s/t'"},
        {"not json", "/s/t", VariantType::Double, "payload is not JSON"},
        {R"({"s":)", "/s/t", VariantType::Double, "payload is not JSON"},
        {"", "/s/t", VariantType::Double, "payload is not JSON"},
        {doc, "/s/missing", VariantType::Double, "no field at JSON pointer '/s/missing'"},
        {doc, "/s/list/5", VariantType::Int, "no field at JSON pointer '/s/list/5'"},
        {doc, "/s/list/x", VariantType::Int, "no field at JSON pointer '/s/list/x'"},
        {doc, "/s/t/deeper", VariantType::Int, "no field at JSON pointer '/s/t/deeper'"},
        {doc, "/s/on", VariantType::Int, "JSON field at '/s/on' is boolean, not convertible"},
        {doc, "/s/t", VariantType::Bool, "JSON field at '/s/t' is number, not convertible"},
        {doc, "/s/obj", VariantType::Double, "is object, not convertible"},
        {doc, "/s/n", VariantType::Int, "is null, not convertible"},
        {doc, "/s/big", VariantType::Int, "out of Int range"},
        {doc, "/s/u", VariantType::Int, "out of Int range"},
        {doc, "s/t", VariantType::Int, "invalid JSON pointer 's/t'"},
    };
    for (const auto& [payload, pointer, type, part] : cases) {
        const std::string message = what_of([&p = payload, &ptr = pointer, &t = type] {
            MQTTPublishMapping::json_field_to_variant(bytes(p), ptr, t);
        });
        // If nothing is thrown the message is "<no exception>", which contains none of the
        // expected parts, so an unexpected success fails here too.
        EXPECT_NE(message.find(part), std::string::npos) << pointer << " -> " << message;
    }
}

TEST(JsonPointerRule, StoredFormKeepsOldTextsAndCarriesThePointer) {
    // A rule without a pointer is stored exactly as before.
    EXPECT_EQ(PublishMappingRule("a/b", "b", "b", VariantType::Int).to_json_string(),
              R"({"datatype":"Int","display_name":"b","name":"b","topic":"a/b"})");
    // The pointer has to come back in its escaped form, "~1" included, and the name as the
    // unexpanded template "{1}". Decoding or expanding while storing would change the rule on the
    // next load.
    const PublishMappingRule with("s/+", "{1}", "T {1}", VariantType::Double, "/x/~1y");
    const auto back = PublishMappingRule::from_json_string(with.to_json_string());
    EXPECT_EQ(back.json_pointer, "/x/~1y");
    EXPECT_EQ(back.name, "{1}");
    EXPECT_EQ(PublishMappingRule::from_json_string(
                  R"({"datatype":"Int","display_name":"b","name":"b","topic":"a/b"})")
                  .json_pointer,
              "");
    // A pointer that is a number must be refused, not converted to text or ignored. Any exception
    // will do, as its wording is not compared.
    EXPECT_NE(
        what_of([] {
            PublishMappingRule::from_json_string(
                R"({"datatype":"Int","display_name":"b","name":"b","topic":"a","json_pointer":3})");
        }),
        "<no exception>");
}

// add_rule checks the filter, both templates and the pointer before it stores anything. The
// pointer is checked on exact topics as well, as the last two rows show: "x" lacks the leading
// slash, and in "/a~2" the "~" is followed by neither 0 nor 1.
TEST(JsonPointerRule, AddRuleRefusesInvalidFiltersTemplatesAndPointers) {
    const std::vector<std::pair<PublishMappingRule, std::string>> cases = {
        {PublishMappingRule("a/#/b", "n", "n", VariantType::Int), "invalid topic filter 'a/#/b'"},
        {PublishMappingRule("a/+", "{2}", "n", VariantType::Int), "invalid name template '{2}'"},
        {PublishMappingRule("a/+", "n", "{x}", VariantType::Int), "invalid name template '{x}'"},
        {PublishMappingRule("a", "n", "n", VariantType::Int, "x"), "invalid JSON pointer 'x'"},
        {PublishMappingRule("a", "n", "n", VariantType::Int, "/a~2"), "invalid JSON pointer"},
    };
    for (const auto& [rule, part] : cases) {
        // A new mapping for each row, so the emptiness check below speaks for this one refusal.
        MQTTPublishMapping mapping;
        const std::string message = what_of([&mapping, &r = rule] { mapping.add_rule(r); });
        EXPECT_NE(message.find(part), std::string::npos) << rule << " -> " << message;
        EXPECT_TRUE(mapping.rules.empty());
    }
    // Braces in the name of an exact rule stay literal, as they always were.
    MQTTPublishMapping mapping;
    // "a/b" has no wildcard, so its names are not parsed as templates. The same "}" under a filter
    // would be refused as a brace without its partner.
    EXPECT_NO_THROW(mapping.add_rule("a/b", "{odd}", "}", VariantType::Int));
}

// Holds copies of what the handler was given, since the rule and the value arrive as references
// and are read after the listener has returned.
struct Seen {
    std::string topic;
    std::string name;
    std::string display_name;
    Variant value;
};

// The rules are added with a filter ahead of the exact one, so the order seen must come from the
// matching and not from add_rule. "other/+" matches none of the topics used and must stay silent.
TEST(FilterRules, ExactRulesFirstThenFiltersInRuleOrderWithExpandedNames) {
    MQTTPublishMapping mapping;
    mapping.add_rule("site/+/+", "{1}_{2}", "", VariantType::String)
        .add_rule("site/dev1/temp", "exact", "Exact", VariantType::Double)
        .add_rule("site/#", "all", "All", VariantType::String)
        .add_rule("site/+/temp", "temp_{1}", "Temperature of {1}", VariantType::Double, "/v")
        .add_rule("other/+", "never", "", VariantType::String);
    std::vector<Seen> seen;
    auto listener = MQTTPublishMapping::make_publish_listener(
        mapping, [&](const std::string&, const PublishMappingRule& rule, const Variant& value,
                     std::function<void(bool)>&& done) {
            seen.push_back({rule.topic, rule.name, rule.display_name, value});
            // Each handler call completes at once, so the outcome of a publish depends on the
            // conversions alone.
            done(true);
        });
    std::vector<bool> results;
    // The exact rule comes first and its payload is no number: the publish fails before any
    // handler runs.
    EXPECT_THROW(listener("c", "site/dev1/temp", bytes(R"({"v":3.5})"),
                          [&](bool ok) { results.push_back(ok); }),
                 std::invalid_argument);
    EXPECT_TRUE(seen.empty());
    // Plain 4.5: the exact rule and two filters take it, then the "/v" rule finds no field and
    // fails the publish; the handlers already called complete.
    EXPECT_THROW(
        listener("c", "site/dev1/temp", bytes("4.5"), [&](bool ok) { results.push_back(ok); }),
        std::invalid_argument);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "exact");
    EXPECT_EQ(seen[1].name, "dev1_temp");
    EXPECT_EQ(seen[2].name, "all");
    // The vector was not cleared after the first throw. One false therefore means that the publish
    // which failed before any handler ran did not call its callback, and that the second one
    // called it once despite three completed handlers.
    EXPECT_EQ(results, std::vector<bool>{false});
    seen.clear();
    results.clear();
    // No exact rule covers dev2, so three filters take the message in the order they were added.
    // The first two pass on the payload as text, and the third picks 3.5 out of it through "/v".
    listener("c", "site/dev2/temp", bytes(R"({"v":3.5})"), [&](bool ok) { results.push_back(ok); });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "dev2_temp");
    // The handler gets a rule with the real topic in place of the filter "site/+/+".
    EXPECT_EQ(seen[0].topic, "site/dev2/temp");
    EXPECT_EQ(seen[0].display_name, "dev2_temp"); // an empty display name follows the name
    EXPECT_EQ(seen[1].name, "all");
    EXPECT_EQ(seen[2].name, "temp_dev2");
    EXPECT_EQ(seen[2].display_name, "Temperature of dev2");
    EXPECT_EQ(seen[2].value, Variant(3.5));
    // Three completions are merged into one answer for the publisher.
    EXPECT_EQ(results, std::vector<bool>{true});
}

// Here the handler keeps its completions, which separates the call order from the time the publish
// is answered. For {"n":1} on "s/x" the exact rule runs first although it was added second, then
// the filter as "f_x".
TEST(FilterRules, ExactMatchComesBeforeFiltersAndAFailingFieldFailsThePublish) {
    MQTTPublishMapping mapping;
    mapping.add_rule("s/+", "f_{1}", "", VariantType::Int, "/n")
        .add_rule("s/x", "exact", "", VariantType::String);
    std::vector<std::string> names;
    std::vector<std::function<void(bool)>> pending;
    auto listener = MQTTPublishMapping::make_publish_listener(
        mapping, [&](const std::string&, const PublishMappingRule& rule, const Variant&,
                     std::function<void(bool)>&& done) {
            names.push_back(rule.name);
            // Kept without being called, so the test decides when a handler finishes.
            pending.push_back(std::move(done));
        });
    std::vector<bool> results;
    listener("c", "s/x", bytes(R"({"n":1})"), [&](bool ok) { results.push_back(ok); });
    EXPECT_EQ(names, (std::vector<std::string>{"exact", "f_x"}));
    for (auto& done : pending) {
        done(true);
    }
    pending.clear();
    EXPECT_EQ(results, std::vector<bool>{true});

    names.clear();
    results.clear();
    // With {"m":1} the exact rule takes the text and its handler runs, then "/n" finds no field
    // and the listener throws.
    EXPECT_THROW(listener("c", "s/x", bytes(R"({"m":1})"), [&](bool ok) { results.push_back(ok); }),
                 std::invalid_argument);
    EXPECT_EQ(names, std::vector<std::string>{"exact"});
    // Drops the completion of the exact handler without calling it. The publish must still end
    // with exactly one false, neither left open nor answered twice.
    pending.clear();
    EXPECT_EQ(results, std::vector<bool>{false});
}

} // namespace
