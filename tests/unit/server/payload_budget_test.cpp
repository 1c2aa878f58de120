#include "payload_budget.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Reservation = PayloadBudget::Reservation;

// Waiters that keep what they were granted, by name, in the order of the grants.
struct Line {
    explicit Line(PayloadBudget& b) : budget(b) {}

    PayloadBudget& budget;
    std::vector<std::string> order;
    std::map<std::string, Reservation> held;
    std::map<std::string, PayloadBudget::Ticket> tickets;

    // True when reserved at once.
    bool ask(const std::string& name, std::uint64_t bytes) {
        auto now = budget.reserve_or_wait(
            bytes,
            [this, name](Reservation r) {
                order.push_back(name);
                held[name] = std::move(r);
            },
            tickets[name]);
        if (now) {
            held[name] = std::move(*now);
        }
        return now.has_value();
    }
    // Gives a waiter's room back (outside the map: the grants it causes write to it).
    void drop(const std::string& name) {
        Reservation r = std::move(held[name]);
        held.erase(name);
        r.release();
    }
};

TEST(PayloadBudget, ReservationsCountUntilReleasedOnEveryPath) {
    auto counters = std::make_shared<metrics::PayloadBudgetCounters>();
    auto budget = std::make_shared<PayloadBudget>(100, counters);
    auto a = budget->try_reserve(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget->try_reserve(41)); // would pass the limit
    auto b = budget->try_reserve(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(100u, budget->reserved());
    EXPECT_EQ(100u, counters->reserved_bytes.load());
    EXPECT_EQ(100u, counters->limit_bytes.load());

    b->release();
    b->release(); // once only
    EXPECT_EQ(60u, budget->reserved());
    {
        Reservation moved = std::move(*a); // the moved-from one gives nothing back
        a.reset();
        EXPECT_EQ(60u, budget->reserved());
    } // destroyed
    EXPECT_EQ(0u, budget->reserved());

    auto c = budget->try_reserve(30);
    auto d = budget->try_reserve(30);
    *c = std::move(*d); // assignment gives the old room back
    EXPECT_EQ(30u, budget->reserved());
    c.reset();
    EXPECT_EQ(0u, counters->reserved_bytes.load());
    EXPECT_EQ(0u, counters->waits.load());
}

TEST(PayloadBudget, WaitersAreGrantedInArrivalOrderWithoutOvertaking) {
    auto counters = std::make_shared<metrics::PayloadBudgetCounters>();
    auto budget = std::make_shared<PayloadBudget>(100, counters);
    Line line(*budget);
    ASSERT_TRUE(line.ask("a", 70));
    EXPECT_FALSE(line.ask("big", 50));
    // 20 would fit, but the waiter ahead comes first; a try does not jump the line either.
    EXPECT_FALSE(line.ask("small", 20));
    EXPECT_FALSE(budget->try_reserve(1));
    EXPECT_FALSE(budget->has_room(1));
    EXPECT_EQ(2u, budget->waiting());
    EXPECT_EQ(2u, counters->waits.load());

    line.drop("a"); // 0 reserved: both fit now, granted in order
    EXPECT_EQ((std::vector<std::string>{"big", "small"}), line.order);
    EXPECT_EQ(70u, budget->reserved());
    EXPECT_EQ(0u, budget->waiting());

    // A release that makes room for the head only grants the head.
    EXPECT_FALSE(line.ask("c", 60));
    EXPECT_FALSE(line.ask("d", 30));
    line.drop("small"); // 50 reserved: c (60) still does not fit
    EXPECT_EQ(2u, line.order.size());
    line.drop("big"); // 0 reserved: c, then d (90)
    EXPECT_EQ((std::vector<std::string>{"big", "small", "c", "d"}), line.order);
    EXPECT_EQ(90u, budget->reserved());
}

TEST(PayloadBudget, BodyLargerThanTheBudgetPassesAloneWithoutDeadlock) {
    auto budget = std::make_shared<PayloadBudget>(100);
    Line line(*budget);
    ASSERT_TRUE(line.ask("small", 10));
    EXPECT_FALSE(line.ask("huge", 250)); // waits until nothing else is reserved
    EXPECT_FALSE(line.ask("after", 10));
    line.drop("small");
    EXPECT_EQ((std::vector<std::string>{"huge"}), line.order);
    EXPECT_EQ(250u, budget->reserved());
    line.drop("huge");
    EXPECT_EQ((std::vector<std::string>{"huge", "after"}), line.order);

    // With nothing reserved and nobody waiting it is taken at once.
    line.drop("after");
    EXPECT_TRUE(budget->try_reserve(1000));
}

TEST(PayloadBudget, CancelledWaiterUnblocksThoseBehindAndDroppedOnesAreNeverGranted) {
    auto budget = std::make_shared<PayloadBudget>(100);
    Line line(*budget);
    ASSERT_TRUE(line.ask("a", 60));
    EXPECT_FALSE(line.ask("blocked", 80));
    EXPECT_FALSE(line.ask("fits", 30));
    budget->cancel(line.tickets["blocked"]);
    EXPECT_EQ((std::vector<std::string>{"fits"}), line.order);
    EXPECT_EQ(90u, budget->reserved());
    budget->cancel(line.tickets["fits"]); // granted already: nothing happens
    budget->cancel(0);
    EXPECT_EQ(90u, budget->reserved());
    // At shut-down the line is emptied without grants.
    EXPECT_FALSE(line.ask("late", 50));
    budget->drop_waiters();
    EXPECT_EQ(0u, budget->waiting());
    EXPECT_EQ(90u, budget->reserved());
    line.drop("a");
    line.drop("fits");
    EXPECT_EQ(0u, budget->reserved());
    EXPECT_EQ(1u, line.order.size());
}

TEST(PayloadBudget, GrantThatDropsItsReservationPassesTheRoomOn) {
    // A connection closed before its grant arrives drops the reservation inside the grant: the
    // next waiter gets the room, and no lock is held meanwhile.
    auto budget = std::make_shared<PayloadBudget>(100);
    auto first = budget->try_reserve(100);
    PayloadBudget::Ticket t1 = 0;
    PayloadBudget::Ticket t2 = 0;
    std::optional<Reservation> kept;
    EXPECT_FALSE(budget->reserve_or_wait(
        100, [](Reservation) {}, t1));
    EXPECT_FALSE(budget->reserve_or_wait(
        100, [&](Reservation r) { kept = std::move(r); }, t2));
    first.reset();
    ASSERT_TRUE(kept);
    EXPECT_EQ(100u, budget->reserved());
    EXPECT_EQ(0u, budget->waiting());
}

// Releases and grants from several threads at once: every waiter is woken exactly once, the
// budget is never over its limit, and everything is given back at the end.
TEST(PayloadBudget, ConcurrentReservationsNeverLoseAWakeUpNorPassTheLimit) {
    auto budget = std::make_shared<PayloadBudget>(100);
    std::atomic<bool> over{false};
    std::atomic<int> waits{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < 4) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 2000; ++i) {
                // 30 to 89 bytes: any two holders may not fit together.
                const std::uint64_t bytes = 30 + static_cast<std::uint64_t>((i * 7 + t * 13) % 60);
                std::promise<Reservation> granted;
                PayloadBudget::Ticket ticket = 0;
                auto now = budget->reserve_or_wait(
                    bytes, [&granted](Reservation r) { granted.set_value(std::move(r)); }, ticket);
                Reservation held;
                if (now) {
                    held = std::move(*now);
                } else {
                    ++waits;
                    held = granted.get_future().get();
                }
                if (budget->reserved() > budget->limit()) {
                    over = true;
                }
                std::this_thread::yield(); // hold it a little
                held.release();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(over.load());
    EXPECT_GT(waits.load(), 0);
    EXPECT_EQ(0u, budget->reserved());
    EXPECT_EQ(0u, budget->waiting());
}

} // namespace
