#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/types.h>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// One DSA node path watched at a DSA QoS.
struct DSASubscription {
    tervik::pellum_sdk::NodePath path;
    tervik::pellum_sdk::QoS qos = tervik::pellum_sdk::QoS::None;
};

// "None", "Volatile", "Durable", "Persistent"; "unknown" for other values.
const char* dsa_qos_name(tervik::pellum_sdk::QoS qos);
// "<path text> QoS <name>", for example "/data/t QoS Volatile".
std::ostream& operator<<(std::ostream& os, const DSASubscription& subscription);

// Names one subscriber of a path: the connector that owns it (`owner`, the connector node's path
// text) and its mapping key. The QoS is not part of the identity.
struct SubscriptionIdentifier {
    std::string owner;
    DSASubscription subscription;
    std::string key;

    // "<owner>(<key> -> <path> QoS <name>)"
    std::string to_string() const;
};

// `callback` gets each value with its DSA timestamp; a subscriber that needs the value's
// status as well ("ok", "stale", "disconnected") sets `status_callback`, which is then called
// instead.
struct Subscription {
    SubscriptionIdentifier identifier;
    std::function<void(const tervik::pellum_sdk::Variant&, std::chrono::system_clock::time_point)>
        callback;
    std::function<void(const tervik::pellum_sdk::Variant&, std::chrono::system_clock::time_point,
                       const std::string& status)>
        status_callback = nullptr;
};

// Shares one DSA subscription per node path among all mappings of all connectors: the path is
// subscribed once, at the highest QoS any subscriber asked for (the earliest among equals),
// subscribed again when that QoS changes, and unsubscribed when the last subscriber leaves.
//
// Threads: every operation may be called from any thread (in this link: the SDK executor).
// Lock order: `mutex` is taken after MappingManagerImpl::mutex; while it is held only the
// `subscribe` / `unsubscribe` operations run (they must take no lock of this system and must
// not call back into the manager). Subscriber callbacks run outside it, on a copy; the first
// value of a new subscriber runs inside add_subscription, so under whatever its caller holds
// (MappingManagerImpl::mutex).
// Values reach each subscriber in the order they came when updates and additions are made on
// one thread (in this link: the SDK executor).
class SubscriptionManager {
  public:
    using Operation = std::function<void(const DSASubscription&)>;

    SubscriptionManager(Operation&& subscribe, Operation&& unsubscribe);
    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    // Throws std::runtime_error("Duplicate subscription added: ...") for a known owner and key on
    // the path. When `subscribe` throws, the subscriber is not kept and the exception propagates.
    // A subscriber of a path whose value is known already (another subscriber got it) is handed
    // that value with its timestamp at once, before this returns and outside `mutex`: the broker
    // would not send it again. A failure of that first call is logged, not thrown.
    void add_subscription(const Subscription& subscription);
    // Throws std::runtime_error("Unknown subscription to be removed: ...").
    void remove_subscription(const SubscriptionIdentifier& identifier);
    // Hands `value` to every subscriber of `path`, in the order they were added. Every
    // subscriber is called even when one throws; the first exception is then rethrown.
    // Throws std::runtime_error("Unknown path for subscription to be updated: ...") for a path
    // without subscribers.
    //
    // With a `timestamp`, a subscriber is not handed a value again that it got last time with the
    // same timestamp: the broker sends the current value anew after every re-subscription (each
    // reconnect), and a mapping must not publish it again. Subscribers get the timestamp, or the
    // current time without one.
    void subscribe_callback(
        const tervik::pellum_sdk::NodePath& path, const tervik::pellum_sdk::Variant& value,
        std::optional<std::chrono::system_clock::time_point> timestamp = std::nullopt,
        const std::string& status = "ok");
    // Subscribes every path again at its effective QoS (after the link reconnected).
    void resubscribe_all();

  private:
    Operation subscribe;
    Operation unsubscribe;
    // What one subscriber was handed last, with its timestamp.
    struct Delivered {
        tervik::pellum_sdk::Variant value;
        std::chrono::system_clock::time_point timestamp;
        std::string status;
    };
    static std::string delivered_key(const SubscriptionIdentifier& identifier);

    std::map<tervik::pellum_sdk::NodePath, std::vector<Subscription>> subscriptions;
    std::map<std::string, Delivered> delivered; // by delivered_key
    // The last value of each subscribed path, for subscribers that come later.
    std::map<tervik::pellum_sdk::NodePath, Delivered> current;
    std::mutex mutex; // guards the three maps; see the lock order above
};
