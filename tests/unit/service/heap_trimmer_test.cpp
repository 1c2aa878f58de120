#include "heap_trimmer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr std::size_t MiB = 1u << 20;

HeapTrimmer::Options options() {
    HeapTrimmer::Options o;
    o.min_free = 8 * MiB;
    o.quiet_band = 1 * MiB;
    return o;
}

} // namespace

// Each row is a run of readings (in use, free, in MiB) and whether each one trims: a burst
// trims once, at the first quiet reading after it, and only with enough free memory; a steady
// heap never trims.
TEST(HeapTrimmerTest, TrimsOnceAfterEachBurstAndNeverUnderSteadyUse) {
    struct Step {
        std::size_t in_use;
        std::size_t free;
        bool trims;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"start-up then quiet", {{20, 10, false}, {20, 10, true}, {20, 10, false}, {20, 10, false}}},
        {"storm, then quiet",
         {{20, 1, false}, {20, 1, false}, {60, 2, false}, {90, 4, false}, {90, 30, true},
          {90, 30, false}}},
        {"clients leave at once", {{90, 1, false}, {90, 1, false}, {30, 60, false}, {30, 60, true}}},
        {"quiet with little free", {{20, 1, false}, {50, 2, false}, {50, 2, false}, {50, 40, false}}},
        {"steady traffic within the band",
         {{64, 20, false}, {64, 20, true}, {64 + 1, 20, false}, {64, 20, false}, {65, 20, false}}},
        {"two bursts", {{10, 0, false}, {40, 0, false}, {40, 20, true}, {80, 20, false},
                        {80, 20, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        HeapTrimmer trimmer(io, options());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& s = c.steps[i];
            EXPECT_EQ(trimmer.observe({s.in_use * MiB, s.free * MiB}), s.trims);
        }
    }
}

// The counters come from the allocator: a freed block shows as free memory, not in use.
TEST(HeapTrimmerTest, ReadsTheAllocator) {
    const auto before = HeapTrimmer::read_allocator();
    std::vector<void*> blocks;
    for (int i = 0; i < 256; ++i) {
        blocks.push_back(std::malloc(1000));
    }
    const auto held = HeapTrimmer::read_allocator();
    EXPECT_GE(held.in_use, before.in_use + 256 * 1000);
    for (void* b : blocks) {
        std::free(b);
    }
    const auto after = HeapTrimmer::read_allocator();
    EXPECT_LT(after.in_use, held.in_use);
}
