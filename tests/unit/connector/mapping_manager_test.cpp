/*
 * Tests how publish targets turn into mapping keys and back, and how two MappingManagerImpl
 * registries share one SubscriptionManager. In the fixture, adding and removing mappings reaches
 * the shared manager through the callbacks given in make(). The manager's own subscribe and
 * unsubscribe requests land in dsa_calls, and a value fed in through subscribe_callback comes out
 * in events. Both records are compared as whole vectors, so order and extra entries matter too.
 */
#include "mapping_manager.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::QoS;
using tervik::pellum_sdk::Variant;

namespace {

struct KeyCase {
    MQTTPublishTarget target;
    std::string key;
};

TEST(MappingKey, RoundTripsTopicsWithColons) {
    // A key is QoS, retain as 0 or 1, then the topic, joined by colons. Only the first two colons
    // separate, so topic "::" with QoS 2 gives "2:0:::" and still reads back whole.
    const std::vector<KeyCase> cases = {
        {{"plant/line1/temp", 1, true}, "1:1:plant/line1/temp"},
        {{"a:b/c", 0, false}, "0:0:a:b/c"},
        {{"::", 2, false}, "2:0:::"},
        {{"x", 0, true}, "0:1:x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_mapping_key(c.target), c.key);
        const MQTTPublishTarget back = from_mapping_key(c.key);
        EXPECT_EQ(back.topic, c.target.topic) << c.key;
        EXPECT_EQ(back.qos, c.target.qos) << c.key;
        EXPECT_EQ(back.retain, c.target.retain) << c.key;
    }
    EXPECT_TRUE(from_mapping_key("1:7:t").retain); // any non-zero retain is on
}

TEST(MappingKey, KeysThatDoNotParseThrow) {
    EXPECT_THROW(from_mapping_key("1:1"), std::invalid_argument);
    EXPECT_THROW(from_mapping_key("topic"), std::invalid_argument);
    EXPECT_THROW(from_mapping_key("x:1:t"), std::invalid_argument);
    // A number too large for an int gives out_of_range, while a missing part or a non-number gives
    // invalid_argument; a caller has to handle both.
    EXPECT_THROW(from_mapping_key("99999999999:1:t"), std::out_of_range);
}

// Two connectors' registries on one shared subscription manager; what the link would subscribe
// is recorded, and every published value too.
class MappingManagerTest : public ::testing::Test {
  protected:
    MappingManagerTest()
        : subscriptions(
              [this](const DSASubscription& s) {
                  dsa_calls.push_back("sub " + s.path.to_string());
              },
              [this](const DSASubscription& s) {
                  dsa_calls.push_back("unsub " + s.path.to_string());
              }),
          c1(make("/connectors/c1")), c2(make("/connectors/c2")) {}

    // The owner is captured by value because the publish callback runs long after this parameter
    // is gone. It tells the two registries apart in events.
    MappingManagerImpl make(const std::string& owner) {
        return MappingManagerImpl(
            owner,
            [this, owner](const Mapping& m, const Variant& v,
                          std::chrono::system_clock::time_point) {
                events.push_back(owner + " " + m.key + " " + v.get_string());
            },
            [this](const Subscription& s) { subscriptions.add_subscription(s); },
            [this](const SubscriptionIdentifier& id) { subscriptions.remove_subscription(id); });
    }

    static Mapping mapping(const std::string& key, const std::string& path = "/data/t") {
        return Mapping{DSASubscription{NodePath(path), QoS::None}, key};
    }

    std::vector<std::string> dsa_calls;
    std::vector<std::string> events;
    // Declared after the two records its callbacks write to and before c1 and c2, whose callbacks
    // use it; members are built in this order and destroyed in reverse.
    SubscriptionManager subscriptions;
    MappingManagerImpl c1;
    MappingManagerImpl c2;
};

TEST_F(MappingManagerTest, KeysDifferingInRetainAreTwoMappingsOnOnePath) {
    c1.add_mapping(mapping("1:0:t"));
    c1.add_mapping(mapping("1:1:t"));
    EXPECT_TRUE(c1.mapping_exists("1:0:t"));
    EXPECT_TRUE(c1.mapping_exists("1:1:t"));
    // The second mapping finds the path already subscribed, so there is one request for two
    // subscribers.
    EXPECT_EQ(dsa_calls, std::vector<std::string>{"sub /data/t"});

    subscriptions.subscribe_callback(NodePath("/data/t"), Variant("42"));
    EXPECT_EQ(events,
              (std::vector<std::string>{"/connectors/c1 1:0:t 42", "/connectors/c1 1:1:t 42"}));
}

TEST_F(MappingManagerTest, DuplicateKeyFailsAndChangesNothing) {
    c1.add_mapping(mapping("1:0:t"));
    try {
        // The different path shows whether the failed call left a trace: the first mapping must
        // keep /data/t, and /data/other must have no subscriber, which makes subscribe_callback
        // throw below.
        c1.add_mapping(mapping("1:0:t", "/data/other"));
        FAIL() << "duplicate accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "mapping 1:0:t already exists.");
    }
    EXPECT_EQ(c1.get_mapping("1:0:t").subscription.path.to_string(), "/data/t");
    EXPECT_EQ(dsa_calls, std::vector<std::string>{"sub /data/t"});
    EXPECT_THROW(subscriptions.subscribe_callback(NodePath("/data/other"), Variant("x")),
                 std::runtime_error);
}

TEST_F(MappingManagerTest, SameKeyOnTwoConnectorsBothWork) {
    c1.add_mapping(mapping("0:0:t"));
    c2.add_mapping(mapping("0:0:t"));
    subscriptions.subscribe_callback(NodePath("/data/t"), Variant("v"));
    EXPECT_EQ(events,
              (std::vector<std::string>{"/connectors/c1 0:0:t v", "/connectors/c2 0:0:t v"}));

    // If subscribers were told apart by key alone, this would remove the one of c2 as well.
    c1.remove_mapping("0:0:t");
    events.clear();
    subscriptions.subscribe_callback(NodePath("/data/t"), Variant("w"));
    EXPECT_EQ(events, std::vector<std::string>{"/connectors/c2 0:0:t w"});
}

TEST_F(MappingManagerTest, RemovingUnknownKeyIsNoFailure) {
    EXPECT_NO_THROW(c1.remove_mapping("0:0:never"));
    // An unknown key must not turn into an unsubscribe request either.
    EXPECT_TRUE(dsa_calls.empty());
    try {
        c1.get_mapping("0:0:never");
        FAIL() << "unknown key found";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "mapping 0:0:never not found");
    }
}

TEST_F(MappingManagerTest, RemoveAllDropsEverySubscriberOfTheOwnerOnly) {
    c1.add_mapping(mapping("0:0:a", "/data/a"));
    c1.add_mapping(mapping("0:0:b", "/data/b"));
    c2.add_mapping(mapping("0:0:a", "/data/a"));
    // Drops the requests made while adding, so that only those caused by the removal are compared.
    dsa_calls.clear();

    c1.remove_all_mappings();
    EXPECT_FALSE(c1.mapping_exists("0:0:a"));
    EXPECT_FALSE(c1.mapping_exists("0:0:b"));
    // c2 still listens on /data/a, so that path stays subscribed; /data/b has lost its last
    // subscriber and is released.
    EXPECT_EQ(dsa_calls, std::vector<std::string>{"unsub /data/b"});
    subscriptions.subscribe_callback(NodePath("/data/a"), Variant("v"));
    EXPECT_EQ(events, std::vector<std::string>{"/connectors/c2 0:0:a v"});
}

} // namespace
