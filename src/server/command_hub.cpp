/*
 * Acts as the broker side for clients that subscribe to commands: it checks their filters, keeps
 * their sessions, and sends, queues and resends messages until they are acknowledged. A session
 * enters through attach(), which the subscribe, acknowledge and detach calls rely on to find its
 * state. A published message goes from publish() through the client's subscriptions to
 * deliver_locked(), which sends it, queues it or drops it. Each finished acknowledgement frees a
 * window slot, which fill_window_locked() refills from the queue. Functions ending in _locked
 * expect the caller to hold `mutex`, which guards the session table, the expiry index, the away
 * count and the retained store.
 */
#include "command_hub.h"

#include "diagnostics.h"
#include "rate_limited_log.h"
#include "topic_levels.h"

#include <algorithm>
#include <mosquitto.h>
#include <stdexcept>

using namespace vesk::mqtt;

namespace {

// Subscriptions one client may hold; a device needs a few.
constexpr std::size_t MAX_SUBSCRIPTIONS = 100;
// Retained commands one endpoint keeps.
constexpr std::size_t MAX_RETAINED = 100000;

bool holds_separator_or_wildcard(const std::string& text) {
    return text.find_first_of("+#/") != std::string::npos;
}

// An error from the library, such as an invalid filter, counts as no match.
bool matches(const std::string& filter, const std::string& topic) {
    bool result = false;
    return mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &result) ==
               MOSQ_ERR_SUCCESS &&
           result;
}

// The bytes of a PUBLISH on the wire (fixed header included).
std::uint64_t publish_size(const CommandHub::Message& message, std::uint8_t qos, bool v5) {
    // The parts are the two-byte topic length, the topic, a packet identifier above QoS 0, one
    // byte for an empty MQTT 5 property list, and the payload. A 10-byte topic with a 120-byte
    // payload at QoS 1 under MQTT 5 gives 2 + 10 + 2 + 1 + 120 = 135.
    const std::uint64_t body = 2 + message.topic.size() + (qos > 0 ? 2 : 0) + (v5 ? 1 : 0) +
                               (message.payload ? message.payload->size() : 0);
    std::uint64_t length_bytes = 1;
    // The remaining length takes one byte per 7 bits: a body of 127 needs one byte, 128 needs two,
    // 16384 needs three. The body of 135 above needs two, so the whole packet is 1 + 2 + 135 = 138
    // bytes.
    for (std::uint64_t m = 128; m <= body; m *= 128) {
        ++length_bytes;
    }
    return 1 + length_bytes + body;
}

} // namespace

CommandHub::CommandHub(Settings settings, std::shared_ptr<metrics::EndpointCounters> counters_)
    : config(std::move(settings)), counters(std::move(counters_)) {
    // Both settings are checked before the counters are touched, so a hub that fails to construct
    // does not mark commands as enabled.
    check_pattern(config.pattern);
    if (config.queue_limit < 1 || config.queue_limit > MAX_QUEUE_LIMIT) {
        throw std::invalid_argument("Command Queue must be 1 to " +
                                    std::to_string(MAX_QUEUE_LIMIT) + " messages, not " +
                                    std::to_string(config.queue_limit));
    }
    if (counters) {
        counters->commands_enabled.store(true, std::memory_order_relaxed);
    }
}

void CommandHub::check_pattern(const std::string& pattern) {
    // The pattern itself is not what clients are matched against, so a sample with "x" for both
    // placeholders is checked as a filter: cmd/%c/# becomes cmd/x/#. The size test comes before
    // the cast to int further down.
    const auto sample = expand(pattern, "x", "x");
    if (pattern.empty() || pattern.size() > 1024 || !sample ||
        mosquitto_sub_topic_check(sample->c_str()) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(pattern.data(), static_cast<int>(pattern.size())) !=
            MOSQ_ERR_SUCCESS) {
        throw std::invalid_argument("Command Topic must be a topic filter of at most 1024 bytes "
                                    "(%c: client id, %u: user name), such as cmd/%c/#, not '" +
                                    pattern.substr(0, 64) + "'");
    }
}

