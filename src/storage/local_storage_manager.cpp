/*
 * Keeps certificate and key files in one folder per node path, and small values in a single JSON
 * map of path to name to value. store_value() queues a value and starts the writer thread, whose
 * flush() takes the queue, merges it into the saved map and replaces the file. update_mutex covers
 * a whole read, change and write round and is taken before the others; pending_mutex guards the
 * queue and the writer's flags, file_mutex the reading and renaming of the file. A round that
 * fails puts its values back into the queue. The certificate folders use none of these locks.
 */
#include "local_storage_manager.h"

#include "diagnostics.h"

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <functional>
#include <iterator>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pellum_sdk/error.h>
#include <pellum_sdk/json.h>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace fs = boost::filesystem;
using tervik::pellum_sdk::errc;
using tervik::pellum_sdk::NodePath;
using tervik::pellum_sdk::Variant;

namespace {

constexpr const char* TAG = "LocalStorageManager";
const char* const VALUES_FILE = "values.json";
// Lies in the same folder as the real file, so that a rename can replace that file in one step.
const char* const VALUES_TEMP_FILE = "values.json~";

// Takes the latest OpenSSL error of this thread and empties the queue, so that old entries do not
// turn up in a later message.
std::string openssl_error_text() {
    char buffer[256] = {0};
    ERR_error_string_n(ERR_peek_last_error(), buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

// A parsed PEM certificate; only the first certificate of the input is kept.
class X509Certificate {
  public:
    // Throws unless the bytes hold a readable certificate. Empty input skips the write, and the
    // parse then fails on the empty buffer with the same "invalid certificate" error.
    explicit X509Certificate(const std::vector<std::uint8_t>& pem) {
        ERR_clear_error();
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio) {
            throw std::runtime_error("cannot initialize certificate memory");
        }
        if (!pem.empty() && BIO_write(bio.get(), pem.data(), static_cast<int>(pem.size())) <= 0) {
            throw std::runtime_error("invalid certificate (" + openssl_error_text() + ")");
        }
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            throw std::runtime_error("invalid certificate (" + openssl_error_text() + ")");
        }
    }

    // Writes the parsed certificate, not the bytes it came from, so anything else in the input is
    // left out of the file.
    void write(const fs::path& file) const {
        std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"),
                                                          std::fclose);
        if (!out) {
            throw std::runtime_error("cannot open file to write certificate ('" + file.string() +
                                     "')");
        }
        // The flush is checked here because a write error may show up only then, and the result of
        // the fclose in the deleter is dropped.
        if (PEM_write_X509(out.get(), cert.get()) != 1 || std::fflush(out.get()) != 0) {
            throw std::runtime_error("invalid certificate (" + openssl_error_text() + ")");
        }
    }

  private:
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

// WriteFailed covers write, fsync and close; store() words its message by the difference from
// OpenFailed.
enum class WriteResult { Ok, OpenFailed, WriteFailed };

// Writes `size` bytes to `file` (created with `mode`, truncated) and flushes them to the disk.
// On failure errno tells why.
WriteResult write_file_durably(const fs::path& file, const char* data, std::size_t size,
                               mode_t mode) {
    // `mode` counts only when the file is created; an existing file keeps its permissions. store()
    // empties the node folder beforehand, so the key file is a new one.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return WriteResult::OpenFailed;
    }
    std::size_t written = 0;
    bool ok = true;
    // A write may take fewer bytes than asked: of 10000, after 4096 the next round offers the
    // remaining 5904. A call interrupted by a signal is repeated, and any other error ends the
    // loop.
    while (ok && written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close() may change errno, so the reason of a failed write or fsync is saved before it.
    // close() stands first in the next expression so that it also runs after a failure and the
    // descriptor is released.
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        errno = saved;
        return WriteResult::WriteFailed;
    }
    return WriteResult::Ok;
}

