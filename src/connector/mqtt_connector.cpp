#include "mqtt_connector.h"

#include "diagnostics.h"
#include "payload.h"
#include "rate_limited_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mqtt_protocol.h>
#include <mutex>
#include <optional>
#include <ostream>
#include <pellum_sdk/crypto.h>
#include <pellum_sdk/json.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>

using tervik::pellum_sdk::Variant;

namespace {

constexpr const char* TAG = "MQTTConnector";
constexpr std::initializer_list<int> PUBLISH_LISTED = {
    MOSQ_ERR_INVAL, MOSQ_ERR_NOMEM, MOSQ_ERR_NO_CONN, MOSQ_ERR_PROTOCOL, MOSQ_ERR_PAYLOAD_SIZE};
// How long a destroyed connector waits for its DISCONNECT to be sent.
constexpr std::chrono::seconds DISCONNECT_GRACE{2};
// How long disconnect() lets UNSUBACKs of just sent UNSUBSCRIBEs and PUBACKs / PUBCOMPs of just
// sent publishes arrive first: closing a socket with unread data makes the kernel reset the
// connection, and the broker may then lose the DISCONNECT and publish the last will (Remove
// unsubscribes right before it disconnects; a Sparkplug host publishes its STATE).
constexpr std::chrono::seconds UNSUBACK_GRACE{1};

std::error_code connection_refused_code() { return {111, std::generic_category()}; }
std::error_code not_connected_code() { return {107, std::generic_category()}; }

// Workers that outlived their connector; MosquittoSDK waits for them before it cleans up.
struct DetachedWorkers {
    std::mutex mutex; // leaf
    std::condition_variable cv;
    int count = 0;
};

DetachedWorkers& detached_workers() {
    // Never destroyed: a detached worker may still be returning when the process exits.
    static DetachedWorkers* workers = new DetachedWorkers;
    return *workers;
}

// Streams a context writer, so one text serves the trace and the error.
struct Context {
    const std::function<void(std::ostream&)>& write;

    // A hidden friend, so that it does not hide the global printers inside this namespace.
    friend std::ostream& operator<<(std::ostream& os, const Context& context) {
        context.write(os);
        return os;
    }
};

} // namespace

void check_mosquitto_result(int rc, const std::function<void(std::ostream&)>& context,
                            std::initializer_list<int> listed_codes) {
    const int saved_errno = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
        return;
    }
    std::ostringstream text;
    if (context) {
        context(text);
    }
    errno = saved_errno; // the library's text for MOSQ_ERR_ERRNO reads it
    text << " failed: " << ::mosquitto_strerror(rc);
    bool listed = false;
    for (int code : listed_codes) {
        listed = listed || code == rc;
    }
    if (!listed) {
        text << ", unexpected return code: " << rc;
        throw std::logic_error(text.str());
    }
    switch (rc) {
    case MOSQ_ERR_INVAL:
        throw std::invalid_argument(text.str());
    case MOSQ_ERR_ERRNO:
        throw std::system_error(saved_errno, std::system_category(), text.str());
    default:
        throw std::logic_error(text.str());
    }
}

std::string to_dsa_time_text(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto total = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(total / 1000);
    auto millis = static_cast<int>(total % 1000);
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec, millis);
    return text;
}

std::string to_mqtt_json_value(const Variant& value, std::chrono::system_clock::time_point ts) {
    // Written by hand for the key order: value first, as operators read it.
    return "{\"value\":" + tervik::pellum_sdk::json::to_json_string(value, false) + ",\"ts\":\"" +
           to_dsa_time_text(ts) + "\"}";
}

std::string to_mqtt_payload(PayloadFormat format, const Variant& value,
                            std::chrono::system_clock::time_point ts) {
    return format == PayloadFormat::Json ? to_mqtt_json_value(value, ts) : to_mqtt_value(value);
}

std::string to_mqtt_value(const Variant& value) {
    using Type = Variant::VariantType;
    switch (value.get_type()) {
    case Type::Null:
        return {};
    case Type::String:
        if (tervik::pellum_sdk::is_dsa_binary(value.get_string())) {
            // A DSA binary value goes out as its bytes.
            const auto bytes = tervik::pellum_sdk::decode_dsa_binary(value.get_string());
            return std::string(bytes.begin(), bytes.end());
        }
        return value.get_string();
    case Type::Bool:
    case Type::Int:
    case Type::UInt:
    case Type::Double:
    case Type::Map:
    case Type::Array:
        return tervik::pellum_sdk::json::to_json_string(value, false);
    }
    throw std::logic_error("cannot convert unknown variant type");
}

// Ends connect attempts whose CONNACK is overdue: a broker that accepts TCP and never answers
// would otherwise hold the attempt until the library's keep-alive check (never, with Keep Alive
// 0). One thread for all connectors, started on first use, sleeping while nothing is armed.
class ConnackWatchdog {
  public:
    static ConnackWatchdog& instance() {
        // Never destroyed: its thread may wait on `wake` until the process ends, and destroying
        // a condition variable that is waited on blocks the exit.
        static ConnackWatchdog* const watchdog = new ConnackWatchdog();
        return *watchdog;
    }

    // `overdue` runs on the watchdog's thread, under its lock, once the deadline passes
    // unless disarmed first; it must not call arm or disarm.
    void arm(const void* owner, std::chrono::steady_clock::time_point deadline,
             std::function<void()> overdue) {
        std::lock_guard<std::mutex> lock(mutex);
        armed[owner] = Entry{deadline, std::move(overdue)};
        if (!thread.joinable()) {
            thread = std::thread([this] { run(); });
            thread.detach(); // lives as long as the process; holds no resource of a connector
        }
        wake.notify_all();
    }

    // After it returns, the owner's `overdue` neither runs nor is running.
    void disarm(const void* owner) {
        std::lock_guard<std::mutex> lock(mutex);
        armed.erase(owner);
    }

  private:
    struct Entry {
        std::chrono::steady_clock::time_point deadline;
        std::function<void()> overdue;
    };

    [[noreturn]] void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (armed.empty()) {
                wake.wait(lock);
                continue;
            }
            auto next = armed.begin();
            for (auto it = armed.begin(); it != armed.end(); ++it) {
                if (it->second.deadline < next->second.deadline) {
                    next = it;
                }
            }
            // A copy: the entry may be disarmed (erased) while the wait releases the lock.
            const auto deadline = next->second.deadline;
            if (std::chrono::steady_clock::now() < deadline) {
                wake.wait_until(lock, deadline);
                continue;
            }
            const std::function<void()> overdue = std::move(next->second.overdue);
            armed.erase(next);
            try {
                overdue();
            } catch (const std::exception& e) {
                LOG_LINE(2, general_error_code(), "CONNACK watchdog: " << e);
            }
        }
    }

    // Guards `armed`; taken before a connector's `mutex` (overdue runs under it).
    std::mutex mutex;
    std::condition_variable wake;
    std::map<const void*, Entry> armed;
    std::thread thread;
};

struct MQTTConnector::M {
    struct Listener {
        std::string filter; // as subscribed, "$share/<group>/" included
        std::string match;  // the filter topics are matched against
        MessageListener listener;
    };

