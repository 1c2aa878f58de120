/*
 * Checks the receiving side in two layers. The value tests feed single metrics through
 * metric_value and encode_write, which translate between Sparkplug fields and DSA values and throw
 * PayloadError for what does not fit. The host tests pass whole messages to on_message and look at
 * the Effects it returns: changes to the node tree, messages to publish, and log lines. The host
 * remembers births between calls, so the order of messages matters: data by alias, deaths and
 * writes are judged against the last birth accepted. Time is passed in as an argument, so no test
 * has to wait.
 */
#include "sparkplug_host.h"
#include "sparkplug_payload.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/json.h>
#include <string>
#include <vector>

namespace sdk = tervik::pellum_sdk;
using sparkplug::Clock;
using sparkplug::Effects;
using sparkplug::Host;
using sparkplug::HostSettings;
using sparkplug::NodeChange;
using Metric = spb::Payload::Metric;

namespace {

// Comparing as text also compares the kind of value: a double prints as "2.0" and an integer as
// "2", so a lost type shows up as a failure.
std::string json(const sdk::Variant& value) { return sdk::json::to_json_string(value, false); }

// --- payload values ---

struct ValueCase {
    const char* what;
    std::uint32_t datatype;
    // Fills in the value field but not the datatype, which is passed to metric_value separately.
    std::function<void(Metric&)> fill;
    const char* expected; // JSON of the DSA value
};

TEST(SparkplugValues, EveryKindOfValueBecomesItsDsaValue) {
    // Signed types are read from unsigned fields by their low bits: for Int8 both 0xffffffff and
    // 0xff mean -1. Arrays are packed little-endian, so the bytes 01 00 ff ff give 1 and -1. A
    // boolean array starts with a four-byte count and then takes bits from the highest down: count
    // 3 and 0xa0, binary 10100000, give true, false, true. Strings in an array end with a zero
    // byte each, so two zeros in a row make an empty string.
    const std::vector<ValueCase> cases = {
        {"Int8 sign-extended", sparkplug::Int8, [](Metric& m) { m.set_int_value(0xffffffffu); }, "-1"},
        {"Int8 in 8 bits", sparkplug::Int8, [](Metric& m) { m.set_int_value(0xffu); }, "-1"},
        {"Int16", sparkplug::Int16, [](Metric& m) { m.set_int_value(0xffff8000u); }, "-32768"},
        {"Int32", sparkplug::Int32, [](Metric& m) { m.set_int_value(0x80000000u); }, "-2147483648"},
        {"Int64", sparkplug::Int64, [](Metric& m) { m.set_long_value(~0ull); }, "-1"},
        {"UInt32", sparkplug::UInt32, [](Metric& m) { m.set_int_value(0xffffffffu); }, "4294967295"},
        {"UInt64", sparkplug::UInt64, [](Metric& m) { m.set_long_value(~0ull); }, "18446744073709551615"},
        {"Float", sparkplug::Float, [](Metric& m) { m.set_float_value(1.5f); }, "1.5"},
        {"Double", sparkplug::Double, [](Metric& m) { m.set_double_value(-2.25); }, "-2.25"},
        {"Boolean", sparkplug::Boolean, [](Metric& m) { m.set_boolean_value(true); }, "true"},
        {"Text", sparkplug::Text, [](Metric& m) { m.set_string_value("t"); }, "\"t\""},
        {"DateTime", sparkplug::DateTime, [](Metric& m) { m.set_long_value(1486144502122ull); },
         "\"2017-02-03T17:55:02.122Z\""},
        {"null", sparkplug::Double, [](Metric& m) { m.set_is_null(true); }, "null"},
        {"Int16Array", sparkplug::Int16Array,
         [](Metric& m) { m.set_bytes_value(std::string("\x01\x00\xff\xff", 4)); }, "[1,-1]"},
        {"DoubleArray", sparkplug::DoubleArray,
         [](Metric& m) { m.set_bytes_value(std::string("\0\0\0\0\0\0\xf8\x3f", 8)); }, "[1.5]"},
        {"BooleanArray", sparkplug::BooleanArray,
         [](Metric& m) { m.set_bytes_value(std::string("\x03\0\0\0\xa0", 5)); }, "[true,false,true]"},
        {"StringArray", sparkplug::StringArray,
         [](Metric& m) { m.set_bytes_value(std::string("ab\0\0c\0", 6)); }, "[\"ab\",\"\",\"c\"]"},
        {"DataSet", sparkplug::DataSet,
         [](Metric& m) {
             // Cells are read by the type of their column: 0xfffffffe in an Int32 column is -2.
             // The types come out as datatype numbers, 3 for Int32 and 12 for String.
             auto* set = m.mutable_dataset_value();
             set->set_num_of_columns(2);
             set->add_columns("n");
             set->add_columns("s");
             set->add_types(sparkplug::Int32);
             set->add_types(sparkplug::String);
             auto* row = set->add_rows();
             row->add_elements()->set_int_value(0xfffffffeu);
             row->add_elements()->set_string_value("x");
         },
         "{\"columns\":[\"n\",\"s\"],\"rows\":[[-2,\"x\"]],\"types\":[3,12]}"},
    };
    for (const auto& c : cases) {
        Metric metric;
        c.fill(metric);
        EXPECT_EQ(json(sparkplug::metric_value(metric, c.datatype)), c.expected) << c.what;
    }
    // Kept out of the table because bytes become an encoded DSA string; decoding it again compares
    // the content without tying the test to the encoding.
    Metric bytes;
    bytes.set_bytes_value(std::string("\0\x01", 2));
    EXPECT_EQ(sdk::decode_dsa_binary(sparkplug::metric_value(bytes, sparkplug::Bytes).get_string()),
              (std::vector<std::uint8_t>{0, 1}));
}

TEST(SparkplugValues, ValuesThatDoNotFitTheirDatatypeAreRefused) {
    // Each entry breaks one rule. Three bytes cannot be a whole number of four-byte Int32 values,
    // a count of 0xffffffff is not covered by the single byte that follows, "ab" lacks its closing
    // zero byte, and the data set has one column but a row without elements.
    const std::vector<ValueCase> cases = {
        {"text for a number", sparkplug::Int32, [](Metric& m) { m.set_string_value("1"); }, ""},
        {"text not UTF-8", sparkplug::String, [](Metric& m) { m.set_string_value("a\xff"); }, ""},
        {"unknown datatype", 99, [](Metric& m) { m.set_int_value(1); }, ""},
        {"template has no value", sparkplug::Template, [](Metric& m) { m.set_int_value(1); }, ""},
        {"array not whole", sparkplug::Int32Array, [](Metric& m) { m.set_bytes_value("abc"); }, ""},
        {"boolean count too big", sparkplug::BooleanArray,
         [](Metric& m) { m.set_bytes_value(std::string("\xff\xff\xff\xff\x01", 5)); }, ""},
        {"string without end", sparkplug::StringArray, [](Metric& m) { m.set_bytes_value("ab"); }, ""},
        {"ragged data set", sparkplug::DataSet,
         [](Metric& m) {
             auto* set = m.mutable_dataset_value();
             set->add_columns("n");
             set->add_types(sparkplug::Int32);
             set->add_rows();
         },
         ""},
    };
    for (const auto& c : cases) {
        Metric metric;
        c.fill(metric);
        EXPECT_THROW(sparkplug::metric_value(metric, c.datatype), sparkplug::PayloadError) << c.what;
    }
    const std::string garbage = "\xff\xff\xff";
    // Bytes that are no payload at all raise the same error type as a bad value, so a caller needs
    // just one handler for both.
    EXPECT_THROW(sparkplug::parse(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()),
                 sparkplug::PayloadError);
}

TEST(SparkplugValues, WritesAreEncodedForTheMetricsDatatypeAndRangeChecked) {
    const auto now = Clock::now();
    // Encodes a value, parses the bytes again and reads the metric back with the same datatype.
    // What is returned is the value a receiver would see, after checking that name, alias and
    // datatype travelled along.
    const auto round_trip = [&](std::uint32_t datatype, const sdk::Variant& value) {
        const std::string bytes = sparkplug::encode_write("m", 7, datatype, value, now);
        const auto payload =
            sparkplug::parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(payload.metrics(0).name(), "m");
        EXPECT_EQ(payload.metrics(0).alias(), 7u);
        EXPECT_EQ(payload.metrics(0).datatype(), datatype);
        return json(sparkplug::metric_value(payload.metrics(0), datatype));
    };
    EXPECT_EQ(round_trip(sparkplug::Int8, sdk::Variant(-5)), "-5");
    EXPECT_EQ(round_trip(sparkplug::UInt64, sdk::Variant(18446744073709551615ull)), "18446744073709551615");
    // A double without a fraction is accepted for an integer type and comes back as 7, not 7.0.
    // Compare 1.5 in the refused list below.
    EXPECT_EQ(round_trip(sparkplug::Int32, sdk::Variant(7.0)), "7");
    EXPECT_EQ(round_trip(sparkplug::Float, sdk::Variant(0.5)), "0.5");
    EXPECT_EQ(round_trip(sparkplug::String, sdk::Variant("x")), "\"x\"");
    // An empty value is not an error: it is written as null and keeps the datatype.
    EXPECT_EQ(round_trip(sparkplug::Boolean, sdk::Variant()), "null");
    // Nothing is clipped or converted on the way out: 200 exceeds the 127 of Int8, -1 has no
    // unsigned form, 1.5 would lose its fraction, the text "3" is no number, and 1 is neither a
    // boolean nor a string. A data set cannot be written at all.
    const std::vector<std::pair<std::uint32_t, sdk::Variant>> refused = {
        {sparkplug::Int8, sdk::Variant(200)},   {sparkplug::UInt8, sdk::Variant(-1)},
        {sparkplug::Int32, sdk::Variant(1.5)},  {sparkplug::Int16, sdk::Variant("3")},
        {sparkplug::Boolean, sdk::Variant(1)},  {sparkplug::String, sdk::Variant(1)},
        {sparkplug::DataSet, sdk::Variant(1)},
    };
    for (const auto& [datatype, value] : refused) {
        EXPECT_THROW(sparkplug::encode_write("m", std::nullopt, datatype, value, now),
                     sparkplug::PayloadError)
            << datatype << " " << json(value);
    }
}

TEST(SparkplugValues, IntegersGoIntoTheFieldTheReferenceImplementationsUse) {
    // UInt32 travels in long_value (some edge libraries read it nowhere else); the narrower
    // types in int_value, the 64-bit ones in long_value.
    struct Case {
        std::uint32_t datatype;
        bool long_field;
    };
    const Case cases[] = {
        {sparkplug::Int8, false},   {sparkplug::Int32, false}, {sparkplug::UInt8, false},
        {sparkplug::UInt16, false}, {sparkplug::UInt32, true}, {sparkplug::Int64, true},
        {sparkplug::UInt64, true},
    };
    for (const auto& c : cases) {
        // 100 fits even the narrowest type, Int8, so the range check cannot interfere with what is
        // tested here.
        const std::string bytes =
            sparkplug::encode_write("m", std::nullopt, c.datatype, sdk::Variant(100), Clock::now());
        const auto payload =
            sparkplug::parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const auto& metric = payload.metrics(0);
        EXPECT_EQ(metric.has_long_value(), c.long_field) << c.datatype;
        // Exactly one of the two fields may be set, so the other one is checked to be absent as
        // well.
        EXPECT_EQ(metric.has_int_value(), !c.long_field) << c.datatype;
        EXPECT_EQ(json(sparkplug::metric_value(metric, c.datatype)), "100") << c.datatype;
    }
    // Either field is read for UInt32.
    Metric in_int;
    // Larger than 2147483647, so reading the field as signed would turn it negative.
    in_int.set_int_value(4000000000u);
    EXPECT_EQ(json(sparkplug::metric_value(in_int, sparkplug::UInt32)), "4000000000");
}

// --- the host ---

struct Birth {
    // Collects the message through chained calls that each return the object itself. Metrics are
    // appended in the order of the calls, which matters where a test later reaches for one by
    // index. It serves for deaths too, which then leave out seq or the metrics.
    spb::Payload payload;
    Birth& metric(const std::string& name, std::uint64_t alias, double value) {
        auto* m = payload.add_metrics();
        m->set_name(name);
        m->set_alias(alias);
        m->set_datatype(sparkplug::Double);
        m->set_double_value(value);
        return *this;
    }
    // bdSeq is sent as an ordinary metric without alias, so it counts towards a limit on the
    // number of metrics.
    Birth& bd_seq(std::uint64_t value) {
        auto* m = payload.add_metrics();
        m->set_name("bdSeq");
        m->set_datatype(sparkplug::UInt64);
        m->set_long_value(value);
        return *this;
    }
    Birth& seq(std::uint64_t value) {
        payload.set_seq(value);
        return *this;
    }
    std::string bytes() const { return payload.SerializeAsString(); }
};

// The metric has neither name nor datatype, so the host can make sense of it only with the birth
// that introduced the alias.
std::string data_by_alias(std::uint64_t seq, std::uint64_t alias, double value) {
    spb::Payload payload;
    payload.set_seq(seq);
    auto* m = payload.add_metrics();
    m->set_alias(alias);
    m->set_double_value(value);
    return payload.SerializeAsString();
}

// The last value set on `path`, as JSON ("" when none).
std::string last_value(const Effects& effects, const std::string& path) {
    // Runs through all changes so that the last one wins. An empty result means that no value was
    // set; an empty string as value would come back as two quote characters.
    std::string found;
    for (const auto& change : effects.nodes) {
        if (change.op == NodeChange::Op::SetValue && change.path == path) {
            found = json(change.value);
        }
    }
    return found;
}

// Counts commands sent to edge node E of group G, which is the way a rebirth request leaves the
// host.
std::size_t rebirths(const Effects& effects) {
    return static_cast<std::size_t>(std::count_if(
        effects.publishes.begin(), effects.publishes.end(),
        [](const sparkplug::Publish& p) { return p.topic == "spBv1.0/G/NCMD/E"; }));
}

struct HostFixture : testing::Test {
    // Tests change these before they build the Host that is to work with them.
    HostSettings settings;
    // One starting point per test. Adding offsets to it makes seconds pass for the host without
    // sleeping.
    Clock::time_point t0 = Clock::now();

