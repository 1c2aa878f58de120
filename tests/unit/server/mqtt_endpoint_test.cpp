/*
 * Runs a real MQTTEndpoint on the loopback interface and checks both the bytes that blocking
 * clients receive and the calls its listeners get. The fixture runs the io_context on a thread of
 * its own while the test thread drives the endpoint and the clients, so what listeners share with
 * a test is atomic or guarded by a mutex. A test fills in config first, then calls make() and
 * start(), and asks get_port() where to connect. One test builds MQTTSession objects without an
 * endpoint, to see how much the session leaves unread in the socket, and the last one covers the
 * TLS files.
 */
#include "mqtt_endpoint.h"
#include "mqtt_session.h"
#include "mqtt_test_helpers.h"

#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace mqtt_test;
using namespace std::chrono_literals;
using Status = IMQTTEndpoint::Status;

namespace {

// Blocking loopback client; every wait has a deadline.
class Client {
  public:
    // A failed connect is only recorded in connected, because clients that race with stop() have
    // to expect it.
    explicit Client(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd); }
    // The destructor closes fd, so a copy would close the same descriptor twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const Bytes& b) const {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE
        // raised otherwise would end the whole test process. A failed ASSERT leaves only this
        // function, and the test goes on.
        ASSERT_EQ(static_cast<ssize_t>(b.size()), ::send(fd, b.data(), b.size(), MSG_NOSIGNAL));
    }
    // For clients racing with stop(): a reset connection is an expected outcome.
    bool try_send(const Bytes& b) const {
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Up to n bytes, waiting at most `timeout` in total.
    Bytes read(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
        Bytes out;
        // The end is fixed once and each poll gets the time that is left, so data arriving in
        // small pieces cannot stretch the wait.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // Timeout, close and error all end the loop with the bytes read so far. Callers notice
            // by comparing the result with what they expected.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            std::uint8_t buf[256];
            // Asks for no more than is still missing, so bytes of a following packet stay in the
            // socket for the next read().
            const auto r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                break;
            }
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // True when the server closes the connection within `timeout` (and sent nothing before).
    bool closed_within(std::chrono::milliseconds timeout) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        std::uint8_t b;
        // A close makes the socket readable as well, so poll() wakes up for it. An orderly close
        // gives 0 and a reset gives -1; a data byte gives 1, which counts as not closed and is
        // consumed.
        return ::recv(fd, &b, 1, 0) <= 0;
    }
    bool connect_accepted(const std::string& id) const {
        send(gen_connect(ConnectFields(id)));
        // This is a CONNACK: type 0x20, length 2, Session Present 0 and return code 0 for
        // accepted.
        return read(4) == Bytes{0x20, 0x02, 0x00, 0x00};
    }

    int fd;
    bool connected = false;
};

// Binding to port 0 lets the kernel choose a port, which getsockname() reads back before the
// socket is closed. The number is stored in network byte order, hence the ntohs().
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class EndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installed before the test body runs, so a test can still put its own listener in config
        // before make().
        config.status_listener = [this](Status s, const std::string& message) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(s);
            status_messages.push_back(message);
        };
        io_thread = std::thread([this] { io_context.run(); });
    }
    void TearDown() override {
        // The order matters: the endpoint goes first, then the work guard, so that run() can
        // return when its handlers are done. Joining with the guard still held would block for
        // good.
        endpoint.reset();
        work.reset();
        io_thread.join();
    }
    std::shared_ptr<MQTTEndpoint> make() {
        endpoint = std::make_shared<MQTTEndpoint>(io_context, config);
        return endpoint;
    }
    std::vector<Status> get_statuses() {
        // Returns a copy taken under the lock, so the caller can compare it while the listener
        // goes on adding.
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
    template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        // A last look after the deadline catches a condition that came true during the final
        // sleep.
        return pred();
    }

    boost::asio::io_context io_context;
    // Without this guard run() would return at once when the thread starts before there is work,
    // and nothing posted later would be handled. It refers to io_context and so must be declared
    // after it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io_context);
    std::thread io_thread;
    IMQTTEndpoint::Config config;
    std::shared_ptr<MQTTEndpoint> endpoint;
    std::mutex mutex;
    std::vector<Status> statuses;
    std::vector<std::string> status_messages;
};