    M(const IMosquittoSDK& sdk_, const Config& config)
        : sdk(sdk_), name(config.connector_path), host(config.host), port(config.port),
          keep_alive(config.keep_alive), clean_session(config.clean_session),
          protocol_version(config.protocol_version), status_listener(config.status_listener),
          queue(std::make_unique<ForwardQueue>(config.queue_file, config.queue_limits,
                                               config.connector_path, config.queue_listener)) {}

    bool v5() const { return protocol_version == MQTT_PROTOCOL_V5; }

    // Whether `text` is new in the current outage (between two successful connects): while
    // the broker stays unreachable or keeps refusing, the library retries every second and
    // each error would repeat. Bounded, so that varying texts cannot grow it.
    bool first_in_outage(const std::string& text) {
        constexpr std::size_t MAX_OUTAGE_MESSAGES = 32;
        std::lock_guard<std::mutex> lock(mutex);
        if (outage_messages.size() >= MAX_OUTAGE_MESSAGES) {
            return false;
        }
        return outage_messages.insert(text).second;
    }

    // A connection is up again: errors may be logged again.
    void end_outage() {
        std::uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            outage_messages.clear();
            dropped = dropped_in_outage;
            dropped_in_outage = 0;
            queued_in_outage = false;
        }
        if (dropped > 0) {
            LOG_LINE(
                3, std::error_code(),
                "connector " << name << ": " << dropped
                             << " held value(s) were dropped while not connected (queue full)");
        }
    }

    // The reason of a failed attempt or an ended connection, for the status message.
    std::string failure_reason(int rc) {
        std::string library_line;
        {
            std::lock_guard<std::mutex> lock(mutex);
            library_line.swap(last_library_error);
        }
        if (v5() && rc >= 128) {
            // An MQTT 5 reason code from the broker's DISCONNECT.
            return std::string(::mosquitto_reason_string(rc)) + " (reason code " +
                   std::to_string(rc) + ")";
        }
        std::string reason = ::mosquitto_strerror(rc);
        // A failed handshake ends as MOSQ_ERR_TLS in a blocking connect and as a system error
        // (EPROTO) on the network loop; the OpenSSL reason was logged by the library just
        // before.
        if ((rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_ERRNO) &&
            library_line.rfind("OpenSSL Error", 0) == 0) {
            reason += " " + library_line;
        }
        return reason;
    }

    // A connect attempt ended before the broker answered: NotConnected with the reason; the
    // network loop tries again.
    void attempt_failed(int rc) {
        const std::string reason = failure_reason(rc);
        if (first_in_outage("attempt: " + reason)) {
            LOG_LINE(2, not_connected_code(),
                     "connector " << name << ": not connected: " << reason);
        }
        connected = false;
        invoke_status_listener(Status::NotConnected, reason);
    }

    // How long a connect attempt waits for the CONNACK once its CONNECT is out: the Keep Alive,
    // at most 30 s (30 s when Keep Alive is 0, which would never time out by itself).
    std::chrono::seconds connack_timeout() const {
        constexpr int MAX_SECONDS = 30;
        return std::chrono::seconds(keep_alive > 0 && keep_alive < MAX_SECONDS ? keep_alive
                                                                               : MAX_SECONDS);
    }

    // The CONNECT of an attempt went out (the library logs it): the CONNACK must follow in
    // connack_timeout(), else the socket is shut down and the library's disconnect callback
    // reports this reason and tries again.
    void connect_sent() {
        const auto timeout = connack_timeout();
        ConnackWatchdog::instance().arm(
            this, std::chrono::steady_clock::now() + timeout, [this, timeout] {
                const std::string reason =
                    "no CONNACK from the broker within " + std::to_string(timeout.count()) + " s";
                counters->set_last_error(reason);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    refusal = reason;
                }
                if (first_in_outage(reason)) {
                    LOG_LINE(2, not_connected_code(),
                             "connector " << name << ": not connected: " << reason);
                }
                const int fd = ::mosquitto_socket(mosq);
                if (fd >= 0) {
                    ::shutdown(fd, SHUT_RDWR);
                }
            });
    }

    ~M() {
        ConnackWatchdog::instance().disarm(this);
        stop_loop();
        DEBUG_TRACE(1, TAG,
                    "~MQTTConnector"
                        << "() done");
        if (mosq != nullptr) {
            sdk.mosquitto_destroy(mosq);
        }
    }

    // Stops the network loop (no callback runs after it returns). A DISCONNECT asked for just
    // before is given a moment to go out first: cut off, the broker would publish the last
    // will.
    void stop_loop() noexcept {
        if (!loop_running) {
            return;
        }
        loop_running = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wait_for_network(lock, DISCONNECT_GRACE, [this] { return !disconnect_pending; });
        }
        try {
            // Not forced: a thread cancelled in the middle of a reconnect leaks what the
            // library holds at that moment (see MosquittoSDK).
            check_mosquitto_result(sdk.mosquitto_loop_stop(mosq, false),
                                   [](std::ostream& os) { os << "mosquitto_loop_stop()"; },
                                   {MOSQ_ERR_INVAL, MOSQ_ERR_NOT_SUPPORTED});
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), e);
        }
    }

    // Waits under `lock` (on `mutex`) up to `grace` for `done`, which the network I/O's
    // callbacks make true. On the thread that drives that I/O (the SDK executor) the I/O cannot
    // run while it waits, so it runs here meanwhile.
    template <typename Done>
    void wait_for_network(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds grace,
                          Done done) {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            lock.unlock();
            const bool pumped =
                sdk.mosquitto_loop_pump(mosq, std::min(left, std::chrono::milliseconds(50)));
            lock.lock();
            if (!pumped) {
                disconnected.wait_until(lock, deadline, done);
                return;
            }
        }
    }

    void connection_text(std::ostream& os, const char* operation) const {
        os << operation << "(hostname = " << Variant(host) << ", port = " << port
           << ", keepalive = " << keep_alive << ", clean session = " << (clean_session == 1 ? 1 : 0)
           << ")";
    }

    void connect() {
        const std::function<void(std::ostream&)> context = [this](std::ostream& os) {
            connection_text(os, "mosquitto_connect");
        };
        DEBUG_TRACE(1, TAG, "trying " << Context{context});
        const int rc = connect_blocking();
        if (rc == MOSQ_ERR_TLS) {
            // The broker was reached; the handshake failed (an untrusted certificate ...). Like
            // a refused login this is a state of the connector, not a failure of the call.
            attempt_failed(rc);
            return;
        }
        check_mosquitto_result(rc, context, {MOSQ_ERR_INVAL, MOSQ_ERR_ERRNO});
    }

    int connect_blocking() {
        if (!v5()) {
            return sdk.mosquitto_connect(mosq, host.c_str(), port, keep_alive);
        }
        // The session outlives the connection exactly when the session is not clean.
        mosquitto_property* properties = nullptr;
        int rc = ::mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                                clean_session == 1 ? 0 : UINT32_MAX);
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = sdk.mosquitto_connect_bind_v5(mosq, host.c_str(), port, keep_alive, nullptr,
                                               properties);
        }
        ::mosquitto_property_free_all(&properties);
        return rc;
    }

    void connect_async() {
        const std::function<void(std::ostream&)> context = [this](std::ostream& os) {
            connection_text(os, "connect_async");
        };
        DEBUG_TRACE(1, TAG, Context{context});
        invoke_status_listener(Status::Connecting, "");
        const int rc = v5() ? connect_blocking()
                            : sdk.mosquitto_connect_async(mosq, host.c_str(), port, keep_alive);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_INVAL && rc != MOSQ_ERR_NOMEM) {
            attempt_failed(rc); // the network loop tries again
            return;
        }
        check_mosquitto_result(rc, context, {MOSQ_ERR_INVAL, MOSQ_ERR_ERRNO});
    }

    int send_subscribe(const std::string& topic, int qos, int* mid) {
        if (v5()) {
            // No-local: the connector's own mapped publishes do not come back to it. A shared
            // subscription must not carry it (the broker would end the connection).
            const bool shared = MQTTConnector::shared_filter_topic(topic) != topic;
            return sdk.mosquitto_subscribe_v5(mosq, mid, topic.c_str(), qos,
                                              shared ? 0 : MQTT_SUB_OPT_NO_LOCAL, nullptr);
        }
        return sdk.mosquitto_subscribe(mosq, mid, topic.c_str(), qos);
    }

    void invoke_status_listener(Status status, const std::string& message) {
        StatusListener listener;
        {
            std::lock_guard<std::mutex> lock(mutex);
            listener = status_listener;
        }
        if (!listener) {
            return;
        }
        try {
            listener(status, message);
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "connector status listener failed: " << e.what());
        }
    }

    // Sends the pending UNSUBSCRIBEs and every kept filter again. Caller holds renew_mutex.
    void renew_subscriptions() {
        std::map<std::string, int> to_subscribe;
        std::set<std::string> to_unsubscribe;
        {
            std::lock_guard<std::mutex> lock(mutex);
            to_subscribe = filters;
            to_unsubscribe = pending_unsubscribes;
        }
        for (const auto& topic : to_unsubscribe) {
            const int rc = sdk.mosquitto_unsubscribe(mosq, nullptr, topic.c_str());
            if (rc == MOSQ_ERR_SUCCESS) {
                std::lock_guard<std::mutex> lock(mutex);
                pending_unsubscribes.erase(topic);
            } else {
                LOG_LINE(2, general_error_code(),
                         "unsubscribe(sub = " << Variant(topic)
                                              << ") failed: " << ::mosquitto_strerror(rc));
            }
        }
        for (const auto& [topic, qos] : to_subscribe) {
            const int rc = send_subscribe(topic, qos, nullptr);
            DEBUG_TRACE(1, TAG,
                        "renew subscribe(sub = " << Variant(topic) << ", qos = " << qos << ") -> "
                                                 << rc);
            if (rc != MOSQ_ERR_SUCCESS) {
                LOG_LINE(2, general_error_code(),
                         "subscribe(sub = " << Variant(topic) << ", qos = " << qos
                                            << ") failed: " << ::mosquitto_strerror(rc));
            }
        }
    }

    void publish(const MQTTPublishTarget& target, const Variant& value) {
        const std::function<void(std::ostream&)> context = publish_context(target, value);
        check_counted(try_publish(target, value, context), context);
    }

    // check_mosquitto_result that also counts the publish as done or failed.
    void check_counted(int rc, const std::function<void(std::ostream&)>& context) {
        try {
            check_mosquitto_result(rc, context, PUBLISH_LISTED);
        } catch (const std::exception& e) {
            metrics::add(counters->publishes_failed);
            counters->set_last_error(e.what());
            throw;
        }
        metrics::add(counters->messages_published);
    }

    static std::function<void(std::ostream&)> publish_context(const MQTTPublishTarget& target,
                                                              const Variant& value) {
        return [&target, &value](std::ostream& os) {
            os << "MosquittoClient::publish(target = "
               << "{ topic = " << Variant(target.topic) << ", qos = " << target.qos
               << ", retain = " << (target.retain ? 1 : 0) << " }"
               << ", value = " << value << ")";
        };
    }

    int try_publish(const MQTTPublishTarget& target, const Variant& value,
                    const std::function<void(std::ostream&)>& context) {
        DEBUG_TRACE(1, TAG, Context{context});
        const std::string payload = to_mqtt_value(value);
        return publish_bytes(target.topic, payload, target.qos, target.retain);
    }

    int publish_bytes(const std::string& topic, const std::string& payload, int qos, bool retain) {
        if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
            return MOSQ_ERR_PAYLOAD_SIZE;
        }
        if (qos == 0) {
            return sdk.mosquitto_publish(mosq, nullptr, topic.c_str(),
                                         static_cast<int>(payload.size()), payload.data(), qos,
                                         retain);
        }
        std::lock_guard<std::mutex> lock(unfinished_mutex);
        if (qos == 2 && clean_session == 1) {
            return publish_tracked(QueuedPublish{topic, payload, qos, retain});
        }
        int mid = 0;
        const int rc =
            sdk.mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), qos, retain);
        if (rc == MOSQ_ERR_SUCCESS) {
            await_ack(mid);
        }
        return rc;
    }

    // Under unfinished_mutex: a QoS 1/2 publish whose acknowledgement disconnect() waits for.
    void await_ack(int mid) {
        acks_awaited.insert(mid);
        acks_awaited_count = acks_awaited.size();
    }

    // A QoS 2 publish under a clean session, kept until its PUBCOMP. Caller holds
    // unfinished_mutex (held across the library's call, so that the PUBCOMP callback finds it).
    int publish_tracked(QueuedPublish p) {
        int mid = 0;
        const int rc =
            sdk.mosquitto_publish(mosq, &mid, p.topic.c_str(), static_cast<int>(p.payload.size()),
                                  p.payload.data(), p.qos, p.retain);
        if (rc == MOSQ_ERR_SUCCESS) {
            const std::uint64_t seq = next_unfinished++;
            unfinished.emplace(seq, std::move(p));
            unfinished_mids[mid] = seq;
            await_ack(mid);
        }
        return rc;
    }

    // Connect callback, clean session: the broker started a new session and forgot the QoS 2
    // messages it had answered with PUBREC; the library would only send their PUBREL again (the
    // broker completes an unknown PUBREL without delivering anything). Every QoS 2 publish not
    // yet completed is sent again, in its order, before the library resends what it had in
    // flight: a message the broker did get arrives twice, none is lost, and the first arrivals
    // keep their order.
    void republish_unfinished() {
        std::lock_guard<std::mutex> lock(unfinished_mutex);
        if (unfinished.empty()) {
            return;
        }
        std::map<std::uint64_t, QueuedPublish> again;
        again.swap(unfinished);
        unfinished_mids.clear();
        std::size_t sent = 0;
        for (auto& entry : again) {
            if (publish_tracked(std::move(entry.second)) == MOSQ_ERR_SUCCESS) {
                ++sent;
            }
        }
        DEBUG_TRACE(1, TAG,
                    "connector " << name << ": " << sent
                                 << " unfinished QoS 2 publish(es) sent again");
    }

    // A DSA update of a mapping. Published at once when connected and nothing is held back;
    // otherwise it goes behind the held publishes in the store-and-forward queue.
    void mapping_event(const Mapping& mapping, const Variant& value,
                       std::chrono::system_clock::time_point timestamp) {
        DEBUG_TRACE(1, TAG,
                    "Mapping event: mapping = "
                        << mapping.key << " -> " << mapping.subscription.path.to_string() << " QoS "
                        << dsa_qos_name(mapping.subscription.qos) << ", value = " << value);
        const MQTTPublishTarget target = from_mapping_key(mapping.key);
        const std::function<void(std::ostream&)> context = publish_context(target, value);
        std::string payload = to_mqtt_payload(mapping.payload, value, timestamp);
        std::uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (connected && queue->empty()) {
                DEBUG_TRACE(1, TAG, Context{context});
                const int rc = publish_bytes(target.topic, payload, target.qos, target.retain);
                if (rc != MOSQ_ERR_NO_CONN) {
                    check_counted(rc, context);
                    return;
                }
            }
            dropped = queue->push(
                QueuedPublish{target.topic, std::move(payload), target.qos, target.retain});
        }
        if (dropped > 0) {
            metrics::add(counters->messages_dropped, dropped);
        }
        bool first_queued = false;
        bool first_drop = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first_queued = !queued_in_outage;
            queued_in_outage = true;
            first_drop = dropped > 0 && dropped_in_outage == 0;
            dropped_in_outage += dropped;
        }
        if (first_queued) {
            LOG_LINE(3, not_connected_code(),
                     "connector " << name
                                  << ": not connected, mapped values are held until the "
                                     "connection is back");
        }
        if (first_drop) {
            LOG_LINE(3, not_connected_code(),
                     "connector " << name
                                  << ": store-and-forward queue full, dropping the oldest held "
                                     "values until the connection is back");
        }
    }

    // Sends the held publishes in order, right after a connect (network loop). Stops when
    // the connection is gone again; what was not handed over stays queued.
    void forward_queue() {
        std::lock_guard<std::mutex> lock(queue_mutex);
        std::size_t sent = 0;
        while (connected && !queue->empty()) {
            const QueuedPublish p = queue->front();
            const int rc = publish_bytes(p.topic, p.payload, p.qos, p.retain);
            if (rc == MOSQ_ERR_NO_CONN) {
                break;
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                metrics::add(counters->publishes_failed);
                LOG_LINE(2, general_error_code(),
                         "connector " << name << ": held publish to " << Variant(p.topic)
                                      << " failed: " << ::mosquitto_strerror(rc));
            } else {
                metrics::add(counters->messages_published);
            }
            queue->pop_front();
            ++sent;
        }
        if (sent > 0) {
            DEBUG_TRACE(1, TAG, "connector " << name << ": " << sent << " held publish(es) sent");
        }
    }

    static M* self(void* obj) { return static_cast<M*>(obj); }

    // After the CONNACK of the connection `epoch` was handled (network loop): subscriptions
    // renewed, held values sent, listeners told. Nothing if that connection is gone already.
    void connection_up(std::uint64_t epoch) noexcept {
        try {
            if (epoch != connection_epoch.load()) {
                return;
            }
            {
                std::lock_guard<std::mutex> renew(renew_mutex);
                connected = true;
                renew_subscriptions();
                forward_queue();
            }
            invoke_status_listener(Status::Connected, "");
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "connect callback failed: " << e);
        }
    }

    static void on_connect_callback(mosquitto*, void* obj, int rc) noexcept {
        M* m = self(obj);
        ConnackWatchdog::instance().disarm(m);
        try {
            if (rc == 0) {
                {
                    std::lock_guard<std::mutex> lock(m->mutex);
                    m->refusal.clear();
                }
                const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch());
                // Every connect is logged: after the outage's error lines, this is the line that
                // says the connector works again.
                if (m->ever_connected.exchange(true)) {
                    metrics::add(m->counters->reconnects);
                    LOG_LINE(4, std::error_code(),
                             "connector " << m->name << ": connected again to " << m->host << ":"
                                          << m->port);
                } else {
                    LOG_LINE(4, std::error_code(),
                             "connector " << m->name << ": connected to " << m->host << ":"
                                          << m->port);
                }
                m->counters->connected_since_ms.store(now.count(), std::memory_order_relaxed);
                // The library formats a log line for every packet it receives or sends, on the
                // network loop, whenever a log callback is set: about 7 % of the CPU of each
                // received message. Its lines are needed while connecting (the OpenSSL reason,
                // the CONNECT that arms the CONNACK watchdog); once connected they are taken
                // only when traces ask for them. The disconnect callback sets it again.
                if (!::tervik::pellum_sdk::will_debug_log(2)) {
                    m->sdk.mosquitto_log_callback_set(m->mosq, nullptr);
                }
                m->end_outage();
                if (m->clean_session == 1) {
                    m->republish_unfinished();
                }
                // Right after this callback the library resends the messages still in flight
                // from the previous connection. The held values are newer, so they go after
                // those: the connection counts as up once the library is done with the CONNACK.
                // Until then a mapped value is held as well.
                const std::uint64_t epoch = m->connection_epoch.load();
                m->sdk.after_packet(m->mosq, [m, epoch] { m->connection_up(epoch); });
            } else {
                const std::string reason = m->v5() ? std::string(::mosquitto_reason_string(rc)) +
                                                         " (reason code " + std::to_string(rc) + ")"
                                                   : std::string(::mosquitto_connack_string(rc));
                m->counters->set_last_error("connection refused: " + reason);
                if (m->first_in_outage(reason)) {
                    LOG_LINE(2, connection_refused_code(),
                             "connector " << m->name << ": connection refused: " << reason);
                } else {
                    DEBUG_TRACE(1, TAG, "connector " << m->name << ": refused again: " << reason);
                }
                {
                    // The library closes the connection right after; that disconnect keeps
                    // this reason.
                    std::lock_guard<std::mutex> lock(m->mutex);
                    m->refusal = "connection refused: " + reason;
                }
                m->invoke_status_listener(Status::NotConnected, "connection refused: " + reason);
            }
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "connect callback failed: " << e);
        }
    }

    static void on_disconnect_callback(mosquitto*, void* obj, int rc) noexcept {
        M* m = self(obj);
        ++m->connection_epoch; // a connection_up still due is for the connection that ended
        ConnackWatchdog::instance().disarm(m);
        m->sdk.mosquitto_log_callback_set(m->mosq, &M::on_log_callback); // the next attempt's lines
        try {
            m->counters->connected_since_ms.store(0, std::memory_order_relaxed);
            std::string reason;
            {
                std::lock_guard<std::mutex> lock(m->mutex);
                reason.swap(m->refusal);
            }
            if (rc != 0 && !reason.empty()) {
                (void)m->failure_reason(rc); // consumes the library's error line
            } else if (rc != 0) {
                reason = m->failure_reason(rc);
                m->counters->set_last_error("unexpected disconnect (" + reason + ")");
                if (m->first_in_outage("unexpected disconnect")) {
                    LOG_LINE(2, not_connected_code(),
                             "connector " << m->name << ": unexpected disconnect (" << reason
                                          << ")");
                } else {
                    DEBUG_TRACE(1, TAG,
                                "connector " << m->name << ": unexpected disconnect (" << reason
                                             << ")");
                }
            }
            m->connected = false;
            {
                std::lock_guard<std::mutex> lock(m->mutex);
                m->disconnect_pending = false;
                m->unsubscribes_in_flight.clear();
                m->early_unsubacks.clear();
            }
            m->disconnected.notify_all();
            m->invoke_status_listener(Status::NotConnected, reason);
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "disconnect callback failed: " << e);
        }
    }

    static void on_publish_callback(mosquitto*, void* obj, int mid) noexcept {
        DEBUG_TRACE(2, TAG, "on_publish(mid = " << mid << ")");
        M* m = self(obj);
        bool all_acknowledged = false;
        {
            std::lock_guard<std::mutex> lock(m->unfinished_mutex);
            auto it = m->unfinished_mids.find(mid);
            if (it != m->unfinished_mids.end()) {
                m->unfinished.erase(it->second);
                m->unfinished_mids.erase(it);
            }
            all_acknowledged = m->acks_awaited.erase(mid) > 0 && m->acks_awaited.empty();
            m->acks_awaited_count = m->acks_awaited.size();
        }
        if (all_acknowledged) {
            { std::lock_guard<std::mutex> lock(m->mutex); } // a waiter is waiting or sees it
            m->disconnected.notify_all();
        }
    }

    static void on_message_callback(mosquitto*, void* obj,
                                    const mosquitto_message* message) noexcept {
        // An empty payload (no buffer from the library) is ignored.
        if (message == nullptr || message->topic == nullptr || message->payload == nullptr ||
            message->payloadlen <= 0) {
            return;
        }
        M* m = self(obj);
        metrics::add(m->counters->messages_received);
        try {
            // One shared copy of the listeners until they change: no copy per message.
            std::shared_ptr<const std::vector<Listener>> shared;
            {
                std::lock_guard<std::mutex> lock(m->mutex);
                if (!m->listeners_snapshot) {
                    m->listeners_snapshot =
                        std::make_shared<const std::vector<Listener>>(m->on_message_listeners);
                }
                shared = m->listeners_snapshot;
            }
            const std::vector<Listener>& listeners = *shared;
            const std::string topic(message->topic);
            const Variant value(
                payload_to_string(static_cast<const std::uint8_t*>(message->payload),
                                  static_cast<std::size_t>(message->payloadlen)));
            bool matched = false;
            for (const auto& l : listeners) {
                bool match = false;
                if (::mosquitto_topic_matches_sub(l.match.c_str(), topic.c_str(), &match) !=
                        MOSQ_ERR_SUCCESS ||
                    !match) {
                    continue;
                }
                matched = true;
                try {
                    l.listener(topic, value);
                } catch (const std::exception& e) {
                    LOG_LINE(3, general_error_code(),
                             "message listener failed: topic = " << Variant(topic) << " -> " << e);
                }
            }
            if (!matched) {
                m->unmatched(topic);
            }
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "message callback failed: " << e);
        }
    }

    // A message that no subscription of the connector matches (one still in flight after an
    // unsubscribe, or a broker that delivers more than was asked for): counted as dropped and
    // logged, at most 10 lines per 10 seconds.
    void unmatched(const std::string& topic) {
        metrics::add(counters->messages_dropped);
        std::size_t suppressed = 0;
        if (unmatched_log.allow(suppressed)) {
            LOG_LINE(3, general_error_code(),
                     "connector " << name << ": message on topic " << Variant(topic)
                                  << " matches no subscription, dropped"
                                  << (suppressed ? " (" + std::to_string(suppressed) +
                                                       " similar lines suppressed)"
                                                 : std::string()));
        }
    }

    static void on_subscribe_callback(mosquitto*, void*, int mid, int qos_count,
                                      const int* granted) noexcept {
        DEBUG_TRACE(1, TAG,
                    "on_subscribe(mid = " << mid << ", granted = "
                                          << (qos_count > 0 && granted != nullptr ? granted[0] : -1)
                                          << ")");
    }

    static void on_unsubscribe_callback(mosquitto*, void* obj, int mid) noexcept {
        DEBUG_TRACE(1, TAG, "on_unsubscribe(mid = " << mid << ")");
        M* m = self(obj);
        {
            std::lock_guard<std::mutex> lock(m->mutex);
            // The UNSUBACK may overtake unsubscribe() recording its message id.
            if (m->unsubscribes_in_flight.erase(mid) == 0) {
                m->early_unsubacks.insert(mid);
            }
        }
        m->disconnected.notify_all();
    }

    static void on_log_callback(mosquitto*, void* obj, int level, const char* text) noexcept {
        try {
            M* m = self(obj);
            const std::string line = text != nullptr ? text : "";
            DEBUG_TRACE(2, TAG, "on_log(level = " << level << ", text = " << line << ")");
            switch (level) {
            case MOSQ_LOG_ERR: {
                // The OpenSSL reason of a failed handshake comes only this way.
                std::lock_guard<std::mutex> lock(m->mutex);
                m->last_library_error = line;
            }
                if (m->first_in_outage(line)) {
                    LOG_LINE(2, general_error_code(), "connector " << m->name << ": " << line);
                }
                break;
            case MOSQ_LOG_WARNING:
                if (m->first_in_outage(line)) {
                    LOG_LINE(3, general_error_code(), "connector " << m->name << ": " << line);
                }
                break;
            case MOSQ_LOG_DEBUG:
                // "Client <id> sending CONNECT": the attempt now waits for the broker's answer.
                if (line.size() >= 15 &&
                    line.compare(line.size() - 15, 15, "sending CONNECT") == 0) {
                    m->connect_sent();
                }
                break;
            default:
                LOG_LINE(4, std::error_code(), "connector " << m->name << ": " << line);
                break;
            }
        } catch (const std::exception&) {
            // Logging must never throw into the library.
        }
    }

    const IMosquittoSDK& sdk;
    mosquitto* mosq = nullptr;
    const std::string name; // the connector node's path, for log lines
    std::string host;
    int port;
    int keep_alive;
    int clean_session;
    int protocol_version;
    std::unique_ptr<MappingManager> mapping_manager;
    SubscriptionManager* subscriptions = nullptr; // the link's; outlives every connector
    std::atomic<bool> connected{false};
    std::atomic<bool> ever_connected{false};        // a later connect counts as a reconnect
    std::atomic<std::uint64_t> connection_epoch{0}; // counts lost connections
    const std::shared_ptr<metrics::ConnectorCounters> counters =
        std::make_shared<metrics::ConnectorCounters>();
    bool loop_running = false;
    RateLimitedLog unmatched_log{10, std::chrono::seconds(10)};

    // Guarded by `mutex` (a leaf).
    StatusListener status_listener;
    std::vector<Listener> on_message_listeners;
    // Copy of on_message_listeners for the message callback; reset by every change of them.
    std::shared_ptr<const std::vector<Listener>> listeners_snapshot;
    std::map<std::string, int> filters;         // filters asked for, with their QoS
    std::set<std::string> pending_unsubscribes; // removed while not connected
    bool disconnect_pending = false;            // DISCONNECT asked for, not yet sent
    std::set<int> unsubscribes_in_flight;       // message ids of UNSUBSCRIBEs not yet acknowledged
    std::set<int> early_unsubacks;              // acknowledged before their id was recorded
    std::set<std::string> outage_messages;      // errors logged since the last connect
    std::string last_library_error;             // the library's last error log line
    std::string refusal;                        // reason of a refused CONNACK, until its disconnect
    bool queued_in_outage = false;              // a mapped value was held since the last connect
    std::uint64_t dropped_in_outage = 0;        // held values dropped since the last connect
    mutable std::mutex mutex;
    // Signalled when disconnect_pending clears or an UNSUBACK arrives.
    std::condition_variable disconnected;

    // Held while SUBSCRIBE / UNSUBSCRIBE are sent, so that a renewal after a connect and a
    // subscribe or unsubscribe on another thread cannot overtake each other. Taken before
    // `mutex`.
    std::mutex renew_mutex;

    // The store-and-forward queue. `queue_mutex` orders a mapping's publish against the sending
    // of the held publishes: taken after renew_mutex and before `mutex`, held while PUBLISH is
    // handed to the library (which takes only its own locks) and while the queue is used (its
    // own mutex is a leaf). Declared after everything its writer's listener may reach.
    std::unique_ptr<ForwardQueue> queue;
    std::mutex queue_mutex;

    // QoS 2 publishes under a clean session not yet completed (PUBCOMP), in the order they were
    // handed to the library, and their message ids (republish_unfinished). unfinished_mutex is
    // taken after queue_mutex and is held while PUBLISH is handed to the library; the library's
    // publish callback takes it under the network loop's lock.
    std::mutex unfinished_mutex;
    std::map<std::uint64_t, QueuedPublish> unfinished;
    std::map<int, std::uint64_t> unfinished_mids;
    std::uint64_t next_unfinished = 0;
    // Message ids of QoS 1/2 publishes not yet acknowledged (PUBACK / PUBCOMP), under
    // unfinished_mutex, and their number for disconnect()'s wait (read under `mutex`). A
    // DISCONNECT sent while acknowledgements are on their way leaves them unread when the library
    // closes the socket: the kernel then resets the connection, the broker may lose the
    // DISCONNECT and publish the Will (a Sparkplug host's STATE offline over its own last words).
    std::set<int> acks_awaited;
    std::atomic<std::size_t> acks_awaited_count{0};

    // The background connect; guarded by `worker_mutex` (a leaf).
    std::mutex worker_mutex;
    std::thread worker;
    bool worker_running = false;
    bool orphaned = false;
};

