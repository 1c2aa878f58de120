// MQTT 3.1.1 and 5 publish load generator: raw non-blocking sockets and one epoll loop.
//
//   mqtt_load --port P [--host 127.0.0.1] [--nodelay] [--mqtt5] MODE ...
//     --mqtt5: every connection speaks MQTT 5 (empty property lists), otherwise 3.1.1.
//     publish --clients N --messages M --qos 0|1|2 [--window W] [--payload BYTES] [--topics T]
//             [--rate R] [--stamp] [--subscribe FILTER [--sub-qos Q]]
//         (with --topics T each client cycles through the topics bench/<client>/0..T-1)
//         N clients publish M messages in total. QoS 1: each client keeps at most W messages
//         unacknowledged; PUBACK round trips are measured. QoS 2: the same, a message counts
//         as acknowledged at its PUBCOMP (PUBLISH, PUBREC, PUBREL, PUBCOMP). QoS 0: each client ends with a
//         PINGREQ, whose PINGRESP shows that the server has processed everything before it.
//         --rate R: at most R publishes per second in all, released every millisecond, the
//         clients taking turns (a paced run instead of as fast as acknowledged).
//         --stamp: the payload is the send time (steady clock, ns, zero-padded decimal) so that
//         whoever receives it can measure the delivery latency on this machine.
//         --subscribe FILTER: one more client subscribes to FILTER (at --sub-qos, default 1,
//         acknowledging what it gets) before publishing starts and counts what the server
//         delivers; reported as delivered, delivered_per_s (until the last delivery, at most
//         10 s after the last acknowledgement) and, with --stamp, delivery p50/p99.
//     connects --count K [--concurrency C] [--id-prefix P]
//         K connections of CONNECT, CONNACK, DISCONNECT, close; C at a time; client ids P0 ..
//         P<K-1> (default prefix "conn-"): a fresh prefix gives new client ids, the same prefix
//         again gives known ones.
//     soak --clients N --rate R --seconds S [--window W] [--payload BYTES] [--topics T]
//         N clients publish at QoS 1, R messages per second in total, for S seconds, each with
//         at most W unacknowledged; then waits up to 60 s for the last PUBACKs. Counts every
//         PUBACK against the packet identifier it answers: `unexpected_acks` are PUBACKs for an
//         identifier not outstanding (a duplicate or a stray), `unacked` publishes never acked.
//         A progress line goes to stderr every 10 s.
//     idle --clients N --pid PID [--settle MS]
//         N connected idle clients (Keep Alive 0), at most 256 connecting at a time; server VmRSS
//         before and MS milliseconds (default 500) after the last CONNACK.
// Raises its own open file limit to the hard limit (idle runs hold one descriptor per client).
//   Every mode: [--user U --password P] sent in each CONNECT.
// Prints one JSON object on stdout.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    bool nodelay = false;
    bool mqtt5 = false;
    std::string mode;
    int clients = 1;
    long messages = 10000;
    int qos = 1;
    int window = 1;
    int payload = 16;
    long count = 1000;
    int concurrency = 10;
    long pid = 0;
    int topics = 0;
    double rate = 0;
    int seconds = 0;
    int settle_ms = 500;
    std::string user;
    std::string password;
    bool stamp = false;
    std::string subscribe;
    int sub_qos = 1;
    std::string id_prefix = "conn-";
};

const Options* options = nullptr;

std::string mqtt_string(const std::string& s) {
    std::string out;
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 0xFF));
    return out + s;
}

std::string with_header(std::uint8_t first, const std::string& body) {
    std::string out(1, static_cast<char>(first));
    std::size_t n = body.size();
    do {
        auto d = static_cast<std::uint8_t>(n % 128);
        n /= 128;
        if (n > 0) {
            d |= 0x80;
        }
        out.push_back(static_cast<char>(d));
    } while (n > 0);
    return out + body;
}

bool mqtt5() { return options != nullptr && options->mqtt5; }

