/*
 * Feeds hand-built packet bytes to an MQTTProcessor and compares the events a FakeHandler
 * recorded, in order, and the error that ended parsing. Bytes go in through parse_data; the
 * listeners answer connects and publishes at once, later or not at all, and the processor turns
 * those answers into recorded CONNACKs and acknowledgements. handler->take() yields what was
 * recorded since the previous take(), so its place between two feeds is part of a test. Tests that
 * need counters, a session store or a payload budget build their own processor from a Listeners
 * object instead of using the fixture's.
 */
#include "mqtt_error.h"
#include "mqtt_processor.h"
#include "mqtt_test_helpers.h"

#include <gtest/gtest.h>
#include <optional>
#include <thread>

using namespace vesk::mqtt;
using namespace mqtt_test;
using Events = std::vector<std::string>;

namespace {

// Recorded for a default gen_connect() or gen_connect5() alike: the protocol version does not show
// in this event.
const std::string ON_CONNECT_C1 = "on_connect id=c1 user= password= clean=1";
// The response is the number of the listener's answer, not the code sent on the wire: Denied is
// recorded as response=1, while its CONNACK carries 4 in MQTT 3.1.1 and 0x86 in MQTT 5.
const std::string CONNACK_C1 = "connack id=c1 response=0";

// A processor with listeners that record what they receive; the test decides how they answer.
class ProcessorTest : public ::testing::Test {
  protected:
    // Packets joined with + arrive as one read. The count of consumed bytes is dropped, which
    // works here because the fixture sets no payload budget that could stop parsing halfway; the
    // budget test keeps the count.
    void feed(const Bytes& b) { processor().parse_data(handler, b.data(), b.size()); }

    // Returns the code of the exception that ended parsing, or nullopt when the bytes went
    // through, so comparing the result with an expected code also fails if nothing was thrown.
    // Exceptions of other types pass through and fail the test.
    std::optional<std::error_code> feed_error(const Bytes& b) {
        try {
            feed(b);
        } catch (const MQTTSessionCloseException& e) {
            return e.code;
        } catch (const ParseError& e) {
            return e.code();
        }
        return std::nullopt;
    }

    // Hands over the listeners at the moment of the first call, so a test sets them before its
    // first feed. After proc.reset() the next call starts a new connection state with the
    // listeners set by then.
    MQTTProcessor& processor() {
        if (!proc) {
            proc = std::make_unique<MQTTProcessor>(connect_listener, disconnect_listener,
                                                   publish_listener);
        }
        return *proc;
    }

