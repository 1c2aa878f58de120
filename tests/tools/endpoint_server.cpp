// Runs one MQTTEndpoint for end-to-end tests and benchmarks.
//
//   endpoint_server [--port N] [--cert FILE --key FILE] [--connect-timeout-ms N]
//                   [--deny-user U --deny-password P] [--fail-topic T] [--quiet] [--no-delay]
//                   [--log-level N] [--debug-level N] [--max-packet-size N] [--bind ADDRESS]
//                   [--websocket PATH]
//
// Prints the bound port as the first line of standard output, then one JSON object per line for
// every event: {"event":"publish","client_id":..,"topic":..,"payload":..,"qos_done":true},
// {"event":"connect",..}, {"event":"disconnect",..}, {"event":"status",..} and
// {"event":"ack","command":..} after each command read from standard input:
//   stop | start | remove <client id> | quit
// With --quiet publishes are only counted ("publishes" in the ack of a "count" command).
// Standard input reaching its end or "quit" end the program cleanly; SIGINT and SIGTERM at once. Logs go to stderr.

#include "mqtt_endpoint.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pellum_sdk/logging.h>
#include <string>
#include <thread>

namespace {

std::mutex out_mutex;

void emit(const nlohmann::json& j) {
    const auto line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(out_mutex);
    std::cout << line << '\n' << std::flush;
}

[[noreturn]] void usage(const char* why) {
    std::cerr << "endpoint_server: " << why << "\n";
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    IMQTTEndpoint::Config config;
    std::string deny_user, deny_password, fail_topic;
    bool quiet = false, no_delay = false;
    int log_level = 4, debug_level = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(("missing value for " + arg).c_str());
            }
            return argv[++i];
        };
        if (arg == "--port") {
            config.port = static_cast<std::uint16_t>(std::stoi(value()));
        } else if (arg == "--cert") {
            config.certificate_file = value();
        } else if (arg == "--key") {
            config.private_key_file = value();
        } else if (arg == "--connect-timeout-ms") {
            config.connect_timeout = std::chrono::milliseconds(std::stol(value()));
        } else if (arg == "--deny-user") {
            deny_user = value();
        } else if (arg == "--deny-password") {
            deny_password = value();
        } else if (arg == "--fail-topic") {
            fail_topic = value();
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--no-delay") {
            no_delay = true;
        } else if (arg == "--log-level") {
            log_level = std::stoi(value());
        } else if (arg == "--debug-level") {
            debug_level = std::stoi(value());
        } else if (arg == "--max-packet-size") {
            config.max_packet_size = static_cast<std::uint32_t>(std::stoul(value()));
        } else if (arg == "--bind") {
            config.bind_address = value();
        } else if (arg == "--websocket") {
            config.websocket = true;
            config.websocket_path = value();
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    tervik::pellum_sdk::set_log_level(log_level);
    tervik::pellum_sdk::set_debug_level(debug_level);

    std::atomic<std::uint64_t> publishes{0};
    // The port line comes first: status reports before it are held back.
    bool port_printed = false;
    std::vector<nlohmann::json> held;
    config.status_listener = [&](IMQTTEndpoint::Status s, const std::string& message) {
        nlohmann::json j{{"event", "status"}, {"status", static_cast<int>(s)}, {"message", message}};
        {
            std::lock_guard<std::mutex> lock(out_mutex);
            if (!port_printed) {
                held.push_back(std::move(j));
                return;
            }
        }
        emit(j);
    };
    config.connect_listener = [&](const MQTTConnectInfo& info, auto&& answer) {
        const bool deny = !deny_user.empty() && info.user_name == deny_user &&
                          info.password == deny_password;
        if (!quiet) {
            emit({{"event", "connect"},
                  {"client_id", info.client_id},
                  {"user_name", info.user_name},
                  {"clean_session", info.clean_session},
                  {"accepted", !deny}});
        }
        answer(deny ? EnumConnectResponse::Denied : EnumConnectResponse::Accepted);
    };
    config.disconnect_listener = [&](const std::string& id) {
        if (!quiet) {
            emit({{"event", "disconnect"}, {"client_id", id}});
        }
    };
    config.publish_listener = [&](const std::string& id, const std::string& topic,
                                  const std::vector<unsigned char>& payload, auto&& done) {
        ++publishes;
        const bool ok = fail_topic.empty() || topic != fail_topic;
        if (!quiet) {
            emit({{"event", "publish"},
                  {"client_id", id},
                  {"topic", topic},
                  {"payload", std::string(payload.begin(), payload.end())},
                  {"delivered", ok}});
        }
        done(ok);
    };

    boost::asio::io_context io_context;
    auto work = boost::asio::make_work_guard(io_context);
    std::shared_ptr<MQTTEndpoint> endpoint;
    try {
        endpoint = std::make_shared<MQTTEndpoint>(io_context, config);
        endpoint->set_no_delay(no_delay);
        endpoint->start();
    } catch (const std::exception& e) {
        std::cerr << "endpoint_server: " << e.what() << "\n";
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(out_mutex);
        std::cout << endpoint->get_port() << '\n' << std::flush;
        port_printed = true;
    }
    for (const auto& j : held) {
        emit(j);
    }

    boost::asio::signal_set signals(io_context, SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code& ec, int) {
        if (!ec) {
            // The main thread may be blocked reading standard input: end at once.
            std::cout.flush();
            std::_Exit(0);
        }
    });
    std::thread io_thread([&] { io_context.run(); });

    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json ack{{"event", "ack"}, {"command", line}};
        try {
            if (line == "stop") {
                endpoint->stop();
            } else if (line == "start") {
                endpoint->start();
                ack["port"] = endpoint->get_port();
            } else if (line.rfind("remove ", 0) == 0) {
                endpoint->remove_session(line.substr(7));
            } else if (line == "count") {
                ack["publishes"] = publishes.load();
            } else if (line == "quit") {
                emit(ack);
                break;
            } else {
                ack["error"] = "unknown command";
            }
        } catch (const std::exception& e) {
            ack["error"] = e.what();
        }
        emit(ack);
    }
    endpoint.reset();
    work.reset();
    io_context.stop();
    io_thread.join();
    return 0;
}
