/*
 * Drives an edge node purely through its calls and inspects the output it returns, so the tests
 * need neither a broker nor a wait. Metrics go in through define and update, connection changes
 * through connected and disconnected, and incoming messages through on_message. What is due comes
 * out of flush, as publishes when the node may send and as stored batches when it may not. The
 * caller keeps those batches and hands them back to a later flush. Order matters: nothing is
 * published until connected has been called, and with a primary host set, not until that host
 * reports itself online.
 */
#include "edge_node.h"

#include <functional>
#include <gtest/gtest.h>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/json.h>
#include <string>
#include <vector>

namespace sdk = tervik::pellum_sdk;
using sparkplug::Clock;
using sparkplug::DeviceSplit;
using sparkplug::EdgeNode;
using sparkplug::EdgeOutput;
using sparkplug::EdgeSettings;
using sparkplug::MetricDefinition;
using Metric = spb::Payload::Metric;

namespace {

// A fixed instant instead of the current time, so that expected timestamps can be written as
// literals: T0 plus 5 ms must come out as 1700000000005.
const Clock::time_point T0 = Clock::time_point(std::chrono::milliseconds(1700000000000));

// The group G and edge node E are built into the topic literals below, such as spBv1.0/G/NBIRTH/E.
// With the defaults there are no devices, commands write nothing and no primary host holds back
// the births.
EdgeSettings settings(DeviceSplit devices = DeviceSplit::None, bool writes = false,
                      std::string primary = {}) {
    EdgeSettings s;
    s.group = "G";
    s.edge_node = "E";
    s.devices = devices;
    s.writes = writes;
    s.primary_host = std::move(primary);
    return s;
}

MetricDefinition def(std::uint32_t datatype) {
    MetricDefinition d;
    d.datatype = datatype;
    return d;
}

// Uses EXPECT rather than ASSERT because ASSERT can only leave a function that returns void. After
// a failed parse the test therefore goes on with whatever payload is there, and the topic in the
// message tells which publish was bad.
spb::Payload decode(const sparkplug::Publish& p) {
    spb::Payload payload;
    EXPECT_TRUE(payload.ParseFromString(p.payload)) << p.topic;
    return payload;
}

// The result points into the payload passed in. With a temporary, as in find(decode(...),
// "on")->alias(), it may be used only within that same expression; to keep the pointer, keep the
// payload in a variable first. Metrics that carry just an alias have an empty name and so are not
// found by their name.
const Metric* find(const spb::Payload& payload, const std::string& name) {
    for (const auto& m : payload.metrics()) {
        if (m.name() == name) {
            return &m;
        }
    }
    return nullptr;
}

std::vector<std::string> topics(const EdgeOutput& out) {
    std::vector<std::string> t;
    for (const auto& p : out.publishes) {
        t.push_back(p.topic);
    }
    return t;
}

// --- births, aliases, data and sequence numbers ---

TEST(SparkplugEdge, BirthsDefineEveryMetricAndDataUsesAliasesWithTheNextSeq) {
    // With DeviceSplit::Children the first path segment names the device: "pump/sub/count" becomes
    // metric "sub/count" of device "pump", while "speed", having no slash, belongs to the edge
    // node itself. The 7 is the bdSeq expected in both birth and death.
    EdgeNode edge(settings(DeviceSplit::Children), 7);
    edge.define("speed", def(sparkplug::Double));
    edge.define("pump/on", def(sparkplug::Boolean));
    edge.define("pump/sub/count", def(sparkplug::Int64));
    // Set before the connection exists; the value is not lost but appears in the NBIRTH, with its
    // own timestamp.
    edge.update("speed", sdk::Variant(2.5), T0, true);
    edge.connected();
    const EdgeOutput births = edge.flush(T0);
    ASSERT_EQ(topics(births),
              (std::vector<std::string>{"spBv1.0/G/NBIRTH/E", "spBv1.0/G/DBIRTH/E/pump"}));
    EXPECT_TRUE(births.born);

    const spb::Payload nbirth = decode(births.publishes[0]);
    EXPECT_EQ(nbirth.seq(), 0u);
    const Metric* bd = find(nbirth, "bdSeq");
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->datatype(), sparkplug::Int64);
    EXPECT_EQ(bd->long_value(), 7u);
    const Metric* rebirth = find(nbirth, "Node Control/Rebirth");
    ASSERT_NE(rebirth, nullptr);
    EXPECT_FALSE(rebirth->boolean_value());
    const Metric* speed = find(nbirth, "speed");
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->datatype(), sparkplug::Double);
    EXPECT_EQ(speed->double_value(), 2.5);
    EXPECT_EQ(speed->timestamp(), 1700000000000u);

    const spb::Payload dbirth = decode(births.publishes[1]);
    // The device birth continues the count of the edge node's birth: one sequence runs through the
    // messages of both.
    EXPECT_EQ(dbirth.seq(), 1u);
    const Metric* on = find(dbirth, "on");
    const Metric* count = find(dbirth, "sub/count");
    ASSERT_NE(on, nullptr);
    ASSERT_NE(count, nullptr);
    EXPECT_TRUE(on->is_null()); // no value yet
    EXPECT_NE(on->alias(), count->alias());
    // Aliases must differ across the edge node and its devices, not just within one message.
    EXPECT_NE(on->alias(), speed->alias());

    // The NDEATH (the Will) carries the same bdSeq.
    spb::Payload death;
    ASSERT_TRUE(death.ParseFromString(edge.death_payload()));
    EXPECT_EQ(death.metrics(0).name(), "bdSeq");
    EXPECT_EQ(death.metrics(0).long_value(), 7u);
    // The Will is handed to the broker ahead of time, so it cannot know its place in the sequence
    // and has no seq.
    EXPECT_FALSE(death.has_seq());

    // Two changes of one metric in a turn: one metric, the last value, alias only.
    edge.update("pump/sub/count", sdk::Variant(1), T0, true);
    // The timestamp 5 ms later shows below which of the two updates survived: both the value -3
    // and the time must come from this one.
    edge.update("pump/sub/count", sdk::Variant(-3), T0 + std::chrono::milliseconds(5), true);
    edge.update("speed", sdk::Variant(3.0), T0, true);
    const EdgeOutput data = edge.flush(T0);
    ASSERT_EQ(topics(data),
              (std::vector<std::string>{"spBv1.0/G/DDATA/E/pump", "spBv1.0/G/NDATA/E"}));
    const spb::Payload ddata = decode(data.publishes[0]);
    EXPECT_EQ(ddata.seq(), 2u);
    ASSERT_EQ(ddata.metrics_size(), 1);
    EXPECT_FALSE(ddata.metrics(0).has_name());
    EXPECT_EQ(ddata.metrics(0).alias(), count->alias());
    // The field is unsigned, so -3 travels as its two's complement, 18446744073709551613, and has
    // to be cast back before comparing.
    EXPECT_EQ(static_cast<std::int64_t>(ddata.metrics(0).long_value()), -3);
    EXPECT_EQ(ddata.metrics(0).timestamp(), 1700000000005u);
    EXPECT_EQ(decode(data.publishes[1]).seq(), 3u);
    EXPECT_FALSE(edge.pending());

    // seq wraps after 255.
    std::uint64_t last = 3;
    // The first round expects 4, round i = 251 gives 255 and the next one 0, so 300 rounds cross
    // the wrap once and end at 47. The value differs from the previous one in each round, so there
    // is a publish to read; at(0) would throw if there were none.
    for (int i = 0; i < 300; ++i) {
        edge.update("speed", sdk::Variant(static_cast<double>(i)), T0, true);
        const auto seq = decode(edge.flush(T0).publishes.at(0)).seq();
        EXPECT_EQ(seq, (last + 1) % 256);
        last = seq;
    }
}