    // Survives proc.reset(): events left from one case would show up in the next unless take()
    // empties them.
    std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
    IMQTTEndpoint::ConnectListener connect_listener;
    IMQTTEndpoint::DisconnectListener disconnect_listener;
    IMQTTEndpoint::PublishListener publish_listener;
    std::unique_ptr<MQTTProcessor> proc;
};

TEST_F(ProcessorTest, WithoutListenersConnectIsAcceptedAndQos1AcknowledgedAtOnce) {
    // The QoS 0 publish leaves no event. Packet 42 is acknowledged although no listener exists
    // that could call done.
    feed(gen_connect() + gen_publish("t", "a", 0) + gen_publish("t", "b", 1, 42));
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send puback id=42"}), handler->take());
}

TEST_F(ProcessorTest, PingreqAnsweredBeforeAndAfterConnect) {
    // C0 00 is a whole PINGREQ: packet type 12 in the high four bits and a remaining length of
    // zero.
    feed(Bytes{0xC0, 0x00} + gen_connect() + Bytes{0xC0, 0x00});
    EXPECT_EQ((Events{"send pingresp", ON_CONNECT_C1, CONNACK_C1, "send pingresp"}),
              handler->take());
}

TEST_F(ProcessorTest, OnlyConnectAndPingreqBeforeConnect) {
    // Refused at the first byte: a 256 MB PUBLISH announced before CONNECT is never buffered.
    for (std::uint8_t first : {0x30, 0x32, 0x82, 0xE0, 0x20, 0x90, 0xD0}) {
        // Without a new processor a later first byte would meet one whose parsing has already
        // ended with an error.
        proc.reset();
        // FF FF FF 7F is the largest length four bytes can hold: 127 in each, 268,435,455 in
        // total. As nothing of the body follows, a parser that waited for it would return without
        // an error and feed_error would give nullopt.
        EXPECT_EQ(make_error_code(mqtt_error::control_packet_not_allowed),
                  feed_error({first, 0xFF, 0xFF, 0xFF, 0x7F}))
            << int(first);
    }
    EXPECT_TRUE(handler->take().empty());
}

TEST_F(ProcessorTest, PublishReachingProcessorBeforeConnectEndsWithEinprogress) {
    PublishControlPacket publish;
    try {
        // Goes past the parser, which would refuse a PUBLISH before CONNECT by its first byte, and
        // so reaches the processor's own check.
        processor().process_publish_packet(handler, publish);
        FAIL();
    } catch (const MQTTSessionCloseException& e) {
        // Error codes are equal only if value and category agree, so EINPROGRESS has to come from
        // the generic category.
        EXPECT_EQ(std::error_code(EINPROGRESS, std::generic_category()), e.code);
    }
}

TEST_F(ProcessorTest, RefusedPacketsEndTheConnectionWithoutReply) {
    struct Case {
        const char* name;
        Bytes bytes;
        // An mqtt_error converts to std::error_code implicitly, so the rows can name the
        // enumerators directly.
        std::error_code code;
    };
    // The byte FF cannot occur in UTF-8. The topic with a NUL is built with an explicit length of
    // 3, because a plain literal would end at the NUL and become the valid topic "a".
    const Case cases[] = {
        {"second connect", gen_connect(), mqtt_error::duplicate_connect},
        {"connack", {0x20, 0x02, 0x00, 0x00}, mqtt_error::control_packet_not_allowed},
        {"pingresp", {0xD0, 0x00}, mqtt_error::control_packet_not_allowed},
        {"suback", {0x90, 0x03, 0x00, 0x01, 0x00}, mqtt_error::control_packet_not_allowed},
        {"topic not utf-8", gen_publish("a\xff", "x"), mqtt_error::malformed_control_packet},
        {"topic with nul", gen_publish(std::string("a\0b", 3), "x"),
         mqtt_error::malformed_control_packet},
    };
    bool published = false;
    publish_listener = [&](auto&&...) { published = true; };
    for (const auto& c : cases) {
        proc.reset();
        // The connection has to be accepted first: otherwise a CONNACK or PINGRESP would be
        // refused for coming before CONNECT, and the first row would be no second CONNECT.
        feed(gen_connect());
        // Drops the events of the accepted CONNECT, so that the check after the refused packet
        // sees only what that packet caused.
        handler->take();
        EXPECT_EQ(c.code, feed_error(c.bytes)) << c.name;
        EXPECT_TRUE(handler->take().empty()) << c.name;
    }
    // Stays false across both bad topics: they are refused before the listener is asked, not after
    // it has seen them.
    EXPECT_FALSE(published);
}

TEST_F(ProcessorTest, ConnectFieldsNotUtf8AreRefused) {
    // Flags C2 announce user name, password and a clean session; 82 leaves out the password. The
    // bad parts are a NUL in the password, a user name that stops after C3, the first byte of a
    // two-byte sequence, and ED A0 80, the surrogate U+D800 encoded as three bytes.
    const ConnectFields cases[] = {
        {"c1", 0xC2, 60, "", "", "u", std::string("p\0", 2)},
        {"c1", 0x82, 60, "", "", "u\xc3", ""},
        {"c\xed\xa0\x80", 0x02},
    };
    for (const auto& c : cases) {
        proc.reset();
        EXPECT_EQ(make_error_code(mqtt_error::malformed_control_packet),
                  feed_error(gen_connect(c)));
    }
    EXPECT_TRUE(handler->take().empty()) << "no connect reported";
}

TEST_F(ProcessorTest, ConnectListenerAnswerComesLaterFromAnotherThread) {
    std::function<void(EnumConnectResponse)> answer;
    MQTTConnectInfo seen;
    connect_listener = [&](const MQTTConnectInfo& info, auto&& a) {
        seen = info;
        // Keeping the answer instead of calling it lets parse_data return with the CONNECT still
        // open.
        answer = std::move(a);
    };
    feed(gen_connect({"dev", 0xC2, 60, "", "", "user", "secret"}));
    // No CONNACK is recorded yet: the handler hears of the CONNECT at once, the reply waits for
    // the answer.
    EXPECT_EQ((Events{"on_connect id=dev user=user password=secret clean=1"}), handler->take());
    EXPECT_EQ("secret", seen.password);
    ASSERT_TRUE(answer);
    // join() orders the other thread's work before the take() below, so the test needs no waiting:
    // the CONNACK is recorded by the time the answer returns.
    std::thread([&] { answer(EnumConnectResponse::Denied); }).join();
    EXPECT_EQ((Events{"connack id=dev response=1"}), handler->take());
}

// The connection gets a generated id; the listeners see the empty one (all such sessions share
// one client node).
TEST_F(ProcessorTest, EmptyClientIdGetsGeneratedOneListenersSeeItEmpty) {
    // Starts with non-empty values: an empty id seen later must have been written by the listener
    // and cannot be a leftover default.
    MQTTConnectInfo seen{"x", "", "", false};
    std::string published_by = "x";
    connect_listener = [&](const MQTTConnectInfo& info, auto&& a) {
        seen = info;
        a(EnumConnectResponse::Accepted);
    };
    publish_listener = [&](const std::string& id, auto&&, auto&&, auto&& done) {
        published_by = id;
        done(true);
    };
    feed(gen_connect({"", 0x02}) + gen_publish("t", "v", 0));
    EXPECT_EQ("", seen.client_id);
    EXPECT_EQ("", published_by);
    const Events events = handler->take();
    // Ends the test here if the CONNACK is missing, before events[1] is read out of range.
    ASSERT_GE(events.size(), 2u);
    // rfind with position 0 tests for a prefix, since the generated id that follows cannot be
    // known in advance.
    EXPECT_EQ(0u, events[1].rfind("connack id=", 0));
    // The text around the id has 22 characters and the generated id 36, so the whole event must
    // have 58.
    EXPECT_EQ(36u + std::string("connack id= response=0").size(), events[1].size()) << events[1];
}

TEST_F(ProcessorTest, PublishListenerGetsFieldsAndQos1DoneAcknowledges) {
    std::vector<std::function<void(bool)>> dones;
    publish_listener = [&](const std::string& id, const std::string& topic,
                           const std::vector<unsigned char>& payload, auto&& done) {
        handler->record("publish " + id + " " + topic + " " +
                        std::string(payload.begin(), payload.end()));
        // Kept uncalled, so both publishes are still open when feed returns and a PUBACK can come
        // only from a call made below, whatever the order of the calls.
        dones.push_back(std::move(done));
    };
    feed(gen_connect() + gen_publish("a/b", "v1", 1, 7) + gen_publish("c", "v0", 0));
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "publish c1 a/b v1", "publish c1 c v0"}),
              handler->take());
    ASSERT_EQ(2u, dones.size());
    dones[1](false); // QoS 0: nothing, whatever the result
    EXPECT_TRUE(handler->take().empty());
    dones[0](true);
    EXPECT_EQ((Events{"send puback id=7"}), handler->take());
}

