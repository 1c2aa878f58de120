// Process entry of the "mqtt" link: reads the store roots from the environment, attaches to the
// DSA broker through the link SDK, builds the registry and its helpers and gives the main thread
// to the SDK until the link stops; the embedded MQTT servers run on the SDK's event loop.

#include "diagnostics.h"
#include "endpoint.h"
#include "endpoint_credentials.h"
#include "heap_trimmer.h"
#include "imqtt_endpoint.h"
#include "local_storage_manager.h"
#include "metrics.h"
#include "metrics_http_server.h"
#include "mosquitto_sdk.h"
#include "mqtt_connector.h"
#include "mqtt_endpoint.h"
#include "mqtt_link.h"
#include "payload_budget.h"
#include "prometheus_exposition.h"
#include "responder_debug_proxy.h"
#include "sparkplug_edge.h"
#include "result_callback.h"
#include "service_notifier.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <pellum_sdk/broker_url.h>
#include <pellum_sdk/pellum_sdk.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sdk = tervik::pellum_sdk;

namespace {

const std::string link_name = "mqtt";
const std::string link_version = "2.1.0";

// The whole "mqtt --help" text. The options are parsed by the SDK (LinkOptions); this text
// groups them and adds what only this program reads: its environment, its files and its tools.
std::string help_text(const std::string& program) {
    std::string text = "usage: " + program + " [options]\n       " + program + " --hash-password\n";
    text +=
        "\n"
        "DSA connection:\n"
        "  --broker URL   DSA broker connection URL, e.g. http://127.0.0.1:8080/conn\n"
        "                 (https:// for TLS); without it the node tree stays local\n"
        "  --token T      token for brokers that require one (MQTT_TOKEN keeps it out of the\n"
        "                 process list)\n"
        "  --name N       link name (letters, digits, '_' and inner '-'); default mqtt\n"
        "  --insecure     do not verify the certificate of an https broker\n"
        "\n"
        "storage:\n"
        "  --nodes FILE   saved node tree; default nodes.json\n"
        "  --key FILE     link key file (created on first start, mode 0600); default .dslink.key\n"
        "                 (the two store folders are set in the environment, below)\n"
        "\n"
        "monitoring:\n"
        "  --metrics ADDRESS:PORT\n"
        "                 serve GET /metrics in the Prometheus text format on this address, for\n"
        "                 example 127.0.0.1:9883 or [::1]:9883 (a warning beyond loopback: the\n"
        "                 page needs no password); off by default\n"
        "\n"
        "logging (to standard error):\n"
        "  --log LEVEL    none, fatal, error, warning or info (or 0-4); default info\n"
        "  --debug LEVEL  debug trace level 0, 1 or 2; default 0\n"
        "\n"
        "tools:\n"
        "  --hash-password\n"
        "                 read a password from standard input (without echo on a terminal) and\n"
        "                 print its stored form \"<iterations>:<salt base64>:<hash base64>\" for\n"
        "                 the users of a configuration document; other options (say --log) are\n"
        "                 checked but not used\n"
        "\n"
        "other:\n"
        "  --help, -h     show this text\n"
        "  --version      show the version\n"
        "\n"
        "signals: SIGTERM and SIGINT stop the link (node tree saved, connections closed).\n"
        "exit status: 0 after a stop by signal, 1 on a bad option or setting or a failure that\n"
        "stops the link.\n"
        "\n"
        "endpoints (embedded MQTT 3.1.1 and 5 servers, QoS 0 to 2; set per endpoint with Add\n"
        "Endpoint or a configuration document, see docs/operators/endpoints.md):\n"
        "  Bind Address          IPv4 or IPv6 listen address; default 0.0.0.0 (a warning when an\n"
        "                        endpoint without passwords listens beyond loopback)\n"
        "  Max Packet Size       largest packet a client may send; default 1048576 bytes\n"
        "  Transport             tcp, tls, ws or wss (MQTT over WebSocket at WebSocket Path,\n"
        "                        default /mqtt)\n"
        "\n"
        "environment (the command line wins over it, and it over dslink.json):\n"
        "  MQTT_BROKER           DSA broker connection URL, as --broker\n"
        "  MQTT_TOKEN            broker token, as --token (kept out of the process list)\n"
        "  MQTT_CONNECTORS_ROOT  folder of the connectors' local store: CA certificates and "
        "values\n"
        "                        (default \"connectors\", relative to the working directory)\n"
        "  MQTT_ENDPOINTS_ROOT   folder of the endpoints' local store: server certificates, keys\n"
        "                        and client values (default \"endpoints\")\n"
        "  MQTT_ENDPOINT_MAX_CLIENTS\n"
        "                        client nodes per endpoint (default 10000); a CONNECT with a new\n"
        "                        client id beyond it is refused with return code 3\n"
        "  MQTT_ENDPOINT_MAX_VALUES_PER_CLIENT\n"
        "                        value nodes per client (default 1000); a PUBLISH that would add "
        "one\n"
        "                        beyond it fails\n"
        "  MQTT_PAYLOAD_BUDGET   bytes of packets after CONNECT (all endpoints together; mostly\n"
        "                        PUBLISH payloads) read from clients and not yet handled, that is\n"
        "                        values not yet written to nodes (default 67108864); past it\n"
        "                        connections stop reading until values are written (nothing is\n"
        "                        dropped); a single packet larger than it is read when nothing\n"
        "                        else is\n"
        "  MQTT_METRICS_LISTEN   ADDRESS:PORT of the Prometheus listener, as --metrics\n"
        "  JOURNAL_STREAM        set by systemd: log lines carry journal priorities, no timestamp\n"
        "  NOTIFY_SOCKET, WATCHDOG_USEC\n"
        "                        set by systemd: readiness, status and watchdog pings go there\n"
        "\n"
        "files (relative names are relative to the working directory):\n"
        "  dslink.json           defaults from its \"configs\" (broker, token, name, log, nodes,\n"
        "                        key, connectors_root, endpoints_root, metrics); looked up in the\n"
        "                        working directory, beside the executable, then in the folder\n"
        "                        above it\n"
        "  nodes.json            the saved node tree (--nodes), mode 0600\n"
        "  .dslink.key           the link's key (--key), mode 0600\n"
        "  nodes.json.lock, .dslink.key.lock\n"
        "                        held while the link runs: one instance per folder and key\n"
        "  connectors/, endpoints/\n"
        "                        the two local stores: values.json, and per connector or endpoint\n"
        "                        a numbered folder with rootCA.pem (and rootCA.key, mode 0600)\n";
    return text;
}

// The SDK link and its signal handler; the handler goes first on destruction.
struct LinkInstanceWithoutImpl {
    std::unique_ptr<sdk::Link> link;
    std::unique_ptr<sdk::SignalHandler> signal_handler;
};

std::string get_env_or_default(const char* name, const std::string& default_value) {
    const char* value = std::getenv(name);
    const bool set = value != nullptr && value[0] != '\0';
    const std::string result = set ? std::string(value) : default_value;
    LOG_LINE(4, std::error_code(0, std::system_category()),
             "Using " << name << "=\"" << result << "\"" << (set ? " (set)" : " (default)"));
    return result;
}

std::string manifest_value_or(const sdk::FileConfigLoader& loader, const std::string& name,
                              const std::string& default_value) {
    std::string value = loader.get(name);
    return value.empty() ? default_value : value;
}

// MQTT_BROKER and MQTT_TOKEN, for service managers that keep settings in an environment file
// (a token on the command line would be visible in the process list). Applied before the
// command line is parsed, so options still win.
bool apply_environment(sdk::LinkSettings& settings, std::ostream& err) {
    const char* broker = std::getenv("MQTT_BROKER");
    if (broker != nullptr && broker[0] != '\0') {
        const std::string url(broker);
        const std::string problem = sdk::broker_url_problem("MQTT_BROKER", url);
        if (!problem.empty()) {
            err << "mqtt: " << problem << "\n";
            return false;
        }
        settings.broker = url;
    }
    const char* token = std::getenv("MQTT_TOKEN");
    if (token != nullptr && token[0] != '\0') {
        settings.token = token;
    }
    return true;
}

// A positive count from the environment; unset gives the default, anything else is an error.
std::size_t get_env_limit(const char* name, std::size_t default_value) {
    const std::string text = get_env_or_default(name, std::to_string(default_value));
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value == 0 || text[0] == '-' || text[0] == '+') {
        throw std::invalid_argument(std::string(name) + " must be a positive whole number, got \"" +
                                    text + "\"");
    }
    return static_cast<std::size_t>(value);
}