std::string connect_packet(const std::string& id) {
    std::string body = mqtt_string("MQTT");
    const bool credentials = options != nullptr && !options->user.empty();
    // clean session, Keep Alive 0; user name and password flags with credentials
    body += std::string{static_cast<char>(mqtt5() ? 5 : 4),
                        static_cast<char>(credentials ? 0xC2 : 0x02), 0x00, 0x00};
    if (mqtt5()) {
        body.push_back(0x00); // no properties
    }
    body += mqtt_string(id);
    if (credentials) {
        body += mqtt_string(options->user) + mqtt_string(options->password);
    }
    return with_header(0x10, body);
}

std::string publish_packet(const std::string& topic, const std::string& payload, int qos,
                           std::uint16_t id) {
    std::string body = mqtt_string(topic);
    if (qos > 0) {
        body.push_back(static_cast<char>(id >> 8));
        body.push_back(static_cast<char>(id & 0xFF));
    }
    if (mqtt5()) {
        body.push_back(0x00); // no properties
    }
    return with_header(static_cast<std::uint8_t>(0x30 | (qos << 1)), body + payload);
}

// Skips an MQTT 5 property list (a Variable Byte Integer length and that many bytes) at `at`.
std::size_t skip_properties(const char* body, std::size_t len, std::size_t at) {
    std::size_t n = 0;
    for (int shift = 0; at < len && shift <= 21; shift += 7) {
        const auto d = static_cast<std::uint8_t>(body[at++]);
        n |= static_cast<std::size_t>(d & 0x7F) << shift;
        if ((d & 0x80) == 0) {
            break;
        }
    }
    return std::min(len, at + n);
}

