#include "heap_trimmer.h"

#include "diagnostics.h"

#include <algorithm>
#include <malloc.h>

HeapTrimmer::HeapTrimmer(boost::asio::io_context& io_context, Options options_)
    : options(options_), timer(std::make_shared<boost::asio::steady_timer>(io_context)) {}

HeapTrimmer::~HeapTrimmer() { timer->cancel(); }

void HeapTrimmer::start() { schedule(); }

void HeapTrimmer::schedule() {
    timer->expires_after(options.interval);
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    timer->async_wait([this, weak](const boost::system::error_code& ec) {
        // The timer lives as long as this object; a cancelled wait never touches it.
        if (ec || weak.expired()) {
            return;
        }
        tick();
        schedule();
    });
}

HeapTrimmer::Reading HeapTrimmer::read_allocator() {
    const struct mallinfo2 info = ::mallinfo2();
    return Reading{info.uordblks + info.hblkhd, info.fordblks};
}

bool HeapTrimmer::observe(const Reading& reading) {
    const std::size_t band = std::max(options.quiet_band, reading.in_use / 64);
    const std::size_t moved = reading.in_use > last_in_use ? reading.in_use - last_in_use
                                                           : last_in_use - reading.in_use;
    const bool first = !have_last;
    have_last = true;
    last_in_use = reading.in_use;
    if (first) {
        busy = true; // start-up is a burst of its own
        return false;
    }
    if (moved > band) {
        busy = true;
        return false;
    }
    if (!busy) {
        return false;
    }
    busy = false;
    return reading.free >= options.min_free;
}

void HeapTrimmer::tick() {
    const Reading before = read_allocator();
    if (!observe(before)) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    ::malloc_trim(0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    ++trim_count;
    LOG_LINE(4, std::error_code(),
             "heap trimmed after a burst: " << (before.free >> 10) << " KiB free in the arenas, "
                                            << (before.in_use >> 10) << " KiB in use, took "
                                            << took.count() << " us");
}
