// A DSA broker stand-in for benchmarks, in native code: the same handshake and answers as
// bench/dsa_sink.py (trusted handshake, no temp key, no auth check; every message acked at once
// and numbered like a broker's), so that the link is measured against a peer that answers as
// fast as mosquitto's subscriber in bench/mqtt_load does. It keeps no tree and routes nothing.
//
//   dsa_sink          listens on a free loopback port; prints "port N" first
//
// Driven through standard input, one command a line (bench/dsa_sink.py, NativeDSASink):
//   send TEXT   TEXT (one JSON message, numbered and with rids by the caller) to the link
//   stamp 0|1   delivery latencies off / on (a value row whose value starts with the decimal
//               send time of mqtt_load --stamp, steady clock ns, gives one latency)
//   counts      answers "C <value rows> <values they stand for> <distinct sids seen>"
//   lat         answers "L <latency µs> ..." with the latencies since the last "lat"
//   quit        ends (so does the end of standard input)
// and it reports on standard output: "W" the link's WebSocket is open, "D" it closed,
// "R <json>" a response of a rid other than 0 (subscription updates are only counted).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;

void emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Counters {
    std::int64_t rows = 0;    // value rows received
    std::int64_t updates = 0; // values they stand for (a rolled-up row counts "count")
    std::unordered_set<std::int64_t> sids;
    std::vector<double> latencies_us;
    bool stamp = false;
};

// The send time at the front of a stamped value: up to 20 digits, padded with 'x'.
std::optional<std::int64_t> stamp_of(const json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return std::nullopt;
    }
    std::string_view head(text.data(), std::min<std::size_t>(text.size(), 20));
    while (!head.empty() && head.back() == 'x') {
        head.remove_suffix(1);
    }
    std::int64_t sent = 0;
    const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), sent);
    if (ec != std::errc() || end != head.data() + head.size()) {
        return std::nullopt;
    }
    return sent;
}

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
  public:
    WebSocketSession(tcp::socket socket, Counters& counters)
        : ws_(std::move(socket)), counters_(counters) {}

    void start(http::request<http::string_body> request) {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout;
        timeout.handshake_timeout = std::chrono::seconds(30);
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        ws_.read_message_max(64 * 1024 * 1024);
        ws_.async_accept(request, [self = shared_from_this()](const beast::error_code& ec) {
            if (ec) {
                return;
            }
            self->send("{}");
            emit("W");
            self->read();
        });
    }

    // One write in flight; later messages wait their turn.
    void send(std::string text) {
        queue_.push_back(std::move(text));
        if (queue_.size() == 1) {
            write();
        }
    }

  private:
    void write() {
        ws_.text(true);
        ws_.async_write(net::buffer(queue_.front()),
                        [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                            if (ec) {
                                return;
                            }
                            self->queue_.pop_front();
                            if (!self->queue_.empty()) {
                                self->write();
                            }
                        });
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& ec,
                                                            std::size_t) {
            if (ec) {
                emit("D");
                return;
            }
            self->on_message();
            self->read();
        });
    }

    void on_message() {
        const std::int64_t now = steady_ns();
        const auto data = buffer_.data();
        json message = json::parse(static_cast<const char*>(data.data()),
                                   static_cast<const char*>(data.data()) + data.size(), nullptr,
                                   false);
        buffer_.consume(buffer_.size());
        if (!message.is_object()) {
            return;
        }
        // Acked before anything else is looked at, as a broker does.
        if (const auto msg = message.find("msg");
            msg != message.end() && msg->is_number_integer()) {
            send("{\"ack\":" + std::to_string(msg->get<std::int64_t>()) + "}");
        }
        const auto responses = message.find("responses");
        if (responses == message.end() || !responses->is_array()) {
            return;
        }
        for (const json& response : *responses) {
            const auto rid = response.find("rid");
            if (rid == response.end() || !rid->is_number_integer()) {
                continue;
            }
            if (rid->get<std::int64_t>() != 0) {
                emit("R " + response.dump());
                continue;
            }
            const auto updates = response.find("updates");
            if (updates == response.end() || !updates->is_array()) {
                continue;
            }
            for (const json& row : *updates) {
                const json* sid = nullptr;
                const json* value = nullptr;
                std::int64_t count = 1;
                if (row.is_array() && row.size() >= 2) {
                    sid = &row[0];
                    value = &row[1];
                } else if (row.is_object()) {
                    const auto s = row.find("sid");
                    const auto v = row.find("value");
                    const auto c = row.find("count");
                    sid = s != row.end() ? &*s : nullptr;
                    value = v != row.end() ? &*v : nullptr;
                    if (c != row.end() && c->is_number_integer()) {
                        count = c->get<std::int64_t>();
                    }
                }
                ++counters_.rows;
                counters_.updates += count;
                if (sid != nullptr && sid->is_number_integer()) {
                    counters_.sids.insert(sid->get<std::int64_t>());
                }
                if (counters_.stamp && value != nullptr) {
                    if (const auto sent = stamp_of(*value)) {
                        counters_.latencies_us.push_back(static_cast<double>(now - *sent) /
                                                         1000.0);
                    }
                }
            }
        }
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    Counters& counters_;
};

