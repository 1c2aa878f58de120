/*
 * Exercises an MQTT connector and its helper functions with the mosquitto library replaced by a
 * mock, so no broker or network is involved. The helper tests are tables of inputs and expected
 * results. The connector tests share a fixture that builds connectors on one mock and one
 * subscription manager; a test sets expectations on library calls, plays the broker by firing the
 * library's callbacks (connack, deliver, connection_lost), then reads back the statuses, messages
 * and publishes that were recorded. Expectations have to be in place before the step that triggers
 * them, and several tests verify and clear them midway to separate phases. The last tests run the
 * connect on a worker thread and use promises to bound their waits.
 */
#include "fake_mosquitto.h"
#include "mqtt_connector.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mqtt_protocol.h>
#include <pellum_sdk/json.h>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::QoS;
using tervik::pellum_sdk::Variant;
using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrEq;
using Status = MQTTConnector::Status;

namespace {

// --- result checking ---

struct CheckCase {
    // Result code handed to the check as if a library call had just returned it.
    int rc;
    // Codes the caller declares as possible for its operation. They choose the exception type and
    // whether the text says "unexpected"; a failure throws either way.
    std::vector<int> listed;
    const char* expected_type; // "invalid_argument", "system_error", "logic_error"
    const char* expected_tail; // end of what()
};

// A listed 3 (INVAL) becomes invalid_argument, a listed 14 (ERRNO) becomes system_error, and
// another listed code such as 4 becomes a plain logic_error. An unlisted code is a logic_error
// whatever its value: rc 3 with the list {14} ends in "unexpected return code: 3" instead of
// turning into invalid_argument.
TEST(CheckMosquittoResult, ListedCodesChooseTheExceptionType) {
    const std::vector<CheckCase> cases = {
        {MOSQ_ERR_INVAL,
         {3, 14},
         "invalid_argument",
         "op(x = 1) failed: Invalid function arguments provided."},
        {MOSQ_ERR_ERRNO, {3, 14}, "system_error", ": Connection refused"},
        {MOSQ_ERR_NO_CONN,
         {3, 1, 4},
         "logic_error",
         "op(x = 1) failed: The client is not currently connected."},
        {MOSQ_ERR_NO_CONN,
         {3, 14},
         "logic_error",
         "not currently connected., unexpected return code: 4"},
        {MOSQ_ERR_INVAL, {14}, "logic_error", ", unexpected return code: 3"},
    };
    for (const auto& c : cases) {
        std::string type;
        std::string what;
        // MOSQ_ERR_ERRNO means that the real cause is in errno, so it is set right before the
        // call; the system_error row expects its code and its text.
        errno = ECONNREFUSED;
        try {
            // The codes are passed as a braced list, whose length is fixed at compile time, so a
            // vector from the table cannot be forwarded and each length needs its own call. The
            // default branch reads three elements: a row with an empty list would read out of
            // bounds, and a fourth code would be ignored.
            switch (c.listed.size()) {
            case 1:
                check_mosquitto_result(c.rc, [](std::ostream& os) { os << "op(x = 1)"; },
                                       {c.listed[0]});
                break;
            case 2:
                check_mosquitto_result(c.rc, [](std::ostream& os) { os << "op(x = 1)"; },
                                       {c.listed[0], c.listed[1]});
                break;
            default:
                check_mosquitto_result(c.rc, [](std::ostream& os) { os << "op(x = 1)"; },
                                       {c.listed[0], c.listed[1], c.listed[2]});
            }
        } catch (const std::system_error& e) {
            type = "system_error";
            what = e.what();
            EXPECT_EQ(e.code().value(), ECONNREFUSED);
        } catch (const std::invalid_argument& e) {
            // std::invalid_argument derives from std::logic_error, so this handler has to come
            // first or the first row would be recorded as logic_error.
            type = "invalid_argument";
            what = e.what();
        } catch (const std::logic_error& e) {
            type = "logic_error";
            what = e.what();
        }
        // The type stays empty if nothing was thrown, so an accepted error code fails here as
        // well.
        EXPECT_EQ(type, c.expected_type) << "rc " << c.rc;
        // Compares the end of the text. The size test comes first because the subtraction is
        // unsigned: a text shorter than the tail would wrap around and make compare throw.
        EXPECT_TRUE(what.size() >= std::string(c.expected_tail).size() &&
                    what.compare(what.size() - std::string(c.expected_tail).size(),
                                 std::string::npos, c.expected_tail) == 0)
            << what;
    }
    // The description is null and the list is empty, so success has to return without calling the
    // one or needing an entry in the other.
    EXPECT_NO_THROW(check_mosquitto_result(MOSQ_ERR_SUCCESS, nullptr, {}));
}

// --- payload conversion ---

TEST(ToMqttValue, EveryVariantType) {
    // Containers are sent as JSON text while scalars and strings go out bare, so both container
    // kinds are needed, here with a nested string and a null.
    Variant map = Variant::new_map();
    map["a"] = Variant(1);
    Variant array = Variant::new_array();
    array.get_array().push_back(Variant("x"));
    array.get_array().push_back(Variant(nullptr));
    // 18446744073709551615 is the largest unsigned 64-bit value and would show a detour through a
    // signed integer or a double. The string with a NUL needs its explicit length, or it would end
    // at the first byte. The last literal is split after \x1b because a hex escape takes in all
    // hex digits that follow and would swallow the b of "bytes".
    const std::vector<std::pair<Variant, std::string>> cases = {
        {Variant(), ""},
        {Variant(true), "true"},
        {Variant(false), "false"},
        {Variant(42), "42"},
        {Variant(-7), "-7"},
        {Variant(18446744073709551615ULL), "18446744073709551615"},
        {Variant(2.5), "2.5"},
        {Variant("abc"), "abc"},
        {Variant("say \"hi\""), "say \"hi\""}, // no JSON quoting for strings
        {Variant(std::string("\0\xff", 2)), std::string("\0\xff", 2)},
        {Variant("\x1b"
                 "bytes:AAH/"),
         std::string("\0\x01\xff", 3)}, // a DSA binary value
        {map, "{\"a\":1}"},
        {array, "[\"x\",null]"},
    };
    for (const auto& [value, payload] : cases) {
        EXPECT_EQ(to_mqtt_value(value), payload) << value;
    }
}

TEST(ToMqttJsonValue, ValueKeepsItsJsonTypeNextToTheTimestamp) {
    // The count ends in 345 ms, which has to turn up as .345 in the text, so rounding to whole
    // seconds would be noticed.
    const auto ts = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797382512345));
    const std::string at = R"("ts":"2026-12-16T00:55:12.345+00:00")";
    Variant map = Variant::new_map();
    map["a"] = Variant(1);
    map["b"] = Variant("x");
    // Each start runs up to the comma before the timestamp, so start + at + "}" is the entire
    // payload and the key order is part of the check. NaN becomes null because JSON has no number
    // for it.
    const std::vector<std::pair<Variant, std::string>> cases = {
        {Variant(42), R"({"value":42,)"},
        {Variant(2.5), R"({"value":2.5,)"},
        {Variant(true), R"({"value":true,)"},
        {Variant("say \"hi\""), R"({"value":"say \"hi\"",)"},
        {Variant(), R"({"value":null,)"},
        {Variant(std::nan("")), R"({"value":null,)"},
        {map, R"({"value":{"a":1,"b":"x"},)"},
        {Variant("\x1b"
                 "bytes:AAH/"),
         R"({"value":"\u001bbytes:AAH/",)"}, // the DSA text, not raw bytes
    };
    for (const auto& [value, start] : cases) {
        const std::string payload = to_mqtt_json_value(value, ts);
        // Valid JSON with exactly the two keys, the value as it was.
        const Variant parsed = tervik::pellum_sdk::json::from_json_string(payload);
        EXPECT_EQ(parsed.get_map().size(), 2u) << payload;
        EXPECT_NE(payload.find(at), std::string::npos) << payload;
        // Asserted, not merely expected, because the next line dereferences the pointer.
        ASSERT_NE(parsed.find("value"), nullptr) << payload;
        // Parsing and encoding again with the same timestamp gives the same text, so nothing is
        // lost on the way. That holds for NaN too, which was already null in the payload.
        EXPECT_EQ(to_mqtt_json_value(*parsed.find("value"), ts), payload) << payload;
        std::string rebuilt = start + at + "}";
        EXPECT_EQ(payload, rebuilt) << value;
    }
    // The plain format sends the string without quotes or escapes and leaves the timestamp out.
    EXPECT_EQ(to_mqtt_payload(PayloadFormat::Plain, Variant("say \"hi\""), ts), "say \"hi\"");
    // Before 1970 the milliseconds still count forward from the second.
    EXPECT_EQ(
        to_dsa_time_text(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
        "1969-12-31T23:59:59.999+00:00");
}

