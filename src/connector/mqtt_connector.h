#pragma once

#include "forward_queue.h"
#include "imosquitto_sdk.h"
#include "mapping_manager.h"
#include "metrics.h"
#include "mosquitto_sdk.h"
#include "result_callback.h"
#include "subscription_manager.h"

#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <pellum_sdk/variant.h>
#include <string>
#include <vector>

// Checks a libmosquitto result code. Zero returns. Any other code throws with the text
// context + " failed: " + the library's text for the code: std::invalid_argument for a listed
// 3 (invalid argument), std::system_error (current errno, system category) for a listed 14
// (system error), std::logic_error for any other listed code, and std::logic_error with
// ", unexpected return code: <rc>" appended for a code that is not listed. Call it right after
// the library call, so that errno is still the library's.
void check_mosquitto_result(int rc, const std::function<void(std::ostream&)>& context,
                            std::initializer_list<int> listed_codes);

// The MQTT payload of a DSA value: null is empty, a String its bytes unchanged (a String in the
// DSA binary form, ESC "bytes:" + base64, its decoded bytes; bad base64 there throws the SDK's
// exception), every other type its compact JSON text (42, true, 2.5, {"a":1}).
std::string to_mqtt_value(const tervik::pellum_sdk::Variant& value);

// A DSA timestamp as DSA time text in UTC with milliseconds: "2026-12-16T00:55:12.345+00:00".
std::string to_dsa_time_text(std::chrono::system_clock::time_point t);

// The JSON payload of a DSA value: {"value":<the value as JSON>,"ts":"<to_dsa_time_text>"}.
// The value keeps its DSA JSON form: null stays null, a String (also one in the DSA binary
// form) is a JSON string, NaN and infinities become null.
std::string to_mqtt_json_value(const tervik::pellum_sdk::Variant& value,
                               std::chrono::system_clock::time_point ts);

// to_mqtt_json_value for PayloadFormat::Json, to_mqtt_value otherwise.
std::string to_mqtt_payload(PayloadFormat format, const tervik::pellum_sdk::Variant& value,
                            std::chrono::system_clock::time_point ts);

// One MQTT client connection to an outside broker, on libmosquitto (through IMosquittoSDK).
//
// Lifecycle: construct (creates the client and starts the library's network loop); set the
// options (username_pw_set, will_set, tls_*); connect, connect_async or connect_in_background;
// subscribe / unsubscribe / publish / mappings for the connector's life; disconnect; destroy.
// The network loop reconnects after any failed attempt or lost connection (a failed TLS
// handshake, a refused login, an unknown host ...) until disconnect() is called; each failure is
// reported as NotConnected with the reason as the status message.
//
// Store and forward: a mapping's publish made while there is no connection goes into the
// connector's ForwardQueue; after the next connect the queue is sent in order before any new
// value (new values go behind it while it is not empty). A publish counts as forwarded once it
// is handed to the client library.
//
// MQTT 5 (Config::protocol_version 5): the CONNECT carries a session expiry (0 with a clean
// session, "never" without), subscriptions are made with no-local, and CONNACK and DISCONNECT
// reason codes of the broker become the status message.
//
// Subscriptions: the connector keeps the topic filters (with their QoS) that were subscribed
// and sends them again on every successful (re)connect, so subscribe() works with or without a
// connection. A message reaches only the listeners whose filter matches its topic (for a shared
// subscription "$share/<group>/<filter>", the filter after the group); one that matches none is
// counted in messages_dropped and logged, rate-limited. Shared subscriptions are sent without
// no-local under MQTT 5, which forbids it there.
//
// Threads: public operations may be called from any thread (in this link: the SDK executor and
// the connect worker). The status listener and the message listeners run on the library's
// network loop (Connecting also on the caller of connect_async), never under a lock of the
// connector; they must not throw through the library (exceptions are caught and logged).
// Lock order (all members of M, see mqtt_connector.cpp):
//   renew_mutex -> queue_mutex -> mutex;  renew_mutex -> libmosquitto's own locks
//   (SUBSCRIBE/UNSUBSCRIBE calls);  queue_mutex -> libmosquitto's own locks (PUBLISH calls) and
//   the ForwardQueue's mutex;
//   worker_mutex -> IMosquittoSDK::mosquitto_loop_stop (joins the network loop, which never takes
//   worker_mutex). `mutex` is a leaf: nothing is called while it is held.
class MQTTConnector {
  public:
    enum class Status : int { Connecting = 0, Connected = 1, NotConnected = 2 };
    enum class VerifyPeer : int { Disabled = 0, Enabled = 1 };

