/*
 * Exercises the registry that turns shared counters of endpoints and connectors into named values,
 * and the publisher that writes those values as nodes. Tests raise the counters directly, then
 * look up keys such as "endpoints/e1/publishes_received" and the sums under "link/". Taking a
 * snapshot changes state: removed items are reported once, and rates are measured from the
 * previous snapshot, so the number and order of calls matter. Readings give the same counts
 * without that effect.
 */
#include "fakes.h"
#include "metrics.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace sdk = tervik::pellum_sdk;
using sdk::Variant;

namespace {

// Records the values written, in order.
class RecordingResponder : public fakes::FakeResponder {
  public:
    // Repeated writes to a path stay separate entries, so the size tells whether a publish wrote
    // anything.
    std::vector<std::pair<std::string, Variant>> writes;
    // The callback runs before the method returns, so tests need not wait after a publish.
    void create_node_or_set_value(sdk::NodeCreateOrSetValueDescription&& description,
                                  sdk::CompletionCallback cb) override {
        writes.emplace_back(description.path.to_string(), description.value);
        cb({});
    }
    // A later write replaces an earlier one for the same path. Removals are not applied, so a
    // removed node keeps its last value here. Tests index the returned copy with [], where a path
    // that was not written gives a default Variant, not an error.
    std::map<std::string, Variant> last() const {
        std::map<std::string, Variant> result;
        for (const auto& [path, value] : writes) {
            result[path] = value;
        }
        return result;
    }
};

TEST(MetricsRegistry, TotalsKeepTheCountsOfRemovedItems) {
    metrics::Registry registry;
    auto e1 = std::make_shared<metrics::EndpointCounters>();
    auto e2 = std::make_shared<metrics::EndpointCounters>();
    auto c1 = std::make_shared<metrics::ConnectorCounters>();
    registry.add_endpoint("/endpoints/e1", e1);
    registry.add_endpoint("/endpoints/e2", e2);
    registry.add_connector("/connectors/c1", c1);
    // Completed is kept equal to received, so no publish is still open when e1 is removed further
    // down.
    metrics::add(e1->publishes_received, 3);
    metrics::add(e1->publishes_completed, 3);
    metrics::add(e2->publishes_received, 2);
    metrics::add(e2->publishes_completed, 2);
    metrics::add(e2->connects_refused);
    e1->connected_clients = 2;
    metrics::add(c1->messages_received, 5);
    c1->set_last_error("connection refused: not authorised");

    // The argument is the time span that rates are divided by: 3 messages of e1 in 1 second give
    // 3.0.
    auto snap = registry.snapshot(std::chrono::seconds(1));
    EXPECT_EQ(snap.values["endpoints/e1/publishes_received"], Variant(3));
    EXPECT_EQ(snap.values["endpoints/e1/messages_per_second"], Variant(3.0));
    EXPECT_EQ(snap.values["endpoints/e2/connects_refused"], Variant(1));
    EXPECT_EQ(snap.values["connectors/c1/last_error"],
              Variant("connection refused: not authorised"));
    // The connector was never marked as connected, so the value is null, not a zero time.
    EXPECT_EQ(snap.values["connectors/c1/connected_since"], Variant());
    // The link total is the sum over endpoints: 3 + 2.
    EXPECT_EQ(snap.values["link/publishes_received"], Variant(5));
    EXPECT_EQ(snap.values["link/connected_clients"], Variant(2));
    EXPECT_EQ(snap.values["link/connector_messages_received"], Variant(5));
    EXPECT_TRUE(snap.removed.empty());

    registry.remove_endpoint("/endpoints/e1");
    registry.remove_connector("/connectors/c1");
    // Removing an unknown name must be ignored, and it must not show up in the removed list below.
    registry.remove_connector("/connectors/unknown");
    snap = registry.snapshot(std::chrono::seconds(1));
    EXPECT_EQ(snap.removed, (std::vector<std::string>{"endpoints/e1", "connectors/c1"}));
    // Looked up with count, because [] would insert the key.
    EXPECT_EQ(snap.values.count("endpoints/e1/publishes_received"), 0u);
    EXPECT_EQ(snap.values["link/publishes_received"], Variant(5)) << "totals never go back";
    EXPECT_EQ(snap.values["link/connector_messages_received"], Variant(5));
    EXPECT_EQ(snap.values["link/connected_clients"], Variant(0)) << "a gauge of live items";
    // The total was 5 at the last snapshot and is 5 now, so the rate is 0. Had the counts of e1
    // left the total, the difference would be negative.
    EXPECT_EQ(snap.values["link/messages_per_second"], Variant(0.0));
    // Each removal is handed out once; a further snapshot has nothing left to report.
    EXPECT_TRUE(registry.snapshot(std::chrono::seconds(1)).removed.empty());
}

// A scrape reads the same counts and totals but must not take what the publisher reports next:
// the folders of removed items and the base of the per-second rates.
TEST(MetricsRegistry, ReadingsMatchTheSnapshotAndLeaveItsStateAlone) {
    metrics::Registry registry;
    auto e1 = std::make_shared<metrics::EndpointCounters>();
    auto e2 = std::make_shared<metrics::EndpointCounters>();
    registry.add_endpoint("/endpoints/e1", e1);
    registry.add_endpoint("/endpoints/e2", e2);
    metrics::add(e1->publishes_received, 4);
    metrics::add(e1->publishes_completed, 4);
    metrics::add(e2->publishes_received, 6);
    metrics::add(e2->publishes_completed, 6);
    // Sets the base of the rates: e1 stands at 4 from here on.
    registry.snapshot(std::chrono::seconds(1));
    metrics::add(e1->publishes_received, 2);
    metrics::add(e1->publishes_completed, 2);
    registry.remove_endpoint("/endpoints/e2");

    // Called between two snapshots on purpose. If it took the removed item or moved the rate base,
    // the snapshot below would miss e2 and show a rate of 0 for e1 instead of (6 - 4) / 1 = 2.
    const auto readings = registry.readings();
    ASSERT_EQ(readings.endpoints.size(), 1u);
    EXPECT_EQ(readings.endpoints[0].name, "e1");
    EXPECT_EQ(readings.endpoints[0].publishes_received, 6u);
    // 6 from e1, which is live, and 6 from e2, which is gone.
    EXPECT_EQ(readings.link.publishes_received, 12u) << "removed endpoints stay in the totals";

    auto snap = registry.snapshot(std::chrono::seconds(1));
    EXPECT_EQ(snap.removed, (std::vector<std::string>{"endpoints/e2"}));
    EXPECT_EQ(snap.values["endpoints/e1/messages_per_second"], Variant(2.0));
    EXPECT_EQ(snap.values["link/publishes_received"], Variant(12));
}

// A completion may hold a raw pointer to the counters after the endpoint is removed. The registry
// therefore keeps them until completed has caught up with received, and lets go of them in a later
// snapshot.
TEST(MetricsRegistry, ARemovedEndpointStaysAliveWhileACompletionCanReachIt) {
    metrics::Registry registry;
    auto counters = std::make_shared<metrics::EndpointCounters>();
    // Shows whether the counters still exist without keeping them alive.
    std::weak_ptr<metrics::EndpointCounters> watch = counters;
    registry.add_endpoint("/endpoints/e", counters);
    metrics::add(counters->publishes_received, 2);
    metrics::add(counters->publishes_completed, 1); // one publish still on its way
    metrics::EndpointCounters* raw = counters.get();
    // Gives up the test's own reference, so what happens to the counters now depends on the
    // registry.
    counters.reset();
    registry.remove_endpoint("/endpoints/e");
    // Sees 2 received but 1 completed, so the counters have to stay.
    registry.snapshot(std::chrono::seconds(1));
    // ASSERT, because the lines below write through the raw pointer and must not run once the
    // counters are freed.
    ASSERT_FALSE(watch.expired());
    metrics::add(raw->publishes_failed); // what a late completion does
    // Must be the last access: once completed reaches 2, a snapshot may free the counters. Release
    // order makes the failure count above visible to a thread that reads this one with acquire. A
    // failed publish counts as completed too.
    raw->publishes_completed.fetch_add(1, std::memory_order_release);
    registry.snapshot(std::chrono::seconds(1));
    EXPECT_TRUE(watch.expired());
}

TEST(MetricsPublisher, WritesOnlyValuesThatChangedAndRemovesGoneItems) {
    metrics::Registry registry;
    RecordingResponder responder;
    metrics::Publisher publisher(responder, registry, sdk::NodePath("/metrics"));
    auto e = std::make_shared<metrics::EndpointCounters>();
    // The name holds an encoded slash. It must stay encoded in the node path, so that the endpoint
    // is one node and not two levels.
    registry.add_endpoint("/endpoints/a%2Fb", e);

    publisher.publish_once();
    const auto first = responder.writes.size();
    EXPECT_EQ(responder.last()["/metrics/endpoints/a%2Fb/publishes_received"], Variant(0));
    EXPECT_EQ(responder.last()["/metrics/link/bytes_received"], Variant(0));

    publisher.publish_once();
    EXPECT_EQ(responder.writes.size(), first) << "nothing changed, nothing written";

    // One counter changes two values, that of the endpoint and the link total, so exactly two
    // writes are expected.
    metrics::add(e->bytes_received, 100);
    publisher.publish_once();
    std::vector<std::string> changed;
    for (auto i = first; i < responder.writes.size(); ++i) {
        changed.push_back(responder.writes[i].first);
    }
    EXPECT_EQ(changed, (std::vector<std::string>{"/metrics/endpoints/a%2Fb/bytes_received",
                                                 "/metrics/link/bytes_received"}));

    registry.remove_endpoint("/endpoints/a%2Fb");
    publisher.publish_once();
    // The item is removed with one call for its folder, not one for each value. ASSERT guards the
    // index below.
    ASSERT_EQ(responder.removed.size(), 1u);
    EXPECT_EQ(responder.removed[0].to_string(), "/metrics/endpoints/a%2Fb");

    // The same name again starts from zero and is written anew.
    const auto before = responder.writes.size();
    registry.add_endpoint("/endpoints/a%2Fb", std::make_shared<metrics::EndpointCounters>());
    publisher.publish_once();
    // Values that were 0 before the removal are 0 again, yet they must be written, because their
    // nodes are gone. The publisher therefore has to forget what it last wrote for a removed item;
    // otherwise it would see no change.
    EXPECT_GT(responder.writes.size(), before + 6);
    EXPECT_EQ(responder.last()["/metrics/endpoints/a%2Fb/bytes_received"], Variant(0));
}

// Four threads add 10000 each, so 40000 must come out even though snapshots are taken from those
// same threads meanwhile.
TEST(MetricsCounters, ConcurrentIncrementsAreAllCounted) {
    metrics::Registry registry;
    auto e = std::make_shared<metrics::EndpointCounters>();
    registry.add_endpoint("/endpoints/e", e);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                metrics::add(e->publishes_received);
                // True for 100 of the 10000 rounds, often enough to mix snapshots with increments
                // without slowing the test much.
                if (i % 100 == 0) {
                    registry.snapshot(std::chrono::milliseconds(1));
                }
            }
        });
    }
    // The final count is meaningful only after the threads have ended.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(registry.snapshot(std::chrono::seconds(1)).values["endpoints/e/publishes_received"],
              Variant(40000));
}

} // namespace