struct State {
    Counters counters;
    std::weak_ptr<WebSocketSession> link;
};

// One HTTP connection: the link's POST /conn, or the upgrade to the WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, State& state) : stream_(std::move(socket)), state_(state) {}

    void read() {
        parser_.emplace();
        parser_->body_limit(1024 * 1024);
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                             if (!ec) {
                                 self->on_request();
                             }
                         });
    }

  private:
    void on_request() {
        http::request<http::string_body> request = parser_->release();
        if (websocket::is_upgrade(request)) {
            stream_.expires_never();
            auto session =
                std::make_shared<WebSocketSession>(stream_.release_socket(), state_.counters);
            state_.link = session;
            session->start(std::move(request));
            return;
        }
        response_ = {};
        response_.version(request.version());
        response_.keep_alive(request.keep_alive());
        if (request.method() == http::verb::post && request.target().starts_with("/conn")) {
            const json body = json::parse(request.body(), nullptr, false);
            json reply = {{"dsId", "sink-" + std::string(43, 'A')},
                          {"publicKey", body.is_object() && body.contains("publicKey")
                                            ? body["publicKey"]
                                            : json()},
                          {"wsUri", "/ws"},
                          {"path", "/downstream/mqtt"},
                          {"version", "1.1.2"},
                          {"format", "json"}};
            response_.result(http::status::ok);
            response_.set(http::field::content_type, "application/json");
            response_.body() = reply.dump();
        } else {
            response_.result(http::status::not_found);
        }
        response_.prepare_payload();
        http::async_write(stream_, response_,
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                              if (!ec && self->response_.keep_alive()) {
                                  self->read();
                              }
                          });
    }

    beast::tcp_stream stream_;
    State& state_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
};

class Sink {
  public:
    explicit Sink(net::io_context& io) : io_(io), acceptor_(io), input_(io, ::dup(0)) {
        const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen();
        emit("port " + std::to_string(acceptor_.local_endpoint().port()));
        accept();
        read_command();
    }

  private:
    void accept() {
        acceptor_.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
            if (ec) {
                return;
            }
            // As a broker's web server does: acks are small and must not wait for Nagle.
            socket.set_option(tcp::no_delay(true));
            std::make_shared<HttpSession>(std::move(socket), state_)->read();
            accept();
        });
    }

    void read_command() {
        net::async_read_until(input_, commands_, '\n',
                              [this](const beast::error_code& ec, std::size_t n) {
                                  if (ec) {
                                      io_.stop(); // standard input ended
                                      return;
                                  }
                                  std::string line(n - 1, '\0');
                                  commands_.sgetn(line.data(), static_cast<std::streamsize>(n - 1));
                                  commands_.consume(1);
                                  if (!on_command(line)) {
                                      io_.stop();
                                      return;
                                  }
                                  read_command();
                              });
    }

    bool on_command(const std::string& line) {
        Counters& c = state_.counters;
        if (line.rfind("send ", 0) == 0) {
            if (auto link = state_.link.lock()) {
                link->send(line.substr(5));
            } else {
                emit("E no link connected");
            }
        } else if (line == "stamp 1" || line == "stamp 0") {
            c.stamp = line == "stamp 1";
        } else if (line == "counts") {
            emit("C " + std::to_string(c.rows) + " " + std::to_string(c.updates) + " " +
                 std::to_string(c.sids.size()));
        } else if (line == "lat") {
            std::string out = "L";
            char number[32];
            for (double v : c.latencies_us) {
                const int n = std::snprintf(number, sizeof number, " %.1f", v);
                out.append(number, static_cast<std::size_t>(n));
            }
            c.latencies_us.clear();
            emit(out);
        } else if (line == "quit") {
            return false;
        } else {
            emit("E unknown command");
        }
        return true;
    }

    net::io_context& io_;
    tcp::acceptor acceptor_;
    net::posix::stream_descriptor input_;
    net::streambuf commands_;
    State state_;
};

} // namespace

int main() {
    try {
        net::io_context io(1);
        Sink sink(io);
        io.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dsa_sink: %s\n", e.what());
        return 1;
    }
    return 0;
}
