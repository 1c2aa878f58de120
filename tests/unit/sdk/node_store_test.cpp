#include "node_store.h"
#include "sdk_test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

using tervik::pellum_sdk::BackgroundFileWriter;

namespace {

std::string read_text(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// Timed saves go to the writer thread, an action's save is written at once: the file always ends
// with the newest text (an older text still waiting never overwrites a later synchronous one),
// what waits at destruction is written, and failures are reported, not thrown.
TEST(BackgroundFileWriter, NewestTextWinsAndNothingWaitingIsLost) {
    sdk_test::TempDir dir;
    const std::string file = dir.file("nodes.json");
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    auto report = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failures_mutex);
        failures.push_back(what);
    };
    {
        BackgroundFileWriter writer(file, report);
        for (int i = 0; i < 200; ++i) {
            writer.submit("timed " + std::to_string(i));
            if (i % 50 == 49) {
                writer.write_now("answer " + std::to_string(i));
                EXPECT_EQ(read_text(file), "answer " + std::to_string(i));
            }
        }
        writer.submit("last");
    }
    EXPECT_EQ(read_text(file), "last");
    EXPECT_TRUE(failures.empty());

    BackgroundFileWriter nowhere(dir.file("missing/nodes.json"), report);
    nowhere.write_now("x");
    std::lock_guard<std::mutex> lock(failures_mutex);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("missing"), std::string::npos) << failures[0];
}
