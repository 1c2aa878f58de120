#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

// Lets at most `burst` lines through per `window`; the rest are counted. A client that fails
// on purpose (password guessing, flooding new client ids) cannot flood the log this way.
class RateLimitedLog {
  public:
    using Clock = std::chrono::steady_clock;

    RateLimitedLog(std::size_t burst, Clock::duration window);

    // True when a line may be written now; `suppressed` then receives how many lines were held
    // back since the last one that was written.
    bool allow(std::size_t& suppressed);
    bool allow(std::size_t& suppressed, Clock::time_point now);

  private:
    const std::size_t burst;
    const Clock::duration window;
    std::mutex mutex; // guards the fields below; a leaf lock
    Clock::time_point window_start{};
    std::size_t written = 0;
    std::size_t held_back = 0;
};