// Only a failure a resend may cure closes the connection before the acknowledgement; a publish
// that can never be written is acknowledged (else it blocks the client's later messages), MQTT 5
// saying why, and both count as failed. QoS 1 and 2, MQTT 3.1.1 and 5.
TEST_F(ProcessorTest, PublishFailuresCloseOnlyWhenRetryable) {
    using Reason = PublishResult::Reason;
    struct Case {
        PublishResult result;
        int qos;
        bool v5;
        Events events;
        std::uint64_t failed;
    };
    // PublishResult(false) is the retryable failure and the one that records on_publish_failed,
    // before the acknowledgement; refused(...) records just the acknowledgement. Codes are
    // decimal: 144 is 0x90, 151 is 0x97, 153 is 0x99. MQTT 3.1.1 has no place for a reason, so its
    // PUBACK and PUBREC look the same for success and refusal.
    const std::vector<Case> cases = {
        {PublishResult(true), 1, false, {"send puback id=7"}, 0},
        {PublishResult(false), 1, false, {"on_publish_failed", "send puback id=7"}, 1},
        {PublishResult::refused(Reason::TopicNameInvalid), 1, false, {"send puback id=7"}, 1},
        {PublishResult::refused(Reason::PayloadFormatInvalid), 1, false, {"send puback id=7"}, 1},
        {PublishResult(true), 1, true, {"send puback id=7 v5 rc=0"}, 0},
        {PublishResult(false), 1, true, {"on_publish_failed", "send puback id=7 v5 rc=128"}, 1},
        {PublishResult::refused(Reason::Unspecified), 1, true, {"send puback id=7 v5 rc=128"}, 1},
        {PublishResult::refused(Reason::TopicNameInvalid), 1, true, {"send puback id=7 v5 rc=144"},
         1},
        {PublishResult::refused(Reason::QuotaExceeded), 1, true, {"send puback id=7 v5 rc=151"}, 1},
        {PublishResult::refused(Reason::PayloadFormatInvalid), 1, true,
         {"send puback id=7 v5 rc=153"}, 1},
        {PublishResult(false), 2, false, {"on_publish_failed", "send pubrec id=7"}, 1},
        {PublishResult::refused(Reason::QuotaExceeded), 2, false, {"send pubrec id=7"}, 1},
        {PublishResult::refused(Reason::QuotaExceeded), 2, true, {"send pubrec id=7 v5 rc=151"}, 1},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.result.reason_code()) + " qos " +
                                 std::to_string(c.qos) + (c.v5 ? " v5" : "");
        // New for each case, so the expected count is 0 or 1 and does not add up over the table.
        auto counters = std::make_shared<metrics::EndpointCounters>();
        // The listener calls done before it returns, so the acknowledgement is recorded by the
        // time parse_data is back. done takes a PublishResult; the bool passed in other tests
        // converts to one.
        MQTTProcessor fresh(std::make_shared<const MQTTProcessor::Listeners>(
            IMQTTEndpoint::ConnectListener(), IMQTTEndpoint::DisconnectListener(),
            [&](auto&&, auto&&, auto&&, auto&& done) { done(c.result); }, counters));
        auto h = std::make_shared<FakeHandler>();
        const Bytes bytes = c.v5 ? gen_connect5() + gen_publish5("t", "x", c.qos, 7)
                                 : gen_connect() + gen_publish("t", "x", c.qos, 7);
        fresh.parse_data(h, bytes.data(), bytes.size());
        Events events = h->take();
        ASSERT_GE(events.size(), 2u) << what;
        // The assertion above is needed for this: erasing two events from a shorter list would run
        // past its end.
        events.erase(events.begin(), events.begin() + 2); // on_connect, connack
        EXPECT_EQ(c.events, events) << what;
        EXPECT_EQ(c.failed, counters->publishes_failed.load()) << what;
    }
}

