#pragma once

#include "ilocal_storage_manager.h"

#include <boost/filesystem/path.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Node folders with certificate and key files, and "values.json" with per-node values, below
// one root directory. Readers read the file afresh and see the values still waiting to be
// written; writers replace "values.json" whole through "values.json~", flushed to disk before the
// rename.
//
// store_value only queues: a writer thread of its own (started by the first store) writes
// everything queued in one read-modify-write, at most once per `save_interval`, so a burst of N
// new values costs a few writes instead of N writes of a file that grows with N. A failed write
// is logged and kept queued; it is tried again with the next store, remove_values, flush or the
// destructor. remove_values and flush write on the calling thread, queued values included.
// store_value wakes the writer only when it waits for work (not for every value of a burst), and
// while values keep coming the file's content is kept parsed between two writes instead of being
// read and parsed again for each; it is dropped once a write finds nothing more queued.
//
// Lock order: update_mutex, then pending_mutex, then file_mutex. Certificate operations take no
// lock.
class LocalStorageManager : public ILocalStorageManager {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_SAVE_INTERVAL{200};

    // Keeps `root`; touches no file and starts no thread.
    explicit LocalStorageManager(const boost::filesystem::path& root,
                                 std::chrono::milliseconds save_interval = DEFAULT_SAVE_INTERVAL);
    // Stops the writer and writes what is still queued (a failure is logged).
    ~LocalStorageManager() override;
    LocalStorageManager(const LocalStorageManager&) = delete;
    LocalStorageManager& operator=(const LocalStorageManager&) = delete;

    bool has_storage(const NodePath& path) const override;
    std::string get_cert_path(const NodePath& path) const override;
    std::string get_key_path(const NodePath& path) const override;
    std::string get_private_cert_path(const NodePath& path) const override;
    std::string get_private_key_path(const NodePath& path) const override;
    void store(const NodePath& path, const std::vector<std::uint8_t>& certificate,
               const std::vector<std::uint8_t>& key) override;
    void remove(const NodePath& path) override;
    void store_value(const NodePath& path, const std::string& name, const Variant& value) override;
    Variant load_value(const NodePath& path, const std::string& name) override;
    std::vector<value_info> list_values(PathPredicate&& path_predicate,
                                        NamePredicate&& name_predicate) override;
    void remove_values(PathPredicate&& path_predicate, NamePredicate&& name_predicate) override;

    // Writes the queued values now, on the calling thread. Throws when they cannot be written
    // (they stay queued).
    void flush();
    // How many times values.json was replaced; for tests and benchmarks.
    std::uint64_t writes() const { return write_count.load(); }

    // root / the decimal std::hash<std::string> of the path text. Throws
    // std::runtime_error("path is empty") for an empty path text.
    boost::filesystem::path get_storage_root(const NodePath& path) const;

  private:
    struct PendingValue {
        NodePath path;
        std::string name;
        Variant value;
    };

    void write_values(const Variant& values);
    // Under update_mutex: the file (or the content kept from the last write) with the queued
    // values applied, and the queue taken out of `pending` (to be put back with restore_pending
    // on failure).
    Variant load_with_pending(std::vector<PendingValue>& taken);
    // Under update_mutex, after `values` were written: kept for the next write while more values
    // are queued, dropped otherwise.
    void keep_written(Variant&& values);
    void restore_pending(std::vector<PendingValue>&& taken);
    void run_writer();

    boost::filesystem::path root;
    const std::chrono::milliseconds save_interval;
    std::atomic<std::uint64_t> write_count{0};
    std::mutex file_mutex;   // held while values.json is read for listing or replaced
    std::mutex update_mutex; // held for a whole read-modify-write; taken before pending_mutex
    // Under update_mutex: what values.json holds, kept between two writes of a burst; empty
    // when the next write reads the file.
    std::optional<Variant> written;

    std::mutex pending_mutex; // guards the members below; taken before file_mutex
    std::condition_variable wake;
    std::vector<PendingValue> pending; // oldest first
    std::uint64_t stores = 0;          // store_value calls so far
    bool stopping = false;
    bool writer_idle = false; // the writer waits for a store (not for its interval to pass)
    std::thread writer; // started by the first store_value
};
