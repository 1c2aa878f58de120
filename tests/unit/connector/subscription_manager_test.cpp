/*
 * Drives a SubscriptionManager through its public calls and checks which subscribe and unsubscribe
 * requests reach the link and which subscriber callbacks run. Most tests build the manager from a
 * Recorder, which turns each request into a line of text, so that an expectation is a plain list
 * of strings. The rules under test are that subscribers of one path share one link subscription at
 * the highest QoS among them, that values go out in the order of joining, and that the last
 * removal unsubscribes. Recorded calls pile up over a test, so tests clear them after the set-up
 * and compare just what follows.
 */
#include "subscription_manager.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::QoS;
using tervik::pellum_sdk::Variant;

namespace {

// Records what the manager asks the link to do, as "sub <path> <QoS>" / "unsub <path>".
struct Recorder {
    // Kept in call order. The recorder does not clear it itself; a test does that when it wants to
    // see one step alone.
    std::vector<std::string> calls;

    // Both lambdas capture this, so the recorder must outlive the manager and must not move. The
    // tests declare the recorder first, which makes it the last of the two to be destroyed.
    SubscriptionManager make() {
        return SubscriptionManager(
            [this](const DSASubscription& s) {
                // A subscription prints as path and QoS, for example "/data/t QoS Volatile",
                // without quotes round the path. The unsubscribe line below has the path alone, so
                // tests cannot tell from it at which QoS the path was held.
                std::ostringstream os;
                os << "sub " << s;
                calls.push_back(os.str());
            },
            [this](const DSASubscription& s) { calls.push_back("unsub " + s.path.to_string()); });
    }
};

// Builds a subscriber whose callback takes the value alone; the wrapper drops the time stamp that
// the manager also passes. The default callback ignores the value, which is enough where a test
// looks at link calls. A test that needs the status sets status_callback on the result.
Subscription subscriber(
    const std::string& owner, const std::string& key, const std::string& path, QoS qos,
    std::function<void(const Variant&)> callback = [](const Variant&) {}) {
    return Subscription{SubscriptionIdentifier{owner, DSASubscription{NodePath(path), qos}, key},
                        [callback = std::move(callback)](const Variant& value,
                                                         std::chrono::system_clock::time_point) {
                            callback(value);
                        }};
}

// One add or remove. The same fields build the identifier in both cases, so a remove names its
// subscriber by owner, key and path just as the add did.
struct Step {
    bool add;
    const char* owner;
    const char* key;
    const char* path;
    QoS qos;
    // Calls expected from this step alone.
    std::vector<std::string> calls;
};

// The steps of a case share one manager, so each starts from the subscribers that the earlier
// steps left behind.
struct QosCase {
    const char* name;
    std::vector<Step> steps;
};

class SubscriptionManagerQos : public ::testing::TestWithParam<QosCase> {};

// An empty expected list is a check as well: the link must not be called in that step.
TEST_P(SubscriptionManagerQos, SubscribesAtTheHighestQosAndUnsubscribesWithTheLast) {
    Recorder recorder;
    SubscriptionManager manager = recorder.make();
    int index = 0;
    for (const auto& step : GetParam().steps) {
        // Without this the calls of earlier steps would be compared again.
        recorder.calls.clear();
        auto s = subscriber(step.owner, step.key, step.path, step.qos);
        if (step.add) {
            manager.add_subscription(s);
        } else {
            manager.remove_subscription(s.identifier);
        }
        // EXPECT lets the remaining steps run after a mismatch, and the index tells which of them
        // failed.
        EXPECT_EQ(recorder.calls, step.calls) << "step " << index;
        ++index;
    }
}

constexpr bool ADD = true;
constexpr bool REMOVE = false;

// In escalate_then_fall_back, k1 subscribes at Volatile, k2 raises the path to Durable, and the
// removal of k2 lowers it by a new subscribe, not by an unsubscribe; the removal of k1 leaves
// nobody, so the path is unsubscribed. In earliest_among_equals_counts, removing k1 is silent
// because k2 still asks for Durable; when k2 goes too, k3 is left and the path drops to Volatile.
INSTANTIATE_TEST_SUITE_P(
    Table, SubscriptionManagerQos,
    ::testing::Values(
        QosCase{
            "escalate_then_fall_back",
            {{ADD, "/connectors/a", "k1", "/data/t", QoS::Volatile, {"sub /data/t QoS Volatile"}},
             {ADD, "/connectors/a", "k2", "/data/t", QoS::Durable, {"sub /data/t QoS Durable"}},
             {REMOVE, "/connectors/a", "k2", "/data/t", QoS::Durable, {"sub /data/t QoS Volatile"}},
             {REMOVE, "/connectors/a", "k1", "/data/t", QoS::Volatile, {"unsub /data/t"}}}},
        QosCase{
            "equal_qos_subscribes_once",
            {{ADD, "/connectors/a", "k1", "/data/t", QoS::Volatile, {"sub /data/t QoS Volatile"}},
             {ADD, "/connectors/b", "k1", "/data/t", QoS::Volatile, {}},
             {REMOVE, "/connectors/a", "k1", "/data/t", QoS::Volatile, {}},
             {REMOVE, "/connectors/b", "k1", "/data/t", QoS::Volatile, {"unsub /data/t"}}}},
        QosCase{
            "lower_later_subscriber_changes_nothing_until_the_higher_leaves",
            {{ADD, "/connectors/a", "k1", "/data/t", QoS::Durable, {"sub /data/t QoS Durable"}},
             {ADD, "/connectors/a", "k2", "/data/t", QoS::None, {}},
             {REMOVE, "/connectors/a", "k1", "/data/t", QoS::Durable, {"sub /data/t QoS None"}}}},
        QosCase{"earliest_among_equals_counts",
                {{ADD, "/connectors/a", "k1", "/data/t", QoS::Durable, {"sub /data/t QoS Durable"}},
                 {ADD, "/connectors/a", "k2", "/data/t", QoS::Durable, {}},
                 {ADD, "/connectors/a", "k3", "/data/t", QoS::Volatile, {}},
                 {REMOVE, "/connectors/a", "k1", "/data/t", QoS::Durable, {}},
                 {REMOVE,
                  "/connectors/a",
                  "k2",
                  "/data/t",
                  QoS::Durable,
                  {"sub /data/t QoS Volatile"}}}},
        QosCase{"paths_are_independent",
                {{ADD,
                  "/connectors/a",
                  "k1",
                  "/data/x",
                  QoS::Persistent,
                  {"sub /data/x QoS Persistent"}},
                 {ADD, "/connectors/a", "k1", "/data/y", QoS::None, {"sub /data/y QoS None"}},
                 {REMOVE, "/connectors/a", "k1", "/data/x", QoS::Persistent, {"unsub /data/x"}}}}),
    [](const ::testing::TestParamInfo<QosCase>& param_info) {
        // Becomes the last part of the test name, so case names must differ and may hold only
        // letters, digits and underscores.
        return std::string(param_info.param.name);
    });

// A refused call must throw and leave both sides as they were: no link call, and the same
// subscribers as before, which the two removals at the end prove.
TEST(SubscriptionManager, RejectsDuplicatesAndUnknownRemovalsWithoutChange) {
    Recorder recorder;
    SubscriptionManager manager = recorder.make();
    manager.add_subscription(subscriber("/connectors/c1", "1:0:plant/t", "/data/t", QoS::Volatile));
    // The same key under another owner is another subscriber.
    manager.add_subscription(subscriber("/connectors/c2", "1:0:plant/t", "/data/t", QoS::Volatile));
    // Drops the subscribe call of the set-up, so the list stays empty unless a refused call
    // reaches the link.
    recorder.calls.clear();

    try {
        // The stored subscriber has Volatile and this one asks for Durable. It still counts as a
        // duplicate, so QoS is no part of a subscriber's identity and cannot be raised by adding
        // again.
        manager.add_subscription(
            subscriber("/connectors/c1", "1:0:plant/t", "/data/t", QoS::Durable));
        FAIL() << "duplicate accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Duplicate subscription added: /connectors/c1(1:0:plant/t -> "
                               "/data/t QoS Durable)");
    }
    const std::vector<std::pair<const char*, const char*>> unknown = {
        {"/connectors/c3", "/data/t"}, // no such owner on the path
        {"/connectors/c1", "/data/u"}, // no such path
    };
    for (const auto& [owner, path] : unknown) {
        auto s = subscriber(owner, "1:0:plant/t", path, QoS::Volatile);
        try {
            manager.remove_subscription(s.identifier);
            FAIL() << "unknown removal accepted";
        } catch (const std::runtime_error& e) {
            // The expected text is built with the identifier's own to_string, so this check holds
            // whatever format that uses; the literal above pins the format.
            EXPECT_EQ(std::string(e.what()),
                      "Unknown subscription to be removed: " + s.identifier.to_string());
        }
    }
    EXPECT_TRUE(recorder.calls.empty());
    // Both original subscribers are still there: the second removal unsubscribes.
    manager.remove_subscription(
        subscriber("/connectors/c1", "1:0:plant/t", "/data/t", QoS::None).identifier);
    // Both removals name QoS None although the subscribers joined at Volatile: owner, key and path
    // are enough to find them. The first is silent because c2 still holds the path at the same
    // QoS, so the single unsubscribe comes from this one.
    manager.remove_subscription(
        subscriber("/connectors/c2", "1:0:plant/t", "/data/t", QoS::None).identifier);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"unsub /data/t"});
}