namespace {

void run_connect_worker(MQTTConnector::M* m, bool async, MQTTConnector::ConnectDone done) {
    std::exception_ptr error;
    try {
        if (async) {
            m->connect_async();
        } else {
            m->connect();
        }
    } catch (...) {
        error = std::current_exception();
    }
    bool orphaned = false;
    {
        std::lock_guard<std::mutex> lock(m->worker_mutex);
        m->worker_running = false;
        orphaned = m->orphaned;
    }
    // Not orphaned: the connector waits for this thread before it destroys M.
    try {
        if (done) {
            done(error, orphaned);
        }
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(), "connect completion failed: " << e);
    }
    if (!orphaned) {
        return;
    }
    // The connector was dropped while connecting: leave the broker cleanly and finish its
    // destruction here.
    m->sdk.mosquitto_disconnect(m->mosq);
    delete m;
    auto& workers = detached_workers();
    std::lock_guard<std::mutex> lock(workers.mutex);
    --workers.count;
    workers.cv.notify_all();
}

} // namespace

MQTTConnector::MQTTConnector(const IMosquittoSDK& sdk, SubscriptionManager& subscriptions,
                             const Config& config)
    : m(std::make_unique<M>(sdk, config)) {
    m->mosq = sdk.mosquitto_new(config.client_id.c_str(), config.clean_session == 1, m.get());
    if (m->mosq == nullptr) {
        throw std::system_error(errno, std::system_category(), "mosquitto_new failed");
    }
    sdk.mosquitto_connect_callback_set(m->mosq, &M::on_connect_callback);
    sdk.mosquitto_disconnect_callback_set(m->mosq, &M::on_disconnect_callback);
    sdk.mosquitto_publish_callback_set(m->mosq, &M::on_publish_callback);
    sdk.mosquitto_message_callback_set(m->mosq, &M::on_message_callback);
    sdk.mosquitto_subscribe_callback_set(m->mosq, &M::on_subscribe_callback);
    sdk.mosquitto_unsubscribe_callback_set(m->mosq, &M::on_unsubscribe_callback);
    sdk.mosquitto_log_callback_set(m->mosq, &M::on_log_callback);
    if (config.protocol_version != MQTT_PROTOCOL_V311) {
        check_mosquitto_result(
            sdk.mosquitto_int_option(m->mosq, MOSQ_OPT_PROTOCOL_VERSION, config.protocol_version),
            [&](std::ostream& os) {
                os << "mosquitto_int_option(protocol version = " << config.protocol_version << ")";
            },
            {MOSQ_ERR_INVAL});
    }

    M* self = m.get();
    m->subscriptions = &subscriptions;
    m->mapping_manager = std::make_unique<MappingManagerImpl>(
        config.connector_path,
        [self](const Mapping& mapping, const Variant& value,
               std::chrono::system_clock::time_point timestamp) {
            self->mapping_event(mapping, value, timestamp);
        },
        [&subscriptions](const Subscription& s) { subscriptions.add_subscription(s); },
        [&subscriptions](const SubscriptionIdentifier& id) {
            subscriptions.remove_subscription(id);
        });

    DEBUG_TRACE(1, TAG, "MQTTConnector");
    DEBUG_TRACE(1, TAG, "mosquitto_loop_start()");
    check_mosquitto_result(sdk.mosquitto_loop_start(m->mosq),
                           [](std::ostream& os) { os << "check_mosquitto_result()"; },
                           {MOSQ_ERR_INVAL, MOSQ_ERR_NOT_SUPPORTED});
    m->loop_running = true;
    DEBUG_TRACE(1, TAG, "mosquitto_loop_start() done");
}

