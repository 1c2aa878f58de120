#pragma once

#include <exception>
#include <functional>
#include <ostream>
#include <pellum_sdk/pellum_sdk.h>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// Longest text of one log line or one failure text sent back to a requester, and longest string
// shown of an echoed parameter or topic (in bytes). Outside input can be megabytes long.
constexpr std::size_t MAX_SHOWN_TEXT = 4096;
constexpr std::size_t MAX_SHOWN_PARAM = 256;

// `text` itself when it fits in `max` bytes, else its start (cut at a UTF-8 character boundary)
// and "... (<n> bytes)".
std::string clip_text(const std::string& text, std::size_t max = MAX_SHOWN_TEXT);
// A copy of `value` in which every string (also map keys and strings inside maps and arrays) is
// cut to `max` bytes with clip_text.
tervik::pellum_sdk::Variant clip_strings(const tervik::pellum_sdk::Variant& value,
                                         std::size_t max = MAX_SHOWN_PARAM);

// Log line: "(" + error value + "): " + error message + " - " + text, through the SDK's leveled
// log channel; the text is cut to MAX_SHOWN_TEXT. A line without an error (value 0) is the text
// alone: "(0): Success - " in front of a refusal reads as if nothing had happened. Callers check
// will_log(level) first.
template <typename LogLevel>
void log_message(LogLevel level, const std::error_code& error, const std::stringstream& text) {
    std::ostringstream line;
    if (error) {
        line << "(" << error.value() << "): " << error.message() << " - ";
    }
    line << clip_text(text.str());
    tervik::pellum_sdk::log_message_internal(static_cast<int>(level), line.str());
}

template <typename LogLevel>
void log_message(LogLevel level, const std::error_code& error, const std::string& text) {
    std::stringstream ss;
    ss << text;
    log_message(level, error, ss);
}

// Error code 9007 of the SDK category, used for general diagnostic lines.
inline std::error_code general_error_code() {
    return {9007, tervik::pellum_sdk::pellum_error_category()};
}

// Debug trace ": " + tag + " - " + text. The text expression is only evaluated when the debug
// level is on:  DEBUG_TRACE(1, "MQTTLink", "initialize(link_name = " << name << ")");
#define DEBUG_TRACE(level, tag, expr)                                                              \
    do {                                                                                           \
        if (::tervik::pellum_sdk::will_debug_log(level)) {                                         \
            std::stringstream debug_trace_ss_;                                                     \
            debug_trace_ss_ << ": " << tag << " - " << expr;                                       \
            ::tervik::pellum_sdk::log_debug_message(level, ::clip_text(debug_trace_ss_.str()));    \
        }                                                                                          \
    } while (false)

// Log line helper:  LOG_LINE(3, ec, "rejected client " << id);
#define LOG_LINE(level, error, expr)                                                               \
    do {                                                                                           \
        if (::tervik::pellum_sdk::will_log(level)) {                                               \
            std::stringstream log_line_ss_;                                                        \
            log_line_ss_ << expr;                                                                  \
            ::log_message(level, error, log_line_ss_);                                             \
        }                                                                                          \
    } while (false)

// Printers used in every log line and failure text. Error codes print through the standard
// library's own printer (category name, ":", value).
namespace tervik::pellum_sdk {
// The path text between double quotes.
std::ostream& operator<<(std::ostream& os, const NodePath& path);
// "[" quoted paths joined by ", " "]"
std::ostream& operator<<(std::ostream& os, const std::vector<NodePath>& paths);
// "[" quoted paths of the infos joined by ", " "]"
std::ostream& operator<<(std::ostream& os, const std::vector<NodeInfo>& infos);
// "{ node_path_ = <path>, configs_ = <configs> }"; secret configs ("$$" keys) show as "***".
std::ostream& operator<<(std::ostream& os, const NodeInfo& info);
// "{ parent_path = <path>, nodes = [a, b]}"
std::ostream& operator<<(std::ostream& os, const NodeBuilder& builder);
// "None" .. "Dynamic"; an unknown value throws std::runtime_error("unknown value type").
std::ostream& operator<<(std::ostream& os, ValueType type);
// "Normal" or "Deserialization"; an unknown value throws std::runtime_error("unknown context").
std::ostream& operator<<(std::ostream& os, NodeCreationContext context);
} // namespace tervik::pellum_sdk

// Demangled name of the dynamic type of `e`, then " -> " and what() when it is not null.
std::ostream& operator<<(std::ostream& os, const std::exception& e);
// "[" each text printed as a String Variant, joined by ", " "]"
std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& texts);

// Demangled name of the dynamic type of `e`.
std::string demangled_type_name(const std::exception& e);
// The printed form of `e` as a string (same as operator<<).
std::string to_printed_string(const std::exception& e);

// A copy of a configs Map in which every value under a key starting with "$$" is "***".
tervik::pellum_sdk::Variant redact_secret_configs(const tervik::pellum_sdk::Variant& configs);

// Writes "<action>(parent_path = <path>, params = <params>, ec = <category>:<value>)".
std::function<void(std::ostream&)>
action_handler_print_func(const std::string& action_name,
                          const tervik::pellum_sdk::NodePath& parent_path,
                          const tervik::pellum_sdk::Variant& params, const std::error_code& error);
