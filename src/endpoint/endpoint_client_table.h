#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Operator limits against unbounded node growth from the network: client nodes per endpoint
// and value nodes per client.
struct EndpointLimits {
    static constexpr std::size_t DEFAULT_MAX_CLIENTS = 10000;
    static constexpr std::size_t DEFAULT_MAX_VALUES_PER_CLIENT = 1000;

    std::size_t max_clients = DEFAULT_MAX_CLIENTS;
    std::size_t max_values_per_client = DEFAULT_MAX_VALUES_PER_CLIENT;
};

// A set of names kept compact: a plant holds a million of them. The names are written one after
// the other into one text (each after its length in 4 bytes), and a sorted array of their
// offsets finds them: about the name's bytes plus 8 B each, where a std::set<std::string> takes
// an 80 B tree node and, for names over 15 bytes, another heap block. Inserting is linear in the
// count (at most the values a client may have). An empty set is one null pointer: a client that
// never published costs its table entry little more than its id. Not thread-safe.
class CompactNameSet {
  public:
    bool contains(std::string_view name) const;
    // False when the name was there already.
    bool insert(std::string_view name);
    std::size_t size() const noexcept { return names ? names->offsets.size() : 0; }
    // Heap bytes held (for the benchmarks).
    std::size_t capacity_bytes() const noexcept {
        return names ? sizeof(Names) + names->text.capacity() +
                           names->offsets.capacity() * sizeof(std::uint32_t)
                     : 0;
    }

  private:
    std::string_view at(std::uint32_t offset) const noexcept;
    // The first offset whose name is not less than `name`.
    std::vector<std::uint32_t>::const_iterator lower_bound(std::string_view name) const;
    struct Names {
        std::string text;
        std::vector<std::uint32_t> offsets;
    };
    std::unique_ptr<Names> names; // made by the first insert
};

// The client ids of one endpoint that have a client node, and the value nodes written below
// each, checked against the limits. Any thread.
class EndpointClientTable {
  public:
    enum class Admission { Known, Reserved, Refused };

    explicit EndpointClientTable(EndpointLimits limits);
    // Whether the client has a node (was admitted or restored and not forgotten).
    bool has_client(const std::string& client_id) const;

    // Known: the client has a node already. Reserved: a new client, counted from now on (give
    // the slot back with forget_client when its node cannot be made). Refused: at the limit.
    Admission admit_client(const std::string& client_id);
    // A client node restored at start-up: counted, never refused.
    void add_restored_client(const std::string& client_id);
    void forget_client(const std::string& client_id);
    // forget_client, then `then` under the same lock (see admit_value).
    void forget_client_and(const std::string& client_id, const std::function<void()>& then);
    // Every client of client_ids at once, then `then` under the same lock.
    void forget_clients_and(const std::set<std::string>& client_ids,
                            const std::function<void()>& then);
    // True when `name` may be written below the client: written before, or new and below the
    // limit (then recorded). False for a client without a node. `on_admitted` runs under the
    // table's lock, so it is ordered against forget_client_and: it must only queue work, never
    // block or call back into the table.
    bool admit_value(const std::string& client_id, const std::string& name,
                     const std::function<void()>& on_admitted = {});
    std::size_t client_count() const;
    const EndpointLimits& get_limits() const { return limits; }

  private:
    const EndpointLimits limits;
    // Guards `clients`. Lock order: this mutex, then whatever the callbacks run under it take (the
    // responder's queue lock).
    mutable std::mutex mutex;
    std::map<std::string, CompactNameSet> clients;
};
