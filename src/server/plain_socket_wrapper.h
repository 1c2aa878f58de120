#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>

// The TCP socket of a session, bound to the I/O context's own executor type: smaller than the
// type-erased default, and so is every operation pending on it.
using SessionTcpSocket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Plain TCP transport of an MQTTSession. Not thread-safe: used from the session's strand only.
//
// Reading holds no buffer while the connection is idle: the session waits for readability and
// then reads, without blocking, into a buffer of the I/O thread.
class PlainSocketWrapper {
  public:
    static constexpr bool IS_TLS = false;
    static constexpr bool IS_WEBSOCKET = false;

    // The TLS context is not used.
    PlainSocketWrapper(boost::asio::io_context& io_context, boost::asio::ssl::context&)
        : socket(io_context) {}

    SessionTcpSocket& lowest_layer() { return socket; }

    // Nothing to prepare: every read below is non-blocking by itself.
    void prepare_reading(boost::system::error_code& ec) { ec.clear(); }

    // Reads what is there, at most `size` bytes, without blocking (MSG_DONTWAIT, so the socket
    // needs no mode switch); boost::asio::error::would_block when nothing is, eof at the end of
    // the stream.
    std::size_t read_available(std::uint8_t* data, std::size_t size,
                               boost::system::error_code& ec) {
        ssize_t n = 0;
        do {
            n = ::recv(socket.native_handle(), data, size, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            ec.clear();
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            ec = boost::asio::error::eof;
        } else {
            ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
        }
        return 0;
    }

    // Calls handler(error) once the socket has become readable. Only after read_available has
    // found the socket drained (would_block or fewer bytes than asked): the wait does not look
    // at data that was already there. The endpoint's I/O context runs on one thread, so no
    // readiness can be consumed by another thread between that read and this wait.
    template <typename Handler> void async_wait_readable(Handler&& handler) {
        socket.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
    }

    template <typename Buffers, typename Handler>
    void async_write(const Buffers& buffers, Handler&& handler) {
        boost::asio::async_write(socket, buffers, std::forward<Handler>(handler));
    }

  private:
    SessionTcpSocket socket;
};
