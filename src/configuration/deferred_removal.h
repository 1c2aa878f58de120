#pragma once

#include <functional>
#include <mutex>

namespace nodes::configuration {

// Removal of an item that must wait until the item's own sub-operations have all reported (a
// connector whose mapping additions are still running). The removal runs once, on the thread
// that supplies the second of request() and release(), outside the lock.
class DeferredRemoval {
  public:
    explicit DeferredRemoval(std::function<void()> removal);
    DeferredRemoval(const DeferredRemoval&) = delete;
    DeferredRemoval& operator=(const DeferredRemoval&) = delete;

    // The item is to be removed.
    void request();
    // Nothing of the item is running any more.
    void release();

  private:
    void run_if_due(bool requested_now, bool released_now);

    std::function<void()> removal;
    std::mutex mutex; // guards the flags; a leaf lock, nothing is called under it
    bool requested = false;
    bool released = false;
    bool done = false;
};

} // namespace nodes::configuration