MQTTConnector::~MQTTConnector() {
    if (!m) {
        return;
    }
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(m->worker_mutex);
        if (m->worker_running) {
            // The connect blocks the worker for as long as the TCP connect takes; nobody waits
            // for it here. Without its network loop no listener runs any more; the worker
            // owns M from now on.
            m->stop_loop();
            m->orphaned = true;
            m->worker.detach();
            {
                auto& workers = detached_workers();
                std::lock_guard<std::mutex> count_lock(workers.mutex);
                ++workers.count;
            }
            (void)m.release();
            return;
        }
        finished = std::move(m->worker);
    }
    if (finished.joinable()) {
        if (finished.get_id() == std::this_thread::get_id()) {
            finished.detach();
        } else {
            finished.join();
        }
    }
    m.reset();
}

void MQTTConnector::connect() { m->connect(); }

void MQTTConnector::connect_async() { m->connect_async(); }

void MQTTConnector::connect_in_background(bool async, ConnectDone&& done) {
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(m->worker_mutex);
        if (m->worker_running) {
            throw std::logic_error("connect_in_background(): a connect is running already");
        }
        previous = std::move(m->worker);
    }
    if (previous.joinable()) {
        previous.join(); // it has finished its work and is only returning
    }
    std::lock_guard<std::mutex> lock(m->worker_mutex);
    m->worker_running = true;
    try {
        m->worker = std::thread(run_connect_worker, m.get(), async, std::move(done));
    } catch (...) {
        m->worker_running = false;
        throw;
    }
}

