#pragma once

#include "metrics.h"
#include "mqtt_control_packet.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Where a command hub writes packets: the session of a connected client. add_send_packet only
// queues (takes the session's own mutex) and may be called from any thread.
class ICommandSink {
  public:
    virtual ~ICommandSink() = default;
    virtual void add_send_packet(std::unique_ptr<vesk::mqtt::ControlPacket> packet) = 0;
    // Packets queued on the connection and not yet written to its socket.
    virtual std::size_t queued_packets() const = 0;
};

// Commands from DSA to the clients of one endpoint: the broker half of an endpoint that lets its
// clients subscribe. One per endpoint with commands on; shared by the endpoint's sessions (which
// report subscriptions, acknowledgements, connects and closes) and the endpoint's DSA nodes
// (which publish).
//
// A client may subscribe only to filters inside its command topics: the endpoint's pattern with
// "%c" replaced by the client id and "%u" by the user name. A client id or user name that holds
// "+", "#" or "/" (or is empty where the pattern needs it) gets no command topics.
//
// Delivery is that of a broker: QoS 0, 1 and 2 with packet identifiers, an in-flight window per
// client (its Receive Maximum under MQTT 5, 20 under 3.1.1, and never more than the queue
// setting), the rest waits in a queue of at most `queue_limit` messages (the oldest is dropped
// and counted). A kept session (Clean Session 0; MQTT 5: Session Expiry Interval > 0) keeps its
// subscriptions, its unacknowledged messages (resent with DUP at the next connection) and its
// queue while the client is away, for at most its Session Expiry Interval (MQTT 5; 3.1.1 and
// 0xFFFFFFFF: until the bound on kept sessions drops it); an expired session goes with its
// messages, which are counted as dropped. Retained commands are kept per topic and sent when a
// client subscribes to a filter that matches them.
//
// Thread-safe. Lock order: `mutex` is taken first, then a sink's own mutex (add_send_packet is
// called under it); nothing else is called under it (the retained listener is called after it
// is released). Sessions call in without holding their own mutex.
class CommandHub {
  public:
    static constexpr const char* DEFAULT_PATTERN = "cmd/%c/#";
    static constexpr std::size_t DEFAULT_QUEUE_LIMIT = 100;
    static constexpr std::size_t MAX_QUEUE_LIMIT = 100000;
    // In-flight window of an MQTT 3.1.1 client (which cannot announce one).
    static constexpr std::uint16_t DEFAULT_WINDOW = 20;
    // Sessions of absent clients kept at most; beyond it a closing session's state is dropped.
    static constexpr std::size_t MAX_KEPT_SESSIONS = 100000;
    // A session expiry interval that never ends.
    static constexpr std::uint32_t NEVER_EXPIRES = 0xFFFFFFFF;

    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::string pattern = DEFAULT_PATTERN;
        std::size_t queue_limit = DEFAULT_QUEUE_LIMIT;
        std::string name; // the endpoint, for log lines
        std::function<Clock::time_point()> clock = Clock::now; // tests set their own
    };

    struct Message {
        std::string topic;
        std::shared_ptr<const std::vector<std::uint8_t>> payload;
        std::uint8_t qos = 0;
        bool retain = false;
    };

    // What a client announced in its CONNECT.
    struct ClientInfo {
        std::string client_id; // empty: a client without an id of its own (no command topics)
        std::string user_name;
        bool v5 = false;
        std::uint16_t receive_maximum = 0; // MQTT 5; 0: not announced (65,535)
        std::uint32_t maximum_packet_size = 0; // MQTT 5; 0: no limit
        bool persistent = false;
        bool clean_start = true;
        // Seconds a kept session outlives its connection: the MQTT 5 Session Expiry Interval;
        // NEVER_EXPIRES for an MQTT 3.1.1 session without Clean Session.
        std::uint32_t session_expiry = NEVER_EXPIRES;
    };

    CommandHub(Settings settings, std::shared_ptr<metrics::EndpointCounters> counters);
    CommandHub(const CommandHub&) = delete;
    CommandHub& operator=(const CommandHub&) = delete;

    // Throws std::invalid_argument when `pattern` is no valid topic filter, or with the
    // placeholders replaced by "x" would not be one.
    static void check_pattern(const std::string& pattern);
    // The pattern for one client, or nothing when it has no command topics.
    static std::optional<std::string> expand(const std::string& pattern,
                                             const std::string& client_id,
                                             const std::string& user_name);
    // Throws std::invalid_argument with a text for the operator when `topic` is no topic name or
    // not inside `pattern` for the client id and user name.
    static void check_topic_for(const std::string& pattern, const std::string& client_id,
                                const std::string& user_name, const std::string& topic);
    // True when every topic `filter` matches is matched by `allowed` as well (both valid filters).
    static bool filter_within(const std::string& filter, const std::string& allowed);

    const Settings& settings() const { return config; }

    // ---- the sessions' side ----

    // At a CONNECT (not yet accepted): true when a kept session exists and the client does not
    // start clean (Session Present). Changes nothing.
    bool prepare(const ClientInfo& client);
    // The CONNACK was queued on `sink`: a clean start forgets what was kept for the client;
    // otherwise messages unacknowledged from the last connection go out again (DUP), then the
    // queue, up to the window.
    void attach(const ClientInfo& client, const std::shared_ptr<ICommandSink>& sink);
    // The connection of `sink` ended: the state is kept for a kept session, dropped otherwise.
    void detach(const std::string& client_id, const ICommandSink* sink);
    // MQTT 5 DISCONNECT with a Session Expiry Interval: the session lives that long once the
    // connection of `sink` ends (0: not kept).
    void set_session_expiry(const std::string& client_id, const ICommandSink* sink,
                            std::uint32_t seconds);
    // Drops the kept sessions whose expiry interval has passed. Every call into the hub does it
    // too; the endpoint calls this now and then so that idle hubs free them as well.
    void expire();
    // SUBSCRIBE: the SUBACK is queued on `sink`, then the retained commands the new filters match.
    void subscribe(const ClientInfo& client, const std::shared_ptr<ICommandSink>& sink,
                   const vesk::mqtt::SubscribeControlPacket& subscribe);
    // UNSUBSCRIBE: the UNSUBACK is queued on `sink`.
    void unsubscribe(const ClientInfo& client, const std::shared_ptr<ICommandSink>& sink,
                     const vesk::mqtt::SubscribeControlPacket& unsubscribe);
    // PUBACK, PUBREC or PUBCOMP of the client. False for an acknowledgement of a kind the
    // identifier does not wait for (a protocol error the caller may close for); an unknown
    // identifier is ignored (true).
    bool acknowledge(const std::string& client_id, vesk::mqtt::ControlPacketType type,
                     std::uint16_t packet_id);

    // ---- the DSA side ----

    // Throws std::invalid_argument with a text for the operator when `topic` is no topic name or
    // not one of the client's command topics.
    void check_topic(const std::string& client_id, const std::string& topic) const;
    // Publishes to `client_id` (check_topic first). A retained message is kept for its topic
    // (an empty payload clears it) whether or not the client is there.
    void publish(const std::string& client_id, Message message);

    // Called with every retained command published (an empty payload: its topic was cleared),
    // after the hub's lock is released; the endpoint stores them so that they outlive a restart.
    using RetainedListener = std::function<void(const Message&)>;
    void set_retained_listener(RetainedListener listener);
    // A retained command kept from before a restart (the listener is not called).
    void restore_retained(Message message);

    // The client was removed: what was kept for it goes (its connections are closed apart).
    void forget(const std::string& client_id);

    // Clients whose state is kept (connected or away), for tests.
    std::size_t clients() const;

  private:
    struct Inflight {
        Message message;
        std::uint8_t qos = 0;
        bool released = false; // QoS 2: PUBREC received, PUBREL sent, waiting for PUBCOMP
    };
    struct Client {
        std::weak_ptr<ICommandSink> sink;
        const ICommandSink* sink_id = nullptr; // the connected sink, null while away
        std::string user_name;
        bool v5 = false;
        bool persistent = false;
        std::uint32_t session_expiry = NEVER_EXPIRES;
        std::optional<Clock::time_point> expires_at; // while away with a finite expiry
        std::uint16_t window = DEFAULT_WINDOW;
        std::uint32_t maximum_packet_size = 0;
        std::map<std::string, std::uint8_t> subscriptions; // filter -> granted QoS
        std::map<std::uint16_t, Inflight> inflight;
        std::deque<std::pair<Message, std::uint8_t>> queue; // message, QoS to deliver with
        std::uint16_t next_id = 1;
    };

    std::optional<std::string> allowed_locked(const std::string& client_id,
                                              const std::string& user_name) const;
    // Sends or queues one message at `qos` to a client.
    void deliver_locked(Client& client, const Message& message, std::uint8_t qos, bool retain);
    void send_locked(Client& client, ICommandSink& sink, const Message& message, std::uint8_t qos,
                     bool retain, std::uint16_t id, bool dup);
    void fill_window_locked(Client& client);
    void enqueue_locked(Client& client, const Message& message, std::uint8_t qos);
    void publish_locked(const std::string& client_id, const Message& message);
    std::uint16_t take_id_locked(Client& client);
    // Drops what was kept for a client (its messages counted as dropped).
    void erase_locked(std::unordered_map<std::string, Client>::iterator it);
    void expire_locked(Clock::time_point now);
    void log_refused(const std::string& client_id, const std::string& filter) const;

    const Settings config;
    const std::shared_ptr<metrics::EndpointCounters> counters; // may be empty
    mutable std::mutex mutex; // guards the fields below; taken before a sink's mutex
    std::unordered_map<std::string, Client> states;
    std::map<std::string, Message> retained; // by topic
    std::set<std::pair<Clock::time_point, std::string>> expiries; // of away sessions, by time
    std::size_t away = 0; // kept sessions whose client is away
    std::shared_ptr<const RetainedListener> retained_listener;
};
