#pragma once

#include "sparkplug_host.h"
#include "sparkplug_payload.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <pellum_sdk/variant.h>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// A Sparkplug B edge node that publishes a DSA subtree: the state of one edge node session
// (bdSeq, seq, aliases, the last value of every metric, what changed since the last message)
// and the payloads it sends. No I/O: the caller hands in the tree, the values and the messages
// of the connection, and carries out what comes back (publishes, DSA writes, stored data).
namespace sparkplug {

// How the subtree splits into devices: none (every node a metric of the edge node) or
// children (each child folder of the root is a device, its subtree the device's metrics).
enum class DeviceSplit { None, Children };

struct EdgeSettings {
    std::string group;
    std::string edge_node;
    DeviceSplit devices = DeviceSplit::None;
    // NCMD/DCMD metrics become DSA sets; off: commands are ignored and counted.
    bool writes = false;
    // "" for none: births wait for spBv1.0/STATE/<primary_host> online.
    std::string primary_host;
    // 0: every change goes out at the end of the event-loop turn; else at most once a period.
    std::chrono::milliseconds publish_period{0};
};

// Throws std::invalid_argument naming the setting: a group or edge node id that is no single
// topic level (or a group "STATE"), a primary host id that is no topic level, a publish period
// below 0 or above one hour.
void check_edge_settings(const EdgeSettings& settings);

// What a DSA node says about itself as a metric: its datatype and the unit and range
// attributes that become the properties engUnit, engLow and engHigh.
struct MetricDefinition {
    std::uint32_t datatype = String;
    std::string unit;
    std::optional<double> low;
    std::optional<double> high;

    bool operator==(const MetricDefinition& o) const {
        return datatype == o.datatype && unit == o.unit && low == o.low && high == o.high;
    }
    bool operator!=(const MetricDefinition& o) const { return !(*this == o); }
};

// The datatype of a DSA "$type" word: "number" Double, "int" Int64, "bool" Boolean, "time"
// DateTime, "binary" Bytes; "string", "enum[...]", "map", "array", "dynamic" and anything else
// String (map, array and dynamic values as their JSON text).
std::uint32_t datatype_of_dsa_type(const std::string& type_word);

// DSA time text ("2026-12-15T21:52:36.123Z", "...+01:00") as milliseconds since the epoch;
// nullopt for text that is no such time.
std::optional<std::int64_t> parse_time(const std::string& text);

// A DSA write asked for by an NCMD/DCMD: the relative path of the node (unescaped segments
// joined by '/') and the value.
struct EdgeWrite {
    std::string path;
    tervik::pellum_sdk::Variant value;
};

// Data kept while nothing may be published: one batch of one owner (device "" is the edge node
// itself), as a payload whose metrics carry names (aliases may change with the next birth).
struct StoredBatch {
    std::string device;
    std::string payload;
};

struct EdgeOutput {
    std::vector<Publish> publishes;
    std::vector<EdgeWrite> writes;
    std::vector<StoredBatch> stored;
    std::vector<std::string> log;
    bool born = false; // an NBIRTH is among the publishes
};

struct EdgeCounters {
    std::uint64_t births = 0;             // NBIRTH and DBIRTH sent
    std::uint64_t messages = 0;           // every message sent (births, data, deaths)
    std::uint64_t commands = 0;           // NCMD/DCMD received
    std::uint64_t commands_ignored = 0;   // refused: writes off, unknown metric, bad value
    std::uint64_t historical = 0;         // stored metrics sent as historical
    std::uint64_t historical_dropped = 0; // stored metrics whose node went meanwhile
};

// One edge node. Not thread-safe: the caller serializes every call (one mutex around it).
class EdgeNode {
  public:
    // `bd_seq`: the birth/death sequence number of the first connection (0..255).
    EdgeNode(EdgeSettings settings, std::uint64_t bd_seq);

    const EdgeSettings& settings() const { return settings_; }

    // Topics: spBv1.0/<group>/<type>/<edge node>[/<device>], spBv1.0/STATE/<primary host>.
    std::string topic(const char* type, const std::string& device = {}) const;
    std::string state_topic() const;
    // The filters of the commands to this edge node and its devices.
    std::vector<std::string> command_filters() const;

