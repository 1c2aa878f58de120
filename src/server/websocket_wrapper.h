#pragma once

#include "diagnostics.h"
#include "plain_socket_wrapper.h"

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

// MQTT over WebSocket (Secure: over TLS first) as a transport of an MQTTSession: binary frames,
// subprotocol "mqtt", one request path. Not thread-safe: used from the session's strand only.
//
// Reading goes the asynchronous way, as for TLS (IS_TLS): bytes wait inside the WebSocket layer,
// so socket readiness says nothing. Each read takes at most what the session asks for (up to
// the end of the packet before the CONNECT is answered) into this wrapper's buffer.
template <bool Secure> class WebSocketWrapper {
  public:
    static constexpr bool IS_TLS = true; // the asynchronous read path
    static constexpr bool IS_WEBSOCKET = true;
    static constexpr std::size_t READ_SIZE = 2048;

    using Next = std::conditional_t<Secure, boost::asio::ssl::stream<SessionTcpSocket>,
                                    SessionTcpSocket>;

    WebSocketWrapper(boost::asio::io_context& io_context, boost::asio::ssl::context& ssl_context)
        : WebSocketWrapper(io_context, ssl_context, std::bool_constant<Secure>{}) {}

    SessionTcpSocket& lowest_layer() { return boost::beast::get_lowest_layer(ws); }

    // TLS handshake (Secure), then the HTTP upgrade: refused unless it asks for `path` and
    // offers the subprotocol "mqtt". callback runs on `executor`.
    template <typename Executor>
    void handshake(const Executor& executor, const std::string& path,
                   std::function<void(const std::error_code&)>&& callback) {
        if constexpr (Secure) {
            ws.next_layer().async_handshake(
                boost::asio::ssl::stream_base::server,
                boost::asio::bind_executor(
                    executor, [this, executor, path, cb = std::move(callback)](
                                  const boost::system::error_code& ec) mutable {
                        if (ec) {
                            cb(static_cast<std::error_code>(ec));
                            return;
                        }
                        upgrade(executor, path, std::move(cb));
                    }));
        } else {
            upgrade(executor, path, std::move(callback));
        }
    }

    void prepare_reading(boost::system::error_code& ec) { ec.clear(); }
    std::size_t pending() const { return 0; }
    std::size_t read_pending(std::uint8_t*, std::size_t, boost::system::error_code& ec) {
        ec.clear();
        return 0;
    }

    // Reads up to `want` bytes (at most READ_SIZE); handler(error, bytes) finds them at received().
    // Data of a text frame ends the connection with an error [MQTT-6.0.0-1]: MQTT travels in
    // binary frames only.
    template <typename Handler> void async_read_up_to(std::size_t want, Handler&& handler) {
        const std::size_t n = want < READ_SIZE ? want : READ_SIZE;
        // The check runs where the caller's handler would have run (its strand).
        const auto executor = boost::asio::get_associated_executor(handler, ws.get_executor());
        ws.async_read_some(
            boost::asio::buffer(buffer.data(), n),
            boost::asio::bind_executor(executor, [this, h = std::forward<Handler>(handler)](
                                                     boost::system::error_code ec,
                                                     std::size_t bytes) mutable {
                if (!ec && ws.got_text()) {
                    boost::system::error_code ignored;
                    const auto remote = lowest_layer().remote_endpoint(ignored);
                    LOG_LINE(3, general_error_code(),
                             "WebSocket text frame refused, MQTT travels in binary frames: "
                             "remote endpoint = '"
                                 << remote.address().to_string() << ":" << remote.port() << "'");
                    ec = boost::beast::websocket::error::bad_data_frame;
                    bytes = 0;
                }
                h(ec, bytes);
            }));
    }
    const std::uint8_t* received() const { return buffer.data(); }

    template <typename Buffers, typename Handler>
    void async_write(const Buffers& buffers, Handler&& handler) {
        ws.async_write(buffers, std::forward<Handler>(handler));
    }

  private:
    struct Upgrade {
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::empty_body> request;
        boost::beast::http::response<boost::beast::http::string_body> refusal;
    };

    WebSocketWrapper(boost::asio::io_context& io_context, boost::asio::ssl::context& ssl_context,
                     std::true_type)
        : ws(io_context, ssl_context) {}
    WebSocketWrapper(boost::asio::io_context& io_context, boost::asio::ssl::context&,
                     std::false_type)
        : ws(io_context) {}

    static bool offers_mqtt(boost::beast::string_view protocols) {
        // A comma-separated list of tokens.
        std::size_t start = 0;
        while (start <= protocols.size()) {
            std::size_t end = protocols.find(',', start);
            if (end == boost::beast::string_view::npos) {
                end = protocols.size();
            }
            auto token = protocols.substr(start, end - start);
            while (!token.empty() && token.front() == ' ') {
                token.remove_prefix(1);
            }
            while (!token.empty() && token.back() == ' ') {
                token.remove_suffix(1);
            }
            if (token == "mqtt") {
                return true;
            }
            start = end + 1;
        }
        return false;
    }

    template <typename Executor>
    void upgrade(const Executor& executor, const std::string& path,
                 std::function<void(const std::error_code&)>&& callback) {
        upgrading = std::make_unique<Upgrade>();
        boost::beast::http::async_read(
            ws.next_layer(), upgrading->buffer, upgrading->request,
            boost::asio::bind_executor(
                executor, [this, executor, path, cb = std::move(callback)](
                              const boost::system::error_code& ec, std::size_t) mutable {
                    if (ec) {
                        upgrading.reset();
                        cb(static_cast<std::error_code>(ec));
                        return;
                    }
                    const auto& request = upgrading->request;
                    const auto protocols =
                        request[boost::beast::http::field::sec_websocket_protocol];
                    using boost::beast::http::status;
                    if (request.target() != path) {
                        refuse(executor, status::not_found, "no MQTT over WebSocket at this path\n",
                               std::move(cb));
                        return;
                    }
                    if (!boost::beast::websocket::is_upgrade(request)) {
                        refuse(executor, status::bad_request,
                               "a WebSocket upgrade is expected here\n", std::move(cb));
                        return;
                    }
                    if (!offers_mqtt(protocols)) {
                        refuse(executor, status::bad_request,
                               "the WebSocket subprotocol \"mqtt\" is required\n", std::move(cb));
                        return;
                    }
                    ws.set_option(boost::beast::websocket::stream_base::decorator(
                        [](boost::beast::websocket::response_type& response) {
                            response.set(boost::beast::http::field::sec_websocket_protocol,
                                         "mqtt");
                        }));
                    ws.binary(true);
                    ws.read_message_max(0); // the MQTT layer bounds packets
                    ws.async_accept(request, [this, cb = std::move(cb)](
                                                 const boost::system::error_code& error) mutable {
                        upgrading.reset();
                        cb(static_cast<std::error_code>(error));
                    });
                }));
    }

    // An upgrade that is not served: the client is told why with an HTTP status (a browser or
    // a client library then shows it) before the connection closes; the callback gets the
    // refusal once the answer is written, or the write's own error.
    template <typename Executor>
    void refuse(const Executor& executor, boost::beast::http::status code, const char* why,
                std::function<void(const std::error_code&)>&& callback) {
        auto& response = upgrading->refusal;
        response.version(upgrading->request.version());
        response.result(code);
        response.set(boost::beast::http::field::content_type, "text/plain");
        response.keep_alive(false);
        response.body() = why;
        response.prepare_payload();
        boost::beast::http::async_write(
            ws.next_layer(), response,
            boost::asio::bind_executor(
                executor, [this, cb = std::move(callback)](const boost::system::error_code& ec,
                                                           std::size_t) mutable {
                    upgrading.reset();
                    cb(ec ? static_cast<std::error_code>(ec)
                          : std::make_error_code(std::errc::protocol_not_supported));
                }));
    }

    boost::beast::websocket::stream<Next> ws;
    std::unique_ptr<Upgrade> upgrading; // only during the upgrade
    std::array<std::uint8_t, READ_SIZE> buffer{};
};
