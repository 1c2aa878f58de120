// Process entry of the "mqtt" link: reads the store roots from the environment, attaches to the
// DSA broker through the link SDK, builds the registry and its helpers and gives the main thread
// to the SDK until the link stops; the embedded MQTT servers run on the SDK's event loop.

#include "diagnostics.h"
#include "endpoint.h"
#include "endpoint_credentials.h"
#include "imqtt_endpoint.h"
#include "local_storage_manager.h"
#include "metrics.h"
#include "mosquitto_sdk.h"
#include "mqtt_connector.h"
#include "mqtt_endpoint.h"
#include "mqtt_link.h"
#include "payload_budget.h"
#include "responder_debug_proxy.h"
#include "sparkplug_edge.h"
#include "result_callback.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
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
        "  JOURNAL_STREAM        set by systemd: log lines carry journal priorities, no timestamp\n"
        "\n"
        "files (relative names are relative to the working directory):\n"
        "  dslink.json           defaults from its \"configs\" (broker, token, name, log, nodes,\n"
        "                        key, connectors_root, endpoints_root); looked up in the working\n"
        "                        directory, beside the executable, then in the folder above it\n"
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
    sdk::FileConfigLoader loader;
    std::string connectors_root;
    std::string endpoints_root;
    std::uint64_t payload_budget_bytes = PayloadBudget::DEFAULT_LIMIT;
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
        if (!options.parse(argc, argv, parse_out, std::cerr)) {
            if (options.exit_requested()) {
                print_help_or_version(parse_out.str(), argc > 0 ? argv[0] : nullptr);
                return 0;
            }
            // The SDK's line above names the option and its problem; this one follows it.
            throw std::runtime_error("parsing options failed");
        }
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

    link.set_on_initialized(
        [&mqtt_link, &metrics_publisher](const std::string& name, const std::error_code& error) {
            mqtt_link.initialize(name, error);
            if (!error) {
                metrics_publisher.start();
            }
        });
    link.set_on_deinitialized([&mqtt_link](const std::string& name, const std::error_code& error) {
        mqtt_link.deinitialize(name, error);
    });
    link.set_on_connected(
        [&mqtt_link](const std::error_code& error) { mqtt_link.connected(error); });
    link.set_on_disconnected(
        [&mqtt_link](const std::error_code& error) { mqtt_link.disconnected(error); });

    link.run();
    metrics_publisher.stop();
    // Connections still waiting for room are never resumed now; their grants would otherwise
    // keep them (and through them the budget) alive past the end.
    payload_budget->drop_waiters();
    return exit_code.load();
}
