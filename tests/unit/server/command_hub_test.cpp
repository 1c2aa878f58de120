/*
 * Drives CommandHub directly, with no broker or socket: a fake sink keeps the packets the hub
 * writes, and take() turns them into short strings that a test can compare as one list. A
 * connection is made by prepare() followed by attach(); after that subscribe(), publish(),
 * acknowledge() and detach() move the client's session along, while shared counters show what was
 * queued, dropped or delivered. The expiry tests use a second harness with a clock they advance by
 * hand, so no test sleeps. The pattern and filter rules and the PUBLISH byte layout are tested
 * without a session.
 */
#include "command_hub.h"
#include "mqtt_serializer.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace vesk::mqtt;

namespace {

// A connection that records what the hub writes to it.
class FakeSink : public ICommandSink {
  public:
    void add_send_packet(std::unique_ptr<ControlPacket> packet) override {
        packets.push_back(std::move(packet));
    }
    // This is the backlog the hub can ask about. It shrinks only when a test calls take() or
    // clears the vector, so a test that does neither plays a device that reads nothing.
    std::size_t queued_packets() const override { return packets.size(); }

    // "publish t q=1 id=1 dup=0 retain=0 payload", "suback 0,128", "pubrel 3"
    std::vector<std::string> take() {
        // Renders the packets in the order they were written and then empties the sink, so a
        // second call shows only what came after the first.
        std::vector<std::string> out;
        for (const auto& p : packets) {
            std::string line;
            switch (p->type) {
            case ControlPacketType::Publish: {
                const auto& pub = static_cast<const PublishControlPacket&>(*p);
                line = "publish " + pub.topic_name + " q=" +
                       std::to_string(static_cast<int>(pub.qos)) +
                       " id=" + std::to_string(pub.packet_identifier) +
                       " dup=" + std::to_string(pub.dup) + " retain=" + std::to_string(pub.retain) +
                       " " + std::string(pub.payload.begin(), pub.payload.end());
                break;
            }
            case ControlPacketType::SubAck:
            case ControlPacketType::UnsubAck: {
                // Both acknowledgement kinds are read through the same packet class. The
                // static_cast is unchecked, so the case labels must match the class the hub really
                // creates for these types.
                const auto& ack = static_cast<const SubAckControlPacket&>(*p);
                line = p->type == ControlPacketType::SubAck ? "suback" : "unsuback";
                for (std::size_t i = 0; i < ack.return_codes.size(); ++i) {
                    // Codes print in decimal with a space before the first and commas after: 1 and
                    // 0x80 give "suback 1,128".
                    line += (i ? "," : " ") + std::to_string(static_cast<int>(ack.return_codes[i]));
                }
                break;
            }
            case ControlPacketType::PubRel:
                line = "pubrel " +
                       std::to_string(static_cast<const PubackControlPacket&>(*p).packet_identifier);
                break;
            // An unexpected packet still adds an entry, so a comparison of the whole list fails
            // instead of missing it.
            default: line = "other"; break;
            }
            out.push_back(line);
        }
        packets.clear();
        return out;
    }

    std::vector<std::unique_ptr<ControlPacket>> packets;
};

// clean_start is the opposite of persistent, so the default client is one whose session ends with
// its connection. The session expiry keeps the default of ClientInfo.
CommandHub::ClientInfo client(const std::string& id, bool persistent = false, bool v5 = false) {
    CommandHub::ClientInfo info;
    info.client_id = id;
    info.v5 = v5;
    info.persistent = persistent;
    info.clean_start = !persistent;
    return info;
}

// Keeps the filters in the given order, because the tests match the return codes of the SUBACK to
// them by position.
SubscribeControlPacket subscribe(std::vector<std::pair<std::string, int>> filters,
                                 std::uint16_t id = 1) {
    SubscribeControlPacket p;
    p.packet_identifier = id;
    for (const auto& [topic, qos] : filters) {
        p.topic_filters.push_back(TopicFilter{topic, static_cast<QoSLevel>(qos)});
    }
    return p;
}

CommandHub::Message message(const std::string& topic, const std::string& payload, int qos,
                            bool retain = false) {
    CommandHub::Message m;
    m.topic = topic;
    // An empty string gives a vector with no bytes but not a null pointer. The retained test
    // relies on this to send an empty payload.
    m.payload = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    m.qos = static_cast<std::uint8_t>(qos);
    m.retain = retain;
    return m;
}

class CommandHubTest : public ::testing::Test {
  protected:
    CommandHubTest() : hub(make_settings(), counters) {}

