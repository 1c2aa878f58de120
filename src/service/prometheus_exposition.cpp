/*
 * Turns one snapshot of counters, the link state and the process figures into Prometheus text.
 * render() appends to a single string: per_item() writes a family with one labelled sample per
 * endpoint or connector, link_value() a family with one unlabelled sample, and both go through
 * Family, which puts the header before the samples. read_process_figures() is called separately,
 * and its valid flag decides whether render() writes the process_ families. The functions work on
 * their arguments and locals, so they share no state between calls.
 */
#include "prometheus_exposition.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace exposition {

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header is what makes this one visible to other files.
const char* const CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// One metric family: HELP and TYPE once, then its samples.
class Family {
  public:
    // The header lines are written on construction, so a Family must not be created unless samples
    // follow. It keeps a reference to the text and the bare name pointer; both have to outlive it.
    // The help text goes in unescaped and must stay on one line.
    Family(std::string& text, const char* family, const char* type, const char* help)
        : out(text), name(family) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    // Appends one line, such as mqtt_endpoint_connected_clients{endpoint="a"} 3. An empty label
    // leaves the braces out. The value is escaped here, so callers pass it raw; the label name and
    // the number are written as given.
    void sample(const std::string& label, const std::string& value, const std::string& number) {
        out += name;
        if (!label.empty()) {
            out += '{';
            out += label;
            out += "=\"";
            out += escape_label_value(value);
            out += "\"}";
        }
        out += ' ';
        out += number;
        out += '\n';
    }
    void sample(const std::string& number) { sample("", "", number); }

  private:
    // The text being built by the caller, shared by successive families.
    std::string& out;
    const char* name;
};

// The integer overloads print every digit; sent through double, counts above 2^53 could lose their
// last digits.
std::string number(std::uint64_t v) { return std::to_string(v); }
std::string number(std::int64_t v) { return std::to_string(v); }
// 17 significant digits are enough to read back exactly the same double, at the price of texts
// such as 0.10000000000000001 for 0.1. The longest result is about 24 characters, well within the
// buffer.
std::string number(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// The return type of `field` picks the number() overload. It has to be std::uint64_t, std::int64_t
// or double: a plain int or bool converts equally well to all three and does not compile.
template <typename Reading, typename Field>
void per_item(std::string& out, const std::vector<Reading>& items, const char* label,
              const char* name, const char* type, const char* help, Field field) {
    // Without items the family is left out altogether, since a Family would already have written
    // its header.
    if (items.empty()) {
        return;
    }
    Family family(out, name, type, help);
    for (const Reading& item : items) {
        family.sample(label, item.name, number(field(item)));
    }
}

} // namespace

std::string escape_label_value(const std::string& value) {
    std::string result;
    result.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\':
            result += "\\\\";
            break;
        case '"':
            result += "\\\"";
            break;
        case '\n':
            result += "\\n";
            break;
        default:
            result += c;
        }
    }
    return result;
}

// Sets `valid` as the last step. An early return can leave some fields filled and others zero, so
// a caller has to test `valid` before using any of them.
ProcessFigures read_process_figures() {
    ProcessFigures figures;
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold spaces and parentheses: fields are counted after the
    // last ')'.
    const auto close = stat.rfind(')');
    // Also the way out when the file could not be opened, because the text is then empty.
    if (close == std::string::npos) {
        return figures;
    }
    // Skips the parenthesis and the space after it. From "12 (a b) S 1 ..." the split starts at
    // "S", so field n of the file is f[n - 3]: field 14 is f[11] and field 24 is f[21].
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f; // f[0] is field 3 (state)
    std::string word;
    while (fields >> word) {
        f.push_back(word);
    }
    // f[21] is the highest index read below, which takes 22 entries.
    if (f.size() < 22) {
        return figures;
    }
    // The kernel gives CPU and start times in clock ticks and resident memory in pages; these two
    // factors turn them into seconds and bytes. sysconf() answers -1 on failure, which must not
    // reach the divisions.
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || page <= 0) {
        return figures;
    }
    // std::stod and std::stoull throw on text that is no number or is out of range; the handler
    // then returns figures that are not valid.
    try {
        const double utime = std::stod(f[11]);      // field 14
        const double stime = std::stod(f[12]);      // field 15
        const double start_ticks = std::stod(f[19]); // field 22, since boot
        figures.virtual_memory_bytes = std::stoull(f[20]);                        // field 23
        figures.resident_memory_bytes = std::stoull(f[21]) * static_cast<unsigned long>(page); // 24
        // With 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
        figures.cpu_seconds = (utime + stime) / static_cast<double>(ticks);
        std::ifstream proc_stat("/proc/stat");
        std::string line;
        // The btime line holds the boot time in Unix seconds, while the start time counts from
        // boot, so the two are added: btime 1000000 and 5000 ticks at 100 a second give 1000050.
        // Without such a line the start time stays 0.
        while (std::getline(proc_stat, line)) {
            if (line.rfind("btime ", 0) == 0) {
                figures.start_time_seconds =
                    std::stod(line.substr(6)) + start_ticks / static_cast<double>(ticks);
                break;
            }
        }
    } catch (const std::exception&) {
        return figures;
    }
    // A directory that cannot be opened leaves open_fds at 0 and does not make the other figures
    // invalid.
    if (DIR* dir = opendir("/proc/self/fd")) {
        std::uint64_t count = 0;
        while (const dirent* entry = readdir(dir)) {
            // Leaves out "." and ".."; the descriptors appear as numbers.
            if (entry->d_name[0] != '.') {
                ++count;
            }
        }
        closedir(dir);
        // With 13 entries the result is 12. The test for zero keeps the unsigned subtraction from
        // wrapping round.
        figures.open_fds = count > 0 ? count - 1 : 0; // less the one opendir holds
    }
    rlimit limit{};
    // rlim_cur is the soft limit, the one the kernel enforces. If the call fails max_fds stays 0.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        figures.max_fds = limit.rlim_cur;
    }
    figures.valid = true;
    return figures;
}