TEST_F(EndpointTest, PortZeroStartTwiceThenStop) {
    auto ep = make();
    // get_port() has an answer only while the endpoint is listening; it throws before start() and
    // again after stop().
    EXPECT_THROW(ep->get_port(), boost::system::system_error);
    ep->start();
    const auto port = ep->get_port();
    EXPECT_NE(0, port);
    ep->start(); // already listening: only reports Started
    EXPECT_EQ(port, ep->get_port());
    Client c(port);
    EXPECT_TRUE(c.connect_accepted("a"));
    ep->stop();
    EXPECT_THROW(ep->get_port(), boost::system::system_error);
    // The second start() adds a Started report although the port stayed the same. The list is
    // complete as soon as stop() has returned.
    EXPECT_EQ((std::vector<Status>{Status::Started, Status::Started, Status::Stopped}),
              get_statuses());
}

TEST_F(EndpointTest, PortInUseFailsStartAndLaterStartRetries) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(0, ::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // Binding to port 0 gives the blocker a free port, and listening on it makes the endpoint's
    // own attempt on that port fail.
    ASSERT_EQ(0, ::listen(blocker, 1));
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    config.port = ntohs(addr.sin_port);
    auto ep = make();
    EXPECT_THROW(ep->start(), boost::system::system_error);
    // Must be an ASSERT, since the next line reads the first message and the list could be empty.
    ASSERT_EQ((std::vector<Status>{Status::StartFailed}), get_statuses());
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(0u, status_messages[0].rfind("start failed: ", 0)) << status_messages[0];
    ::close(blocker);
    ep->start(); // not a Started report for an acceptor that never listened
    EXPECT_EQ(config.port, ep->get_port());
    Client c(config.port);
    EXPECT_TRUE(c.connect_accepted("a"));
}

TEST_F(EndpointTest, ThrowingStatusListenerDoesNotStopStart) {
    // Takes the place of the recording listener of the fixture, so this test has no status list to
    // look at.
    config.status_listener = [](Status, const std::string&) { throw std::runtime_error("boom"); };
    auto ep = make();
    EXPECT_NO_THROW(ep->start());
    Client c(ep->get_port());
    EXPECT_TRUE(c.connect_accepted("a"));
}

TEST_F(EndpointTest, StopFromAnotherThreadClosesClientsWithoutDisconnectListener) {
    std::atomic<int> disconnects{0};
    config.disconnect_listener = [&](const std::string&) { ++disconnects; };
    auto ep = make();
    ep->start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(ep->get_port()));
        ASSERT_TRUE(clients.back()->connect_accepted("c" + std::to_string(i)));
    }
    // stop() is called from a thread that is neither the I/O thread nor the test's. The join makes
    // sure that it has returned before the clients are checked.
    std::thread([&] { ep->stop(); }).join();
    for (const auto& c : clients) {
        EXPECT_TRUE(c->closed_within(5s));
    }
    // Connections that the endpoint closes itself during stop() are not reported as disconnects.
    EXPECT_EQ(0, disconnects);
}

TEST_F(EndpointTest, RemoveSessionClosesEveryConnectionOfThatClientOnly) {
    auto ep = make();
    ep->start();
    // Two connections with the same client id can be open together here, so remove_session() must
    // find both and not just the first.
    Client a1(ep->get_port()), a2(ep->get_port()), b(ep->get_port());
    ASSERT_TRUE(a1.connect_accepted("a"));
    ASSERT_TRUE(a2.connect_accepted("a"));
    ASSERT_TRUE(b.connect_accepted("b"));
    EXPECT_NO_THROW(ep->remove_session("a"));
    EXPECT_NO_THROW(ep->remove_session("unknown"));
    EXPECT_TRUE(a1.closed_within(5s));
    EXPECT_TRUE(a2.closed_within(5s));
    // PINGREQ is answered by PINGRESP, which shows that b is still being served and not merely
    // left open.
    b.send({0xC0, 0x00});
    EXPECT_EQ((Bytes{0xD0, 0x00}), b.read(2));
}

