#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

// The opt-in HTTP listener that serves GET /metrics (and HEAD) on the SDK executor's event
// loop. A scraper costs a bounded amount: at most `max_connections` connections (more are
// closed as soon as they are accepted), a request of at most `max_header_bytes` and no body,
// and `request_timeout` to send a whole request (also the idle limit of a kept-alive
// connection) and to take the answer. Nothing here blocks the loop. Not thread-safe: every
// member runs on the loop, except the constructor and listen(), which run before it does.
class MetricsHttpServer : public std::enable_shared_from_this<MetricsHttpServer> {
  public:
    struct Limits {
        std::size_t max_connections = 16;
        std::size_t max_header_bytes = 8192;
        std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
    };
    // Renders the body of an answer to GET /metrics.
    using Render = std::function<std::string()>;

    MetricsHttpServer(boost::asio::io_context& io_context, Render render, Limits limits);
    MetricsHttpServer(const MetricsHttpServer&) = delete;
    MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

    // Binds and listens; throws std::runtime_error naming the address on failure.
    void listen(const boost::asio::ip::tcp::endpoint& endpoint);
    // Starts accepting (after listen()).
    void start();
    // Closes the listener and every connection. Handlers still queued end quietly.
    void stop();
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // "ADDRESS:PORT" or "[IPv6]:PORT" -> endpoint; throws std::invalid_argument with a clear text.
    static boost::asio::ip::tcp::endpoint parse_address(const std::string& text);

    // Used by the connections.
    class Connection;
    const Render& renderer() const { return render; }
    const Limits& limits() const { return limits_; }
    void forget(std::list<std::weak_ptr<Connection>>::iterator where);

  private:
    void accept();

    boost::asio::io_context& io_context;
    Render render;
    Limits limits_;
    boost::asio::ip::tcp::acceptor acceptor;
    bool stopped = false;
    std::list<std::weak_ptr<Connection>> connections;
    std::size_t open_connections = 0;
};
