/*
 * Both entry points feed one function that collects the two conditions as sticky flags, so their
 * order does not matter and repeated calls change nothing.
 */
#include "deferred_removal.h"

#include "diagnostics.h"

#include <utility>

namespace nodes::configuration {

DeferredRemoval::DeferredRemoval(std::function<void()> removal_) : removal(std::move(removal_)) {}

void DeferredRemoval::request() { run_if_due(true, false); }

void DeferredRemoval::release() { run_if_due(false, true); }

void DeferredRemoval::run_if_due(bool requested_now, bool released_now) {
    std::function<void()> to_run;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requested = requested || requested_now;
        released = released || released_now;
        if (requested && released && !done) {
            done = true;
            // Moved out under the lock so the removal can run after it is released; to_run stays
            // empty for a call that does not complete the pair.
            to_run = std::move(removal);
        }
    }
    if (!to_run) {
        return;
    }
    try {
        to_run();
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(), "Configuration: removal failed: " << e);
    }
}

} // namespace nodes::configuration
