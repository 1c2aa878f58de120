#pragma once

#include "imqtt_session.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Weak list of an endpoint's live sessions. Any thread.
class MQTTSessionManager {
  public:
    // Appends the session; expired entries are dropped whenever the list would grow.
    void add_session(const std::shared_ptr<IMQTTSession>& session);
    // close() on every live session; returns how many. The list stays as it is.
    std::size_t close_all();
    // close() on every live session whose client id equals client_id; returns how many.
    std::size_t close_sessions(const std::string& client_id);
    // close() on every live session whose client id is one of client_ids, in one pass over the
    // list; returns how many.
    std::size_t close_sessions(const std::set<std::string>& client_ids);
    // The same for every such session but `keep` (a session that took the client id over).
    std::size_t close_sessions(const std::string& client_id, const IMQTTSession* keep);
    // check_keep_alive(now_ms) on every live session; drops the expired entries.
    void check_keep_alive(std::int64_t now_ms);

  private:
    // Lock order: MQTTEndpoint::mutex, then this mutex, then a session's mutex.
    std::mutex mutex;
    std::vector<std::weak_ptr<IMQTTSession>> sessions;
};