struct TypeCase {
    // The type name as DSA writes it; datatype_of_dsa_type turns it into the datatype the metric
    // is defined with.
    const char* dsa_type;
    sdk::Variant value;
    std::uint32_t datatype;
    std::function<void(const Metric&)> check;
};

TEST(SparkplugEdge, DsaTypesAndValuesBecomeSparkplugDatatypes) {
    // Values are converted only where nothing is lost. 4.0 defined as int becomes 4, but 4.5
    // becomes null instead of being cut to 4, and text for a number becomes null as well. Maps,
    // arrays and dynamic values have no single datatype to match and are sent as their JSON text,
    // so dynamic 3 arrives as the string "3".
    const std::vector<TypeCase> cases = {
        {"number", sdk::Variant(1.25), sparkplug::Double,
         [](const Metric& m) { EXPECT_EQ(m.double_value(), 1.25); }},
        {"int", sdk::Variant(-5), sparkplug::Int64,
         [](const Metric& m) { EXPECT_EQ(static_cast<std::int64_t>(m.long_value()), -5); }},
        {"int", sdk::Variant(4.0), sparkplug::Int64,
         [](const Metric& m) { EXPECT_EQ(m.long_value(), 4u); }},
        {"int", sdk::Variant(4.5), sparkplug::Int64,
         [](const Metric& m) { EXPECT_TRUE(m.is_null()); }},
        {"bool", sdk::Variant(true), sparkplug::Boolean,
         [](const Metric& m) { EXPECT_TRUE(m.boolean_value()); }},
        {"string", sdk::Variant("x"), sparkplug::String,
         [](const Metric& m) { EXPECT_EQ(m.string_value(), "x"); }},
        {"time", sdk::Variant("2017-02-03T17:55:02.122+00:00"), sparkplug::DateTime,
         [](const Metric& m) { EXPECT_EQ(m.long_value(), 1486144502122u); }},
        {"binary", sdk::Variant(sdk::encode_dsa_binary({0, 1, 255})), sparkplug::Bytes,
         [](const Metric& m) { EXPECT_EQ(m.bytes_value(), std::string("\0\1\xff", 3)); }},
        {"map", sdk::Variant(sdk::Variant::MapType{{"a", sdk::Variant(1)}}), sparkplug::String,
         [](const Metric& m) { EXPECT_EQ(m.string_value(), "{\"a\":1}"); }},
        {"array", sdk::Variant(sdk::Variant::ArrayType{sdk::Variant(1), sdk::Variant("b")}),
         sparkplug::String, [](const Metric& m) { EXPECT_EQ(m.string_value(), "[1,\"b\"]"); }},
        {"dynamic", sdk::Variant(3), sparkplug::String,
         [](const Metric& m) { EXPECT_EQ(m.string_value(), "3"); }},
        {"number", sdk::Variant("text"), sparkplug::Double,
         [](const Metric& m) { EXPECT_TRUE(m.is_null()); }},
        {"number", sdk::Variant(), sparkplug::Double,
         [](const Metric& m) { EXPECT_TRUE(m.is_null()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dsa_type) + " " + sdk::json::to_json_string(c.value, false));
        // A new node for each case keeps the cases apart, since all of them use the metric name
        // "m".
        EdgeNode edge(settings(), 0);
        MetricDefinition d;
        d.datatype = sparkplug::datatype_of_dsa_type(c.dsa_type);
        edge.define("m", d);
        edge.update("m", c.value, T0, true);
        edge.connected();
        const spb::Payload birth = decode(edge.flush(T0).publishes.at(0));
        const Metric* m = find(birth, "m");
        ASSERT_NE(m, nullptr);
        // Checked for the null cases too: a value that does not fit leaves the metric defined with
        // its datatype.
        EXPECT_EQ(m->datatype(), c.datatype);
        c.check(*m);
    }
}

TEST(SparkplugEdge, UnitRangeAndQualityBecomeProperties) {
    EdgeNode edge(settings(), 0);
    MetricDefinition d = def(sparkplug::Double);
    d.unit = "°C";
    d.low = -10;
    d.high = 50.5;
    edge.define("t", d);
    edge.update("t", sdk::Variant(20.0), T0, false); // stale at birth
    edge.connected();
    const spb::Payload birth = decode(edge.flush(T0).publishes.at(0));
    const Metric* t = find(birth, "t");
    ASSERT_NE(t, nullptr);
    // Keys and values are two parallel lists, so the index of the key is also the index of its
    // value. The pointer returned belongs to the metric passed in.
    const auto property = [](const Metric& m,
                             const std::string& key) -> const spb::Payload::PropertyValue* {
        for (int i = 0; i < m.properties().keys_size(); ++i) {
            if (m.properties().keys(i) == key) {
                return &m.properties().values(i);
            }
        }
        return nullptr;
    };
    ASSERT_NE(property(*t, "engUnit"), nullptr);
    EXPECT_EQ(property(*t, "engUnit")->string_value(), "°C");
    EXPECT_EQ(property(*t, "engLow")->double_value(), -10);
    EXPECT_EQ(property(*t, "engHigh")->double_value(), 50.5);
    EXPECT_EQ(property(*t, "Quality")->int_value(), 0u);

    // Good again: the data says so once, then no property.
    edge.update("t", sdk::Variant(21.0), T0, true);
    // The quality changed from stale to good, so this data message carries 192 where the birth
    // carried 0. Unit and range are part of the definition and are not repeated in data.
    const spb::Payload good = decode(edge.flush(T0).publishes.at(0));
    ASSERT_NE(property(good.metrics(0), "Quality"), nullptr);
    EXPECT_EQ(property(good.metrics(0), "Quality")->int_value(), 192u);
    EXPECT_EQ(property(good.metrics(0), "engUnit"), nullptr);
    edge.update("t", sdk::Variant(22.0), T0, true);
    EXPECT_FALSE(decode(edge.flush(T0).publishes.at(0)).metrics(0).has_properties());
}

// --- the tree ---

TEST(SparkplugEdge, TreeChangesRebirthOnlyWhatTheyBelongTo) {
    EdgeNode edge(settings(DeviceSplit::Children), 0);
    edge.define("a/x", def(sparkplug::Double));
    edge.define("b/y", def(sparkplug::Double));
    edge.connected();
    edge.flush(T0);

    edge.define("a/z", def(sparkplug::Double)); // a device's metric: its DBIRTH only
    EdgeOutput out = edge.flush(T0);
    EXPECT_EQ(topics(out), std::vector<std::string>{"spBv1.0/G/DBIRTH/E/a"});
    EXPECT_NE(find(decode(out.publishes[0]), "z"), nullptr);

    // The path given is the device's, not that of its metric "b/y"; forgetting it takes away what
    // lies below.
    edge.forget("b"); // a device's last metric: DDEATH
    out = edge.flush(T0);
    EXPECT_EQ(topics(out), std::vector<std::string>{"spBv1.0/G/DDEATH/E/b"});

    edge.define("top", def(sparkplug::Boolean)); // an edge node metric: everything again
    out = edge.flush(T0);
    // Device b, already declared dead, is not born again here.
    EXPECT_EQ(topics(out),
              (std::vector<std::string>{"spBv1.0/G/NBIRTH/E", "spBv1.0/G/DBIRTH/E/a"}));
    EXPECT_EQ(decode(out.publishes[0]).seq(), 0u);

    // Names of the edge node's own metrics are not published twice.
    edge.define("bdSeq", def(sparkplug::Double));
    // A metric defined under a reserved name is dropped at define, so nothing of it can reach a
    // later birth.
    EXPECT_FALSE(edge.has_metric("bdSeq"));
}

// --- commands ---

TEST(SparkplugEdge, CommandsRebirthAndWriteByNameOrAlias) {
    for (const bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "writes on" : "writes off");
        EdgeNode edge(settings(DeviceSplit::Children, writes), 0);
        edge.define("sp", def(sparkplug::Double));
        edge.define("d/on", def(sparkplug::Boolean));
        edge.connected();
        const EdgeOutput births = edge.flush(T0);
        // Read from the first birth but used in the DCMD below, after a rebirth has been published
        // in between: aliases have to stay the same across rebirths.
        const std::uint64_t on_alias = find(decode(births.publishes[1]), "on")->alias();

        spb::Payload ncmd;
        // One message carries both a rebirth request and a write, to show that they are judged
        // separately: with writes off the first is still obeyed and the second ignored.
        auto* rebirth = ncmd.add_metrics();
        rebirth->set_name("Node Control/Rebirth");
        rebirth->set_datatype(sparkplug::Boolean);
        rebirth->set_boolean_value(true);
        auto* sp = ncmd.add_metrics();
        sp->set_name("sp");
        sp->set_datatype(sparkplug::Double);
        sp->set_double_value(9.5);
        EdgeOutput out = edge.on_message("spBv1.0/G/NCMD/E", ncmd.SerializeAsString(), T0);
        EXPECT_TRUE(edge.births_due()); // the rebirth, whatever the writes setting
        EXPECT_EQ(topics(edge.flush(T0)).size(), 2u);

        spb::Payload dcmd;
        auto* on = dcmd.add_metrics();
        // No name is set, so the node has to find the metric by alias alone and report the write
        // under its full path, "d/on".
        on->set_alias(on_alias);
        on->set_datatype(sparkplug::Boolean);
        on->set_boolean_value(true);
        auto* unknown = dcmd.add_metrics();
        unknown->set_name("nope");
        unknown->set_boolean_value(true);
        const EdgeOutput out2 = edge.on_message("spBv1.0/G/DCMD/E/d", dcmd.SerializeAsString(), T0);
        // Garbage is counted, never thrown.
        edge.on_message("spBv1.0/G/NCMD/E", std::string("\xff\xff\xff", 3), T0);

        if (writes) {
            ASSERT_EQ(out.writes.size(), 1u);
            EXPECT_EQ(out.writes[0].path, "sp");
            EXPECT_EQ(out.writes[0].value, sdk::Variant(9.5));
            ASSERT_EQ(out2.writes.size(), 1u);
            EXPECT_EQ(out2.writes[0].path, "d/on");
            EXPECT_EQ(out2.writes[0].value, sdk::Variant(true));
            EXPECT_EQ(edge.counters().commands_ignored, 2u); // "nope", garbage
        } else {
            EXPECT_TRUE(out.writes.empty());
            EXPECT_TRUE(out2.writes.empty());
            EXPECT_EQ(edge.counters().commands_ignored, 4u); // sp, on, nope, garbage
        }
        // Counts messages: two NCMD and one DCMD, the garbage included. commands_ignored above
        // counts the single metrics instead, plus one for the message that could not be parsed.
        EXPECT_EQ(edge.counters().commands, 3u);
    }
}