// Reads its arguments and nothing else, so all families of one answer describe the same snapshot.
// The text format wants the samples of a family in one group, which is why the endpoints are
// walked once per family and not once in all.
std::string render(const metrics::Registry::Readings& r, const ProcessFigures& process,
                   const LinkState& link) {
    using E = metrics::Registry::EndpointReading;
    using C = metrics::Registry::ConnectorReading;
    std::string out;
    // A rough size to save reallocations: two endpoints and one connector reserve 4096 + 3 * 1024
    // = 7168 bytes. A longer text still fits, as the string grows.
    out.reserve(4096 + 1024 * (r.endpoints.size() + r.connectors.size()));

    per_item(out, r.endpoints, "endpoint", "mqtt_endpoint_connected_clients", "gauge",
             "MQTT clients connected to the endpoint.",
             [](const E& e) { return e.connected_clients; });
    per_item(out, r.endpoints, "endpoint", "mqtt_endpoint_connects_accepted_total", "counter",
             "CONNECT packets the endpoint accepted.",
             [](const E& e) { return e.connects_accepted; });
    per_item(out, r.endpoints, "endpoint", "mqtt_endpoint_connects_refused_total", "counter",
             "CONNECT packets the endpoint refused.",
             [](const E& e) { return e.connects_refused; });
    per_item(out, r.endpoints, "endpoint", "mqtt_endpoint_publishes_received_total", "counter",
             "PUBLISH packets the endpoint received from clients.",
             [](const E& e) { return e.publishes_received; });
    per_item(out, r.endpoints, "endpoint", "mqtt_endpoint_publishes_failed_total", "counter",
             "Received PUBLISH packets whose value could not be written.",
             [](const E& e) { return e.publishes_failed; });
    per_item(out, r.endpoints, "endpoint", "mqtt_endpoint_received_bytes_total", "counter",
             "Bytes of MQTT packets the endpoint received.",
             [](const E& e) { return e.bytes_received; });

    per_item(out, r.connectors, "connector", "mqtt_connector_messages_received_total", "counter",
             "Messages the connector received from its broker.",
             [](const C& c) { return c.messages_received; });
    per_item(out, r.connectors, "connector", "mqtt_connector_messages_published_total", "counter",
             "Messages the connector published to its broker.",
             [](const C& c) { return c.messages_published; });
    per_item(out, r.connectors, "connector", "mqtt_connector_publishes_failed_total", "counter",
             "Publishes to the broker that failed.",
             [](const C& c) { return c.publishes_failed; });
    per_item(out, r.connectors, "connector", "mqtt_connector_messages_dropped_total", "counter",
             "Messages the connector dropped.", [](const C& c) { return c.messages_dropped; });
    per_item(out, r.connectors, "connector", "mqtt_connector_reconnects_total", "counter",
             "Reconnects of the connector to its broker.",
             [](const C& c) { return c.reconnects; });
    // Derived from the timestamp, where 0 stands for not connected, so this gauge and the next one
    // cannot disagree within an answer.
    per_item(out, r.connectors, "connector", "mqtt_connector_connected", "gauge",
             "1 while the connector is connected to its broker, else 0.",
             [](const C& c) { return std::int64_t{c.connected_since_ms != 0 ? 1 : 0}; });
    // Milliseconds become seconds with their fraction kept: 1500 gives 1.5.
    per_item(out, r.connectors, "connector", "mqtt_connector_connected_since_seconds", "gauge",
             "Unix time the current broker connection was made; 0 while not connected.",
             [](const C& c) { return static_cast<double>(c.connected_since_ms) / 1000.0; });

    // The totals come from the snapshot and are not summed from the lists above. A sum would drop
    // when an endpoint is removed, and Prometheus takes a falling counter for a restart.
    const metrics::Registry::Totals& t = r.link;
    // The temporary Family writes the header and then its one sample within the same statement.
    auto link_value = [&out](const char* name, const char* type, const char* help,
                             const std::string& value) {
        Family(out, name, type, help).sample(value);
    };
    link_value("mqtt_link_connected_clients", "gauge",
               "MQTT clients connected to all endpoints together.", number(t.connected_clients));
    link_value("mqtt_link_connects_accepted_total", "counter",
               "CONNECT packets accepted by all endpoints, removed ones included.",
               number(t.connects_accepted));
    link_value("mqtt_link_connects_refused_total", "counter",
               "CONNECT packets refused by all endpoints, removed ones included.",
               number(t.connects_refused));
    link_value("mqtt_link_publishes_received_total", "counter",
               "PUBLISH packets received by all endpoints, removed ones included.",
               number(t.publishes_received));
    link_value("mqtt_link_publishes_failed_total", "counter",
               "Received PUBLISH packets whose value could not be written, all endpoints.",
               number(t.publishes_failed));
    link_value("mqtt_link_received_bytes_total", "counter",
               "Bytes of MQTT packets received by all endpoints.", number(t.bytes_received));
    link_value("mqtt_link_connector_messages_received_total", "counter",
               "Messages received by all connectors, removed ones included.",
               number(t.messages_received));
    link_value("mqtt_link_connector_messages_published_total", "counter",
               "Messages published by all connectors, removed ones included.",
               number(t.messages_published));
    link_value("mqtt_link_connector_publishes_failed_total", "counter",
               "Failed publishes of all connectors.", number(t.connector_publishes_failed));
    link_value("mqtt_link_connector_messages_dropped_total", "counter",
               "Messages dropped by all connectors.", number(t.messages_dropped));
    link_value("mqtt_link_connector_reconnects_total", "counter",
               "Reconnects of all connectors.", number(t.reconnects));
    // Leaving these families out tells "no budget" apart from a budget with zero bytes reserved.
    if (r.has_payload_budget) {
        link_value("mqtt_link_payload_budget_bytes", "gauge",
                   "Limit of payload bytes read from clients and not yet written to nodes.",
                   number(r.payload_budget_bytes));
        link_value("mqtt_link_payload_reserved_bytes", "gauge",
                   "Payload bytes read from clients and not yet written to nodes.",
                   number(r.payload_bytes_reserved));
        link_value("mqtt_link_payload_budget_waits_total", "counter",
                   "Packets whose connection stopped reading until the budget had room.",
                   number(r.payload_budget_waits));
    }

    // The explicit std::int64_t selects an overload of number(); the bool itself would be
    // ambiguous.
    link_value("mqtt_dsa_configured", "gauge", "1 when a DSA broker is configured, else 0.",
               number(std::int64_t{link.dsa_configured ? 1 : 0}));
    link_value("mqtt_dsa_connected", "gauge", "1 while the link is connected to its DSA broker.",
               number(std::int64_t{link.dsa_connected ? 1 : 0}));
    // The version is text and a sample can carry only a number, so it travels as a label on a
    // constant 1.
    Family(out, "mqtt_build_info", "gauge", "Always 1; the version is a label.")
        .sample("version", link.version, "1");

    // Figures that could not be read are omitted, because zeros would look like real measurements.
    if (process.valid) {
        link_value("process_cpu_seconds_total", "counter",
                   "Total user and system CPU time spent in seconds.",
                   number(process.cpu_seconds));
        link_value("process_open_fds", "gauge", "Number of open file descriptors.",
                   number(process.open_fds));
        link_value("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                   number(process.max_fds));
        link_value("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                   number(process.virtual_memory_bytes));
        link_value("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                   number(process.resident_memory_bytes));
        link_value("process_start_time_seconds", "gauge",
                   "Start time of the process since unix epoch in seconds.",
                   number(process.start_time_seconds));
    }
    return out;
}

} // namespace exposition
