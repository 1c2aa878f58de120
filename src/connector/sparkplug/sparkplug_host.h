#pragma once

#include "rate_limited_log.h"
#include "sparkplug_payload.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sparkplug {

using Clock = std::chrono::system_clock;

struct HostSettings {
    // "" for every group, else the one group the host follows.
    std::string group;
    // The primary host id ("" for none): STATE is published under spBv1.0/STATE/<host id>.
    std::string host_id;
    std::chrono::milliseconds rebirth_cooldown{5000};
    // DSA sets on metric nodes become NCMD/DCMD.
    bool writes = false;
    std::size_t max_edge_nodes = 1000;
    // Metrics of one edge node, its devices' included.
    std::size_t max_metrics = 10000;

    // "spBv1.0/#" or "spBv1.0/<group>/#".
    std::string topic_filter() const;
};

// Throws std::invalid_argument naming the setting: a group or host id that is no single topic
// level (empty host id allowed), a cooldown below 0 or above one day, limits of 0 or above
// 1,000,000 edge nodes / 10,000,000 metrics.
void check_settings(const HostSettings& settings);

// What the host asks of the node tree. Paths are relative to the host node; their segments are
// escaped node names joined by '/'.
struct NodeChange {
    enum class Op {
        MakeFolder,    // a folder (display_name)
        MakeValue,     // a value node: type, attributes, writable; no value yet
        MakeRebirth,   // the edge node's Rebirth action, at `path`
        SetValue,      // value with timestamp
        SetAttributes, // attributes
        Retype,        // a value node made earlier gets a new type and writable flag
    };
    NodeChange(Op operation, std::string node_path) : op(operation), path(std::move(node_path)) {}

    Op op;
    std::string path;
    std::string display_name;
    tervik::pellum_sdk::ValueType type = tervik::pellum_sdk::ValueType::None;
    tervik::pellum_sdk::Variant value;
    Clock::time_point timestamp{};
    tervik::pellum_sdk::Variant::MapType attributes;
    bool writable = false;
};

struct Publish {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

// The outcome of one event, for the caller to carry out in order outside the host's lock.
struct Effects {
    std::vector<NodeChange> nodes;
    std::vector<Publish> publishes;
    std::vector<std::string> log; // warnings
    // Information: expected events, such as a rebirth asked for after a restart.
    std::vector<std::string> info;
};

// A Sparkplug B host application for one connection: follows the edge nodes of its group
// filter, keeps their metric definitions (names, aliases, datatypes) and session state, and
// turns births, data and deaths into node changes. See docs/operators/sparkplug.md.
//
// Threads: every operation may be called from any thread (messages come on the connector's
// network loop, writes and actions on the SDK executor). Lock order: `mutex` is a leaf;
// nothing outside the host is called while it is held, the caller carries out the Effects.
class Host {
  public:
    explicit Host(HostSettings settings);

    const HostSettings& settings() const { return settings_; }

    // The host's own nodes (counters), once when it starts.
    Effects start();
    // One MQTT message below the topic filter.
    Effects on_message(const std::string& topic, const std::string& payload, Clock::time_point now);
    // The connection to the broker was lost: every edge node and device this host follows goes
    // stale (its metrics too) until its next birth, which the next data after the reconnect asks
    // for.
    Effects on_connection_lost();
    // The Rebirth action of the edge node at `edge_path` (relative): sends at once, whatever the
    // cooldown. Throws std::invalid_argument for an unknown edge node.
    Effects request_rebirth(const std::string& edge_path, Clock::time_point now);
    // A DSA set on the metric node at `path` (relative). Throws std::invalid_argument when writes
    // are off, the node is no writable metric, its edge node or device is not online or the
    // value does not fit the metric's datatype.
    Effects write(const std::string& path, const tervik::pellum_sdk::Variant& value,
                  Clock::time_point now);
    // Primary host: the STATE topic and its payload (3.0 JSON, {"online":..,"timestamp":..}).
    std::string state_topic() const;
    static std::string state_payload(bool online, Clock::time_point now);