    using StatusListener = std::function<void(Status, const std::string& message)>;
    using MessageListener =
        std::function<void(const std::string& topic, const tervik::pellum_sdk::Variant& value)>;
    // The outcome of a background connect: null on success. `connector_gone` is true when the
    // connector was destroyed while the connect ran: the worker then finishes on its own, and
    // the callable must touch nothing but what it captured.
    using ConnectDone = std::function<void(std::exception_ptr error, bool connector_gone)>;

    struct Config {
        // Text of the connector node's path; owner of the connector's DSA subscribers.
        std::string connector_path;
        std::string client_id;
        std::string host;
        int port = -1;
        int keep_alive = -1;
        int clean_session = 1; // 1 = clean
        StatusListener status_listener;
        // MQTT_PROTOCOL_V311 (4) or MQTT_PROTOCOL_V5 (5).
        int protocol_version = MQTT_PROTOCOL_V311;
        // Store and forward of mapped publishes made without a connection: the file that keeps
        // the queue (empty: memory only), its limits, and a listener of its figures (held
        // publishes, dropped count; called on the queue's writer thread).
        std::string queue_file;
        ForwardQueueLimits queue_limits;
        ForwardQueue::Listener queue_listener;
    };

    // Throws std::system_error("mosquitto_new failed") when the client cannot be made (an empty
    // client id is one cause) and the check_mosquitto_result exceptions of loop_start.
    MQTTConnector(const IMosquittoSDK& sdk, SubscriptionManager& subscriptions,
                  const Config& config);
    // Stops the network loop and destroys the client; sends no DISCONNECT of its own, but
    // gives one asked for by disconnect() up to 2 s to go out (else the broker would publish the
    // last will). When a background connect is still running, that worker finishes the
    // destruction after the connect returns.
    ~MQTTConnector();
    MQTTConnector(const MQTTConnector&) = delete;
    MQTTConnector& operator=(const MQTTConnector&) = delete;

    // Blocking connect (up to the TCP connect timeout); the outcome also arrives as a status.
    // Throws when the broker cannot be reached (TCP); a failed TLS handshake is not thrown but
    // reported as NotConnected with the reason, and retried like any later failure.
    void connect();
    // Reports Connecting, then starts a non-blocking connect (the host name lookup may block;
    // with MQTT 5 the whole connect blocks, as the library has no non-blocking form with
    // CONNECT properties). A failure to reach the broker is reported as NotConnected with the
    // reason and retried; only invalid settings throw.
    void connect_async();
    // Runs connect() (or connect_async() when `async`) on a worker thread of its own and hands
    // the outcome to `done` on that thread. One background connect at a time: throws
    // std::logic_error while one is running.
    void connect_in_background(bool async, ConnectDone&& done);
    // Sends DISCONNECT (on the network loop) and ends the reconnects; throws std::logic_error
    // when there is no connection.
    void disconnect();

    // Options; call before connecting. Texts are passed to the library as they are.
    void username_pw_set(const std::string& username, const std::string& password);
    void will_set(const std::string& topic, const std::string& message, int qos, bool retained);
    // Any argument may be null.
    void tls_set(const char* cafile, const char* capath, const char* certfile, const char* keyfile);
    // true switches the host name check of the broker certificate off.
    void tls_insecure_set(bool value);
    void tls_opts_set(VerifyPeer value);

