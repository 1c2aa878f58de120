#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A small worker for password checks (PBKDF2 costs milliseconds per CONNECT): keeps them off
// the SDK executor and the endpoints' I/O thread. The queue is bounded; a full queue refuses
// the job at once, so a CONNECT burst costs memory and time only up to the bound.
//
// The thread starts with the first job. The destructor drops the jobs still queued (outside the
// lock), lets the running one finish and joins. The last owner may let go on the worker thread
// itself (a finished job can hold the last reference to a session that holds this worker): the
// thread is then detached and ends by itself, touching only the state it shares.
class PasswordCheckWorker {
  public:
    using Job = std::function<void()>;

    static constexpr std::size_t DEFAULT_QUEUE_CAPACITY = 256;

    explicit PasswordCheckWorker(std::size_t queue_capacity = DEFAULT_QUEUE_CAPACITY);
    ~PasswordCheckWorker();
    PasswordCheckWorker(const PasswordCheckWorker&) = delete;
    PasswordCheckWorker& operator=(const PasswordCheckWorker&) = delete;

    // False (and `job` left untouched) when the queue is full or the worker is stopping.
    bool try_submit(Job& job);
    // Refuses new jobs and drops the queued ones (destroyed here, outside the lock); the running
    // one finishes. The destructor does this too.
    void stop();

  private:
    struct State {
        explicit State(std::size_t capacity_) : capacity(capacity_) {}
        const std::size_t capacity;
        std::mutex mutex; // guards the fields below; a leaf: no other lock is taken under it
        std::condition_variable wake;
        std::deque<Job> queue;
        bool stopping = false;
    };

    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state;
    std::mutex thread_mutex; // guards `thread`; taken before State::mutex
    std::thread thread;
};