void MQTTConnector::disconnect() {
    DEBUG_TRACE(1, TAG, "disconnect()");
    {
        std::unique_lock<std::mutex> lock(m->mutex);
        if (m->connected) {
            m->wait_for_network(lock, UNSUBACK_GRACE, [this] {
                return m->unsubscribes_in_flight.empty() && m->acks_awaited_count == 0;
            });
        }
        // Set first: the network loop may report the DISCONNECT sent before the call returns.
        m->disconnect_pending = true;
    }
    const int rc = m->sdk.mosquitto_disconnect(m->mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        const int saved_errno = errno;
        {
            std::lock_guard<std::mutex> lock(m->mutex);
            m->disconnect_pending = false;
        }
        errno = saved_errno;
    }
    check_mosquitto_result(rc, [](std::ostream& os) { os << "disconnect()"; },
                           {MOSQ_ERR_INVAL, MOSQ_ERR_NO_CONN});
}

void MQTTConnector::username_pw_set(const std::string& username, const std::string& password) {
    // Neither the user name nor the password is ever part of a trace or an error text.
    DEBUG_TRACE(1, TAG, "username_pw_set()");
    check_mosquitto_result(
        m->sdk.mosquitto_username_pw_set(m->mosq, username.c_str(), password.c_str()),
        [](std::ostream& os) { os << "username_pw_set()"; }, {MOSQ_ERR_INVAL, MOSQ_ERR_NOMEM});
}