    // Covers topics at edge node level. Device messages have one more topic segment, so the tests
    // call on_message for them directly.
    Effects send(Host& host, const std::string& type, const std::string& bytes,
                 std::chrono::milliseconds later = {}, const std::string& edge = "E") {
        return host.on_message("spBv1.0/G/" + type + "/" + edge, bytes, t0 + later);
    }
};

TEST_F(HostFixture, DeathOfAnOlderSessionIsIgnoredAndTheCurrentOneMarksMetricsStale) {
    Host host(settings);
    Effects born = send(host, "NBIRTH", Birth().seq(0).bd_seq(4).metric("Motor/Speed", 1, 2).bytes());
    EXPECT_EQ(last_value(born, "G/E/Motor/Speed"), "2.0");
    EXPECT_EQ(last_value(born, "G/E/_state/status"), "\"online\"");
    // The new value is addressed by alias 1 and must land on the path the birth gave to it.
    EXPECT_EQ(last_value(send(host, "NDATA", data_by_alias(1, 1, 3)), "G/E/Motor/Speed"), "3.0");

    // A broker may deliver the Will of an earlier connection after the edge node has already come
    // back. Its bdSeq 3 does not match the current 4, so taking it seriously would mark a living
    // node as offline.
    const auto old_death = send(host, "NDEATH", Birth().bd_seq(3).bytes());
    EXPECT_TRUE(old_death.nodes.empty());
    const auto death = send(host, "NDEATH", Birth().bd_seq(4).bytes());
    EXPECT_EQ(last_value(death, "G/E/_state/status"), "\"offline\"");
    EXPECT_EQ(last_value(death, "G/E/_state/deaths"), "1");
    // Looks for the attribute change, since a death marks the metric through its @quality.
    const auto stale = std::find_if(death.nodes.begin(), death.nodes.end(), [](const NodeChange& c) {
        return c.op == NodeChange::Op::SetAttributes && c.path == "G/E/Motor/Speed";
    });
    ASSERT_NE(stale, death.nodes.end());
    EXPECT_EQ(json(stale->attributes.at("@quality")), "\"stale\"");
}

TEST_F(HostFixture, RebirthRequestsKeepTheCooldown) {
    settings.rebirth_cooldown = std::chrono::seconds(5);
    Host host(settings);
    // Data of an edge node whose birth was never seen: stale, and one request.
    const auto first = send(host, "NDATA", data_by_alias(9, 1, 1));
    EXPECT_EQ(rebirths(first), 1u);
    EXPECT_EQ(last_value(first, "G/E/_state/status"), "\"stale\"");
    // One second after the first request, so still within the five seconds.
    EXPECT_EQ(rebirths(send(host, "NDATA", data_by_alias(10, 1, 1), std::chrono::seconds(1))), 0u);
    send(host, "NBIRTH", Birth().seq(0).bd_seq(0).metric("A", 1, 1).bytes(), std::chrono::seconds(2));
    // A gap and an unknown alias inside the cooldown: counted, not sent.
    const auto gap = send(host, "NDATA", data_by_alias(5, 1, 1), std::chrono::seconds(3));
    EXPECT_EQ(rebirths(gap), 0u);
    EXPECT_EQ(last_value(gap, "G/E/_state/sequence_errors"), "1");
    EXPECT_EQ(last_value(gap, "G/E/A"), "1.0"); // the data itself is kept
    // Here seq 6 follows 5 properly, which leaves the unknown alias 99 as the only reason for a
    // request. At 4 seconds the cooldown still holds.
    EXPECT_EQ(rebirths(send(host, "NDATA", data_by_alias(6, 99, 1), std::chrono::seconds(4))), 0u);
    // After the cooldown, the next reason sends again.
    const auto later = send(host, "NDATA", data_by_alias(7, 99, 1), std::chrono::seconds(7));
    EXPECT_EQ(rebirths(later), 1u);
    // Two requests were really sent, at 0 and at 7 seconds; the suppressed ones are not counted
    // here.
    EXPECT_EQ(last_value(later, "G/E/_state/rebirth_requests"), "2");
}

TEST_F(HostFixture, LimitsAreCheckedBeforeNodesAreMade) {
    settings.max_edge_nodes = 1;
    // The first birth fits exactly: bdSeq and A make two.
    settings.max_metrics = 2;
    Host host(settings);
    send(host, "NBIRTH", Birth().seq(0).bd_seq(0).metric("A", 1, 1).bytes());
    const auto other = send(host, "NBIRTH", Birth().seq(0).bd_seq(0).metric("A", 1, 1).bytes(), {}, "F");
    // Not even a folder may appear for the refused edge node F, so the test looks for the path
    // prefix and not just for the metric.
    EXPECT_TRUE(std::none_of(other.nodes.begin(), other.nodes.end(), [](const NodeChange& c) {
        return c.path.rfind("G/F", 0) == 0;
    }));
    EXPECT_EQ(last_value(other, "_refused"), "1");
    const auto big = send(host, "NBIRTH", Birth().seq(0).bd_seq(1).metric("B", 2, 1).metric("C", 3, 1).bytes());
    EXPECT_EQ(last_value(big, "G/E/B"), ""); // bdSeq makes three metrics
    // One refusal for the extra edge node and one for the birth with too many metrics.
    EXPECT_EQ(host.counters().refused, 2u);
}

TEST_F(HostFixture, TemplatesBecomeFoldersAndWritesGoToTheirOwner) {
    settings.writes = true;
    Host host(settings);
    Birth birth;
    birth.seq(0).bd_seq(0);
    // A template metric holds metrics of its own. It becomes the folder "Pump" and its member the
    // value "Rpm" below it, with the member's own datatype and no alias of its own.
    auto* t = birth.payload.add_metrics();
    t->set_name("Pump");
    t->set_alias(5);
    t->set_datatype(sparkplug::Template);
    auto* member = t->mutable_template_value()->add_metrics();
    member->set_name("Rpm");
    member->set_datatype(sparkplug::Int32);
    member->set_int_value(10);
    const auto born = host.on_message("spBv1.0/G/DBIRTH/E/D", birth.bytes(), t0);
    EXPECT_EQ(last_value(born, "G/E/D/Pump/Rpm"), ""); // device data before the edge node's birth
    send(host, "NBIRTH", Birth().seq(0).bd_seq(0).metric("A", 1, 1).bytes());
    // Overwrites the number in the same payload, so that the repeated device birth follows the
    // NBIRTH's 0 without a gap.
    birth.seq(1);
    EXPECT_EQ(last_value(host.on_message("spBv1.0/G/DBIRTH/E/D", birth.bytes(), t0), "G/E/D/Pump/Rpm"),
              "10");

    const auto write = host.write("G/E/D/Pump/Rpm", sdk::Variant(12), t0);
    ASSERT_EQ(write.publishes.size(), 1u);
    // Rpm belongs to device D, so the command must go out as DCMD to the device and not as NCMD to
    // the edge node.
    EXPECT_EQ(write.publishes[0].topic, "spBv1.0/G/DCMD/E/D");
    EXPECT_THROW(host.write("G/E/D/Pump/Rpm", sdk::Variant(1.5), t0), std::invalid_argument);
    // bdSeq describes the session and stays read-only even with writes turned on.
    EXPECT_THROW(host.write("G/E/bdSeq", sdk::Variant(1), t0), std::invalid_argument);
    host.on_message("spBv1.0/G/DDEATH/E/D", Birth().seq(2).bytes(), t0);
    // The same write worked before the DDEATH; a dead device has nobody to receive it.
    EXPECT_THROW(host.write("G/E/D/Pump/Rpm", sdk::Variant(12), t0), std::invalid_argument);

    // The second host shows both halves of the setting: nodes are not offered as writable, and a
    // direct call to write is refused all the same.
    settings.writes = false;
    Host read_only(settings);
    const auto made = read_only.on_message("spBv1.0/G/NBIRTH/E", Birth().seq(0).metric("A", 1, 1).bytes(), t0);
    EXPECT_TRUE(std::none_of(made.nodes.begin(), made.nodes.end(), [](const NodeChange& c) { return c.writable; }));
    EXPECT_THROW(read_only.write("G/E/A", sdk::Variant(1), t0), std::invalid_argument);
}

// A birth whose templates nest too deep is refused before anything is made: no folder for a
// new device or edge node stays behind, empty. The deepest nesting allowed still works.
TEST_F(HostFixture, TemplatesNestedTooDeepLeaveNoFolderBehind) {
    // Wraps templates named T around one Int32 metric x with the value 7. With levels = 2 the path
    // is T/T/x: the loop names the inner metric T in round 1 and x in round 2. The birth is taken
    // by value, so the caller's object stays unchanged.
    const auto nested = [](Birth birth, int levels) {
        Metric* m = birth.payload.add_metrics();
        m->set_name("T");
        for (int level = 1; level <= levels; ++level) {
            m->set_datatype(sparkplug::Template);
            m = m->mutable_template_value()->add_metrics();
            m->set_name(level == levels ? "x" : "T");
        }
        // After the loop m is the innermost metric, the one that holds the value.
        m->set_datatype(sparkplug::Int32);
        m->set_int_value(7);
        return birth;
    };
    // True for the path itself and for what lies below it. The added slash keeps a sibling such as
    // G/E/D2 from counting as part of G/E/D.
    const auto touches = [](const Effects& effects, const std::string& path) {
        return std::any_of(effects.nodes.begin(), effects.nodes.end(), [&](const NodeChange& c) {
            return c.path == path || c.path.rfind(path + "/", 0) == 0;
        });
    };
    Host host(settings);
    send(host, "NBIRTH", Birth().seq(0).bd_seq(0).metric("A", 1, 1).bytes());
    // D is a device the host has not seen before, so a folder made too early would show up here.
    // Seventeen levels are one more than allowed.
    const auto deep_device =
        host.on_message("spBv1.0/G/DBIRTH/E/D", nested(Birth().seq(1), 17).bytes(), t0);
    EXPECT_FALSE(touches(deep_device, "G/E/D"));
    // The same for a new edge node, whose folder is made on a different occasion: its own NBIRTH.
    const auto deep_edge =
        send(host, "NBIRTH", nested(Birth().seq(0).bd_seq(0), 17).bytes(), {}, "F");
    EXPECT_FALSE(touches(deep_edge, "G/F"));
    EXPECT_EQ(host.counters().malformed, 2u);

    // Sixteen levels are still accepted, and the value arrives under sixteen folders named T. It
    // also shows that the earlier refusal does not block the device.
    const auto deepest =
        host.on_message("spBv1.0/G/DBIRTH/E/D", nested(Birth().seq(2), 16).bytes(), t0);
    EXPECT_EQ(last_value(deepest, "G/E/D/T/T/T/T/T/T/T/T/T/T/T/T/T/T/T/T/x"), "7");
}

// A birth metric of any datatype, with a value of that datatype's kind.
Metric typed_metric(const std::string& name, std::uint64_t alias, std::uint32_t datatype) {
    Metric m;
    m.set_name(name);
    m.set_alias(alias);
    m.set_datatype(datatype);
    // The host refuses a value in the wrong field, so each kind of datatype needs its matching
    // one.
    if (datatype == sparkplug::Boolean) {
        m.set_boolean_value(true);
    } else if (datatype == sparkplug::String) {
        m.set_string_value("s");
    } else if (datatype >= sparkplug::Int8 && datatype <= sparkplug::UInt32 &&
               datatype != sparkplug::Int64) {
        // Int64 has a number between Int8 and UInt32, so the range test alone would send it here;
        // it needs the 64-bit field below.
        m.set_int_value(1);
    } else if (datatype == sparkplug::DateTime || datatype == sparkplug::Int64 ||
               datatype == sparkplug::UInt64) {
        m.set_long_value(1486144502122ull);
    } else if (datatype == sparkplug::Int32Array || datatype == sparkplug::Bytes) {
        // Four bytes are exactly one Int32 element, so the array is whole, and they serve as plain
        // bytes too.
        m.set_bytes_value(std::string(4, '\0'));
    } else if (datatype == sparkplug::DataSet) {
        // The call alone creates the empty data set, which makes the field present.
        m.mutable_dataset_value();
    } else {
        m.set_double_value(1);
    }
    return m;
}

const NodeChange* find_change(const Effects& effects, NodeChange::Op op, const std::string& path) {
    // Returns the first match, unlike last_value, which takes the last. The pointer leads into the
    // effects passed in and must not outlive them; with a temporary it can only be compared on the
    // spot.
    for (const auto& change : effects.nodes) {
        if (change.op == op && change.path == path) {
            return &change;
        }
    }
    return nullptr;
}

TEST_F(HostFixture, OnlyMetricsACommandCanCarryAreWritableAndRefusedWritesThrow) {
    settings.writes = true;
    Host host(settings);
    struct Case {
        std::uint32_t datatype;
        bool writable;
    };
    // Single numbers, booleans, strings and bytes can be written. Times, data sets and arrays are
    // shown as values but not offered for writing.
    const Case cases[] = {
        {sparkplug::Int32, true},    {sparkplug::Double, true},      {sparkplug::Boolean, true},
        {sparkplug::String, true},   {sparkplug::Bytes, true},       {sparkplug::DateTime, false},
        {sparkplug::DataSet, false}, {sparkplug::Int32Array, false},
    };
    Birth birth;
    birth.seq(0).bd_seq(0);
    // The index gives each metric its own name and alias, m0 with 10 up to m7 with 17, because a
    // birth with duplicates would be refused whole.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        *birth.payload.add_metrics() =
            typed_metric("m" + std::to_string(i), 10 + i, cases[i].datatype);
    }
    const auto born = send(host, "NBIRTH", birth.bytes());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = "G/E/m" + std::to_string(i);
        const auto* made = find_change(born, NodeChange::Op::MakeValue, path);
        ASSERT_NE(made, nullptr) << path;
        EXPECT_EQ(made->writable, cases[i].writable) << cases[i].datatype;
        if (!cases[i].writable) {
            // The flag on the node is not the only barrier: write itself checks again, for callers
            // that ignore the flag.
            EXPECT_THROW(host.write(path, sdk::Variant(1), t0), std::invalid_argument) << path;
        }
    }
    // Values that do not fit, and any write once the edge node is gone, are refused.
    EXPECT_THROW(host.write("G/E/m0", sdk::Variant(1.5), t0), std::invalid_argument);
    EXPECT_THROW(host.write("G/E/m0", sdk::Variant("abc"), t0), std::invalid_argument);
    EXPECT_THROW(host.write("G/E/m1", sdk::Variant("abc"), t0), std::invalid_argument);
    // m0 is an Int32, so 300 fits. It shows that the refusals above were about the values and not
    // about the metric.
    EXPECT_EQ(host.write("G/E/m0", sdk::Variant(300), t0).publishes.size(), 1u);
    // Carries the bdSeq 0 of the birth; with another number the death would be ignored and the
    // write below would still succeed.
    send(host, "NDEATH", Birth().bd_seq(0).bytes());
    EXPECT_THROW(host.write("G/E/m0", sdk::Variant(3), t0), std::invalid_argument);
}

