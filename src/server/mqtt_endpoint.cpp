#include "mqtt_endpoint.h"

#include "diagnostics.h"
#include "mqtt_session.h"

#include <algorithm>
#include <boost/asio/ssl/context_base.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>

namespace {

constexpr const char* ENDPOINT_TAG = "MQTTEndpoint";
constexpr const char* CIPHER_LIST =
    "HIGH:!AES256-SHA:!DHE-RSA-AES256-SHA:!ECDHE-RSA-AES256-SHA:!CAMELLIA:!aNULL";
// A failed accept (for example EMFILE) is retried after a pause that doubles up to a bound, so
// that a persistent error neither ends accepting nor spins the I/O thread.
constexpr std::chrono::milliseconds ACCEPT_RETRY_MIN{50};
constexpr std::chrono::milliseconds ACCEPT_RETRY_MAX{1000};

std::error_code info_code() { return {0, std::system_category()}; }

std::string to_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// start() throws when the peer is already gone; that must not reach the I/O thread's run loop
// nor stop accepting.
void start_session(const std::shared_ptr<IMQTTSession>& session) {
    try {
        session->start();
    } catch (const std::exception& e) {
        LOG_LINE(3, general_error_code(), "session start failed: " << e.what());
        session->close();
    }
}

} // namespace

MQTTEndpoint::MQTTEndpoint(boost::asio::io_context& io_context_,
                           const IMQTTEndpoint::Config& config)
    : io_context(io_context_),
      ssl(!config.certificate_file.empty() && !config.private_key_file.empty()),
      endpoint(config.bind_address.empty()
                   ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                   : boost::asio::ip::make_address(config.bind_address),
               config.port),
      ssl_context(boost::asio::ssl::context::tlsv12_server), acceptor(io_context_),
      status_listener(config.status_listener ? config.status_listener
                                             : [](Status, const std::string&) {}),
      connect_listener(config.connect_listener), disconnect_listener(config.disconnect_listener),
      publish_listener(config.publish_listener), counters(config.counters),
      max_packet_size(config.max_packet_size), websocket(config.websocket),
      websocket_path(config.websocket_path), payload_budget(config.payload_budget),
      command_hub(config.commands ? std::make_shared<CommandHub>(*config.commands, config.counters)
                                  : nullptr),
      connect_timeout(config.connect_timeout), accept_retry_timer(io_context_),
      keep_alive_timer(io_context_), accept_retry_delay(ACCEPT_RETRY_MIN) {
    share_listeners_locked(); // no other thread knows this object yet
    DEBUG_TRACE(1, ENDPOINT_TAG,
                "MQTTEndpoint(port = " << config.port << ", ssl = " << (ssl ? 1 : 0) << ")");
    SSL_CTX* native = ssl_context.native_handle();
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    if (!ssl) {
        return;
    }
    // No client certificate is requested: clients are identified by user name and password, and
    // with no trust anchors loaded a requested certificate could never be verified, which would
    // refuse every client that presents one.
    ssl_context.set_verify_mode(boost::asio::ssl::verify_none);
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    ssl_context.use_certificate_chain_file(config.certificate_file);
    // An empty password: an encrypted key fails to load here instead of OpenSSL prompting on the
    // terminal of a long-running process.
    ssl_context.set_password_callback(
        [](std::size_t, boost::asio::ssl::context_base::password_purpose) {
            return std::string();
        });
    ssl_context.use_private_key_file(config.private_key_file, boost::asio::ssl::context::pem);
    // A key of another type loads without complaint (OpenSSL keeps one key per type) and every
    // handshake would then fail with "no shared cipher"; refuse the pair here instead.
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        throw std::invalid_argument("the private key does not belong to the certificate");
    }
    if (SSL_CTX_set_cipher_list(native, CIPHER_LIST) != 1) {
        throw std::runtime_error(std::string("SSL_CTX_set_cipher_list - ") + CIPHER_LIST);
    }
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
}

MQTTEndpoint::~MQTTEndpoint() {
    DEBUG_TRACE(1, ENDPOINT_TAG, "~MQTTEndpoint()");
    try {
        stop();
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(), "stopping mqtt endpoint failed: " << e.what());
    }
}

void MQTTEndpoint::share_listeners_locked() {
    MQTTProcessor::Listeners listeners{connect_listener, disconnect_listener, publish_listener,
                                       counters, max_packet_size};
    // One store for the endpoint's lifetime: listener changes keep the sessions' state.
    listeners.session_store = session_store;
    listeners.websocket_path = websocket_path;
    listeners.payload_budget = payload_budget;
    listeners.commands = command_hub;
    // Known once the endpoint is owned by a std::shared_ptr (start() shares the listeners again
    // before the first accept).
    if (auto weak = weak_from_this(); !weak.expired()) {
        listeners.takeover_listener = [weak](const std::string& client_id,
                                             const IMQTTSession* taker) {
            if (auto self = weak.lock()) {
                if (self->sessions.close_sessions(client_id, taker) != 0) {
                    LOG_LINE(4, info_code(),
                             "client id '" << client_id
                                           << "' connected again: its earlier connection is "
                                              "closed (session taken over)");
                }
            }
        };
    }
    session_listeners = std::make_shared<const MQTTProcessor::Listeners>(std::move(listeners));
}

