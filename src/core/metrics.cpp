/*
 * Collects traffic counters from endpoints and connectors and mirrors them into value nodes. Data
 * paths bump atomics in shared counter objects; the registry keeps those objects by node path and,
 * when one is removed or replaced, folds its counts into running totals so that the link sums
 * carry on. A publisher thread takes a snapshot each interval, removes the folders of items that
 * have gone and sends only the values that differ from those it sent before. A second way of
 * reading returns raw numbers and leaves the snapshot's state alone. Registry state is guarded by
 * one mutex, while a publishing round has its own.
 */
#include "metrics.h"

#include "diagnostics.h"

#include <algorithm>
#include <pellum_sdk/node_builder.h>
#include <pellum_sdk/responder.h>
#include <utility>

using tervik::pellum_sdk::NodeCreateOrSetValueDescription;
using tervik::pellum_sdk::ValueType;
using tervik::pellum_sdk::Variant;

namespace metrics {

namespace {

// Relaxed order means each counter is exact by itself, but several read in a row need not belong
// to the same moment.
std::uint64_t load(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

Variant count(std::uint64_t value) {
    // The value type holds signed 64-bit integers, so a larger count is held at the maximum and
    // does not turn negative.
    return Variant(static_cast<long long>(std::min<std::uint64_t>(value, INT64_MAX)));
}

double per_second(std::uint64_t delta, std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Two rounds with no time between them would otherwise divide by zero.
    if (seconds <= 0.0) {
        return 0.0;
    }
    // Two decimals are enough to read and keep an idle endpoint's value from flickering.
    return static_cast<double>(
               static_cast<long long>(static_cast<double>(delta) / seconds * 100.0 + 0.5)) /
           100.0;
}

Variant time_text(std::int64_t ms) {
    // Zero stands for "not connected" and becomes a null value, not a date in 1970.
    if (ms == 0) {
        return Variant();
    }
    // Seconds and milliseconds are split before formatting: 1500 gives 1 second and 500, shown as
    // 1970-01-01T00:00:01.500Z. gmtime_r fills the local struct, so no static buffer is shared
    // between threads.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return Variant(std::string(buffer));
}

// With 5 publishes received and 4 completed this is false, and the counters must stay alive. The
// acquire loads pair with the completion's release increment, so its earlier accesses are over
// once the increment is seen.
bool no_completion_pending(const EndpointCounters& counters) {
    // The completion's release increment is its last touch of the object.
    return counters.publishes_completed.load(std::memory_order_acquire) >=
           counters.publishes_received.load(std::memory_order_acquire);
}

} // namespace

void ConnectorCounters::set_last_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(error_mutex);
    // Keeps at most the first 1024 bytes, which bounds the size of the value published from it.
    last_error = text.substr(0, 1024);
}

std::string ConnectorCounters::get_last_error() const {
    std::lock_guard<std::mutex> lock(error_mutex);
    // Returns a copy made under the lock; a reference would let the caller read while another
    // thread replaces the text.
    return last_error;
}

// ---- Registry ----

void Registry::retire_endpoint_locked(EndpointEntry& entry) {
    // The caller holds `mutex`. Connected clients are left out because they are a current level
    // and not a sum, so a removed endpoint stops contributing to them.
    const EndpointCounters& c = *entry.counters;
    retired.connects_accepted += load(c.connects_accepted);
    retired.connects_refused += load(c.connects_refused);
    retired.publishes_received += load(c.publishes_received);
    retired.publishes_failed += load(c.publishes_failed);
    retired.bytes_received += load(c.bytes_received);
    // Takes another reference before the caller overwrites or erases the entry, so a completion
    // still under way finds the object alive. snapshot() lets it go later.
    retired_endpoints.push_back(entry.counters);
}

// Unlike the endpoint version this keeps no reference to the object; only its counts survive. The
// caller must hold `mutex` and call it before dropping its pointer.
void Registry::retire_connector_locked(const ConnectorCounters& c) {
    retired.messages_received += load(c.messages_received);
    retired.messages_published += load(c.messages_published);
    retired.connector_publishes_failed += load(c.publishes_failed);
    retired.messages_dropped += load(c.messages_dropped);
    retired.reconnects += load(c.reconnects);
}

void Registry::add_endpoint(const NodePath& path, std::shared_ptr<EndpointCounters> counters) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = endpoints.find(path.to_string());
    if (it != endpoints.end()) {
        // Old counts are banked before the entry is overwritten. The new entry starts with a last
        // count of 0, so its first rate covers everything the new counters have seen.
        retire_endpoint_locked(it->second);
        it->second = EndpointEntry{std::move(counters), 0};
        return;
    }
    endpoints.emplace(path.to_string(), EndpointEntry{std::move(counters), 0});
}