long vm_rss_kb(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

struct Conn {
    int fd = -1;
    int index = 0;
    bool connected = false; // CONNACK received
    bool done = false;
    std::string out;
    std::string in;
    long to_send = 0;
    long sent = 0;
    long acked = 0;
    int inflight = 0;
    std::uint16_t next_id = 1;
    bool ping_sent = false;
    std::vector<Clock::time_point> sent_at; // by packet identifier, publish mode only
};

class Loop {
  public:
    explicit Loop(const Options& o) : opts(o), ep(epoll_create1(0)) {}
    int wait_ms = 1000; // epoll_wait timeout: how often `finished` runs at the latest
    ~Loop() { ::close(ep); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    int open(Conn& c) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (opts.nodelay) {
            int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(opts.port));
        inet_pton(AF_INET, opts.host.c_str(), &addr.sin_addr);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 &&
            errno != EINPROGRESS) {
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
        epoll_event ev{};
        // Edge-triggered: a socket with room to send is writable nearly always, and a
        // level-triggered EPOLLOUT would turn the loop into a busy poll that takes a whole core
        // from the server under test. Reads drain to EAGAIN and sends stop only at EAGAIN, so
        // every edge is acted on.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.ptr = &c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        return c.fd;
    }

    void close(Conn& c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
    }

    void flush(Conn& c) {
        while (c.fd >= 0 && !c.out.empty()) {
            const auto n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == ENOTCONN) {
                    return;
                }
                throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            }
            c.out.erase(0, static_cast<std::size_t>(n));
        }
    }

    // Calls on_packet(conn, first byte, body, body length) for every complete packet received.
    template <typename OnPacket>
    void run(const std::vector<Conn*>& conns, OnPacket&& on_packet,
             const std::function<bool()>& finished) {
        epoll_event events[256];
        const auto deadline = Clock::now() + std::chrono::seconds(max_seconds);
        while (!finished()) {
            if (Clock::now() > deadline) {
                throw std::runtime_error("benchmark did not finish within " +
                                         std::to_string(max_seconds) + " s");
            }
            const int n = epoll_wait(ep, events, 256, wait_ms);
            for (int i = 0; i < n; ++i) {
                auto& c = *static_cast<Conn*>(events[i].data.ptr);
                if (c.fd < 0) {
                    continue; // closed earlier in this batch
                }
                if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    throw std::runtime_error("connection " + std::to_string(c.index) +
                                             " failed: " + std::strerror(err));
                }
                if (events[i].events & EPOLLOUT) {
                    flush(c);
                }
                if (events[i].events & EPOLLIN) {
                    char buf[65536];
                    bool closed = false; // by the server, after what it sent before
                    for (;;) {
                        const auto r = ::recv(c.fd, buf, sizeof buf, 0);
                        if (r == 0) {
                            closed = true;
                            break;
                        }
                        if (r < 0) {
                            break;
                        }
                        c.in.append(buf, static_cast<std::size_t>(r));
                    }
                    std::size_t pos = 0;
                    for (;;) {
                        // fixed header: type byte, Remaining Length in 1 to 4 bytes
                        std::size_t len = 0, k = 1;
                        bool complete = false;
                        for (int shift = 0; pos + k < c.in.size() && k <= 4; shift += 7, ++k) {
                            const auto d = static_cast<std::uint8_t>(c.in[pos + k]);
                            len |= static_cast<std::size_t>(d & 0x7F) << shift;
                            if ((d & 0x80) == 0) {
                                complete = true;
                                break;
                            }
                        }
                        if (!complete || c.in.size() - pos < k + 1 + len) {
                            break;
                        }
                        on_packet(c, static_cast<std::uint8_t>(c.in[pos]),
                                  c.in.data() + pos + k + 1, len);
                        pos += k + 1 + len;
                    }
                    c.in.erase(0, pos);
                    if (closed && c.fd >= 0 && !c.done) {
                        throw std::runtime_error("server closed connection " +
                                                 std::to_string(c.index));
                    }
                    if (c.fd >= 0) {
                        flush(c);
                    }
                }
            }
        }
        (void)conns;
    }

    const Options& opts;
    int ep;
    int max_seconds = 300;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) {
        return 0;
    }
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// Connects every client, keeping at most `in_flight` CONNECTs unanswered, so that a large
// number of clients does not overflow the server's listen backlog.
void connect_all(Loop& loop, std::vector<Conn>& conns, std::size_t in_flight = 256) {
    std::vector<Conn*> ptrs;
    std::size_t opened = 0;
    std::size_t connected = 0;
    auto open_more = [&] {
        while (opened < conns.size() && opened - connected < in_flight) {
            auto& c = conns[opened];
            c.index = static_cast<int>(opened);
            loop.open(c);
            c.out = connect_packet("load-" + std::to_string(opened));
            loop.flush(c);
            ++opened;
        }
    };
    open_more();
    loop.run(
        ptrs,
        [&](Conn& c, std::uint8_t type, const char* body, std::size_t) {
            if (type == 0x20) {
                if (body[1] != 0) {
                    throw std::runtime_error("CONNECT refused");
                }
                c.connected = true;
                ++connected;
            }
        },
        [&] {
            open_more();
            return connected == conns.size();
        });
}

void raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

std::string stamped_payload(int size) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llu", std::min(size, 20),
                  static_cast<unsigned long long>(steady_ns()));
    std::string out(text);
    if (static_cast<int>(out.size()) < size) {
        out.append(static_cast<std::size_t>(size) - out.size(), 'x');
    }
    return out;
}

// The subscriber of --subscribe: connected and subscribed before publishing starts.
void subscribe_client(Loop& loop, Conn& sub, const Options& o) {
    sub.index = -1;
    loop.open(sub);
    std::string body{0x00, 0x01};
    if (o.mqtt5) {
        body.push_back(0x00); // no properties
    }
    body += mqtt_string(o.subscribe);
    body.push_back(static_cast<char>(o.sub_qos));
    sub.out = connect_packet("load-sub") + with_header(0x82, body);
    loop.flush(sub);
    bool subscribed = false;
    loop.run(
        {},
        [&](Conn&, std::uint8_t type, const char* b, std::size_t len) {
            if (type == 0x20 && b[1] != 0) {
                throw std::runtime_error("subscriber's CONNECT refused");
            }
            if (type == 0x90) {
                const std::size_t code_at = o.mqtt5 ? skip_properties(b, len, 2) : 2;
                if (len <= code_at || static_cast<std::uint8_t>(b[code_at]) >= 0x80) {
                    throw std::runtime_error("SUBSCRIBE refused");
                }
                subscribed = true;
            }
        },
        [&] { return subscribed; });
}

