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

const std::string ON_CONNECT_C1 = "on_connect id=c1 user= password= clean=1";
const std::string CONNACK_C1 = "connack id=c1 response=0";

// A processor with listeners that record what they receive; the test decides how they answer.
class ProcessorTest : public ::testing::Test {
  protected:
    void feed(const Bytes& b) { processor().parse_data(handler, b.data(), b.size()); }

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

    MQTTProcessor& processor() {
        if (!proc) {
            proc = std::make_unique<MQTTProcessor>(connect_listener, disconnect_listener,
                                                   publish_listener);
        }
        return *proc;
    }

    std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
    IMQTTEndpoint::ConnectListener connect_listener;
    IMQTTEndpoint::DisconnectListener disconnect_listener;
    IMQTTEndpoint::PublishListener publish_listener;
    std::unique_ptr<MQTTProcessor> proc;
};

TEST_F(ProcessorTest, WithoutListenersConnectIsAcceptedAndQos1AcknowledgedAtOnce) {
    feed(gen_connect() + gen_publish("t", "a", 0) + gen_publish("t", "b", 1, 42));
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send puback id=42"}), handler->take());
}

TEST_F(ProcessorTest, PingreqAnsweredBeforeAndAfterConnect) {
    feed(Bytes{0xC0, 0x00} + gen_connect() + Bytes{0xC0, 0x00});
    EXPECT_EQ((Events{"send pingresp", ON_CONNECT_C1, CONNACK_C1, "send pingresp"}),
              handler->take());
}

TEST_F(ProcessorTest, OnlyConnectAndPingreqBeforeConnect) {
    // Refused at the first byte: a 256 MB PUBLISH announced before CONNECT is never buffered.
    for (std::uint8_t first : {0x30, 0x32, 0x82, 0xE0, 0x20, 0x90, 0xD0}) {
        proc.reset();
        EXPECT_EQ(make_error_code(mqtt_error::control_packet_not_allowed),
                  feed_error({first, 0xFF, 0xFF, 0xFF, 0x7F}))
            << int(first);
    }
    EXPECT_TRUE(handler->take().empty());
}

TEST_F(ProcessorTest, PublishReachingProcessorBeforeConnectEndsWithEinprogress) {
    PublishControlPacket publish;
    try {
        processor().process_publish_packet(handler, publish);
        FAIL();
    } catch (const MQTTSessionCloseException& e) {
        EXPECT_EQ(std::error_code(EINPROGRESS, std::generic_category()), e.code);
    }
}

TEST_F(ProcessorTest, RefusedPacketsEndTheConnectionWithoutReply) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::error_code code;
    };
    const Case cases[] = {
        {"second connect", gen_connect(), mqtt_error::duplicate_connect},
        {"qos 2 publish", gen_publish("t", "x", 2), {EINVAL, std::generic_category()}},
        {"subscribe", packet(0x82, Bytes{0x00, 0x01} + str("a") + Bytes{0x00}),
         mqtt_error::feature_not_implemented},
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
        feed(gen_connect());
        handler->take();
        EXPECT_EQ(c.code, feed_error(c.bytes)) << c.name;
        EXPECT_TRUE(handler->take().empty()) << c.name;
    }
    EXPECT_FALSE(published);
}

TEST_F(ProcessorTest, ConnectFieldsNotUtf8AreRefused) {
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
        answer = std::move(a);
    };
    feed(gen_connect({"dev", 0xC2, 60, "", "", "user", "secret"}));
    EXPECT_EQ((Events{"on_connect id=dev user=user password=secret clean=1"}), handler->take());
    EXPECT_EQ("secret", seen.password);
    ASSERT_TRUE(answer);
    std::thread([&] { answer(EnumConnectResponse::Denied); }).join();
    EXPECT_EQ((Events{"connack id=dev response=1"}), handler->take());
}

