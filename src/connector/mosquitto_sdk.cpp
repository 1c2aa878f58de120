#include "mosquitto_sdk.h"

#include "diagnostics.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
constexpr const char* MOSQUITTO_TAG = "MosquittoSDK";
// Pause between reconnect attempts after a lost connection (the library's default delay).
constexpr std::chrono::milliseconds RECONNECT_DELAY{1000};
// How often the library's keep-alive bookkeeping runs while connected with a keep-alive, so that
// PINGREQs go out in time.
constexpr std::chrono::milliseconds KEEPALIVE_TICK{1000};
// Packets read in one turn of the event loop before the rest waits for the next turn, so that a
// flood on one connection does not starve the other work of the loop.
constexpr int MAX_READS_PER_TURN = 64;
// Bytes read in one turn at most (a message begun is read to its end). What a message queues for
// the loop grows with its size (a Sparkplug NDATA of 9,000 metrics queues 9,000 node writes) and
// runs only after the turn: without this bound a burst of large messages queued 64 of them at a
// time (hundreds of MB of node writes for 200 KB messages).
constexpr int MAX_BYTES_PER_TURN = 256 * 1024;
// And for at most this long: on loopback the socket's queue fills again while it is read, so the
// bytes it gives up count too little; the time spent bounds what a turn queues whatever the sizes.
constexpr std::chrono::milliseconds MAX_READ_TIME_PER_TURN{5};

// Whether a connect call got as far as trying the broker (host name lookup, TCP, TLS): from
// then on the loop keeps trying until disconnect, whatever went wrong.
bool attempt_made(int rc) {
    return rc != MOSQ_ERR_INVAL && rc != MOSQ_ERR_NOMEM && rc != MOSQ_ERR_NOT_SUPPORTED;
}

// Bytes waiting in the socket's receive queue (0 when unknown).
int bytes_readable(int socket) {
    int available = 0;
    return ::ioctl(socket, FIONREAD, &available) == 0 ? available : 0;
}
} // namespace

// The network I/O of one client handle, driven by an event loop (see the class comment of
// MosquittoSDK).
class MosquittoSDK::NetworkLoop : public std::enable_shared_from_this<NetworkLoop> {
  public:
    // `shared_io`: the event loop that runs the I/O; null: a loop of its own on its own thread.
    NetworkLoop(boost::asio::io_context* shared_io, mosquitto* mosq_,
                IMosquittoSDK::disconnect_callback on_failed_attempt_)
        : own_io(shared_io != nullptr ? nullptr : std::make_unique<boost::asio::io_context>(1)),
          io(shared_io != nullptr ? *shared_io : *own_io), mosq(mosq_),
          on_failed_attempt(on_failed_attempt_), descriptor(io), keep_alive_timer(io),
          retry_timer(io) {}

    void start() {
        if (own_io) {
            work.emplace(own_io->get_executor());
            // The thread keeps the loop alive until stop() joins it.
            io_thread = std::thread([self = shared_from_this()] { self->own_io->run(); });
        }
        kick(0);
    }

    ~NetworkLoop() { stop(); }

    NetworkLoop(const NetworkLoop&) = delete;
    NetworkLoop& operator=(const NetworkLoop&) = delete;

