/*
 * Converts times to and from their wire text, checks request paths and permissions, builds closing
 * replies and thins out repeated log lines. parse_time() moves one position through the text by
 * way of read_digits() and expect(), which advance it only on success. For permissions,
 * permit_of() reads what a request carries and permits() compares that with the level needed.
 * LogLimiter is the one part that keeps state between calls, an entry per kind of message.
 */
#include "wire_format.h"

#include "pellum_sdk/logging.h"

#include <cstdio>
#include <ctime>

namespace tervik::pellum_sdk::dsa {
namespace {

// Takes exactly `count` digits, with no sign or blanks. On failure neither pos nor out changes.
// The counts used here, 2 and 4, cannot overflow an int.
bool read_digits(const std::string& s, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > s.size())
        return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    pos += count;
    out = v;
    return true;
}

bool expect(const std::string& s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

std::string format_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ms_total / 1000);
    auto ms = static_cast<int>(ms_total % 1000);
    // Division truncates toward zero, so times before 1970 leave a negative remainder. One
    // millisecond before the epoch gives secs 0 and ms -1, corrected to secs -1 and ms 999:
    // 1969-12-31T23:59:59.999.
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// The date needs a time after it; fraction and zone are optional, and a time without a zone is
// taken as UTC. Text that does not fit yields nullopt rather than a partial result.
std::optional<std::chrono::system_clock::time_point> parse_time(const std::string& s) {
    std::size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!read_digits(s, pos, 4, year) || !expect(s, pos, '-') || !read_digits(s, pos, 2, month) ||
        !expect(s, pos, '-') || !read_digits(s, pos, 2, day) || pos >= s.size() ||
        (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) {
        return std::nullopt;
    }
    ++pos;
    if (!read_digits(s, pos, 2, hour) || !expect(s, pos, ':') || !read_digits(s, pos, 2, minute) ||
        !expect(s, pos, ':') || !read_digits(s, pos, 2, second)) {
        return std::nullopt;
    }
    // Only upper bounds are needed for the clock fields, since read_digits() cannot return a
    // negative. Second 60 is let through for leap seconds; timegm() carries it into the next
    // minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    long long nanos = 0;
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are consumed but not counted, so longer fractions still parse,
            // cut to nanoseconds.
            if (digits < 9) {
                nanos = nanos * 10 + (s[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (digits == 0)
            return std::nullopt;
        // Scales the fraction to nine digits: ".25" gives 25 with two digits, then seven zeros
        // make 250000000.
        for (int i = digits; i < 9; ++i)
            nanos *= 10;
    }
    long offset_seconds = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' || s[pos] == 'z') {
            ++pos;
        } else if (s[pos] == '+' || s[pos] == '-') {
            int sign = s[pos] == '-' ? -1 : 1;
            ++pos;
            int oh, om = 0;
            if (!read_digits(s, pos, 2, oh))
                return std::nullopt;
            // Colon and minutes are optional, so "+02", "+0200" and "+02:00" mean the same offset.
            if (pos < s.size() && s[pos] == ':')
                ++pos;
            if (pos < s.size() && !read_digits(s, pos, 2, om))
                return std::nullopt;
            if (oh > 23 || om > 59)
                return std::nullopt;
            offset_seconds = sign * (oh * 3600L + om * 60L);
        } else {
            return std::nullopt;
        }
    }
    // Leftover text after the zone makes the whole time invalid.
    if (pos != s.size())
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm() reads the fields as UTC; mktime() would apply the machine's own time zone.
    std::time_t secs = timegm(&tm);
    using namespace std::chrono;
    // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262. A time outside that
    // cannot be held (and converting it would overflow), so it is no time this link can use.
    constexpr long long limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
    // The offset is subtracted to reach UTC: 12:00+02:00 is 10:00. The limit lies a second below
    // the clock's maximum, leaving room for the fraction added afterwards.
    const long long total = static_cast<long long>(secs) - offset_seconds;
    if (total > limit || total < -limit)
        return std::nullopt;
    auto since_epoch = seconds(total);
    return system_clock::time_point(
        duration_cast<system_clock::duration>(since_epoch + nanoseconds(nanos)));
}

// Accepts a null pointer, so a find() result can be passed directly. "/" and "/a/b" are valid;
// "a", "/a//b" and "/a//" are not.
bool is_valid_request_path(const Variant* path) {
    if (path == nullptr || !path->is_string())
        return false;
    const std::string& p = path->get_string();
    if (p.empty() || p[0] != '/')
        return false;
    std::size_t end = p.size();
    if (end > 2 && p[end - 1] == '/')
        --end; // "/a/" is "/a"; "//" stays invalid
    bool segment_empty = true;
    for (std::size_t i = 1; i < end; ++i) {
        // Unsigned, because bytes of UTF-8 text above 0x7F could be negative as plain char and
        // would then be refused as control characters.
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '/') {
            if (segment_empty)
                return false;
            segment_empty = true;
            continue;
        }
        segment_empty = false;
        if (c < 0x20 || c == 0x7F)
            return false;
        switch (c) {
        case '\\':
        case '?':
        case '*':
        case '|':
        case '"':
        case '<':
        case '>':
        case ':':
            return false;
        default:
            break;
        }
    }
    // The root has no segments and is let through by its length; otherwise the last segment must
    // hold something, which catches "/a//" after its final slash was dropped.
    return end == 1 || !segment_empty;
}