void Registry::add_connector(const NodePath& path, std::shared_ptr<ConnectorCounters> counters) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = connectors.find(path.to_string());
    if (it != connectors.end()) {
        // Must come before the assignment, which may release the old counters. Nothing goes into
        // `removed`, because the folder stays in use.
        retire_connector_locked(*it->second);
        it->second = std::move(counters);
        return;
    }
    connectors.emplace(path.to_string(), std::move(counters));
}

void Registry::remove_endpoint(const NodePath& path) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = endpoints.find(path.to_string());
    if (it == endpoints.end()) {
        return;
    }
    retire_endpoint_locked(it->second);
    // Leaves a note for the next snapshot, from which the publisher deletes the folder. If the
    // same name is added again before then, it appears both as removed and with values;
    // publish_once() copes by handling removals first.
    removed.push_back("endpoints/" + path.name());
    endpoints.erase(it);
}

void Registry::remove_connector(const NodePath& path) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = connectors.find(path.to_string());
    if (it == connectors.end()) {
        return;
    }
    // The counts are read while the map still owns the object; the erase below may destroy it.
    retire_connector_locked(*it->second);
    removed.push_back("connectors/" + path.name());
    connectors.erase(it);
}

void Registry::set_payload_budget(std::shared_ptr<const PayloadBudgetCounters> counters) {
    std::lock_guard<std::mutex> lock(mutex);
    // A null pointer makes both kinds of reading leave the budget out.
    payload_budget = std::move(counters);
}

Registry::Snapshot Registry::snapshot(std::chrono::steady_clock::duration elapsed) {
    Snapshot result;
    // Held to the end, so items cannot come or go in the middle of a reading; the counters
    // themselves keep moving.
    std::lock_guard<std::mutex> lock(mutex);
    // A retired endpoint's counters go once nothing can start a publish on them (the registry
    // holds the last reference: no server and no session has them) and every publish started
    // has completed.
    retired_endpoints.erase(std::remove_if(retired_endpoints.begin(), retired_endpoints.end(),
                                           [](const std::shared_ptr<EndpointCounters>& c) {
                                               // The use count is tested under `mutex` and no other
                                               // registry code hands these pointers out, so a count
                                               // of 1 cannot rise again.
                                               return c.use_count() == 1 &&
                                                      no_completion_pending(*c);
                                           }),
                            retired_endpoints.end());
    // Each removal is reported by one snapshot only. The clear() is needed because a moved-from
    // vector has no guaranteed content.
    result.removed = std::move(removed);
    removed.clear();

    // Starting from the retired counts keeps the link sums from falling when an item is removed.
    Totals totals = retired;
    for (auto& [key, entry] : endpoints) {
        const EndpointCounters& c = *entry.counters;
        const std::string folder = "endpoints/" + NodePath(key).name() + "/";
        result.endpoints.push_back(NodePath(key).name());
        const std::int64_t connected =
            std::max<std::int64_t>(0, c.connected_clients.load(std::memory_order_relaxed));
        // Read once and reused for the value, the rate and the link sum, so that the three agree.
        const std::uint64_t received = load(c.publishes_received);
        // From 100 to 130 gives 30. If the count is lower than last time, say 20 after 100, it is
        // taken as a fresh start and gives 20; the unsigned subtraction would wrap to a huge
        // number.
        const std::uint64_t delta =
            received >= entry.last_received ? received - entry.last_received : received;
        entry.last_received = received;
        result.values[folder + "connected_clients"] = Variant(static_cast<long long>(connected));
        result.values[folder + "connects_accepted"] = count(load(c.connects_accepted));
        result.values[folder + "connects_refused"] = count(load(c.connects_refused));
        result.values[folder + "publishes_received"] = count(received);
        result.values[folder + "publishes_failed"] = count(load(c.publishes_failed));
        result.values[folder + "bytes_received"] = count(load(c.bytes_received));
        result.values[folder + "messages_per_second"] = Variant(per_second(delta, elapsed));
        // Endpoints without commands get no command values at all, not a row of zeros.
        if (c.commands_enabled.load(std::memory_order_relaxed)) {
            result.values[folder + "commands_sent"] = count(load(c.commands_sent));
            result.values[folder + "commands_delivered"] = count(load(c.commands_delivered));
            result.values[folder + "commands_queued"] = count(load(c.commands_queued));
            result.values[folder + "commands_dropped"] = count(load(c.commands_dropped));
            result.values[folder + "subscriptions_refused"] =
                count(load(c.subscriptions_refused));
        }
        totals.connected_clients += connected;
        totals.connects_accepted += load(c.connects_accepted);
        totals.connects_refused += load(c.connects_refused);
        totals.publishes_received += received;
        totals.publishes_failed += load(c.publishes_failed);
        totals.bytes_received += load(c.bytes_received);
    }
    for (const auto& [key, c] : connectors) {
        const std::string folder = "connectors/" + NodePath(key).name() + "/";
        result.connectors.push_back(NodePath(key).name());
        result.values[folder + "messages_received"] = count(load(c->messages_received));
        result.values[folder + "messages_published"] = count(load(c->messages_published));
        result.values[folder + "publishes_failed"] = count(load(c->publishes_failed));
        result.values[folder + "messages_dropped"] = count(load(c->messages_dropped));
        result.values[folder + "reconnects"] = count(load(c->reconnects));
        result.values[folder + "connected_since"] =
            time_text(c->connected_since_ms.load(std::memory_order_relaxed));
        // Takes the connector's error mutex while `mutex` is held, so code holding that error
        // mutex must never call into the registry.
        result.values[folder + "last_error"] = Variant(c->get_last_error());
        totals.messages_received += load(c->messages_received);
        totals.messages_published += load(c->messages_published);
        totals.connector_publishes_failed += load(c->publishes_failed);
        totals.messages_dropped += load(c->messages_dropped);
        totals.reconnects += load(c->reconnects);
    }
    // A total below the previous one yields a rate of 0 here, whereas the endpoint rule above
    // would count the whole total as new.
    const std::uint64_t delta = totals.publishes_received >= last_total_received
                                    ? totals.publishes_received - last_total_received
                                    : 0;
    // Like each endpoint's last count, this moves on with every snapshot, so a second caller of
    // snapshot() would take messages out of the publisher's rates.
    last_total_received = totals.publishes_received;
    const std::string link = "link/";
    result.values[link + "connected_clients"] =
        Variant(static_cast<long long>(totals.connected_clients));
    result.values[link + "connects_accepted"] = count(totals.connects_accepted);
    result.values[link + "connects_refused"] = count(totals.connects_refused);
    result.values[link + "publishes_received"] = count(totals.publishes_received);
    result.values[link + "publishes_failed"] = count(totals.publishes_failed);
    result.values[link + "bytes_received"] = count(totals.bytes_received);
    result.values[link + "messages_per_second"] = Variant(per_second(delta, elapsed));
    result.values[link + "connector_messages_received"] = count(totals.messages_received);
    result.values[link + "connector_messages_published"] = count(totals.messages_published);
    result.values[link + "connector_publishes_failed"] = count(totals.connector_publishes_failed);
    result.values[link + "connector_messages_dropped"] = count(totals.messages_dropped);
    result.values[link + "connector_reconnects"] = count(totals.reconnects);
    if (payload_budget) {
        const PayloadBudgetCounters& b = *payload_budget;
        result.values[link + "payload_budget_bytes"] = count(load(b.limit_bytes));
        result.values[link + "payload_bytes_reserved"] = count(load(b.reserved_bytes));
        result.values[link + "payload_budget_waits"] = count(load(b.waits));
    }
    return result;
}