// --- primary host ---

TEST(SparkplugEdge, PrimaryHostStateGatesBirthsAndData) {
    // Naming "scada" as primary host makes the node wait for that host's STATE message, even
    // though its own connection is up.
    EdgeNode edge(settings(DeviceSplit::None, false, "scada"), 0);
    edge.define("v", def(sparkplug::Double));
    edge.connected();
    EXPECT_TRUE(edge.flush(T0).publishes.empty());
    EXPECT_FALSE(edge.births_due());

    edge.on_message("spBv1.0/STATE/scada", R"({"online":true,"timestamp":100})", T0);
    EXPECT_EQ(topics(edge.flush(T0)), std::vector<std::string>{"spBv1.0/G/NBIRTH/E"});

    // An older STATE does not count.
    EXPECT_TRUE(edge.on_message("spBv1.0/STATE/scada", R"({"online":false,"timestamp":50})", T0)
                    .publishes.empty());
    EXPECT_TRUE(edge.online());

    // The timestamp 200 is newer than the accepted 100, so this one counts. The NDEATH comes
    // straight out of on_message, without a flush, and from here on data is stored instead of
    // published.
    const EdgeOutput offline =
        edge.on_message("spBv1.0/STATE/scada", R"({"online":false,"timestamp":200})", T0);
    EXPECT_EQ(topics(offline), std::vector<std::string>{"spBv1.0/G/NDEATH/E"});
    edge.update("v", sdk::Variant(1.0), T0, true);
    const EdgeOutput held = edge.flush(T0);
    EXPECT_TRUE(held.publishes.empty());
    EXPECT_EQ(held.stored.size(), 1u);

    // Unreadable state must neither throw nor change anything; the node is still offline until the
    // next line.
    edge.on_message("spBv1.0/STATE/scada", "not json", T0);
    edge.on_message("spBv1.0/STATE/scada", R"({"online":true,"timestamp":300})", T0);
    std::vector<sparkplug::StoredBatch> history;
    for (auto& s : held.stored) {
        history.push_back(s);
    }
    bool taken = false;
    // taken tells the caller that the history was put into the publishes, so that it knows the
    // batches need not be offered again. The NDATA after the birth is the one batch held above.
    const EdgeOutput back = edge.flush(T0, history, &taken);
    EXPECT_TRUE(taken);
    EXPECT_EQ(topics(back), (std::vector<std::string>{"spBv1.0/G/NBIRTH/E", "spBv1.0/G/NDATA/E"}));
}