// --- the connector against the fake library ---

class ConnectorTest : public ::testing::Test {
  protected:
    // The first hook records the path of each DSA subscription the manager asks for, which lets a
    // test count them; the second hook is ignored.
    ConnectorTest()
        : subscriptions(
              [this](const DSASubscription& s) { dsa_subscribed.push_back(s.path.to_string()); },
              [](const DSASubscription&) {}) {}

    // Builds a connector on the fixture's mock and manager. Tests match these settings literally
    // ("broker", 1883, 60), so changing one here changes expectations and error texts elsewhere.
    // The hook "more" runs last and can therefore override any of them.
    std::unique_ptr<MQTTConnector>
    make(int clean_session = 1, const std::function<void(MQTTConnector::Config&)>& more = {}) {
        MQTTConnector::Config config;
        config.connector_path = "/connectors/c";
        config.client_id = "client";
        config.host = "broker";
        config.port = 1883;
        config.keep_alive = 60;
        config.clean_session = clean_session;
        // Both vectors grow under one lock, so index i in statuses and in messages belongs to the
        // same report whichever thread delivers it. The lambda captures the fixture, so a
        // connector must not outlive it; the tests hold theirs in local variables.
        config.status_listener = [this](Status s, const std::string& message) {
            std::lock_guard<std::mutex> lock(status_mutex);
            statuses.push_back(s);
            messages.push_back(message);
        };
        // The default argument is an empty std::function, which would throw if it were called.
        if (more) {
            more(config);
        }
        return std::make_unique<MQTTConnector>(sdk, subscriptions, config);
    }

    std::string last_message() {
        std::lock_guard<std::mutex> lock(status_mutex);
        return messages.empty() ? "<none>" : messages.back();
    }

