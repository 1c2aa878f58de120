#pragma once

#include "command_hub.h"
#include "metrics.h"
#include "mqtt_connect_info.h"
#include "publish_result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class PayloadBudget;

// One embedded MQTT 3.1.1 and 5 server (ingest, and with commands on the delivery of commands
// to its clients), as the rest of the link sees it.
class IMQTTEndpoint {
  public:
    enum class Status : int {
        Started = 0,
        StartFailed = 1,
        Stopped = 2,
        StopFailed = 3,
    };

    using StatusListener = std::function<void(Status, const std::string& message)>;
    // Called once per accepted CONNECT on the I/O worker thread; the server answers the client
    // only after `answer` was called (once, from any thread).
    using ConnectListener =
        std::function<void(const MQTTConnectInfo&, std::function<void(EnumConnectResponse)>&&)>;
    // Called when a client sends DISCONNECT, and only then.
    using DisconnectListener = std::function<void(const std::string& client_id)>;
    // Called once per PUBLISH on the I/O worker thread; `done` reports how it ended (from any
    // thread, once): see PublishResult.
    using PublishDone = std::function<void(PublishResult)>;
    using PublishListener =
        std::function<void(const std::string& client_id, const std::string& topic,
                           const std::vector<unsigned char>& payload, PublishDone&&)>;

    static constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{10000};
    // The largest packet (fixed header included) a client may send; announced in the MQTT 5
    // CONNACK and enforced from the fixed header, before any byte of the body is read.
    static constexpr std::uint32_t DEFAULT_MAX_PACKET_SIZE = 1024 * 1024;
    // The protocol's own bound: 1 type byte, 4 length bytes, 268,435,455 body bytes.
    static constexpr std::uint32_t MAX_PACKET_SIZE_LIMIT = 268435460;
    static constexpr std::uint32_t MIN_PACKET_SIZE_LIMIT = 64;
    static constexpr const char* DEFAULT_WEBSOCKET_PATH = "/mqtt";

    struct Config {
        std::uint16_t port = 0;
        // IPv4 or IPv6 address to listen on; empty: every IPv4 interface (0.0.0.0).
        std::string bind_address;
        std::string certificate_file; // PEM chain; TLS exactly when both files are named
        std::string private_key_file; // PEM, unencrypted
        StatusListener status_listener;
        ConnectListener connect_listener;
        DisconnectListener disconnect_listener;
        PublishListener publish_listener;
        // A connection must finish its TLS handshake and send its CONNECT within this time.
        std::chrono::milliseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;
        // Traffic counters the sessions add to; none when empty.
        std::shared_ptr<metrics::EndpointCounters> counters;
        std::uint32_t max_packet_size = DEFAULT_MAX_PACKET_SIZE;
        // MQTT over WebSocket (ws; wss with the TLS files), upgraded at this request path.
        bool websocket = false;
        std::string websocket_path = DEFAULT_WEBSOCKET_PATH;
        // The link-wide bound on payload bytes read from clients and not yet written (shared by
        // all endpoints); none: unbounded.
        std::shared_ptr<PayloadBudget> payload_budget;
        // Commands to clients (subscriptions inside each client's command topics); none: every
        // SUBSCRIBE is refused.
        std::optional<CommandHub::Settings> commands;
    };

    virtual ~IMQTTEndpoint() = default;

    // Replace a listener; connections accepted afterwards use the new one. Any thread.
    virtual void set_connect_listener(ConnectListener&& listener) = 0;
    virtual void set_disconnect_listener(DisconnectListener&& listener) = 0;
    virtual void set_publish_listener(PublishListener&& listener) = 0;
    // Open the listening socket and accept; reports Started or StartFailed to the status listener
    // and rethrows the failure. Any thread.
    virtual void start() = 0;
    // Stop accepting and close the live connections; reports Stopped or StopFailed. Any thread.
    virtual void stop() = 0;
    // Close every live connection whose client identifier equals client_id. Any thread.
    virtual void remove_session(const std::string& client_id) = 0;
    // Close every live connection whose client identifier is one of client_ids, in one pass;
    // returns how many were closed. Logs nothing (the caller sums up). Any thread.
    virtual std::size_t remove_sessions(const std::set<std::string>& client_ids) = 0;
    // The endpoint's commands to its clients; null when commands are off. Any thread.
    virtual std::shared_ptr<CommandHub> commands() const { return nullptr; }
};
