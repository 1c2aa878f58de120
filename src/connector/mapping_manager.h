#pragma once

#include "subscription_manager.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// What a mapping publishes for a DSA value: the value alone (to_mqtt_value), or a JSON object
// with the value and its DSA timestamp (to_mqtt_json_value).
enum class PayloadFormat { Plain, Json };

// "plain" / "json".
const char* payload_format_name(PayloadFormat format);
// "plain" or "json"; anything else throws std::invalid_argument naming both.
PayloadFormat parse_payload_format(const std::string& text);

// Where a mapping publishes: MQTT topic, QoS 0..2 and retain flag, and the payload form. The
// payload form is not part of the mapping key: one topic, QoS and retain flag is one mapping.
struct MQTTPublishTarget {
    std::string topic;
    int qos = 0;
    bool retain = false;
    PayloadFormat payload = PayloadFormat::Plain;
};

// "{ topic = <topic>, qos = <qos>, retain = <0|1> }"
std::ostream& operator<<(std::ostream& os, const MQTTPublishTarget& target);

// The mapping key "<qos>:<retain 1|0>:<topic>" (the topic unchanged, ':' included). It names a
// mapping within one connector and is the only place the publish target is kept.
std::string to_mapping_key(const MQTTPublishTarget& target);
// The target back from a key: QoS before the first ':', retain between the first and the
// second (non-zero is on), the topic after the second. Throws std::invalid_argument or
// std::out_of_range for a key that does not parse.
MQTTPublishTarget from_mapping_key(const std::string& key);

// One DSA node forwarded to one MQTT target.
struct Mapping {
    DSASubscription subscription;
    std::string key;
    PayloadFormat payload = PayloadFormat::Plain;
};

// The mappings of one connector, by key.
class MappingManager {
  public:
    virtual ~MappingManager() = default;
    // Throws std::runtime_error("mapping <key> already exists.") and whatever registering the
    // subscriber throws; the mapping is then not kept.
    virtual void add_mapping(Mapping mapping) = 0;
    // An unknown key is no failure.
    virtual void remove_mapping(const std::string& key) = 0;
    virtual void remove_all_mappings() = 0;
    // Throws std::runtime_error("mapping <key> not found").
    virtual Mapping get_mapping(const std::string& key) const = 0;
    virtual bool mapping_exists(const std::string& key) const = 0;
};

// Registers one subscriber per mapping with the link's SubscriptionManager; each DSA value of
// the mapping's node goes to the mapping event handler together with the mapping and the
// value's timestamp.
//
// Threads: called from the SDK executor (mapping nodes). The event handler runs on the thread
// that delivers DSA updates and never enters this registry.
// Lock order: `mutex` first, then SubscriptionManager::mutex (the add and remove operations run
// under it). The only other call under it is the event handler of a mapping just added, with
// the current value of its node (see SubscriptionManager::add_subscription); the handler takes
// only the connector's queue and state locks, which never wait for this one.
class MappingManagerImpl : public MappingManager {
  public:
    using EventHandler = std::function<void(const Mapping&, const tervik::pellum_sdk::Variant&,
                                            std::chrono::system_clock::time_point)>;
    using AddOperation = std::function<void(const Subscription&)>;
    using RemoveOperation = std::function<void(const SubscriptionIdentifier&)>;

    MappingManagerImpl(const std::string& owner, EventHandler&& event_handler,
                       AddOperation&& add_operation, RemoveOperation&& remove_operation);

    void add_mapping(Mapping mapping) override;
    void remove_mapping(const std::string& key) override;
    void remove_all_mappings() override;
    Mapping get_mapping(const std::string& key) const override;
    bool mapping_exists(const std::string& key) const override;

  private:
    SubscriptionIdentifier identifier_of(const Mapping& mapping) const;

    std::string owner;
    EventHandler event_handler;
    AddOperation add_operation;
    RemoveOperation remove_operation;
    std::vector<Mapping> mappings;
    mutable std::mutex mutex; // guards `mappings`; see the lock order above
};