void MQTTConnector::will_set(const std::string& topic, const std::string& message, int qos,
                             bool retained) {
    const std::function<void(std::ostream&)> context = [&](std::ostream& os) {
        os << "will_set(topic = " << Variant(topic) << ", message = " << Variant(message)
           << ", qos = " << qos << ", retained = " << (retained ? 1 : 0) << ")";
    };
    DEBUG_TRACE(1, TAG, Context{context});
    const std::initializer_list<int> listed = {MOSQ_ERR_INVAL, MOSQ_ERR_NOMEM,
                                               MOSQ_ERR_PAYLOAD_SIZE, MOSQ_ERR_MALFORMED_UTF8};
    if (message.size() > static_cast<std::size_t>(INT_MAX)) {
        check_mosquitto_result(MOSQ_ERR_PAYLOAD_SIZE, context, listed);
    }
    check_mosquitto_result(m->sdk.mosquitto_will_set(m->mosq, topic.c_str(),
                                                     static_cast<int>(message.size()),
                                                     message.data(), qos, retained),
                           context, listed);
}

void MQTTConnector::tls_set(const char* cafile, const char* capath, const char* certfile,
                            const char* keyfile) {
    auto text = [](const char* s) { return s != nullptr ? Variant(s) : Variant(); };
    const std::function<void(std::ostream&)> context = [&](std::ostream& os) {
        os << "tls_set(cafile = " << text(cafile) << ", capath = " << text(capath)
           << ", certfile = " << text(certfile) << ", keyfile = " << text(keyfile) << ")";
    };
    DEBUG_TRACE(1, TAG, Context{context});
    check_mosquitto_result(
        m->sdk.mosquitto_tls_set(m->mosq, cafile, capath, certfile, keyfile, nullptr), context,
        {MOSQ_ERR_INVAL, MOSQ_ERR_NOMEM});
}