int publish_mode(const Options& o) {
    Loop loop(o);
    std::vector<Conn> conns(static_cast<std::size_t>(o.clients));
    connect_all(loop, conns);
    Conn sub;
    if (!o.subscribe.empty()) {
        subscribe_client(loop, sub, o);
    }
    const std::string payload(static_cast<std::size_t>(o.payload), 'x');
    std::vector<double> rtts;
    rtts.reserve(static_cast<std::size_t>(o.messages));
    std::vector<double> deliveries;
    long delivered = 0;
    long finished_clients = 0;
    long total_sent = 0;
    long allowed = o.messages; // paced: raised every loop turn
    Clock::time_point last_delivery{};
    Clock::time_point all_acked{};

    auto next_payload = [&]() { return o.stamp ? stamped_payload(o.payload) : payload; };
    auto fill = [&](Conn& c) {
        if (o.qos == 0) {
            while (c.sent < c.to_send && c.out.size() < 256 * 1024 && total_sent < allowed) {
                c.out += publish_packet("bench/" + std::to_string(c.index), next_payload(), 0, 0);
                ++c.sent;
                ++total_sent;
            }
            if (c.sent == c.to_send && !c.ping_sent) {
                c.out += std::string{static_cast<char>(0xC0), 0x00};
                c.ping_sent = true;
            }
            return;
        }
        while (c.sent < c.to_send && c.inflight < o.window && total_sent < allowed) {
            const auto id = c.next_id;
            c.next_id = static_cast<std::uint16_t>(c.next_id == 65535 ? 1 : c.next_id + 1);
            c.sent_at[id] = Clock::now();
            std::string topic = "bench/" + std::to_string(c.index);
            if (o.topics > 0) {
                topic += "/" + std::to_string(c.sent % o.topics);
            }
            c.out += publish_packet(topic, next_payload(), o.qos, id);
            ++c.sent;
            ++c.inflight;
            ++total_sent;
            if (o.rate > 0) {
                return; // paced: one at a time, the clients take turns
            }
        }
    };

    std::vector<Conn*> ptrs;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        auto& c = conns[i];
        c.to_send = o.messages / o.clients + (static_cast<long>(i) < o.messages % o.clients);
        c.sent_at.resize(65536);
        ptrs.push_back(&c);
    }
    const auto start = Clock::now();
    std::size_t turn = 0; // the client whose turn it is in a paced run
    auto pace = [&] {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        allowed = std::min(o.messages, static_cast<long>(elapsed * o.rate) + 1);
        // A client whose window is full or who is done passes its turn; a full round without
        // progress ends the turn taking until the next tick.
        std::size_t idle = 0;
        while (total_sent < allowed && idle < conns.size()) {
            auto& c = conns[turn];
            turn = (turn + 1) % conns.size();
            const long before = total_sent;
            fill(c);
            loop.flush(c);
            idle = total_sent == before ? idle + 1 : 0;
        }
    };
    if (o.rate > 0) {
        loop.wait_ms = 1;
        pace();
    } else {
        for (auto& c : conns) {
            fill(c);
            loop.flush(c);
        }
    }
    loop.run(
        ptrs,
        [&](Conn& c, std::uint8_t type, const char* body, std::size_t len) {
            if (c.index < 0) { // the subscriber
                if ((type & 0xF0) != 0x30 || len < 2) {
                    return;
                }
                const std::size_t topic_len =
                    (static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]);
                std::size_t at = 2 + topic_len;
                const int qos = (type >> 1) & 3;
                if (qos > 0 && at + 2 <= len) {
                    c.out += std::string{0x40, 0x02, body[at], body[at + 1]};
                    at += 2;
                }
                if (o.mqtt5) {
                    at = skip_properties(body, len, at);
                }
                ++delivered;
                last_delivery = Clock::now();
                if (o.stamp && at < len) {
                    const std::uint64_t sent = std::strtoull(
                        std::string(body + at, std::min<std::size_t>(len - at, 20)).c_str(),
                        nullptr, 10);
                    deliveries.push_back(static_cast<double>(steady_ns() - sent) / 1000.0);
                }
                return;
            }
            if (type == 0x50 && o.qos == 2 && len >= 2) { // PUBREC: release the message
                c.out += std::string{0x62, 0x02, body[0], body[1]};
                if (len >= 3 && static_cast<std::uint8_t>(body[2]) >= 0x80) {
                    throw std::runtime_error("PUBLISH refused with reason code " +
                                             std::to_string(static_cast<std::uint8_t>(body[2])));
                }
                return;
            }
            if ((type == 0x40 && o.qos == 1) || (type == 0x70 && o.qos == 2)) {
                if (len < 2) {
                    throw std::runtime_error("acknowledgement without a packet identifier");
                }
                if (type == 0x40 && len >= 3 && static_cast<std::uint8_t>(body[2]) >= 0x80) {
                    throw std::runtime_error("PUBLISH refused with reason code " +
                                             std::to_string(static_cast<std::uint8_t>(body[2])));
                }
                const auto id = static_cast<std::uint16_t>(
                    (static_cast<std::uint8_t>(body[0]) << 8) | static_cast<std::uint8_t>(body[1]));
                rtts.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - c.sent_at[id])
                        .count());
                ++c.acked;
                --c.inflight;
                if (c.acked == c.to_send && !c.done) {
                    c.done = true;
                    ++finished_clients;
                }
            } else if (type == 0xD0 && !c.done) {
                c.done = true;
                ++finished_clients;
            }
            if (o.rate <= 0) {
                fill(c);
            }
        },
        [&] {
            if (o.rate > 0) {
                pace();
            }
            if (o.qos == 0) {
                for (auto& c : conns) {
                    if (c.out.empty() && !c.done) {
                        fill(c);
                        loop.flush(c);
                    }
                }
            }
            if (finished_clients < o.clients) {
                return false;
            }
            if (o.subscribe.empty()) {
                return true;
            }
            if (all_acked == Clock::time_point{}) {
                all_acked = Clock::now();
                loop.wait_ms = 10;
            }
            return delivered >= o.messages || Clock::now() - all_acked > std::chrono::seconds(10);
        });
    const auto end = all_acked == Clock::time_point{} ? Clock::now() : all_acked;
    const double seconds = std::chrono::duration<double>(end - start).count();
    std::printf("{\"mode\":\"publish\",\"mqtt5\":%s,\"clients\":%d,\"qos\":%d,\"window\":%d,\"messages\":%ld,"
                "\"payload\":%d,\"rate\":%.0f,\"seconds\":%.3f,\"msgs_per_s\":%.0f,"
                "\"rtt_p50_us\":%.1f,\"rtt_p99_us\":%.1f",
                o.mqtt5 ? "true" : "false", o.clients, o.qos, o.window, o.messages, o.payload, o.rate, seconds,
                static_cast<double>(o.messages) / seconds, percentile(rtts, 0.5),
                percentile(rtts, 0.99));
    if (!o.subscribe.empty()) {
        const double until =
            delivered == 0 ? 0 : std::chrono::duration<double>(last_delivery - start).count();
        std::printf(",\"delivered\":%ld,\"delivered_per_s\":%.0f", delivered,
                    until > 0 ? static_cast<double>(delivered) / until : 0.0);
        if (o.stamp) {
            std::printf(",\"delivery_p50_us\":%.1f,\"delivery_p99_us\":%.1f",
                        percentile(deliveries, 0.5), percentile(deliveries, 0.99));
        }
        loop.close(sub);
    }
    std::printf("}\n");
    for (auto& c : conns) {
        loop.close(c);
    }
    return 0;
}