Registry::Readings Registry::readings() {
    Readings result;
    std::lock_guard<std::mutex> lock(mutex);
    Totals& totals = result.link;
    // `totals` refers to the result's own link sums, so the loops below add straight into what is
    // returned.
    totals = retired;
    for (const auto& [key, entry] : endpoints) {
        const EndpointCounters& c = *entry.counters;
        EndpointReading r;
        r.name = NodePath(key).name();
        r.connected_clients =
            std::max<std::int64_t>(0, c.connected_clients.load(std::memory_order_relaxed));
        r.connects_accepted = load(c.connects_accepted);
        r.connects_refused = load(c.connects_refused);
        r.publishes_received = load(c.publishes_received);
        r.publishes_failed = load(c.publishes_failed);
        r.bytes_received = load(c.bytes_received);
        // Sums use the numbers already stored in `r`, so the link figures equal the retired counts
        // plus exactly the items listed.
        totals.connected_clients += r.connected_clients;
        totals.connects_accepted += r.connects_accepted;
        totals.connects_refused += r.connects_refused;
        totals.publishes_received += r.publishes_received;
        totals.publishes_failed += r.publishes_failed;
        totals.bytes_received += r.bytes_received;
        result.endpoints.push_back(std::move(r));
    }
    for (const auto& [key, c] : connectors) {
        ConnectorReading r;
        r.name = NodePath(key).name();
        r.messages_received = load(c->messages_received);
        r.messages_published = load(c->messages_published);
        r.publishes_failed = load(c->publishes_failed);
        r.messages_dropped = load(c->messages_dropped);
        r.reconnects = load(c->reconnects);
        r.connected_since_ms = c->connected_since_ms.load(std::memory_order_relaxed);
        totals.messages_received += r.messages_received;
        totals.messages_published += r.messages_published;
        totals.connector_publishes_failed += r.publishes_failed;
        totals.messages_dropped += r.messages_dropped;
        totals.reconnects += r.reconnects;
        result.connectors.push_back(std::move(r));
    }
    if (payload_budget) {
        // The flag lets the reader tell a budget whose numbers are zero from no budget at all.
        result.has_payload_budget = true;
        result.payload_budget_bytes = load(payload_budget->limit_bytes);
        result.payload_bytes_reserved = load(payload_budget->reserved_bytes);
        result.payload_budget_waits = load(payload_budget->waits);
    }
    return result;
}

