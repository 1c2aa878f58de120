/*
 * Admits log lines in fixed windows, each opened by the first call after the previous one ran out.
 */
#include "rate_limited_log.h"

RateLimitedLog::RateLimitedLog(std::size_t burst_, Clock::duration window_)
    : burst(burst_), window(window_) {}

bool RateLimitedLog::allow(std::size_t& suppressed) { return allow(suppressed, Clock::now()); }

bool RateLimitedLog::allow(std::size_t& suppressed, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex);
    if (written == 0 || now - window_start >= window) {
        window_start = now;
        written = 0;
    }
    if (written >= burst) {
        ++held_back;
        return false;
    }
    ++written;
    // The count survives window changes and is cleared only once a caller receives it.
    suppressed = held_back;
    held_back = 0;
    return true;
}