// The connection gets a generated id; the listeners see the empty one (all such sessions share
// one client node).
TEST_F(ProcessorTest, EmptyClientIdGetsGeneratedOneListenersSeeItEmpty) {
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
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(0u, events[1].rfind("connack id=", 0));
    EXPECT_EQ(36u + std::string("connack id= response=0").size(), events[1].size()) << events[1];
}

TEST_F(ProcessorTest, PublishListenerGetsFieldsAndQos1DoneAcknowledges) {
    std::vector<std::function<void(bool)>> dones;
    publish_listener = [&](const std::string& id, const std::string& topic,
                           const std::vector<unsigned char>& payload, auto&& done) {
        handler->record("publish " + id + " " + topic + " " +
                        std::string(payload.begin(), payload.end()));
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

// Only a failure a resend may cure closes the connection before the PUBACK; a publish that can
// never be written is acknowledged (else it blocks the client's later messages), and both count
// as failed.
TEST_F(ProcessorTest, Qos1PublishFailuresCloseOnlyWhenRetryable) {
    struct Case {
        PublishResult result;
        Events events;
        std::uint64_t failed;
    };
    const std::vector<Case> cases = {
        {PublishResult(true), {"send puback id=7"}, 0},
        {PublishResult(false), {"on_publish_failed", "send puback id=7"}, 1},
        {PublishResult::refused(PublishResult::Reason::TopicNameInvalid), {"send puback id=7"}, 1},
        {PublishResult::refused(PublishResult::Reason::PayloadFormatInvalid),
         {"send puback id=7"},
         1},
    };
    for (const auto& c : cases) {
        auto counters = std::make_shared<metrics::EndpointCounters>();
        MQTTProcessor fresh(std::make_shared<const MQTTProcessor::Listeners>(
            IMQTTEndpoint::ConnectListener(), IMQTTEndpoint::DisconnectListener(),
            [&](auto&&, auto&&, auto&&, auto&& done) { done(c.result); }, counters));
        auto h = std::make_shared<FakeHandler>();
        const Bytes bytes = gen_connect() + gen_publish("t", "x", 1, 7);
        fresh.parse_data(h, bytes.data(), bytes.size());
        Events expected{"on_connect id=c1 user= password= clean=1", "connack id=c1 response=0"};
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(expected, h->take()) << c.result.reason_code();
        EXPECT_EQ(c.failed, counters->publishes_failed.load()) << c.result.reason_code();
    }
}

TEST_F(ProcessorTest, ThrowingPublishListenerKeepsConnection) {
    publish_listener = [&](auto&&...) { throw std::runtime_error("boom"); };
    feed(gen_connect() + gen_publish("t", "x", 1, 7) + Bytes{0xC0, 0x00});
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "send pingresp"}), handler->take());
}

TEST_F(ProcessorTest, DisconnectReportsOnceAndDiscardsWhatFollows) {
    std::vector<std::string> disconnected;
    disconnect_listener = [&](const std::string& id) { disconnected.push_back(id); };
    feed(gen_connect() + Bytes{0xE0, 0x00} + gen_publish("t", "x") + Bytes{0xE0, 0x00});
    EXPECT_EQ((Events{ON_CONNECT_C1, CONNACK_C1, "on_disconnect"}), handler->take());
    EXPECT_EQ((std::vector<std::string>{"c1"}), disconnected);
}

TEST_F(ProcessorTest, NullPacketIsRejected) {
    EXPECT_THROW(processor().process_packet(handler, nullptr), std::invalid_argument);
}

TEST_F(ProcessorTest, PublishCallbackForUnsupportedQos) {
    EXPECT_THROW(processor().make_mqtt_publish_listener_callback(handler, QoSLevel::ExactlyOnce, 1),
                 MQTTSessionCloseException);
    EXPECT_THROW(processor().make_mqtt_publish_listener_callback(handler, QoSLevel::Failure, 1),
                 MQTTSessionCloseException);
    EXPECT_THROW(processor().make_mqtt_publish_listener_callback(handler,
                                                                 static_cast<QoSLevel>(5), 1),
                 std::logic_error);
}

} // namespace