std::optional<std::string> CommandHub::expand(const std::string& pattern,
                                              const std::string& client_id,
                                              const std::string& user_name) {
    std::string out;
    out.reserve(pattern.size() + client_id.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A "%" before any other character, or at the end, is copied as it is. There is no escape:
        // "%%c" for client d1 gives "%d1", because the second "%" still starts a placeholder.
        if (pattern[i] == '%' && i + 1 < pattern.size() &&
            (pattern[i + 1] == 'c' || pattern[i + 1] == 'u')) {
            const std::string& value = pattern[i + 1] == 'c' ? client_id : user_name;
            // An id or name that would add levels or wildcards gets nothing.
            if (value.empty() || holds_separator_or_wildcard(value)) {
                return std::nullopt;
            }
            out += value;
            // Steps over the placeholder's letter; the loop steps over the "%".
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Compares level by level, and the order of the tests matters. With cmd/d1/# allowed, cmd/d1/+/set
// passes at the "#", cmd/+/set fails at the second level because "+" is wider than d1, and a bare
// "#" fails at the first.
bool CommandHub::filter_within(const std::string& filter, const std::string& allowed) {
    const auto f = split_topic_levels(filter);
    const auto a = split_topic_levels(allowed);
    for (std::size_t k = 0;; ++k) {
        if (k == a.size()) {
            // The allowed filter ended without "#", so the filter must end at the same level; a
            // longer one would reach deeper topics.
            return k == f.size();
        }
        if (a[k] == "#") {
            return true; // the rest, and the parent level itself
        }
        // The end of the filter is tested before f[k] is read here and below. It comes after the
        // "#" test, so that cmd/d1 is accepted under cmd/d1/#.
        if (k == f.size() || f[k] == "#") {
            return false;
        }
        if (a[k] == "+") {
            continue; // one level, whatever the filter has there but "#"
        }
        if (f[k] != a[k]) {
            return false; // another literal, or "+" where one literal is allowed
        }
    }
}

std::optional<std::string> CommandHub::allowed_locked(const std::string& client_id,
                                                      const std::string& user_name) const {
    // Without this, a pattern that does not use %c would give command topics to a client that has
    // no id.
    if (client_id.empty()) {
        return std::nullopt;
    }
    return expand(config.pattern, client_id, user_name);
}

void CommandHub::log_refused(const std::string& client_id, const std::string& filter) const {
    // Static, so all hubs in the process share one limit, and a client repeating a refused
    // SUBSCRIBE cannot flood the log.
    static RateLimitedLog log(10, std::chrono::seconds(10));
    std::size_t suppressed = 0;
    if (log.allow(suppressed)) {
        constexpr std::size_t shown = 200;
        LOG_LINE(3, general_error_code(),
                 "SUBSCRIBE of client '"
                     << client_id.substr(0, shown) << "' to '" << filter.substr(0, shown)
                     << (filter.size() > shown ? "...' (" + std::to_string(filter.size()) +
                                                     " bytes)"
                                               : std::string("'"))
                     << " refused at endpoint " << config.name
                     << ": not inside its command topics"
                     << (suppressed ? " (" + std::to_string(suppressed) +
                                          " similar lines suppressed)"
                                    : std::string()));
    }
}

bool CommandHub::prepare(const ClientInfo& client) {
    // Nothing else is changed here: the CONNECT may still be refused (a wrong password must not
    // wipe another device's kept commands). A clean start forgets at attach(), once accepted.
    if (client.client_id.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Sessions whose time is up go first, so that the answer does not promise a session that has
    // already ended.
    expire_locked(config.clock());
    return !client.clean_start && states.count(client.client_id) != 0;
}

// Removes a session together with its traces in `away` and `expiries`, which must stay in step
// with `states`. The iterator and any reference to the client are invalid afterwards. An away
// client must already be counted in `away`, or the decrement would be wrong.
void CommandHub::erase_locked(std::unordered_map<std::string, Client>::iterator it) {
    Client& client = it->second;
    if (counters) {
        metrics::add(counters->commands_dropped, client.inflight.size() + client.queue.size());
    }
    if (client.sink_id == nullptr) {
        --away;
    }
    if (client.expires_at) {
        // The index entry is found by time and id together, so it has to be removed while both can
        // still be read from the state.
        expiries.erase({*client.expires_at, it->first});
    }
    states.erase(it);
}

void CommandHub::expire_locked(Clock::time_point now) {
    // The set is sorted by time, so the loop stops at the first session that is still valid. A
    // session ending exactly now counts as expired.
    while (!expiries.empty() && expiries.begin()->first <= now) {
        const auto it = states.find(expiries.begin()->second);
        if (it == states.end()) {
            expiries.erase(expiries.begin()); // not expected: the entries follow the states
            continue;
        }
        // This also removes the first entry of `expiries`, which is what moves the loop forward.
        erase_locked(it);
    }
}

void CommandHub::expire() {
    std::lock_guard<std::mutex> lock(mutex);
    expire_locked(config.clock());
}

void CommandHub::set_session_expiry(const std::string& client_id, const ICommandSink* sink,
                                    std::uint32_t seconds) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = states.find(client_id);
    // The sink must be the one now connected, so a late DISCONNECT from a replaced connection
    // changes nothing. Null is refused because it would match the null sink_id of an away session.
    if (it == states.end() || it->second.sink_id != sink || sink == nullptr) {
        return;
    }
    it->second.session_expiry = seconds;
    it->second.persistent = seconds > 0;
}

void CommandHub::attach(const ClientInfo& info, const std::shared_ptr<ICommandSink>& sink) {
    if (info.client_id.empty() || !sink) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    expire_locked(config.clock());
    // Looked up after the expiry run, which may have erased this very entry.
    auto old = states.find(info.client_id);
    // Three cases: a clean start drops the old state, connected or away; an away session is taken
    // back; a session still held by another connection is taken over with its state, and that
    // connection's later detach() is ignored because its sink no longer matches.
    if (old != states.end() && info.clean_start) {
        erase_locked(old);
    } else if (old != states.end() && old->second.sink_id == nullptr) {
        // Back in time: kept, and no longer away.
        --away;
        if (old->second.expires_at) {
            expiries.erase({*old->second.expires_at, old->first});
            old->second.expires_at.reset();
        }
    }
    Client& client = states[info.client_id];
    // The weak pointer does not keep a closed session alive. The raw pointer beside it is used for
    // comparison, not for calls.
    client.sink = sink;
    client.sink_id = sink.get();
    client.user_name = info.user_name;
    client.v5 = info.v5;
    client.persistent = info.persistent;
    client.session_expiry = info.session_expiry;
    client.maximum_packet_size = info.maximum_packet_size;
    std::size_t window = info.v5 ? (info.receive_maximum == 0 ? 65535 : info.receive_maximum)
                                 : DEFAULT_WINDOW;
    // With a queue limit of 100, an MQTT 5 client that announced nothing gets min(65535, 100) =
    // 100 and a 3.1.1 client gets 20. The result fits 16 bits because the first value is at most
    // 65535, and it is at least 1 because the constructor refuses a limit of 0.
    client.window = static_cast<std::uint16_t>(std::min(window, config.queue_limit));
    // [MQTT-4.4.0-1]: unacknowledged PUBLISHes again with DUP, PUBRELs again, in their order.
    for (auto& [id, entry] : client.inflight) {
        // A released message has lost its payload at PUBREC, so it must not go through
        // send_locked(), which reads the payload.
        if (entry.released) {
            sink->add_send_packet(std::make_unique<PubackControlPacket>(
                id, info.v5, 0, ControlPacketType::PubRel));
        } else {
            // With dup set, send_locked() leaves `inflight` alone, so the map is not changed while
            // this loop walks it.
            send_locked(client, *sink, entry.message, entry.qos, false, id, true);
        }
    }
    // Comes after the resends, so older messages go out before queued ones.
    fill_window_locked(client);
}

void CommandHub::detach(const std::string& client_id, const ICommandSink* sink) {
    if (client_id.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = config.clock();
    expire_locked(now);
    auto it = states.find(client_id);
    if (it == states.end() || it->second.sink_id != sink) {
        return; // another connection took the client id over
    }
    Client& client = it->second;
    // From here deliver_locked() finds no sink: it queues QoS 1 and 2 and drops QoS 0.
    client.sink.reset();
    client.sink_id = nullptr;
    // Counted before the test below, because erase_locked() takes one off again for a client
    // without a sink. The count includes this session: the 100,000th away session is still kept,
    // the next one is dropped.
    ++away;
    // [MQTT-3.1.2-23]: a Session Expiry Interval of 0 ends the session with the connection.
    if (!client.persistent || client.session_expiry == 0 || away > MAX_KEPT_SESSIONS) {
        erase_locked(it);
        return;
    }
    // A session that never expires gets no entry in `expiries`, so the expiry run does not find
    // it.
    if (client.session_expiry != NEVER_EXPIRES) {
        client.expires_at = now + std::chrono::seconds(client.session_expiry);
        expiries.emplace(*client.expires_at, client_id);
    }
}

void CommandHub::subscribe(const ClientInfo& info, const std::shared_ptr<ICommandSink>& sink,
                           const SubscribeControlPacket& subscribe) {
    auto ack = std::make_unique<SubAckControlPacket>();
    ack->packet_identifier = subscribe.packet_identifier;
    ack->v5 = info.v5;
    // MQTT 5 has a code for "not authorized"; 3.1.1 knows just the one failure code.
    const auto refused = static_cast<QoSLevel>(info.v5 ? 0x87 : 0x80);
    // Held to the end, so a command published from another thread cannot slip in between the new
    // subscriptions, the SUBACK and the retained commands.
    std::lock_guard<std::mutex> lock(mutex);
    const auto allowed = allowed_locked(info.client_id, info.user_name);
    Client* client = nullptr;
    if (allowed) {
        auto it = states.find(info.client_id);
        // attach() made it; a connection without one (taken over meanwhile) subscribes to nothing
        if (it != states.end() && it->second.sink_id == sink.get()) {
            client = &it->second;
        }
    }
    std::vector<std::pair<std::string, std::uint8_t>> granted;
    std::size_t refusals = 0;
    for (const auto& filter : subscribe.topic_filters) {
        // One return code is added per filter, in the order of the request, since the client pairs
        // them by position. A null client also covers the case without command topics, so
        // `allowed` holds a value when it is read.
        if (client == nullptr || !filter_within(filter.topic, *allowed)) {
            ack->return_codes.push_back(refused);
            ++refusals;
            log_refused(info.client_id, filter.topic);
            continue;
        }
        // A filter the client already holds is not counted as new, so even at the limit its QoS
        // can be changed.
        if (client->subscriptions.count(filter.topic) == 0 &&
            client->subscriptions.size() >= MAX_SUBSCRIPTIONS) {
            // The MQTT 5 code means "quota exceeded", which tells the client that the filter
            // itself was permitted.
            ack->return_codes.push_back(static_cast<QoSLevel>(info.v5 ? 0x97 : 0x80));
            ++refusals;
            continue;
        }
        const auto qos = static_cast<std::uint8_t>(std::min(static_cast<int>(filter.qos), 2));
        client->subscriptions[filter.topic] = qos;
        granted.emplace_back(filter.topic, qos);
        ack->return_codes.push_back(static_cast<QoSLevel>(qos));
    }
    if (counters && refusals > 0) {
        metrics::add(counters->subscriptions_refused, refusals);
    }
    sink->add_send_packet(std::move(ack));
    if (client == nullptr) {
        return;
    }
    // Retained commands of the new filters, each once at the highest QoS granted for it. Only
    // topics that begin with a filter's literal part are looked at.
    std::map<std::string, std::uint8_t> due;
    for (const auto& [filter, qos] : granted) {
        const std::string prefix = filter.substr(0, filter.find_first_of("+#"));
        for (auto it = retained.lower_bound(prefix);
             it != retained.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            if (matches(filter, it->first)) {
                // A new entry starts at QoS 0. For a command retained at QoS 2, a filter granted 1
                // gives min(1, 2) = 1, and a second one granted 2 raises it to 2, so the command
                // goes out once, at 2.
                auto& q = due[it->first];
                q = std::max(q, std::min(qos, it->second.qos));
            }
        }
    }
    for (const auto& [topic, qos] : due) {
        // Goes through the normal delivery path, so retained commands obey the window, the queue
        // limit and the packet size limit too.
        deliver_locked(*client, retained.at(topic), qos, true);
    }
}

void CommandHub::unsubscribe(const ClientInfo& info, const std::shared_ptr<ICommandSink>& sink,
                             const SubscribeControlPacket& unsubscribe) {
    auto ack = std::make_unique<SubAckControlPacket>();
    ack->type = ControlPacketType::UnsubAck;
    ack->packet_identifier = unsubscribe.packet_identifier;
    ack->v5 = info.v5;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = states.find(info.client_id);
    Client* client = it != states.end() && it->second.sink_id == sink.get() ? &it->second : nullptr;
    for (const auto& filter : unsubscribe.topic_filters) {
        // Just the subscription is removed; messages already queued or in flight for it are still
        // delivered.
        const bool existed = client != nullptr && client->subscriptions.erase(filter.topic) > 0;
        // An MQTT 3.1.1 UNSUBACK carries no return codes.
        if (info.v5) {
            ack->return_codes.push_back(static_cast<QoSLevel>(existed ? 0x00 : 0x11));
        }
    }
    sink->add_send_packet(std::move(ack));
}

bool CommandHub::acknowledge(const std::string& client_id, ControlPacketType type,
                             std::uint16_t packet_id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = states.find(client_id);
    if (it == states.end()) {
        return true;
    }
    Client& client = it->second;
    auto entry = client.inflight.find(packet_id);
    if (entry == client.inflight.end()) {
        return true; // late or repeated: nothing waits for it
    }
    // A PUBCOMP that arrives before the PUBREC is not expected, because its entry is not yet
    // released.
    const bool expected = (type == ControlPacketType::PubAck && entry->second.qos == 1) ||
                          (type == ControlPacketType::PubRec && entry->second.qos == 2) ||
                          (type == ControlPacketType::PubComp && entry->second.qos == 2 &&
                           entry->second.released);
    if (type == ControlPacketType::PubRec && entry->second.qos == 2 && entry->second.released) {
        // A repeated PUBREC: the PUBREL is repeated.
        if (auto sink = client.sink.lock()) {
            sink->add_send_packet(std::make_unique<PubackControlPacket>(
                packet_id, client.v5, 0, ControlPacketType::PubRel));
        }
        return true;
    }
    if (!expected) {
        return false;
    }
    if (type == ControlPacketType::PubRec) {
        // The entry stays until PUBCOMP, so its identifier is not reused and it still takes up a
        // window slot.
        entry->second.released = true;
        entry->second.message.payload.reset(); // not sent again
        if (auto sink = client.sink.lock()) {
            sink->add_send_packet(std::make_unique<PubackControlPacket>(
                packet_id, client.v5, 0, ControlPacketType::PubRel));
        }
        return true;
    }
    // Reached by PUBACK for QoS 1 and PUBCOMP for QoS 2, so a message counts as delivered when its
    // handshake is complete. This frees the slot that the refill below uses.
    client.inflight.erase(entry);
    if (counters) {
        metrics::add(counters->commands_delivered);
    }
    fill_window_locked(client);
    return true;
}

void CommandHub::check_topic_for(const std::string& pattern, const std::string& client_id,
                                 const std::string& user_name, const std::string& topic) {
    if (topic.empty() || topic.size() > 65535 ||
        mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) !=
            MOSQ_ERR_SUCCESS) {
        throw std::invalid_argument("Topic must be a topic name (UTF-8, no + or #, at most "
                                    "65535 bytes), not '" +
                                    topic.substr(0, 64) + "'");
    }
    const auto allowed = expand(pattern, client_id, user_name);
    if (!allowed) {
        throw std::invalid_argument("client '" + client_id +
                                    "' has no command topics: its id or user name holds +, # "
                                    "or /, which the pattern " +
                                    pattern + " cannot take");
    }
    if (!matches(*allowed, topic)) {
        throw std::invalid_argument("Topic '" + topic.substr(0, 200) +
                                    "' is not one of the command topics of client '" +
                                    client_id + "' (" + *allowed + ")");
    }
}

void CommandHub::check_topic(const std::string& client_id, const std::string& topic) const {
    std::string user_name;
    // The hub knows a user name only from a session it holds, so a pattern with %u needs the
    // client's state. Without %u, a client that has never connected can be checked as well.
    if (config.pattern.find("%u") != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = states.find(client_id);
        if (it == states.end() || it->second.user_name.empty()) {
            throw std::invalid_argument(
                "client '" + client_id +
                "' has no command topics yet: the command topic pattern " + config.pattern +
                " needs its user name, which is known once it has connected with one");
        }
        user_name = it->second.user_name;
    }
    check_topic_for(config.pattern, client_id, user_name, topic);
}

void CommandHub::set_retained_listener(RetainedListener listener) {
    // Kept behind a shared pointer so that publish() can copy it under the lock and call it
    // afterwards, even if it is replaced meanwhile. An empty function becomes null, which turns
    // the calls off.
    auto shared =
        listener ? std::make_shared<const RetainedListener>(std::move(listener)) : nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    retained_listener = std::move(shared);
}

void CommandHub::restore_retained(Message message) {
    // An empty payload stands for a cleared topic, so there is nothing to restore.
    if (!message.payload || message.payload->empty()) {
        return;
    }
    message.qos = std::min<std::uint8_t>(message.qos, 2);
    message.retain = true;
    std::lock_guard<std::mutex> lock(mutex);
    // At the limit a new topic is left out without an error, while a topic already present is
    // still replaced.
    if (retained.size() < MAX_RETAINED || retained.count(message.topic) != 0) {
        retained[message.topic] = std::move(message);
    }
}

void CommandHub::publish(const std::string& client_id, Message message) {
    if (!message.payload) {
        // The code below reads the payload without testing the pointer, so a missing one becomes
        // an empty one.
        message.payload = std::make_shared<const std::vector<std::uint8_t>>();
    }
    message.qos = std::min<std::uint8_t>(message.qos, 2);
    std::shared_ptr<const RetainedListener> listener;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // When the retained store is full this throws, and the listener is then not told about a
        // command that was refused.
        publish_locked(client_id, message);
        if (message.retain) {
            listener = retained_listener;
        }
    }
    if (listener) {
        (*listener)(message); // outside the lock
    }
}

void CommandHub::publish_locked(const std::string& client_id, const Message& message) {
    // Done before the session lookup, so a retained command is kept even when the client is
    // unknown. An empty payload clears the topic and is then still delivered to a matching
    // subscriber.
    if (message.retain) {
        if (message.payload->empty()) {
            retained.erase(message.topic);
        } else if (retained.size() < MAX_RETAINED || retained.count(message.topic) != 0) {
            retained[message.topic] = message;
        } else {
            throw std::invalid_argument("the endpoint keeps " + std::to_string(MAX_RETAINED) +
                                        " retained commands already: send this one without "
                                        "Retain, or clear one (an empty retained payload)");
        }
    }
    if (counters) {
        metrics::add(counters->commands_sent);
    }
    if (!expiries.empty()) {
        // Runs before the lookup, so a message is not queued for a session that has already ended.
        expire_locked(config.clock());
    }
    auto it = states.find(client_id);
    if (it == states.end()) {
        return; // no session: nobody subscribed (a retained one waits above)
    }
    Client& client = it->second;
    // -1 means that no filter matched, which has to differ from a match granted at QoS 0.
    int qos = -1;
    for (const auto& [filter, granted] : client.subscriptions) {
        if (matches(filter, message.topic)) {
            qos = std::max<int>(qos, granted);
        }
    }
    if (qos < 0) {
        return;
    }
    // Overlapping filters lead to one copy: with grants of 0 and 2 and a message at QoS 1, it goes
    // out once at min(2, 1) = 1. The retain flag is off because this is a live message, not a
    // stored one sent on subscribing.
    deliver_locked(client, message, static_cast<std::uint8_t>(std::min<int>(qos, message.qos)),
                   false);
}

void CommandHub::forget(const std::string& client_id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = states.find(client_id);
    if (it != states.end()) {
        // This also works while the client is connected: its later detach() finds no state and
        // returns, and late acknowledgements are ignored.
        erase_locked(it);
    }
}

std::size_t CommandHub::clients() const {
    std::lock_guard<std::mutex> lock(mutex);
    return states.size();
}

void CommandHub::deliver_locked(Client& client, const Message& message, std::uint8_t qos,
                                bool retain) {
    // Tested before an identifier or a queue place is used, so a message that is too large does
    // not push out one that could be delivered.
    if (client.maximum_packet_size != 0 &&
        publish_size(message, qos, client.v5) > client.maximum_packet_size) {
        // [MQTT-3.1.2-25]: never sent to a client that announced it would not take it.
        if (counters) {
            metrics::add(counters->commands_dropped);
        }
        return;
    }
    auto sink = client.sink.lock();
    if (qos == 0) {
        // Not kept for an absent client, nor piled up behind a connection that reads nothing.
        if (!sink || sink->queued_packets() >= config.queue_limit) {
            if (counters) {
                metrics::add(counters->commands_dropped);
            }
            return;
        }
        send_locked(client, *sink, message, 0, retain, 0, false);
        if (counters) {
            metrics::add(counters->commands_delivered);
        }
        return;
    }
    // Sent at once only when nothing is queued; otherwise it would overtake older messages.
    if (sink && client.queue.empty() && client.inflight.size() < client.window) {
        send_locked(client, *sink, message, qos, retain, take_id_locked(client), false);
        return;
    }
    Message kept = message;
    // The queue stores the message and its QoS, so the retain flag for the later send has to
    // travel inside the message. The copy shares the payload bytes.
    kept.retain = retain;
    enqueue_locked(client, kept, qos);
}

void CommandHub::enqueue_locked(Client& client, const Message& message, std::uint8_t qos) {
    if (client.queue.size() >= config.queue_limit) {
        // The limit is at least 1, so a full queue has a front element to drop, and its size stays
        // at the limit after the new one is added.
        client.queue.pop_front();
        if (counters) {
            metrics::add(counters->commands_dropped);
        }
    }
    client.queue.emplace_back(message, qos);
    if (counters) {
        metrics::add(counters->commands_queued);
    }
}

void CommandHub::fill_window_locked(Client& client) {
    auto sink = client.sink.lock();
    if (!sink) {
        return;
    }
    while (!client.queue.empty() && client.inflight.size() < client.window) {
        // Moved out before pop_front() destroys the element.
        auto [message, qos] = std::move(client.queue.front());
        client.queue.pop_front();
        send_locked(client, *sink, message, qos, message.retain, take_id_locked(client), false);
    }
}

// The caller must have checked that `inflight` is below the window, which is at most 65535;
// otherwise the search might not end.
std::uint16_t CommandHub::take_id_locked(Client& client) {
    // The window is at most 65,535 - 1 entries below the identifier space: a free one exists.
    while (client.next_id == 0 || client.inflight.count(client.next_id) != 0) {
        ++client.next_id;
    }
    // After 65535 the 16-bit counter wraps to 0, which MQTT does not allow as an identifier. The
    // next call steps on to 1, or to 2 if 1 is still in flight.
    return client.next_id++;
}

// Builds the packet and, for a first send above QoS 0, records it in `inflight`. The payload must
// not be null: publish() fills in a missing one, and attach() does not send released entries
// through here.
void CommandHub::send_locked(Client& client, ICommandSink& sink, const Message& message,
                             std::uint8_t qos, bool retain, std::uint16_t id, bool dup) {
    auto packet = std::make_unique<PublishControlPacket>();
    packet->topic_name = message.topic;
    packet->payload = *message.payload;
    packet->qos = static_cast<QoSLevel>(qos);
    packet->retain = retain;
    packet->dup = dup;
    packet->packet_identifier = id;
    packet->v5 = client.v5;
    // QoS 0 gets no acknowledgement, and a resend already has its entry.
    if (qos > 0 && !dup) {
        Inflight entry;
        entry.message = message;
        entry.message.retain = false;
        entry.qos = qos;
        client.inflight[id] = std::move(entry);
    }
    // The caller's lock is still held, so even a very quick acknowledgement waits for it and then
    // finds the entry.
    sink.add_send_packet(std::move(packet));
}
