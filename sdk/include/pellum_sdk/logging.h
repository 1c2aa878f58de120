#pragma once

#include <sstream>
#include <string>

namespace tervik::pellum_sdk {

// Log levels: 1 fatal, 2 error, 3 warning, 4 info. Debug levels: 1 and 2 (most verbose).
// Level 0 turns a channel off. Checking a level costs one atomic load.
using LogLevel = int;

bool will_log(int level) noexcept;
bool will_debug_log(int level) noexcept;
void set_log_level(int level) noexcept;
void set_debug_level(int level) noexcept;
int get_log_level() noexcept;
int get_debug_level() noexcept;

// Writes one line to standard error: UTC timestamp, level name, text. Safe from any thread.
void log_message_internal(int level, const std::string& line);
void log_debug_message(int level, const std::string& text);
void log_debug_message(const std::stringstream& text);
void log_debug_message(const std::string& text);

// "fatal", "error", "warning", "info", "none" or a number; -1 when unknown.
int parse_log_level(const std::string& word);
const char* log_level_name(int level) noexcept;

} // namespace tervik::pellum_sdk