// Makes a rename inside `dir` survive a crash.
void sync_directory(const fs::path& dir) {
    // The new name is an entry of the directory, and syncing the file alone does not cover it.
    // This is a best effort: failures are not reported.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A file that is not there, or whose status cannot be read, counts as an empty map. Other errors,
// such as broken JSON in an existing file, are passed on, so that the next write does not replace
// that file with a nearly empty one.
Variant load_values(const fs::path& file) {
    try {
        const auto size = fs::file_size(file);
        std::ifstream in(file.string(), std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open " + file.string());
        }
        std::string text(static_cast<std::size_t>(size), '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // Cuts the text to what was really read, in case the file ended before the size asked for.
        text.resize(static_cast<std::size_t>(in.gcount()));
        return tervik::pellum_sdk::json::from_json_string(text);
    } catch (const std::exception& e) {
        DEBUG_TRACE(1, TAG, "load_string_file " << file << " failed: " << e);
        boost::system::error_code ec;
        const auto status = fs::status(file, ec);
        if (ec || status.type() == fs::file_not_found) {
            return Variant::new_map();
        }
        throw;
    }
}

void require_map(const Variant& v) {
    if (!v.is_map()) {
        throw tervik::pellum_sdk::exception(errc::wrong_value_type, "not a map");
    }
}

// A later value for the same path and name replaces the earlier one, so applying queued values in
// order leaves the newest. Throws if the top level or the entry of the path is not a map.
void insert_or_update(Variant& values, const NodePath& path, const std::string& name,
                      const Variant& value) {
    require_map(values);
    auto& map = values.get_map();
    auto it = map.find(path.to_string());
    if (it == map.end()) {
        Variant entry = Variant::new_map();
        entry.get_map().emplace(name, value);
        map.emplace(path.to_string(), std::move(entry));
        return;
    }
    require_map(it->second);
    it->second.get_map()[name] = value;
}

} // namespace

// Touches no file and starts no thread: the first write creates the root folder, the first
// store_value() the thread.
LocalStorageManager::LocalStorageManager(const fs::path& root_,
                                         std::chrono::milliseconds save_interval_)
    : root(root_), save_interval(save_interval_) {}

fs::path LocalStorageManager::get_storage_root(const NodePath& path) const {
    const std::string& text = path.to_string();
    if (text.empty()) {
        throw std::runtime_error("path is empty");
    }
    // Folder names must stay the same across restarts and builds: libstdc++'s string hash.
    const unsigned long hash = std::hash<std::string>{}(text);
    // A 64-bit number has at most 20 digits, so it fits with its terminator.
    char name[32];
    std::snprintf(name, sizeof name, "%lu", hash);
    return root / name;
}

bool LocalStorageManager::has_storage(const NodePath& path) const {
    boost::system::error_code ec;
    // With an error code passed in, a failed lookup counts as "no folder"; an empty path still
    // throws.
    return fs::is_directory(get_storage_root(path), ec);
}

std::string LocalStorageManager::get_cert_path(const NodePath& path) const {
    return (get_storage_root(path) / "rootCA.pem").string();
}

std::string LocalStorageManager::get_key_path(const NodePath& path) const {
    return (get_storage_root(path) / "rootCA.key").string();
}

std::string LocalStorageManager::get_private_cert_path(const NodePath& path) const {
    return (get_storage_root(path) / "deviceCert.crt").string();
}

std::string LocalStorageManager::get_private_key_path(const NodePath& path) const {
    return (get_storage_root(path) / "deviceCert.key").string();
}

void LocalStorageManager::store(const NodePath& path, const std::vector<std::uint8_t>& certificate,
                                const std::vector<std::uint8_t>& key) {
    DEBUG_TRACE(1, TAG,
                "store(path = " << path << ", certificate size = " << certificate.size()
                                << ", key size = " << key.size() << ")");
    try {
        // Parsed before anything on disk is touched: a bad certificate throws here and leaves an
        // existing folder as it was.
        const X509Certificate cert(certificate);
        const fs::path folder = get_storage_root(path);

        // Clean-up for the failures below. It logs its own error and does not throw, so that the
        // caller gets the error that came first.
        auto remove_folder = [&folder] {
            boost::system::error_code ec;
            fs::remove_all(folder, ec);
            if (ec) {
                LOG_LINE(2, ec, "Could not remove directory for failed device creation.");
            }
        };

        // The old folder goes first. Otherwise a store without a key would leave the previous key
        // beside the new certificate.
        try {
            boost::system::error_code ec;
            if (fs::is_directory(folder, ec)) {
                fs::remove_all(folder);
            }
            fs::create_directories(folder);
        } catch (const std::exception&) {
            throw std::invalid_argument("Cannot create device path");
        }

        try {
            cert.write(get_cert_path(path));
        } catch (const std::exception& e) {
            LOG_LINE(2, general_error_code(),
                     "Could not write rootCA certificate to disk: " << e.what());
            remove_folder();
            throw;
        }

        if (!key.empty()) {
            // The key file is a secret: readable by this user only.
            const auto result = write_file_durably(
                get_key_path(path), reinterpret_cast<const char*>(key.data()), key.size(), 0600);
            if (result != WriteResult::Ok) {
                // errno is read before the message is built and logged, as either may change it.
                const std::error_code error(errno, std::system_category());
                const std::string message = result == WriteResult::OpenFailed
                                                ? "Could not open file to write rootCA key to disk"
                                                : "Could not write rootCA key to disk";
                LOG_LINE(2, error, message);
                remove_folder();
                throw std::runtime_error(message);
            }
        }
        DEBUG_TRACE(1, TAG, "store(path = " << path << ") done");
    } catch (const std::exception& e) {
        DEBUG_TRACE(1, TAG, "store(path = " << path << ") failed -> " << e);
        throw;
    }
}

void LocalStorageManager::remove(const NodePath& path) {
    DEBUG_TRACE(1, TAG, "remove(path = " << path << ")");
    try {
        // A folder that does not exist is not an error here.
        fs::remove_all(get_storage_root(path));
    } catch (const std::exception& e) {
        DEBUG_TRACE(1, TAG, "remove(path = " << path << ") failed -> " << e);
        throw;
    }
}

// The flag is set under the mutex so that the writer cannot test it, miss the change and then
// sleep through the wake-up. The writer is joined before the last flush, which saves what it left
// in the queue. Exceptions stop here, since one leaving a destructor would end the program.
LocalStorageManager::~LocalStorageManager() {
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
    try {
        flush();
    } catch (const std::exception& e) {
        LOG_LINE(2, general_error_code(),
                 "values below " << root << " could not be saved at exit: " << e.what());
    }
}

// Called with update_mutex held, as all writes share one temporary file. The new text is on the
// disk before the rename, so a crash leaves either the old file or the new one whole. It throws
// before the real file has changed.
void LocalStorageManager::write_values(const Variant& values) {
    const std::string text = tervik::pellum_sdk::json::to_json_string(values, true);
    fs::create_directories(root);
    const fs::path temp = root / VALUES_TEMP_FILE;
    if (write_file_durably(temp, text.data(), text.size(), 0644) != WriteResult::Ok) {
        throw std::system_error(errno, std::system_category(), "cannot write " + temp.string());
    }
    {
        // Covers the rename alone; the slow write and fsync happen outside it.
        std::lock_guard<std::mutex> lock(file_mutex);
        if (std::rename(temp.c_str(), (root / VALUES_FILE).c_str()) != 0) {
            throw std::system_error(errno, std::system_category());
        }
    }
    sync_directory(root);
    ++write_count;
}

// Needs update_mutex and an empty `taken`. Moves the queue into `taken` and returns the saved map
// with those values applied. From then on they exist only in the caller's hands, so a caller whose
// write fails must give them back with restore_pending(). If the loading itself fails, that is
// done here.
Variant LocalStorageManager::load_with_pending(std::vector<PendingValue>& taken) {
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        taken.swap(pending);
    }
    try {
        Variant values;
        // `written` is the map of the last round and saves reading and parsing the file again. It
        // is emptied on use, so after a failure the next round starts from the file and not from a
        // map that was never saved.
        if (written) {
            values = std::move(*written);
            written.reset();
        } else {
            values = load_values(root / VALUES_FILE);
        }
        for (const auto& entry : taken) {
            insert_or_update(values, entry.path, entry.name, entry.value);
        }
        return values;
    } catch (...) {
        restore_pending(std::move(taken));
        throw;
    }
}

