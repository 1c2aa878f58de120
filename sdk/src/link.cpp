/*
 * Collects a link's settings and wraps the running link behind a small public class. Settings come
 * from a manifest through FileConfigLoader, are copied into LinkOptions, may be overridden by
 * LinkOptions::parse, and then pass to LinkImpl when a Link is built, so that order decides which
 * value wins. Link itself forwards its calls to LinkImpl. SignalHandler waits on the same
 * io_context and turns SIGINT or SIGTERM into Link::stop().
 */
#include "pellum_sdk/link.h"

#include "link_impl.h"
#include "pellum_sdk/broker_url.h"
#include "pellum_sdk/json.h"
#include "pellum_sdk/logging.h"

#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <climits>
#include <csignal>
#include <fstream>
#include <ostream>
#include <sstream>
#include <unistd.h>

namespace tervik::pellum_sdk {

namespace {
constexpr const char* SDK_VERSION = "1.0.0";
// Used here for version texts only. The handshake announces its own PROTOCOL_VERSION, so the two
// constants must be changed together.
constexpr const char* DSA_PROTOCOL_VERSION = "1.1.2";
constexpr const char* MANIFEST = "dslink.json";
// Compared with size(), so it counts bytes; the --name error message prints it too and follows a
// change.
constexpr std::size_t MAX_LINK_NAME = 84;

// Empty for a valid link name, else what is wrong with it.
std::string link_name_problem(const std::string& name) {
    if (name.empty()) {
        return "it is empty";
    }
    if (name.size() > MAX_LINK_NAME) {
        return "it is " + std::to_string(name.size()) + " characters long";
    }
    // front() and back() need a non-empty string, which the first check guarantees.
    if (name.front() == '-' || name.back() == '-') {
        return "it starts or ends with '-'";
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
            const unsigned char u = static_cast<unsigned char>(c);
            // Control bytes and bytes from 0x7F up are described rather than quoted. Quoting would
            // put a raw control character, or a single byte of a multi-byte UTF-8 character, into
            // the message.
            if (u < 0x20 || u >= 0x7F) {
                return "it holds a character that is not a printable ASCII character";
            }
            return std::string("it holds '") + c + "'";
        }
    }
    return {};
}

std::string executable_dir() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
} // namespace

// ---- FileConfigLoader ----

FileConfigLoader::FileConfigLoader() {
    // The working directory (where link managers start a link), beside the executable, and the
    // folder above it (a link folder with the program in bin/).
    for (const std::string& candidate : {std::string(MANIFEST), executable_dir() + "/" + MANIFEST,
                                         executable_dir() + "/../" + MANIFEST}) {
        std::ifstream probe(candidate);
        // The first candidate that opens ends the search, even if load() then finds no usable
        // "configs" in it; manifests are not merged.
        if (probe) {
            load(candidate);
            return;
        }
    }
}

FileConfigLoader::FileConfigLoader(const std::string& manifest_path) { load(manifest_path); }

// A file that cannot be opened is skipped silently, and one that does not parse is logged as a
// warning, so a bad manifest does not stop the link from starting.
void FileConfigLoader::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    try {
        Variant manifest = json::from_json_string(text.str());
        const Variant* configs = manifest.find("configs");
        if (configs == nullptr || !configs->is_map()) return;
        for (const auto& [name, entry] : configs->get_map()) {
            // "value" wins over "default", and a null counts as missing in both. An entry with
            // neither is left out, so get() returns an empty string for it.
            const Variant* v = entry.find("value");
            if (v == nullptr || v->is_null()) v = entry.find("default");
            if (v == nullptr || v->is_null()) continue;
            // Strings are stored without quotes and other types as their JSON text: the number 2
            // becomes "2" and true becomes "true".
            values_[name] = v->is_string() ? v->get_string() : json::to_json_string(*v);
        }
        // Set only after the whole table was read, so a manifest without a "configs" map leaves
        // source_ unchanged.
        source_ = path;
    } catch (const std::exception& e) {
        if (will_log(2)) log_message_internal(2, "ignoring unreadable " + path + ": " + e.what());
    }
}

// An unknown name and an empty value look the same to the caller.
std::string FileConfigLoader::get(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
}

// ---- LinkOptions ----

LinkOptions::LinkOptions(std::string name, FileConfigLoader& loader) {
    settings_.name = std::move(name);
    // An empty result leaves the field alone, so the name passed by the program and the built-in
    // defaults survive unless the manifest says otherwise.
    auto take = [&](const char* key, std::string& field) {
        std::string v = loader.get(key);
        if (!v.empty()) field = v;
    };
    take("broker", settings_.broker);
    take("token", settings_.token);
    take("name", settings_.name);
    take("nodes", settings_.nodes_file);
    take("key", settings_.key_file);
    // A negative level means the text was not recognised. Here such a value is passed over and the
    // default stays, while parse() refuses it on the command line; the debug level below is
    // handled alike.
    int level = parse_log_level(loader.get("log"));
    if (level >= 0) settings_.log_level = level;
    std::string debug = loader.get("debug");
    if (debug.size() == 1 && debug[0] >= '0' && debug[0] <= '2') settings_.debug_level = debug[0] - '0';
}

