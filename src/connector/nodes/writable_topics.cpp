/*
 * Publishes sets of writable topic nodes to MQTT and recognises the messages that come back from
 * those publishes. watch() registers a write callback for a node; on_write() works out the target
 * topic, notes the payload if the subscription will receive it again, and publishes; is_echo()
 * later uses up that note. One mutex guards the handles, the notes and the stop flag, and is not
 * held during calls to the SDK or the connector. A registry keeps one object per subscription
 * path, and starting a new one stops its predecessor.
 */
#include "writable_topics.h"

#include "diagnostics.h"
#include "mqtt_connector.h"
#include "rate_limited_log.h"
#include "topic_filter.h"

#include <stdexcept>
#include <utility>
#include <vector>

using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::Variant;

namespace nodes::subscription {

// `filter` extracts the wildcard levels of a topic, and `name` puts them into the command topic.
struct WritableTopics::Template {
    TopicFilter filter;
    NameTemplate name;
};

namespace {

// At most 10 lines per 10 seconds about sets that could not be published.
bool write_log_allowed(std::size_t& suppressed) {
    // One limiter for the whole process, shared by the subscriptions.
    static RateLimitedLog log(10, std::chrono::seconds(10));
    return log.allow(suppressed);
}

struct Registry {
    std::mutex mutex; // leaf
    std::map<NodePath, std::shared_ptr<WritableTopics>> by_path;
};

Registry& registry() {
    static Registry* instance = new Registry; // never destroyed: callbacks may outlive main
    return *instance;
}

} // namespace

WritableTopics::WritableTopics(IMQTTLink* link_, NodePath path, const std::string& filter_,
                               int qos_, const std::string& command_template)
    : link(link_), subscription_path(std::move(path)), filter(filter_), qos(qos_) {
    // Without a template `command` stays null, and a set is published to the node's own topic.
    if (command_template.empty()) {
        return;
    }
    TopicFilter matched(MQTTConnector::shared_filter_topic(filter));
    NameTemplate name(command_template, matched.plus_count());
    // A template without placeholders is the final topic and is checked in full now. One with
    // placeholders is only searched for wildcards here; command_topic() checks each expanded
    // result.
    if (!name.has_placeholders()) {
        MQTTConnector::pub_topic_check(command_template);
    } else if (command_template.find_first_of("+#") != std::string::npos) {
        throw std::invalid_argument("Command topic not valid for publishing: '" +
                                    command_template + "'");
    }
    command = std::make_unique<Template>(Template{std::move(matched), std::move(name)});
}

// Defined here because the unique_ptr member needs the complete Template type to delete it.
WritableTopics::~WritableTopics() = default;

std::string WritableTopics::command_topic(const std::string& topic) const {
    if (!command) {
        return topic;
    }
    std::vector<std::string> levels;
    // Fills `levels` with the parts matched by the wildcards, which expand() needs next. The
    // exceptions thrown here end up in the log of on_write().
    if (!command->filter.matches(topic, &levels)) {
        throw std::invalid_argument("topic '" + topic + "' does not match the filter");
    }
    std::string result = command->name.expand(topic, levels);
    MQTTConnector::pub_topic_check(result);
    return result;
}

bool WritableTopics::is_echo(const std::string& topic, const Variant& value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = echoes.find(topic);
    if (it == echoes.end()) {
        return false;
    }
    auto& list = it->second;
    const auto now = std::chrono::steady_clock::now();
    // Notes are appended in the order of sending, so the expired ones are all at the front.
    while (!list.empty() && now - list.front().sent > ECHO_WINDOW) {
        list.pop_front();
    }
    bool echo = false;
    if (!list.empty()) {
        const std::string payload = to_mqtt_value(value);
        for (auto e = list.begin(); e != list.end(); ++e) {
            // With A, B and C noted, an incoming B removes A and B and leaves C. A payload sent
            // twice is noted twice, and each echo uses up one note.
            if (e->payload == payload) {
                // Those before it will not come back any more (they were sent earlier).
                list.erase(list.begin(), e + 1);
                echo = true;
                break;
            }
        }
    }
    // Empty lists are removed so that the map does not keep an entry for every topic ever written.
    if (list.empty()) {
        echoes.erase(it);
    }
    return echo;
}

void WritableTopics::watch(const NodePath& node_path, const std::string& topic) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The handle 0 reserves the path before the lock is released, so a second watch() of the
        // same node returns here and does not register twice.
        if (stopped || !handles.emplace(node_path, 0).second) {
            return;
        }
    }
    std::weak_ptr<WritableTopics> weak = shared_from_this();
    const std::uint64_t handle = link->responder().register_callback(
        node_path, [weak, topic](const NodePath&, const Variant& value) {
            if (auto self = weak.lock()) {
                self->on_write(topic, value);
            }
        });
    bool unregister = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // stop() may have run during the registration. It then saw the handle as 0 or not at all
        // and skipped it, so it must be unregistered here.
        unregister = stopped;
        handles[node_path] = handle;
    }
    if (unregister) {
        link->responder().unregister_callback(handle);
    }
}

