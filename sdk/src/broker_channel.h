#pragma once

// One TCP connection to the broker, plain or TLS, used either for the HTTP connection step or for
// the WebSocket. Everything is asynchronous on the SDK executor; every operation that waits on
// the broker has a deadline. Completion handlers run on the executor and are never called from
// inside the call that started the operation. After close() the pending operations complete with
// an error (usually operation_aborted).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tervik::pellum_sdk::dsa {

// Incoming WebSocket messages larger than this are read to their end and dropped (the socket
// stays up); a message beyond HARD_MESSAGE_LIMIT ends the socket.
constexpr std::size_t MAX_INCOMING_MESSAGE = 4 * 1024 * 1024;
constexpr std::size_t HARD_MESSAGE_LIMIT = 64 * 1024 * 1024;
constexpr std::size_t MAX_HTTP_REPLY_BODY = 64 * 1024;
// Of an oversized text message the reader hands on its first and last this many bytes, joined by
// OVERSIZED_GAP, so that the request it carried can be answered.
constexpr std::size_t OVERSIZED_EXCERPT = 4096;
constexpr const char* OVERSIZED_GAP = "\n...\n";

class IBrokerChannel {
  public:
    enum class MessageKind { Text, Binary, Oversized };
    using Done = std::function<void(const boost::system::error_code&)>;
    using HttpDone =
        std::function<void(const boost::system::error_code&, unsigned status, std::string body)>;
    using HandshakeDone = std::function<void(const boost::system::error_code&, unsigned status)>;
    using MessageDone =
        std::function<void(const boost::system::error_code&, MessageKind, std::string)>;

    virtual ~IBrokerChannel() = default;

    // Connects to the first endpoint that answers and, for TLS, does the TLS handshake (SNI and
    // certificate checks against the broker's host name unless verification is off).
    virtual void async_connect(const boost::asio::ip::tcp::resolver::results_type& endpoints,
                               std::chrono::steady_clock::duration timeout, Done done) = 0;
    // Writes `request` (a complete HTTP request) in one write and reads one response.
    virtual void async_http(std::string request, std::chrono::steady_clock::duration timeout,
                            HttpDone done) = 0;
    // WebSocket upgrade; when the broker declines, `status` is its HTTP status.
    virtual void async_ws_handshake(const std::string& host, const std::string& target,
                                    std::chrono::steady_clock::duration timeout,
                                    HandshakeDone done) = 0;
    // Reads the next complete message. One read at a time. For Oversized the text is the
    // excerpt described at OVERSIZED_EXCERPT (empty for a binary message).
    virtual void async_ws_read(MessageDone done) = 0;
    // Sends `text` as one text frame. One write at a time.
    virtual void async_ws_write(std::shared_ptr<const std::string> text, Done done) = 0;
    // Called on every ping, pong or close frame received.
    virtual void set_control_listener(std::function<void()> listener) = 0;
    // Closes the socket at once (no close handshake): shutting down must not wait on the peer.
    virtual void close() = 0;
};

// `tls` null: plain TCP. `host` is the broker's host name for SNI and certificate checks.
std::shared_ptr<IBrokerChannel> make_broker_channel(boost::asio::io_context& io,
                                                    boost::asio::ssl::context* tls,
                                                    const std::string& host,
                                                    bool verify_certificate);

} // namespace tervik::pellum_sdk::dsa