TEST_F(HostFixture, ARebirthRetypesItsMetricsAndBirthsWithDuplicatesAreRefused) {
    settings.writes = true;
    Host host(settings);
    // Builds an NBIRTH from given metrics. Each use passes a bdSeq of its own, as a new session
    // would.
    const auto birth = [](std::uint64_t bd_seq, const std::vector<Metric>& metrics) {
        Birth made;
        made.seq(0).bd_seq(bd_seq);
        for (const auto& m : metrics) {
            *made.payload.add_metrics() = m;
        }
        return made.bytes();
    };
    send(host, "NBIRTH",
         birth(0,
               {typed_metric("A", 1, sparkplug::Double), typed_metric("B", 2, sparkplug::Double)}));

    // Reborn as String and DateTime: the nodes change type; B can no longer be written.
    const std::vector<Metric> retyped = {typed_metric("A", 1, sparkplug::String),
                                         typed_metric("B", 2, sparkplug::DateTime)};
    const auto reborn = send(host, "NBIRTH", birth(1, retyped));
    const auto* a = find_change(reborn, NodeChange::Op::Retype, "G/E/A");
    const auto* b = find_change(reborn, NodeChange::Op::Retype, "G/E/B");
    // Both are dereferenced below, so a missing change has to end the test here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, sdk::ValueType::String);
    // A changes its type but stays writable, since strings can be written; whether a node is
    // writable is decided again at each retype.
    EXPECT_TRUE(a->writable);
    EXPECT_EQ(b->type, sdk::ValueType::Time);
    EXPECT_FALSE(b->writable);
    EXPECT_EQ(last_value(reborn, "G/E/A"), "\"s\"");
    EXPECT_THROW(host.write("G/E/B", sdk::Variant("x"), t0), std::invalid_argument);
    // The same birth again changes no type.
    EXPECT_EQ(find_change(send(host, "NBIRTH", birth(2, retyped)), NodeChange::Op::Retype, "G/E/A"),
              nullptr);

    // A metric named twice, or an alias given twice: the birth is refused whole, counted, and the
    // earlier one stays.
    const std::vector<std::pair<const char*, std::vector<Metric>>> duplicates = {
        {"name twice",
         {typed_metric("A", 1, sparkplug::Double), typed_metric("A", 2, sparkplug::String)}},
        {"alias twice",
         {typed_metric("A", 1, sparkplug::Double), typed_metric("C", 1, sparkplug::Double)}},
    };
    for (const auto& [what, metrics] : duplicates) {
        // The counter keeps running over both cases, so each compares with the value just before
        // its message.
        const auto malformed = host.counters().malformed;
        const auto refused = send(host, "NBIRTH", birth(3, metrics));
        EXPECT_EQ(host.counters().malformed, malformed + 1) << what;
        EXPECT_EQ(find_change(refused, NodeChange::Op::Retype, "G/E/A"), nullptr) << what;
        EXPECT_EQ(last_value(refused, "G/E/A"), "") << what;
        EXPECT_EQ(last_value(refused, "G/E/C"), "") << what;
    }
    // The text is accepted only because A is still the String of the last good birth. Had one of
    // the refused births left its Double behind, "t" would not fit and the write would throw.
    EXPECT_EQ(host.write("G/E/A", sdk::Variant("t"), t0).publishes.size(), 1u);
}

