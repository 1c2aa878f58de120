/*
 * Tests which publishes a ForwardQueue keeps or counts as dropped under its message and byte
 * limits, and how its contents get to a file and back. The limit tests push and compare
 * snapshot(). The file tests work in a fresh TempDir; some wait with eventually() for the
 * listener's report from the writer thread, then look at the file or open a second queue on it.
 * State that a listener writes to is atomic and declared before the queue, so that it outlives it.
 */
#include "forward_queue.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "fq-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor. A queue
    // on this directory has to be declared after it, so that the queue's last write comes before
    // the removal.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::vector<std::string> topics_payloads(const std::deque<QueuedPublish>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.topic + "=" + e.payload);
    }
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls `predicate` until it holds or 10 s pass.
template <typename P> bool eventually(P predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Push {
    const char* topic;
    const char* payload;
    int qos;
};

// The limits are given as messages, then bytes. The held list runs from oldest to newest, and the
// dropped count leaves out QoS 0 values that a newer one replaced.
struct LimitCase {
    const char* name;
    ForwardQueueLimits limits;
    std::vector<Push> pushes;
    std::vector<std::string> held;
    std::uint64_t dropped;
};

TEST(ForwardQueue, OrderQos0ReplacementAndLimits) {
    // In the second row a=2 removes a=1 and goes to the end behind b=1, c=1 follows, and a=3
    // removes a=2, which leaves b=1, c=1, a=3. In the byte limit row each entry takes 1 + 2 = 3
    // bytes, so two fill the limit of 6 and the third pushes out a=11. In the row after it the
    // second publish needs 1 + 8 = 9 bytes against a limit of 4, so it goes and a=1 stays.
    const std::vector<LimitCase> cases = {
        {"qos 1 keeps every value in order",
         {10, 1000},
         {{"a", "1", 1}, {"b", "1", 2}, {"a", "2", 1}},
         {"a=1", "b=1", "a=2"},
         0},
        {"qos 0 keeps the newest value of a topic, at the end",
         {10, 1000},
         {{"a", "1", 0}, {"b", "1", 1}, {"a", "2", 0}, {"c", "1", 0}, {"a", "3", 0}},
         {"b=1", "c=1", "a=3"},
         0},
        {"message limit drops the oldest",
         {2, 1000},
         {{"a", "1", 1}, {"a", "2", 1}, {"a", "3", 1}, {"a", "4", 1}},
         {"a=3", "a=4"},
         2},
        {"byte limit drops the oldest (topic plus payload bytes)",
         {100, 6},
         {{"a", "11", 1}, {"a", "22", 1}, {"a", "33", 1}},
         {"a=22", "a=33"},
         1},
        {"a publish larger than the byte limit is dropped itself",
         {100, 4},
         {{"a", "1", 1}, {"a", "too long", 1}},
         {"a=1"},
         1},
        {"limit 0 holds nothing", {0, 1000}, {{"a", "1", 1}, {"a", "2", 0}}, {}, 2},
    };
    for (const auto& c : cases) {
        ForwardQueue queue("", c.limits, "/c");
        std::uint64_t reported = 0;
        for (const auto& p : c.pushes) {
            // push() returns how many publishes this one call cost, so the sum has to match the
            // running total in dropped().
            reported += queue.push(QueuedPublish{p.topic, p.payload, p.qos, false});
        }
        EXPECT_EQ(topics_payloads(queue.snapshot()), c.held) << c.name;
        EXPECT_EQ(queue.dropped(), c.dropped) << c.name;
        EXPECT_EQ(reported, c.dropped) << c.name;
        // Recounting from the entries catches a byte total that was not reduced when an entry was
        // replaced or dropped.
        std::uint64_t bytes = 0;
        for (const auto& e : queue.snapshot()) {
            bytes += e.size();
        }
        EXPECT_EQ(queue.bytes(), bytes) << c.name;
    }
}

// The retained 3 takes out the retained 1 but not the plain 2, so 2 becomes the oldest entry.
// Matching on the topic alone would leave only 3.
TEST(ForwardQueue, QoS0RetainedAndPlainValuesOfOneTopicAreKeptApart) {
    ForwardQueue queue("", {}, "/c");
    queue.push({"a", "1", 0, true});
    queue.push({"a", "2", 0, false});
    queue.push({"a", "3", 0, true});
    const auto held = queue.snapshot();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0], (QueuedPublish{"a", "2", 0, false}));
    EXPECT_EQ(held[1], (QueuedPublish{"a", "3", 0, true}));
}

// What was pushed is in the file once the listener reports it, and a new queue on the file
// (a restarted link) holds the same publishes and dropped count, bytes unchanged.
TEST(ForwardQueue, SurvivesARestart) {
    TempDir dir;
    const fs::path file = dir.path / "sub" / "forward-queue";
    // The explicit length is needed because the literal starts with a zero byte, where a C string
    // would end.
    const std::string binary("\0\xff\n", 3);
    std::atomic<std::uint64_t> seen_held{0};
    {
        ForwardQueue queue(file.string(), {3, 1000}, "/c",
                           [&](std::uint64_t held, std::uint64_t) { seen_held = held; });
        for (int i = 0; i < 5; ++i) {
            // With room for 3, t/0 and t/1 are dropped and t/2 to t/4 stay, with QoS 2, 0 and 1;
            // only the last is retained.
            queue.push({"t/" + std::to_string(i), binary + std::to_string(i), i % 3, i == 4});
        }
        // Three are held from the third push on, so this may be met before all five are in the
        // file. Destroying the queue at the end of the block gets the rest written.
        ASSERT_TRUE(eventually([&] { return seen_held == 3; }));
        ASSERT_TRUE(fs::exists(file));
    }
    ForwardQueue again(file.string(), {3, 1000}, "/c");
    const auto held = again.snapshot();
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0], (QueuedPublish{"t/2", binary + "2", 2, false}));
    EXPECT_EQ(held[2], (QueuedPublish{"t/4", binary + "4", 1, true}));
    EXPECT_EQ(again.dropped(), 2u);
}