const char* const HASH_PASSWORD_OPTION = "--hash-password";

// One line of standard input; on a terminal with a prompt on standard error and without echo.
std::string read_password_line() {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios saved{};
    bool echo_off = false;
    if (terminal) {
        // Echo goes off before the prompt shows: a flush after it would drop what was typed
        // as soon as the prompt appeared.
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
        std::cerr << "Password: " << std::flush;
    }
    std::string line;
    std::getline(std::cin, line);
    if (echo_off) {
        tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
    }
    if (terminal) {
        std::cerr << "\n";
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// "mqtt --hash-password": prints the stored form "<iterations>:<salt>:<hash>" of a password read
// from standard input, made by the same code that checks a client's password, for the users of
// a configuration document.
int hash_password() {
    const std::string password = read_password_line();
    if (password.empty()) {
        std::cerr << "mqtt: no password given on standard input\n";
        return 1;
    }
    std::cout << UsernamePasswordCredentials::from_password("", password).to_password_hash()
              << std::endl;
    return 0;
}

// --help or --version, whichever came first: the SDK's usage text is replaced by ours, which
// groups the same options and adds environment, files and tools.
void print_help_or_version(const std::string& printed, const char* argv0) {
    const std::string program = argv0 != nullptr ? argv0 : link_name;
    const bool help = printed == sdk::LinkOptions::usage(program);
    std::cout << (help ? help_text(program) : printed);
    std::cout.flush();
}

// Creates the embedded MQTT server of an endpoint on the SDK executor's event loop: a publish
// is read, matched, written into the node tree and acknowledged on that one thread.
std::shared_ptr<IMQTTEndpoint> make_endpoint(boost::asio::io_context& io_context,
                                             const IMQTTEndpoint::Config& config,
                                             const std::shared_ptr<PayloadBudget>& budget) {
    IMQTTEndpoint::Config with_budget = config;
    with_budget.payload_budget = budget;
    return std::make_shared<MQTTEndpoint>(io_context, with_budget);
}

const char* const METRICS_OPTION = "--metrics";

// Takes "--metrics ADDRESS:PORT" (or "--metrics=ADDRESS:PORT") out of the arguments: the SDK
// parses the rest. False after explaining on `err`.
bool take_metrics_option(std::vector<char*>& args, std::string& value, bool& given,
                         std::ostream& err) {
    const std::string option(METRICS_OPTION);
    for (std::size_t i = 1; i < args.size();) {
        const std::string arg = args[i] != nullptr ? args[i] : "";
        if (arg == option) {
            if (i + 1 >= args.size() || args[i + 1] == nullptr) {
                err << "mqtt: option --metrics needs a value (--metrics ADDRESS:PORT or "
                       "--metrics=ADDRESS:PORT)\n";
                return false;
            }
            value = args[i + 1];
            given = true;
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        } else if (arg.rfind(option + "=", 0) == 0) {
            value = arg.substr(option.size() + 1);
            given = true;
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return true;
}

// A test hook, armed only when MQTT_TEST_STALL_LOOP_SECONDS is set: each SIGUSR2 then blocks
// the event loop for that many seconds, as a handler stuck in a system call would. The
// watchdog test uses it to show that a stuck loop stops the pings; nothing else sets it.
class LoopStallHook {
  public:
    explicit LoopStallHook(boost::asio::io_context& io_context) {
        const char* text = std::getenv("MQTT_TEST_STALL_LOOP_SECONDS");
        seconds = text != nullptr ? std::atoi(text) : 0;
        if (seconds <= 0 || seconds > 600) {
            return;
        }
        signals = std::make_unique<boost::asio::signal_set>(io_context, SIGUSR2);
        wait();
    }

  private:
    void wait() {
        signals->async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) {
                return; // cancelled: the hook is going away
            }
            LOG_LINE(3, general_error_code(),
                     "test hook: the event loop stalls for " << seconds << " s");
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            wait();
        });
    }

    int seconds = 0;
    std::unique_ptr<boost::asio::signal_set> signals;
};

// "endpoints: N, connectors: M": what the STATUS= line adds to the DSA connection state.
std::string item_counts() {
    const auto readings = metrics::registry().readings();
    return "endpoints: " + std::to_string(readings.endpoints.size()) +
           ", connectors: " + std::to_string(readings.connectors.size());
}

} // namespace