    // The NDEATH of the current bdSeq: the Will of the next connection.
    std::string death_payload() const;
    std::uint64_t bd_seq() const { return bd_seq_; }

    // The tree. `path`: unescaped segments below the root joined by '/'. A new metric or one
    // whose definition changed asks for the birth of its owner (a device or the edge node);
    // forgetting the last metric of a device sends its DDEATH at the next flush.
    void define(const std::string& path, const MetricDefinition& definition);
    void forget(const std::string& path);
    bool has_metric(const std::string& path) const { return metrics_.count(path) != 0; }
    std::size_t metric_count() const { return metrics_.size(); }

    // A DSA value of the metric at `path` (ignored for an unknown path). `good`: status ok.
    void update(const std::string& path, const tervik::pellum_sdk::Variant& value,
                Clock::time_point timestamp, bool good);

    // The connection. connected(): births go out at the next flush (or once the primary host
    // is online). disconnected(): the session ends; bdSeq moves on when the connection had been
    // up (the caller then sets death_payload() as the Will of the next connection).
    void connected();
    bool disconnected();

    // An MQTT message on one of command_filters() or the state topic.
    EdgeOutput on_message(const std::string& topic, const std::string& payload,
                          Clock::time_point now);

    // What the changes since the last flush call for: births (NBIRTH + every DBIRTH, or the
    // DBIRTH/DDEATH of changed devices) when a session may publish, else data (NDATA/DDATA with
    // aliases only); while it may not publish, the data as stored batches. `history`: batches
    // stored earlier, sent as historical metrics right after a full birth (only then are they
    // taken: `history_taken` is set).
    EdgeOutput flush(Clock::time_point now, const std::vector<StoredBatch>& history = {},
                     bool* history_taken = nullptr);
    // Whether flush() has anything to do.
    bool pending() const;
    // Whether the next flush sends births (NBIRTH, or a DBIRTH/DDEATH of a changed device).
    bool births_due() const;
    // Asks for NBIRTH + DBIRTHs at the next flush (an NCMD rebirth does the same).
    void request_rebirth() { rebirth_ = true; }

    // Whether births went out on the current connection and data may be published.
    bool online() const { return session_; }
    bool connection_up() const { return connected_; }
    bool host_online() const { return host_online_; }
    const EdgeCounters& counters() const { return counters_; }

  private:
    struct Metric {
        std::string device;
        std::string name;
        std::uint64_t alias = 0;
        MetricDefinition definition;
        tervik::pellum_sdk::Variant value;
        Clock::time_point timestamp{};
        bool has_value = false;
        bool good = true;
        bool sent_bad = false; // the last message said Quality bad
        bool dirty = false;
    };

    bool may_publish() const;
    void place(const std::string& path, std::string& device, std::string& name) const;
    void add_metric(spb::Payload& payload, const Metric& metric, bool birth) const;
    std::string next_payload(spb::Payload& payload);
    void births(Clock::time_point now, EdgeOutput& out);
    void device_birth(const std::string& device, Clock::time_point now, EdgeOutput& out);
    void data(Clock::time_point now, EdgeOutput& out);
    void store(Clock::time_point now, EdgeOutput& out);
    void historical(const std::vector<StoredBatch>& history, Clock::time_point now,
                    EdgeOutput& out);
    void command(const std::string& device, const spb::Payload& payload, EdgeOutput& out);

    const EdgeSettings settings_;
    std::uint64_t bd_seq_;
    int seq_ = 0;
    bool connected_ = false;
    bool was_connected_ = false;
    bool session_ = false; // births sent on this connection
    bool host_online_;
    std::uint64_t host_timestamp_ = 0;
    bool rebirth_ = false;
    std::uint64_t next_alias_ = 1;
    std::map<std::string, Metric> metrics_;                            // by path
    std::unordered_map<std::uint64_t, std::string> by_alias_;          // alias -> path
    std::map<std::string, std::map<std::string, std::string>> owners_; // device -> name -> path
    std::set<std::string> reborn_devices_; // devices whose DBIRTH is due
    std::set<std::string> dead_devices_;   // devices whose DDEATH is due
    std::vector<std::string> dirty_;       // paths changed since the last flush, in order
    EdgeCounters counters_;
};

} // namespace sparkplug
