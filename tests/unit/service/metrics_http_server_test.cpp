/*
 * Drives a MetricsHttpServer over loopback TCP with plain blocking sockets and compares the bytes
 * it answers. ServerFixture runs the server's loop on a second thread, while the test thread
 * connects, sends requests and reads until an answer is whole or the connection ends. Both threads
 * share the scrape counter, which rises with each rendered body and so shows whether a request got
 * as far as the metrics. Reads have a time limit, so a silent server cannot block a test for good.
 */
#include "metrics_http_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1:<free port> whose loop runs on a thread of the test.
class ServerFixture {
  public:
    explicit ServerFixture(MetricsHttpServer::Limits limits) {
        server = std::make_shared<MetricsHttpServer>(
            io_context, [this] { return "up 1\n# scrape " + std::to_string(++scrapes) + "\n"; },
            limits);
        server->listen(MetricsHttpServer::parse_address("127.0.0.1:0"));
        // Port 0 lets the system choose, so the real number is known only after listen().
        port = server->local_endpoint().port();
        server->start();
        // Started last: run() returns as soon as the loop has no work, and by now the test thread
        // has finished setting up the server.
        thread = std::thread([this] { io_context.run(); });
    }
    ~ServerFixture() {
        boost::asio::post(io_context, [this] { server->stop(); });
        io_context.stop();
        // The thread uses the members, so it must have ended before they are destroyed; destroying
        // a std::thread that is still joinable would also end the program.
        thread.join();
    }

    // Declared before the server built on it, so it is destroyed after it.
    boost::asio::io_context io_context;
    std::shared_ptr<MetricsHttpServer> server;
    // Atomic because the loop thread increments it while the test thread reads it.
    std::atomic<int> scrapes{0};
    unsigned short port = 0;
    std::thread thread;
};

