// The Sparkplug B edge node's cost per change against mosquitto's cost of delivering what it
// publishes. One process: an EdgeNode of METRICS metrics (Double, no devices) births on a
// libmosquitto client connected to a mosquitto started here; then every millisecond RATE/1000
// metrics change and one flush (one event-loop turn) publishes their NDATA, for SECONDS. One
// subscriber (mosquitto_sub, output discarded) receives everything.
//
// Printed (JSON): changes/s reached, NDATA messages, the CPU seconds of this process (the edge
// node: value updates, encoding, the library's publish and socket writes) and of mosquitto
// (receiving and delivering the same messages to one subscriber), and their ratio.
// Not included: the DSA side of the link (the SDK's decoding of subscription updates and their
// hand-over to the edge node), which a value change costs before it reaches the edge node.
//
//   build/dev/bench/sparkplug_edge [metrics=100000] [rate=10000] [seconds=10]
#include "edge_node.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

pid_t spawn(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

double cpu_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t metrics = argc > 1 ? std::stoul(argv[1]) : 100000;
    const std::size_t rate = argc > 2 ? std::stoul(argv[2]) : 10000;
    const double seconds = argc > 3 ? std::stod(argv[3]) : 10;

    const int port = free_port();
    char dir[] = "/tmp/spb-edge-bench-XXXXXX";
    ::mkdtemp(dir);
    const std::string conf = std::string(dir) + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                        << "max_queued_messages 1000000\n";
    const pid_t broker = spawn({"mosquitto", "-c", conf});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const pid_t subscriber =
        spawn({"mosquitto_sub", "-p", std::to_string(port), "-t", "spBv1.0/#"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    mosquitto_lib_init();
    mosquitto* client = mosquitto_new("edge-bench", true, nullptr);
    sparkplug::EdgeSettings settings;
    settings.group = "G";
    settings.edge_node = "E";
    sparkplug::EdgeNode edge(settings, 0);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < metrics; ++i) {
        paths.push_back("line" + std::to_string(i / 1000) + "/m" + std::to_string(i % 1000));
        sparkplug::MetricDefinition d;
        d.datatype = sparkplug::Double;
        edge.define(paths.back(), d);
    }
    const std::string death = edge.death_payload();
    mosquitto_will_set(client, "spBv1.0/G/NDEATH/E", static_cast<int>(death.size()), death.data(),
                       1, false);
    if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "no broker on port %d\n", port);
        return 1;
    }
    mosquitto_loop_start(client);
    edge.connected();
    const auto publish = [&](const sparkplug::EdgeOutput& out) {
        for (const auto& p : out.publishes) {
            mosquitto_publish(client, nullptr, p.topic.c_str(), static_cast<int>(p.payload.size()),
                              p.payload.data(), p.qos, p.retain);
        }
        return out.publishes.size();
    };
    publish(edge.flush(std::chrono::system_clock::now())); // the birth
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const double own_before = own_cpu();
    const double broker_before = cpu_of(broker);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t per_tick = std::max<std::size_t>(1, rate / 1000);
    std::size_t changes = 0;
    std::size_t messages = 0;
    std::size_t next = 0;
    for (std::size_t tick = 0;; ++tick) {
        const auto at = start + std::chrono::milliseconds(tick);
        if (at - start >= std::chrono::duration<double>(seconds)) {
            break;
        }
        std::this_thread::sleep_until(at);
        const auto now = std::chrono::system_clock::now();
        for (std::size_t i = 0; i < per_tick; ++i) {
            edge.update(paths[next], tervik::pellum_sdk::Variant(static_cast<double>(changes)), now,
                        true);
            next = (next + 1) % paths.size();
            ++changes;
        }
        messages += publish(edge.flush(now));
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // mosquitto delivers the rest
    const double own = own_cpu() - own_before;
    const double broker_cpu = cpu_of(broker) - broker_before;
    std::printf("{\"metrics\": %zu, \"changes_per_s\": %.0f, \"ndata_messages\": %zu, "
                "\"edge_cpu_s\": %.3f, \"mosquitto_cpu_s\": %.3f, \"ratio\": %.2f}\n",
                metrics, static_cast<double>(changes) / elapsed, messages, own, broker_cpu,
                broker_cpu > 0 ? own / broker_cpu : 0.0);
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    ::kill(subscriber, SIGTERM);
    ::kill(broker, SIGTERM);
    ::waitpid(subscriber, nullptr, 0);
    ::waitpid(broker, nullptr, 0);
    return 0;
}
