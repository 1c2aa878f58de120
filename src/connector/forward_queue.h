#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// One publish held back while the connector has no connection.
struct QueuedPublish {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;

    std::uint64_t size() const { return topic.size() + payload.size(); }
    bool operator==(const QueuedPublish& o) const {
        return topic == o.topic && payload == o.payload && qos == o.qos && retain == o.retain;
    }
};

struct ForwardQueueLimits {
    std::uint64_t max_messages = 10000;
    std::uint64_t max_bytes = 10 * 1024 * 1024; // topic plus payload bytes of the held publishes

    static constexpr std::uint64_t MESSAGES_CEILING = 1000000;
    static constexpr std::uint64_t BYTES_CEILING = 1024ULL * 1024 * 1024;
};

// The store-and-forward queue of one connector: publishes of its mappings made while it has no
// connection, sent in order after the next connect.
//
// - QoS 1 and 2 publishes are all kept; a QoS 0 publish replaces the held QoS 0 publish of the
//   same topic and retain flag (the newest value goes to the end).
// - Bounded by ForwardQueueLimits: the oldest publishes are dropped (and counted) to make room.
// - Kept in `file` when one is given: a writer thread of the queue replaces the file whole
//   after each change (temporary file, fsync, rename, fsync of the folder), so a crash leaves
//   either the old or the new content, never a torn file. Changes made in a quick burst are
//   written together. The file carries a checksum; a file that does not check out is renamed
//   aside (".corrupt-<seconds>") and the queue starts empty.
//
// Threads: every operation may be called from any thread; none waits for the disk except
// discard() and the destructor (which join the writer, and the destructor writes what is still
// pending). `listener` is called on the writer thread, after each write (or, without a file,
// after each change) with the number of held publishes and the dropped count of the content
// just written (so a count shown is on disk); never under a lock of the queue.
// Lock order: file_mutex -> mutex. `mutex` is a leaf; the file is written under file_mutex
// only (by the writer, or by discard()).
class ForwardQueue {
  public:
    using Listener = std::function<void(std::uint64_t held, std::uint64_t dropped)>;

    // Reads `file` (when not empty) and starts the writer.
    ForwardQueue(std::string file, ForwardQueueLimits limits, std::string log_name,
                 Listener listener = nullptr);
    ~ForwardQueue();
    ForwardQueue(const ForwardQueue&) = delete;
    ForwardQueue& operator=(const ForwardQueue&) = delete;

    // Adds a publish; returns how many older publishes were dropped to make room (a publish
    // larger than the byte limit on its own is dropped itself and counts as one).
    std::uint64_t push(QueuedPublish&& publish);
    bool empty() const;
    std::size_t size() const;
    std::uint64_t bytes() const;
    std::uint64_t dropped() const;
    // The oldest publish; the queue must not be empty.
    QueuedPublish front() const;
    void pop_front();
    // Everything held, oldest first.
    std::deque<QueuedPublish> snapshot() const;

    // Stops the writer and deletes the file; from then on the queue is memory only. For a
    // connector that is removed.
    void discard();

    // Calls the listener (on the writer thread) with the current figures.
    void report();

    // The file form: "MQFQ", version (u32), dropped count (u64), entry count (u32), entries
    // (topic length u32, topic, payload length u32, payload, qos u8, retain u8), CRC-32 of all
    // bytes before it (u32); little endian. Throws std::runtime_error for a form that does not
    // check out.
    static std::string encode(const std::deque<QueuedPublish>& entries, std::uint64_t dropped);
    static void decode(const std::string& bytes, std::deque<QueuedPublish>& entries,
                       std::uint64_t& dropped);

  private:
    void load();
    void make_room(std::uint64_t incoming_bytes);
    void run_writer();
    void write_file(const std::string& bytes);
    void changed(); // caller holds `mutex`

    const std::string file;
    const ForwardQueueLimits limits;
    const std::string log_name;
    const Listener listener;

    // Guarded by `mutex`.
    std::deque<QueuedPublish> entries;
    std::uint64_t held_bytes = 0;
    std::uint64_t dropped_count = 0;
    std::uint64_t version = 0;         // bumped by every change
    std::uint64_t written_version = 0; // what the file holds
    bool report_wanted = false;
    bool stopping = false;
    bool discarded = false;
    mutable std::mutex mutex;
    std::condition_variable wake;

    std::mutex file_mutex; // held while the file is written or deleted; taken before `mutex`
    std::thread writer;    // last: started once everything above is set
};