TEST_F(ProcessorTest, ThrowingPublishListenerKeepsConnection) {
    // done is never called, so packet 7 gets no PUBACK. The PINGRESP proves that the exception
    // stayed inside the publish and that parsing went on with the next packet of the same read.
    publish_listener = [&](auto&&...) { throw std::runtime_error("boom"); };
    feed(gen_connect() + gen_publish("t", "x", 1, 7) + Bytes{0xC0, 0x00});
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send pingresp"}), handler->take());
}

TEST_F(ProcessorTest, DisconnectReportsOnceAndDiscardsWhatFollows) {
    std::vector<std::string> disconnected;
    disconnect_listener = [&](const std::string& id) { disconnected.push_back(id); };
    // E0 00 is DISCONNECT. What follows it in the same read is dropped without an error; handling
    // the second one would report c1 twice.
    feed(gen_connect() + Bytes{0xE0, 0x00} + gen_publish("t", "x") + Bytes{0xE0, 0x00});
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "on_disconnect"}), handler->take());
    EXPECT_EQ((std::vector<std::string>{"c1"}), disconnected);
}

TEST_F(ProcessorTest, NullPacketIsRejected) {
    // A null packet is a caller's mistake rather than the client's, hence std::invalid_argument
    // and not the exception that closes a session.
    EXPECT_THROW(processor().process_packet(handler, nullptr), std::invalid_argument);
}

TEST_F(ProcessorTest, PublishCallbackForUnsupportedQos) {
    // This callback cannot serve QoS 2: such publishes, answered with PUBREC in other tests, need
    // a done made elsewhere. Enumerators it cannot serve close the session, while a value outside
    // the enumeration, such as 5, counts as a programming error.
    EXPECT_THROW(processor().make_mqtt_publish_listener_callback(handler, QoSLevel::ExactlyOnce, 1),
                 MQTTSessionCloseException);
    EXPECT_THROW(processor().make_mqtt_publish_listener_callback(handler, QoSLevel::Failure, 1),
                 MQTTSessionCloseException);
    EXPECT_THROW(processor().make_mqtt_publish_listener_callback(handler,
                                                                 static_cast<QoSLevel>(5), 1),
                 std::logic_error);
}

// Ingest only: a SUBSCRIBE is answered with a failure per filter and an UNSUBSCRIBE with its
// acknowledgement, in both protocol versions; the connection stays.
TEST_F(ProcessorTest, SubscribeRefusedPerFilterAndUnsubscribeAcknowledged) {
    // In SUBSCRIBE a requested QoS byte follows each filter, in UNSUBSCRIBE the filters stand
    // alone. The PINGREQ at the end shows that the connection stays usable after the refusal.
    feed(gen_connect() + packet(0x82, Bytes{0x00, 0x05} + str("a/#") + Bytes{0x01} + str("b") +
                                          Bytes{0x00}) +
         packet(0xA2, Bytes{0x00, 0x06} + str("a/#")) + Bytes{0xC0, 0x00});
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send suback id=5 128 128", "send unsuback id=6",
                      "send pingresp"}),
              handler->take());
    proc.reset();
    // MQTT 5 puts a property block between the packet identifier and the filters. Its UNSUBACK
    // carries a code per filter, 17 for each of the two here, where the 3.1.1 one has none.
    feed(gen_connect5() + packet(0x82, Bytes{0x00, 0x05} + props() + str("a") + Bytes{0x01}) +
         packet(0xA2, Bytes{0x00, 0x06} + props() + str("a") + str("b")));
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send suback id=5 128 v5",
                      "send unsuback id=6 17 17 v5"}),
              handler->take());
}