    // Keeps `topic` (a filter) at `qos` and registers `listener` for it; subscribes now when
    // connected, else at the next connect. Throws std::invalid_argument for an invalid filter
    // or QoS, and the check_mosquitto_result exceptions of a failed SUBSCRIBE; nothing is kept
    // then.
    void subscribe(const std::string& topic, int qos, MessageListener&& listener);
    // Forgets the filter and every listener registered for it; sends UNSUBSCRIBE now when
    // connected, else at the next connect. Throws the check_mosquitto_result exceptions of a
    // failed UNSUBSCRIBE (the filter is forgotten all the same).
    void unsubscribe(const std::string& topic);
    // Converts with to_mqtt_value and publishes. Throws the check_mosquitto_result exceptions
    // (std::logic_error without a connection).
    void publish(const MQTTPublishTarget& target, const tervik::pellum_sdk::Variant& value);
    // Publishes `payload` bytes as they are (counted like publish). Throws the
    // check_mosquitto_result exceptions (std::logic_error without a connection).
    void publish_payload(const std::string& topic, const std::string& payload, int qos,
                         bool retain);
    // Ends the current connection cleanly (DISCONNECT: the broker drops the last will) and
    // connects again about a second later, so that options set meanwhile (a new will) take
    // effect. Nothing happens without a connection. Throws the check_mosquitto_result
    // exceptions of the DISCONNECT.
    void renew_connection();
    // The link's shared DSA subscriptions, for subscribers of this connector other than its
    // mappings (their identifiers name this connector's path as owner).
    SubscriptionManager& dsa_subscriptions() const;

    // Register / forget the mapping of `target`; the result goes to `callback` before the call
    // returns (failures as return_failure, never as an exception).
    void add_mapping(const MQTTPublishTarget& target, const DSASubscription& dsa_subscription,
                     std::shared_ptr<IResultCallback>&& callback);
    void remove_mapping(const MQTTPublishTarget& target,
                        std::shared_ptr<IResultCallback>&& callback);

    // The DSA subscription of the mapping of `target`, if this connector holds one.
    std::optional<DSASubscription> find_mapping(const MQTTPublishTarget& target) const;

    // Throw std::invalid_argument("Topic not valid for publishing: '<topic>'") / ("... for
    // subscribing: ...").
    static void pub_topic_check(const std::string& topic);
    // A shared subscription "$share/<group>/<filter>" needs a group without "+" and "#" and a
    // filter after it.
    static void sub_topic_check(const std::string& topic);
    // The filter that message topics are matched against: a shared subscription's filter
    // without "$share/<group>/", any other filter unchanged.
    static std::string shared_filter_topic(const std::string& filter);
    static std::vector<std::string> sub_topic_tokenise(const std::string& topic);

    // Whether a publish of this connector on `topic` comes back to it through its subscription
    // `filter`: the filter matches the topic and the subscription is made without no-local
    // (MQTT 3.1.1, or a shared subscription).
    bool receives_own_publish(const std::string& filter, const std::string& topic) const;

    bool is_connected() const;
    // Publishes held by the store-and-forward queue, and the count of those it dropped.
    std::size_t queued() const;
    std::uint64_t queue_dropped() const;
    // The connector is removed for good: the queue is emptied and its file deleted.
    void discard_queue();
    // Hands the queue figures to the queue listener again (on the queue's writer thread).
    void report_queue();
    StatusListener get_status_listener() const;
    void set_status_listener(StatusListener&& listener);
    std::vector<MessageListener> get_on_message_listeners() const;
    // The connector's traffic counters (never null), shown below the link's metrics node.
    std::shared_ptr<metrics::ConnectorCounters> get_counters() const;

    // Blocks until every worker that outlived its connector has finished. The owner of the
    // MosquittoSDK calls it before destroying the adapter.
    static void wait_for_detached_connects();

    struct M;

  private:
    std::unique_ptr<M> m;
};