TEST_F(EndpointTest, LateConnectAnswerReleasesThePublishQueuedBehindIt) {
    std::mutex m;
    std::condition_variable cv;
    std::function<void(EnumConnectResponse)> answer;
    std::atomic<int> publishes{0};
    config.connect_listener = [&](const MQTTConnectInfo&, auto&& a) {
        std::lock_guard<std::mutex> lock(m);
        // Keeps the answer instead of giving it, so the CONNECT stays undecided after the listener
        // has returned.
        answer = std::move(a);
        cv.notify_all();
    };
    config.publish_listener = [&](auto&&, auto&&, auto&&, auto&& done) {
        ++publishes;
        done(true);
    };
    auto ep = make();
    ep->start();
    Client c(ep->get_port());
    // Both packets go out in one send, so the PUBLISH follows the CONNECT directly, long before
    // the answer is given.
    c.send(gen_connect(ConnectFields("late")) + gen_publish("t", "x", 1, 3));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return bool(answer); }));
    }
    std::this_thread::sleep_for(100ms); // give a wrongly resumed read the chance to show
    EXPECT_EQ(0, publishes);
    std::thread([&] { answer(EnumConnectResponse::Accepted); }).join();
    // CONNACK first, then the PUBACK for identifier 3. The answer came from a foreign thread, and
    // the held PUBLISH was taken up without the client sending more.
    EXPECT_EQ((Bytes{0x20, 0x02, 0x00, 0x00, 0x40, 0x02, 0x00, 0x03}), c.read(8));
    EXPECT_EQ(1, publishes);
}

TEST_F(EndpointTest, AcknowledgementsCompletedTogetherAllGoOutInOrder) {
    // PUBACKs that are queued while a write is in flight go out together in the next write,
    // more of them than fit one write included; none may be lost, repeated or reordered.
    constexpr int COUNT = 20000; // 80 000 bytes of PUBACKs: more than one write holds
    std::mutex m;
    std::vector<std::function<void(bool)>> dones;
    config.publish_listener = [&](auto&&, auto&&, auto&&, auto&& done) {
        std::lock_guard<std::mutex> lock(m);
        // The completion callbacks are collected without being called, so no PUBACK goes out until
        // the whole burst has been received.
        dones.push_back(std::move(done));
    };
    auto ep = make();
    ep->start();
    Client c(ep->get_port());
    ASSERT_TRUE(c.connect_accepted("batch"));
    Bytes burst;
    // Identifiers start at 1, as 0 is not allowed, and 20000 fits into 16 bits, so none repeats.
    for (int id = 1; id <= COUNT; ++id) {
        const Bytes publish = gen_publish("t", "x", 1, static_cast<std::uint16_t>(id));
        burst.insert(burst.end(), publish.begin(), publish.end());
    }
    c.send(burst);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return dones.size() == static_cast<std::size_t>(COUNT);
    }));
    std::thread([&] {
        // The vector is read without the lock. That works because the wait above has seen all
        // 20000 callbacks and no further PUBLISH is sent.
        for (auto& done : dones) {
            done(true);
        }
    }).join();
    const Bytes acks = c.read(4 * COUNT, 10s);
    ASSERT_EQ(acks.size(), 4u * COUNT);
    EXPECT_TRUE(c.read(1, 100ms).empty()) << "no PUBACK twice";
    for (int i = 0; i < COUNT; ++i) {
        // The identifier follows with its high byte first: for i = 299 it is 300, which is 0x012C,
        // so the packet reads 40 02 01 2C.
        const Bytes expected{0x40, 0x02, static_cast<std::uint8_t>((i + 1) >> 8),
                             static_cast<std::uint8_t>((i + 1) & 0xFF)};
        ASSERT_EQ(expected, Bytes(acks.begin() + 4 * i, acks.begin() + 4 * i + 4))
            << "PUBACK " << i;
    }
}

