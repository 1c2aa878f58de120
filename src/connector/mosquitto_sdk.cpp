#include "mosquitto_sdk.h"

#include "diagnostics.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {
constexpr const char* TAG = "MosquittoSDK";
// Pause between reconnect attempts after a lost connection (the library's default delay).
constexpr std::chrono::milliseconds RECONNECT_DELAY{1000};
// Longest poll while connected with a keep-alive, so that PINGREQs go out in time.
constexpr int KEEPALIVE_POLL_MS = 1000;

// Whether a connect call got as far as trying the broker (host name lookup, TCP, TLS): from
// then on the network thread keeps trying until disconnect, whatever went wrong.
bool attempt_made(int rc) {
    return rc != MOSQ_ERR_INVAL && rc != MOSQ_ERR_NOMEM && rc != MOSQ_ERR_NOT_SUPPORTED;
}
} // namespace

// The network thread of one client handle (see the class comment of MosquittoSDK).
class MosquittoSDK::NetworkLoop : public std::enable_shared_from_this<NetworkLoop> {
  public:
    NetworkLoop(mosquitto* mosq_, IMosquittoSDK::disconnect_callback on_failed_attempt_)
        : mosq(mosq_), on_failed_attempt(on_failed_attempt_) {
        wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd < 0) {
            throw std::system_error(errno, std::system_category(), "eventfd");
        }
    }

    // The thread keeps the loop alive, so that a loop stopped from one of its own callbacks
    // (the thread cannot join itself) ends safely after the callback.
    void start() {
        thread = std::thread([self = shared_from_this()] { self->run(); });
    }

    ~NetworkLoop() {
        stop();
        ::close(wake_fd);
    }

    NetworkLoop(const NetworkLoop&) = delete;
    NetworkLoop& operator=(const NetworkLoop&) = delete;

    void wake() const {
        const std::uint64_t one = 1;
        // Fails only when the counter is saturated, and then a wake-up is pending anyway.
        (void)!::write(wake_fd, &one, sizeof one);
    }

    // A connect was started: from now on a lost connection is reconnected.
    void connect_started(int keepalive) {
        keep_alive = keepalive;
        reconnect_wanted = true;
        wake();
    }

    // Runs `connect` (a blocking or asynchronous connect of the client) while the thread keeps
    // its hands off the client: a blocking connect does the TLS handshake on the caller's thread,
    // and reads of the thread at the same time would share OpenSSL's buffers with it.
    template <typename F> int exclusively(F&& connect) {
        std::lock_guard<std::mutex> lock(io_mutex);
        return connect();
    }

    // disconnect() was asked for: no more reconnects.
    void disconnect_requested() {
        reconnect_wanted = false;
        wake();
    }

    // Returns once the thread has finished; no callback runs after that.
    void stop() {
        if (!thread.joinable()) {
            return;
        }
        stopping = true;
        wake();
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach(); // stopped from one of its own callbacks; it ends after it returns
        } else {
            thread.join();
        }
    }

  private:
    // Waits for a wake-up or `timeout_ms` (-1: no limit); true when woken.
    bool wait(int socket, short events, int timeout_ms, short& revents) const {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {socket, events, 0}};
        const int count = ::poll(fds, socket >= 0 ? 2 : 1, timeout_ms);
        revents = count > 0 && socket >= 0 ? fds[1].revents : 0;
        if (count > 0 && (fds[0].revents & POLLIN) != 0) {
            std::uint64_t value = 0;
            (void)!::read(wake_fd, &value, sizeof value);
            return true;
        }
        return false;
    }

    void run() {
        short revents = 0;
        while (!stopping) {
            int socket = -1;
            bool want_write = false;
            {
                std::lock_guard<std::mutex> lock(io_mutex);
                socket = ::mosquitto_socket(mosq);
                want_write = socket >= 0 && ::mosquitto_want_write(mosq);
            }
            if (socket < 0) {
                if (!reconnect_wanted) {
                    wait(-1, 0, -1, revents);
                    continue;
                }
                reconnect(false);
                continue;
            }
            const short events =
                static_cast<short>(POLLIN | (want_write ? static_cast<short>(POLLOUT) : 0));
            const bool woken =
                wait(socket, events, keep_alive > 0 ? KEEPALIVE_POLL_MS : -1, revents);
            if (stopping) {
                break;
            }
            bool stuck = false;
            {
                std::lock_guard<std::mutex> lock(io_mutex);
                if (::mosquitto_socket(mosq) != socket) {
                    continue; // a connect ran meanwhile: poll the new socket
                }
                int rc = MOSQ_ERR_SUCCESS;
                if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                    rc = ::mosquitto_loop_read(mosq, 1);
                }
                // A wake-up means something was queued; the library's loop writes then as well.
                if (rc == MOSQ_ERR_SUCCESS && ::mosquitto_socket(mosq) >= 0 &&
                    ((revents & POLLOUT) != 0 || woken)) {
                    rc = ::mosquitto_loop_write(mosq, 1);
                }
                if (rc == MOSQ_ERR_SUCCESS) {
                    rc = ::mosquitto_loop_misc(mosq); // keep-alive
                }
                if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
                    // Every error is retried (a TLS handshake refused today may work once the
                    // broker's certificate is fixed). The library closed the socket and
                    // reported the error through the disconnect callback; the next turn
                    // reconnects.
                    DEBUG_TRACE(1, TAG, "network loop: error " << rc << ", reconnecting");
                    stuck = ::mosquitto_socket(mosq) >= 0;
                    // A TLS handshake that fails on this thread ends without the disconnect
                    // callback (the library closes the socket and returns the error): report
                    // it like a failed attempt. So is an error that left the socket open.
                    if ((rc == MOSQ_ERR_TLS || stuck) && on_failed_attempt != nullptr) {
                        on_failed_attempt(mosq, ::mosquitto_userdata(mosq), rc);
                    }
                }
            }
            if (stuck && reconnect_wanted) {
                // Not expected; start over on a new socket instead of polling this one again
                // (a reconnect closes the old socket first).
                reconnect(true);
            } else if (stuck) {
                wait(-1, 0, static_cast<int>(RECONNECT_DELAY.count()), revents);
            }
        }
    }

    // After RECONNECT_DELAY, unless stopped, disconnected or connected from elsewhere
    // meanwhile. `replace`: the current socket failed but is open; it is given up.
    void reconnect(bool replace) {
        const auto deadline = std::chrono::steady_clock::now() + RECONNECT_DELAY;
        short revents = 0;
        while (!stopping && reconnect_wanted && (replace || ::mosquitto_socket(mosq) < 0)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Non-blocking connect: only the host name lookup may take a while.
                std::lock_guard<std::mutex> lock(io_mutex);
                if (!replace && ::mosquitto_socket(mosq) >= 0) {
                    return; // connected from elsewhere meanwhile
                }
                const int rc = ::mosquitto_reconnect_async(mosq);
                DEBUG_TRACE(2, TAG, "mosquitto_reconnect_async() -> " << rc);
                if (!reconnect_wanted) {
                    // disconnect() raced with the attempt: leave the broker cleanly.
                    ::mosquitto_disconnect(mosq);
                } else if (rc != MOSQ_ERR_SUCCESS && on_failed_attempt != nullptr) {
                    // The library reports no failure of the attempt itself (host name lookup,
                    // an immediately refused TCP connect): it goes to the disconnect callback,
                    // so that the client sees the reason; the next turn tries again.
                    on_failed_attempt(mosq, ::mosquitto_userdata(mosq), rc);
                }
                return;
            }
            wait(-1, 0, static_cast<int>(left.count()), revents);
        }
    }

    mosquitto* const mosq;
    // The client's disconnect callback, called for a failed reconnect attempt (under io_mutex,
    // like every callback of the library run from this thread).
    const IMosquittoSDK::disconnect_callback on_failed_attempt;
    int wake_fd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> reconnect_wanted{false};
    std::atomic<int> keep_alive{0};
    // Held by the thread while it works on the client (never while it waits) and by connects
    // from other threads. Lock order: io_mutex -> the connector's renew_mutex -> its mutex (the
    // library's callbacks run under it); nothing takes it while holding another lock.
    std::mutex io_mutex;
    std::thread thread; // last: started once everything above is set
};