    // Records every PUBLISH handed to the library as "topic=payload/qos".
    std::vector<std::string>& record_publishes() {
        // A default action, not an expectation: the number of publishes stays unchecked, and a
        // later EXPECT_CALL with its own action takes over, in which case the call is not
        // recorded. The payload has no terminator, so it is copied by its length. A value 2 sent
        // to t0 with QoS 0 is recorded as "t0=2/0".
        ON_CALL(sdk, mosquitto_publish(_, _, _, _, _, _, _))
            .WillByDefault(Invoke([this](mosquitto*, int*, const char* topic, int len,
                                         const void* payload, int qos, bool) {
                published.push_back(
                    std::string(topic) + "=" +
                    std::string(static_cast<const char*>(payload), static_cast<std::size_t>(len)) +
                    "/" + std::to_string(qos));
                return MOSQ_ERR_SUCCESS;
            }));
        // A reference to the fixture's vector, so a test that keeps it also sees publishes made
        // later.
        return published;
    }

    // Returns a copy taken under the lock, so the caller can compare it while reports may still
    // arrive.
    std::vector<Status> seen_statuses() {
        std::lock_guard<std::mutex> lock(status_mutex);
        return statuses;
    }

    // NiceMock keeps library calls without an expectation quiet, so a test spells out just the
    // calls it is about. Declared first and so destroyed last among the members.
    NiceMock<MockMosquittoSDK> sdk;
    // Declared before the subscription manager because the manager's hook appends to it.
    std::vector<std::string> dsa_subscribed;
    SubscriptionManager subscriptions;
    std::mutex status_mutex;
    std::vector<Status> statuses;
    std::vector<std::string> messages;
    std::vector<std::string> published;
};

TEST_F(ConnectorTest, ConstructorFailuresReleaseWhatWasBuilt) {
    // gMock tries the newest expectation first, so this general one serves the calls that the
    // specific one below does not match. Without it, the mosquitto_new call made by make() with
    // the id "client" would count as unexpected.
    EXPECT_CALL(sdk, mosquitto_new(_, _, _)).Times(::testing::AnyNumber());
    EXPECT_CALL(sdk, mosquitto_new(StrEq(""), true, _))
        .WillOnce(Invoke([](const char*, bool, void*) {
            // The library reports a failed creation with a null handle and the cause in errno,
            // which is why a system_error is expected.
            errno = EINVAL;
            return static_cast<mosquitto*>(nullptr);
        }));
    MQTTConnector::Config config;
    try {
        MQTTConnector connector(sdk, subscriptions, config);
        FAIL() << "constructed without a handle";
    } catch (const std::system_error& e) {
        // rfind with position 0 can match at the very start alone, so a result of 0 means "starts
        // with". The same idiom is used in the tests below.
        EXPECT_EQ(std::string(e.what()).rfind("mosquitto_new failed", 0), 0u) << e.what();
    }

    // Here the handle already exists when the thread fails to start. A constructor that throws
    // gets no destructor call, so it has to destroy the handle itself.
    EXPECT_CALL(sdk, mosquitto_loop_start(_)).WillOnce(Return(MOSQ_ERR_NOT_SUPPORTED));
    EXPECT_CALL(sdk, mosquitto_destroy(MockMosquittoSDK::handle()));
    EXPECT_CALL(sdk, mosquitto_loop_stop(_, _)).Times(0); // the thread never ran
    EXPECT_THROW(make(), std::logic_error);
}

TEST_F(ConnectorTest, StatusFollowsTheConnection) {
    auto connector = make();
    EXPECT_CALL(sdk, mosquitto_connect_async(_, StrEq("broker"), 1883, 60)).WillOnce(Return(0));
    // A return value of 0 says that the attempt has started; the connector counts as connected
    // once the CONNACK with code 0 has arrived.
    connector->connect_async();
    EXPECT_FALSE(connector->is_connected());
    sdk.connack(0);
    EXPECT_TRUE(connector->is_connected());
    sdk.connection_lost();
    EXPECT_FALSE(connector->is_connected());
    sdk.connack(5); // refused: not authorised
    EXPECT_FALSE(connector->is_connected());
    sdk.connack(0);
    sdk.on_disconnect(MockMosquittoSDK::handle(), sdk.obj, 0); // after our own disconnect
    // One entry from connect_async and one per callback. The refused CONNACK arrives while the
    // status is already NotConnected and is reported again, so equal statuses in a row are not
    // merged.
    EXPECT_EQ(seen_statuses(),
              (std::vector<Status>{Status::Connecting, Status::Connected, Status::NotConnected,
                                   Status::NotConnected, Status::Connected, Status::NotConnected}));
}

TEST_F(ConnectorTest, ThrowingStatusListenerDoesNotStopTheConnect) {
    auto connector = make();
    // Replaces the fixture's listener, so it throws both for the report made inside connect_async
    // and for the one made inside the library's callback, where an exception would unwind through
    // C code.
    connector->set_status_listener(
        [](Status, const std::string&) { throw std::runtime_error("node gone"); });
    EXPECT_CALL(sdk, mosquitto_connect_async(_, _, _, _)).WillOnce(Return(0));
    EXPECT_NO_THROW(connector->connect_async());
    EXPECT_NO_THROW(sdk.connack(0));
}

TEST_F(ConnectorTest, ConnectFailureCarriesTheContextAndErrno) {
    auto connector = make();
    EXPECT_CALL(sdk, mosquitto_connect(_, StrEq("broker"), 1883, 60))
        .WillOnce(Invoke([](mosquitto*, const char*, int, int) {
            // Has to reach the exception intact, so the connector must pick errno up before a
            // later call can overwrite it.
            errno = ECONNREFUSED;
            return MOSQ_ERR_ERRNO;
        }));
    try {
        connector->connect();
        FAIL() << "connect did not fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
        // Compares the part up to "failed: " because the rest is the operating system's own text.
        EXPECT_EQ(
            std::string(e.what()).rfind("mosquitto_connect(hostname = \"broker\", port = 1883, "
                                        "keepalive = 60, clean session = 1) failed: ",
                                        0),
            0u)
            << e.what();
    }
    EXPECT_TRUE(seen_statuses().empty()); // a blocking connect reports no Connecting
}