void MQTTConnector::tls_insecure_set(bool value) {
    DEBUG_TRACE(1, TAG, "tls_insecure_set(value = " << (value ? 1 : 0) << ")");
    check_mosquitto_result(
        m->sdk.mosquitto_tls_insecure_set(m->mosq, value),
        [&](std::ostream& os) { os << "tls_insecure_set(value = " << (value ? 1 : 0) << ")"; },
        {MOSQ_ERR_INVAL, MOSQ_ERR_NOMEM});
}

void MQTTConnector::tls_opts_set(VerifyPeer value) {
    const int flag = value == VerifyPeer::Enabled ? 1 : 0;
    DEBUG_TRACE(1, TAG, "tls_opts_set(value = " << flag << ")");
    check_mosquitto_result(m->sdk.mosquitto_tls_opts_set(m->mosq, flag, nullptr, nullptr),
                           [&](std::ostream& os) { os << "tls_opts_set(value = " << flag << ")"; },
                           {MOSQ_ERR_INVAL, MOSQ_ERR_NOMEM});
}

void MQTTConnector::subscribe(const std::string& topic, int qos, MessageListener&& listener) {
    const std::function<void(std::ostream&)> context = [&](std::ostream& os) {
        os << "subscribe(sub = " << Variant(topic) << ", qos = " << qos << ")";
    };
    const std::initializer_list<int> listed = {MOSQ_ERR_INVAL, MOSQ_ERR_NOMEM, MOSQ_ERR_NO_CONN};
    DEBUG_TRACE(1, TAG, Context{context});
    // Checked here because the library checks nothing while there is no connection.
    sub_topic_check(topic);
    if (qos < 0 || qos > 2) {
        check_mosquitto_result(MOSQ_ERR_INVAL, context, listed);
    }

    std::lock_guard<std::mutex> renew(m->renew_mutex);
    std::optional<int> previous_qos;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        auto it = m->filters.find(topic);
        if (it != m->filters.end()) {
            previous_qos = it->second;
        }
        m->filters[topic] = qos;
        m->pending_unsubscribes.erase(topic);
        m->on_message_listeners.push_back(
            M::Listener{topic, shared_filter_topic(topic), std::move(listener)});
        m->listeners_snapshot.reset();
    }
    if (!m->connected) {
        return; // sent with the next connect
    }
    const int rc = m->send_subscribe(topic, qos, nullptr);
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
        return; // NO_CONN: the connection just dropped; the next connect sends it
    }
    const int saved_errno = errno;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->on_message_listeners.pop_back();
        m->listeners_snapshot.reset();
        if (previous_qos) {
            m->filters[topic] = *previous_qos;
        } else {
            m->filters.erase(topic);
        }
    }
    errno = saved_errno;
    check_mosquitto_result(rc, context, listed);
}

void MQTTConnector::unsubscribe(const std::string& topic) {
    DEBUG_TRACE(1, TAG, "unsubscribe(sub = " << Variant(topic) << ")");
    std::lock_guard<std::mutex> renew(m->renew_mutex);
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->filters.erase(topic);
        auto& listeners = m->on_message_listeners;
        for (auto it = listeners.begin(); it != listeners.end();) {
            it = it->filter == topic ? listeners.erase(it) : it + 1;
        }
        m->listeners_snapshot.reset();
    }
    int rc = MOSQ_ERR_NO_CONN;
    int mid = 0;
    if (m->connected) {
        rc = m->sdk.mosquitto_unsubscribe(m->mosq, &mid, topic.c_str());
        if (rc == MOSQ_ERR_SUCCESS) {
            std::lock_guard<std::mutex> lock(m->mutex);
            if (m->early_unsubacks.erase(mid) == 0) {
                m->unsubscribes_in_flight.insert(mid);
            }
        }
    }
    if (rc == MOSQ_ERR_NO_CONN) {
        // A clean session forgets the subscription by itself; a kept one is told at the next
        // connect.
        if (m->clean_session != 1) {
            std::lock_guard<std::mutex> lock(m->mutex);
            m->pending_unsubscribes.insert(topic);
        }
        return;
    }
    check_mosquitto_result(
        rc, [&](std::ostream& os) { os << "unsubscribe(sub = " << Variant(topic) << ")"; },
        {MOSQ_ERR_INVAL, MOSQ_ERR_NOMEM, MOSQ_ERR_NO_CONN});
}

void MQTTConnector::publish(const MQTTPublishTarget& target, const Variant& value) {
    m->publish(target, value);
}

void MQTTConnector::publish_payload(const std::string& topic, const std::string& payload, int qos,
                                    bool retain) {
    const std::function<void(std::ostream&)> context = [&](std::ostream& os) {
        os << "publish_payload(topic = " << Variant(topic) << ", " << payload.size()
           << " bytes, qos = " << qos << ", retain = " << (retain ? 1 : 0) << ")";
    };
    m->check_counted(m->publish_bytes(topic, payload, qos, retain), context);
}

