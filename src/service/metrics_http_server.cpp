/*
 * Serves metrics scrapes over HTTP on an asynchronous accept loop. Each accepted connection cycles
 * through read, answer and write until the peer stops keeping it alive, an operation fails or
 * times out, or the server stops. Pending handlers own their connection and each connection owns
 * the server, while the server lists its connections only weakly, so a connection ends when its
 * last handler is gone. The address is bound by listen() before start() begins accepting, and the
 * server must itself be held by a shared_ptr.
 */
#include "metrics_http_server.h"

#include "diagnostics.h"
#include "prometheus_exposition.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <optional>
#include <sstream>
#include <vector>
#include <stdexcept>

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// One scraper's connection: reads a request, answers it, and reads the next while the scraper
// keeps the connection alive. One operation in flight at a time.
class MetricsHttpServer::Connection : public std::enable_shared_from_this<Connection> {
  public:
    // The buffer is capped at the header limit, so an oversized request ends in an error instead
    // of growing memory.
    Connection(std::shared_ptr<MetricsHttpServer> owner, tcp::socket socket)
        : server(std::move(owner)), stream(std::move(socket)),
          buffer(server->limits().max_header_bytes) {}

    // Must be called before the connection can be destroyed, since the destructor hands this
    // iterator to forget().
    void set_place(std::list<std::weak_ptr<Connection>>::iterator where) { place = where; }

    void start() { read(); }

    // Closing makes the pending operation complete with an error, and its handler then drops its
    // reference. That handler may call close() again, which does no harm.
    void close() {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }

    ~Connection() { server->forget(place); }

  private:
    // A parser handles one message only, so each request gets a new one. The buffer is kept, as it
    // may already hold the start of the next request.
    void read() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(server->limits().max_header_bytes));
        parser->body_limit(0); // a scrape has no body
        // This deadline also covers the idle wait for the next request on a kept-alive connection.
        stream.expires_after(server->limits().request_timeout);
        http::async_read(stream, buffer, *parser,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_read(ec);
                         });
    }

    void on_read(beast::error_code ec) {
        // bad_target serves only to obtain the HTTP error category: parser errors get an answer,
        // while socket errors and timeouts belong to other categories. The two exceptions mean
        // that the peer closed, between requests or in the middle of one.
        const bool bad_request =
            ec && &ec.category() == &beast::error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (ec && !bad_request) {
            return close(); // gone, timed out or closed by stop(): nobody to answer
        }
        if (ec) {
            // Oversized or malformed: one short answer, then the connection goes.
            http::status status = http::status::bad_request;
            if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
                status = http::status::payload_too_large;
            } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
                status = http::status::request_header_fields_too_large;
            }
            // Makes on_write() drain the connection instead of simply closing it. The version is
            // fixed at 11 because a request that failed to parse may not have supplied one.
            failed = true;
            return answer(status, 11, false, "", "");
        }
        const auto& request = parser->get();
        const unsigned version = request.version();
        const bool keep_alive = request.keep_alive();
        const beast::string_view target = request.target();
        // "/metrics?x=1" matches through its first nine characters, "/metricsx" does not.
        const bool metrics_target =
            target == "/metrics" || target.substr(0, 9) == beast::string_view("/metrics?");
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return answer(http::status::method_not_allowed, version, keep_alive, "", "");
        }
        if (!metrics_target) {
            return answer(http::status::not_found, version, keep_alive, "", "");
        }
        // Rendered for HEAD as well, so that its Content-Length is the one a GET would get.
        std::string body = server->renderer()();
        answer(http::status::ok, version, keep_alive, std::move(body),
               request.method() == http::verb::head ? "head" : "");
    }

    // For any status but 200 the given body is replaced by the reason phrase. The mode "head"
    // sends the header alone.
    void answer(http::status status, unsigned version, bool keep_alive, std::string body,
                const std::string& mode) {
        // The asynchronous write only refers to the response, so the handler captures the shared
        // pointer to keep it alive until the write ends.
        auto response = std::make_shared<http::response<http::string_body>>(status, version);
        response->set(http::field::server, "mqtt");
        if (status == http::status::ok) {
            response->set(http::field::content_type, exposition::CONTENT_TYPE);
        } else {
            response->set(http::field::content_type, "text/plain; charset=utf-8");
            body = std::string(http::obsolete_reason(status)) + "\n";
        }
        if (status == http::status::method_not_allowed) {
            response->set(http::field::allow, "GET, HEAD");
        }
        response->keep_alive(keep_alive);
        // Taken before the body is moved away; for a 5000-byte page, HEAD announces 5000 and sends
        // none of it.
        const std::size_t length = body.size();
        if (mode != "head") {
            response->body() = std::move(body);
        }
        response->content_length(length);
        stream.expires_after(server->limits().request_timeout);
        auto self = shared_from_this();
        if (mode == "head") {
            // The serializer refers to the response and is itself used until the header is
            // written, so the handler holds both.
            auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*response);
            http::async_write_header(
                stream, *serializer,
                [self, response, serializer, keep_alive](beast::error_code ec, std::size_t) {
                    self->on_write(ec, keep_alive);
                });
            return;
        }
        http::async_write(stream, *response,
                          [self, response, keep_alive](beast::error_code ec, std::size_t) {
                              self->on_write(ec, keep_alive);
                          });
    }

    void on_write(beast::error_code ec, bool keep_alive) {
        if (!ec && failed) {
            return linger();
        }
        if (ec || !keep_alive) {
            return close();
        }
        read();
    }

    // After an error answer the peer may still be sending: closing with unread bytes would
    // reset the connection and could destroy the answer before the peer reads it. So the
    // sending side is shut and what still comes is read and dropped, up to a bound in bytes
    // and time.
    void linger() {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once and not renewed by discard(), so one second bounds the whole drain, however
        // steadily the peer sends.
        stream.expires_after(std::chrono::seconds(1));
        discard();
    }

    // Ends at the peer's end of stream, at the deadline or past the byte bound: 256 full reads of
    // 4096 bytes make exactly 1 MiB and are still accepted, the next byte closes.
    void discard() {
        stream.async_read_some(
            boost::asio::buffer(drain),
            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                self->drained += n;
                if (ec || self->drained > MAX_DRAINED) {
                    return self->close();
                }
                self->discard();
            });
    }

    static constexpr std::size_t MAX_DRAINED = 1 << 20;

    // Keeps the server alive for the destructor's forget(). It must stay declared before `buffer`,
    // whose limit the constructor reads through it.
    std::shared_ptr<MetricsHttpServer> server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    // A list iterator stays valid while other connections come and go.
    std::list<std::weak_ptr<Connection>>::iterator place;
    bool failed = false;
    std::array<char, 4096> drain{};
    std::size_t drained = 0;
};