    // The limit of 3 is small enough for a handful of messages to reach it. No topic pattern is
    // set, so the fixture runs with the default one, under which the tests expect dev1 to own
    // "cmd/dev1/#".
    static CommandHub::Settings make_settings(std::size_t queue = 3) {
        CommandHub::Settings s;
        s.queue_limit = queue;
        s.name = "/endpoints/e";
        return s;
    }

    // Takes the two steps of an accepted CONNECT in order and drops the answer of prepare(). Tests
    // that care about Session Present call prepare() themselves.
    std::shared_ptr<FakeSink> connect(const CommandHub::ClientInfo& info) {
        auto sink = std::make_shared<FakeSink>();
        hub.prepare(info);
        hub.attach(info, sink);
        return sink;
    }

    // Must stay declared before hub: members are initialized in declaration order, and the
    // constructor hands this pointer to the hub.
    std::shared_ptr<metrics::EndpointCounters> counters =
        std::make_shared<metrics::EndpointCounters>();
    CommandHub hub;
};

} // namespace

// A filter is within the allowed one when no topic it can match lies outside it. A "+" in the
// filter therefore needs a wildcard at that level or above on the allowed side: "cmd/dev1/+/x"
// passes under "cmd/dev1/#", "cmd/+/#" does not.
TEST(CommandHubRules, FilterWithinAllowedTopics) {
    struct Case {
        const char* filter;
        const char* allowed;
        bool within;
    };
    // The dev10 row needs a comparison level by level: "cmd/dev10/#" starts with the characters
    // "cmd/dev1", yet its second level is another client's.
    const Case cases[] = {
        {"cmd/dev1/#", "cmd/dev1/#", true},
        {"cmd/dev1", "cmd/dev1/#", true}, // "#" matches the parent level too
        {"cmd/dev1/set/+", "cmd/dev1/#", true},
        {"cmd/dev1/+/x", "cmd/dev1/#", true},
        {"cmd/+/#", "cmd/dev1/#", false}, // reaches other clients' topics
        {"cmd/#", "cmd/dev1/#", false},
        {"#", "cmd/dev1/#", false},
        {"+/dev1/#", "cmd/dev1/#", false},
        {"cmd/dev2/#", "cmd/dev1/#", false},
        {"cmd/dev10/#", "cmd/dev1/#", false},
        {"cmd/dev1/a", "cmd/dev1/+", true},
        {"cmd/dev1/+", "cmd/dev1/+", true},
        {"cmd/dev1/a/b", "cmd/dev1/+", false},
        {"cmd/dev1/#", "cmd/dev1/+", false},
        {"cmd/dev1", "cmd/dev1", true},
        {"cmd/dev1/x", "cmd/dev1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommandHub::filter_within(c.filter, c.allowed), c.within)
            << c.filter << " within " << c.allowed;
    }
}

TEST(CommandHubRules, PatternExpansion) {
    EXPECT_EQ(CommandHub::expand("cmd/%c/#", "dev1", ""), "cmd/dev1/#");
    EXPECT_EQ(CommandHub::expand("cmd/%u/%c/#", "dev1", "alice"), "cmd/alice/dev1/#");
    // An id or name that would add a level or a wildcard, or is missing, gives nothing.
    for (const char* id : {"a/b", "a+", "#", ""}) {
        // The result is tested as a condition here and compared with a string above, so a refused
        // expansion is an empty result and not an empty pattern.
        EXPECT_FALSE(CommandHub::expand("cmd/%c/#", id, "u")) << id;
        EXPECT_FALSE(CommandHub::expand("cmd/%u/#", "dev1", id)) << id;
    }
    // The id "a/b" is refused where "%c" would insert it, but this pattern has no placeholder, so
    // the id cannot change it.
    EXPECT_EQ(CommandHub::expand("cmd/all/#", "a/b", ""), "cmd/all/#");
    EXPECT_NO_THROW(CommandHub::check_pattern("cmd/%c/#"));
    // The bad patterns are an empty one, a "#" that is not the last level, and a "+" that shares
    // its level with other characters. These throw, whereas expand() reports a bad id by its empty
    // result.
    for (const char* bad : {"", "cmd/#/x", "cmd/a+/#"}) {
        EXPECT_THROW(CommandHub::check_pattern(bad), std::invalid_argument) << bad;
    }
}

TEST_F(CommandHubTest, SubscriptionsOutsideTheClientsTopicsAreRefused) {
    auto sink = connect(client("dev1"));
    // One refused filter does not spoil the others: the reply has a code per filter, the granted
    // QoS 1 for the first and 128 (0x80, failure) for the other three.
    hub.subscribe(client("dev1"), sink,
                  subscribe({{"cmd/dev1/#", 1}, {"cmd/dev2/#", 1}, {"cmd/+/#", 0}, {"#", 2}}));
    EXPECT_EQ(sink->take(), std::vector<std::string>{"suback 1,128,128,128"});
    auto v5 = connect(client("dev3", false, true));
    hub.subscribe(client("dev3", false, true), v5, subscribe({{"cmd/dev1/#", 2}}));
    EXPECT_EQ(v5->take(), std::vector<std::string>{"suback 135"}); // 0x87 not authorized
    // Three refusals for dev1 and one for dev3. The check comes before the third client
    // subscribes, whose refusal would raise the count.
    EXPECT_EQ(counters->subscriptions_refused.load(), 4u);
    // A client id that would widen the pattern gets nothing, not even its literal topic.
    auto odd = connect(client("a+b"));
    hub.subscribe(client("a+b"), odd, subscribe({{"cmd/a+b/#", 0}}));
    EXPECT_EQ(odd->take(), std::vector<std::string>{"suback 128"});
}

TEST_F(CommandHubTest, DeliversAtTheLowerQosWithAWindowAndAcknowledgements) {
    auto info = client("dev1");
    auto sink = connect(info);
    hub.subscribe(info, sink, subscribe({{"cmd/dev1/#", 1}}));
    sink->take();
    hub.publish("dev1", message("cmd/dev1/a", "x", 2));  // downgraded to the granted QoS 1
    // QoS 0 expects no acknowledgement, so this message goes out with identifier 0 and does not
    // use up one of the counted identifiers.
    hub.publish("dev1", message("cmd/dev1/b", "y", 0));
    hub.publish("dev1", message("cmd/other", "z", 1)); // no subscription matches
    EXPECT_EQ(sink->take(), (std::vector<std::string>{"publish cmd/dev1/a q=1 id=1 dup=0 retain=0 x",
                                                      "publish cmd/dev1/b q=0 id=0 dup=0 retain=0 y"}));
    EXPECT_TRUE(hub.acknowledge("dev1", ControlPacketType::PubAck, 1));
    EXPECT_TRUE(hub.acknowledge("dev1", ControlPacketType::PubAck, 1)); // repeated: ignored
    EXPECT_TRUE(hub.acknowledge("dev1", ControlPacketType::PubAck, 77)); // unknown: ignored
    // "x" and "y" reached the client, and neither the repeated nor the unknown PUBACK added to the
    // count. The message that matched no subscription still counts as sent, which makes three.
    EXPECT_EQ(counters->commands_delivered.load(), 2u);
    EXPECT_EQ(counters->commands_sent.load(), 3u);
}

TEST_F(CommandHubTest, QosTwoExchangeAndAWrongAcknowledgement) {
    auto info = client("dev1");
    auto sink = connect(info);
    hub.subscribe(info, sink, subscribe({{"cmd/dev1/#", 2}}));
    sink->take();
    hub.publish("dev1", message("cmd/dev1/a", "x", 2));
    sink->take();
    // False means that the acknowledgement does not fit the state of the exchange. The two wrong
    // ones leave that state alone, since the PUBREC after them is still accepted.
    EXPECT_FALSE(hub.acknowledge("dev1", ControlPacketType::PubAck, 1)); // QoS 2 needs PUBREC
    EXPECT_FALSE(hub.acknowledge("dev1", ControlPacketType::PubComp, 1)); // before PUBREC
    EXPECT_TRUE(hub.acknowledge("dev1", ControlPacketType::PubRec, 1));
    EXPECT_EQ(sink->take(), std::vector<std::string>{"pubrel 1"});
    EXPECT_TRUE(hub.acknowledge("dev1", ControlPacketType::PubRec, 1)); // PUBREL again
    EXPECT_EQ(sink->take(), std::vector<std::string>{"pubrel 1"});
    EXPECT_TRUE(hub.acknowledge("dev1", ControlPacketType::PubComp, 1));
    // The repeated PUBREC did not count as a second delivery.
    EXPECT_EQ(counters->commands_delivered.load(), 1u);
}

TEST_F(CommandHubTest, AFullWindowQueuesAndTheQueueDropsTheOldest) {
    // Queue setting 3: the window is min(20, 3) = 3, the queue holds 3 more.
    auto info = client("dev1");
    auto sink = connect(info);
    hub.subscribe(info, sink, subscribe({{"cmd/dev1/#", 1}}));
    sink->take();
    // Messages 1 to 3 fill the window and 4 to 6 the queue. Then 7 pushes out 4 and 8 pushes out
    // 5, which leaves 6, 7 and 8 waiting.
    for (int i = 1; i <= 8; ++i) {
        hub.publish("dev1", message("cmd/dev1/t", std::to_string(i), 1));
    }
    EXPECT_EQ(sink->take().size(), 3u); // 1, 2, 3 in flight
    // Counts what entered the queue, messages 4 to 8, including the two that were dropped from it
    // later.
    EXPECT_EQ(counters->commands_queued.load(), 5u);
    EXPECT_EQ(counters->commands_dropped.load(), 2u); // 4 and 5, the oldest waiting
    // Acknowledgements may come out of order: identifier 2 frees a slot while 1 is still open. The
    // oldest waiting message, 6, takes the slot with the next identifier, 4, because identifiers
    // are given on sending and not on queueing.
    hub.acknowledge("dev1", ControlPacketType::PubAck, 2);
    EXPECT_EQ(sink->take(), std::vector<std::string>{"publish cmd/dev1/t q=1 id=4 dup=0 retain=0 6"});
}

TEST_F(CommandHubTest, AKeptSessionGetsUnacknowledgedAndQueuedCommandsAfterReconnecting) {
    auto info = client("dev1", true);
    auto first = connect(info);
    hub.subscribe(info, first, subscribe({{"cmd/dev1/#", 2}}));
    first->take();
    hub.publish("dev1", message("cmd/dev1/a", "1", 1));
    hub.publish("dev1", message("cmd/dev1/b", "2", 2));
    // The QoS 2 message is now past its PUBREC, so after the reconnect it continues with PUBREL.
    // Sending the PUBLISH again would be a step backwards in the exchange.
    hub.acknowledge("dev1", ControlPacketType::PubRec, 2);
    first->take();
    hub.detach("dev1", first.get());
    hub.publish("dev1", message("cmd/dev1/c", "3", 1)); // queued while away
    hub.publish("dev1", message("cmd/dev1/d", "4", 0)); // QoS 0 is not kept
    EXPECT_TRUE(hub.prepare(info));                      // Session Present
    auto second = std::make_shared<FakeSink>();
    hub.attach(info, second);
    // Unfinished exchanges come first, in their old order and with their old identifiers. Only the
    // repeated PUBLISH has dup=1; the queued one is sent for the first time and takes the next
    // identifier, 3.
    EXPECT_EQ(second->take(),
              (std::vector<std::string>{"publish cmd/dev1/a q=1 id=1 dup=1 retain=0 1", "pubrel 2",
                                        "publish cmd/dev1/c q=1 id=3 dup=0 retain=0 3"}));
    // A clean start forgets everything, but only once its CONNECT is accepted: a refused one
    // (a wrong password) must not wipe another device's commands.
    hub.detach("dev1", second.get());
    auto clean = client("dev1");
    // prepare() already answers that there is no session to resume, yet the client count stays at
    // 1. The old state goes at attach(), after which the third sink receives nothing.
    EXPECT_FALSE(hub.prepare(clean));
    EXPECT_EQ(hub.clients(), 1u);
    auto third = std::make_shared<FakeSink>();
    hub.attach(clean, third);
    EXPECT_TRUE(third->take().empty());
    EXPECT_EQ(counters->commands_dropped.load(), 1u + 3u); // the QoS 0 one, then 3 in flight
    hub.detach("dev1", third.get());
    EXPECT_EQ(hub.clients(), 0u);
}

TEST_F(CommandHubTest, ACleanSessionIsForgottenAndATakenOverOneIsNot) {
    auto info = client("dev1");
    auto first = connect(info);
    auto second = connect(info); // takeover: the second connection owns the state
    // The late detach names the first sink, which no longer owns the session, and so has no
    // effect. Without the comparison of sinks, the closing of an old connection would erase the
    // state of its successor.
    hub.detach("dev1", first.get());
    EXPECT_EQ(hub.clients(), 1u);
    hub.detach("dev1", second.get());
    EXPECT_EQ(hub.clients(), 0u);
}

// A hub whose clock the test moves.
struct ExpiryHub {
    // settings() is called while the members are still being built. hub is declared last, so now
    // and counters are ready when it is constructed.
    ExpiryHub() : hub(settings(), counters) {}
    CommandHub::Settings settings() {
        CommandHub::Settings s;
        s.queue_limit = 5;
        // The lambda holds the address of this object, so an ExpiryHub must not be copied or moved
        // while its hub is in use.
        s.clock = [this] { return now; };
        return s;
    }
    // Connects, subscribes, disconnects and leaves `queued` QoS 1 commands waiting.
    void leave(const CommandHub::ClientInfo& info, int queued) {
        auto sink = std::make_shared<FakeSink>();
        hub.prepare(info);
        hub.attach(info, sink);
        hub.subscribe(info, sink, subscribe({{"cmd/" + info.client_id + "/#", 1}}));
        // The detach comes before the publishing, so the commands find a known client without a
        // connection and wait in its queue instead of going out.
        hub.detach(info.client_id, sink.get());
        for (int i = 0; i < queued; ++i) {
            hub.publish(info.client_id, message("cmd/" + info.client_id + "/x", "v", 1));
        }
    }
    CommandHub::Clock::time_point now{};
    std::shared_ptr<metrics::EndpointCounters> counters =
        std::make_shared<metrics::EndpointCounters>();
    CommandHub hub;
};

// Clean Start is set to false for an interval of 0 as well, which client() would have made true.
// The interval alone then decides whether the session is kept.
CommandHub::ClientInfo v5_client(const std::string& id, std::uint32_t expiry) {
    auto info = client(id, expiry > 0, true);
    info.clean_start = false;
    info.session_expiry = expiry;
    return info;
}

TEST(CommandHubExpiry, AKeptSessionLivesForItsExpiryIntervalOnly) {
    using std::chrono::seconds;
    ExpiryHub t;
    const auto dev1 = v5_client("dev1", 10);
    t.leave(dev1, 2);
    t.leave(client("old", true), 1); // MQTT 3.1.1 Clean Session 0: no expiry of its own
    t.now += seconds(9);
    // At this point 9 of the 10 seconds have passed since the detach at time 0.
    EXPECT_TRUE(t.hub.prepare(dev1)); // Session Present: still within 10 s
    auto back = std::make_shared<FakeSink>();
    t.hub.attach(dev1, back);
    EXPECT_EQ(back->take().size(), 2u);
    // The interval starts again when the connection ends.
    t.hub.detach("dev1", back.get());
    t.hub.publish("dev1", message("cmd/dev1/x", "v", 1));
    // The second detach was at 9 s, so the clock now reads 18 s with 9 s used. One more second
    // makes it exactly 10, and the session is gone: the end of the interval counts as expired.
    t.now += seconds(9);
    t.hub.expire();
    EXPECT_EQ(t.hub.clients(), 2u);
    t.now += seconds(1);
    t.hub.expire(); // an idle hub frees it too
    EXPECT_EQ(t.hub.clients(), 1u);
    EXPECT_FALSE(t.hub.prepare(dev1));
    // Dropped with it: the two unacknowledged commands and the queued one.
    EXPECT_EQ(t.counters->commands_dropped.load(), 3u);
    // More than three years later the session without an interval is still there.
    t.now += seconds(100000000);
    EXPECT_TRUE(t.hub.prepare(client("old", true)));
}

TEST(CommandHubExpiry, ZeroKeepsNothingAndADisconnectMayChangeTheInterval) {
    using std::chrono::seconds;
    ExpiryHub t;
    // [MQTT-3.1.2-23]: Session Expiry Interval 0 ends the session with the connection, whatever
    // Clean Start says.
    auto zero = v5_client("zero", 0);
    zero.persistent = true; // the hub goes by the interval, not only by this flag
    t.leave(zero, 1);
    // The session ended at the detach inside leave(), so the command published after it has
    // nothing to wait in and does not bring the client back.
    EXPECT_EQ(t.hub.clients(), 0u);
    EXPECT_FALSE(t.hub.prepare(zero));
    // A DISCONNECT with an interval of 0 (or a shorter one) replaces the CONNECT's.
    const auto a = v5_client("a", 3600);
    const auto b = v5_client("b", 3600);
    for (const auto* info : {&a, &b}) {
        auto sink = std::make_shared<FakeSink>();
        t.hub.prepare(*info);
        t.hub.attach(*info, sink);
        // The sink is passed along with the id, as for detach(), to name the connection that the
        // new interval belongs to. Client a gets 0 and b gets 5 in place of 3600.
        t.hub.set_session_expiry(info->client_id, sink.get(), info == &a ? 0 : 5);
        t.hub.detach(info->client_id, sink.get());
    }
    EXPECT_FALSE(t.hub.prepare(a));
    EXPECT_TRUE(t.hub.prepare(b));
    t.now += seconds(5);
    EXPECT_FALSE(t.hub.prepare(b));
    // expire() is not called in this test; the outdated session of b has left the count without
    // it.
    EXPECT_EQ(t.hub.clients(), 0u);
}

TEST_F(CommandHubTest, RetainedCommandsGoToNewSubscriptionsAndAnEmptyOneClearsThem) {
    hub.publish("dev1", message("cmd/dev1/mode", "auto", 1, true)); // before the client exists
    hub.publish("dev1", message("cmd/dev1/gone", "x", 1, true));
    // An empty retained payload removes the stored message of that topic, so "gone" is missing
    // from the list below.
    hub.publish("dev1", message("cmd/dev1/gone", "", 1, true));
    hub.publish("dev2", message("cmd/dev2/mode", "manual", 1, true));
    auto info = client("dev1");
    auto sink = connect(info);
    hub.subscribe(info, sink, subscribe({{"cmd/dev1/+", 0}}));
    // The SUBACK goes out before the retained message. That message is lowered to the granted QoS
    // 0 and keeps retain=1, which tells the client that it is a stored one.
    EXPECT_EQ(sink->take(), (std::vector<std::string>{"suback 0",
                                                      "publish cmd/dev1/mode q=0 id=0 dup=0 retain=1 auto"}));
}

TEST_F(CommandHubTest, ADeviceThatReadsNothingHoldsAtMostTheQueueSettingOfQosZero) {
    auto info = client("dev1");
    auto sink = connect(info);
    hub.subscribe(info, sink, subscribe({{"cmd/dev1/#", 0}}));
    // Removes the SUBACK, which would otherwise take one of the three places in the backlog.
    sink->packets.clear();
    for (int i = 0; i < 1000; ++i) {
        hub.publish("dev1", message("cmd/dev1/t", "x", 0));
    }
    EXPECT_EQ(sink->packets.size(), 3u); // the sink never drains: the queue setting bounds it
    // QoS 0 messages have no acknowledgement to wait for, so the hub drops them instead of
    // queueing: 1000 sent less 3 held gives 997.
    EXPECT_EQ(counters->commands_dropped.load(), 997u);
}

TEST_F(CommandHubTest, ManyFiltersAndLongOnesStayBounded) {
    auto info = client("dev1");
    auto sink = connect(info);
    std::vector<std::pair<std::string, int>> many;
    for (int i = 0; i < 10000; ++i) {
        many.emplace_back("cmd/dev1/" + std::to_string(i), 1);
    }
    // The topic is 9 + 65000 bytes long, still under the 65535 that the length field of an MQTT
    // string can express. It comes last, after the limit is already used up.
    many.emplace_back("cmd/dev1/" + std::string(65000, 'x'), 1);
    hub.subscribe(info, sink, subscribe(many));
    ASSERT_EQ(sink->packets.size(), 1u);
    const auto& ack = static_cast<const SubAckControlPacket&>(*sink->packets.front());
    // Refused filters get their code too, so the reply has 10001 entries. Indexes 0 to 99 are the
    // granted ones.
    ASSERT_EQ(ack.return_codes.size(), many.size());
    // The first hundred are granted, the rest refused: a client's subscriptions are bounded.
    EXPECT_EQ(ack.return_codes[99], QoSLevel::AtLeastOnce);
    EXPECT_EQ(ack.return_codes[100], QoSLevel::Failure);
    EXPECT_EQ(ack.return_codes.back(), QoSLevel::Failure);
}

TEST_F(CommandHubTest, SendCommandTopicMustBeOneOfTheClientsTopics) {
    EXPECT_NO_THROW(hub.check_topic("dev1", "cmd/dev1/setpoint"));
    for (const char* bad : {"cmd/dev2/setpoint", "cmd/dev1/+", "", "cmd/dev1/#"}) {
        EXPECT_THROW(hub.check_topic("dev1", bad), std::invalid_argument) << bad;
    }
    // The topic looks as if it belonged to this id, but "a/b" would add a level to the pattern, so
    // the client has no topics at all.
    EXPECT_THROW(hub.check_topic("a/b", "cmd/a/b/x"), std::invalid_argument);
}

TEST(CommandSerialization, PublishCarriesQosIdentifierFlagsAndTheEmptyPropertyBlock) {
    auto p = std::make_unique<PublishControlPacket>();
    p->topic_name = "t";
    p->payload = {'x'};
    p->qos = QoSLevel::AtLeastOnce;
    p->packet_identifier = 0x0102;
    p->dup = true;
    p->retain = true;
    p->v5 = true;
    std::vector<std::uint8_t> buffer;
    std::size_t length = 0;
    std::error_code ec;
    ASSERT_TRUE(Serializer().serialize(std::move(p), buffer, length, ec));
    // 0x3B is packet type 3 in the high half, then dup 8, QoS 1 as 2 and retain 1. The remaining
    // length 7 is the topic length (2), "t" (1), the identifier (2), the zero property length (1)
    // and the payload (1).
    const std::vector<std::uint8_t> expected{0x3B, 7, 0, 1, 't', 1, 2, 0, 'x'};
    // The comparison covers only the first length bytes, as the buffer may be larger than the
    // packet.
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length), expected);
}
