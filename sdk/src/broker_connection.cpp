/*
 * Keeps a link attached to its broker. An attempt resolves the host, sends the HTTP connection
 * request on one channel, opens the WebSocket on a second one and then moves messages between that
 * socket and a WireSession. A periodic tick watches for a silent or non-acking broker and keeps
 * the line alive. Trouble before the attachment ends in fail, trouble after it in drop, and both
 * schedule the next attempt through retry_later. Attempts and teardowns raise a generation number;
 * handlers carry the number they started with and return when it is out of date, so late
 * completions cannot disturb a newer connection.
 */
#include "broker_connection.h"

#include "pellum_sdk/crypto.h"
#include "pellum_sdk/error.h"
#include "pellum_sdk/logging.h"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <openssl/ssl.h>

namespace tervik::pellum_sdk::dsa {
namespace {

void log_line(int level, const std::string& text) {
    if (will_log(level))
        log_message_internal(level, text);
}

// One decimal is enough for a log line: 2400 ms gives "2.4 s".
std::string seconds_text(std::chrono::milliseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(d.count()) / 1000.0);
    return buf;
}

// A whole number in [low, high] from the environment variable `name`, or nullopt (unset, or not
// usable: then a warning says so).
std::optional<unsigned long long> test_override(const char* name, unsigned long long low,
                                                unsigned long long high) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull reports overflow through errno, stops at the first character it cannot use ("12x"
    // leaves `end` at the x) and accepts a minus sign by wrapping the value round, hence the
    // separate test for '-'.
    if (errno != 0 || *end != '\0' || *text == '-' || value < low || value > high) {
        log_line(3, std::string(name) + " ignored: not a whole number from " + std::to_string(low) +
                        " to " + std::to_string(high));
        return std::nullopt;
    }
    log_line(3, std::string(name) + "=" + std::to_string(value) + " (test setting) in use");
    return value;
}

} // namespace

// Starts from the defaults and replaces a limit only when its variable holds a usable value. The
// backlog cannot be set above MAX_BACKLOG this way.
ConnectionLimits ConnectionLimits::from_environment() {
    ConnectionLimits limits;
    if (auto v = test_override("PELLUM_SDK_TEST_DEAD_PEER_SECONDS", 1, 3600))
        limits.dead_peer_timeout = std::chrono::seconds(*v);
    if (auto v = test_override("PELLUM_SDK_TEST_MAX_BACKLOG", 1, MAX_BACKLOG))
        limits.max_backlog = static_cast<std::size_t>(*v);
    return limits;
}

// The resolver and both timers run on the link's io_context. The environment is read once here, so
// later changes to it have no effect on this client.
BrokerClient::BrokerClient(LinkImpl& link)
    : link_(link), io_(link.io()), resolver_(link.io()), retry_timer_(link.io()),
      tick_timer_(link.io()), random_(std::random_device{}()),
      limits_(ConnectionLimits::from_environment()) {}

// An address that cannot be parsed is logged and ends the matter without a retry, as a new attempt
// would read the same setting. On success the first attempt starts at once.
void BrokerClient::start() {
    try {
        url_ = BrokerUrl::parse(link_.settings().broker);
    } catch (const std::exception& e) {
        log_line(1, std::string("cannot connect: ") + e.what());
        return;
    }
    // For a plain URL tls_ stays null, and make_broker_channel takes a null context as the request
    // for plain TCP.
    if (url_->tls) {
        tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
        boost::system::error_code ec;
        tls_->set_default_verify_paths(ec);
        // A failure here is only logged and the attempt goes on, since the certificates matter
        // only when verification is on.
        if (ec)
            log_line(2, "cannot load the system's CA certificates: " + ec.message());
        if (!link_.settings().verify_broker_certificate) {
            log_line(3, "the broker's certificate is not verified (--insecure)");
        }
    }
    attempt();
}

// May be called repeatedly; the destructor of BrokerConnection calls it again after an explicit
// stop. The link is told of a disconnection only if a session existed.
void BrokerClient::stop() {
    if (stopped_)
        return;
    // Set before anything is cancelled, together with the new generation, so that handlers
    // completing because of the cancelling find themselves out of date and start no retry.
    stopped_ = true;
    ++generation_;
    resolver_.cancel();
    retry_timer_.cancel();
    // Must be read before close_sockets, which resets session_.
    bool was_connected = session_ != nullptr;
    close_sockets();
    if (was_connected)
        link_.notify_disconnected(make_error_code(errc::stopped));
}