int connects_mode(const Options& o) {
    Loop loop(o);
    std::vector<Conn> slots(static_cast<std::size_t>(o.concurrency));
    long started = 0, completed = 0, refused = 0;
    std::vector<Conn*> ptrs;
    auto begin = [&](Conn& c) {
        c = Conn();
        c.index = static_cast<int>(started);
        loop.open(c);
        c.out = connect_packet(o.id_prefix + std::to_string(started));
        loop.flush(c);
        ++started;
    };
    const auto start = Clock::now();
    for (auto& c : slots) {
        if (started < o.count) {
            begin(c);
        }
        ptrs.push_back(&c);
    }
    loop.run(
        ptrs,
        [&](Conn& c, std::uint8_t type, const char* body, std::size_t) {
            if (type != 0x20) {
                return;
            }
            if (body[1] != 0) {
                ++refused;
            }
            c.out += std::string{static_cast<char>(0xE0), 0x00};
            loop.flush(c);
            loop.close(c);
            c.out.clear();
            c.done = true;
            ++completed;
        },
        [&] {
            // Slots are reused only here, outside the packet loop that still looks at them.
            for (auto& c : slots) {
                if (c.done && started < o.count) {
                    begin(c);
                }
            }
            return completed == o.count;
        });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"mode\":\"connects\",\"count\":%ld,\"concurrency\":%d,\"seconds\":%.3f,"
                "\"connects_per_s\":%.0f,\"refused\":%ld}\n",
                o.count, o.concurrency, seconds, static_cast<double>(o.count) / seconds, refused);
    return 0;
}