int main(int argc, char** argv) {
    const bool hash_mode =
        std::any_of(argv + std::min(argc, 1), argv + argc, [](const char* arg) {
            return arg != nullptr && std::strcmp(arg, HASH_PASSWORD_OPTION) == 0;
        });
    if (hash_mode) {
        // The other options (say --log) are checked as always, so that a typo is still
        // reported; the tool itself uses none of them.
        std::vector<char*> rest;
        for (int i = 0; i < argc; ++i) {
            if (i == 0 || argv[i] == nullptr || std::strcmp(argv[i], HASH_PASSWORD_OPTION) != 0) {
                rest.push_back(argv[i]);
            }
        }
        std::string unused_metrics;
        bool unused_given = false;
        if (!take_metrics_option(rest, unused_metrics, unused_given, std::cerr)) {
            return 1;
        }
        try {
            sdk::FileConfigLoader no_manifest("");
            sdk::LinkOptions options(link_name, no_manifest);
            options.set_program_version(link_version);
            std::ostringstream parse_out;
            if (!options.parse(static_cast<int>(rest.size()), rest.data(), parse_out, std::cerr)) {
                if (!options.exit_requested()) {
                    return 1; // the reason is written
                }
                print_help_or_version(parse_out.str(), argc > 0 ? argv[0] : nullptr);
                return 0;
            }
            return hash_password();
        } catch (const std::exception& e) {
            std::cerr << "mqtt: " << e.what() << "\n";
            return 1;
        }
    }
    std::vector<char*> args(argv, argv + argc);
    std::string metrics_address;
    bool metrics_given = false;
    if (!take_metrics_option(args, metrics_address, metrics_given, std::cerr)) {
        return 1;
    }
    sdk::FileConfigLoader loader;
    std::string connectors_root;
    std::string endpoints_root;
    std::uint64_t payload_budget_bytes = PayloadBudget::DEFAULT_LIMIT;
    bool dsa_configured = false;
    std::optional<boost::asio::ip::tcp::endpoint> metrics_endpoint;
    LinkInstanceWithoutImpl instance;
    try {
        sdk::LinkOptions options(link_name, loader);
        if (!apply_environment(options.settings(), std::cerr)) {
            // The line above names the variable; this one is the line operators' scripts
            // look for after every refused option.
            throw std::runtime_error("parsing options failed");
        }
        options.set_program_version(link_version);
        std::ostringstream parse_out;
        if (!options.parse(static_cast<int>(args.size()), args.data(), parse_out, std::cerr)) {
            if (options.exit_requested()) {
                print_help_or_version(parse_out.str(), argc > 0 ? argv[0] : nullptr);
                return 0;
            }
            // The SDK's line above names the option and its problem; this one follows it.
            throw std::runtime_error("parsing options failed");
        }
        // The command line wins over the environment, and it over dslink.json; empty is off.
        if (!metrics_given) {
            const char* from_env = std::getenv("MQTT_METRICS_LISTEN");
            metrics_address = from_env != nullptr && from_env[0] != '\0'
                                  ? std::string(from_env)
                                  : loader.get("metrics");
        }
        if (!metrics_address.empty()) {
            try {
                metrics_endpoint = MetricsHttpServer::parse_address(metrics_address);
            } catch (const std::invalid_argument& e) {
                std::cerr << "mqtt: --metrics: " << e.what() << "\n";
                return 1;
            }
        }
        dsa_configured = !options.settings().broker.empty();
        // Read (and logged) only now: --help and --version print nothing but their text.
        connectors_root = get_env_or_default(
            "MQTT_CONNECTORS_ROOT", manifest_value_or(loader, "connectors_root", "connectors"));
        endpoints_root = get_env_or_default(
            "MQTT_ENDPOINTS_ROOT", manifest_value_or(loader, "endpoints_root", "endpoints"));
        EndpointLimits limits;
        limits.max_clients =
            get_env_limit("MQTT_ENDPOINT_MAX_CLIENTS", EndpointLimits::DEFAULT_MAX_CLIENTS);
        limits.max_values_per_client = get_env_limit("MQTT_ENDPOINT_MAX_VALUES_PER_CLIENT",
                                                     EndpointLimits::DEFAULT_MAX_VALUES_PER_CLIENT);
        nodes::endpoint::set_limits(limits);
        payload_budget_bytes = get_env_limit("MQTT_PAYLOAD_BUDGET", PayloadBudget::DEFAULT_LIMIT);
        try {
            instance.link = std::make_unique<sdk::Link>(
                std::move(options), sdk::LinkType::RequesterResponder, link_version);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("link creation failed - ") + e.what());
        }
        LOG_LINE(4, make_error_code(sdk::errc::version_line), instance.link->get_version_info());
        try {
            instance.signal_handler = std::make_unique<sdk::SignalHandler>(*instance.link);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("signal handler registration failed - ") +
                                     e.what());
        }
    } catch (const std::exception& e) {
        std::cerr << "Error: link instance creation failed - " << e.what() << std::endl;
        return 1;
    }
    sdk::Link& link = *instance.link;

    // Written by the internal failure listener before it stops the link; read after the join.
    std::atomic<int> exit_code{0};

    // Every embedded MQTT server and every connector's network I/O run on the SDK executor (one
    // event loop for all of them).
    boost::asio::io_context& io_context = link.executor_context();
    MosquittoSDK mosquitto(&io_context);
    nodes::sparkplug_edge::set_event_loop(&io_context);
    // Destroyed before the library adapter: a connector dropped while its background connect was
    // running is finished by that worker, which still calls the adapter.
    struct DetachedConnectsJoin {
        ~DetachedConnectsJoin() { MQTTConnector::wait_for_detached_connects(); }
    } join_detached_connects;
    ResponderDebugProxy responder(
        link.responder(), [](const std::string& operation, const std::exception& e) {
            LOG_LINE(2, general_error_code(), "Responder::" << operation << " failed -> " << e);
        });
    LocalStorageManager client_storage(connectors_root);
    LocalStorageManager server_storage(endpoints_root);

    ResultCallbackGuard internal_failure_callback([](const std::vector<std::string>& messages) {
        for (const auto& message : messages) {
            LOG_LINE(2, general_error_code(), message);
        }
    });
    internal_failure_callback.set_on_failure_listener([&exit_code, &link](const std::string&) {
        exit_code = 1;
        link.stop();
    });

    auto shared_failure_guard =
        std::make_shared<ResultCallbackGuard>([](const std::vector<std::string>&) {});
    shared_failure_guard->set_on_failure_listener(
        [](const std::string& message) { LOG_LINE(2, general_error_code(), message); });
    std::shared_ptr<IResultCallback> shared_failure_handler = shared_failure_guard;
    shared_failure_guard.reset();

    // One bound on the payload bytes every endpoint together holds before they are written.
    auto budget_counters = std::make_shared<metrics::PayloadBudgetCounters>();
    auto payload_budget = std::make_shared<PayloadBudget>(payload_budget_bytes, budget_counters);
    metrics::registry().set_payload_budget(budget_counters);

    MQTTLink mqtt_link(
        responder, link.requester(), mosquitto, internal_failure_callback, shared_failure_handler,
        [&io_context, payload_budget](const IMQTTEndpoint::Config& config) {
            return make_endpoint(io_context, config, payload_budget);
        },
        client_storage, server_storage, [] { return std::chrono::system_clock::now(); });

    // Live counters below "/metrics", written once per second when they changed; the thread
    // starts once the link is initialized and stops before the responder goes away.
    metrics::Publisher metrics_publisher(responder, metrics::registry(), sdk::NodePath("/metrics"));

    // Whether the link is attached to its DSA broker, for scrapes; set on the executor.
    std::atomic<bool> dsa_connected{false};

    // GET /metrics on the executor's loop, when asked for.
    std::shared_ptr<MetricsHttpServer> metrics_server;
    if (metrics_endpoint) {
        metrics_server = std::make_shared<MetricsHttpServer>(
            io_context,
            [dsa_configured, &dsa_connected] {
                exposition::LinkState state;
                state.version = link_version;
                state.dsa_configured = dsa_configured;
                state.dsa_connected = dsa_connected.load();
                return exposition::render(metrics::registry().readings(),
                                          exposition::read_process_figures(), state);
            },
            MetricsHttpServer::Limits{});
        try {
            metrics_server->listen(*metrics_endpoint);
        } catch (const std::exception& e) {
            std::cerr << "mqtt: --metrics: " << e.what() << "\n";
            return 1;
        }
        std::ostringstream where;
        where << metrics_server->local_endpoint();
        LOG_LINE(4, general_error_code(), "metrics: serving GET /metrics on " << where.str());
        if (!metrics_endpoint->address().is_loopback()) {
            LOG_LINE(3, general_error_code(),
                     "metrics listener on " << where.str()
                                            << " answers anyone who reaches it, without a "
                                               "password: bind it to a loopback address or "
                                               "restrict access to it");
        }
        metrics_server->start();
    }

    // Readiness, status lines and watchdog pings for the service manager (no-ops without one).
    // READY=1 once the saved tree is restored and the DSA connection is up, which also starts
    // every autostart endpoint first, or once the first attempt failed: a broker that is down
    // does not hold the boot. Without a broker the link is ready once restored.
    ServiceNotifier notifier(io_context);
    LoopStallHook stall_hook(io_context);
    // Gives the memory of a connect storm's short-lived allocations back to the kernel once
    // the storm is over (glibc would otherwise keep the peak resident).
    HeapTrimmer heap_trimmer(io_context, HeapTrimmer::Options{});
    heap_trimmer.start();

    link.set_on_initialized([&mqtt_link, &metrics_publisher, &notifier, dsa_configured](
                                const std::string& name, const std::error_code& error) {
        mqtt_link.initialize(name, error);
        if (!error) {
            metrics_publisher.start();
        }
        notifier.start_watchdog();
        if (dsa_configured) {
            notifier.status("connecting to the DSA broker; " + item_counts());
        } else {
            notifier.ready("running without a DSA broker; " + item_counts());
        }
    });
    link.set_on_deinitialized([&mqtt_link, &notifier, &metrics_server](
                                  const std::string& name, const std::error_code& error) {
        notifier.stopping("stopping");
        if (metrics_server) {
            metrics_server->stop();
        }
        mqtt_link.deinitialize(name, error);
    });
    link.set_on_connected([&mqtt_link, &notifier, &dsa_connected](const std::error_code& error) {
        mqtt_link.connected(error); // starts the autostart endpoints before it returns
        if (!error) {
            dsa_connected = true;
            notifier.ready("connected to the DSA broker; " + item_counts());
        }
    });
    link.set_on_connect_failed([&notifier](const std::error_code&) {
        notifier.ready("cannot reach the DSA broker, retrying; " + item_counts());
    });
    link.set_on_disconnected(
        [&mqtt_link, &notifier, &dsa_connected](const std::error_code& error) {
            dsa_connected = false;
            mqtt_link.disconnected(error);
            notifier.status("disconnected from the DSA broker, reconnecting; " + item_counts());
        });

    link.run();
    metrics_publisher.stop();
    // Connections still waiting for room are never resumed now; their grants would otherwise
    // keep them (and through them the budget) alive past the end.
    payload_budget->drop_waiters();
    return exit_code.load();
}