TEST_F(EndpointTest, SilentClientClosedAfterConnectTimeout) {
    config.connect_timeout = 300ms;
    auto ep = make();
    ep->start();
    Client silent(ep->get_port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_within(5s));
    // The time is taken after the client has connected, when the server's 300 ms may already be
    // running, so the lower bound is 50 ms shorter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    Client good(ep->get_port()); // accepting goes on
    EXPECT_TRUE(good.connect_accepted("g"));
}

// Clients publish while other threads replace listeners, remove sessions and stop and start the
// endpoint: run under ThreadSanitizer this shows the I/O worker and the callers share no
// unguarded state.
TEST_F(EndpointTest, ConcurrentControlWhileClientsPublish) {
    std::atomic<int> publishes{0};
    config.publish_listener = [&](auto&&, auto&&, auto&&, auto&& done) {
        ++publishes;
        done(true);
    };
    config.port = free_port(); // stop() and start() keep it
    auto ep = make();
    ep->start();
    const auto port = ep->get_port();
    std::atomic<bool> running{true};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 200 && running; ++i) {
                Client c(port);
                // While the endpoint is between stop() and start() a connection is refused. The
                // client pauses briefly and goes on with its next round.
                if (!c.connected) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                if (c.try_send(gen_connect(ConnectFields("t" + std::to_string(t))) +
                               gen_publish("x", "y", 1, 1))) {
                    // Eight bytes are a CONNACK and a PUBACK. The result is ignored, since a
                    // stop() or remove_session() may cut the connection at any moment.
                    c.read(8, 500ms);
                }
            }
        });
    }
    std::thread control([&] {
        for (int i = 0; i < 50; ++i) {
            // The new listener does the same as the one in config, so publishes are counted and
            // acknowledged whichever of them is active.
            ep->set_publish_listener([&](auto&&, auto&&, auto&&, auto&& done) {
                ++publishes;
                done(true);
            });
            ep->remove_session("t" + std::to_string(i % 3));
            (void)ep->get_publish_listener();
            std::this_thread::sleep_for(2ms);
        }
    });
    // Five rounds of 20 ms take about as long as the 50 rounds of 2 ms in the control thread, so
    // restarts and control calls overlap.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        ep->stop();
        ep->start();
    }
    control.join();
    running = false;
    for (auto& t : clients) {
        t.join();
    }
    // With the other threads gone, a full exchange on the same port shows that the endpoint still
    // works after its restarts.
    Client last(port);
    last.send(gen_connect(ConnectFields("last")) + gen_publish("x", "y", 1, 9));
    EXPECT_EQ((Bytes{0x20, 0x02, 0x00, 0x00, 0x40, 0x02, 0x00, 0x09}), last.read(8));
    EXPECT_GT(publishes, 0);
}