std::string broker_url_problem(const std::string& source, const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const std::string prefix(scheme);
        if (url.rfind(prefix, 0) == 0) {
            if (url.size() == prefix.size()) {
                return source + ": the broker URL '" + url + "' names no host" +
                       "; use e.g. http://127.0.0.1:8080/conn";
            }
            return {};
        }
    }
    return source + ": '" + url + "' is not a broker URL: it must start with http:// or " +
           "https:// (https for TLS), e.g. http://127.0.0.1:8080/conn";
}

// The defaults named in this text are literals and do not follow settings_, so a changed default
// must be edited here as well.
std::string LinkOptions::usage(const std::string& program) {
    std::ostringstream o;
    o << "usage: " << program << " [options]\n"
      << "  --broker URL   DSA broker connection URL, e.g. http://127.0.0.1:8080/conn\n"
      << "                 (https:// for TLS); without it the node tree stays local\n"
      << "  --token T      token for brokers that require one\n"
      << "  --name N       link name (letters, digits, '_' and inner '-')\n"
      << "  --log LEVEL    none, fatal, error, warning or info (or 0-4); default info\n"
      << "  --debug LEVEL  debug trace level 0, 1 or 2; default 0\n"
      << "  --nodes FILE   saved node tree; default nodes.json\n"
      << "  --key FILE     link key file (created on first start, mode 0600); default .dslink.key\n"
      << "  --insecure     do not verify the certificate of an https broker\n"
      << "  --help         show this text\n"
      << "  --version      show the version\n"
      << "Defaults may also come from the \"configs\" of a dslink.json in the working directory or\n"
      << "beside the executable; the command line wins.\n";
    return o.str();
}

// With no program version the text runs straight from the name to the bracket, as in "name
// (pellum-sdk 1.0.0, DSA 1.1.2)".
std::string LinkOptions::version_text() const {
    std::string text = settings_.name;
    if (!program_version_.empty())
        text += " " + program_version_;
    return text + " (pellum-sdk " + SDK_VERSION + ", DSA " + DSA_PROTOCOL_VERSION + ")";
}

// True means carry on. False has two meanings, told apart by exit_requested_: set after --help or
// --version, whose text goes to out, and not set here after a bad argument, whose message goes to
// err. Arguments take effect from left to right, so a repeated option keeps its last value, and
// settings accepted before a bad argument remain changed.
bool LinkOptions::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    std::string program = argc > 0 && argv[0] ? argv[0] : "link";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        std::string value;
        bool has_inline = false;
        auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_inline = true;
        }
        // Fetches the value from the inline part or else from the next argument. It captures i by
        // reference, so ++i makes the loop step over the argument it used. The next argument is
        // taken as it stands, even when it begins with "--".
        auto need_value = [&](std::string& field) {
            // Tested through the flag and not through value.empty(), so that "--token=" counts as
            // a given, empty value and can clear a token from the manifest.
            if (has_inline) {
                field = value;
                return true;
            }
            if (i + 1 >= argc || argv[i + 1] == nullptr) {
                err << program << ": option " << arg << " needs a value (" << arg << " VALUE or "
                    << arg << "=VALUE)\n";
                return false;
            }
            field = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            // Acts as soon as it is reached: a bad argument before it is reported instead, and
            // arguments after it are not looked at.
            out << usage(program);
            exit_requested_ = true;
            return false;
        }
        if (arg == "--version") {
            // Prints the name as known at this point, so a --name placed earlier shows up and a
            // later one does not.
            out << version_text() << "\n";
            exit_requested_ = true;
            return false;
        }
        if (arg == "--insecure") {
            settings_.verify_broker_certificate = false;
            continue;
        }
        std::string v;
        if (arg == "--broker") {
            if (!need_value(v)) return false;
            const std::string problem = broker_url_problem("--broker", v);
            if (!problem.empty()) {
                err << program << ": " << problem << "\n";
                return false;
            }
            settings_.broker = v;
        } else if (arg == "--token") {
            if (!need_value(v)) return false;
            settings_.token = v;
        } else if (arg == "--name") {
            if (!need_value(v)) return false;
            // Checked before the assignment, so a refused name leaves the old one in settings_.
            const std::string problem = link_name_problem(v);
            if (!problem.empty()) {
                err << program << ": --name: invalid link name '" << v << "': " << problem
                    << "; a link name is 1 to " << MAX_LINK_NAME
                    << " letters, digits, '_' and '-', not starting or ending with '-'\n";
                return false;
            }
            settings_.name = v;
        } else if (arg == "--log") {
            if (!need_value(v)) return false;
            int level = parse_log_level(v);
            if (level < 0) {
                err << program << ": --log: unknown log level '" << v
                    << "'; use none, fatal, error, warning (or warn) or info, or 0 to 4\n";
                return false;
            }
            settings_.log_level = level;
        } else if (arg == "--debug") {
            if (!need_value(v)) return false;
            // The length test comes first, which keeps v[0] from being read on an empty value and
            // turns away "10". The character is then converted by its distance from '0', so "2"
            // gives 2.
            if (v.size() != 1 || v[0] < '0' || v[0] > '2') {
                err << program << ": --debug: debug level must be 0, 1 or 2, not '" << v << "'\n";
                return false;
            }
            settings_.debug_level = v[0] - '0';
        } else if (arg == "--nodes") {
            if (!need_value(v) ) return false;
            // An empty value can arrive through "--nodes=" or an empty argument; --key below has
            // the same check.
            if (v.empty()) {
                err << program << ": --nodes needs a file name, not an empty value\n";
                return false;
            }
            settings_.nodes_file = v;
        } else if (arg == "--key") {
            if (!need_value(v)) return false;
            if (v.empty()) {
                err << program << ": --key needs a file name, not an empty value\n";
                return false;
            }
            settings_.key_file = v;
        } else {
            err << program << ": unknown option '" << argv[i] << "'; the options are --broker,"
                << " --token, --name, --log, --debug, --nodes, --key, --insecure, --help and"
                << " --version (--help explains them)\n";
            return false;
        }
    }
    // Reached only when all arguments were accepted, so a refused command line leaves the active
    // log levels as they were.
    set_log_level(settings_.log_level);
    set_debug_level(settings_.debug_level);
    return true;
}

