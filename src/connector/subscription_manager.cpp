/*
 * Lets many subscribers share one subscription per node path and fans arriving values out to them.
 * One mutex keeps three maps in step: the subscribers of a path, its newest value, and what a
 * subscriber was handed last. Adding or removing a subscriber changes the list and calls the
 * operations when a path appears, vanishes or its largest QoS moves. Values enter through
 * subscribe_callback, which picks the receivers under the lock and calls them after releasing it.
 * A path must be added before its first value arrives, since a value for an unlisted path throws.
 */
#include "subscription_manager.h"

#include "diagnostics.h"

#include <exception>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::QoS;
using tervik::pellum_sdk::Variant;

namespace {

// The path is not compared: callers search a list that was already looked up by path.
bool same_subscriber(const SubscriptionIdentifier& a, const SubscriptionIdentifier& b) {
    return a.owner == b.owner && a.key == b.key;
}

// The subscription whose QoS counts for the path: the largest, the earliest among equals.
const Subscription& effective(const std::vector<Subscription>& list) {
    // The list must not be empty, as front() would be undefined. The map keeps to this by dropping
    // a path together with its last subscriber.
    const Subscription* best = &list.front();
    for (const auto& s : list) {
        // Strictly greater, so a tie keeps the earlier entry: with numeric levels 1, 2, 2 the
        // second entry wins.
        if (static_cast<int>(s.identifier.subscription.qos) >
            static_cast<int>(best->identifier.subscription.qos)) {
            best = &s;
        }
    }
    return *best;
}

} // namespace

const char* dsa_qos_name(QoS qos) {
    switch (qos) {
    case QoS::None:
        return "None";
    case QoS::Volatile:
        return "Volatile";
    case QoS::Durable:
        return "Durable";
    case QoS::Persistent:
        return "Persistent";
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& os, const DSASubscription& subscription) {
    return os << subscription.path.to_string() << " QoS " << dsa_qos_name(subscription.qos);
}

std::string SubscriptionIdentifier::to_string() const {
    std::ostringstream os;
    os << owner << "(" << key << " -> " << subscription << ")";
    return os.str();
}

SubscriptionManager::SubscriptionManager(Operation&& subscribe_op, Operation&& unsubscribe_op)
    : subscribe(std::move(subscribe_op)), unsubscribe(std::move(unsubscribe_op)) {}

void SubscriptionManager::add_subscription(const Subscription& s) {
    const NodePath& path = s.identifier.subscription.path;
    std::optional<Delivered> initial;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = subscriptions.find(path);
        if (it == subscriptions.end()) {
            // The entry goes in first and comes out again when subscribe throws. Otherwise the
            // path would look subscribed and the next add would not try the operation again.
            it = subscriptions.emplace(path, std::vector<Subscription>{s}).first;
            try {
                subscribe(s.identifier.subscription);
            } catch (...) {
                subscriptions.erase(it);
                throw;
            }
            // A new path has no entry in current, so its first subscriber waits for the first
            // value to arrive.
            return;
        }
        auto& list = it->second;
        for (const auto& existing : list) {
            // The QoS plays no part here: the same owner and key at another QoS is still a
            // duplicate and must be removed before it is added again.
            if (same_subscriber(existing.identifier, s.identifier)) {
                throw std::runtime_error("Duplicate subscription added: " +
                                         s.identifier.to_string());
            }
        }
        // Copied before push_back, which may reallocate the list and would also count the
        // newcomer.
        const QoS before = effective(list).identifier.subscription.qos;
        list.push_back(s);
        // With level 1 in place, adding level 2 subscribes again at 2, while adding level 1 or 0
        // makes no call.
        if (static_cast<int>(before) < static_cast<int>(s.identifier.subscription.qos)) {
            try {
                subscribe(s.identifier.subscription);
            } catch (...) {
                // The newcomer is still the last element because the mutex is held throughout.
                list.pop_back();
                throw;
            }
        }
        // The path is subscribed already, so the broker sends its value to nobody again (a
        // re-subscription at a higher QoS keeps the sid, and the broker resends nothing then):
        // the newcomer starts with the value the others have.
        if (auto value = current.find(path); value != current.end()) {
            initial = value->second;
            // Recorded as delivered too, so subscribe_callback skips this subscriber when the same
            // value comes again with the same timestamp.
            delivered[delivered_key(s.identifier)] = value->second;
        }
    }
    // The lock is released by now: std::mutex is not recursive, so a callback that calls the
    // manager would deadlock under it.
    if (initial && (s.callback || s.status_callback)) {
        try {
            if (s.status_callback) {
                s.status_callback(initial->value, initial->timestamp, initial->status);
            } else {
                s.callback(initial->value, initial->timestamp);
            }
        } catch (const std::exception& e) {
            LOG_LINE(3, general_error_code(),
                     "current value for " << s.identifier.to_string() << " failed: " << e);
        }
    }
}

