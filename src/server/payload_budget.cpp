/*
 * Accounts for payload bytes with one counter and a first-come line of waiters, both behind one
 * mutex. Room is taken under the lock, either for the caller directly or by grant_locked() on a
 * waiter's behalf, and travels in a Reservation whose release leads to give_back(), which may
 * serve the line. Grants run and removed waiters are destroyed only after the lock is released,
 * because either may end a Reservation and so enter the budget again.
 */
#include "payload_budget.h"

#include <algorithm>
#include <utility>

PayloadBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget(std::move(other.budget)), size(std::exchange(other.size, 0)) {}

PayloadBudget::Reservation& PayloadBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // Room already held goes back before the other reservation is taken over; without this its
        // bytes would stay counted.
        release();
        budget = std::move(other.budget);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

void PayloadBudget::Reservation::release() noexcept {
    // The local pointer keeps the budget alive through give_back() even if it is the last
    // reference, and the emptied `budget` turns a second release into a no-op.
    if (auto owner = std::move(budget)) {
        owner->give_back(std::exchange(size, 0));
    }
}

std::uint64_t PayloadBudget::Reservation::detach() noexcept {
    // With `budget` null the destructor gives nothing back, so the bytes stay counted until
    // adopt() wraps them again.
    budget.reset();
    return std::exchange(size, 0);
}

PayloadBudget::PayloadBudget(std::uint64_t limit,
                             std::shared_ptr<metrics::PayloadBudgetCounters> counters_)
    : max_bytes(limit == 0 ? 1 : limit), counters(std::move(counters_)) {
    if (counters) {
        counters->limit_bytes.store(max_bytes, std::memory_order_relaxed);
    }
}

void PayloadBudget::take_locked(std::uint64_t bytes) noexcept {
    reserved_bytes += bytes;
    if (counters) {
        counters->reserved_bytes.store(reserved_bytes, std::memory_order_relaxed);
    }
}

std::optional<PayloadBudget::Reservation> PayloadBudget::try_reserve(std::uint64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!line.empty() || !fits_locked(bytes)) {
            return std::nullopt;
        }
        take_locked(bytes);
    }
    return Reservation(shared_from_this(), bytes);
}

std::optional<PayloadBudget::Reservation>
PayloadBudget::reserve_or_wait(std::uint64_t bytes, Grant grant, Ticket& ticket) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!line.empty() || !fits_locked(bytes)) {
            // Assigned under the lock, so `ticket` is written before another thread can grant this
            // waiter.
            ticket = next_ticket++;
            line.push_back(Waiter{ticket, bytes, std::move(grant)});
            if (counters) {
                metrics::add(counters->waits);
            }
            return std::nullopt;
        }
        take_locked(bytes);
    }
    ticket = 0;
    return Reservation(shared_from_this(), bytes);
}

void PayloadBudget::cancel(Ticket ticket) {
    if (ticket == 0) {
        return;
    }
    std::list<Waiter> granted;
    std::list<Waiter> cancelled; // its grant is destroyed outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = line.begin(); it != line.end(); ++it) {
            if (it->ticket == ticket) {
                // Splicing moves the node without allocating. The loop must stop here, because
                // `it` now belongs to the other list.
                cancelled.splice(cancelled.end(), line, it);
                break;
            }
        }
        // The head may have been the one in the way.
        grant_locked(granted);
    }
    run_grants(granted);
}

void PayloadBudget::drop_waiters() {
    std::list<Waiter> dropped; // destroyed outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Waiters hold no room yet, so the byte counter stays as it is.
        dropped.swap(line);
    }
}

void PayloadBudget::give_back(std::uint64_t bytes) noexcept {
    std::list<Waiter> granted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Clamped so that the unsigned counter cannot wrap below zero.
        reserved_bytes -= std::min(bytes, reserved_bytes);
        if (counters) {
            counters->reserved_bytes.store(reserved_bytes, std::memory_order_relaxed);
        }
        grant_locked(granted);
    }
    run_grants(granted);
}

// With a limit of 100, 60 reserved and waiters of 30, 20 and 5, the 30 is granted (90 reserved),
// the 20 does not fit, and the 5 stays behind it although it would.
void PayloadBudget::grant_locked(std::list<Waiter>& granted) noexcept {
    // Strictly in line: the first waiter that does not fit keeps everyone behind it waiting.
    while (!line.empty() && fits_locked(line.front().bytes)) {
        take_locked(line.front().bytes);
        granted.splice(granted.end(), line, line.begin());
    }
}

void PayloadBudget::run_grants(std::list<Waiter>& granted) noexcept {
    for (auto& waiter : granted) {
        // The room is taken already: if the grant fails, the reservation's destructor gives it
        // back.
        try {
            waiter.grant(Reservation(shared_from_this(), waiter.bytes));
        } catch (...) {
        }
    }
}

bool PayloadBudget::has_room(std::uint64_t bytes) const {
    std::lock_guard<std::mutex> lock(mutex);
    return line.empty() && fits_locked(bytes);
}

std::uint64_t PayloadBudget::reserved() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reserved_bytes;
}

std::size_t PayloadBudget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex);
    return line.size();
}