// A callback that throws must not keep the value from the subscribers after it, yet its exception
// must still reach the caller of subscribe_callback.
TEST(SubscriptionManager, UpdateReachesEverySubscriberInOrderEvenWhenOneFails) {
    Recorder recorder;
    SubscriptionManager manager = recorder.make();
    std::vector<std::string> seen;
    manager.add_subscription(
        subscriber("/connectors/a", "k1", "/data/t", QoS::None,
                   [&](const Variant& v) { seen.push_back("a:" + v.get_string()); }));
    manager.add_subscription(
        subscriber("/connectors/b", "k1", "/data/t", QoS::None, [&](const Variant&) {
            seen.push_back("b:fails");
            throw std::logic_error("no connection");
        }));
    manager.add_subscription(
        subscriber("/connectors/c", "k1", "/data/t", QoS::None,
                   [&](const Variant& v) { seen.push_back("c:" + v.get_string()); }));

    // Had the manager stopped at the exception of b, the list below would end with "b:fails". The
    // exception arrives with its own type, std::logic_error, and is not wrapped.
    EXPECT_THROW(manager.subscribe_callback(NodePath("/data/t"), Variant("v1")), std::logic_error);
    EXPECT_EQ(seen, (std::vector<std::string>{"a:v1", "b:fails", "c:v1"}));

    // An update for a path without subscribers is an error, not something to ignore. The message
    // shows the path in quotes, unlike the recorded link calls.
    try {
        manager.subscribe_callback(NodePath("/data/other"), Variant(1));
        FAIL() << "update of an unknown path accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown path for subscription to be updated: \"/data/other\"");
    }
}