TEST_F(ConnectorTest, MessagesReachOnlyListenersWhoseFilterMatches) {
    auto connector = make();
    sdk.connack(0);
    std::vector<std::string> a;
    std::vector<std::string> b;
    // The payload reaches the listener as a string Variant, so 21 arrives as text and not as a
    // number.
    connector->subscribe("plant/+/temp", 1, [&](const std::string& t, const Variant& v) {
        a.push_back(t + "=" + v.get_string());
    });
    connector->subscribe("office/#", 0, [&](const std::string& t, const Variant& v) {
        b.push_back(t + "=" + v.get_string());
    });

    sdk.deliver("plant/l1/temp", "21");
    sdk.deliver("office/room/1", "on");
    sdk.deliver("elsewhere", "x");
    sdk.deliver("plant/l1/temp", ""); // empty payloads are dropped
    // Value-initialised, so its topic is a null pointer. Like the null message and the empty
    // payload, it must reach no listener and leave the drop counter alone: the counter stands at 1
    // below, for "elsewhere".
    mosquitto_message no_topic{};
    no_topic.payload = const_cast<char*>("p");
    no_topic.payloadlen = 1;
    sdk.deliver_raw(&no_topic);
    sdk.deliver_raw(nullptr);
    EXPECT_EQ(a, std::vector<std::string>{"plant/l1/temp=21"});
    EXPECT_EQ(b, std::vector<std::string>{"office/room/1=on"});
    // "elsewhere" matched nothing: counted, not silently lost.
    EXPECT_EQ(connector->get_counters()->messages_dropped.load(), 1u);

    // The connector is connected, so the UNSUBSCRIBE goes out at once. A message that still
    // arrives afterwards finds no listener, and the one for office/# stays registered.
    EXPECT_CALL(sdk, mosquitto_unsubscribe(_, _, StrEq("plant/+/temp"))).WillOnce(Return(0));
    connector->unsubscribe("plant/+/temp");
    sdk.deliver("plant/l1/temp", "22");
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(connector->get_on_message_listeners().size(), 1u);
}

// A shared subscription's messages carry the real topic; they are matched against the filter
// after "$share/<group>/".
TEST_F(ConnectorTest, SharedSubscriptionMessagesReachTheirListener) {
    auto connector = make();
    sdk.connack(0);
    std::vector<std::string> seen;
    // The library gets the full filter including the share prefix, since the broker needs the
    // group; the prefix is cut off for local matching only.
    EXPECT_CALL(sdk, mosquitto_subscribe(_, _, StrEq("$share/g1/plant/+/temp"), 1))
        .WillOnce(Return(0));
    connector->subscribe("$share/g1/plant/+/temp", 1, [&](const std::string& t, const Variant& v) {
        seen.push_back(t + "=" + v.get_string());
    });
    sdk.deliver("plant/l1/temp", "21");
    // Contains the group name as if it were a topic level. It must not match, which gives the
    // single dropped message below.
    sdk.deliver("g1/plant/l1/temp", "x");
    EXPECT_EQ(seen, std::vector<std::string>{"plant/l1/temp=21"});
    EXPECT_EQ(connector->get_counters()->messages_dropped.load(), 1u);
    // Removes "$share/" and the one level after it. Another topic starting with $, such as $SYS/#,
    // is returned unchanged.
    EXPECT_EQ(MQTTConnector::shared_filter_topic("$share/g/a/#"), "a/#");
    EXPECT_EQ(MQTTConnector::shared_filter_topic("$SYS/#"), "$SYS/#");
}

TEST_F(ConnectorTest, ThrowingMessageListenerDoesNotReachTheLibrary) {
    auto connector = make();
    int later = 0;
    connector->subscribe("t", 0, [](const std::string&, const Variant&) {
        throw std::runtime_error("broken listener");
    });
    // Matches topic "t" as well, so the exception from the other listener has to be caught per
    // listener; a catch around the whole delivery could cost this one its message.
    connector->subscribe("#", 0, [&](const std::string&, const Variant&) { ++later; });
    EXPECT_NO_THROW(sdk.deliver("t", "x"));
    EXPECT_EQ(later, 1);
}

