#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <utility>

// Plain TCP transport of an MQTTSession. Not thread-safe: used from the session's strand only.
class PlainSocketWrapper {
  public:
    static constexpr bool IS_TLS = false;

    // The TLS context is not used.
    PlainSocketWrapper(boost::asio::io_context& io_context, boost::asio::ssl::context&)
        : socket(io_context) {}

    boost::asio::ip::tcp::socket& lowest_layer() { return socket; }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        socket.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <typename Buffers, typename Handler>
    void async_write(const Buffers& buffers, Handler&& handler) {
        boost::asio::async_write(socket, buffers, std::forward<Handler>(handler));
    }

  private:
    boost::asio::ip::tcp::socket socket;
};
