/*
 * Exercises a bounded job queue served by a background thread: order, refusal, shutdown and
 * release from within a job. Promises and futures steer the timing instead of sleeps; a job that
 * waits keeps the thread busy, so the state at each check is known.
 */
#include "password_check_worker.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>

namespace {

TEST(PasswordCheckWorker, RunsJobsInOrderAndRefusesBeyondItsQueue) {
    // The limit counts waiting jobs, not the running one: the blocker and two more are accepted,
    // the next is refused.
    auto worker = std::make_unique<PasswordCheckWorker>(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    PasswordCheckWorker::Job blocker = [&started, released] {
        started.set_value();
        released.wait();
    };
    ASSERT_TRUE(worker->try_submit(blocker));
    // Until the blocker has left the queue it could still take one of the two places, and the
    // second job might be refused.
    started.get_future().wait();

    // Needs no lock: the jobs append on the worker thread, and waiting for last orders those
    // writes before the read.
    std::vector<int> order;
    std::promise<void> last;
    PasswordCheckWorker::Job one = [&order] { order.push_back(1); };
    PasswordCheckWorker::Job two = [&order, &last] {
        order.push_back(2);
        last.set_value();
    };
    PasswordCheckWorker::Job three = [] { FAIL() << "ran beyond the queue"; };
    ASSERT_TRUE(worker->try_submit(one));
    ASSERT_TRUE(worker->try_submit(two));
    EXPECT_FALSE(worker->try_submit(three));
    EXPECT_TRUE(static_cast<bool>(three)) << "a refused job stays with the caller";
    release.set_value();
    last.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(PasswordCheckWorker, DestructionDropsQueuedJobsAndJoins) {
    auto worker = std::make_unique<PasswordCheckWorker>(4);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    PasswordCheckWorker::Job blocker = [&started, released] {
        started.set_value();
        released.wait();
    };
    ASSERT_TRUE(worker->try_submit(blocker));
    started.get_future().wait();
    auto dropped = std::make_shared<int>(0);
    PasswordCheckWorker::Job queued = [dropped] { *dropped = 1; };
    ASSERT_TRUE(worker->try_submit(queued));
    // The blocker is still waiting for release here, so stop must return without waiting for the
    // running job.
    worker->stop(); // the queued job is dropped at once
    // A count of one shows that the queue has destroyed its job and that submitting moved the
    // closure out of queued.
    EXPECT_EQ(dropped.use_count(), 1);
    PasswordCheckWorker::Job late = [] {};
    EXPECT_FALSE(worker->try_submit(late));
    // The reset below blocks this thread until the blocker ends, so the release has to come from
    // another one.
    std::thread releaser([&release] { release.set_value(); });
    worker.reset(); // waits for the running job
    releaser.join();
    EXPECT_EQ(*dropped, 0);
    EXPECT_EQ(dropped.use_count(), 1);
}

// The last owner lets go on the worker thread (a job held the last reference).
TEST(PasswordCheckWorker, LastReferenceDroppedByItsOwnJob) {
    struct Holder {
        std::shared_ptr<PasswordCheckWorker> worker;
        std::promise<void> gone;
        ~Holder() {
            // Runs the worker's destructor on its own thread, where a plain join would be a
            // self-join. The promise is set afterwards, so it also proves that the destructor
            // returned.
            worker.reset();
            gone.set_value();
        }
    };
    auto holder = std::make_shared<Holder>();
    // Fetched early because the promise dies with the holder.
    std::future<void> gone = holder->gone.get_future();
    holder->worker = std::make_shared<PasswordCheckWorker>();
    auto worker = holder->worker;
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    PasswordCheckWorker::Job job = [holder, going]() mutable {
        going.wait();
        holder.reset();
    };
    holder.reset();
    ASSERT_TRUE(worker->try_submit(job));
    worker.reset(); // now only the job holds the worker
    go.set_value();
    EXPECT_EQ(gone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

} // namespace