TEST_F(HostFixture, GroupsStartingWithUnderscoreAreRefused) {
    Host host(settings);
    // The host keeps nodes of its own, such as _refused, at the level where the groups live, so a
    // group with a leading underscore could run into them.
    for (const std::string group : {"_remove", "_malformed", "_x"}) {
        const auto effects =
            host.on_message("spBv1.0/" + group + "/NBIRTH/E",
                            Birth().seq(0).bd_seq(0).metric("A", 1, 1).bytes(), t0);
        EXPECT_TRUE(
            std::none_of(effects.nodes.begin(), effects.nodes.end(),
                         [&](const NodeChange& c) { return c.path.rfind(group + "/", 0) == 0; }))
            << group;
    }
    EXPECT_EQ(host.counters().malformed, 3u);
    settings.group = "_remove";
    // A reserved name in the settings is caught on construction, before a message can arrive. The
    // braces make the declaration a statement that the macro can run.
    EXPECT_THROW({ Host refused(settings); }, std::invalid_argument);
}

TEST_F(HostFixture, ALostConnectionMakesEdgeNodesStaleUntilTheirNextBirth) {
    // Without a cooldown the data further down can ask for a birth at once; otherwise an earlier
    // request could hide the one expected.
    settings.rebirth_cooldown = std::chrono::seconds(0);
    Host host(settings);
    send(host, "NBIRTH", Birth().seq(0).bd_seq(0).metric("A", 1, 1).bytes());
    host.on_message("spBv1.0/G/DBIRTH/E/D", Birth().seq(1).metric("P", 2, 1).bytes(), t0);
    const auto lost = host.on_connection_lost();
    EXPECT_EQ(last_value(lost, "G/E/_state/status"), "\"stale\"");
    EXPECT_EQ(last_value(lost, "G/E/D/_state/status"), "\"stale\"");
    // Both the edge node's own metric and the one of its device must be marked, since neither can
    // be heard any more.
    for (const char* path : {"G/E/A", "G/E/D/P"}) {
        const auto* quality = find_change(lost, NodeChange::Op::SetAttributes, path);
        ASSERT_NE(quality, nullptr) << path;
        EXPECT_EQ(json(quality->attributes.at("@quality")), "\"stale\"");
    }
    // One line for the whole loss, not one per edge node or device.
    EXPECT_EQ(lost.info.size(), 1u);
    EXPECT_TRUE(host.on_connection_lost().nodes.empty()); // every later attempt: nothing new
    // The next data (its sequence number goes on) asks for a birth, as information, not a warning.
    const auto data = send(host, "NDATA", data_by_alias(2, 1, 5));
    EXPECT_EQ(rebirths(data), 1u);
    EXPECT_EQ(last_value(data, "G/E/A"), "");
    EXPECT_TRUE(data.log.empty());
    EXPECT_EQ(data.info.size(), 1u);
    const auto reborn = send(host, "NBIRTH", Birth().seq(0).bd_seq(1).metric("A", 1, 7).bytes());
    EXPECT_EQ(last_value(reborn, "G/E/_state/status"), "\"online\"");
    EXPECT_EQ(last_value(reborn, "G/E/A"), "7.0");
}