    // The escaped path of the edge node / metric name (segments joined by '/'); empty when a
    // metric name has an empty level.
    static std::string metric_path(const std::string& name);

    struct Counters {
        std::uint64_t malformed = 0;
        std::uint64_t refused = 0;
    };
    Counters counters() const;

  private:
    // What a node made for the host is: a folder (type None) or a value node of a type.
    struct Kind {
        tervik::pellum_sdk::ValueType type = tervik::pellum_sdk::ValueType::None;
        bool writable = false;
    };
    // Hundreds of thousands of metrics: a metric keeps its name once (the key of `metrics`) and
    // its node path once (in `made`, whose entries are never removed).
    struct MetricDef {
        std::uint32_t datatype = 0;
        std::optional<std::uint64_t> alias;
        const std::string* path = nullptr; // an entry of `made`
    };
    struct Owner {
        Owner() = default;
        // Moves keep the map nodes that `aliases` points into; copies would not.
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        Owner(Owner&&) = default;
        Owner& operator=(Owner&&) = default;

        std::string path;
        std::unordered_map<std::string, MetricDef> metrics; // by (template-flattened) name
        std::unordered_map<std::uint64_t, const std::string*> aliases; // to keys of `metrics`
        std::string status = "offline";
        std::uint64_t births = 0;
        std::uint64_t deaths = 0;
        std::optional<Clock::time_point> birth_time;
        bool state_made = false;
    };
    struct EdgeNode : Owner {
        std::string group;
        std::string id;
        std::optional<std::uint64_t> bd_seq;
        int next_seq = -1; // -1: no session
        std::uint64_t rebirth_requests = 0;
        std::uint64_t sequence_errors = 0;
        std::optional<Clock::time_point> last_rebirth;
        std::set<int> logged; // event kinds logged since the last birth
        std::map<std::string, Owner> devices;
        std::size_t metric_count() const;
    };
    struct WriteTarget {
        std::string edge_key;
        std::string device; // "" for an edge node metric
        std::string name;
    };
    enum class Event : int { SequenceGap = 0, DataBeforeBirth = 1, UnknownAlias = 2, Manual = 3 };

    // A message refused whole (`topic`), or a part of one skipped (`what` says which).
    void malformed(const std::string& topic, const std::string& why, Effects& effects);
    void skipped(const std::string& what, const std::string& why, Effects& effects);
    void bump_counters(Effects& effects);
    EdgeNode* find_or_add_edge(const std::string& group, const std::string& id, Effects& effects);
    void emit_state(Owner& owner, const EdgeNode* edge, Effects& effects);
    void make_folders(const std::string& path, Effects& effects);
    void rebirth(EdgeNode& edge, Event event, Clock::time_point now, Effects& effects);
    bool check_seq(EdgeNode& edge, const spb::Payload& payload, Clock::time_point now,
                   Effects& effects);
    void birth(EdgeNode& edge, Owner& owner, const std::string& device, const spb::Payload& payload,
               Clock::time_point now, Effects& effects);
    void data(EdgeNode& edge, Owner& owner, const spb::Payload& payload, Clock::time_point now,
              Effects& effects);
    void death(Owner& owner, Effects& effects);
    void go_stale(Owner& owner, const EdgeNode* edge, Effects& effects);
    void handle(EdgeNode& edge, const std::string& type, const std::string& device_id,
                const spb::Payload& payload, Clock::time_point now, Effects& effects);

    const HostSettings settings_;
    mutable std::mutex mutex; // leaf: guards everything below
    std::unordered_map<std::string, EdgeNode> edges;        // by "<group>/<edge node>" path
    std::unordered_map<std::string, Kind> made;             // relative paths made
    std::unordered_map<std::string, WriteTarget> writables; // by metric node path
    Counters counts;
    RateLimitedLog malformed_log{10, std::chrono::seconds(10)};
};

} // namespace sparkplug