void MQTTConnector::renew_connection() {
    DEBUG_TRACE(1, TAG, "renew_connection()");
    if (!m->connected) {
        return;
    }
    const int rc = m->sdk.mosquitto_disconnect_and_reconnect(m->mosq);
    if (rc == MOSQ_ERR_NO_CONN) {
        return; // lost meanwhile: the reconnect sends the new options anyway
    }
    check_mosquitto_result(rc, [](std::ostream& os) { os << "renew_connection()"; },
                           {MOSQ_ERR_INVAL});
}

SubscriptionManager& MQTTConnector::dsa_subscriptions() const { return *m->subscriptions; }

void MQTTConnector::add_mapping(const MQTTPublishTarget& target,
                                const DSASubscription& dsa_subscription,
                                std::shared_ptr<IResultCallback>&& callback) {
    const std::string key = to_mapping_key(target);
    DEBUG_TRACE(1, TAG,
                "add_mapping(target = " << target << ", dsa_subscription = " << dsa_subscription
                                        << ", key = " << key << ")");
    try {
        m->mapping_manager->add_mapping(Mapping{dsa_subscription, key, target.payload});
    } catch (const std::exception& e) {
        return_failure(callback, e);
        return;
    }
    return_success(callback);
}

void MQTTConnector::remove_mapping(const MQTTPublishTarget& target,
                                   std::shared_ptr<IResultCallback>&& callback) {
    const std::string key = to_mapping_key(target);
    DEBUG_TRACE(1, TAG, "remove_mapping(target = " << target << ", key = " << key << ")");
    try {
        m->mapping_manager->remove_mapping(key);
    } catch (const std::exception& e) {
        return_failure(callback, e);
        return;
    }
    return_success(callback);
}

std::optional<DSASubscription> MQTTConnector::find_mapping(const MQTTPublishTarget& target) const {
    const std::string key = to_mapping_key(target);
    try {
        return m->mapping_manager->get_mapping(key).subscription;
    } catch (const std::runtime_error&) {
        return std::nullopt; // not found
    }
}

void MQTTConnector::pub_topic_check(const std::string& topic) {
    // Empty topics and broken UTF-8 are refused by the broker as well.
    int rc = topic.empty() ? MOSQ_ERR_INVAL : ::mosquitto_pub_topic_check(topic.c_str());
    if (rc == MOSQ_ERR_SUCCESS &&
        ::mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) !=
            MOSQ_ERR_SUCCESS) {
        rc = MOSQ_ERR_INVAL;
    }
    if (rc == MOSQ_ERR_INVAL) {
        throw std::invalid_argument("Topic not valid for publishing: '" +
                                    clip_text(topic, MAX_SHOWN_PARAM) + "'");
    }
    check_mosquitto_result(
        rc, [&](std::ostream& os) { os << "pub_topic_check(topic = " << Variant(topic) << ")"; },
        {MOSQ_ERR_INVAL});
}

std::string MQTTConnector::shared_filter_topic(const std::string& filter) {
    static const std::string prefix = "$share/";
    if (filter.compare(0, prefix.size(), prefix) != 0) {
        return filter;
    }
    const auto slash = filter.find('/', prefix.size());
    if (slash == std::string::npos) {
        return filter;
    }
    return filter.substr(slash + 1);
}

void MQTTConnector::sub_topic_check(const std::string& topic) {
    int rc = topic.empty() ? MOSQ_ERR_INVAL : ::mosquitto_sub_topic_check(topic.c_str());
    if (rc == MOSQ_ERR_SUCCESS && topic.compare(0, 7, "$share/") == 0) {
        // "$share/<group>/<filter>": a group name without wildcards, and a filter after it.
        const auto slash = topic.find('/', 7);
        const std::string group = topic.substr(7, slash == std::string::npos ? slash : slash - 7);
        if (slash == std::string::npos || group.empty() ||
            group.find_first_of("+#") != std::string::npos || slash + 1 == topic.size()) {
            rc = MOSQ_ERR_INVAL;
        }
    }
    if (rc == MOSQ_ERR_SUCCESS &&
        ::mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) !=
            MOSQ_ERR_SUCCESS) {
        rc = MOSQ_ERR_INVAL;
    }
    if (rc == MOSQ_ERR_INVAL) {
        throw std::invalid_argument("Topic not valid for subscribing: '" +
                                    clip_text(topic, MAX_SHOWN_PARAM) + "'");
    }
    check_mosquitto_result(
        rc, [&](std::ostream& os) { os << "sub_topic_check(topic = " << Variant(topic) << ")"; },
        {MOSQ_ERR_INVAL});
}

std::vector<std::string> MQTTConnector::sub_topic_tokenise(const std::string& topic) {
    char** tokens = nullptr;
    int count = 0;
    check_mosquitto_result(
        ::mosquitto_sub_topic_tokenise(topic.c_str(), &tokens, &count),
        [&](std::ostream& os) { os << "sub_topic_tokenise(topic = " << Variant(topic) << ")"; },
        {MOSQ_ERR_NOMEM});
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        result.emplace_back(tokens[i] != nullptr ? tokens[i] : "");
    }
    check_mosquitto_result(
        ::mosquitto_sub_topic_tokens_free(&tokens, count),
        [&](std::ostream& os) { os << "sub_topic_tokens_free(topic = " << Variant(topic) << ")"; },
        {MOSQ_ERR_INVAL});
    return result;
}

bool MQTTConnector::receives_own_publish(const std::string& filter,
                                         const std::string& topic) const {
    const std::string match = shared_filter_topic(filter);
    if (m->v5() && match == filter) {
        return false; // no-local
    }
    bool matches = false;
    return ::mosquitto_topic_matches_sub(match.c_str(), topic.c_str(), &matches) ==
               MOSQ_ERR_SUCCESS &&
           matches;
}

bool MQTTConnector::is_connected() const { return m->connected; }

std::size_t MQTTConnector::queued() const { return m->queue->size(); }

std::uint64_t MQTTConnector::queue_dropped() const { return m->queue->dropped(); }

void MQTTConnector::discard_queue() {
    std::lock_guard<std::mutex> lock(m->queue_mutex);
    m->queue->discard();
}

void MQTTConnector::report_queue() { m->queue->report(); }

MQTTConnector::StatusListener MQTTConnector::get_status_listener() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    return m->status_listener;
}

void MQTTConnector::set_status_listener(StatusListener&& listener) {
    std::lock_guard<std::mutex> lock(m->mutex);
    m->status_listener = std::move(listener);
}

std::shared_ptr<metrics::ConnectorCounters> MQTTConnector::get_counters() const {
    return m->counters;
}

std::vector<MQTTConnector::MessageListener> MQTTConnector::get_on_message_listeners() const {
    std::lock_guard<std::mutex> lock(m->mutex);
    std::vector<MessageListener> result;
    for (const auto& l : m->on_message_listeners) {
        result.push_back(l.listener);
    }
    return result;
}

void MQTTConnector::wait_for_detached_connects() {
    auto& workers = detached_workers();
    std::unique_lock<std::mutex> lock(workers.mutex);
    workers.cv.wait(lock, [&] { return workers.count == 0; });
}