void SubscriptionManager::remove_subscription(const SubscriptionIdentifier& id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = subscriptions.find(id.subscription.path);
    if (it != subscriptions.end()) {
        auto& list = it->second;
        for (auto s = list.begin(); s != list.end(); ++s) {
            if (!same_subscriber(s->identifier, id)) {
                continue;
            }
            // The stored QoS counts, not the one in id, and it must be read before erase
            // invalidates the iterator.
            const QoS removed_qos = s->identifier.subscription.qos;
            // Forgotten so that the same owner and key, when added again later, is not refused a
            // value as a repeat.
            delivered.erase(delivered_key(s->identifier));
            list.erase(s);
            if (list.empty()) {
                // This also destroys the list, so neither it nor the iterators may be used from
                // here on.
                subscriptions.erase(it);
                current.erase(id.subscription.path);
                unsubscribe(id.subscription);
                return;
            }
            const DSASubscription now = effective(list).identifier.subscription;
            // Removing level 2 beside level 1 subscribes again at 1. Removing one of two
            // subscribers at level 2 makes no call.
            if (static_cast<int>(now.qos) < static_cast<int>(removed_qos)) {
                subscribe(now);
            }
            return;
        }
    }
    throw std::runtime_error("Unknown subscription to be removed: " + id.to_string());
}

std::string SubscriptionManager::delivered_key(const SubscriptionIdentifier& identifier) {
    std::string key = identifier.subscription.path.to_string();
    // The NUL keeps the parts apart: without it, owner "ab" with key "c" and owner "a" with key
    // "bc" would give the same key.
    key += '\0';
    key += identifier.owner;
    key += '\0';
    key += identifier.key;
    return key;
}

void SubscriptionManager::subscribe_callback(
    const NodePath& path, const Variant& value,
    std::optional<std::chrono::system_clock::time_point> timestamp, const std::string& status) {
    // Copies of the functions, so they stay valid when a subscriber is removed between the unlock
    // and its call.
    std::vector<std::pair<decltype(Subscription::callback), decltype(Subscription::status_callback)>>
        callbacks;
    const auto at = timestamp.value_or(std::chrono::system_clock::now());
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = subscriptions.find(path);
        if (it == subscriptions.end()) {
            std::ostringstream text;
            text << "Unknown path for subscription to be updated: " << path;
            throw std::runtime_error(text.str());
        }
        // Stored even when the subscribers below skip the value as a repeat, so a later one starts
        // from the newest state.
        current[path] = Delivered{value, at, status};
        for (const auto& s : it->second) {
            // Without a timestamp nothing is compared or recorded, so equal values are handed on
            // each time. With one, the value 5 stamped 10:00 and sent twice goes out once, but 5
            // stamped 10:01 goes out again.
            if (timestamp) {
                const std::string key = delivered_key(s.identifier);
                auto last = delivered.find(key);
                // A subscriber without status sees a change of status alone as no news.
                if (last != delivered.end() && last->second.timestamp == *timestamp &&
                    last->second.value == value &&
                    (!s.status_callback || last->second.status == status)) {
                    continue; // the same value again, as after a reconnect
                }
                delivered[key] = Delivered{value, *timestamp, status};
            }
            callbacks.emplace_back(s.status_callback ? nullptr : s.callback, s.status_callback);
        }
    }
    // One subscriber that fails (say, a connector without connection) must not keep the value
    // from the others.
    std::exception_ptr first_failure;
    for (const auto& subscriber : callbacks) {
        try {
            if (subscriber.second) {
                subscriber.second(value, at, status);
            } else {
                subscriber.first(value, at);
            }
        } catch (const std::exception& e) {
            if (!first_failure) {
                // Kept until the loop ends. Later failures are logged because one exception alone
                // can be rethrown.
                first_failure = std::current_exception();
            } else {
                LOG_LINE(3, general_error_code(), "subscription update failed: " << e);
            }
        }
    }
    if (first_failure) {
        std::rethrow_exception(first_failure);
    }
}

// Leaves current and delivered untouched, which lets subscribe_callback recognise the values that
// the broker sends again.
void SubscriptionManager::resubscribe_all() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [path, list] : subscriptions) {
        subscribe(effective(list).identifier.subscription);
    }
}