// Renewal makes one call per path, not one per subscriber, and goes by path order: /data/x comes
// before /data/y although it was added last. /data/y has subscribers at None and Durable and is
// renewed at Durable.
TEST(SubscriptionManager, ResubscribeAllRenewsEachPathAtItsEffectiveQos) {
    Recorder recorder;
    SubscriptionManager manager = recorder.make();
    // With no subscriptions this must do nothing, neither throw nor call the link.
    manager.resubscribe_all();
    EXPECT_TRUE(recorder.calls.empty());

    manager.add_subscription(subscriber("/connectors/a", "k1", "/data/y", QoS::None));
    manager.add_subscription(subscriber("/connectors/a", "k2", "/data/y", QoS::Durable));
    manager.add_subscription(subscriber("/connectors/a", "k1", "/data/x", QoS::Volatile));
    // The three adds have made link calls of their own, including the step of /data/y from None to
    // Durable.
    recorder.calls.clear();
    manager.resubscribe_all();
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{"sub /data/x QoS Volatile", "sub /data/y QoS Durable"}));
}

// The broker sends a path's value when it is first subscribed, and not again for a subscriber
// that joins later (nor for a re-subscription at a higher QoS, which keeps the sid).
TEST(SubscriptionManager, ASubscriberThatComesLaterStartsWithTheCurrentValue) {
    Recorder recorder;
    SubscriptionManager manager = recorder.make();
    std::vector<std::string> seen;
    // The name is copied into the returned lambda because the parameter is gone by the time the
    // callback runs. The list is held by reference and collects from all subscribers, so it also
    // shows their order.
    const auto recording = [&](const std::string& who) {
        return [&seen, who](const Variant& v) { seen.push_back(who + ":" + v.get_string()); };
    };
    // A fixed time lets the test send the same value with exactly the same time stamp again, as a
    // resend would.
    const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    manager.add_subscription(
        subscriber("/connectors/a", "first", "/data/t", QoS::None, recording("first")));
    manager.add_subscription(
        subscriber("/connectors/a", "early", "/data/t", QoS::None, recording("early")));
    EXPECT_TRUE(seen.empty()); // nothing known yet: the broker's first value goes to both
    manager.subscribe_callback(NodePath("/data/t"), Variant("v1"), ts);
    EXPECT_EQ(seen, (std::vector<std::string>{"first:v1", "early:v1"}));

    // The newcomer alone gets v1, from the manager and during add_subscription; the earlier
    // subscribers hear nothing. The second round also raises the path from None to Durable, which
    // must not change that.
    for (const auto& [key, qos] :
         {std::pair{"same-qos", QoS::None}, std::pair{"higher-qos", QoS::Durable}}) {
        seen.clear();
        manager.add_subscription(subscriber("/connectors/b", key, "/data/t", qos, recording(key)));
        EXPECT_EQ(seen, std::vector<std::string>{std::string(key) + ":v1"});
    }
    // The broker's resend of the same value after the re-subscription is no new value.
    seen.clear();
    manager.subscribe_callback(NodePath("/data/t"), Variant("v1"), ts);
    // The message is evaluated only when the check fails, and then the list has a first element.
    EXPECT_TRUE(seen.empty()) << seen.front();

    // Removing and adding one subscriber again changes nothing for the others.
    manager.remove_subscription(
        subscriber("/connectors/a", "first", "/data/t", QoS::None).identifier);
    // Cleared before the add, because the add itself already delivers v1 to the returning
    // subscriber.
    seen.clear();
    manager.add_subscription(
        subscriber("/connectors/a", "first", "/data/t", QoS::None, recording("first")));
    // The add has put "first:v1" in the list. This newer value then goes to the four subscribers
    // in order of joining, where "first" now stands last because it left and came back.
    manager.subscribe_callback(NodePath("/data/t"), Variant("v2"), ts + std::chrono::seconds(1));
    EXPECT_EQ(seen, (std::vector<std::string>{"first:v1", "early:v2", "same-qos:v2",
                                              "higher-qos:v2", "first:v2"}));

    // Once the last subscriber left, the value is forgotten with the path.
    for (const char* key : {"first", "early", "same-qos", "higher-qos"}) {
        // The owner follows from the first letter of the key: "first" and "early" joined under
        // /connectors/a, the other two under /connectors/b. A wrong owner would make the removal
        // throw.
        manager.remove_subscription(
            subscriber(key[0] == 'f' || key[0] == 'e' ? "/connectors/a" : "/connectors/b", key,
                       "/data/t", QoS::None)
                .identifier);
    }
    seen.clear();
    // If the manager still held v2, this add would deliver "new:v2" at once.
    manager.add_subscription(
        subscriber("/connectors/a", "new", "/data/t", QoS::None, recording("new")));
    EXPECT_TRUE(seen.empty());
}