int soak_mode(const Options& o) {
    Loop loop(o);
    std::vector<Conn> conns(static_cast<std::size_t>(o.clients));
    connect_all(loop, conns);
    loop.max_seconds = o.seconds + 120;
    loop.wait_ms = 2;
    const std::string payload(static_cast<std::size_t>(o.payload), 'x');
    // outstanding[client][packet identifier]: published, PUBACK not yet received
    std::vector<std::vector<bool>> outstanding(conns.size(), std::vector<bool>(65536, false));
    long sent = 0, acked = 0, unexpected = 0, window_full = 0;
    std::size_t next_client = 0;
    std::vector<Conn*> ptrs;
    for (auto& c : conns) {
        ptrs.push_back(&c);
    }
    const auto start = Clock::now();
    const auto stop_at = start + std::chrono::seconds(o.seconds);
    const auto drain_until = stop_at + std::chrono::seconds(60);
    auto last_report = start;

    auto publish_one = [&]() -> bool {
        for (std::size_t tries = 0; tries < conns.size(); ++tries) {
            Conn& c = conns[next_client];
            next_client = (next_client + 1) % conns.size();
            if (c.inflight >= o.window) {
                continue;
            }
            std::uint16_t id = c.next_id;
            // skip identifiers still outstanding (a wrap with a PUBACK still missing)
            for (int k = 0; k < 65535 && outstanding[static_cast<std::size_t>(c.index)][id]; ++k) {
                id = static_cast<std::uint16_t>(id == 65535 ? 1 : id + 1);
            }
            c.next_id = static_cast<std::uint16_t>(id == 65535 ? 1 : id + 1);
            outstanding[static_cast<std::size_t>(c.index)][id] = true;
            std::string topic = "soak/" + std::to_string(c.index);
            if (o.topics > 0) {
                topic += "/" + std::to_string(c.sent % o.topics);
            }
            c.out += publish_packet(topic, payload, 1, id);
            ++c.sent;
            ++c.inflight;
            ++sent;
            loop.flush(c);
            return true;
        }
        ++window_full;
        return false;
    };

    loop.run(
        ptrs,
        [&](Conn& c, std::uint8_t type, const char* body, std::size_t) {
            if (type != 0x40) {
                return;
            }
            const auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(body[0]) << 8) |
                                                       static_cast<std::uint8_t>(body[1]));
            std::vector<bool>::reference slot = outstanding[static_cast<std::size_t>(c.index)][id];
            if (!slot) {
                ++unexpected;
                return;
            }
            slot = false;
            ++acked;
            ++c.acked;
            --c.inflight;
        },
        [&] {
            const auto now = Clock::now();
            if (now < stop_at) {
                const double elapsed = std::chrono::duration<double>(now - start).count();
                const long due = static_cast<long>(o.rate * elapsed);
                while (sent < due && publish_one()) {
                }
            }
            if (now - last_report >= std::chrono::seconds(10)) {
                last_report = now;
                std::fprintf(stderr, "{\"t\":%.0f,\"sent\":%ld,\"acked\":%ld}\n",
                             std::chrono::duration<double>(now - start).count(), sent, acked);
            }
            return now >= stop_at && (acked == sent || now >= drain_until);
        });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("{\"mode\":\"soak\",\"clients\":%d,\"rate\":%.0f,\"seconds\":%.1f,"
                "\"sent\":%ld,\"acked\":%ld,\"unexpected_acks\":%ld,\"unacked\":%ld,"
                "\"msgs_per_s\":%.0f,\"window_full\":%ld}\n",
                o.clients, o.rate, seconds, sent, acked, unexpected, sent - acked,
                static_cast<double>(sent) / static_cast<double>(o.seconds), window_full);
    for (auto& c : conns) {
        loop.close(c);
    }
    return unexpected == 0 && acked == sent ? 0 : 3;
}

