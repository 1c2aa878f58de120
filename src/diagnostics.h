#pragma once

#include <pellum_sdk/pellum_sdk.h>

#include <sstream>
#include <string>
#include <system_error>

// Log line: "(" + error value + "): " + error message + " - " + text, through the SDK's leveled
// log channel. Callers check will_log(level) first.
template <typename LogLevel>
void log_message(LogLevel level, const std::error_code& error, const std::stringstream& text) {
    std::ostringstream line;
    line << "(" << error.value() << "): " << error.message() << " - " << text.str();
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
            ::tervik::pellum_sdk::log_debug_message(level, debug_trace_ss_.str());                 \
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
