/*
 * Carries one broker connection over Boost.Beast, with a single class template built for a plain
 * TCP stream and for a TLS stream. After connecting, the caller either sends one HTTP request,
 * which goes through the stream beneath the WebSocket layer, or does the WebSocket handshake and
 * then reads and writes messages. Handlers of socket operations hold a shared_ptr to the channel,
 * so its buffers outlive the operation even when the caller lets go of it. Incoming messages are
 * gathered piece by piece in one buffer, and one that grows too large is cut down to an excerpt
 * while the rest is read.
 */
#include "broker_channel.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <type_traits>

namespace tervik::pellum_sdk::dsa {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using error_code = boost::system::error_code;

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr const char* USER_AGENT = "pellum-sdk";

// A layer other than the plain tcp_stream counts as TLS, which holds for the two kinds
// make_broker_channel builds.
template <class NextLayer> constexpr bool IS_TLS = !std::is_same_v<NextLayer, beast::tcp_stream>;

template <class NextLayer>
class Channel final : public IBrokerChannel,
                      public std::enable_shared_from_this<Channel<NextLayer>> {
  public:
    // `args` go through the WebSocket stream to its next layer: the io_context for plain TCP, the
    // io_context and the TLS context for TLS.
    template <class... Args>
    Channel(std::string host, bool verify, Args&&... args)
        : ws_(std::forward<Args>(args)...), host_(std::move(host)), verify_(verify) {
        // Captures a bare `this`: shared_from_this() does not work in a constructor, and a
        // shared_ptr stored inside ws_ would keep the channel alive forever. Beast runs this
        // callback while a read is in progress, so without a pending read no control frame is
        // noticed.
        ws_.control_callback([this](websocket::frame_type, beast::string_view) {
            if (control_listener_)
                control_listener_();
        });
    }

    void async_connect(const net::ip::tcp::resolver::results_type& endpoints,
                       std::chrono::steady_clock::duration timeout, Done done) override {
        auto& lowest = beast::get_lowest_layer(ws_);
        // The deadline stays set on the TCP stream and is not renewed in after_connect, so
        // connecting and the TLS handshake share one `timeout`.
        lowest.expires_after(timeout);
        lowest.async_connect(endpoints,
                             [self = this->shared_from_this(), done = std::move(done)](
                                 const error_code& ec, const net::ip::tcp::endpoint&) mutable {
                                 if (ec)
                                     return done(ec);
                                 self->after_connect(std::move(done));
                             });
    }

    void async_http(std::string request, std::chrono::steady_clock::duration timeout,
                    HttpDone done) override {
        // Kept in a member because async_write needs the bytes in place until it completes.
        request_ = std::move(request);
        beast::get_lowest_layer(ws_).expires_after(timeout);
        // The whole request goes out as one buffer: one write, one TLS record, one segment.
        net::async_write(ws_.next_layer(), net::buffer(request_),
                         [self = this->shared_from_this(),
                          done = std::move(done)](const error_code& ec, std::size_t) mutable {
                             if (ec)
                                 return done(ec, 0, {});
                             self->read_http_reply(std::move(done));
                         });
    }

    void async_ws_handshake(const std::string& host, const std::string& target,
                            std::chrono::steady_clock::duration timeout,
                            HandshakeDone done) override {
        // Switches off the deadline left by async_connect. The WebSocket stream now runs its own
        // timers, and the old one would otherwise end a healthy session.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t;
        t.handshake_timeout = timeout;
        t.idle_timeout =
            websocket::stream_base::none(); // the session keeps its own dead-peer timer
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(http::field::user_agent, USER_AGENT); }));
        // Between MAX_INCOMING_MESSAGE and this limit a message is read and reduced to an excerpt;
        // above it the read itself fails and the caller gets the error.
        ws_.read_message_max(HARD_MESSAGE_LIMIT);
        ws_.auto_fragment(false); // one JSON object per frame
        // The reply lands in a member so that its HTTP status can still be read when the upgrade
        // is declined.
        ws_.async_handshake(
            ws_response_, host, target,
            [self = this->shared_from_this(), done = std::move(done)](const error_code& ec) {
                done(ec, self->ws_response_.result_int());
            });
    }

    void async_ws_read(MessageDone done) override { read_some(std::move(done)); }

    // The handler holds `text` as well as the channel, since Beast sends from the caller's string
    // without copying it first.
    void async_ws_write(std::shared_ptr<const std::string> text, Done done) override {
        ws_.text(true);
        ws_.async_write(net::buffer(*text),
                        [self = this->shared_from_this(), text,
                         done = std::move(done)](const error_code& ec, std::size_t) { done(ec); });
    }

    void set_control_listener(std::function<void()> listener) override {
        control_listener_ = std::move(listener);
    }

    void close() override { beast::get_lowest_layer(ws_).close(); }

  private:
    // Runs inside the connect handler, so the plain branch may call `done` directly without
    // breaking the rule that handlers never run inside the starting call.
    void after_connect(Done done) {
        if constexpr (IS_TLS<NextLayer>) {
            auto& tls = ws_.next_layer();
            error_code parse_error;
            net::ip::make_address(host_, parse_error);
            // SNI carries host names only, never address literals.
            if (parse_error && !SSL_set_tlsext_host_name(tls.native_handle(), host_.c_str())) {
                return net::post(ws_.get_executor(), [done = std::move(done)] {
                    done(error_code(static_cast<int>(::ERR_get_error()),
                                    net::error::get_ssl_category()));
                });
            }
            // The verify mode and callback must be in place before async_handshake starts. The
            // callback matches the certificate against host_, which a check of the chain alone
            // would not do.
            if (verify_) {
                tls.set_verify_mode(ssl::verify_peer);
                tls.set_verify_callback(ssl::host_name_verification(host_));
            } else {
                tls.set_verify_mode(ssl::verify_none);
            }
            tls.async_handshake(ssl::stream_base::client,
                                [done = std::move(done), self = this->shared_from_this()](
                                    const error_code& ec) { done(ec); });
        } else {
            done({});
        }
    }

    void read_http_reply(HttpDone done) {
        // A Beast parser serves one message, so a new one is made for each reply. A header or body
        // above its limit fails the read, and `done` gets status 0 with an empty body.
        parser_.emplace();
        parser_->body_limit(MAX_HTTP_REPLY_BODY);
        parser_->header_limit(16 * 1024);
        http::async_read(ws_.next_layer(), http_buffer_, *parser_,
                         [self = this->shared_from_this(),
                          done = std::move(done)](const error_code& ec, std::size_t) {
                             if (ec)
                                 return done(ec, 0, {});
                             auto& res = self->parser_->get();
                             done({}, res.result_int(), std::move(res.body()));
                         });
    }

    // Reads in pieces rather than whole messages, so that on_read_some can step in early: the
    // buffer holds at most MAX_INCOMING_MESSAGE plus one READ_CHUNK.
    void read_some(MessageDone done) {
        ws_.async_read_some(read_buffer_, READ_CHUNK,
                            [self = this->shared_from_this(),
                             done = std::move(done)](const error_code& ec, std::size_t) mutable {
                                self->on_read_some(ec, std::move(done));
                            });
    }

    void on_read_some(const error_code& ec, MessageDone done) {
        if (ec) {
            read_buffer_.clear();
            discarding_ = false;
            return done(ec, MessageKind::Text, {});
        }
        // The test is strict, so a message of exactly 4 MiB is still delivered whole. Once
        // discarding_ is set, later pieces come here whatever the size of the buffer.
        if (discarding_ || read_buffer_.size() > MAX_INCOMING_MESSAGE) {
            // Too big to hold: keep its first and last OVERSIZED_EXCERPT bytes (where the
            // envelope's msg and a request's rid are) and read the rest into nothing.
            std::string chunk = beast::buffers_to_string(read_buffer_.data());
            if (!discarding_)
                head_ = chunk.substr(0, OVERSIZED_EXCERPT);
            // For a 5 MiB message, head_ is taken once, when the buffer first passes 4 MiB. Later
            // pieces are added to tail_, which is trimmed from the front and so ends as the last
            // 4096 bytes.
            tail_ += chunk;
            if (tail_.size() > OVERSIZED_EXCERPT)
                tail_.erase(0, tail_.size() - OVERSIZED_EXCERPT);
            discarding_ = true;
            read_buffer_.clear();
        }
        if (!ws_.is_message_done())
            return read_some(std::move(done));
        // Oversized wins over Binary; a large binary message is reported as Oversized with empty
        // text.
        MessageKind kind = discarding_ ? MessageKind::Oversized
                                       : (ws_.got_text() ? MessageKind::Text : MessageKind::Binary);
        std::string text;
        if (kind == MessageKind::Text)
            text = beast::buffers_to_string(read_buffer_.data());
        else if (kind == MessageKind::Oversized && ws_.got_text())
            text = head_ + OVERSIZED_GAP + tail_;
        // State is reset before `done` runs, because `done` may start the next read at once and
        // that read uses the same buffers.
        read_buffer_.clear();
        head_.clear();
        tail_.clear();
        discarding_ = false;
        done({}, kind, std::move(text));
    }

    websocket::stream<NextLayer> ws_;
    std::string host_;
    bool verify_;
    std::string request_;
    beast::flat_buffer http_buffer_;
    std::optional<http::response_parser<http::string_body>> parser_;
    websocket::response_type ws_response_;
    beast::flat_buffer read_buffer_;
    bool discarding_ = false;
    std::string head_, tail_; // of an oversized message
    std::function<void()> control_listener_;
};

} // namespace

// The choice of type rests on `tls` alone; `verify_certificate` has no effect on the plain
// channel.
std::shared_ptr<IBrokerChannel> make_broker_channel(net::io_context& io, ssl::context* tls,
                                                    const std::string& host,
                                                    bool verify_certificate) {
    if (tls == nullptr) {
        return std::make_shared<Channel<beast::tcp_stream>>(host, verify_certificate, io);
    }
    return std::make_shared<Channel<beast::ssl_stream<beast::tcp_stream>>>(host, verify_certificate,
                                                                           io, *tls);
}

} // namespace tervik::pellum_sdk::dsa
