#pragma once

#include "pellum_sdk/requester.h"
#include "pellum_sdk/responder.h"

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <system_error>

namespace boost::asio {
class io_context;
}

namespace tervik::pellum_sdk {

enum class LinkType : int { Requester = 1, Responder = 2, RequesterResponder = 3 };

// Reads option defaults from a DSA link manifest ("dslink.json": a "configs" map whose entries
// carry a "value" or "default") in the working directory, beside the executable or in the
// folder above the executable's.
class FileConfigLoader {
  public:
    FileConfigLoader();
    // Reads the given manifest instead of searching.
    explicit FileConfigLoader(const std::string& manifest_path);
    // Option name (without dashes) -> value text; empty when absent.
    std::string get(const std::string& name) const;
    const std::string& source() const noexcept { return source_; }

  private:
    void load(const std::string& path);
    std::map<std::string, std::string> values_;
    std::string source_;
};

struct LinkSettings {
    std::string name;
    std::string broker; // empty: no broker, the tree stays local
    std::string token;
    std::string nodes_file = "nodes.json";
    std::string key_file = ".dslink.key";
    int log_level = 4;
    int debug_level = 0;
    bool verify_broker_certificate = true;
};

class LinkOptions {
  public:
    LinkOptions(std::string name, FileConfigLoader& loader);

    // Options: --broker URL, --token T, --name N, --log LEVEL, --debug LEVEL, --nodes FILE,
    // --key FILE, --insecure (do not verify a wss/https broker's certificate), --help, --version.
    // Returns false after explaining on `err`; --help and --version write their text to `out`,
    // return false and set exit_requested().
    bool parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
    bool parse(int argc, char** argv, std::ostream& out, std::ostream& err) {
        return parse(argc, const_cast<const char* const*>(argv), out, err);
    }
    // The same with one stream for everything.
    bool parse(int argc, const char* const* argv, std::ostream& err) {
        return parse(argc, argv, err, err);
    }
    bool parse(int argc, char** argv, std::ostream& err) {
        return parse(argc, const_cast<const char* const*>(argv), err, err);
    }
    // The program's own version, shown by --version before the SDK's.
    void set_program_version(std::string version) { program_version_ = std::move(version); }
    // "<name> <program version> (pellum-sdk <version>, DSA <version>)"
    std::string version_text() const;
    bool exit_requested() const noexcept { return exit_requested_; }
    const LinkSettings& settings() const noexcept { return settings_; }
    LinkSettings& settings() noexcept { return settings_; }
    static std::string usage(const std::string& program);

  private:
    LinkSettings settings_;
    std::string program_version_;
    bool exit_requested_ = false;
};

class LinkImpl;

// The link runtime. run() restores the saved tree, calls the initialized handler, connects to
// the broker (reconnecting for ever) and runs the SDK executor on the calling thread until
// stop(). Handlers run on the executor.
class Link {
  public:
    using LifecycleHandler = std::function<void(const std::string& link_name, const std::error_code&)>;
    using ConnectionHandler = std::function<void(const std::error_code&)>;

    Link(LinkOptions&& options, LinkType type, const std::string& version);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void run();
    // From any thread, also from signal handling and before run().
    void stop();

    IRequester& requester();
    IResponder& responder();
    std::string get_version_info() const;

    void set_on_initialized(LifecycleHandler handler);
    void set_on_deinitialized(LifecycleHandler handler);
    void set_on_connected(ConnectionHandler handler);
    void set_on_disconnected(ConnectionHandler handler);
    // Called on the executor each time an attempt to connect fails before the link is
    // connected (the SDK retries on its own); a lost connection calls the disconnected handler.
    void set_on_connect_failed(ConnectionHandler handler);

    // The event loop that run() runs: the SDK executor. Sockets and timers of the application
    // may be bound to it so that their handlers run on the executor thread, between the SDK's
    // own handlers, without a hand-off between threads. Such handlers must not block.
    boost::asio::io_context& executor_context() noexcept;

    LinkImpl& impl() noexcept { return *impl_; }

  private:
    std::unique_ptr<LinkImpl> impl_;
};

// Stops the link on SIGINT and SIGTERM. One instance at a time.
class SignalHandler {
  public:
    explicit SignalHandler(Link& link);
    ~SignalHandler();
    SignalHandler(const SignalHandler&) = delete;
    SignalHandler& operator=(const SignalHandler&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tervik::pellum_sdk
