/*
 * Runs submitted jobs one after another on a single thread, which starts with the first accepted
 * job. Queue, stop flag and wake-up live in a State that the thread co-owns, so it can outlive the
 * worker object. Stopping is final: waiting jobs are dropped and a running one finishes.
 */
#include "password_check_worker.h"

#include "diagnostics.h"

#include <utility>

PasswordCheckWorker::PasswordCheckWorker(std::size_t queue_capacity)
    : state(std::make_shared<State>(queue_capacity)) {}

PasswordCheckWorker::~PasswordCheckWorker() {
    stop();
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (thread.joinable()) {
        // A job may hold the last reference to this object, so the destructor can run on the
        // worker thread, which cannot join itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void PasswordCheckWorker::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
        dropped.swap(state->queue);
    }
    state->wake.notify_all();
    // `dropped` goes here, outside the lock: the jobs' captured answers are destroyed.
}

bool PasswordCheckWorker::try_submit(Job& job) {
    std::lock_guard<std::mutex> thread_lock(thread_mutex);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Refused before the move, so the caller still holds its job. The running job is not
        // counted.
        if (state->stopping || state->queue.size() >= state->capacity) {
            return false;
        }
        state->queue.push_back(std::move(job));
    }
    if (!thread.joinable()) {
        thread = std::thread([s = state] { run(s); });
    }
    state->wake.notify_one();
    return true;
}

void PasswordCheckWorker::run(const std::shared_ptr<State>& state) {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            // Tested before the queue, so no further job starts after a stop.
            if (state->stopping) {
                return;
            }
            job = std::move(state->queue.front());
            state->queue.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "password check failed: " << e);
        }
    }
}