MosquittoSDK::MosquittoSDK() {
    ::mosquitto_lib_init();
    DEBUG_TRACE(1, TAG, "mosquitto_lib_init() done");
    int major = 0;
    int minor = 0;
    int revision = 0;
    ::mosquitto_lib_version(&major, &minor, &revision);
    DEBUG_TRACE(1, TAG, "mosquitto_lib_version: " << major << "." << minor << "." << revision);
}

MosquittoSDK::~MosquittoSDK() {
    // Every connector stops its thread; one left over (a leaked client) is stopped here, before
    // the library goes.
    std::map<mosquitto*, std::shared_ptr<NetworkLoop>> left;
    {
        std::lock_guard<std::mutex> lock(loops_mutex);
        left.swap(loops);
    }
    for (auto& [mosq, loop] : left) {
        loop->stop();
    }
    ::mosquitto_lib_cleanup();
    DEBUG_TRACE(1, TAG, "mosquitto_lib_cleanup() done");
}

mosquitto* MosquittoSDK::mosquitto_new(const char* id, bool clean_session, void* obj) const {
    return ::mosquitto_new(id, clean_session, obj);
}

void MosquittoSDK::mosquitto_destroy(mosquitto* mosq) const {
    mosquitto_loop_stop(mosq, true); // normally stopped already
    {
        std::lock_guard<std::mutex> lock(loops_mutex);
        disconnect_callbacks.erase(mosq);
    }
    ::mosquitto_destroy(mosq);
}

