#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <system_error>
#include <utility>

// TLS transport of an MQTTSession over the endpoint's shared TLS context. Not thread-safe: used
// from the session's strand only.
class SSLSocketWrapper {
  public:
    static constexpr bool IS_TLS = true;

    SSLSocketWrapper(boost::asio::io_context& io_context, boost::asio::ssl::context& ssl_context)
        : stream(io_context, ssl_context) {}

    boost::asio::ip::tcp::socket& lowest_layer() { return stream.next_layer(); }

    // Server-side handshake; callback receives the result as a std::error_code and runs on
    // `executor` (the session's strand).
    template <typename Executor>
    void handshake(const Executor& executor,
                   std::function<void(const std::error_code&)>&& callback) {
        stream.async_handshake(
            boost::asio::ssl::stream_base::server,
            boost::asio::bind_executor(
                executor, [cb = std::move(callback)](const boost::system::error_code& ec) {
                    cb(static_cast<std::error_code>(ec));
                }));
    }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        stream.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <typename Buffers, typename Handler>
    void async_write(const Buffers& buffers, Handler&& handler) {
        boost::asio::async_write(stream, buffers, std::forward<Handler>(handler));
    }

  private:
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};
