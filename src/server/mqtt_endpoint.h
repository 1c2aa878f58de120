#pragma once

#include "imqtt_endpoint.h"
#include "mqtt_processor.h"
#include "mqtt_session_manager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// An embedded MQTT 3.1.1 and 5 server on one TCP port (of one address), plain or TLS 1.2. Must be owned by a
// std::shared_ptr (its accept handlers hold weak references to it). Accepts, handshakes and all
// session I/O run on the thread that runs `io_context`; start(), stop(), remove_session(), the
// listener setters and getters and the destructor may be called from any other thread.
class MQTTEndpoint : public IMQTTEndpoint, public std::enable_shared_from_this<MQTTEndpoint> {
  public:
    // Builds everything, the TLS context included; does not listen yet. Throws
    // boost::system::system_error for a bind address that is no IPv4 or IPv6 address, and
    // boost::system::system_error ("use_certificate_chain_file", "use_private_key_file") for
    // unusable TLS files and std::runtime_error ("SSL_CTX_set_cipher_list - ...").
    MQTTEndpoint(boost::asio::io_context& io_context, const IMQTTEndpoint::Config& config);
    ~MQTTEndpoint() override;
    MQTTEndpoint(const MQTTEndpoint&) = delete;
    MQTTEndpoint& operator=(const MQTTEndpoint&) = delete;

    void set_connect_listener(ConnectListener&& listener) override;
    void set_disconnect_listener(DisconnectListener&& listener) override;
    void set_publish_listener(PublishListener&& listener) override;
    ConnectListener get_connect_listener();
    DisconnectListener get_disconnect_listener();
    PublishListener get_publish_listener();

    void start() override;
    void stop() override;
    void remove_session(const std::string& client_id) override;
    std::size_t remove_sessions(const std::set<std::string>& client_ids) override;
    std::shared_ptr<CommandHub> commands() const override { return command_hub; }

    // The port the acceptor is bound to. Throws boost::system::system_error ("local_endpoint")
    // when not listening.
    std::uint16_t get_port();

    // TCP_NODELAY on accepted connections (off by default); applies to later accepts.
    void set_no_delay(bool no_delay);

  private:
    void start_accept_locked(std::uint64_t generation);
    template <typename Session>
    void handle_accept(const std::shared_ptr<Session>& session, std::uint64_t generation,
                       const boost::system::error_code& error);
    void retry_accept_locked(std::uint64_t generation);
    // Every KEEP_ALIVE_SWEEP while listening: closes the connections whose client has been
    // silent for 1.5 times its Keep Alive (one timer for the endpoint, none per connection).
    void sweep_keep_alive_locked(std::uint64_t generation);
    void report_status(Status status, const std::string& message);
    void share_listeners_locked();

    boost::asio::io_context& io_context;
    bool ssl;
    boost::asio::ip::tcp::endpoint endpoint;
    std::string endpoint_text;
    boost::asio::ssl::context ssl_context;
    boost::asio::ip::tcp::acceptor acceptor;
    StatusListener status_listener;
    // Guards the acceptor, both timers, the generation and the three session listeners.
    // Lock order: this mutex, then MQTTSessionManager::mutex, then a session's mutex. The status
    // listener is called after it is released.
    std::mutex mutex;
    ConnectListener connect_listener;
    DisconnectListener disconnect_listener;
    PublishListener publish_listener;
    // The three listeners as the sessions share them; made anew by every setter.
    std::shared_ptr<const MQTTProcessor::Listeners> session_listeners;
    const std::shared_ptr<metrics::EndpointCounters> counters;
    MQTTSessionManager sessions;
    const std::uint32_t max_packet_size;
    const bool websocket;
    const std::string websocket_path;
    const std::shared_ptr<SessionStore> session_store = std::make_shared<SessionStore>();
    const std::shared_ptr<PayloadBudget> payload_budget;
    const std::shared_ptr<CommandHub> command_hub; // null: commands off

    std::chrono::milliseconds connect_timeout;
    bool no_delay = false;
    // Bumped by every start() that opens the acceptor and by stop(): completions of an older
    // accept chain see a different value and end.
    std::uint64_t generation = 0;
    boost::asio::steady_timer accept_retry_timer;
    boost::asio::steady_timer keep_alive_timer;
    // A silent client is closed between 1.5 times its Keep Alive and that plus this period.
    static constexpr std::chrono::milliseconds KEEP_ALIVE_SWEEP{500};
    std::chrono::milliseconds accept_retry_delay;
};
