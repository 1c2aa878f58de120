#pragma once

// Small pieces of the DSA wire format shared by the responder and requester halves of a
// session: timestamps, request paths, permits, error responses and rate-limited logging.

#include "pellum_sdk/types.h"
#include "pellum_sdk/variant.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tervik::pellum_sdk::dsa {

constexpr std::int64_t MAX_ID = 0x7FFFFFFF;

// "2024-05-01T12:34:56.789+00:00" (UTC, milliseconds).
std::string format_time(std::chrono::system_clock::time_point t);
// ISO 8601 date and time with seconds, optional 1 to 9 fraction digits and "Z" or "+hh:mm" /
// "-hh:mm" (or no zone, read as UTC). nullopt when the text is something else, or a time the
// clock cannot hold (before about 1678 or after about 2262).
std::optional<std::chrono::system_clock::time_point> parse_time(const std::string& text);

// A path of a request (relative to the link root): a string starting with '/', one trailing '/'
// tolerated, no empty segment, none of \ ? * | " < > : or control characters.
bool is_valid_request_path(const Variant* path);

// The rights a request's "permit" grants: absent = no cap (config); an unknown word or "never"
// grants nothing.
PermissionLevel permit_of(const Variant& request);

// Whether `permit` reaches `needed` ("never" is reached by nobody).
bool permits(PermissionLevel permit, PermissionLevel needed);

// {"rid":rid,"stream":"closed"} plus an error object when `type` is not empty.
Variant closed_response(std::int64_t rid, const std::string& type = "",
                        const std::string& msg = "");

// Lets a kind of complaint through once per interval and counts the ones held back, so that a
// peer repeating the same fault cannot flood the log.
class LogLimiter {
  public:
    explicit LogLimiter(std::chrono::steady_clock::duration interval = std::chrono::seconds(60))
        : interval_(interval) {}
    // Logs `text` at `level` unless a line of the same `kind` was logged within the interval.
    void log(int level, const std::string& kind, const std::string& text);

  private:
    struct Entry {
        std::chrono::steady_clock::time_point last;
        std::uint64_t held_back = 0;
    };
    std::chrono::steady_clock::duration interval_;
    std::map<std::string, Entry> entries_;
};

// Shortens peer text for a log line: at most `max` bytes, control characters shown as '?'.
std::string excerpt(const std::string& text, std::size_t max = 200);

} // namespace tervik::pellum_sdk::dsa