// Call it only with a map that equals the file. The map is kept if more values are already
// waiting, because another round will soon need it; otherwise its memory is released.
void LocalStorageManager::keep_written(Variant&& values) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    if (!pending.empty()) {
        written = std::move(values);
    }
}

// With x=1 taken and x=2 stored since, the queue becomes x=1, x=2, and the next round ends with 2.
void LocalStorageManager::restore_pending(std::vector<PendingValue>&& taken) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    // Stores that came in meanwhile are newer: they go after the restored ones.
    taken.insert(taken.end(), std::make_move_iterator(pending.begin()),
                 std::make_move_iterator(pending.end()));
    pending.swap(taken);
}

// Writes what is queued and returns once it is on the disk. Holding update_mutex makes it wait for
// a round in progress. Values stored after the queue was taken stay for the next round.
void LocalStorageManager::flush() {
    std::lock_guard<std::mutex> lock(update_mutex);
    {
        std::lock_guard<std::mutex> pending_lock(pending_mutex);
        if (pending.empty()) {
            return;
        }
    }
    std::vector<PendingValue> taken;
    Variant values = load_with_pending(taken);
    if (taken.empty()) {
        return;
    }
    try {
        write_values(values);
    } catch (...) {
        restore_pending(std::move(taken));
        throw;
    }
    keep_written(std::move(values));
}

