#pragma once

#include "metrics.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

// The link-wide bound on payload bytes read from endpoint clients and not yet written to nodes,
// shared by every endpoint connection.
//
// A connection reserves the body of a packet as soon as its fixed header has announced the
// length, before it reads any byte of the body; the reservation ends with the packet (the value
// written or refused, the packet handled, or the connection gone). A body that does not fit makes
// the connection stop reading and wait in line: releases hand the freed room to the waiters in
// the order they came, and nobody overtakes a waiter, however small, so a large body is not
// starved by a stream of small ones. A body larger than the whole budget is let through when
// nothing else is reserved: what a client may send at all is the endpoint's Max Packet Size.
//
// Thread-safe: reservations end on any thread (a publish completes where its node write
// completed). A grant is called on the thread whose release or cancel made the room, after the
// lock is released; it should only hand the reservation on (post it to its connection). Lock order:
// `mutex` is a leaf. Always owned by std::shared_ptr (every reservation holds a reference).
class PayloadBudget : public std::enable_shared_from_this<PayloadBudget> {
  public:
    static constexpr std::uint64_t DEFAULT_LIMIT = 64ull * 1024 * 1024;

    // Room for some bytes of the budget, given back when destroyed, reset or released. Move-only.
    class Reservation {
      public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }

        std::uint64_t bytes() const { return size; }
        explicit operator bool() const { return budget != nullptr; }
        // Gives the bytes back now; later calls do nothing.
        void release() noexcept;
        // Gives up the reservation without giving its room back: the caller keeps the byte
        // count and must hand it to PayloadBudget::adopt later. Returns the bytes.
        std::uint64_t detach() noexcept;

      private:
        friend class PayloadBudget;
        Reservation(std::shared_ptr<PayloadBudget> owner, std::uint64_t bytes)
            : budget(std::move(owner)), size(bytes) {}

        std::shared_ptr<PayloadBudget> budget;
        std::uint64_t size = 0;
    };

    // Called once with the reservation when a waiter's turn has come and its room is free.
    using Grant = std::function<void(Reservation)>;
    // Names a queued waiter; 0 names none.
    using Ticket = std::uint64_t;

    // `limit` is at least 1. `counters` (optional) show the reserved bytes and the waits.
    explicit PayloadBudget(std::uint64_t limit,
                           std::shared_ptr<metrics::PayloadBudgetCounters> counters = {});
    PayloadBudget(const PayloadBudget&) = delete;
    PayloadBudget& operator=(const PayloadBudget&) = delete;

    // Room now (nobody waits, and the bytes fit or nothing is reserved at all), or nothing.
    std::optional<Reservation> try_reserve(std::uint64_t bytes);
    // Room now: the reservation is returned and `grant` dropped. Otherwise `grant` joins the
    // line (`ticket` names it for cancel) and is called later with the reservation. Counts a
    // wait. `grant` must not throw.
    std::optional<Reservation> reserve_or_wait(std::uint64_t bytes, Grant grant, Ticket& ticket);
    // Leaves the line without a grant (a connection that closes while waiting); the waiters
    // behind it may be granted now. A ticket already granted or unknown: nothing happens.
    void cancel(Ticket ticket);
    // Empties the line without granting anyone (shut-down, once the event loop has stopped): the
    // grants and with them their references to the waiting connections go.
    void drop_waiters();
    // The reservation of `bytes` that an earlier Reservation::detach gave up (their room is
    // still counted as reserved).
    Reservation adopt(std::uint64_t bytes) { return Reservation(shared_from_this(), bytes); }

    // Whether `bytes` would be reserved right now (reads use it to take no more than the
    // current packet while the budget is tight).
    bool has_room(std::uint64_t bytes) const;
    std::uint64_t limit() const { return max_bytes; }
    std::uint64_t reserved() const;
    std::size_t waiting() const;

  private:
    struct Waiter {
        Ticket ticket;
        std::uint64_t bytes;
        Grant grant;
    };
    void give_back(std::uint64_t bytes) noexcept;
    bool fits_locked(std::uint64_t bytes) const {
        return reserved_bytes == 0 ||
               (reserved_bytes <= max_bytes && bytes <= max_bytes - reserved_bytes);
    }
    // Takes the room of every waiter at the head of the line that fits now and moves them to
    // `granted` (no allocation under the lock).
    void grant_locked(std::list<Waiter>& granted) noexcept;
    void take_locked(std::uint64_t bytes) noexcept;
    // Outside the lock: each granted waiter gets its reservation.
    void run_grants(std::list<Waiter>& granted) noexcept;

    const std::uint64_t max_bytes;
    const std::shared_ptr<metrics::PayloadBudgetCounters> counters;
    mutable std::mutex mutex; // leaf: guards the fields below; no grant runs under it
    std::uint64_t reserved_bytes = 0;
    Ticket next_ticket = 1;
    std::list<Waiter> line;
};
