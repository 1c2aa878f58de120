#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a connecting client told us in its CONNECT packet.
struct MQTTConnectInfo {
    // Client Identifier; a generated one when the client sent an empty identifier.
    std::string client_id;
    // Empty when absent.
    std::string user_name;
    // Empty when absent.
    std::string password;
    bool clean_session = true;
};

// Answer of a connect listener. Accepted gives CONNACK return code 0, anything else 4
// (bad user name or password).
enum class EnumConnectResponse : int { Accepted = 0, Denied = 1 };

// An embedded, ingest-only MQTT server as the rest of the link sees it.
//
// Listeners are called on the endpoint's I/O thread; they must not block and answer through the
// callables they receive (`answer`, `done`), from any thread.
class IMQTTEndpoint {
  public:
    enum class Status : int { Started = 0, StartFailed = 1, Stopped = 2, StopFailed = 3 };

    using StatusListener = std::function<void(Status, const std::string& message)>;
    // Called once per accepted CONNECT; the server replies only after `answer` was called.
    using ConnectListener = std::function<void(const MQTTConnectInfo&,
                                               std::function<void(EnumConnectResponse)>&& answer)>;
    // Called when a client sends DISCONNECT, and only then.
    using DisconnectListener = std::function<void(const std::string& client_id)>;
    // Called once per PUBLISH; done(true) reports delivery, done(false) a failure.
    using PublishListener = std::function<void(
        const std::string& client_id, const std::string& topic,
        const std::vector<unsigned char>& payload, std::function<void(bool)>&& done)>;

    // TLS is used exactly when both file names are non-empty.
    struct Config {
        std::uint16_t port = 0;
        // PEM certificate chain file.
        std::string certificate_file;
        // PEM private key file.
        std::string private_key_file;
        StatusListener status_listener;
        ConnectListener connect_listener;
        DisconnectListener disconnect_listener;
        PublishListener publish_listener;
    };

    virtual ~IMQTTEndpoint() = default;

    // Connections accepted afterwards use the new listener. An empty connect listener accepts
    // every CONNECT, an empty publish listener counts every PUBLISH as delivered.
    virtual void set_connect_listener(ConnectListener&& listener) = 0;
    virtual void set_disconnect_listener(DisconnectListener&& listener) = 0;
    virtual void set_publish_listener(PublishListener&& listener) = 0;
    // Opens the listening socket; reports Started or StartFailed to the status listener.
    virtual void start() = 0;
    // Stops accepting and closes live connections; reports Stopped or StopFailed.
    virtual void stop() = 0;
    // Drops the server-side session of a client.
    virtual void remove_session(const std::string& client_id) = 0;
};