// Shared by stop and retry_later, and works from whatever state the attempt had reached. Callers
// raise generation_ first, so the completions caused by closing are ignored.
void BrokerClient::close_sockets() {
    tick_timer_.cancel();
    if (session_) {
        session_->close();
        session_.reset();
    }
    if (http_) {
        http_->close();
        http_.reset();
    }
    if (ws_) {
        ws_->close();
        ws_.reset();
    }
    // The handler of an interrupted write returns as stale without clearing this flag. Left set,
    // it would block every flush of the next session.
    writing_ = false;
}

// Begins a new generation; the number is handed down through each step of this attempt.
void BrokerClient::attempt() {
    if (stopped_)
        return;
    std::uint64_t generation = ++generation_;
    // The key is loaded once and kept for later attempts. After an error key_ is reset, so the
    // next attempt reads the file again and a repaired key file is picked up without a restart.
    if (!key_) {
        try {
            key_ = load_or_create_key_file(link_.settings().key_file,
                                           [](const std::string& text) { log_line(2, text); });
            dsid_ = make_dsid(link_.settings().name, key_->public_point());
            // The hash is made from dsid_ and the token, so it has to follow make_dsid. Without a
            // token it stays empty.
            token_hash_ = link_.settings().token.empty()
                              ? std::string()
                              : make_token_hash(dsid_, link_.settings().token);
            log_line(4, "link dsId " + dsid_);
        } catch (const std::exception& e) {
            key_.reset();
            fail(std::string("the key file ") + link_.settings().key_file +
                 " cannot be used: " + e.what());
            return;
        }
    }
    // The name is resolved anew on each attempt, so a broker that has moved to another address is
    // found again.
    resolver_.async_resolve(url_->host, url_->port,
                            [self = shared_from_this(),
                             generation](const boost::system::error_code& ec,
                                         boost::asio::ip::tcp::resolver::results_type results) {
                                if (self->stale(generation))
                                    return;
                                if (ec)
                                    return self->fail("cannot resolve " + self->url_->host + ": " +
                                                      ec.message());
                                // Kept in a member because two connects use the list: the one for
                                // the HTTP request and the one for the WebSocket.
                                self->endpoints_ = std::move(results);
                                self->conn_step(generation);
                            });
}