// --- store & forward ---

TEST(SparkplugEdge, DataWhileOfflineIsForwardedAsHistoryInOrderAfterTheBirth) {
    // Starts at bdSeq 3, which the first connection uses.
    EdgeNode edge(settings(DeviceSplit::Children), 3);
    edge.define("v", def(sparkplug::Int64));
    edge.define("d/w", def(sparkplug::Double));
    edge.define("d/gone", def(sparkplug::Double));
    edge.update("v", sdk::Variant(0), T0, true);
    EXPECT_TRUE(edge.flush(T0).stored.empty()); // before the first birth nothing is history
    edge.connected();
    const EdgeOutput births = edge.flush(T0);
    const std::uint64_t v_alias = find(decode(births.publishes[0]), "v")->alias();

    EXPECT_TRUE(edge.disconnected());
    EXPECT_EQ(edge.bd_seq(), 4u); // the next connection's Will
    std::vector<sparkplug::StoredBatch> history;
    for (int i = 1; i <= 3; ++i) {
        // The updates are 1, 2 and 3 seconds after T0 while flush is given plain T0, so the
        // timestamps checked at the end can only come from the updates.
        edge.update("v", sdk::Variant(i), T0 + std::chrono::seconds(i), true);
        edge.update("d/gone", sdk::Variant(1.0 * i), T0 + std::chrono::seconds(i), true);
        const EdgeOutput out = edge.flush(T0);
        EXPECT_TRUE(out.publishes.empty());
        history.insert(history.end(), out.stored.begin(), out.stored.end());
    }
    // Three rounds with two batches each, one for the edge node's "v" and one for device d.
    ASSERT_EQ(history.size(), 6u);
    // Device d keeps its metric "w", so it is still born below, but its stored values belong to a
    // metric that no birth defines any more and must be dropped.
    edge.forget("d/gone");

    edge.connected();
    bool taken = false;
    const EdgeOutput back = edge.flush(T0 + std::chrono::seconds(10), history, &taken);
    ASSERT_TRUE(taken);
    ASSERT_EQ(topics(back), (std::vector<std::string>{"spBv1.0/G/NBIRTH/E", "spBv1.0/G/DBIRTH/E/d",
                                                      "spBv1.0/G/NDATA/E", "spBv1.0/G/NDATA/E",
                                                      "spBv1.0/G/NDATA/E"}));
    EXPECT_EQ(find(decode(back.publishes[0]), "bdSeq")->long_value(), 4u);
    // Starts at the DBIRTH's number. The increment in the loop comes first, so the three history
    // messages are expected to have 2, 3 and 4.
    std::uint64_t seq = 1;
    for (int i = 1; i <= 3; ++i) {
        // Index 0 and 1 are the two births, so round i looks at publish i + 1.
        const spb::Payload data = decode(back.publishes[static_cast<std::size_t>(i) + 1]);
        EXPECT_EQ(data.seq(), ++seq);
        ASSERT_EQ(data.metrics_size(), 1);
        const Metric& m = data.metrics(0);
        EXPECT_TRUE(m.is_historical());
        EXPECT_FALSE(m.has_name());
        // The history refers to the metric by the alias of the birth before the break, so the
        // alias must outlive the connection.
        EXPECT_EQ(m.alias(), v_alias);
        EXPECT_EQ(static_cast<int>(m.long_value()), i);
        EXPECT_EQ(m.timestamp(), 1700000000000u + 1000u * static_cast<unsigned>(i));
    }
    EXPECT_EQ(edge.counters().historical, 3u);
    EXPECT_EQ(edge.counters().historical_dropped, 3u); // d/gone went meanwhile
}