TEST_F(ConnectorTest, FiltersAreSubscribedOnEveryConnect) {
    auto connector = make();
    // Not connected: kept, not sent.
    EXPECT_CALL(sdk, mosquitto_subscribe(_, _, _, _)).Times(0);
    connector->subscribe("a/#", 1, [](const std::string&, const Variant&) {});
    connector->subscribe("b", 2, [](const std::string&, const Variant&) {});
    ::testing::Mock::VerifyAndClearExpectations(&sdk);

    // Two rounds show that the renewal is not used up by the first connect. Expectations are
    // verified and cleared inside the loop, so a filter sent twice in one round cannot make up for
    // one left out in the other.
    for (int round = 0; round < 2; ++round) {
        EXPECT_CALL(sdk, mosquitto_subscribe(_, nullptr, StrEq("a/#"), 1)).WillOnce(Return(0));
        EXPECT_CALL(sdk, mosquitto_subscribe(_, nullptr, StrEq("b"), 2)).WillOnce(Return(0));
        sdk.connack(0);
        ::testing::Mock::VerifyAndClearExpectations(&sdk);
        sdk.connection_lost();
    }

    // Removed while not connected: gone from the renewal, and a clean session needs no
    // UNSUBSCRIBE.
    EXPECT_CALL(sdk, mosquitto_unsubscribe(_, _, _)).Times(0);
    connector->unsubscribe("a/#");
    // The sole expectation is for "b", so a renewal of the removed "a/#" would match nothing and
    // fail the test.
    EXPECT_CALL(sdk, mosquitto_subscribe(_, _, StrEq("b"), 2)).WillOnce(Return(0));
    sdk.connack(0);
    ::testing::Mock::VerifyAndClearExpectations(&sdk);

    // Connected: sent at once.
    EXPECT_CALL(sdk, mosquitto_subscribe(_, _, StrEq("c"), 0)).WillOnce(Return(0));
    connector->subscribe("c", 0, [](const std::string&, const Variant&) {});
}

TEST_F(ConnectorTest, KeptSessionIsToldAboutFiltersRemovedWhileDisconnected) {
    // With clean session 0 the broker may still hold the filter from an earlier connection, so
    // dropping it locally is not enough. The removal is remembered and sent after the next
    // CONNACK.
    auto connector = make(0);
    connector->subscribe("a", 1, [](const std::string&, const Variant&) {});
    connector->unsubscribe("a");
    EXPECT_CALL(sdk, mosquitto_unsubscribe(_, _, StrEq("a"))).WillOnce(Return(0));
    EXPECT_CALL(sdk, mosquitto_subscribe(_, _, _, _)).Times(0);
    sdk.connack(0);
    ::testing::Mock::VerifyAndClearExpectations(&sdk);
    EXPECT_CALL(sdk, mosquitto_unsubscribe(_, _, _)).Times(0);
    sdk.connection_lost();
    sdk.connack(0); // told once
}

TEST_F(ConnectorTest, RejectedSubscribeKeepsNothing) {
    auto connector = make();
    // "#" is valid as the last level only, and the highest QoS is 2. Both are refused before
    // anything is stored.
    EXPECT_THROW(connector->subscribe("a/#/b", 0, [](const std::string&, const Variant&) {}),
                 std::invalid_argument);
    EXPECT_THROW(connector->subscribe("a", 3, [](const std::string&, const Variant&) {}),
                 std::invalid_argument);
    sdk.connack(0);
    // Valid arguments this time, but the library call itself fails, so the listener has to be
    // taken back out.
    EXPECT_CALL(sdk, mosquitto_subscribe(_, _, StrEq("a"), 1)).WillOnce(Return(MOSQ_ERR_NOMEM));
    try {
        connector->subscribe("a", 1, [](const std::string&, const Variant&) {});
        FAIL() << "failed SUBSCRIBE accepted";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("subscribe(sub = \"a\", qos = 1) failed: ", 0), 0u)
            << e.what();
    }
    EXPECT_TRUE(connector->get_on_message_listeners().empty());
    // A filter left behind by any of the three attempts would be renewed on this connect.
    EXPECT_CALL(sdk, mosquitto_subscribe(_, _, _, _)).Times(0);
    sdk.connection_lost();
    sdk.connack(0);
}