// The CONNACK of each answer, for both versions: 3.1.1 return codes, MQTT 5 reason codes, and on
// acceptance the server's properties (the assigned identifier only when the server made it).
TEST_F(ProcessorTest, ConnackForEveryAnswerAndVersion) {
    // Compared as text, so the order of the properties counts as well as their values: a change to
    // what the server announces has to be repeated here.
    const std::string accepted_properties =
        "21 04 00 25 01 27 00 10 00 00 22 00 20 28 00 29 00 2a 00";
    // Denied and BadAuthenticationMethod share return code 4 in MQTT 3.1.1 and can be told apart
    // only in MQTT 5.
    const struct {
        EnumConnectResponse response;
        int v311;
        int v5;
    } rows[] = {
        {EnumConnectResponse::Accepted, 0, 0x00},
        {EnumConnectResponse::Denied, 4, 0x86},
        {EnumConnectResponse::ServerUnavailable, 3, 0x88},
        {EnumConnectResponse::IdentifierRejected, 2, 0x85},
        {EnumConnectResponse::BadAuthenticationMethod, 4, 0x8C},
    };
    for (const auto& row : rows) {
        proc.reset();
        // make_connack writes for the version learnt from the CONNECT, so one has to be parsed
        // first, and each version needs a new connection.
        feed(gen_connect());
        auto c = processor().make_connack(row.response, "c1");
        EXPECT_EQ("connack flags=0 rc=" + std::to_string(row.v311), describe(*c));
        proc.reset();
        feed(gen_connect5());
        c = processor().make_connack(row.response, "c1");
        // The code is printed in decimal, so 0x86 is expected as rc=134. A refusal carries no
        // properties. Nor does an accepted c1 get the assigned identifier, since the client chose
        // that id itself.
        EXPECT_EQ("connack flags=0 rc=" + std::to_string(row.v5) + " props=" +
                      (row.v5 == 0 ? accepted_properties : ""),
                  describe(*c));
    }
    // Clears the events of the loop, whose CONNACKs would otherwise be searched for the generated
    // id below.
    handler->take();
    proc.reset();
    MQTTConnectInfo seen;
    connect_listener = [&](const MQTTConnectInfo& info, auto&& a) {
        seen = info;
        a(EnumConnectResponse::Accepted);
    };
    feed(gen_connect5({"", 0x00})); // MQTT 5: an empty id needs no Clean Start
    // The listeners see no id of its own (the shared client node); the session gets a made one.
    EXPECT_EQ("", seen.client_id);
    std::string made;
    for (const auto& event : handler->take()) {
        if (event.rfind("connack id=", 0) == 0) {
            // "connack id=" has 11 characters, so the id starts at index 11 and ends before the
            // next space.
            made = event.substr(11, event.find(' ', 11) - 11);
        }
    }
    ASSERT_EQ(36u, made.size());
    auto c = processor().make_connack(EnumConnectResponse::Accepted, made);
    // The assigned identifier comes last: its property byte 12, the length 00 24, which is 36, and
    // then the characters of the id.
    EXPECT_EQ(accepted_properties + " 12 00 24 " + hex(raw(made)), hex(c->properties));
}

TEST_F(ProcessorTest, AuthenticationMethodRefusedWithoutAskingTheListener) {
    bool asked = false;
    connect_listener = [&](auto&&, auto&&) { asked = true; };
    // The processor gives the answer itself. The listener would not have replied at all, so the
    // recorded CONNACK cannot come from it; the handler still reports the CONNECT first.
    feed(gen_connect5({}, props(Bytes{0x15} + str("SCRAM-SHA-1"))));
    EXPECT_EQ((Events{ON_CONNECT_C1, "connack id=c1 response=4"}), handler->take());
    EXPECT_FALSE(asked);
}