// The link callback throws inside add_subscription. The exception must pass to the caller and the
// add must leave no trace, or a retry would be refused as a duplicate.
TEST(SubscriptionManager, FailedSubscribeKeepsNoSubscriber) {
    // Captured by reference, so changing it later changes how the manager's existing callback
    // behaves.
    bool fail = true;
    SubscriptionManager manager(
        [&](const DSASubscription&) {
            if (fail) {
                throw std::runtime_error("requester down");
            }
        },
        [](const DSASubscription&) {});
    auto s = subscriber("/connectors/a", "k1", "/data/t", QoS::None);
    EXPECT_THROW(manager.add_subscription(s), std::runtime_error);
    // The path must be gone along with the subscriber: an update for it is refused like one for a
    // path that nobody asked for.
    EXPECT_THROW(manager.subscribe_callback(NodePath("/data/t"), Variant(1)), std::runtime_error);
    fail = false;
    EXPECT_NO_THROW(manager.add_subscription(s)); // not a duplicate
}

} // namespace

namespace {

// A subscriber with a status_callback is told of a new status even when value and time stamp stay
// the same. For a subscriber with just the plain callback, that same update is no news.
TEST(SubscriptionManager, StatusSubscribersGetTheStatusAndAStatusChangeIsNoRepeat) {
    Recorder recorder;
    SubscriptionManager manager = recorder.make();
    std::vector<std::string> seen;
    Subscription with_status = subscriber("/connectors/a", "edge", "/data/x", QoS::None);
    with_status.status_callback = [&seen](const Variant& value,
                                          std::chrono::system_clock::time_point,
                                          const std::string& status) {
        seen.push_back(std::to_string(value.get_int()) + " " + status);
    };
    manager.add_subscription(with_status);
    std::vector<Variant> plain;
    manager.add_subscription(subscriber("/connectors/a", "0:0:t", "/data/x", QoS::None,
                                        [&plain](const Variant& v) { plain.push_back(v); }));
    const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(100));
    // No status is given here, and the subscriber is expected to see "ok", so that is what a
    // missing status stands for.
    manager.subscribe_callback(NodePath("/data/x"), Variant(1), ts);
    manager.subscribe_callback(NodePath("/data/x"), Variant(1), ts);          // a repeat
    manager.subscribe_callback(NodePath("/data/x"), Variant(1), ts, "stale"); // no repeat
    // Three updates give two entries: the second equals the first in value, time and status and is
    // dropped, while the third differs in its status.
    EXPECT_EQ(seen, (std::vector<std::string>{"1 ok", "1 stale"}));
    EXPECT_EQ(plain.size(), 1u); // as before statuses were passed on
}

} // namespace
