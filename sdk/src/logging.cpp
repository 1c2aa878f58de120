/*
 * Formats log lines and writes them to standard error, with a journal priority or a UTC timestamp
 * in front. Two atomic thresholds, one for normal and one for debug messages, can be read and
 * changed from any thread. The writing functions do not consult them, so callers ask will_log or
 * will_debug_log first and can skip building a text that would be dropped.
 */
#include "pellum_sdk/logging.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tervik::pellum_sdk {
namespace {

// Levels 1 to 4 pass by default, and debug output is off at 0.
std::atomic<int> g_log_level{4};
std::atomic<int> g_debug_level{0};
// Serialises whole lines so that lines of different threads never interleave.
std::mutex g_write_mutex;

std::string timestamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // gmtime_r fills the caller's struct, where gmtime would share one static buffer between
    // threads.
    gmtime_r(&secs, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

// Under systemd (JOURNAL_STREAM set: standard error goes to the journal) lines carry the
// journal's priority prefix instead of our timestamp, so that `journalctl -p warning` filters them.
bool to_journal() {
    // Read once, at the first line written; later changes of the environment have no effect.
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        return stream != nullptr && stream[0] != '\0';
    }();
    return journal;
}

// sd-daemon priorities: 2 critical, 3 error, 4 warning, 6 info, 7 debug.
const char* journal_prefix(const char* level_name) {
    if (std::strcmp(level_name, "FATAL") == 0) return "<2>";
    if (std::strcmp(level_name, "ERROR") == 0) return "<3>";
    if (std::strcmp(level_name, "WARN") == 0) return "<4>";
    if (std::strcmp(level_name, "INFO") == 0) return "<6>";
    // Both debug names and the fallback "LOG" end up here.
    return "<7>";
}

void write_line(const char* level_name, const std::string& text) {
    std::string line;
    if (to_journal()) {
        line = journal_prefix(level_name);
    } else {
        line = timestamp();
        line += ' ';
    }
    line += level_name;
    line += ' ';
    line += text;
    line += '\n';
    // The line is complete before the lock is taken, so threads wait only for the write and the
    // flush.
    std::lock_guard<std::mutex> lock(g_write_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

// With a threshold of 3, levels 1 to 3 pass and 4 does not. Level 0 and negative levels are
// refused whatever the threshold.
bool will_log(int level) noexcept { return level >= 1 && level <= g_log_level.load(std::memory_order_relaxed); }
bool will_debug_log(int level) noexcept {
    return level >= 1 && level <= g_debug_level.load(std::memory_order_relaxed);
}
void set_log_level(int level) noexcept { g_log_level.store(level); }
void set_debug_level(int level) noexcept { g_debug_level.store(level); }
int get_log_level() noexcept { return g_log_level.load(); }
int get_debug_level() noexcept { return g_debug_level.load(); }

const char* log_level_name(int level) noexcept {
    switch (level) {
    case 1: return "FATAL";
    case 2: return "ERROR";
    case 3: return "WARN";
    case 4: return "INFO";
    default: return "LOG";
    }
}

// The index in the table is the level, so "error" gives 2. Matching is case-sensitive, and -1
// reports an unknown word, which callers must tell apart from 0, "none".
int parse_log_level(const std::string& word) {
    static const char* const names[] = {"none", "fatal", "error", "warning", "info"};
    for (int i = 0; i <= 4; ++i) {
        if (word == names[i]) {
            return i;
        }
    }
    if (word == "warn") {
        return 3;
    }
    // One digit only: "3" gives 3, while "5", "03" and an empty word fall through to -1.
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '4') {
        return word[0] - '0';
    }
    return -1;
}

void log_message_internal(int level, const std::string& line) { write_line(log_level_name(level), line); }

void log_debug_message(int level, const std::string& text) {
    write_line(level >= 2 ? "DEBUG2" : "DEBUG", text);
}
void log_debug_message(const std::stringstream& text) { log_debug_message(1, text.str()); }
void log_debug_message(const std::string& text) { log_debug_message(1, text); }

} // namespace tervik::pellum_sdk
