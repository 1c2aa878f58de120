#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Operator limits against unbounded node growth from the network: client nodes per endpoint
// and value nodes per client.
struct EndpointLimits {
    static constexpr std::size_t DEFAULT_MAX_CLIENTS = 10000;
    static constexpr std::size_t DEFAULT_MAX_VALUES_PER_CLIENT = 1000;

    std::size_t max_clients = DEFAULT_MAX_CLIENTS;
    std::size_t max_values_per_client = DEFAULT_MAX_VALUES_PER_CLIENT;
};

// The client ids of one endpoint that have a client node, and the value nodes written below
// each, checked against the limits. Any thread.
class EndpointClientTable {
  public:
    enum class Admission { Known, Reserved, Refused };

    explicit EndpointClientTable(EndpointLimits limits);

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
    std::map<std::string, std::set<std::string>> clients;
};