TEST_F(ConnectorTest, PublishSendsThePayloadBytes) {
    auto connector = make();
    std::string sent;
    EXPECT_CALL(sdk, mosquitto_publish(_, _, StrEq("t/x"), 2, _, 1, true))
        .WillOnce(
            Invoke([&](mosquitto*, int*, const char*, int len, const void* payload, int, bool) {
                // Copied inside the call, by length, because the payload pointer need not stay
                // valid once the call has returned.
                sent.assign(static_cast<const char*>(payload), static_cast<std::size_t>(len));
                return 0;
            }));
    connector->publish(MQTTPublishTarget{"t/x", 1, true}, Variant(42));
    EXPECT_EQ(sent, "42");

    // A direct publish without a connection throws and is not queued; holding values back is
    // reserved for mappings, as the tests further down show.
    EXPECT_CALL(sdk, mosquitto_publish(_, _, _, _, _, _, _)).WillOnce(Return(MOSQ_ERR_NO_CONN));
    try {
        connector->publish(MQTTPublishTarget{"t/x", 0, false}, Variant("v"));
        FAIL() << "publish without connection accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "MosquittoClient::publish(target = { topic = \"t/x\", qos = 0, "
                               "retain = 0 }, value = \"v\") failed: The client is not currently "
                               "connected.");
    }
}

// Answers of add_mapping / remove_mapping.
class RecordingCallback : public IResultCallback {
  public:
    // The three failure overloads share one prefix, so a test compares a single text no matter
    // which of them the connector picked.
    void return_failure(const NodeInfos&, const std::error_code& e, const std::string&) override {
        results.push_back("failure " + e.message());
    }
    void return_failure(const NodeInfos&, const std::exception& e, const std::string&) override {
        results.push_back(std::string("failure ") + e.what());
    }
    void return_failure(const NodeInfos&, const std::string& m) override {
        results.push_back("failure " + m);
    }
    void return_success(const NodeInfos&) override { results.push_back("success"); }
    std::vector<std::string> results;
};

TEST_F(ConnectorTest, MappingsPublishDsaUpdatesToTheirTarget) {
    auto connector = make();
    auto callback = std::make_shared<RecordingCallback>();
    const DSASubscription dsa{NodePath("/data/t"), QoS::Volatile};
    connector->add_mapping(MQTTPublishTarget{"a:b/c", 0, false}, dsa,
                           std::shared_ptr<IResultCallback>(callback));
    // The same target a second time is refused, and the DSA path is not subscribed again. The
    // topic has a colon of its own and must appear whole in the colon-separated name in the
    // answer.
    connector->add_mapping(MQTTPublishTarget{"a:b/c", 0, false}, dsa,
                           std::shared_ptr<IResultCallback>(callback));
    EXPECT_EQ(callback->results,
              (std::vector<std::string>{"success", "failure mapping 0:0:a:b/c already exists."}));
    EXPECT_EQ(dsa_subscribed, std::vector<std::string>{"/data/t"});

    sdk.connack(0);
    EXPECT_CALL(sdk, mosquitto_publish(_, _, StrEq("a:b/c"), 4, _, 0, false)).WillOnce(Return(0));
    // Plays an update from the DSA side. The length 4 expected above is that of the text "true".
    subscriptions.subscribe_callback(NodePath("/data/t"), Variant(true));

    connector->remove_mapping(MQTTPublishTarget{"a:b/c", 0, false},
                              std::shared_ptr<IResultCallback>(callback));
    EXPECT_EQ(callback->results.back(), "success");
    // The manager throws for a path without a subscription, which shows that removing the mapping
    // also ended its DSA subscription.
    EXPECT_THROW(subscriptions.subscribe_callback(NodePath("/data/t"), Variant(1)),
                 std::runtime_error);
}

// Without a connection a mapping's updates are held and sent in order after the next connect,
// before any newer value; QoS 0 keeps only the newest value of its topic. A publish failure
// other than a missing connection still reaches the subscription manager.
TEST_F(ConnectorTest, MappingUpdatesWithoutConnectionAreHeldAndSentInOrderAfterConnect) {
    auto connector = make();
    auto& sent = record_publishes();
    auto callback = std::make_shared<RecordingCallback>();
    connector->add_mapping(MQTTPublishTarget{"t1", 1, false},
                           DSASubscription{NodePath("/data/a"), QoS::None},
                           std::shared_ptr<IResultCallback>(callback));
    connector->add_mapping(MQTTPublishTarget{"t0", 0, false},
                           DSASubscription{NodePath("/data/b"), QoS::None},
                           std::shared_ptr<IResultCallback>(callback));
    // Three values per path, alternating. QoS 1 keeps 0, 1 and 2; QoS 0 replaces its value each
    // time and keeps 2, so 3 + 1 = 4 are queued.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NO_THROW(subscriptions.subscribe_callback(NodePath("/data/a"), Variant(i)));
        EXPECT_NO_THROW(subscriptions.subscribe_callback(NodePath("/data/b"), Variant(i)));
    }
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(connector->queued(), 4u);

    sdk.connack(0);
    subscriptions.subscribe_callback(NodePath("/data/a"), Variant(3));
    // t0=2 comes after t1=2, so a replaced QoS 0 value moves to the back of the queue instead of
    // keeping the place of the first one. The live value 3 follows everything that was held.
    // Replaced values do not count as dropped, which keeps the count below at 0.
    EXPECT_EQ(sent, (std::vector<std::string>{"t1=0/1", "t1=1/1", "t1=2/1", "t0=2/0", "t1=3/1"}));
    EXPECT_EQ(connector->queued(), 0u);
    EXPECT_EQ(connector->queue_dropped(), 0u);

    // The connection drops again while the library still believes it is up.
    EXPECT_CALL(sdk, mosquitto_publish(_, _, StrEq("t1"), _, _, 1, false))
        .WillOnce(Return(MOSQ_ERR_NO_CONN))
        .WillOnce(Return(MOSQ_ERR_PAYLOAD_SIZE));
    // The first answer is "no connection", so value 4 is held as if the connector had known, and
    // the manager sees no error.
    EXPECT_NO_THROW(subscriptions.subscribe_callback(NodePath("/data/a"), Variant(4)));
    EXPECT_EQ(connector->queued(), 1u);
    sdk.connection_lost();
    sdk.connack(0); // the held value goes out (and fails as too large: logged, not kept)
    EXPECT_EQ(connector->queued(), 0u);
    EXPECT_CALL(sdk, mosquitto_publish(_, _, StrEq("t1"), _, _, 1, false))
        .WillOnce(Return(MOSQ_ERR_PAYLOAD_SIZE));
    // Sent directly while connected, so there is a caller to receive the error. "Too large" would
    // not go away with a new connection, so the value is not held either.
    EXPECT_THROW(subscriptions.subscribe_callback(NodePath("/data/a"), Variant(5)),
                 std::logic_error);
}

TEST_F(ConnectorTest, FullQueueDropsTheOldestAndCountsThem) {
    auto connector = make(1, [](MQTTConnector::Config& c) { c.queue_limits.max_messages = 3; });
    auto& sent = record_publishes();
    auto callback = std::make_shared<RecordingCallback>();
    // QoS 2, because with QoS 0 the queue would hold a single value for the topic and the limit of
    // 3 would not be reached.
    connector->add_mapping(MQTTPublishTarget{"t", 2, true},
                           DSASubscription{NodePath("/data/a"), QoS::None},
                           std::shared_ptr<IResultCallback>(callback));
    // Ten values with room for three: 0 to 6 are pushed out one by one, which gives 7 dropped, and
    // 7, 8 and 9 remain.
    for (int i = 0; i < 10; ++i) {
        subscriptions.subscribe_callback(NodePath("/data/a"), Variant(i));
    }
    EXPECT_EQ(connector->queue_dropped(), 7u);
    sdk.connack(0);
    EXPECT_EQ(sent, (std::vector<std::string>{"t=7/2", "t=8/2", "t=9/2"}));
}