// [MQTT-3.1.2-2], [MQTT-3.1.3-8]: a CONNECT with another protocol level, or without a client
// identifier and without Clean Session, is answered with the return code, then the connection
// closes. Other malformed CONNECTs still close without a reply, an oversized announcement at
// once (the connect deadline is far away here).
TEST_F(EndpointTest, RefusedConnectsGetTheirReturnCodeThenClose) {
    config.connect_timeout = 60s;
    std::atomic<int> connects{0};
    config.connect_listener = [&](const MQTTConnectInfo&, auto&& answer) {
        ++connects;
        answer(EnumConnectResponse::Accepted);
    };
    auto ep = make();
    ep->start();
    // Builds a CONNECT with a chosen protocol level, connect flags 0x02 (Clean Session) and a keep
    // alive of 0x003C, 60 seconds. For level 6 the caller puts a zero byte before the id, where
    // MQTT 5 has its property length.
    auto with_level = [](std::uint8_t level, const Bytes& rest) {
        return packet(0x10, str("MQTT") + Bytes{level, 0x02, 0x00, 0x3C} + rest);
    };
    // Return code 1 refuses the protocol level and 2 the client identifier; an empty reply stands
    // for a close without an answer. The announcement rows send only a header, so the length
    // itself must cause the close: 80 80 20 means 0x20 * 128 * 128 = 524288 bytes, and FF FF FF 7F
    // is the maximum of 268435455.
    const struct {
        const char* name;
        Bytes data;
        Bytes reply;
    } rows[] = {
        {"level 3", with_level(3, str("c1")), {0x20, 0x02, 0x00, 0x01}},
        {"level 6", with_level(6, Bytes{0x00} + str("c1")), {0x20, 0x02, 0x00, 0x01}},
        {"level 0", with_level(0, str("c1")), {0x20, 0x02, 0x00, 0x01}},
        {"MQTT 3.1",
         packet(0x10, str("MQIsdp") + Bytes{0x03, 0x02, 0x00, 0x3C} + str("c1")),
         {0x20, 0x02, 0x00, 0x01}},
        {"empty id without clean session",
         gen_connect(ConnectFields("", 0x00)),
         {0x20, 0x02, 0x00, 0x02}},
        {"MQTT 3.1 followed by a publish",
         packet(0x10, str("MQIsdp") + Bytes{0x03, 0x02, 0x00, 0x3C} + str("c1")) +
             gen_publish("t", "x"),
         {0x20, 0x02, 0x00, 0x01}},
        {"wrong protocol name",
         packet(0x10, str("MQTX") + Bytes{0x04, 0x02, 0x00, 0x3C} + str("c1")),
         {}},
        {"reserved connect flag", gen_connect(ConnectFields("c1", 0x03)), {}},
        {"announced longer than any connect", Bytes{0x10, 0x80, 0x80, 0x20}, {}},
        {"largest announcement", Bytes{0x10, 0xFF, 0xFF, 0xFF, 0x7F}, {}},
    };
    for (const auto& row : rows) {
        Client c(ep->get_port());
        c.send(row.data);
        if (!row.reply.empty()) {
            EXPECT_EQ(row.reply, c.read(4)) << row.name;
        }
        // A further byte would make this fail, so the check also shows that nothing follows the
        // reply and that a row without a reply got none.
        EXPECT_TRUE(c.closed_within(5s)) << row.name;
    }
    // None of these CONNECTs reached the listener; they were turned away before it was asked.
    EXPECT_EQ(0, connects);
    Client good(ep->get_port());
    EXPECT_TRUE(good.connect_accepted("g"));
}