// The body of the writer thread: sleep until there is work, wait out the interval, flush, repeat.
// pending_mutex is held except while waiting, flushing or trimming.
void LocalStorageManager::run_writer() {
    using clock = std::chrono::steady_clock;
    // Writes in a row, each finding more to store, that make a burst.
    constexpr std::size_t TRIM_AFTER_WRITES = 8;
    std::size_t burst_writes = 0;
    // Set one interval back, so that the first value is written without delay.
    auto last_write = clock::now() - save_interval;
    std::uint64_t failed_at = 0; // stores seen at the last failed write; 0: none failed
    std::unique_lock<std::mutex> lock(pending_mutex);
    for (;;) {
        writer_idle = true;
        // A failed flush refills the queue, so "not empty" alone would retry over and over. After
        // a failure at store 5 the thread sleeps while `stores` is still 5 and tries again when it
        // becomes 6.
        wake.wait(lock, [&] {
            return stopping || (!pending.empty() && (failed_at == 0 || stores != failed_at));
        });
        writer_idle = false;
        if (stopping) {
            return; // the destructor writes what is left
        }
        // At most one write per interval; everything queued until then goes into it.
        if (wake.wait_until(lock, last_write + save_interval, [&] { return stopping; })) {
            return;
        }
        // Counted before the flush, so a value stored during a failing flush already differs from
        // failed_at and brings the next attempt.
        const std::uint64_t seen = stores;
        // flush() locks pending_mutex itself, so keeping it here would deadlock, and callers of
        // store_value() would wait for the disk.
        lock.unlock();
        try {
            flush();
            failed_at = 0;
        } catch (const std::exception& e) {
            failed_at = seen;
            LOG_LINE(2, general_error_code(),
                     "values below " << root << " could not be saved (tried again with the next "
                                     "change): " << e.what());
        }
        // The interval runs from the end of a write, failed ones included.
        last_write = clock::now();
        ++burst_writes;
        lock.lock();
        // A queue that is still filled continues the burst; an empty one ends it and resets the
        // count, whether or not eight writes were reached.
        if (pending.empty()) {
            if (burst_writes >= TRIM_AFTER_WRITES) {
                // The end of a burst (a connect storm stores thousands of ids): each write parsed
                // and built the whole file, and this thread's arena keeps what they freed. Given
                // back here, off the event loop, once per burst.
                lock.unlock();
                ::malloc_trim(0);
                // The wait at the top needs the lock. Values stored during the trim sent no
                // wake-up, but its condition is tested before sleeping and finds them.
                lock.lock();
            }
            burst_writes = 0;
        }
    }
}

// Returns without waiting for the disk; a failed write is therefore logged by the writer and not
// thrown here.
void LocalStorageManager::store_value(const NodePath& path, const std::string& name,
                                      const Variant& value) {
    DEBUG_TRACE(1, TAG, "store_value(path = " << path << ", name = " << name << ")");
    bool notify = false;
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        pending.push_back({path, name, value});
        ++stores;
        // Started by the first store, under the mutex, so two callers cannot both start it. The
        // new thread needs this mutex too and so finds the value already queued. Once `stopping`
        // is set no thread is started.
        if (!writer.joinable() && !stopping) {
            writer = std::thread([this] { run_writer(); });
        }
        // While the writer waits out its interval, the value simply joins the next write: no
        // wake-up of the writer per value of a burst.
        notify = writer_idle;
    }
    // Done after unlocking, so that the woken writer does not at once block on the mutex.
    if (notify) {
        wake.notify_one();
    }
}