// Every failed attempt is a NotConnected status with the reason, never an end of the retries:
// a failed TLS handshake inside the blocking connect is not thrown, nor is an unknown host of
// an asynchronous connect; a refused CONNACK and a lost connection carry their reason.
TEST_F(ConnectorTest, FailuresReportTheReasonAndDoNotThrow) {
    auto connector = make();
    errno = 0;
    EXPECT_CALL(sdk, mosquitto_connect(_, _, _, _)).WillOnce(Return(MOSQ_ERR_TLS));
    // MOSQ_ERR_TLS alone does not name the cause; the library's error log line does, so the
    // connector remembers it for the status. The line arrives before connect() here, so starting a
    // connect must not discard it.
    sdk.on_log(MockMosquittoSDK::handle(), sdk.obj, MOSQ_LOG_ERR,
               "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed");
    EXPECT_NO_THROW(connector->connect());
    EXPECT_EQ(seen_statuses().back(), Status::NotConnected);
    EXPECT_NE(last_message().find("certificate verify failed"), std::string::npos)
        << last_message();

    EXPECT_CALL(sdk, mosquitto_connect_async(_, _, _, _)).WillOnce(Return(MOSQ_ERR_EAI));
    EXPECT_NO_THROW(connector->connect_async());
    EXPECT_EQ(seen_statuses().back(), Status::NotConnected);
    // The plain library text, so the TLS line remembered from the attempt before must not leak
    // into this one.
    EXPECT_EQ(last_message(), ::mosquitto_strerror(MOSQ_ERR_EAI));

    sdk.connack(5);
    EXPECT_EQ(last_message(), "connection refused: Connection Refused: not authorised.");
    // The loss that follows a refusal must not replace the more precise reason already reported.
    sdk.connection_lost(MOSQ_ERR_CONN_REFUSED); // the library closes after a refusal
    EXPECT_EQ(last_message(), "connection refused: Connection Refused: not authorised.");
    // A successful connect clears the stored reason; otherwise the loss below would still be
    // reported as the old refusal.
    sdk.connack(0);
    EXPECT_EQ(last_message(), "");
    sdk.connection_lost(MOSQ_ERR_CONN_LOST);
    EXPECT_EQ(last_message(), ::mosquitto_strerror(MOSQ_ERR_CONN_LOST));

    // Settings the library refuses are still errors of the call.
    EXPECT_CALL(sdk, mosquitto_connect_async(_, _, _, _)).WillOnce(Return(MOSQ_ERR_INVAL));
    EXPECT_THROW(connector->connect_async(), std::invalid_argument);
}

// MQTT 5: the protocol option, a session expiry that follows the clean-session flag, no-local
// subscriptions, and the broker's reason codes in the status.
TEST_F(ConnectorTest, Mqtt5ConnectSubscribeAndReasons) {
    // Runs both session kinds with a fresh connector each, destroyed at the end of its round.
    for (const int clean : {1, 0}) {
        EXPECT_CALL(sdk, mosquitto_int_option(_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5))
            .WillOnce(Return(0));
        auto connector =
            make(clean, [](MQTTConnector::Config& c) { c.protocol_version = MQTT_PROTOCOL_V5; });
        // Neither of the two expected values, so an interval that was not read would be noticed.
        std::uint32_t expiry = 12345;
        // Expected twice because with MQTT 5 the blocking and the asynchronous connect both use
        // this call, which can carry properties. They are read inside the mock, while the list is
        // sure to exist.
        EXPECT_CALL(sdk, mosquitto_connect_bind_v5(_, StrEq("broker"), 1883, 60, nullptr, _))
            .Times(2)
            .WillRepeatedly(Invoke([&expiry](mosquitto*, const char*, int, int, const char*,
                                             const mosquitto_property* properties) {
                EXPECT_NE(::mosquitto_property_read_int32(
                              properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, &expiry, false),
                          nullptr);
                return MOSQ_ERR_SUCCESS;
            }));
        connector->connect();
        // 0 lets the session end with the connection, matching a clean session; the largest 32-bit
        // value means that it does not expire, matching a kept one.
        EXPECT_EQ(expiry, clean == 1 ? 0u : UINT32_MAX);
        connector->connect_async(); // the same connect, with its properties
        EXPECT_CALL(sdk, mosquitto_connect_async(_, _, _, _)).Times(0);

        sdk.connack(135);
        EXPECT_EQ(last_message(), "connection refused: Not authorized (reason code 135)");
        sdk.connection_lost(MOSQ_ERR_CONN_REFUSED);
        EXPECT_EQ(last_message(), "connection refused: Not authorized (reason code 135)");
        sdk.connack(0);
        // No-local asks the broker not to send the connector's own publishes back to it.
        EXPECT_CALL(sdk,
                    mosquitto_subscribe_v5(_, _, StrEq("a/#"), 1, MQTT_SUB_OPT_NO_LOCAL, nullptr))
            .WillOnce(Return(0));
        EXPECT_CALL(sdk, mosquitto_subscribe(_, _, _, _)).Times(0);
        connector->subscribe("a/#", 1, [](const std::string&, const Variant&) {});
        // No-local is not allowed on a shared subscription.
        EXPECT_CALL(sdk, mosquitto_subscribe_v5(_, _, StrEq("$share/g/b/#"), 0, 0, nullptr))
            .WillOnce(Return(0));
        connector->subscribe("$share/g/b/#", 0, [](const std::string&, const Variant&) {});
        // 142 is a reason code from the broker and not a library error, so the text is the reason
        // with its number.
        sdk.connection_lost(142);
        EXPECT_EQ(last_message(), "Session taken over (reason code 142)");
    }
}