TEST(ForwardQueue, LowerLimitsOnReloadDropTheOldest) {
    TempDir dir;
    const fs::path file = dir.path / "forward-queue";
    {
        ForwardQueue queue(file.string(), {10, 1000}, "/c");
        for (int i = 0; i < 5; ++i) {
            queue.push({"t", std::to_string(i), 1, false});
        }
    } // the destructor writes what is pending
    // Five entries are loaded under a limit of 2, so 0, 1 and 2 go and are counted as dropped.
    ForwardQueue smaller(file.string(), {2, 1000}, "/c");
    EXPECT_EQ(topics_payloads(smaller.snapshot()), (std::vector<std::string>{"t=3", "t=4"}));
    EXPECT_EQ(smaller.dropped(), 3u);
}

// A file that does not check out (torn, flipped bit, foreign) is set aside, never trusted; the
// queue starts empty and works.
TEST(ForwardQueue, DamagedFileIsSetAsideAndTheQueueStartsEmpty) {
    std::string good = ForwardQueue::encode({{"t", "v1", 1, false}, {"u", "v2", 0, true}}, 7);
    std::string flipped = good;
    flipped[20] = static_cast<char>(flipped[20] ^ 0x01);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"truncated", good.substr(0, good.size() - 3)},
        {"flipped bit", flipped},
        {"empty", ""},
        {"foreign", "{\"not\": \"a queue\"}"},
        {"huge length", std::string("MQFQ\1\0\0\0", 8) + std::string(8, '\0') +
                            std::string("\1\0\0\0\xff\xff\xff\x7f", 8) + "abcd"},
    };
    for (const auto& [name, bytes] : cases) {
        TempDir dir;
        const fs::path file = dir.path / "forward-queue";
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the queue opens it.
        std::ofstream(file, std::ios::binary) << bytes;
        ForwardQueue queue(file.string(), {}, "/c");
        EXPECT_TRUE(queue.empty()) << name;
        EXPECT_EQ(queue.dropped(), 0u) << name;
        bool aside = false;
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            aside =
                aside || entry.path().filename().string().rfind("forward-queue.corrupt-", 0) == 0;
        }
        EXPECT_TRUE(aside) << name;
        queue.push({"t", "x", 1, false});
        EXPECT_EQ(queue.size(), 1u) << name;
    }

    // The undamaged bytes decode to both entries and the count of 7, so the truncated and flipped
    // cases fail through their damage and not through a bad encoding.
    std::deque<QueuedPublish> entries;
    std::uint64_t dropped = 0;
    ForwardQueue::decode(good, entries, dropped);
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(dropped, 7u);
}

TEST(ForwardQueue, DiscardDeletesTheFileForGood) {
    TempDir dir;
    const fs::path file = dir.path / "forward-queue";
    std::atomic<std::uint64_t> seen{0};
    ForwardQueue queue(file.string(), {}, "/c",
                       [&](std::uint64_t held, std::uint64_t) { seen = held; });
    queue.push({"t", "1", 1, false});
    // Without this wait the file might not exist yet, and its absence after discard() would prove
    // nothing.
    ASSERT_TRUE(eventually([&] { return seen == 1 && fs::exists(file); }));
    queue.discard();
    EXPECT_FALSE(fs::exists(file));
    queue.push({"t", "2", 1, false}); // memory only from now on
    // discard() gives up the file but not the entries: the first publish is still held and the
    // second joins it.
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_FALSE(fs::exists(file));
}

// The writer keeps up with a producer and the file always holds a readable queue: every
// snapshot taken while pushes go on decodes. The figures the listener reports are those of the
// file at that moment (the writer is the only one writing, and the listener runs on it).
TEST(ForwardQueue, FileIsAlwaysReadableWhileWritten) {
    TempDir dir;
    const fs::path file = dir.path / "forward-queue";
    std::atomic<int> mismatches{0};
    std::atomic<int> reports{0};
    // An entry takes at most 1 + 4 = 5 bytes, so 50 of them need 250 and only the message limit
    // takes effect.
    ForwardQueue queue(file.string(), {50, 100000}, "/c",
                       [&](std::uint64_t held, std::uint64_t dropped) {
                           std::deque<QueuedPublish> on_disk;
                           std::uint64_t dropped_on_disk = 0;
                           if (!fs::exists(file)) {
                               return; // the first report, before anything was pushed
                           }
                           ForwardQueue::decode(read_file(file), on_disk, dropped_on_disk);
                           if (on_disk.size() != held || dropped_on_disk != dropped) {
                               ++mismatches;
                           }
                           ++reports;
                       });
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) {
            queue.push({"t", std::to_string(i), 1, false});
        }
        done = true;
    });
    int checked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop goes on after the producer is done until one read was made, since 2000 pushes can
    // be over before the file first appears.
    while ((!done || checked == 0) && std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(file)) {
            std::deque<QueuedPublish> entries;
            std::uint64_t dropped = 0;
            // decode() throws on bytes that do not check out, so a file seen half written would
            // fail here.
            EXPECT_NO_THROW(ForwardQueue::decode(read_file(file), entries, dropped));
            ++checked;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    producer.join();
    EXPECT_GT(checked, 0);
    ASSERT_TRUE(eventually([&] { return reports > 0; }));
    EXPECT_EQ(mismatches, 0);
}

} // namespace