// A request without a permit, or with null, is not restricted and gets Config. A permit that is
// present but unusable gets None. Never is folded into None because its numeric value lies above
// Config.
PermissionLevel permit_of(const Variant& request) {
    const Variant* permit = request.find("permit");
    if (permit == nullptr || permit->is_null())
        return PermissionLevel::Config;
    if (!permit->is_string())
        return PermissionLevel::None;
    PermissionLevel level = parse_dsa_permission(permit->get_string());
    return level == PermissionLevel::Never ? PermissionLevel::None : level;
}

// Levels are compared by number, so Write (3) covers Read (2) but not Config (4). Something that
// needs Never is refused to everyone, Config included.
bool permits(PermissionLevel permit, PermissionLevel needed) {
    // Holding "never" (what an unknown permission word parses to) grants nothing.
    return needed != PermissionLevel::Never && permit != PermissionLevel::Never &&
           static_cast<int>(permit) >= static_cast<int>(needed);
}

// An empty type means success and leaves out the error map; msg is then ignored too.
Variant closed_response(std::int64_t rid, const std::string& type, const std::string& msg) {
    Variant r = Variant::new_map();
    r["rid"] = rid;
    r["stream"] = "closed";
    if (!type.empty()) {
        Variant error = Variant::new_map();
        error["type"] = type;
        if (!msg.empty())
            error["msg"] = msg;
        r["error"] = std::move(error);
    }
    return r;
}

// The first line of a kind is logged at once, repeats within interval_ are only counted, and the
// next one after it carries the count. With a 10 s interval and calls at 0, 3, 7 and 12 s, lines
// appear at 0 and 12, the latter mentioning 2 more. If no later call comes, the count goes
// unreported. Entries are not removed here, so `kind` should come from a small fixed set, with
// varying details in `text`.
void LogLimiter::log(int level, const std::string& kind, const std::string& text) {
    if (!will_log(level))
        return;
    auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = entries_.try_emplace(kind);
    Entry& e = it->second;
    // The interval runs from the last line logged, not the last attempt, so a steady stream of
    // repeats still gets a line through.
    if (!fresh && now - e.last < interval_) {
        ++e.held_back;
        return;
    }
    std::string line = text;
    if (e.held_back > 0)
        line += " (" + std::to_string(e.held_back) + " more like it not logged)";
    e.last = now;
    e.held_back = 0;
    log_message_internal(level, line);
}

// Replacing control characters keeps a line break in foreign text from splitting a log line. `max`
// counts bytes before the dots are added: "abcdef" with 4 gives "abcd...".
std::string excerpt(const std::string& text, std::size_t max) {
    std::string out = text.substr(0, max);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    if (text.size() > max)
        out += "...";
    return out;
}

} // namespace tervik::pellum_sdk::dsa