TEST(TopicChecks, PublishAndSubscribeTopics) {
    struct Case {
        std::string topic;
        bool publish_ok;
        bool subscribe_ok;
    };
    // A wildcard has to fill a whole level, so "a+/b" fails both ways, and "#" has to be the last
    // level. \xff is not valid UTF-8. An incomplete share prefix such as "$share/g/" or
    // "$share//a" is no valid filter, yet as a publish topic it is an ordinary name without
    // wildcards.
    const std::vector<Case> cases = {
        {"a/b", true, true},    {"a/+/b", false, true},
        {"a/#", false, true},   {"a/#/b", false, false},
        {"a+/b", false, false}, {"", false, false},
        {"a:b/c", true, true},  {std::string("bad\xff", 4), false, false},
        {"$share/g/a/#", false, true}, {"$share/g/", true, false},
        {"$share//a", true, false},    {"$share/g+/a", false, false},
        {"$share/g", true, false},
    };
    for (const auto& c : cases) {
        if (c.publish_ok) {
            EXPECT_NO_THROW(MQTTConnector::pub_topic_check(c.topic)) << c.topic;
        } else {
            try {
                MQTTConnector::pub_topic_check(c.topic);
                // ADD_FAILURE records the failure and goes on, so the remaining rows are still
                // checked; FAIL would leave the test here.
                ADD_FAILURE() << "accepted for publishing: " << c.topic;
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), "Topic not valid for publishing: '" + c.topic + "'");
            }
        }
        if (c.subscribe_ok) {
            EXPECT_NO_THROW(MQTTConnector::sub_topic_check(c.topic)) << c.topic;
        } else {
            EXPECT_THROW(MQTTConnector::sub_topic_check(c.topic), std::invalid_argument) << c.topic;
        }
    }
    EXPECT_EQ(MQTTConnector::sub_topic_tokenise("a/+/#"),
              (std::vector<std::string>{"a", "+", "#"}));
}

// --- background connect ---

TEST_F(ConnectorTest, BackgroundConnectAnswersFromItsWorker) {
    auto connector = make();
    // One answer per round of the loop below: the first connect succeeds, the second fails with
    // errno set.
    EXPECT_CALL(sdk, mosquitto_connect(_, _, _, _))
        .WillOnce(Return(0))
        .WillOnce(Invoke([](mosquitto*, const char*, int, int) {
            errno = EHOSTUNREACH;
            return MOSQ_ERR_ERRNO;
        }));
    for (int expected_failure = 0; expected_failure < 2; ++expected_failure) {
        // A promise can be fulfilled once, so each round needs its own.
        std::promise<std::pair<bool, bool>> outcome; // (failed, gone)
        // A null exception pointer means success. The flag "gone" says whether the connector was
        // dropped in the meantime, which is not the case here.
        connector->connect_in_background(false, [&](std::exception_ptr error, bool gone) {
            outcome.set_value({error != nullptr, gone});
        });
        // Can be taken after the start, since the promise keeps a value that was set earlier.
        auto f = outcome.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(f.get(), std::make_pair(expected_failure == 1, false));
    }
}

TEST_F(ConnectorTest, DroppingAConnectorWhileItConnectsDoesNotWaitForTheConnect) {
    auto connector = make();
    std::promise<void> release_connect;
    // Shared because the mock's action holds its own copy, and a plain future cannot be copied.
    auto released = release_connect.get_future().share();
    std::promise<bool> gone_reported;
    EXPECT_CALL(sdk, mosquitto_connect(_, _, _, _))
        .WillOnce(Invoke([released](mosquitto*, const char*, int, int) {
            released.wait();
            return 0;
        }));
    // Stop, disconnect and destroy are each expected once, so the destructor and the worker must
    // not both clean up the same client.
    EXPECT_CALL(sdk, mosquitto_loop_stop(_, false)).Times(1);
    EXPECT_CALL(sdk, mosquitto_disconnect(_)).WillOnce(Return(0));
    EXPECT_CALL(sdk, mosquitto_destroy(_)).Times(1);
    connector->connect_in_background(
        false, [&](std::exception_ptr, bool gone) { gone_reported.set_value(gone); });

    // The destructor runs on a thread of its own, so the test can time it instead of hanging along
    // with it.
    auto dropped = std::async(std::launch::async, [&] { connector.reset(); });
    // The result is stored and the connect released before the assertion. Asserting first would
    // leave the test with the worker still blocked, and the future from std::async would then wait
    // for a destructor that might not return.
    const bool returned = dropped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release_connect.set_value();
    ASSERT_TRUE(returned) << "the destructor waited for the connect";
    auto gone = gone_reported.get_future();
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The callback still runs after the connector has been dropped, and "gone" tells it not to
    // rely on the connector any more.
    EXPECT_TRUE(gone.get());
    // Has to come before the test ends: the detached worker still uses the mock, which goes away
    // with the fixture, and the expected destroy must have happened by then.
    MQTTConnector::wait_for_detached_connects(); // the worker destroyed the client
}

} // namespace