// Topic aliases: set with a topic, used without one, replaced; out of range or unknown ends the
// connection with its reason.
TEST_F(ProcessorTest, TopicAliasesResolveAndInvalidOnesEndTheConnection) {
    std::vector<std::string> topics;
    publish_listener = [&](auto&&, const std::string& topic, auto&&, auto&& done) {
        topics.push_back(topic);
        done(true);
    };
    // alias(1) gives a property block with 23 00 01: the property byte and the alias in two bytes,
    // high byte first.
    const auto alias = [](std::uint16_t a) { return props(Bytes{0x23} + u16(a)); };
    // Alias 1 is set to a/b and used, alias 32 is set to c and used, then alias 1 is set again to
    // d and used, so an empty topic must resolve to the latest setting. Only the second publish
    // has QoS 1, hence the single PUBACK for 9.
    feed(gen_connect5() + gen_publish5("a/b", "1", 0, 1, alias(1)) +
         gen_publish5("", "2", 1, 9, alias(1)) + gen_publish5("c", "3", 0, 1, alias(32)) +
         gen_publish5("", "4", 0, 1, alias(32)) + gen_publish5("d", "5", 0, 1, alias(1)) +
         gen_publish5("", "6", 0, 1, alias(1)));
    EXPECT_EQ((std::vector<std::string>{"a/b", "a/b", "c", "c", "d", "d"}), topics);
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send puback id=9 v5 rc=0"}), handler->take());

    // 33 is one above alias 32, which was accepted before. An empty topic is an error by itself in
    // MQTT 5 unless a known alias stands in for it.
    const struct {
        const char* name;
        Bytes publish;
        mqtt_error error;
        int reason;
    } refused[] = {
        {"alias above the maximum", gen_publish5("t", "x", 0, 1, alias(33)),
         mqtt_error::topic_alias_invalid, 0x94},
        {"alias never set", gen_publish5("", "x", 0, 1, alias(2)),
         mqtt_error::property_protocol_violation, 0x82},
        {"no topic and no alias", gen_publish5("", "x", 0, 1),
         mqtt_error::publish_protocol_violation, 0x82},
    };
    for (const auto& row : refused) {
        // Aliases belong to one connection, so alias 2 is unknown to the new processor whatever
        // was set before.
        proc.reset();
        feed(gen_connect5());
        const auto ec = feed_error(row.publish);
        EXPECT_EQ(make_error_code(row.error), ec) << row.name;
        // value_or keeps the test running when no error came: the check above has then already
        // failed, and reading an empty optional would be undefined.
        EXPECT_EQ(row.reason, MQTTProcessor::disconnect_reason(ec.value_or(std::error_code())))
            << row.name;
    }
    EXPECT_EQ(0x95, MQTTProcessor::disconnect_reason(mqtt_error::packet_too_large));
    EXPECT_EQ(0x81, MQTTProcessor::disconnect_reason(mqtt_error::malformed_control_packet));
}

// Payload Format Indicator 1 promises UTF-8: a payload that is not is refused (PUBACK 0x99 at
// QoS 1), never written, and the connection stays.
TEST_F(ProcessorTest, PayloadNotTheUtf8ItDeclaresIsRefusedWith0x99) {
    std::vector<std::string> payloads;
    publish_listener = [&](auto&&, auto&&, const std::vector<unsigned char>& p, auto&& done) {
        payloads.emplace_back(p.begin(), p.end());
        done(true);
    };
    const Bytes utf8 = props(Bytes{0x01, 0x01});
    // C3 A9 is a valid two-byte character, FF is never valid. At QoS 1 the bad payload is answered
    // with 153, at QoS 0 it disappears without a trace. The last publish has the same bad byte but
    // makes no promise about its format, so it reaches the listener unchanged.
    feed(gen_connect5() + gen_publish5("t", "ok \xc3\xa9", 1, 1, utf8) +
         gen_publish5("t", "bad \xff", 1, 2, utf8) + gen_publish5("t", "bad \xff", 0, 1, utf8) +
         gen_publish5("t", "raw \xff", 1, 3) + Bytes{0xC0, 0x00});
    EXPECT_EQ((std::vector<std::string>{"ok \xc3\xa9", "raw \xff"}), payloads);
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send puback id=1 v5 rc=0",
                      "send puback id=2 v5 rc=153", "send puback id=3 v5 rc=0", "send pingresp"}),
              handler->take());
}

