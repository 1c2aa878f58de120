#include "password_check_worker.h"

#include "diagnostics.h"

#include <utility>

PasswordCheckWorker::PasswordCheckWorker(std::size_t queue_capacity) : capacity(queue_capacity) {}

PasswordCheckWorker::~PasswordCheckWorker() {
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        dropped.swap(queue);
    }
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    // `dropped` goes here, outside the lock: the jobs' captured answers run their destructors.
}

bool PasswordCheckWorker::try_submit(Job& job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || queue.size() >= capacity) {
            return false;
        }
        queue.push_back(std::move(job));
        if (!thread.joinable()) {
            thread = std::thread([this] { run(); });
        }
    }
    wake.notify_one();
    return true;
}

void PasswordCheckWorker::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (stopping) {
                return;
            }
            job = std::move(queue.front());
            queue.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(), "password check failed: " << e);
        }
    }
}
