#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Exactly-once receipt: the packet identifiers of a client's QoS 2 PUBLISHes that were received
// and not yet released by its PUBREL. Made at a session's first QoS 2 PUBLISH (an idle or QoS 0/1
// session holds none). Thread-safe: publish listener answers arrive on any thread.
class Qos2Receipts {
  public:
    enum class Receipt {
        New,      // first sight: added as being written
        Writing,  // a resend while the first copy is still being written
        Recorded, // a resend after the value was written
        Full,     // no room for another identifier
    };

    Receipt receive(std::uint16_t id, std::size_t limit);
    // The value of `id` was written; its PUBREC may go out.
    void recorded(std::uint16_t id);
    // The write of `id` failed: a resend is written anew.
    void forget(std::uint16_t id);
    // PUBREL: removes `id`; false when it was not known.
    bool release(std::uint16_t id);
    bool empty() const;
    // Takes over the identifiers of `other` (a second connection of the same client).
    void merge(Qos2Receipts& other);

  private:
    mutable std::mutex mutex; // a leaf lock
    // Identifier and whether it is recorded. Few entries (the client's in-flight window): a
    // vector searched linearly is smaller and faster than a tree.
    std::vector<std::pair<std::uint16_t, bool>> entries;
};

// The receipts of persistent sessions (Clean Session 0; MQTT 5: Session Expiry Interval > 0)
// between their connections, by client identifier; one per endpoint. Thread-safe.
class SessionStore {
  public:
    // Sessions kept at most; beyond it the receipts of a closing session are dropped (logged).
    static constexpr std::size_t MAX_SESSIONS = 100000;

    void keep(const std::string& client_id, std::shared_ptr<Qos2Receipts> receipts);
    // The kept receipts of client_id (removed from the store), or null.
    std::shared_ptr<Qos2Receipts> take(const std::string& client_id);
    void drop(const std::string& client_id);

  private:
    std::mutex mutex; // a leaf lock
    std::unordered_map<std::string, std::shared_ptr<Qos2Receipts>> sessions;
};