MetricsHttpServer::MetricsHttpServer(boost::asio::io_context& io_context_, Render render_,
                                     Limits limits)
    : io_context(io_context_), render(std::move(render_)), limits_(limits), acceptor(io_context_) {}

// Splits at the last colon, so "[::1]:9883" gives host "::1" and port 9883. "::1:9883" is refused,
// as its host part still contains a colon without brackets.
tcp::endpoint MetricsHttpServer::parse_address(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        throw std::invalid_argument("metrics address \"" + text +
                                    "\" is not ADDRESS:PORT (for example 127.0.0.1:9883 or "
                                    "[::1]:9883)");
    }
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        throw std::invalid_argument("metrics address \"" + text +
                                    "\": write an IPv6 address in brackets, as [::1]:9883");
    }
    unsigned long port = 0;
    std::size_t used = 0;
    try {
        port = std::stoul(port_text, &used, 10);
    } catch (const std::exception&) {
        // port_text is not empty here, so a zero count always fails the length check below.
        used = 0;
    }
    // The length check catches trailing characters: "98x" uses 2 of 3. Signs are refused
    // separately because stoul accepts them and would wrap "-1" to a huge value.
    if (used != port_text.size() || port > 65535 || port_text[0] == '+' || port_text[0] == '-') {
        throw std::invalid_argument("metrics address \"" + text + "\": port \"" + port_text +
                                    "\" is not a number from 0 to 65535");
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) {
        throw std::invalid_argument("metrics address \"" + text + "\": \"" + host +
                                    "\" is not an IPv4 or IPv6 address");
    }
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// Binds synchronously, so a failure reaches the caller as an exception naming the endpoint. The
// acceptor is closed first, which leaves it ready to be opened again.
void MetricsHttpServer::listen(const tcp::endpoint& endpoint) {
    try {
        acceptor.open(endpoint.protocol());
        // Has to precede bind(); it lets a restarted server take the port while old connections
        // are still in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(64);
    } catch (const std::exception& e) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        std::ostringstream where;
        where << endpoint;
        throw std::runtime_error("cannot listen for metrics scrapes on " + where.str() + ": " +
                                 e.what());
    }
}

// Gives the port the system chose when listen() was asked for port 0, or a default endpoint if the
// acceptor is not open.
tcp::endpoint MetricsHttpServer::local_endpoint() const {
    boost::system::error_code ec;
    return acceptor.local_endpoint(ec);
}

void MetricsHttpServer::start() { accept(); }

void MetricsHttpServer::accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec,
                                                      tcp::socket socket) {
        // The flag is needed besides the error code: an accept may have succeeded just before
        // stop() and still be waiting to run.
        if (self->stopped || ec == boost::asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors, say: tried again shortly, without spinning the loop.
            LOG_LINE(3, general_error_code(), "metrics listener: accept failed: " << ec.message());
            auto timer = std::make_shared<boost::asio::steady_timer>(self->io_context);
            timer->expires_after(std::chrono::milliseconds(200));
            // The handler owns its timer, which would otherwise be destroyed and cancelled at the
            // end of this scope. stop() does not cancel this wait, hence the check of the flag.
            timer->async_wait([self, timer](boost::system::error_code) {
                if (!self->stopped) {
                    self->accept();
                }
            });
            return;
        }
        if (self->open_connections >= self->limits_.max_connections) {
            boost::system::error_code ignored;
            socket.close(ignored); // full: costs this one accept and nothing else
        } else {
            auto connection = std::make_shared<Connection>(self, std::move(socket));
            ++self->open_connections;
            // Listed and given its place before start(), so that stop() can find it and its
            // destructor has a valid iterator to erase.
            connection->set_place(
                self->connections.insert(self->connections.end(), connection));
            connection->start();
        }
        self->accept();
    });
}

// Called from the connection's destructor, this undoes the insertion and the count made in
// accept(), freeing a slot under max_connections.
void MetricsHttpServer::forget(std::list<std::weak_ptr<Connection>>::iterator where) {
    connections.erase(where);
    --open_connections;
}

// Closing the acceptor ends the pending accept with operation_aborted. Connections are closed at
// once, even in the middle of an answer, and are destroyed as their handlers finish.
void MetricsHttpServer::stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Held here while closing: a connection that ends meanwhile leaves the list only after
    // the loop.
    std::vector<std::shared_ptr<Connection>> open;
    for (const auto& weak : connections) {
        if (auto connection = weak.lock()) {
            open.push_back(std::move(connection));
        }
    }
    for (const auto& connection : open) {
        connection->close();
    }
}
