#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/variant.h>
#include <string>
#include <thread>
#include <vector>

namespace tervik::pellum_sdk {
class IResponder;
}

// Live traffic counters. The paths that move data only add to them with relaxed atomic
// increments (no lock, no allocation); the metrics publisher reads them once per second.
namespace metrics {

using Counter = std::atomic<std::uint64_t>;

inline void add(Counter& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// One embedded MQTT server. Written by the server's sessions (I/O worker thread) and by the
// publish completions (any thread).
struct EndpointCounters {
    std::atomic<std::int64_t> connected_clients{0};
    Counter connects_accepted{0};
    Counter connects_refused{0};
    Counter publishes_received{0};
    Counter bytes_received{0};
    // Written by the completions, which mostly run on the SDK executor: a cache line of their
    // own, so that the I/O worker's increments above and these do not take the same line from
    // each other's core once per publish.
    alignas(64) Counter publishes_failed{0};
    // Publishes whose completion has run. While it is behind publishes_received a completion may
    // still reach this object, so the registry keeps a removed endpoint's counters until the two
    // are equal and no server or session holds them any more. Incremented with release order as
    // the last access of a completion.
    Counter publishes_completed{0};

    // Commands to the clients (endpoints with commands on; shown only then). Written under the
    // endpoint's command hub lock, from the SDK executor.
    std::atomic<bool> commands_enabled{false};
    Counter commands_sent{0};         // published from DSA (Send Command, command nodes)
    Counter commands_delivered{0};    // written at QoS 0, acknowledged at QoS 1 and 2
    Counter commands_queued{0};       // waited for a client away or a full in-flight window
    Counter commands_dropped{0};      // queue full, client gone, too large for the client
    Counter subscriptions_refused{0}; // filters outside a client's command topics
};

// One connector (outside broker connection). Written by the library's network loop and by
// the DSA update thread that publishes mapped values.
struct ConnectorCounters {
    Counter messages_received{0};
    Counter messages_published{0};
    Counter publishes_failed{0};
    Counter messages_dropped{0};
    Counter reconnects{0};
    // Milliseconds since the epoch of the current connection, 0 while not connected.
    std::atomic<std::int64_t> connected_since_ms{0};

    // Not on a data path: set when a connection attempt, a connection or a publish fails.
    void set_last_error(const std::string& text);
    std::string get_last_error() const;

  private:
    mutable std::mutex error_mutex; // leaf: nothing is called while it is held
    std::string last_error;
};

// The link-wide budget of payload bytes read from endpoint clients and not yet written to nodes.
// Written by the budget (any thread that reserves or releases).
struct PayloadBudgetCounters {
    std::atomic<std::uint64_t> limit_bytes{0};
    std::atomic<std::uint64_t> reserved_bytes{0};
    // Packets whose connection stopped reading until the budget had room for them.
    Counter waits{0};
};

// Endpoints and connectors whose counters are shown, keyed by the node path of the endpoint or
// connector. Thread-safe. Lock order: `mutex` is a leaf.
class Registry {
  public:
    using NodePath = tervik::pellum_sdk::NodePath;

    // Replaces an earlier registration under the same path (its counts go to the totals).
    void add_endpoint(const NodePath& path, std::shared_ptr<EndpointCounters> counters);
    void add_connector(const NodePath& path, std::shared_ptr<ConnectorCounters> counters);
    // The counts of a removed item stay in the link totals. Unknown paths are ignored.
    void remove_endpoint(const NodePath& path);
    void remove_connector(const NodePath& path);
    // The link's payload budget; shown below "link" once set.
    void set_payload_budget(std::shared_ptr<const PayloadBudgetCounters> counters);

    // One reading of every value node below the metrics node: path relative to the metrics node
    // (for example "endpoints/e1/publishes_received") to value. Items removed since the last
    // reading are listed in `removed` (relative paths of their folders). Also drops retired
    // endpoint counters that no completion can reach any more.
    struct Snapshot {
        std::map<std::string, tervik::pellum_sdk::Variant> values;
        std::vector<std::string> endpoints;  // folder names present, escaped
        std::vector<std::string> connectors; // folder names present, escaped
        std::vector<std::string> removed;    // folders gone since the last snapshot
    };
    // `elapsed` is the time since the previous snapshot (messages per second).
    Snapshot snapshot(std::chrono::steady_clock::duration elapsed);

    // The link-wide sums below "link": live items plus the counts of removed ones.
    struct Totals {
        std::int64_t connected_clients = 0;
        std::uint64_t connects_accepted = 0;
        std::uint64_t connects_refused = 0;
        std::uint64_t publishes_received = 0;
        std::uint64_t publishes_failed = 0;
        std::uint64_t bytes_received = 0;
        std::uint64_t messages_received = 0;
        std::uint64_t messages_published = 0;
        std::uint64_t connector_publishes_failed = 0;
        std::uint64_t messages_dropped = 0;
        std::uint64_t reconnects = 0;
    };

    // The raw counts of the same values, for a scrape: no rates, and no effect on what
    // snapshot() reports next (neither the removed folders nor the per-second rates).
    struct EndpointReading {
        std::string name; // the endpoint node's name, as in its path
        std::int64_t connected_clients = 0;
        std::uint64_t connects_accepted = 0;
        std::uint64_t connects_refused = 0;
        std::uint64_t publishes_received = 0;
        std::uint64_t publishes_failed = 0;
        std::uint64_t bytes_received = 0;
    };
    struct ConnectorReading {
        std::string name;
        std::uint64_t messages_received = 0;
        std::uint64_t messages_published = 0;
        std::uint64_t publishes_failed = 0;
        std::uint64_t messages_dropped = 0;
        std::uint64_t reconnects = 0;
        std::int64_t connected_since_ms = 0; // 0 while not connected
    };
    struct Readings {
        std::vector<EndpointReading> endpoints;
        std::vector<ConnectorReading> connectors;
        Totals link;
        bool has_payload_budget = false;
        std::uint64_t payload_budget_bytes = 0;
        std::uint64_t payload_bytes_reserved = 0;
        std::uint64_t payload_budget_waits = 0;
    };
    Readings readings();

  private:
    struct EndpointEntry {
        std::shared_ptr<EndpointCounters> counters;
        std::uint64_t last_received = 0;
    };
    void retire_endpoint_locked(EndpointEntry& entry);
    void retire_connector_locked(const ConnectorCounters& counters);

    std::mutex mutex; // leaf
    std::map<std::string, EndpointEntry> endpoints;
    std::map<std::string, std::shared_ptr<ConnectorCounters>> connectors;
    std::vector<std::shared_ptr<EndpointCounters>> retired_endpoints;
    std::vector<std::string> removed;
    std::shared_ptr<const PayloadBudgetCounters> payload_budget;
    Totals retired; // counts of removed items
    std::uint64_t last_total_received = 0;
};

// The registry the endpoint and connector nodes register with.
Registry& registry();

// Writes the registry's readings to value nodes below `root` (normally "/metrics"), once per
// interval and only values that changed. Its own thread only queues responder calls; it never
// waits for the broker. Lock order: `mutex` is a leaf.
class Publisher {
  public:
    using NodePath = tervik::pellum_sdk::NodePath;

    Publisher(tervik::pellum_sdk::IResponder& responder, Registry& registry, NodePath root,
              std::chrono::milliseconds interval = std::chrono::seconds(1));
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Starts the thread once; later calls do nothing.
    void start();
    void stop();
    // One round, as the thread runs it (for tests).
    void publish_once();

  private:
    void run();

    tervik::pellum_sdk::IResponder& responder;
    Registry& source;
    const NodePath root;
    const std::chrono::milliseconds interval;

    std::mutex mutex; // leaf: guards the fields below
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    // Used only by the publishing round (one at a time).
    // One round at a time. Lock order: round_mutex -> Registry::mutex, and round_mutex -> the
    // responder (its calls only queue work).
    std::mutex round_mutex;
    std::map<std::string, tervik::pellum_sdk::Variant> published;
    std::chrono::steady_clock::time_point last_round = std::chrono::steady_clock::now();
};

} // namespace metrics