// QoS 2: each identifier is written once however often the PUBLISH comes (a resend while the
// write runs, or after it), PUBREL releases it, a failed write is written anew on the resend, and
// the receipts are bounded.
TEST_F(ProcessorTest, Qos2WritesEachIdentifierOnce) {
    // Holds each write with its done, so the test decides when a write ends and can send packets
    // while it runs.
    std::vector<std::pair<std::string, std::function<void(bool)>>> writes;
    publish_listener = [&](auto&&, auto&&, const std::vector<unsigned char>& p, auto&& done) {
        writes.emplace_back(std::string(p.begin(), p.end()), std::move(done));
    };
    const Bytes pubrel1 = {0x62, 0x02, 0x00, 0x01};
    // 0x08 is the DUP flag of a resend. Neither PUBLISH is answered yet, as the PUBREC waits for
    // the end of the write.
    feed(gen_connect() + gen_publish("t", "a", 2, 1) + gen_publish("t", "a", 2, 1, 0x08));
    ASSERT_EQ(1u, writes.size()) << "the resend during the write is not written";
    writes[0].second(true);
    // The resend finds a finished receipt and gets its PUBREC without a write. The first PUBREL
    // releases identifier 1; the second finds nothing and is still answered, since the client may
    // have missed the first PUBCOMP.
    feed(gen_publish("t", "a", 2, 1, 0x08) + pubrel1 + pubrel1);
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send pubrec id=1", "send pubrec id=1",
                      "send pubcomp id=1", "send pubcomp id=1"}),
              handler->take());
    EXPECT_EQ(1u, writes.size());

    // Released: the identifier is free for a new message.
    feed(gen_publish("t", "b", 2, 1));
    ASSERT_EQ(2u, writes.size());
    // The failure drops the receipt although PUBREC is sent. If it stayed, the resend below would
    // be taken for a message already written.
    writes[1].second(false);
    EXPECT_EQ((Events{"on_publish_failed", "send pubrec id=1"}), handler->take());
    feed(gen_publish("t", "b", 2, 1, 0x08));
    EXPECT_EQ(3u, writes.size()) << "a failed write is written anew";

    // Identifier 1 is still being written, as nobody called its third done, so 2 to
    // RECEIVE_MAXIMUM fill the receipts exactly and the next new identifier is one too many.
    // RECEIVE_MAXIMUM has to stay below 5000, or 5000 would count as a resend.
    for (std::uint16_t id = 2; id <= MQTTProcessor::RECEIVE_MAXIMUM; ++id) {
        feed(gen_publish("t", "c", 2, id));
    }
    EXPECT_EQ(make_error_code(mqtt_error::receive_maximum_exceeded),
              feed_error(gen_publish("t", "c", 2, 5000)));
    EXPECT_EQ(0x93, MQTTProcessor::disconnect_reason(mqtt_error::receive_maximum_exceeded));
}

// A persistent session keeps its receipts between connections: after a reconnect the resent
// PUBLISH is not written again, and PUBREL completes it; a clean session forgets them. MQTT 5
// completes an unknown identifier with 0x92.
TEST_F(ProcessorTest, Qos2ReceiptsOutliveTheConnectionOfAPersistentSession) {
    auto store = std::make_shared<SessionStore>();
    int written = 0;
    MQTTProcessor::Listeners listeners{
        [](const MQTTConnectInfo&, auto&& answer) { answer(EnumConnectResponse::Accepted); },
        {},
        [&](auto&&, auto&&, auto&&, auto&& done) {
            ++written;
            done(true);
        }};
    // Has to be set before the copy below, which is const and shared by the connections of this
    // test.
    listeners.session_store = store;
    const auto shared = std::make_shared<const MQTTProcessor::Listeners>(listeners);
    // Each call stands for a new network connection: a new processor with the same listeners and
    // store. It is returned so that the test can inspect the connection and decide whether its
    // state is kept.
    const auto connection = [&](const Bytes& bytes) {
        auto p = std::make_unique<MQTTProcessor>(shared);
        p->parse_data(handler, bytes.data(), bytes.size());
        return p;
    };
    const ConnectFields persistent("p", 0x00);
    auto first = connection(gen_connect(persistent) + gen_publish("t", "x", 2, 7));
    // The flag says whether a stored session was found at CONNECT. The id passed here plays no
    // part: it is c1, while the session belongs to p.
    EXPECT_EQ(0, first->make_connack(EnumConnectResponse::Accepted, "c1")->acknowledge_flags);
    // Puts the receipt of 7 into the store; it has to happen while the processor still exists.
    first->keep_session_state(); // the connection drops before PUBREL
    first.reset();
    handler->take();

    // The resend of 7 is answered from the stored receipt, which keeps written at 1, and the
    // PUBREL then completes it.
    auto second = connection(gen_connect(persistent) + gen_publish("t", "x", 2, 7, 0x08) +
                             Bytes{0x62, 0x02, 0x00, 0x07});
    EXPECT_EQ(1, second->make_connack(EnumConnectResponse::Accepted, "c1")->acknowledge_flags);
    EXPECT_EQ(1, written);
    EXPECT_EQ((Events{"on_connect id=p user= password= clean=0", "connack id=p response=0",
                      "send pubrec id=7", "send pubcomp id=7"}),
              handler->take());

    // Leaves an open receipt for 8 in the store, so that the clean session below has something to
    // forget.
    second = connection(gen_connect(persistent) + gen_publish("t", "y", 2, 8));
    second->keep_session_state();
    auto clean = connection(gen_connect({"p", 0x02}) + Bytes{0x62, 0x02, 0x00, 0x08});
    EXPECT_EQ(0, clean->make_connack(EnumConnectResponse::Accepted, "c1")->acknowledge_flags);
    // The clean CONNECT has removed the stored session, not just ignored it: a later persistent
    // one must not find it again.
    EXPECT_EQ(nullptr, store->take("p"));
    handler->take();

    // The first PUBREL has the short form with just an identifier, the second adds a reason code
    // and a property block. Both identifiers are unknown and get 146, which is 0x92.
    auto v5 = connection(gen_connect5() + Bytes{0x62, 0x02, 0x00, 0x09} +
                         packet(0x62, Bytes{0x00, 0x0A, 0x00} + props(Bytes{0x1F} + str("r"))));
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send pubcomp id=9 v5 rc=146",
                      "send pubcomp id=10 v5 rc=146"}),
              handler->take());
}