Registry& registry() {
    // Built on the first call, which C++ makes safe when several threads arrive together, and kept
    // until the program exits.
    static Registry instance;
    return instance;
}

// ---- Publisher ----

Publisher::Publisher(tervik::pellum_sdk::IResponder& responder_, Registry& registry_,
                     NodePath root_, std::chrono::milliseconds interval_)
    : responder(responder_), source(registry_), root(std::move(root_)), interval(interval_) {}

// Needed because destroying a std::thread that is still joinable ends the program, and because the
// thread uses this object.
Publisher::~Publisher() { stop(); }

void Publisher::start() {
    std::lock_guard<std::mutex> lock(mutex);
    // `stopping` is never reset, so a publisher that has been stopped cannot be started again.
    if (thread.joinable() || stopping) {
        return;
    }
    thread = std::thread([this] { run(); });
}

void Publisher::stop() {
    std::thread joined;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        // Moved out under the lock but joined after it is released: run() needs the same mutex to
        // notice `stopping`, so joining inside the block could wait forever. A second call finds
        // an empty thread and skips the join. The publishing thread must not call this itself.
        joined = std::move(thread);
    }
    wake.notify_all();
    if (joined.joinable()) {
        joined.join();
    }
}

void Publisher::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        // Waits first, so the first round comes one interval after the start. The predicate
        // ignores spurious wake-ups and catches a stop requested before the wait began.
        wake.wait_for(lock, interval, [this] { return stopping; });
        if (stopping) {
            return;
        }
        // Released during the round so that stop() can set its flag at once; it then waits in
        // join() for the round to finish.
        lock.unlock();
        try {
            // An exception leaving the thread function would end the program. It is logged
            // instead, and the next interval tries again.
            publish_once();
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "publishing metrics failed: " << e.what());
        }
        // Both the loop condition and wait_for() need the lock held.
        lock.lock();
    }
}

void Publisher::publish_once() {
    // Keeps a direct call and the thread's own round apart; `published` and `last_round` rely on
    // this lock alone.
    std::lock_guard<std::mutex> round(round_mutex);
    const auto now = std::chrono::steady_clock::now();
    // The real time since the last round is used, not the nominal interval, so a late round still
    // gives correct rates. The first one counts from the publisher's construction.
    Registry::Snapshot snap = source.snapshot(now - last_round);
    last_round = now;
    for (const auto& folder : snap.removed) {
        // The trailing slash keeps the removal of "endpoints/e1" from also matching values of
        // "endpoints/e10".
        const std::string prefix = folder + "/";
        for (auto it = published.begin(); it != published.end();) {
            // Forgetting the sent values matters if the item returns: its new nodes must be
            // written even where a value equals the old one. erase() returns the next valid
            // iterator.
            it = it->first.compare(0, prefix.size(), prefix) == 0 ? published.erase(it)
                                                                  : std::next(it);
        }
        responder.remove_node(root / NodePath(folder), [](const std::error_code&) {});
    }
    // One wall-clock time is shared by all values of the round; the steady clock above serves only
    // to measure intervals.
    const auto stamp = std::chrono::system_clock::now();
    for (auto& [relative, value] : snap.values) {
        auto it = published.find(relative);
        if (it != published.end() && it->second == value) {
            continue; // unchanged: nothing is sent
        }
        NodeCreateOrSetValueDescription description;
        description.path = root / NodePath(relative);
        description.profile = "node";
        // Null is declared as String because the null produced here is the connection time of a
        // connector that is not connected, and that node holds text otherwise.
        description.value_type = value.is_string() || value.is_null() ? ValueType::String
                                 : value.is_double()                  ? ValueType::Number
                                                                      : ValueType::Int;
        description.value = value;
        description.timestamp = stamp;
        // Copied before the description is moved away, and captured by value because the callback
        // may run after this loop has gone on.
        const NodePath path = description.path;
        responder.create_node_or_set_value(
            std::move(description), [path](const std::error_code& ec) {
                if (ec) {
                    DEBUG_TRACE(1, "Metrics", "set " << path << " failed: " << ec);
                }
            });
        // Recorded as soon as the call is made, on this thread, so the callback never touches
        // `published` and needs no lock.
        published[relative] = value;
    }
}

} // namespace metrics
