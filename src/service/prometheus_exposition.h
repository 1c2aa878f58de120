#pragma once

#include "metrics.h"

#include <cstdint>
#include <string>

// The Prometheus text exposition (format 0.0.4) of the link's counters: every value below
// "/metrics" in the node tree, labelled by endpoint or connector, the standard process_ figures,
// the DSA connection state and the build. Names follow Prometheus conventions (snake_case,
// base units, counters end in _total).
namespace exposition {

// Figures of the running process, read from /proc/self.
struct ProcessFigures {
    bool valid = false;
    double cpu_seconds = 0.0;
    double start_time_seconds = 0.0; // since the Unix epoch
    std::uint64_t resident_memory_bytes = 0;
    std::uint64_t virtual_memory_bytes = 0;
    std::uint64_t open_fds = 0;
    std::uint64_t max_fds = 0;
};

// Reads /proc/self/stat, /proc/stat and /proc/self/fd (kernel memory, never a disk).
ProcessFigures read_process_figures();

struct LinkState {
    std::string version;   // the program's version, for mqtt_build_info
    bool dsa_configured = false;
    bool dsa_connected = false;
};

// A label value with \, " and newline escaped as the text format wants.
std::string escape_label_value(const std::string& value);

std::string render(const metrics::Registry::Readings& readings, const ProcessFigures& process,
                   const LinkState& link);

// The Content-Type of the exposition.
extern const char* const CONTENT_TYPE;

} // namespace exposition