void WritableTopics::stop() {
    std::map<NodePath, std::uint64_t> taken;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        taken.swap(handles);
        echoes.clear();
    }
    for (const auto& [path, handle] : taken) {
        // 0 marks a registration still in progress in watch(), which will notice `stopped` and
        // unregister it itself.
        if (handle != 0) {
            link->responder().unregister_callback(handle);
        }
    }
}

void WritableTopics::on_write(const std::string& topic, const Variant& value) {
    // Preset so that the log line has a topic to show even if command_topic() throws.
    std::string target_topic = topic;
    try {
        target_topic = command_topic(topic);
        auto connector = link->get_connector_by_path(link->to_connector_path(subscription_path));
        const bool echoed = connector->receives_own_publish(filter, target_topic);
        if (echoed) {
            // Noted before publishing, because the echo can arrive on the network thread before
            // publish() returns.
            std::lock_guard<std::mutex> lock(mutex);
            auto& list = echoes[target_topic];
            // At the limit the oldest note makes room for the new one.
            if (list.size() >= MAX_ECHOES_PER_TOPIC) {
                list.pop_front();
            }
            list.push_back(Echo{to_mqtt_value(value), std::chrono::steady_clock::now()});
        }
        connector->publish(MQTTPublishTarget{target_topic, qos, false}, value);
    } catch (const std::exception& e) {
        std::size_t suppressed = 0;
        if (write_log_allowed(suppressed)) {
            LOG_LINE(2, general_error_code(),
                     "set of the topic node of " << Variant(topic) << " below "
                                                 << subscription_path << " not published to "
                                                 << Variant(target_topic) << ": " << e
                                                 << (suppressed ? " (" + std::to_string(suppressed) +
                                                                      " similar lines suppressed)"
                                                                : std::string()));
        }
    }
}

std::shared_ptr<WritableTopics> start_writable_topics(IMQTTLink* link, const NodePath& path,
                                                      bool writable, const std::string& filter,
                                                      int qos, const std::string& command_template) {
    std::shared_ptr<WritableTopics> made;
    if (writable) {
        // Built before the registry is touched: if the constructor rejects the template, the
        // previous object stays in place and running.
        made = std::make_shared<WritableTopics>(link, path, filter, qos, command_template);
    }
    std::shared_ptr<WritableTopics> previous;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto& slot = r.by_path[path];
        previous = std::move(slot);
        slot = made;
        // The [] above has created an entry even if there is nothing to store. `slot` dangles
        // after the erase and must not be used again.
        if (!made) {
            r.by_path.erase(path);
        }
    }
    if (previous) {
        previous->stop();
    }
    return made;
}

void stop_writable_topics(const NodePath& subscription_path) {
    // The null link is not used, since nothing is constructed when `writable` is false.
    start_writable_topics(nullptr, subscription_path, false, {}, 0, {});
}

} // namespace nodes::subscription
