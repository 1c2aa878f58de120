/*
 * Holds sessions by weak reference, so being listed keeps no connection alive. Each pass promotes
 * an entry to a strong pointer for the length of one call, under the one mutex that guards the
 * list. Session methods called from here must not call back into this manager on the same thread:
 * the mutex is not recursive.
 */
#include "mqtt_session_manager.h"

#include <algorithm>

void MQTTSessionManager::add_session(const std::shared_ptr<IMQTTSession>& session) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only when the list would grow: an accept costs O(1) amortized, and the list holds at most
    // about twice the live sessions.
    if (sessions.size() == sessions.capacity()) {
        // With 8 of 8 slots used and 3 expired, 5 entries remain and the new one fits without a
        // reallocation.
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [](const auto& weak) { return weak.expired(); }),
                       sessions.end());
    }
    sessions.push_back(session);
}

void MQTTSessionManager::check_keep_alive(std::int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mutex);
    auto kept = sessions.begin();
    for (auto& weak : sessions) {
        if (auto session = weak.lock()) {
            session->check_keep_alive(now_ms);
            // Compacts in place: for live A, expired B, live C, A stays, C moves into B's slot and
            // the tail is cut afterwards.
            if (&*kept != &weak) {
                *kept = std::move(weak);
            }
            ++kept;
        }
    }
    sessions.erase(kept, sessions.end());
}

std::size_t MQTTSessionManager::close_all() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (const auto& weak : sessions) {
        if (auto session = weak.lock()) {
            session->close();
            // Counts a session that is still alive even if it was asked to close before.
            ++count;
        }
    }
    return count;
}

std::size_t MQTTSessionManager::close_sessions(const std::string& client_id) {
    return close_sessions(client_id, nullptr);
}

std::size_t MQTTSessionManager::close_sessions(const std::string& client_id,
                                               const IMQTTSession* keep) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (const auto& weak : sessions) {
        auto session = weak.lock();
        // A null `keep` spares nobody, since `session` is known to be non-null by then.
        if (session && session.get() != keep && session->client_id_equals(client_id)) {
            session->close_taken_over();
            ++count;
        }
    }
    return count;
}

std::size_t MQTTSessionManager::close_sessions(const std::set<std::string>& client_ids) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (const auto& weak : sessions) {
        auto session = weak.lock();
        if (session && client_ids.count(session->client_id()) > 0) {
            session->close();
            ++count;
        }
    }
    return count;
}
