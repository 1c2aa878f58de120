#pragma once

#include "nodes.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pellum_sdk/node_path.h>
#include <pellum_sdk/variant.h>
#include <string>

// The writable topic nodes of one subscription (option Writable): a DSA set of a topic node
// publishes the new value, as its plain payload (see to_mqtt_value), with the subscription's
// QoS and without retain, to the node's own topic or to the command topic made from a template
// ("{topic}" the node's topic, "{1}", "{2}"... the levels matched by the filter's "+").
//
// The published value is not handed to the node a second time when the broker sends it back:
// under MQTT 5 the subscription carries no-local; otherwise (MQTT 3.1.1, shared subscriptions)
// the next message on that topic with the same payload, within ECHO_WINDOW, is taken as the
// echo and dropped (the node holds the value already).
//
// Threads: watch() and is_echo() run on the connector's network loop, the write callbacks on
// the SDK executor, stop() on the SDK executor. Lock order: `mutex` is a leaf; the SDK's
// register_callback / unregister_callback and the connector's publish run outside it.
namespace nodes::subscription {

class WritableTopics : public std::enable_shared_from_this<WritableTopics> {
  public:
    static constexpr std::chrono::seconds ECHO_WINDOW{10};
    static constexpr std::size_t MAX_ECHOES_PER_TOPIC = 64;

    // Throws std::invalid_argument for a template that does not fit the filter (an unknown or
    // unclosed placeholder, "{n}" beyond the filter's "+" count, a fixed command topic that is
    // not valid for publishing).
    WritableTopics(IMQTTLink* link, tervik::pellum_sdk::NodePath subscription_path,
                   const std::string& filter, int qos, const std::string& command_template);
    ~WritableTopics();
    WritableTopics(const WritableTopics&) = delete;
    WritableTopics& operator=(const WritableTopics&) = delete;

    // The topic a set of the node of `topic` publishes to. Throws std::invalid_argument when the
    // result is not a topic valid for publishing.
    std::string command_topic(const std::string& topic) const;
    // Whether a message is the echo of a set published from here; an echo is consumed.
    bool is_echo(const std::string& topic, const tervik::pellum_sdk::Variant& value);
    // A set of `node_path` (the node of `topic`) publishes from now on; once per node.
    void watch(const tervik::pellum_sdk::NodePath& node_path, const std::string& topic);
    // Ends every write callback; later sets change the node only.
    void stop();

  private:
    struct Template;
    struct Echo {
        std::string payload;
        std::chrono::steady_clock::time_point sent;
    };
    void on_write(const std::string& topic, const tervik::pellum_sdk::Variant& value);

    IMQTTLink* link;
    const tervik::pellum_sdk::NodePath subscription_path;
    const std::string filter;
    const int qos;
    std::unique_ptr<Template> command;

    std::mutex mutex; // leaf; guards the fields below
    std::map<tervik::pellum_sdk::NodePath, std::uint64_t> handles; // 0: being registered
    std::map<std::string, std::deque<Echo>> echoes;                // by published topic
    bool stopped = false;
};

// The writable topics of the subscription at `subscription_path`, replacing (and stopping) an
// earlier one; null when `writable` is false (an earlier one is stopped all the same).
std::shared_ptr<WritableTopics> start_writable_topics(IMQTTLink* link,
                                                      const tervik::pellum_sdk::NodePath& path,
                                                      bool writable, const std::string& filter,
                                                      int qos, const std::string& command_template);
// Stops and forgets the writable topics of a removed subscription (none: nothing happens).
void stop_writable_topics(const tervik::pellum_sdk::NodePath& subscription_path);

} // namespace nodes::subscription