// Builds the request before opening a socket, so an error in it leads straight to fail.
// STEP_TIMEOUT is given to the connect and to the HTTP exchange separately, so the two together
// may take up to twice as long.
void BrokerClient::conn_step(std::uint64_t generation) {
    std::string request;
    try {
        request = make_conn_request(*url_, dsid_, token_hash_,
                                    crypto::encode_base64url(key_->public_point()));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    http_ = make_broker_channel(io_, tls_.get(), url_->host,
                                link_.settings().verify_broker_certificate);
    http_->async_connect(
        endpoints_, STEP_TIMEOUT,
        [self = shared_from_this(), generation,
         request = std::move(request)](const boost::system::error_code& ec) mutable {
            if (self->stale(generation))
                return;
            if (ec)
                return self->fail("cannot connect to " + self->url_->host_header() + ": " +
                                  ec.message());
            self->http_->async_http(std::move(request), STEP_TIMEOUT,
                                    [self, generation](const boost::system::error_code& ec2,
                                                       unsigned status, std::string body) {
                                        if (self->stale(generation))
                                            return;
                                        if (ec2)
                                            return self->fail("connection request failed: " +
                                                              ec2.message());
                                        self->on_conn_reply(generation, status, body);
                                    });
        });
}

// Turns the broker's reply into the WebSocket address. The HTTP channel has done its work by now
// and is closed first; `body` belongs to the calling handler, so it stays valid.
void BrokerClient::on_conn_reply(std::uint64_t generation, unsigned status,
                                 const std::string& body) {
    http_->close();
    http_.reset();
    if (status != 200) {
        std::string what =
            "broker answered the connection request with HTTP " + std::to_string(status);
        if (status == 401)
            what += link_.settings().token.empty() ? " (it may need a --token)"
                                                   : " (token not accepted)";
        if (status == 500 && body.empty()) {
            // What a broker answers for a token it does not take, among other failures.
            what += " and an empty body: the token may be missing, wrong or used up";
            if (link_.settings().token.empty())
                what += " (no --token given)";
        }
        // Text from the broker is cut to a short excerpt so that a long error page does not flood
        // the log.
        if (!body.empty())
            what += ": " + excerpt(body, 120);
        return fail(what);
    }
    ConnReply reply;
    // Stays "_" when trusted() is true. Otherwise it is computed from the reply's salt and the
    // secret shared between the link's key and the broker's temp_key, so salt and temp_key are
    // read only in that case.
    std::string auth = "_";
    try {
        reply = parse_conn_reply(body);
        if (!reply.trusted()) {
            auto secret = key_->shared_secret(crypto::decode_base64(*reply.temp_key));
            auth = make_auth(*reply.salt, secret);
        }
    } catch (const std::exception& e) {
        return fail(std::string("unusable connection reply from the broker: ") + e.what());
    }
    // Only a warning: the attempt goes on with JSON.
    if (reply.format != "json") {
        log_line(3, "broker proposed the format '" + excerpt(reply.format, 20) +
                        "'; this link speaks json");
    }
    std::string target = make_ws_target(reply, dsid_, auth, token_hash_);
    std::string path = reply.path;
    ws_ = make_broker_channel(io_, tls_.get(), url_->host,
                              link_.settings().verify_broker_certificate);
    // `target` and `path` are copied into the handlers because `reply` is gone once this method
    // returns.
    ws_->async_connect(
        endpoints_, STEP_TIMEOUT,
        [self = shared_from_this(), generation, target, path](const boost::system::error_code& ec) {
            if (self->stale(generation))
                return;
            if (ec)
                return self->fail("cannot connect to " + self->url_->host_header() + ": " +
                                  ec.message());
            self->ws_->async_ws_handshake(
                self->url_->host_header(), target, STEP_TIMEOUT,
                [self, generation, path](const boost::system::error_code& ec2, unsigned ws_status) {
                    if (self->stale(generation))
                        return;
                    if (ec2) {
                        if (ws_status == 401) {
                            return self->fail("broker refused the WebSocket (HTTP 401): auth or "
                                              "token not accepted");
                        }
                        return self->fail("WebSocket upgrade failed: " + ec2.message() +
                                          (ws_status != 0
                                               ? " (HTTP " + std::to_string(ws_status) + ")"
                                               : std::string()));
                    }
                    self->on_ws_open(generation, path);
                });
        });
}

// Reached once the upgrade has succeeded. It clears the retry delay and the failure count but
// leaves quick_drops_ alone, since drop counts that one across attachments.
void BrokerClient::on_ws_open(std::uint64_t generation, const std::string& path) {
    delay_ = FIRST_RETRY_DELAY;
    failures_ = 0;
    auto now = Clock::now();
    // The times must start afresh: values left from the previous connection could make the first
    // tick drop this one as dead.
    last_received_ = now;
    last_sent_ = now;
    opened_at_ = now;
    stall_warned_ = false;
    // The client owns both the channel and the session, so callbacks stored in them hold a weak
    // pointer; a shared one would form a cycle and keep all three alive.
    std::weak_ptr<BrokerClient> weak = shared_from_this();
    // Control frames do not reach read_next, but they still prove that the broker is alive.
    ws_->set_control_listener([weak] {
        if (auto self = weak.lock())
            self->last_received_ = Clock::now();
    });
    session_ = std::make_shared<WireSession>(link_, [weak] {
        if (auto self = weak.lock())
            self->schedule_flush();
    });
    log_line(4, "attached to broker " + url_->host_header() + " at " +
                    (path.empty() ? "(path not told)" : path));
    std::string wanted = "/downstream/" + link_.settings().name;
    // For a link named "plant", the path "/downstream/plant-1" gives this warning. The connection
    // is used all the same, and an empty path is not compared.
    if (!path.empty() && path != wanted) {
        log_line(3, "the broker placed this link at " + excerpt(path, 200) + ", not at " + wanted +
                        ": the name is taken there (by another link, or by this link with an "
                        "earlier key)");
    }
    // session_ has to exist before the first read, whose handler uses it without a null check.
    session_->open();
    read_next(generation);
    arm_tick(generation);
    // Told last, when reading and the tick are already running. An exception from a connected
    // handler is logged and does not cost the connection.
    try {
        link_.notify_connected();
    } catch (const std::exception& e) {
        log_line(2, std::string("connected handler failed: ") + e.what());
    }
}

// Keeps one read pending at a time: the next starts only after the current message has been
// handled, as the channel requires.
void BrokerClient::read_next(std::uint64_t generation) {
    ws_->async_ws_read([self = shared_from_this(), generation](const boost::system::error_code& ec,
                                                               IBrokerChannel::MessageKind kind,
                                                               std::string text) {
        if (self->stale(generation))
            return;
        if (ec)
            return self->drop("reading from the broker failed: " + ec.message());
        self->last_received_ = Clock::now();
        switch (kind) {
        case IBrokerChannel::MessageKind::Text:
            self->session_->on_text(text);
            break;
        case IBrokerChannel::MessageKind::Binary:
            self->session_->on_unusable_frame("a binary frame");
            break;
        case IBrokerChannel::MessageKind::Oversized:
            self->session_->on_oversized_frame(text);
            break;
        }
        // Checked a second time because handling the message may have stopped or replaced the
        // connection, which would leave session_ null.
        if (self->stale(generation))
            return;
        // Bounds the memory taken by responses that the broker is not collecting. The check
        // follows each message, as messages are what adds to the backlog.
        if (self->session_->overloaded(self->limits_.max_backlog)) {
            return self->drop("the broker left more than " +
                              std::to_string(self->limits_.max_backlog) + " responses unsent");
        }
        self->read_next(generation);
    });
}

// Callable as often as the session likes: while a flush is posted, further calls do nothing. The
// posted handlers hold weak pointers, so a waiting flush does not prolong the client's life.
void BrokerClient::schedule_flush() {
    if (flush_posted_ || stopped_)
        return;
    flush_posted_ = true;
    // Later: everything made ready in this turn of the executor goes into one message. The flush
    // is posted twice, so that it runs behind what the handlers of this turn post meanwhile too:
    // an endpoint's PUBACKs, posted as the node writes complete, go out before the message that
    // carries their values to the broker (the client waits for its PUBACK; the broker's
    // subscribers are told a moment later), and a connection's PUBACKs still in one write.
    boost::asio::post(io_, [weak = std::weak_ptr<BrokerClient>(shared_from_this())] {
        auto client = weak.lock();
        if (!client)
            return;
        boost::asio::post(client->io_, [weak] {
            if (auto self = weak.lock()) {
                // Cleared before flush runs, so that content made ready during the flush can post
                // another one.
                self->flush_posted_ = false;
                self->flush();
            }
        });
    });
}

// Sends one frame and, through the write handler, goes on until the session has none left. A call
// during a write returns without taking a frame; what is ready stays in the session and is fetched
// when that write completes.
void BrokerClient::flush() {
    if (stopped_ || writing_ || !session_ || !ws_)
        return;
    std::optional<std::string> frame = session_->next_frame();
    if (!frame)
        return;
    writing_ = true;
    last_sent_ = Clock::now();
    if (will_debug_log(2))
        log_debug_message(2, "to broker: " + std::to_string(frame->size()) + " bytes");
    std::uint64_t generation = generation_;
    // The frame is handed over in a shared_ptr because its bytes must stay in place until the
    // write completes.
    ws_->async_ws_write(
        std::make_shared<const std::string>(std::move(*frame)),
        [self = shared_from_this(), generation](const boost::system::error_code& ec) {
            if (self->stale(generation))
                return;
            self->writing_ = false;
            if (ec)
                return self->drop("writing to the broker failed: " + ec.message());
            self->flush();
        });
}

// The timer fires once; on_tick arms it again at its end. Closing the sockets cancels it, and the
// generation check catches a handler that was already queued by then.
void BrokerClient::arm_tick(std::uint64_t generation) {
    tick_timer_.expires_after(TIMER_TICK);
    tick_timer_.async_wait(
        [self = shared_from_this(), generation](const boost::system::error_code& ec) {
            if (ec || self->stale(generation))
                return;
            self->on_tick(generation);
        });
}

// Makes the time-based checks on an attached connection. They run once per TIMER_TICK, so a limit
// may be noticed up to about one tick late. With PELLUM_SDK_TEST_DEAD_PEER_SECONDS set to 5, the
// first tick that finds 5 s or more without input drops the connection.
void BrokerClient::on_tick(std::uint64_t generation) {
    if (!session_)
        return;
    auto now = Clock::now();
    const auto dead_peer = limits_.dead_peer_timeout;
    if (now - last_received_ >= dead_peer) {
        return drop("nothing received from the broker for " + std::to_string(dead_peer.count()) +
                    " s");
    }
    // A separate check, because a broker that still sends pings keeps last_received_ fresh while
    // it acks nothing.
    if (auto since = session_->paused_since()) {
        if (now - *since >= dead_peer) {
            return drop("the broker acked nothing for " + std::to_string(dead_peer.count()) + " s");
        }
        // The warning is written once per stall, guarded by stall_warned_, while the probe is
        // allowed again after each further ACK_STALL_WARNING for as long as the stall lasts.
        if (now - *since >= ACK_STALL_WARNING && now - last_probe_ >= ACK_STALL_WARNING) {
            if (!stall_warned_) {
                stall_warned_ = true;
                log_line(3, "the broker has acked none of the last " +
                                std::to_string(session_->unacked_count()) + " messages for " +
                                std::to_string(ACK_STALL_WARNING.count()) +
                                " s; content is held back (it may have refused a message); the "
                                "link reconnects after " +
                                std::to_string(dead_peer.count()) + " s without an ack");
            }
            last_probe_ = now;
            session_->allow_probe();
        }
    } else if (stall_warned_) {
        stall_warned_ = false;
        log_line(4, "the broker acks again");
    }
    // Other traffic serves as a keepalive too: last_sent_ moves with each frame, so a ping is
    // queued only after a quiet KEEPALIVE_INTERVAL with no write in progress.
    if (!writing_ && now - last_sent_ >= KEEPALIVE_INTERVAL)
        session_->queue_ping();
    // Not reached after a drop; the next attachment arms its own tick.
    arm_tick(generation);
}

// Ends an attempt that did not get as far as an open WebSocket. The retry is armed before the link
// is told, so a stop() made in response finds the timer and cancels it.
void BrokerClient::fail(const std::string& what) {
    ++failures_;
    retry_later("connecting to broker " + link_.settings().broker + " failed (attempt " +
                std::to_string(failures_) + "): " + what);
    if (!stopped_)
        link_.notify_connect_failed(make_error_code(errc::not_connected));
}

// Ends an attached connection. Whether there was a session is read first, because retry_later
// resets session_.
void BrokerClient::drop(const std::string& why) {
    bool was_connected = session_ != nullptr;
    // Counts connections in a row that lasted less than QUICK_DROP_TIME. One that lasted longer
    // sets the count back to 0.
    if (was_connected && Clock::now() - opened_at_ < QUICK_DROP_TIME) {
        ++quick_drops_;
    } else {
        quick_drops_ = 0;
    }
    retry_later("connection to broker " + url_->host_header() + " lost: " + why);
    // Warns when the count reaches QUICK_DROPS_WARNING and then at 30, 60, 90 and so on, so a
    // lasting conflict stays visible without a line for each drop.
    if (quick_drops_ == QUICK_DROPS_WARNING || (quick_drops_ > 0 && quick_drops_ % 30 == 0)) {
        log_line(3, "the broker dropped this link " + std::to_string(quick_drops_) +
                        " times in a row right after it attached: another instance with the "
                        "same key (dsId " +
                        dsid_ +
                        ") may be connected; the broker keeps only "
                        "the newest socket of a link");
    }
    if (was_connected)
        link_.notify_disconnected(make_error_code(errc::not_connected));
}

// The common end of fail and drop: outdates the handlers in flight, tears the connection down and
// arms the timer for the next attempt.
void BrokerClient::retry_later(const std::string& what) {
    ++generation_;
    close_sockets();
    if (stopped_)
        return;
    // Full delay with +-20 % jitter so that links restarted together do not retry together.
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    // With delay_ at 1000 ms the wait falls between 800 and 1200 ms. The cap comes after the
    // jitter, so at the maximum delay waits can be shorter than MAX_RETRY_DELAY but not longer.
    auto wait = std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(delay_.count()) * jitter(random_)));
    if (wait > MAX_RETRY_DELAY)
        wait = MAX_RETRY_DELAY;
    // Doubles the plain delay, not the jittered wait, so the steps stay regular: 1000, 2000, 4000
    // ms up to the cap.
    delay_ = std::min<std::chrono::milliseconds>(delay_ * 2, MAX_RETRY_DELAY);
    log_line(3, what + "; next attempt in " + seconds_text(wait));
    retry_timer_.expires_after(wait);
    retry_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        // A timer handler already queued when stop() cancels the timer gets no error, so stopped_
        // is tested too.
        if (ec || self->stopped_)
            return;
        self->attempt();
    });
}

// ---- the link's view ----

namespace {

// The link owns this object outright, while the client needs shared ownership for its handlers.
// Destroying the wrapper stops the client, which then lives on only until its pending handlers
// have run.
class BrokerConnection final : public ILinkConnection {
  public:
    explicit BrokerConnection(LinkImpl& link) : client_(std::make_shared<BrokerClient>(link)) {}
    ~BrokerConnection() override { client_->stop(); }
    void start() override { client_->start(); }
    void stop() override { client_->stop(); }

  private:
    std::shared_ptr<BrokerClient> client_;
};

} // namespace

} // namespace tervik::pellum_sdk::dsa

namespace tervik::pellum_sdk {

// Returns null when no broker is configured, so the caller has to be ready for a link without a
// connection.
std::unique_ptr<ILinkConnection> make_link_connection(LinkImpl& link) {
    if (link.settings().broker.empty())
        return nullptr;
    return std::make_unique<dsa::BrokerConnection>(link);
}

} // namespace tervik::pellum_sdk