void MQTTEndpoint::set_connect_listener(ConnectListener&& listener) {
    std::lock_guard<std::mutex> lock(mutex);
    connect_listener = std::move(listener);
    share_listeners_locked();
}

void MQTTEndpoint::set_disconnect_listener(DisconnectListener&& listener) {
    std::lock_guard<std::mutex> lock(mutex);
    disconnect_listener = std::move(listener);
    share_listeners_locked();
}

void MQTTEndpoint::set_publish_listener(PublishListener&& listener) {
    std::lock_guard<std::mutex> lock(mutex);
    publish_listener = std::move(listener);
    share_listeners_locked();
}

IMQTTEndpoint::ConnectListener MQTTEndpoint::get_connect_listener() {
    std::lock_guard<std::mutex> lock(mutex);
    return connect_listener;
}

IMQTTEndpoint::DisconnectListener MQTTEndpoint::get_disconnect_listener() {
    std::lock_guard<std::mutex> lock(mutex);
    return disconnect_listener;
}

IMQTTEndpoint::PublishListener MQTTEndpoint::get_publish_listener() {
    std::lock_guard<std::mutex> lock(mutex);
    return publish_listener;
}

void MQTTEndpoint::set_no_delay(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    no_delay = value;
}

std::uint16_t MQTTEndpoint::get_port() {
    std::lock_guard<std::mutex> lock(mutex);
    return acceptor.local_endpoint().port();
}

void MQTTEndpoint::start() {
    DEBUG_TRACE(1, ENDPOINT_TAG, "start()");
    std::exception_ptr failure;
    std::string failure_text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!acceptor.is_open()) {
            try {
                acceptor.open(endpoint.protocol());
                acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
                acceptor.bind(endpoint);
                // The longest accept queue the system allows (net.core.somaxconn): when a
                // whole plant reconnects at once, the kernel holds the connections the loop has
                // not taken yet. A short queue drops their SYNs, and a client whose handshake
                // completed meanwhile gets a reset for its CONNECT.
                acceptor.listen(boost::asio::socket_base::max_listen_connections);
                ++generation;
                accept_retry_delay = ACCEPT_RETRY_MIN;
                if (!session_listeners->takeover_listener) {
                    share_listeners_locked();
                }
                start_accept_locked(generation);
                sweep_keep_alive_locked(generation);
                endpoint_text = to_text(endpoint);
                LOG_LINE(4, info_code(), "endpoint started: " << endpoint_text);
            } catch (const std::exception& e) {
                // Closed again, so that a later start() tries anew instead of reporting Started
                // for an acceptor that never listened.
                boost::system::error_code ignored;
                acceptor.close(ignored);
                failure = std::current_exception();
                failure_text = std::string("start failed: ") + e.what();
            }
        }
    }
    if (failure) {
        report_status(Status::StartFailed, failure_text);
        std::rethrow_exception(failure);
    }
    report_status(Status::Started, "");
}

void MQTTEndpoint::stop() {
    DEBUG_TRACE(1, ENDPOINT_TAG, "stop()");
    std::exception_ptr failure;
    std::string failure_text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        try {
            ++generation;
            accept_retry_timer.cancel();
            keep_alive_timer.cancel();
            if (acceptor.is_open()) {
                acceptor.close();
            }
            LOG_LINE(4, info_code(), "endpoint stopped: " << endpoint_text);
            const std::size_t count = sessions.close_all();
            LOG_LINE(4, info_code(), "pending endpoint sessions stopped: count = " << count);
        } catch (const std::exception& e) {
            failure = std::current_exception();
            failure_text = std::string("stop failed: ") + e.what();
        }
    }
    if (failure) {
        report_status(Status::StopFailed, failure_text);
        std::rethrow_exception(failure);
    }
    report_status(Status::Stopped, "");
}

void MQTTEndpoint::remove_session(const std::string& client_id) {
    DEBUG_TRACE(1, ENDPOINT_TAG, "remove_session(client_id = " << client_id << ")");
    const std::size_t count = sessions.close_sessions(client_id);
    LOG_LINE(4, info_code(),
             "sessions removed: client id = '" << client_id << "', count = " << count);
}

std::size_t MQTTEndpoint::remove_sessions(const std::set<std::string>& client_ids) {
    DEBUG_TRACE(1, ENDPOINT_TAG, "remove_sessions(count = " << client_ids.size() << ")");
    return sessions.close_sessions(client_ids);
}

