#pragma once

#include "plain_socket_wrapper.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <openssl/ssl.h>
#include <system_error>
#include <utility>

// TLS transport of an MQTTSession over the endpoint's shared TLS context. Not thread-safe: used
// from the session's strand only.
//
// Reading: decrypted bytes may wait inside the TLS layer while the socket is not readable, so
// waiting for socket readiness does not work here. The session reads one byte asynchronously into
// this wrapper, then takes the rest of the decrypted record (pending()) without I/O into a buffer
// of the I/O thread. An idle connection holds one byte of read buffer.
class SSLSocketWrapper {
  public:
    static constexpr bool IS_TLS = true;
    static constexpr bool IS_WEBSOCKET = false;

    SSLSocketWrapper(boost::asio::io_context& io_context, boost::asio::ssl::context& ssl_context)
        : stream(io_context, ssl_context) {}

    SessionTcpSocket& lowest_layer() { return stream.next_layer(); }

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

    // Once, before the first read: a read below that unexpectedly needed the socket would fail
    // with would_block instead of blocking the I/O thread.
    void prepare_reading(boost::system::error_code& ec) {
        stream.next_layer().non_blocking(true, ec);
    }

    // Decrypted bytes that can be read without any I/O.
    std::size_t pending() const { return static_cast<std::size_t>(::SSL_pending(ssl())); }

    // Reads up to `size` decrypted bytes; call with size <= pending() only.
    std::size_t read_pending(std::uint8_t* data, std::size_t size, boost::system::error_code& ec) {
        return stream.read_some(boost::asio::buffer(data, size), ec);
    }

    // Reads one decrypted byte; handler(error, bytes) then finds it at one_byte().
    template <typename Handler> void async_read_one(Handler&& handler) {
        stream.async_read_some(boost::asio::buffer(&byte, 1), std::forward<Handler>(handler));
    }
    const std::uint8_t* received() const { return &byte; }

    template <typename Buffers, typename Handler>
    void async_write(const Buffers& buffers, Handler&& handler) {
        boost::asio::async_write(stream, buffers, std::forward<Handler>(handler));
    }

  private:
    SSL* ssl() const {
        return const_cast<boost::asio::ssl::stream<SessionTcpSocket>&>(stream).native_handle();
    }

    boost::asio::ssl::stream<SessionTcpSocket> stream;
    std::uint8_t byte = 0;
};
