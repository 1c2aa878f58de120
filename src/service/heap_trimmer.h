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
// keeps what is freed in its arenas, so the process keeps that peak as resident memory for good.
// Every `interval` a timer on the event loop reads the allocator's counters (mallinfo2: no
// per-event cost). When the bytes in use moved by more than a small band since the last reading,
// the heap is busy; the first reading after a busy stretch that finds it quiet again calls
// malloc_trim(0) if at least `min_free` bytes lie free in the arenas. A steady load never
// trims; a burst trims once after it ends. Runs on one loop only (not thread-safe).
class HeapTrimmer {
  public:
    struct Reading {
        std::size_t in_use = 0; // bytes handed out (arenas and mmapped chunks)
        std::size_t free = 0;   // bytes free inside the arenas
    };
    struct Options {
        std::chrono::milliseconds interval{std::chrono::seconds(3)};
        std::size_t min_free = 8u << 20;
        std::size_t quiet_band = 1u << 20; // at least this, or 1/64 of the bytes in use
    };

    HeapTrimmer(boost::asio::io_context& io_context, Options options);
    ~HeapTrimmer();
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

    void start();

    // The decision of one reading, without the allocator: true when a trim is due now. Kept
    // apart so that it can be checked with made-up readings.
    bool observe(const Reading& reading);

    static Reading read_allocator();
    std::size_t trims() const { return trim_count; }

  private:
    void schedule();
    void tick();

    Options options;
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool have_last = false;
    bool busy = false;
    std::size_t last_in_use = 0;
    std::size_t trim_count = 0;
};
