/*
 * Turns publish targets into text keys and back, and keeps a mutex-guarded list of mappings in
 * step with subscribers registered elsewhere. Adding a mapping hands the add operation a
 * subscription whose callback passes each value to the event handler; removing one hands the
 * remove operation an identifier rebuilt from the same mapping. The list changes only after the
 * operation returns, so an operation that throws leaves its mapping's entry as it was.
 */
#include "mapping_manager.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <utility>

using tervik::pellum_sdk::Variant;

const char* payload_format_name(PayloadFormat format) {
    return format == PayloadFormat::Json ? "json" : "plain";
}

PayloadFormat parse_payload_format(const std::string& text) {
    if (text == "plain") {
        return PayloadFormat::Plain;
    }
    if (text == "json") {
        return PayloadFormat::Json;
    }
    // Quotes at most 64 characters of the input, so a huge value cannot bloat the message.
    throw std::invalid_argument("payload must be plain or json, not '" + text.substr(0, 64) + "'");
}

std::ostream& operator<<(std::ostream& os, const MQTTPublishTarget& target) {
    os << "{ topic = " << target.topic << ", qos = " << target.qos
       << ", retain = " << (target.retain ? 1 : 0);
    // Plain is left out of the text; a JSON target ends in ", payload = json }".
    if (target.payload != PayloadFormat::Plain) {
        os << ", payload = " << payload_format_name(target.payload);
    }
    return os << " }";
}

std::string to_mapping_key(const MQTTPublishTarget& target) {
    return std::to_string(target.qos) + ":" + (target.retain ? "1" : "0") + ":" + target.topic;
}

// "1:0:a:b" gives QoS 1, retain off and topic "a:b", since only the first two colons separate. The
// payload stays Plain because a key does not carry it; the real form is in Mapping::payload.
MQTTPublishTarget from_mapping_key(const std::string& key) {
    const auto first = key.find(':');
    const auto second = first == std::string::npos ? std::string::npos : key.find(':', first + 1);
    if (second == std::string::npos) {
        throw std::invalid_argument("not a mapping key: " + key);
    }
    MQTTPublishTarget target;
    target.qos = std::stoi(key.substr(0, first));
    target.retain = std::stoi(key.substr(first + 1, second - first - 1)) != 0;
    target.topic = key.substr(second + 1);
    return target;
}

MappingManagerImpl::MappingManagerImpl(const std::string& owner_, EventHandler&& event_handler_,
                                       AddOperation&& add_operation_,
                                       RemoveOperation&& remove_operation_)
    : owner(owner_), event_handler(std::move(event_handler_)),
      add_operation(std::move(add_operation_)), remove_operation(std::move(remove_operation_)) {}

// Add and remove both build the identifier here, so a removal names exactly what was registered.
SubscriptionIdentifier MappingManagerImpl::identifier_of(const Mapping& mapping) const {
    return SubscriptionIdentifier{owner, mapping.subscription, mapping.key};
}

void MappingManagerImpl::add_mapping(Mapping mapping) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool exists = std::any_of(mappings.begin(), mappings.end(),
                                    [&](const Mapping& m) { return m.key == mapping.key; });
    if (exists) {
        throw std::runtime_error("mapping " + mapping.key + " already exists.");
    }
    Subscription subscription;
    subscription.identifier = identifier_of(mapping);
    // Handler and mapping are captured by copy: a delivery needs neither the list nor `mutex`,
    // which add_mapping still holds if a value arrives during registration.
    subscription.callback = [handler = event_handler,
                             mapping](const Variant& value,
                                      std::chrono::system_clock::time_point timestamp) {
        handler(mapping, value, timestamp);
    };
    add_operation(subscription);
    mappings.push_back(std::move(mapping));
}

void MappingManagerImpl::remove_mapping(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find_if(mappings.begin(), mappings.end(),
                           [&](const Mapping& m) { return m.key == key; });
    if (it == mappings.end()) {
        return;
    }
    // Must precede the erase, which invalidates the iterator the identifier is built from.
    remove_operation(identifier_of(*it));
    mappings.erase(it);
}

void MappingManagerImpl::remove_all_mappings() {
    std::lock_guard<std::mutex> lock(mutex);
    // Each mapping leaves the list as soon as its subscriber is gone, so a failure part way
    // through leaves exactly the mappings that are still registered.
    while (!mappings.empty()) {
        remove_operation(identifier_of(mappings.front()));
        mappings.erase(mappings.begin());
    }
}

// Returns a copy, as a reference into the vector could dangle once the lock is released.
Mapping MappingManagerImpl::get_mapping(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& m : mappings) {
        if (m.key == key) {
            return m;
        }
    }
    throw std::runtime_error("mapping " + key + " not found");
}

bool MappingManagerImpl::mapping_exists(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(mappings.begin(), mappings.end(),
                       [&](const Mapping& m) { return m.key == key; });
}