// Until the CONNECT is answered a session reads no byte past it, however its bytes arrive: the
// first part of the CONNECT is sent and taken up by the session, then the rest together with
// what follows. When the connect listener is called exactly what follows is still in the socket.
TEST_F(EndpointTest, SessionReadsNothingPastTheConnectWhereverItIsSplit) {
    std::mutex m;
    std::condition_variable cv;
    int connects = 0;
    // This listener counts the CONNECT and does not answer it, which keeps the session in the
    // state under test.
    auto listeners = std::make_shared<const MQTTProcessor::Listeners>(MQTTProcessor::Listeners{
        [&](const MQTTConnectInfo&, std::function<void(EnumConnectResponse)>&&) {
            std::lock_guard<std::mutex> lock(m);
            ++connects;
            cv.notify_all();
        },
        {},
        {}});
    // The session constructor takes a TLS context for plain sockets too.
    boost::asio::ssl::context unused_tls(boost::asio::ssl::context::tlsv12_server);
    boost::asio::ip::tcp::acceptor acceptor(io_context,
                                            {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    // A PUBLISH followed by a PINGREQ, two packets that the session must leave alone.
    const Bytes after = gen_publish("t", "x", 1, 7) + Bytes{0xC0, 0x00};
    auto unread = [](int fd) {
        int n = -1;
        // FIONREAD gives the number of bytes that wait in the receive buffer. A failed call
        // returns -1, which equals none of the expected counts.
        return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };
    // Covers a plain CONNECT, one with further fields, and one with an id of 200 characters. The
    // last has a remaining length above 127, which takes two bytes, so some splits fall inside the
    // length field.
    for (const Bytes& connect : {gen_connect(), gen_connect({"c1", 0xEE, 10, "w", "m", "u", "pw"}),
                                 gen_connect(ConnectFields(std::string(200, 'l')))}) {
        // Goes from 1 to size - 1, so neither part of the CONNECT is empty.
        for (std::size_t split = 1; split < connect.size(); ++split) {
            auto session = std::make_shared<MQTTSession<PlainSocketWrapper>>(io_context, unused_tls,
                                                                             listeners, 60s);
            Client c(port);
            // The client is already connected here, because the kernel completes the handshake for
            // a listening socket before accept() is called.
            acceptor.accept(session->get_socket().lowest_layer());
            const int fd = session->get_socket().lowest_layer().native_handle();
            session->start();
            c.send(Bytes(connect.begin(), connect.begin() + static_cast<long>(split)));
            ASSERT_TRUE(eventually([&] { return unread(fd) == 0; })) << "split " << split;
            c.send(Bytes(connect.begin() + static_cast<long>(split), connect.end()) + after);
            {
                std::unique_lock<std::mutex> lock(m);
                ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return connects == 1; }))
                    << "split " << split;
            }
            // A session that had read ahead, even by one byte, would leave fewer than these.
            EXPECT_EQ(static_cast<int>(after.size()), unread(fd)) << "split " << split;
            session->close();
            std::lock_guard<std::mutex> lock(m);
            // Reset for the next split, whose wait expects exactly one call. The lock is needed
            // because the listener changes the counter on the I/O thread.
            connects = 0;
        }
    }
}

class TlsEndpointTest : public EndpointTest {
  protected:
    // Runs once for the suite, since creating RSA keys is slow. It needs the openssl command line
    // tool; the process id in the directory name keeps test processes that run side by side apart.
    static void SetUpTestSuite() {
        dir = std::filesystem::temp_directory_path() /
              ("mqtt_endpoint_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        for (const char* name : {"a", "b"}) {
            // Each name gets its own key and a self-signed certificate for it, so a.crt and b.key
            // are both valid files that do not belong together.
            const std::string cmd =
                "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                (dir / (std::string(name) + ".key")).string() + " -out " +
                (dir / (std::string(name) + ".crt")).string() + " >/dev/null 2>&1";
            ASSERT_EQ(0, std::system(cmd.c_str()));
        }
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }
    static std::string file(const char* name) { return (dir / name).string(); }
    static std::filesystem::path dir;
};
// A static member that is not inline needs this one definition outside the class.
std::filesystem::path TlsEndpointTest::dir;

TEST_F(TlsEndpointTest, UnusableFilesFailInTheConstructor) {
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"a.crt", "b.key"}, "use_private_key_file"},
        {{"missing.crt", "a.key"}, "use_certificate_chain_file"},
    };
    // The second string is the name of the loading step that must appear in the error, so a
    // failure for another reason does not pass.
    for (const auto& [files, what] : cases) {
        config.certificate_file = file(files.first);
        config.private_key_file = file(files.second);
        try {
            make();
            // Reached only when make() did not throw, which would put the error off until start()
            // or the first client.
            ADD_FAILURE() << what;
        } catch (const boost::system::system_error& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(what)) << e.what();
        }
    }
    config.certificate_file = file("a.crt");
    config.private_key_file = file("a.key");
    EXPECT_NO_THROW(make()->start());
}

} // namespace