    // Something was queued for sending: a turn of the loop writes it. Wake-ups that come before
    // that turn share it.
    void wake() {
        if (!wake_posted.exchange(true)) {
            boost::asio::post(io, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->wake_posted = false;
                    self->turn(WOKEN);
                }
            });
        }
    }

    // From a library callback of this handle (the caller holds io_mutex on this thread): runs
    // `action` when the read that called back is over; elsewhere at once.
    void after_packet(std::function<void()> action) {
        if (reading.load() == std::this_thread::get_id()) {
            after_read.push_back(std::move(action));
        } else {
            action();
        }
    }

    // A connect was started: from now on a lost connection is reconnected.
    void connect_started(int keepalive) {
        keep_alive = keepalive;
        reconnect_wanted = true;
        kick(READABLE | WOKEN);
    }

    // Runs `connect` (a blocking or asynchronous connect of the client) while the loop keeps its
    // hands off the client: a blocking connect does the TLS handshake on the caller's thread, and
    // reads of the loop at the same time would share OpenSSL's buffers with it.
    template <typename F> int exclusively(F&& connect) {
        int rc = 0;
        {
            IoLock lock(*this);
            rc = connect();
        }
        kick_if_missed();
        return rc;
    }

    // disconnect() was asked for: no more reconnects.
    void disconnect_requested() {
        reconnect_wanted = false;
        wake();
    }

    // Lets the client's I/O run on the calling thread for up to `timeout`, when that thread is
    // the one that runs the loop (which cannot turn while its thread waits): for the bounded
    // waits of the connector. False on any other thread, whose caller may simply wait.
    bool pump(std::chrono::milliseconds timeout) {
        if (!io.get_executor().running_in_this_thread()) {
            return false;
        }
        int socket = -1;
        bool want_write = false;
        {
            std::unique_lock<std::mutex> lock(io_mutex, std::try_to_lock);
            if (lock.owns_lock() && !stopping) {
                socket = ::mosquitto_socket(mosq);
                want_write = socket >= 0 && ::mosquitto_want_write(mosq);
            }
        }
        if (socket < 0) {
            std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(10)));
            return true;
        }
        pollfd fd = {socket, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
            return true;
        }
        {
            std::unique_lock<std::mutex> lock(io_mutex, std::try_to_lock);
            if (!lock.owns_lock() || stopping || ::mosquitto_socket(mosq) != socket) {
                return true;
            }
            holder = std::this_thread::get_id();
            int rc = MOSQ_ERR_SUCCESS;
            if ((fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                rc = read_packet();
            }
            if (rc == MOSQ_ERR_SUCCESS && ::mosquitto_socket(mosq) >= 0) {
                rc = ::mosquitto_loop_write(mosq, 1);
            }
            (void)rc; // errors are the next turn's to handle
            holder = std::thread::id();
        }
        kick(READABLE | WOKEN); // the loop's own waits may have missed what was read here
        return true;
    }

    // Returns once no callback of the library runs for this handle any more, and none will.
    // On the loop's own thread no turn runs meanwhile, and io_mutex is not waited for: a blocking
    // connect on a worker may hold it for as long as its TCP connect takes (that worker owns the
    // handle from then on, see MQTTConnector). Elsewhere a running turn is waited for.
    void stop() {
        {
            std::optional<IoLock> lock;
            if (!io.get_executor().running_in_this_thread()) {
                lock.emplace(*this);
            }
            if (stopping.exchange(true)) {
                return;
            }
        }
        {
            std::lock_guard<std::mutex> lock(asio_mutex);
            boost::system::error_code ignored;
            descriptor.close(ignored);
            watched = -1;
            ++generation;
            keep_alive_timer.cancel();
            retry_timer.cancel();
        }
        std::thread reconnect_thread;
        {
            std::lock_guard<std::mutex> lock(reconnect_mutex);
            reconnect_requested = false;
            reconnect_thread = std::move(reconnector);
        }
        reconnect_wake.notify_all();
        join_or_detach(reconnect_thread);
        if (own_io) {
            work.reset();
            own_io->stop();
            join_or_detach(io_thread);
        }
    }

  private:
    enum : unsigned { READABLE = 1, WRITABLE = 2, WOKEN = 4 };

    // io_mutex, taken on a thread that may already hold it (a library callback of this handle
    // that stops it); `holder` tells.
    struct IoLock {
        explicit IoLock(NetworkLoop& loop_) : loop(loop_) {
            if (loop.holder.load() != std::this_thread::get_id()) {
                loop.io_mutex.lock();
                loop.holder = std::this_thread::get_id();
                owned = true;
            }
        }
        ~IoLock() {
            if (owned) {
                loop.holder = std::thread::id();
                loop.io_mutex.unlock();
            }
        }
        IoLock(const IoLock&) = delete;
        IoLock& operator=(const IoLock&) = delete;
        NetworkLoop& loop;
        bool owned = false;
    };

    static void join_or_detach(std::thread& thread) {
        if (!thread.joinable()) {
            return;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach(); // stopped from its own callback; it ends after it returns
        } else {
            thread.join();
        }
    }

    // A turn with `events` on the loop, from any thread.
    void kick(unsigned events) {
        boost::asio::post(io, [weak = weak_from_this(), events] {
            if (auto self = weak.lock()) {
                self->turn(events);
            }
        });
    }

    // One read of the library, then what its callbacks left for after the packet (after_packet).
    // Under io_mutex.
    int read_packet() {
        reading = std::this_thread::get_id();
        const int rc = ::mosquitto_loop_read(mosq, 1);
        reading = std::thread::id();
        std::vector<std::function<void()>> actions;
        actions.swap(after_read);
        for (auto& action : actions) {
            action();
        }
        return rc;
    }

    // After another thread held io_mutex: a turn that failed to get it meanwhile is made up for
    // (a finished wait is armed again only by a turn).
    void kick_if_missed() {
        if (missed.exchange(false)) {
            kick(READABLE | WOKEN);
        }
    }

    // One turn: reads what arrived, writes what is queued, keeps the keep-alive, then waits
    // again. Never blocks: io_mutex is only tried, and a turn that does not get it is made up
    // for by the holder (kick_if_missed).
    void turn(unsigned events) {
        std::unique_lock<std::mutex> lock(io_mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            missed = true;
            if (lock.try_lock()) { // released meanwhile: the holder may have looked already
                missed = false;
            } else {
                return;
            }
        }
        if (stopping) {
            return;
        }
        holder = std::this_thread::get_id();
        const int socket = ::mosquitto_socket(mosq);
        bool stuck = false;
        bool more = false;
        if (socket >= 0) {
            int rc = MOSQ_ERR_SUCCESS;
            if ((events & READABLE) != 0) {
                rc = read_available(socket, more);
            }
            // A wake-up means something was queued; the library's loop writes then as well.
            if (rc == MOSQ_ERR_SUCCESS && ::mosquitto_socket(mosq) >= 0 &&
                (events & (WRITABLE | WOKEN)) != 0) {
                rc = ::mosquitto_loop_write(mosq, 1);
            }
            if (rc == MOSQ_ERR_SUCCESS) {
                rc = ::mosquitto_loop_misc(mosq); // keep-alive
            }
            if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
                // Every error is retried (a TLS handshake refused today may work once the
                // broker's certificate is fixed). The library closed the socket and reported
                // the error through the disconnect callback; a reconnect follows.
                DEBUG_TRACE(1, MOSQUITTO_TAG, "network loop: error " << rc << ", reconnecting");
                stuck = ::mosquitto_socket(mosq) >= 0;
                // A TLS handshake that fails here ends without the disconnect callback (the
                // library closes the socket and returns the error): report it like a failed
                // attempt. So is an error that left the socket open.
                if ((rc == MOSQ_ERR_TLS || stuck) && on_failed_attempt != nullptr) {
                    on_failed_attempt(mosq, ::mosquitto_userdata(mosq), rc);
                }
            }
        }
        const int now_socket = ::mosquitto_socket(mosq);
        const bool want_write = now_socket >= 0 && ::mosquitto_want_write(mosq);
        holder = std::thread::id();
        lock.unlock();

        std::lock_guard<std::mutex> asio_lock(asio_mutex);
        if (stopping) {
            return;
        }
        if (stuck) {
            if (reconnect_wanted) {
                // Not expected; start over on a new socket instead of waiting on this one again
                // (a reconnect closes the old socket first).
                schedule_reconnect(true);
            } else {
                retry_later();
            }
            return;
        }
        if (now_socket != watched) {
            watch(now_socket);
        }
        if (now_socket < 0) {
            if (reconnect_wanted) {
                schedule_reconnect(false);
            }
            return;
        }
        if (more && !continuation_posted) {
            continuation_posted = true;
            boost::asio::post(io, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    {
                        std::lock_guard<std::mutex> guard(self->asio_mutex);
                        self->continuation_posted = false;
                    }
                    self->turn(READABLE);
                }
            });
        }
        arm(want_write);
    }

    // Reads packet after packet while bytes are waiting (the library reads one QoS 0 packet per
    // call), at most MAX_READS_PER_TURN: a burst costs one wait and one turn, not one per packet.
    // `more`: some are left for the next turn.
    int read_available(int socket, bool& more) {
        int budget = MAX_BYTES_PER_TURN;
        int before = bytes_readable(socket);
        const auto deadline = std::chrono::steady_clock::now() + MAX_READ_TIME_PER_TURN;
        for (int reads = 0;; ++reads) {
            const int rc = read_packet();
            const int after = ::mosquitto_socket(mosq) == socket ? bytes_readable(socket) : 0;
            if (rc != MOSQ_ERR_SUCCESS || ::mosquitto_socket(mosq) != socket || after <= 0) {
                return rc;
            }
            budget -= std::max(0, before - after); // what arrived meanwhile is not counted
            before = after;
            if (reads + 1 == MAX_READS_PER_TURN || budget <= 0 ||
                std::chrono::steady_clock::now() >= deadline) {
                more = true;
                return rc;
            }
        }
    }

    // Under asio_mutex: waits on `socket` from now on (-1: none). The descriptor is a duplicate,
    // so that the library closing its socket never leaves the event loop watching a number that
    // may already belong to another file.
    void watch(int socket) {
        boost::system::error_code ignored;
        descriptor.close(ignored);
        ++generation;
        read_armed = write_armed = false;
        keep_alive_timer.cancel();
        tick_armed = false;
        watched = socket;
        if (socket < 0) {
            return;
        }
        const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            DEBUG_TRACE(1, MOSQUITTO_TAG, "network loop: dup failed, errno " << errno);
            watched = -1;
            retry_later();
            return;
        }
        descriptor.assign(copy, ignored);
        if (ignored) {
            ::close(copy);
            watched = -1;
            retry_later();
        }
    }

    // Under asio_mutex: the waits of the watched socket (read always, write while the library
    // has something queued) and the keep-alive tick.
    void arm(bool want_write) {
        if (!descriptor.is_open()) {
            return;
        }
        const auto gen = generation;
        if (!read_armed && !continuation_posted) {
            read_armed = true;
            descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                  [weak = weak_from_this(), gen](boost::system::error_code ec) {
                                      if (auto self = weak.lock()) {
                                          self->waited(gen, self->read_armed, ec, READABLE);
                                      }
                                  });
        }
        if (want_write && !write_armed) {
            write_armed = true;
            descriptor.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                  [weak = weak_from_this(), gen](boost::system::error_code ec) {
                                      if (auto self = weak.lock()) {
                                          self->waited(gen, self->write_armed, ec, WRITABLE);
                                      }
                                  });
        }
        if (keep_alive > 0 && !tick_armed) {
            tick_armed = true;
            keep_alive_timer.expires_after(KEEPALIVE_TICK);
            keep_alive_timer.async_wait(
                [weak = weak_from_this(), gen](boost::system::error_code ec) {
                    if (auto self = weak.lock()) {
                        self->waited(gen, self->tick_armed, ec, 0);
                    }
                });
        }
    }

    void waited(std::uint64_t gen, bool& armed, boost::system::error_code ec, unsigned events) {
        {
            std::lock_guard<std::mutex> lock(asio_mutex);
            if (gen != generation) {
                return; // a wait of an earlier socket
            }
            armed = false;
        }
        if (ec != boost::asio::error::operation_aborted) {
            turn(events); // on an error as well: the library finds out what it is
        }
    }

    // Under asio_mutex: another turn after RECONNECT_DELAY.
    void retry_later() {
        retry_timer.expires_after(RECONNECT_DELAY);
        retry_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (auto self = weak.lock(); self && !ec) {
                self->turn(READABLE | WOKEN);
            }
        });
    }

    // Under asio_mutex: a reconnect after RECONNECT_DELAY, unless one is already on its way.
    // `replace`: the current socket failed but is open; it is given up.
    void schedule_reconnect(bool replace) {
        if (reconnect_scheduled) {
            return;
        }
        reconnect_scheduled = true;
        retry_timer.expires_after(RECONNECT_DELAY);
        retry_timer.async_wait([weak = weak_from_this(), replace](boost::system::error_code ec) {
            if (auto self = weak.lock()) {
                {
                    std::lock_guard<std::mutex> lock(self->asio_mutex);
                    self->reconnect_scheduled = false;
                }
                if (!ec) {
                    self->request_reconnect(replace);
                }
            }
        });
    }

    // The reconnect itself runs on a thread of its own: the host name lookup may block.
    void request_reconnect(bool replace) {
        {
            std::lock_guard<std::mutex> lock(reconnect_mutex);
            if (stopping) {
                return;
            }
            reconnect_requested = true;
            reconnect_replace = replace;
            if (!reconnector.joinable()) {
                reconnector = std::thread([self = shared_from_this()] { self->run_reconnects(); });
            }
        }
        reconnect_wake.notify_one();
    }

    void run_reconnects() {
        for (;;) {
            bool replace = false;
            {
                std::unique_lock<std::mutex> lock(reconnect_mutex);
                reconnect_wake.wait(lock, [this] { return reconnect_requested || stopping; });
                if (stopping) {
                    return;
                }
                reconnect_requested = false;
                replace = reconnect_replace;
            }
            reconnect(replace);
            kick_if_missed();
            kick(READABLE | WOKEN); // the new socket (or none: the next attempt is scheduled)
        }
    }

    void reconnect(bool replace) {
        IoLock lock(*this);
        if (stopping || !reconnect_wanted || (!replace && ::mosquitto_socket(mosq) >= 0)) {
            return; // stopped, disconnected or connected from elsewhere meanwhile
        }
        // Non-blocking connect: only the host name lookup may take a while.
        const int rc = ::mosquitto_reconnect_async(mosq);
        DEBUG_TRACE(2, MOSQUITTO_TAG, "mosquitto_reconnect_async() -> " << rc);
        if (!reconnect_wanted) {
            // disconnect() raced with the attempt: leave the broker cleanly.
            ::mosquitto_disconnect(mosq);
        } else if (rc != MOSQ_ERR_SUCCESS && on_failed_attempt != nullptr) {
            // The library reports no failure of the attempt itself (host name lookup, an
            // immediately refused TCP connect): it goes to the disconnect callback, so that the
            // client sees the reason; the next turn tries again.
            on_failed_attempt(mosq, ::mosquitto_userdata(mosq), rc);
        }
    }

    // Before io: a loop of its own, when none is shared.
    std::unique_ptr<boost::asio::io_context> own_io;
    boost::asio::io_context& io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    mosquitto* const mosq;
    // The client's disconnect callback, called for a failed reconnect attempt (under io_mutex,
    // like every callback of the library).
    const IMosquittoSDK::disconnect_callback on_failed_attempt;
    std::atomic<bool> stopping{false};
    std::atomic<bool> reconnect_wanted{false};
    std::atomic<int> keep_alive{0};
    std::atomic<bool> wake_posted{false};
    std::atomic<bool> missed{false}; // a turn found io_mutex held
    // Held while the library is called for this handle: by a turn of the loop, a connect from
    // another thread, the reconnect thread, stop(). Lock order: io_mutex -> the connector's
    // renew_mutex -> its mutex (the library's callbacks run under it); nothing takes it while
    // holding another lock. The loop only tries it, so it never waits for a connect.
    std::mutex io_mutex;
    std::atomic<std::thread::id> holder{}; // the thread holding io_mutex, if any
    // Actions of callbacks for after the current read (after_packet), and the thread in that
    // read; under io_mutex.
    std::atomic<std::thread::id> reading{};
    std::vector<std::function<void()>> after_read;
    // Guards the event loop's objects below (a leaf, never held while the library is called):
    // they are used by the loop's turns and by stop() from any thread.
    std::mutex asio_mutex;
    boost::asio::posix::stream_descriptor descriptor; // a duplicate of the library's socket
    boost::asio::steady_timer keep_alive_timer;
    boost::asio::steady_timer retry_timer; // the next reconnect, or a retry after an error
    int watched = -1;                      // the library's socket number the descriptor copies
    std::uint64_t generation = 0;          // changes with every new descriptor
    bool read_armed = false;
    // A turn that stopped reading with bytes left posted the next turn to go on, and that turn
    // waits for the socket again only when it is drained. One reader at a time: were the read
    // wait armed as well, it would fire at once on the waiting bytes and start a second chain of
    // turns beside the first, and every further wait another, each reading its share before the
    // loop runs what the reads queued (the node writes of a Sparkplug burst grew with its
    // length).
    bool continuation_posted = false;
    bool write_armed = false;
    bool tick_armed = false;
    bool reconnect_scheduled = false;
    // The reconnect thread (started by the first reconnect) and its requests. reconnect_mutex
    // is a leaf.
    std::mutex reconnect_mutex;
    std::condition_variable reconnect_wake;
    bool reconnect_requested = false;
    bool reconnect_replace = false;
    std::thread reconnector;
    std::thread io_thread; // runs own_io
};

