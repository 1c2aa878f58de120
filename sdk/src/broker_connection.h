#pragma once

// The link's connection to its DSA broker: key file and dsId, the HTTP connection step, the
// WebSocket, keep-alive and dead-peer timers, and reconnecting with back-off for ever until
// stop(). All of it runs asynchronously on the SDK executor, so the session state and the node
// tree need no locks.

#include "broker_channel.h"
#include "dsa_keys.h"
#include "handshake.h"
#include "link_impl.h"
#include "wire_session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>

namespace tervik::pellum_sdk::dsa {

// Send "{}" after this much send silence; give the socket up after DEAD_PEER_TIMEOUT without
// receiving anything (and after as long waiting for an ack with content held back). Tests shorten
// it with PELLUM_SDK_TEST_DEAD_PEER_SECONDS (see ConnectionLimits).
constexpr std::chrono::seconds KEEPALIVE_INTERVAL{20};
constexpr std::chrono::seconds DEAD_PEER_TIMEOUT{90};
constexpr std::chrono::seconds TIMER_TICK{2};
// Content held back this long without an ack: warn, and let one message past the window.
constexpr std::chrono::seconds ACK_STALL_WARNING{6};
// A socket the broker closes within this time after the upgrade counts as dropped at once; after
// QUICK_DROPS_WARNING of those in a row the link warns about a second instance with its key.
constexpr std::chrono::seconds QUICK_DROP_TIME{10};
constexpr unsigned QUICK_DROPS_WARNING = 3;
// Deadline of each step of an attempt: resolve + connect + TLS, the HTTP exchange, the upgrade.
constexpr std::chrono::seconds STEP_TIMEOUT{20};
constexpr std::chrono::seconds FIRST_RETRY_DELAY{1};
constexpr std::chrono::seconds MAX_RETRY_DELAY{60};

// The dead-peer timeout and the backlog bound of a connection. Both come from the constants above
// unless the environment overrides them for tests: PELLUM_SDK_TEST_DEAD_PEER_SECONDS (1..3600)
// and PELLUM_SDK_TEST_MAX_BACKLOG (1..MAX_BACKLOG). A value out of range or not a number is
// ignored with a warning; a value in use is logged once at start.
struct ConnectionLimits {
    std::chrono::seconds dead_peer_timeout = DEAD_PEER_TIMEOUT;
    std::size_t max_backlog = MAX_BACKLOG;

    static ConnectionLimits from_environment();
};

class BrokerClient final : public std::enable_shared_from_this<BrokerClient> {
  public:
    explicit BrokerClient(LinkImpl& link);
    // Executor only.
    void start();
    // Executor only. Closes everything at once and tells the link it is disconnected.
    void stop();

  private:
    using Clock = std::chrono::steady_clock;

    bool stale(std::uint64_t generation) const noexcept {
        return stopped_ || generation != generation_;
    }
    void attempt();
    void conn_step(std::uint64_t generation);
    void on_conn_reply(std::uint64_t generation, unsigned status, const std::string& body);
    void ws_step(std::uint64_t generation, const std::string& target);
    void on_ws_open(std::uint64_t generation, const std::string& path);
    void read_next(std::uint64_t generation);
    void schedule_flush();
    void flush();
    void arm_tick(std::uint64_t generation);
    void on_tick(std::uint64_t generation);
    // A failed attempt (not connected yet).
    void fail(const std::string& what);
    // The open WebSocket is lost.
    void drop(const std::string& why);
    void close_sockets();
    void retry_later(const std::string& what);

    LinkImpl& link_;
    boost::asio::io_context& io_;
    std::optional<BrokerUrl> url_;
    std::optional<EcKey> key_;
    std::string dsid_;
    std::string token_hash_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::resolver::results_type endpoints_;
    boost::asio::steady_timer retry_timer_;
    boost::asio::steady_timer tick_timer_;
    std::shared_ptr<IBrokerChannel> http_;
    std::shared_ptr<IBrokerChannel> ws_;
    std::shared_ptr<WireSession> session_;
    // Bumped whenever the current attempt or socket ends: completions of older ones are ignored.
    std::uint64_t generation_ = 0;
    bool stopped_ = false;
    bool writing_ = false;
    bool flush_posted_ = false;
    std::chrono::milliseconds delay_{FIRST_RETRY_DELAY};
    unsigned failures_ = 0;
    unsigned quick_drops_ = 0;
    bool stall_warned_ = false;
    Clock::time_point opened_at_{};
    Clock::time_point last_probe_{};
    Clock::time_point last_sent_{};
    Clock::time_point last_received_{};
    std::mt19937 random_;
    ConnectionLimits limits_;
};

} // namespace tervik::pellum_sdk::dsa