int idle_mode(const Options& o) {
    const long before = vm_rss_kb(o.pid);
    Loop loop(o);
    std::vector<Conn> conns(static_cast<std::size_t>(o.clients));
    connect_all(loop, conns);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.settle_ms)); // let the server settle
    const long after = vm_rss_kb(o.pid);
    std::printf("{\"mode\":\"idle\",\"clients\":%d,\"rss_before_kb\":%ld,\"rss_after_kb\":%ld,"
                "\"rss_per_connection_bytes\":%.0f}\n",
                o.clients, before, after, static_cast<double>(after - before) * 1024.0 / o.clients);
    for (auto& c : conns) {
        loop.close(c);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value for %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--host")
            o.host = next();
        else if (a == "--port")
            o.port = std::stoi(next());
        else if (a == "--nodelay")
            o.nodelay = true;
        else if (a == "--mqtt5")
            o.mqtt5 = true;
        else if (a == "--clients")
            o.clients = std::stoi(next());
        else if (a == "--messages")
            o.messages = std::stol(next());
        else if (a == "--qos")
            o.qos = std::stoi(next());
        else if (a == "--window")
            o.window = std::stoi(next());
        else if (a == "--payload")
            o.payload = std::stoi(next());
        else if (a == "--count")
            o.count = std::stol(next());
        else if (a == "--concurrency")
            o.concurrency = std::stoi(next());
        else if (a == "--pid")
            o.pid = std::stol(next());
        else if (a == "--settle")
            o.settle_ms = std::stoi(next());
        else if (a == "--topics")
            o.topics = std::stoi(next());
        else if (a == "--rate")
            o.rate = std::stod(next());
        else if (a == "--seconds")
            o.seconds = std::stoi(next());
        else if (a == "--user")
            o.user = next();
        else if (a == "--password")
            o.password = next();
        else if (a == "--id-prefix")
            o.id_prefix = next();
        else if (a == "--stamp")
            o.stamp = true;
        else if (a == "--subscribe")
            o.subscribe = next();
        else if (a == "--sub-qos")
            o.sub_qos = std::stoi(next());
        else if (a == "publish" || a == "connects" || a == "idle" || a == "soak")
            o.mode = a;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    raise_file_limit();
    options = &o;
    try {
        if (o.mode == "publish")
            return publish_mode(o);
        if (o.mode == "connects")
            return connects_mode(o);
        if (o.mode == "idle")
            return idle_mode(o);
        if (o.mode == "soak")
            return soak_mode(o);
        std::fprintf(stderr, "usage: mqtt_load --port P publish|connects|idle|soak ...\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mqtt_load: %s\n", e.what());
        return 1;
    }
}
