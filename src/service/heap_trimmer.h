#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

// Returns freed heap memory to the kernel once a burst of allocations has calmed down.
//
// A connect storm (thousands of new clients in a few seconds) allocates a lot of short-lived
// memory: answers to node creations, the text of the nodes file, per-connection buffers. glibc
// keeps what is freed in its arenas, so the process would keep that peak resident for good.
// Every `interval` a timer on the event loop reads the resident size (/proc/self/statm: one
// small read, no walk of the heap; mallinfo2 walks every free chunk and can take tens of
// milliseconds on a fragmented heap). When it moved by more than a small band since the last
// reading, the process is busy; the first reading after a busy stretch that finds it quiet
// again calls malloc_trim(0) if the resident size grew by at least `min_growth` since the last
// trim, and once more after two further quiet readings (what other threads freed after the
// burst). A steady load never trims; a burst trims twice after it ends. Runs on one loop only
// (not thread-safe).
class HeapTrimmer {
  public:
    struct Options {
        std::chrono::milliseconds interval{std::chrono::seconds(3)};
        std::size_t min_growth = 8u << 20;
        std::size_t quiet_band = 1u << 20; // at least this, or 1/64 of the resident size
    };

    HeapTrimmer(boost::asio::io_context& io_context, Options options);
    ~HeapTrimmer();
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

    void start();

    // The decision for one reading of the resident size, without the system: true when a trim
    // is due now. Kept apart so that it can be checked with made-up readings.
    bool observe(std::size_t resident);
    // Tells the decision the resident size right after a trim.
    void trimmed(std::size_t resident);

    // The process's resident size in bytes (0 if unknown).
    static std::size_t read_resident();

  private:
    void schedule();
    void tick();

    Options options;
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool have_last = false;
    bool busy = false;
    std::size_t last = 0;
    std::size_t trimmed_at = 0; // resident size after the last trim (or at the first reading)
    bool follow_up = false;           // a burst's trim is to be followed by one more
    std::size_t quiet_after_trim = 0; // quiet readings since then
};