MosquittoSDK::MosquittoSDK(boost::asio::io_context* io_) : io(io_) {
    ::mosquitto_lib_init();
    DEBUG_TRACE(1, MOSQUITTO_TAG, "mosquitto_lib_init() done");
    int major = 0;
    int minor = 0;
    int revision = 0;
    ::mosquitto_lib_version(&major, &minor, &revision);
    DEBUG_TRACE(1, MOSQUITTO_TAG, "mosquitto_lib_version: " << major << "." << minor << "." << revision);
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
    DEBUG_TRACE(1, MOSQUITTO_TAG, "mosquitto_lib_cleanup() done");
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

bool MosquittoSDK::mosquitto_loop_pump(mosquitto* mosq, std::chrono::milliseconds timeout) const {
    auto loop = find_loop(mosq);
    return loop && loop->pump(timeout);
}

void MosquittoSDK::after_packet(mosquitto* mosq, std::function<void()> action) const {
    if (auto loop = find_loop(mosq)) {
        loop->after_packet(std::move(action));
    } else {
        action();
    }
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
    // Packets queued by any thread are left to the network loop to send.
    const int rc = ::mosquitto_threaded_set(mosq, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        return rc;
    }
    try {
        auto it = disconnect_callbacks.find(mosq);
        auto loop = std::make_shared<NetworkLoop>(
            io, mosq, it != disconnect_callbacks.end() ? it->second : nullptr);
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

int MosquittoSDK::mosquitto_disconnect_and_reconnect(mosquitto* mosq) const {
    // The loop keeps wanting the connection: once the DISCONNECT is out and the socket closed,
    // its turn schedules the reconnect as after any lost connection.
    const int rc = ::mosquitto_disconnect(mosq);
    wake(mosq);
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
