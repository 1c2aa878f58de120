/*
 * Trims the glibc heap from a timer that re-arms itself on the event loop. Each tick reads the
 * resident size and feeds it to a small state machine, which compares neighbouring readings and
 * says when a trim is due. The size measured after the trim goes back into that state, so the next
 * decision starts from it.
 */
#include "heap_trimmer.h"

#include "diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <unistd.h>

HeapTrimmer::HeapTrimmer(boost::asio::io_context& io_context, Options options_)
    : options(options_), timer(std::make_shared<boost::asio::steady_timer>(io_context)) {}

HeapTrimmer::~HeapTrimmer() { timer->cancel(); }

void HeapTrimmer::start() { schedule(); }

void HeapTrimmer::schedule() {
    timer->expires_after(options.interval);
    // The handler holds only a weak pointer, because cancel() cannot turn a completion that is
    // already queued into an error; the expired pointer then stops it before it uses this object.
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

std::size_t HeapTrimmer::read_resident() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    if (read != 2) {
        return 0;
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool HeapTrimmer::observe(std::size_t resident) {
    // With the default 1 MiB floor, a 256 MiB process has a band of 4 MiB; up to 64 MiB the floor
    // decides.
    const std::size_t band = std::max(options.quiet_band, resident / 64);
    const std::size_t moved = resident > last ? resident - last : last - resident;
    const bool first = !have_last;
    have_last = true;
    last = resident;
    if (first) {
        trimmed_at = resident;
        return false;
    }
    if (moved > band) {
        busy = true;
        quiet_after_trim = 0;
        return false;
    }
    if (!busy) {
        // Threads that worked for the burst (the stores' file writers) free their memory after
        // it, without moving the resident size: once the process has been quiet for two
        // readings after a burst's trim, one more trim returns that too.
        if (follow_up && ++quiet_after_trim >= 2) {
            follow_up = false;
            return true;
        }
        return false;
    }
    busy = false;
    // trimmed_at stays as it is here, so small bursts add up: after a trim at 100 MiB, one
    // settling at 105 is skipped and the next at 109 trims.
    if (resident < trimmed_at + options.min_growth) {
        return false;
    }
    follow_up = true;
    quiet_after_trim = 0;
    return true;
}

// Moving `last` too keeps the drop made by the trim from counting as new activity at the next
// reading.
void HeapTrimmer::trimmed(std::size_t resident) {
    trimmed_at = resident;
    last = resident;
}

void HeapTrimmer::tick() {
    const std::size_t before = read_resident();
    if (before == 0 || !observe(before)) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    ::malloc_trim(0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const std::size_t after = read_resident();
    trimmed(after);
    LOG_LINE(4, std::error_code(),
             "heap trimmed after a burst: resident " << (before >> 10) << " KiB before, "
                                                      << (after >> 10) << " KiB after, took "
                                                      << took.count() << " us");
}
