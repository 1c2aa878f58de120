#include "heap_trimmer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t MiB = 1u << 20;

} // namespace

// Each row is a run of resident sizes (MiB) and whether each reading trims; a trim reports the
// size it left (`after`). A burst trims at the first quiet reading after it, only when it grew the
// process enough since the last trim, and once more two quiet readings later (what other threads
// freed meanwhile); a steady process never trims.
TEST(HeapTrimmerTest, TrimsAfterEachBurstAndNeverUnderSteadyUse) {
    struct Step {
        std::size_t resident;
        bool trims;
        std::size_t after = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"storm, then quiet: one trim and one follow-up",
         {{20, false}, {20, false}, {60, false}, {90, false}, {90, true, 70}, {70, false},
          {70, true, 60}, {60, false}, {60, false}, {60, false}}},
        {"busy again before the follow-up",
         {{20, false}, {60, false}, {60, true, 50}, {50, false}, {53, false}, {53, false},
          {53, false}, {53, true, 52}, {52, false}}},
        {"small burst", {{20, false}, {25, false}, {25, false}, {25, false}}},
        {"steady within the band", {{64, false}, {65, false}, {64, false}, {65, false}}},
        {"two storms", {{10, false}, {40, false}, {40, true, 30}, {70, false}, {70, true, 50}}},
        {"regrowth below the last trim's size plus the minimum",
         {{10, false}, {40, false}, {40, true, 30}, {36, false}, {36, false}}},
    };
    HeapTrimmer::Options options;
    options.min_growth = 8 * MiB;
    options.quiet_band = 1 * MiB;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        HeapTrimmer trimmer(io, options);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& s = c.steps[i];
            EXPECT_EQ(trimmer.observe(s.resident * MiB), s.trims);
            if (s.trims) {
                trimmer.trimmed(s.after * MiB);
            }
        }
    }
}

// The resident size comes from the system: touching 32 MiB shows.
TEST(HeapTrimmerTest, ReadsTheResidentSize) {
    const std::size_t before = HeapTrimmer::read_resident();
    ASSERT_GT(before, 0u);
    std::vector<char> block(32 * MiB);
    std::memset(block.data(), 1, block.size());
    EXPECT_GE(HeapTrimmer::read_resident(), before + 24 * MiB);
}