// The caller owns the descriptor and closes it. A successful connect means only that the system
// completed the handshake; the server may not have accepted the connection yet.
int connect_to(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{10, 0}; // a deadline for every read of the test
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

void send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // send() may take only part of the text, hence the loop. Without MSG_NOSIGNAL, writing to
        // a connection the server has closed would raise SIGPIPE and end the test process.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return; // the server may have closed already
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until the server closes (or the read deadline passes): everything it sent.
std::string read_to_close(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads one answer with a Content-Length body.
std::string read_response(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto head_end = text.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto cl = text.find("Content-Length: ");
            // The header block is complete here, so the number cannot be cut off; 16 is the length
            // of "Content-Length: ", and stoul stops at the line end. With the blank line at 100
            // and a length of 20, the answer is whole at 124 bytes. Waiting for a close instead
            // would stall on a kept-alive connection.
            const std::size_t length =
                cl == std::string::npos ? 0 : std::stoul(text.substr(cl + 16));
            if (text.size() >= head_end + 4 + length) {
                return text;
            }
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// True once the server has closed the connection (a read returns 0 or a reset).
bool closed_by_server(int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, 0);
    // A received byte counts as not closed, and so does an expired read deadline, which gives -1
    // with another errno.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(MetricsHttpServer, ServesTheExpositionAndKeepsTheConnectionAlive) {
    ServerFixture f(MetricsHttpServer::Limits{});
    const int fd = connect_to(f.port);
    // Both rounds use one connection, and the scrape number must follow the round: the body is
    // rendered anew for each request.
    for (int round = 1; round <= 2; ++round) {
        send_all(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string answer = read_response(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                  std::string::npos);
        EXPECT_NE(answer.find("# scrape " + std::to_string(round) + "\n"), std::string::npos)
            << answer;
    }
    close(fd);
}

TEST(MetricsHttpServer, AnswersWrongAndOversizedRequestsAndCloses) {
    struct Case {
        const char* what;
        std::string request;
        const char* status_line;
    };
    // The 404 and 405 requests ask for a close, since read_to_close() would otherwise wait on a
    // kept-alive connection. The others do not ask: there the server has to close by itself. Only
    // 4 bytes of the announced gigabyte are sent, so that answer must come from the header alone.
    const std::vector<Case> cases = {
        {"other path", "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
        {"other method", "POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"a gigabyte announced",
         "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\nxxxx",
         "HTTP/1.1 413 Payload Too Large"},
        {"a chunked body", "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "10\r\n0123456789abcdef\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"headers beyond the limit",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"not HTTP", "\x16\x03\x01\x00\x10garbage-bytes\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    ServerFixture f(MetricsHttpServer::Limits{});
    for (const auto& c : cases) {
        const int fd = connect_to(f.port);
        send_all(fd, c.request);
        const std::string answer = read_to_close(fd); // the server closes after answering
        EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.what << ": " << answer;
        close(fd);
    }
    // None of the refused requests may have rendered the metrics.
    EXPECT_EQ(f.scrapes.load(), 0);
}

TEST(MetricsHttpServer, ConnectionsBeyondTheCapAreClosedAndSlowOnesTimeOut) {
    MetricsHttpServer::Limits limits;
    limits.max_connections = 2;
    limits.request_timeout = 1500ms;
    ServerFixture f(limits);
    // Taken before the first connect, so the span measured below covers the whole timeout of both
    // connections.
    const auto opened = std::chrono::steady_clock::now();
    // Two slow scrapers hold both places: one byte now and then, never a whole request.
    const int slow1 = connect_to(f.port);
    const int slow2 = connect_to(f.port);
    send_all(slow1, "GE");
    send_all(slow2, "G");
    // Wait (with a deadline) until both are accepted: a third is then closed at once.
    bool refused = false;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !refused && std::chrono::steady_clock::now() < deadline;) {
        const int third = connect_to(f.port);
        send_all(third, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        // A refused connection ends without a single byte, whereas a served one would begin with a
        // status line.
        refused = read_to_close(third).empty();
        close(third);
    }
    EXPECT_TRUE(refused) << "a third connection was served beyond the cap of two";
    // Together this makes "GET /met", still not a whole request, so closed_by_server() must see
    // the end of the stream and not an answer.
    send_all(slow1, "T /met");
    // The slow ones go when their time to send a request is up, trickle or not.
    EXPECT_TRUE(closed_by_server(slow1));
    EXPECT_TRUE(closed_by_server(slow2));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 1500ms);
    close(slow1);
    close(slow2);
    // Their places are free again.
    bool served = false;
    // The client can see the close before the server has given the place back, so early attempts
    // may still be refused.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !served && std::chrono::steady_clock::now() < deadline;) {
        const int fd = connect_to(f.port);
        send_all(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        served = read_to_close(fd).rfind("HTTP/1.1 200 OK", 0) == 0;
        close(fd);
    }
    EXPECT_TRUE(served);
}

TEST(MetricsHttpServer, AddressesAreParsedOrRefusedClearly) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"127.0.0.1:9883", "127.0.0.1:9883"},
        {"[::1]:9883", "[::1]:9883"},
        {"0.0.0.0:0", "0.0.0.0:0"},
    };
    for (const auto& [text, shown] : good) {
        std::ostringstream out;
        out << MetricsHttpServer::parse_address(text);
        EXPECT_EQ(out.str(), shown);
    }
    // An IPv6 address needs brackets, as its own colons would hide where the port starts. Host
    // names are refused, 65536 is one past the largest port, and "9x" has a rest after the digits.
    for (const std::string bad : {"9883", "127.0.0.1", "127.0.0.1:", ":9883", "::1:9883",
                                  "localhost:9883", "127.0.0.1:65536", "127.0.0.1:-1",
                                  "127.0.0.1:9x"}) {
        EXPECT_THROW(MetricsHttpServer::parse_address(bad), std::invalid_argument) << bad;
    }
}

} // namespace