// With a payload budget, a body is reserved from its fixed header on: without room, parsing
// stops right after the header (nothing of the body is taken) and goes on once the caller holds
// the reservation. A publish's room goes back when its `done` runs or is dropped uncalled; a
// CONNECT is never held up, and any other packet's room goes back once it is handled.
TEST_F(ProcessorTest, BodiesWaitForRoomInThePayloadBudgetAndGiveItBackWhenHandled) {
    auto budget = std::make_shared<PayloadBudget>(64);
    std::vector<IMQTTEndpoint::PublishDone> pending;
    std::vector<std::string> payloads;
    MQTTProcessor::Listeners listeners{
        [](const MQTTConnectInfo&, auto&& answer) { answer(EnumConnectResponse::Accepted); },
        {},
        [&](auto&&, auto&&, const std::vector<unsigned char>& payload, auto&& done) {
            payloads.emplace_back(payload.begin(), payload.end());
            pending.push_back(std::move(done));
        }};
    listeners.payload_budget = budget;
    MQTTProcessor p(std::make_shared<const MQTTProcessor::Listeners>(listeners));
    // Returns how many bytes were taken, which tells the caller where to go on after a stop.
    const auto run = [&](const Bytes& b) { return p.parse_data(handler, b.data(), b.size()); };

    auto full = budget->try_reserve(64); // another connection holds the whole budget
    const Bytes first = gen_publish("t", std::string(40, 'a'), 1, 1);
    const Bytes stream = gen_connect() + first + gen_publish("t", "b", 0) + Bytes{0xC0, 0x00};
    // The 2 is the fixed header of the first publish: one type byte and one length byte.
    const std::size_t header_end = gen_connect().size() + 2;
    ASSERT_EQ(header_end, run(stream));
    // The body is 45 bytes: 3 for the topic with its length, 2 for the identifier and 40 of
    // payload. None of it was taken, so the wish for room and the distance to the packet's end are
    // equal.
    EXPECT_EQ(first.size() - 2, p.body_bytes_wanted());
    EXPECT_EQ(first.size() - 2, p.bytes_to_packet_end());
    EXPECT_TRUE(payloads.empty());

    PayloadBudget::Ticket ticket = 0;
    std::optional<PayloadBudget::Reservation> granted;
    // Returns false because there is no room yet; the callback is kept and receives the
    // reservation later.
    EXPECT_FALSE(budget->reserve_or_wait(
        p.body_bytes_wanted(), [&](PayloadBudget::Reservation r) { granted = std::move(r); },
        ticket));
    // Giving back the 64 bytes runs the waiting callback before reset() returns, so granted is
    // already set on the next line.
    full.reset();
    ASSERT_TRUE(granted);
    // Must come before parsing goes on, or the processor would stop again for the same body. The
    // next call starts at header_end, because the header has been consumed and must not be fed
    // twice.
    p.take_reservation(std::move(*granted));
    EXPECT_EQ(stream.size() - header_end,
              p.parse_data(handler, stream.data() + header_end, stream.size() - header_end));
    EXPECT_EQ((std::vector<std::string>{std::string(40, 'a'), "b"}), payloads);
    // Both publishes hold their bodies until they are written.
    EXPECT_EQ(first.size() - 2 + 4, budget->reserved());
    pending[0](true);
    EXPECT_EQ(4u, budget->reserved());
    pending.clear(); // dropped without a call: given back all the same
    EXPECT_EQ(0u, budget->reserved());

    // A SUBSCRIBE's body is given back when it has been answered.
    run(packet(0x82, Bytes{0x00, 0x03} + str("s/#") + Bytes{0x00}));
    EXPECT_EQ(0u, budget->reserved());
    // The connection closes in the middle of a body.
    const Bytes partial = gen_publish("t", "cut short", 0);
    // The body has 12 bytes, of which 9 arrive. All 12 are reserved, because the room is taken by
    // the announced length and not by what has come in.
    p.parse_data(handler, partial.data(), partial.size() - 3);
    EXPECT_EQ(partial.size() - 2, budget->reserved());
    // An unfinished body never reaches a listener, so there is no done that could give its room
    // back.
    p.release_reservation();
    EXPECT_EQ(0u, budget->reserved());
}

} // namespace
