#include "mqtt_session_manager.h"

#include <algorithm>

void MQTTSessionManager::add_session(const std::shared_ptr<IMQTTSession>& session) {
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                  [](const auto& weak) { return weak.expired(); }),
                   sessions.end());
    sessions.push_back(session);
}

std::size_t MQTTSessionManager::close_all() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (const auto& weak : sessions) {
        if (auto session = weak.lock()) {
            session->close();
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