// --- settings and time text ---

TEST(SparkplugEdge, SettingsAndTimeTextAreChecked) {
    // Each entry spoils one field of otherwise valid settings. Slash, plus and hash have a meaning
    // of their own in MQTT topics and filters, and a group called STATE would collide with the
    // topics of the host states.
    const std::vector<std::function<void(EdgeSettings&)>> bad = {
        [](EdgeSettings& s) { s.group = ""; },
        [](EdgeSettings& s) { s.group = "a/b"; },
        [](EdgeSettings& s) { s.group = "STATE"; },
        [](EdgeSettings& s) { s.edge_node = "e+"; },
        [](EdgeSettings& s) { s.primary_host = "#"; },
        [](EdgeSettings& s) { s.publish_period = std::chrono::milliseconds(-1); },
    };
    for (const auto& change : bad) {
        EdgeSettings s = settings();
        change(s);
        EXPECT_THROW(sparkplug::check_edge_settings(s), std::invalid_argument);
    }
    // A time needs its zone: without Z or an offset the text is refused rather than taken as UTC
    // or local time. 18:55:02.1+01:00 is 17:55:02.100 in UTC, hence the ending 502100; a single
    // fraction digit counts as tenths, not as one millisecond.
    const std::vector<std::pair<const char*, std::optional<std::int64_t>>> times = {
        {"2017-02-03T17:55:02.122Z", 1486144502122},
        {"2017-02-03T17:55:02.122+00:00", 1486144502122},
        {"2017-02-03T18:55:02.1+01:00", 1486144502100},
        {"2017-02-03T17:55:02Z", 1486144502000},
        {"2017-02-03T17:55:02.122", std::nullopt},
        {"2017-02-03", std::nullopt},
        {"2017-13-03T17:55:02Z", std::nullopt},
        {"2017-02-03T17:55:02.Z", std::nullopt},
    };
    for (const auto& [text, ms] : times) {
        EXPECT_EQ(sparkplug::parse_time(text), ms) << text;
    }
}

} // namespace
