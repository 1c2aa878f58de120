/*
 * Remembers which QoS 2 packet identifiers a client has in flight, so that a resent PUBLISH can be
 * told from a new one. An identifier enters through receive() as unrecorded, is flagged by
 * recorded(), and leaves through release(), or through forget() when its write failed.
 * SessionStore holds these receipts by client id between connections: keep() deposits them and
 * take() removes them as it hands them out.
 */
#include "mqtt_session_state.h"

#include "diagnostics.h"

#include <algorithm>

namespace {

template <typename Entries> auto find_entry(Entries& entries, std::uint16_t id) {
    return std::find_if(entries.begin(), entries.end(),
                        [id](const auto& entry) { return entry.first == id; });
}

} // namespace

Qos2Receipts::Receipt Qos2Receipts::receive(std::uint16_t id, std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = find_entry(entries, id);
    if (it != entries.end()) {
        return it->second ? Receipt::Recorded : Receipt::Writing;
    }
    // Checked after the lookup, so a resend of a known identifier still gets its real state when
    // the list is full.
    if (entries.size() >= limit) {
        return Receipt::Full;
    }
    entries.emplace_back(id, false);
    return Receipt::New;
}

void Qos2Receipts::recorded(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = find_entry(entries, id);
    // An identifier that has been released meanwhile is not added again.
    if (it != entries.end()) {
        it->second = true;
    }
}

void Qos2Receipts::forget(std::uint16_t id) { release(id); }

bool Qos2Receipts::release(std::uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = find_entry(entries, id);
    if (it == entries.end()) {
        return false;
    }
    entries.erase(it);
    return true;
}

bool Qos2Receipts::empty() const {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.empty();
}

void Qos2Receipts::merge(Qos2Receipts& other) {
    if (&other == this) {
        return;
    }
    // Emptying `other` into a local first means the two mutexes are never held together, so two
    // objects merging into each other cannot deadlock.
    std::vector<std::pair<std::uint16_t, bool>> taken;
    {
        std::lock_guard<std::mutex> lock(other.mutex);
        taken.swap(other.entries);
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : taken) {
        const auto it = find_entry(entries, entry.first);
        if (it == entries.end()) {
            entries.push_back(entry);
        } else {
            // Recorded on either side stays recorded: false merged with true gives true.
            it->second = it->second || entry.second;
        }
    }
}

void SessionStore::keep(const std::string& client_id, std::shared_ptr<Qos2Receipts> receipts) {
    if (!receipts || receipts->empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sessions.find(client_id);
    // Looked up before the limit is checked: a client already in the store takes no new slot and
    // merges even when it is full.
    if (it != sessions.end()) {
        it->second->merge(*receipts);
        return;
    }
    if (sessions.size() >= MAX_SESSIONS) {
        LOG_LINE(3, general_error_code(),
                 "QoS 2 state of client '" << client_id << "' dropped: " << MAX_SESSIONS
                                           << " persistent sessions are kept already");
        return;
    }
    sessions.emplace(client_id, std::move(receipts));
}

std::shared_ptr<Qos2Receipts> SessionStore::take(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sessions.find(client_id);
    if (it == sessions.end()) {
        return nullptr;
    }
    auto receipts = std::move(it->second);
    sessions.erase(it);
    return receipts;
}

void SessionStore::drop(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(client_id);
}