std::shared_ptr<MosquittoSDK::NetworkLoop> MosquittoSDK::find_loop(mosquitto* mosq) const {
    std::lock_guard<std::mutex> lock(loops_mutex);
    auto it = loops.find(mosq);
    return it != loops.end() ? it->second : nullptr;
}

void MosquittoSDK::wake(mosquitto* mosq) const {
    if (auto loop = find_loop(mosq)) {
        loop->wake();
    }
}

int MosquittoSDK::mosquitto_loop_start(mosquitto* mosq) const {
    if (mosq == nullptr) {
        return MOSQ_ERR_INVAL;
    }
    std::lock_guard<std::mutex> lock(loops_mutex);
    if (loops.count(mosq) != 0) {
        return MOSQ_ERR_INVAL;
    }
    // Packets queued by other threads are left to the network thread to send.
    const int rc = ::mosquitto_threaded_set(mosq, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    try {
        auto it = disconnect_callbacks.find(mosq);
        auto loop = std::make_shared<NetworkLoop>(
            mosq, it != disconnect_callbacks.end() ? it->second : nullptr);
        loop->start();
        loops.emplace(mosq, std::move(loop));
    } catch (const std::system_error& e) {
        ::mosquitto_threaded_set(mosq, false);
        errno = e.code().value();
        return MOSQ_ERR_ERRNO;
    } catch (const std::exception&) {
        ::mosquitto_threaded_set(mosq, false);
        return MOSQ_ERR_NOMEM;
    }
    return MOSQ_ERR_SUCCESS;
}

int MosquittoSDK::mosquitto_loop_stop(mosquitto* mosq, bool) const {
    std::shared_ptr<NetworkLoop> loop;
    {
        std::lock_guard<std::mutex> lock(loops_mutex);
        auto it = loops.find(mosq);
        if (it == loops.end()) {
            return MOSQ_ERR_INVAL;
        }
        loop = std::move(it->second);
        loops.erase(it);
    }
    loop->stop();
    // As after the library's loop_stop: calls write their packets themselves again.
    ::mosquitto_threaded_set(mosq, false);
    return MOSQ_ERR_SUCCESS;
}

void MosquittoSDK::mosquitto_connect_callback_set(mosquitto* mosq, connect_callback cb) const {
    ::mosquitto_connect_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_disconnect_callback_set(mosquitto* mosq,
                                                     disconnect_callback cb) const {
    {
        std::lock_guard<std::mutex> lock(loops_mutex);
        disconnect_callbacks[mosq] = cb;
    }
    ::mosquitto_disconnect_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_publish_callback_set(mosquitto* mosq, publish_callback cb) const {
    ::mosquitto_publish_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_message_callback_set(mosquitto* mosq, message_callback cb) const {
    ::mosquitto_message_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_subscribe_callback_set(mosquitto* mosq, subscribe_callback cb) const {
    ::mosquitto_subscribe_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_unsubscribe_callback_set(mosquitto* mosq,
                                                      unsubscribe_callback cb) const {
    ::mosquitto_unsubscribe_callback_set(mosq, cb);
}

void MosquittoSDK::mosquitto_log_callback_set(mosquitto* mosq, log_callback cb) const {
    ::mosquitto_log_callback_set(mosq, cb);
}

int MosquittoSDK::mosquitto_username_pw_set(mosquitto* mosq, const char* username,
                                            const char* password) const {
    return ::mosquitto_username_pw_set(mosq, username, password);
}

int MosquittoSDK::mosquitto_will_set(mosquitto* mosq, const char* topic, int payloadlen,
                                     const void* payload, int qos, bool retain) const {
    return ::mosquitto_will_set(mosq, topic, payloadlen, payload, qos, retain);
}

int MosquittoSDK::mosquitto_tls_set(mosquitto* mosq, const char* cafile, const char* capath,
                                    const char* certfile, const char* keyfile,
                                    pw_callback pw) const {
    return ::mosquitto_tls_set(mosq, cafile, capath, certfile, keyfile, pw);
}

int MosquittoSDK::mosquitto_tls_insecure_set(mosquitto* mosq, bool value) const {
    return ::mosquitto_tls_insecure_set(mosq, value);
}

int MosquittoSDK::mosquitto_tls_opts_set(mosquitto* mosq, int cert_reqs, const char* tls_version,
                                         const char* ciphers) const {
    return ::mosquitto_tls_opts_set(mosq, cert_reqs, tls_version, ciphers);
}

int MosquittoSDK::mosquitto_connect(mosquitto* mosq, const char* host, int port,
                                    int keepalive) const {
    auto loop = find_loop(mosq);
    const int rc =
        loop ? loop->exclusively([&] { return ::mosquitto_connect(mosq, host, port, keepalive); })
             : ::mosquitto_connect(mosq, host, port, keepalive);
    if (loop && attempt_made(rc)) {
        loop->connect_started(keepalive);
    }
    return rc;
}

int MosquittoSDK::mosquitto_connect_async(mosquitto* mosq, const char* host, int port,
                                          int keepalive) const {
    auto loop = find_loop(mosq);
    const int rc = loop ? loop->exclusively([&] {
        return ::mosquitto_connect_async(mosq, host, port, keepalive);
    })
                        : ::mosquitto_connect_async(mosq, host, port, keepalive);
    if (loop && attempt_made(rc)) {
        loop->connect_started(keepalive);
    }
    return rc;
}

int MosquittoSDK::mosquitto_connect_bind_v5(mosquitto* mosq, const char* host, int port,
                                            int keepalive, const char* bind_address,
                                            const mosquitto_property* properties) const {
    auto loop = find_loop(mosq);
    auto connect = [&] {
        return ::mosquitto_connect_bind_v5(mosq, host, port, keepalive, bind_address, properties);
    };
    const int rc = loop ? loop->exclusively(connect) : connect();
    if (loop && attempt_made(rc)) {
        loop->connect_started(keepalive);
    }
    return rc;
}

int MosquittoSDK::mosquitto_int_option(mosquitto* mosq, mosq_opt_t option, int value) const {
    return ::mosquitto_int_option(mosq, option, value);
}

int MosquittoSDK::mosquitto_subscribe_v5(mosquitto* mosq, int* mid, const char* sub, int qos,
                                         int options, const mosquitto_property* properties) const {
    const int rc = ::mosquitto_subscribe_v5(mosq, mid, sub, qos, options, properties);
    wake(mosq);
    return rc;
}

int MosquittoSDK::mosquitto_disconnect(mosquitto* mosq) const {
    auto loop = find_loop(mosq);
    if (loop) {
        loop->disconnect_requested(); // first, so that no reconnect starts after the call
    }
    const int rc = ::mosquitto_disconnect(mosq);
    if (loop) {
        loop->wake();
    }
    return rc;
}

int MosquittoSDK::mosquitto_publish(mosquitto* mosq, int* mid, const char* topic, int payloadlen,
                                    const void* payload, int qos, bool retain) const {
    const int rc = ::mosquitto_publish(mosq, mid, topic, payloadlen, payload, qos, retain);
    wake(mosq);
    return rc;
}

int MosquittoSDK::mosquitto_subscribe(mosquitto* mosq, int* mid, const char* sub, int qos) const {
    const int rc = ::mosquitto_subscribe(mosq, mid, sub, qos);
    wake(mosq);
    return rc;
}

int MosquittoSDK::mosquitto_unsubscribe(mosquitto* mosq, int* mid, const char* sub) const {
    const int rc = ::mosquitto_unsubscribe(mosq, mid, sub);
    wake(mosq);
    return rc;
}