// ---- Link ----

Link::Link(LinkOptions&& options, LinkType type, const std::string& version)
    : impl_(std::make_unique<LinkImpl>(options.settings(), type, version)) {
    // Applied again for options that never went through parse(). LinkImpl is already constructed
    // by now, so its constructor still ran under the earlier levels.
    set_log_level(options.settings().log_level);
    set_debug_level(options.settings().debug_level);
}

// Defined here and not in the header because unique_ptr must see the complete LinkImpl, from
// link_impl.h, to delete it.
Link::~Link() = default;

void Link::run() { impl_->run(); }
// SignalHandler registers on this same context, so work posted to it shares the context with
// signal handling.
boost::asio::io_context& Link::executor_context() noexcept { return impl_->io(); }
void Link::stop() { impl_->stop(); }
IRequester& Link::requester() { return impl_->requester(); }
IResponder& Link::responder() { return impl_->responder(); }

// Unlike LinkOptions::version_text, this reads the running link's own settings and version, and
// shows the link type as its number.
std::string Link::get_version_info() const {
    std::ostringstream o;
    o << impl_->settings().name << " " << impl_->version() << " (pellum-sdk " << SDK_VERSION
      << ", DSA " << DSA_PROTOCOL_VERSION << ", link type " << static_cast<int>(impl_->type()) << ")";
    return o.str();
}

// Each event has one slot in LinkImpl: a second call replaces the earlier handler. The setters are
// plain assignments and take no lock here.
void Link::set_on_initialized(LifecycleHandler handler) { impl_->on_initialized = std::move(handler); }
void Link::set_on_deinitialized(LifecycleHandler handler) { impl_->on_deinitialized = std::move(handler); }
void Link::set_on_connected(ConnectionHandler handler) { impl_->on_connected = std::move(handler); }
void Link::set_on_disconnected(ConnectionHandler handler) { impl_->on_disconnected = std::move(handler); }
void Link::set_on_connect_failed(ConnectionHandler handler) {
    impl_->on_connect_failed = std::move(handler);
}

// ---- SignalHandler ----

struct SignalHandler::State {
    // Constructing the set registers both signals, which from then on no longer end the process by
    // default. State keeps a reference only, so the Link must outlive the SignalHandler.
    explicit State(Link& l) : link(l), signals(l.impl().io(), SIGINT, SIGTERM) {}
    void wait() {
        // The callback runs from the io_context and not inside the signal itself, so it may log
        // and allocate. It is not armed again, so one received signal leads to one stop().
        signals.async_wait([this](const boost::system::error_code& ec, int signal_number) {
            // Cancelling completes the wait with an error, possibly after State is gone. Returning
            // before any member is touched is what makes the captured this usable.
            if (ec) return;
            if (will_log(4)) log_message_internal(4, "signal " + std::to_string(signal_number) + " received, stopping");
            link.stop();
        });
    }
    Link& link;
    boost::asio::signal_set signals;
};

// Waiting starts at construction, but a signal is acted on only while the link's io_context is
// being run.
SignalHandler::SignalHandler(Link& link) : state_(std::make_unique<State>(link)) { state_->wait(); }

// Cancels the pending wait before State is destroyed; the callback then gets an error and does not
// call stop(). A failure to cancel is ignored, as a destructor has nobody to report it to.
SignalHandler::~SignalHandler() {
    boost::system::error_code ignored;
    state_->signals.cancel(ignored);
}

} // namespace tervik::pellum_sdk