// Reads the file and lays the queued values over it in memory; the queue and the file stay as they
// are, so a value is visible before it is saved.
std::vector<ILocalStorageManager::value_info>
LocalStorageManager::list_values(PathPredicate&& path_predicate, NamePredicate&& name_predicate) {
    try {
        Variant values;
        {
            // Under update_mutex: a write in progress has taken its values off the queue.
            std::lock_guard<std::mutex> update_lock(update_mutex);
            {
                std::lock_guard<std::mutex> lock(file_mutex);
                values = load_values(root / VALUES_FILE);
            }
            std::lock_guard<std::mutex> lock(pending_mutex);
            for (const auto& entry : pending) {
                insert_or_update(values, entry.path, entry.name, entry.value);
            }
        }
        // Needed when nothing is queued: insert_or_update() has then not checked what the file
        // holds.
        require_map(values);
        std::vector<value_info> result;
        for (const auto& [key, entry] : values.get_map()) {
            // The predicate and the result both see the cleaned path, not the raw key.
            const NodePath path = NodePath(key).cleanup_path();
            if (path_predicate && !path_predicate(path)) {
                continue;
            }
            require_map(entry);
            for (const auto& [name, value] : entry.get_map()) {
                if (!name_predicate || name_predicate(name)) {
                    result.push_back({path, name, value});
                }
            }
        }
        DEBUG_TRACE(1, TAG, "list_values() -> " << result.size() << " values");
        return result;
    } catch (const std::exception& e) {
        DEBUG_TRACE(1, TAG, "list_values() failed -> " << e);
        throw;
    }
}

// Goes through list_values(), so each call reads the whole file and also sees queued values. No
// match throws as well; a missing value gives no default.
Variant LocalStorageManager::load_value(const NodePath& path, const std::string& name) {
    DEBUG_TRACE(1, TAG, "load_value(path = " << path << ", name = " << name << ")");
    try {
        auto found = list_values(equal_path_predicate(path),
                                 [name](const std::string& other) { return other == name; });
        if (found.size() != 1) {
            std::ostringstream text;
            text << "unexpected number of values found: path = " << path << ", name = " << name
                 << ", expected = 1, actual = " << found.size();
            throw std::runtime_error(text.str());
        }
        return found.front().value;
    } catch (const std::exception& e) {
        DEBUG_TRACE(1, TAG,
                    "load_value(path = " << path << ", name = " << name << ") failed -> " << e);
        throw;
    }
}

// Builds a new map of what stays. The queue is merged in first, so values not yet saved are
// filtered like the others and cannot return with a later write.
void LocalStorageManager::remove_values(PathPredicate&& path_predicate,
                                        NamePredicate&& name_predicate) {
    DEBUG_TRACE(1, TAG, "remove_values()");
    try {
        std::lock_guard<std::mutex> lock(update_mutex);
        std::vector<PendingValue> taken;
        // Outside the inner try because it restores the queue itself when it fails; doing so again
        // there would be a second time.
        const Variant values = load_with_pending(taken);
        try {
            require_map(values);
            Variant kept = Variant::new_map();
            for (const auto& [key, entry] : values.get_map()) {
                if (path_predicate && path_predicate(NodePath(key).cleanup_path())) {
                    continue;
                }
                require_map(entry);
                Variant kept_entry = Variant::new_map();
                for (const auto& [name, value] : entry.get_map()) {
                    // Dropping x from {"/a": {"x": 1, "y": 2}} leaves {"/a": {"y": 2}}. If y goes
                    // too, the path stays with an empty map.
                    if (!(name_predicate && name_predicate(name))) {
                        kept_entry.get_map().emplace(name, value);
                    }
                }
                kept.get_map().emplace(key, std::move(kept_entry));
            }
            // Values taken from the queue are not yet in the file, so they force a write even if
            // nothing was removed. With none taken and nothing removed, the file is already right.
            if (!taken.empty() || !kept.equals(values)) {
                write_values(kept);
            }
            keep_written(std::move(kept));
        } catch (...) {
            // The queue goes back unfiltered and the file is unchanged, so a failed call removes
            // nothing.
            restore_pending(std::move(taken));
            throw;
        }
    } catch (const std::exception& e) {
        DEBUG_TRACE(1, TAG, "remove_values() failed -> " << e);
        throw;
    }
}