TEST_F(HostFixture, MalformedMessagesAreCounted) {
    Host host(settings);
    // Each entry fails for another reason: bytes that cannot be parsed, an unknown message type, a
    // topic that ends too early, and an edge node message with a device segment. The empty
    // payloads are valid in themselves, so in those cases it is the topic that counts.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"spBv1.0/G/NDATA/E", "\xff\xff\xff"},
        {"spBv1.0/G/XDATA/E", ""},
        {"spBv1.0/G", ""},
        {"spBv1.0/G/NDATA/E/D", ""},
    };
    for (const auto& [topic, bytes] : bad) {
        host.on_message(topic, bytes, t0);
    }
    EXPECT_EQ(host.counters().malformed, bad.size());
    // A name that is no text is refused; a timestamp past what the clock holds is clamped.
    Birth birth;
    birth.seq(0).bd_seq(0).metric("\xff", 1, 1).metric("Far", 2, 2);
    // Index 2 is "Far": bdSeq was added first and the metric with the unreadable name second.
    birth.payload.mutable_metrics(2)->set_timestamp(~0ull);
    EXPECT_EQ(last_value(send(host, "NBIRTH", birth.bytes()), "G/E/Far"), "2.0");
    // Only the metric with the bad name is counted and left out; the rest of the birth is applied,
    // as the value of "Far" shows.
    EXPECT_EQ(host.counters().malformed, bad.size() + 1);
    // Host state and commands are no edge node data.
    host.on_message("spBv1.0/STATE/h", "{\"online\":true}", t0);
    // Other hosts' commands travel on the same topics tree, so receiving one is normal and must
    // leave the malformed counter alone.
    host.on_message("spBv1.0/G/NCMD/E", "", t0);
    EXPECT_EQ(host.counters().malformed, bad.size() + 1);
}

} // namespace