void MQTTEndpoint::start_accept_locked(std::uint64_t accept_generation) {
    auto weak = weak_from_this();
    if (weak.expired()) {
        throw std::logic_error("MQTTEndpoint must be owned by a std::shared_ptr");
    }
    // The shared listeners are taken here, under `mutex`, so a setter on another thread never
    // races with the copy.
    auto accept = [this, &weak, accept_generation](auto session) {
        acceptor.async_accept(
            session->get_socket().lowest_layer(),
            [weak, session, accept_generation](const boost::system::error_code& ec) {
                if (auto self = weak.lock()) {
                    self->handle_accept(session, accept_generation, ec);
                }
            });
    };
    if (websocket && ssl) {
        accept(std::make_shared<MQTTSession<WebSocketWrapper<true>>>(
            io_context, ssl_context, session_listeners, connect_timeout));
    } else if (websocket) {
        accept(std::make_shared<MQTTSession<WebSocketWrapper<false>>>(
            io_context, ssl_context, session_listeners, connect_timeout));
    } else if (ssl) {
        accept(std::make_shared<MQTTSession<SSLSocketWrapper>>(io_context, ssl_context,
                                                               session_listeners, connect_timeout));
    } else {
        accept(std::make_shared<MQTTSession<PlainSocketWrapper>>(
            io_context, ssl_context, session_listeners, connect_timeout));
    }
}

template <typename Session>
void MQTTEndpoint::handle_accept(const std::shared_ptr<Session>& session,
                                 std::uint64_t accept_generation,
                                 const boost::system::error_code& error) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (accept_generation != generation || !acceptor.is_open()) {
            return; // stopped meanwhile
        }
        if (error) {
            LOG_LINE(3, error, (ssl ? "SSL accept failed" : "accept failed"));
            retry_accept_locked(accept_generation);
            return;
        }
        accept_retry_delay = ACCEPT_RETRY_MIN;
        if (no_delay) {
            session->set_no_delay(true);
        }
        // The next accept starts now, beside this connection's TLS handshake, so a client that
        // stalls its handshake delays nobody.
        try {
            start_accept_locked(accept_generation);
        } catch (const std::exception& e) {
            LOG_LINE(3, general_error_code(), "accept failed: " << e.what());
            retry_accept_locked(accept_generation);
        }
    }
    // Listed before the handshake, so that stop() also closes connections still in their
    // handshake; the connect deadline bounds the handshake and the CONNECT together.
    sessions.add_session(session);
    session->start_connect_deadline();
    if (!ssl && !websocket) {
        start_session(session);
        return;
    }
    session->handshake([session, remote = session->record_peer(),
                        kind = websocket ? "WebSocket" : "SSL"](const std::error_code& ec) {
        if (ec) {
            LOG_LINE(3, ec, kind << " handshake failed: remote endpoint = '" << remote << "'");
            return; // the session is dropped, which closes the connection
        }
        LOG_LINE(4, std::error_code(),
                 kind << " handshake succeeded: remote endpoint = '" << remote << "'");
        start_session(session);
    });
}

void MQTTEndpoint::sweep_keep_alive_locked(std::uint64_t sweep_generation) {
    keep_alive_timer.expires_after(KEEP_ALIVE_SWEEP);
    keep_alive_timer.async_wait(
        [weak = weak_from_this(), sweep_generation](const boost::system::error_code& ec) {
            if (ec) {
                return;
            }
            auto self = weak.lock();
            if (!self) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                if (sweep_generation != self->generation) {
                    return; // stopped meanwhile
                }
            }
            // Without the endpoint's lock: accepts go on while the list is walked.
            self->sessions.check_keep_alive(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
            if (self->command_hub) {
                self->command_hub->expire(); // kept command sessions past their expiry
            }
            std::lock_guard<std::mutex> lock(self->mutex);
            if (sweep_generation == self->generation) {
                self->sweep_keep_alive_locked(sweep_generation);
            }
        });
}

void MQTTEndpoint::retry_accept_locked(std::uint64_t accept_generation) {
    accept_retry_timer.expires_after(accept_retry_delay);
    accept_retry_delay = std::min(accept_retry_delay * 2, ACCEPT_RETRY_MAX);
    accept_retry_timer.async_wait(
        [weak = weak_from_this(), accept_generation](const boost::system::error_code& ec) {
            if (ec) {
                return;
            }
            if (auto self = weak.lock()) {
                std::lock_guard<std::mutex> lock(self->mutex);
                if (accept_generation == self->generation && self->acceptor.is_open()) {
                    try {
                        self->start_accept_locked(accept_generation);
                    } catch (const std::exception& e) {
                        LOG_LINE(3, general_error_code(), "accept failed: " << e.what());
                        self->retry_accept_locked(accept_generation);
                    }
                }
            }
        });
}

void MQTTEndpoint::report_status(Status status, const std::string& message) {
    try {
        status_listener(status, message);
    } catch (const std::exception& e) {
        LOG_LINE(1, general_error_code(), "status listener failed: " << e.what());
    }
}
