/*
 * Keeps MQTT publishes in memory within a message and a byte limit, and mirrors them to a file
 * that is read back at construction. Callers change the deque under the mutex and raise a version
 * number; one writer thread compares it with the version last handled, encodes the queue under the
 * lock, then writes the file and calls the listener with the lock released. A burst of changes can
 * therefore end in a single write. Destruction lets the writer attempt a save of pending changes,
 * while discard() stops it and deletes the file.
 */
#include "forward_queue.h"

#include "diagnostics.h"

#include <boost/crc.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* QUEUE_TAG = "ForwardQueue";
constexpr char MAGIC[4] = {'M', 'Q', 'F', 'Q'};
constexpr std::uint32_t FORMAT_VERSION = 1;

// Least significant byte first whatever the host's byte order, matching Reader::uint(): 0x01020304
// is stored as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

std::uint32_t crc32(const char* data, std::size_t size) {
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

// Reads the file form front to back; every read checks the bytes left.
class Reader {
  public:
    Reader(const std::string& bytes_, std::size_t end_) : bytes(bytes_), end(end_) {}

    std::uint64_t uint(int width) {
        need(static_cast<std::size_t>(width));
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            // The step through unsigned char stops a byte of 0x80 or more from being sign-extended
            // over the higher bytes.
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
        }
        pos += static_cast<std::size_t>(width);
        return v;
    }

    std::string text(std::uint64_t size) {
        need(size);
        std::string out = bytes.substr(pos, static_cast<std::size_t>(size));
        pos += static_cast<std::size_t>(size);
        return out;
    }

    bool at_end() const { return pos == end; }

  private:
    void need(std::uint64_t size) const {
        // pos never passes end, so this subtraction cannot wrap, whereas a sum of pos and a huge
        // size could.
        if (size > end - pos) {
            throw std::runtime_error("queue file truncated");
        }
    }

    // Held by reference, so the string must outlive the reader.
    const std::string& bytes;
    // May lie before the end of the string: decode() leaves the checksum out, so no entry can be
    // read from it.
    const std::size_t end;
    std::size_t pos = 0;
};

void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::system_category(), what);
}

} // namespace

// Layout: magic, version (4 bytes), dropped count (8), entry count (4), the entries with
// length-prefixed topic and payload plus one byte each for QoS and retain, then the checksum (4).
// An empty queue takes 4 + 4 + 8 + 4 + 4 = 24 bytes. Any change here needs the same change in
// decode().
std::string ForwardQueue::encode(const std::deque<QueuedPublish>& entries, std::uint64_t dropped) {
    std::string out(MAGIC, sizeof MAGIC);
    put_u32(out, FORMAT_VERSION);
    put_u64(out, dropped);
    put_u32(out, static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put_u32(out, static_cast<std::uint32_t>(e.topic.size()));
        out += e.topic;
        put_u32(out, static_cast<std::uint32_t>(e.payload.size()));
        out += e.payload;
        out.push_back(static_cast<char>(e.qos));
        out.push_back(static_cast<char>(e.retain ? 1 : 0));
    }
    // Must come last, since it covers every byte before it, magic included.
    put_u32(out, crc32(out.data(), out.size()));
    return out;
}

// Reads into locals and hands them over only at the end, so a throw leaves the caller's entries
// and count untouched.
void ForwardQueue::decode(const std::string& bytes, std::deque<QueuedPublish>& entries,
                          std::uint64_t& dropped) {
    // The minimum of 24 bytes also keeps the subtraction below from wrapping.
    if (bytes.size() < sizeof MAGIC + 4 + 8 + 4 + 4 ||
        std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
        throw std::runtime_error("not a queue file");
    }
    const std::size_t body = bytes.size() - 4;
    const std::string checksum = bytes.substr(body);
    Reader tail(checksum, 4);
    if (tail.uint(4) != crc32(bytes.data(), body)) {
        throw std::runtime_error("queue file checksum mismatch");
    }
    Reader in(bytes, body);
    (void)in.text(sizeof MAGIC);
    if (in.uint(4) != FORMAT_VERSION) {
        throw std::runtime_error("unknown queue file version");
    }
    std::deque<QueuedPublish> read;
    const std::uint64_t read_dropped = in.uint(8);
    const std::uint64_t count = in.uint(4);
    for (std::uint64_t i = 0; i < count; ++i) {
        QueuedPublish p;
        p.topic = in.text(in.uint(4));
        p.payload = in.text(in.uint(4));
        p.qos = static_cast<int>(in.uint(1));
        p.retain = in.uint(1) != 0;
        if (p.qos > 2 || p.topic.empty()) {
            throw std::runtime_error("bad queue file entry");
        }
        read.push_back(std::move(p));
    }
    // Leftover bytes mean the entry count and the contents disagree, so the file is refused even
    // though its checksum matched.
    if (!in.at_end()) {
        throw std::runtime_error("queue file has trailing bytes");
    }
    entries.swap(read);
    dropped = read_dropped;
}

ForwardQueue::ForwardQueue(std::string file_, ForwardQueueLimits limits_, std::string log_name_,
                           Listener listener_)
    : file(std::move(file_)), limits(limits_), log_name(std::move(log_name_)),
      listener(std::move(listener_)) {
    // Loading needs no lock because the writer does not exist yet; the thread starts last, once
    // everything it reads is set. The wanted report gives the listener the loaded figures even
    // when nothing changes.
    load();
    report_wanted = true;
    writer = std::thread([this] { run_writer(); });
}

// Joins the writer, which first tries to save changes not yet written. Must not run on the writer
// thread, and so not from the listener, because a thread cannot join itself.
ForwardQueue::~ForwardQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
}

void ForwardQueue::load() {
    if (file.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove(file + ".tmp", ec); // an interrupted write
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return; // nothing kept yet
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        decode(bytes, entries, dropped_count);
    } catch (const std::exception& e) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        const std::string aside = file + ".corrupt-" + std::to_string(seconds);
        std::filesystem::rename(file, aside, ec);
        LOG_LINE(2, general_error_code(),
                 "connector " << log_name << ": store-and-forward queue not readable (" << e.what()
                              << "), kept as " << aside << "; starting empty");
        entries.clear();
        dropped_count = 0;
        return;
    }
    // The byte total is not stored in the file, so it is rebuilt from the entries.
    for (const auto& e : entries) {
        held_bytes += e.size();
    }
    // The limits may have been lowered since.
    while (!entries.empty() &&
           (entries.size() > limits.max_messages || held_bytes > limits.max_bytes)) {
        held_bytes -= entries.front().size();
        entries.pop_front();
        ++dropped_count;
    }
    DEBUG_TRACE(1, QUEUE_TAG,
                "connector " << log_name << ": " << entries.size() << " publish(es) loaded");
}

// The caller must hold the mutex: the version has to move together with the entries it stands for.
void ForwardQueue::changed() {
    ++version;
    wake.notify_all();
}

// Returns how many publishes were lost by this call, the new one included if it was refused. With
// max_messages 3 and three entries held, the oldest is evicted and the result is 1, provided the
// bytes fit.
std::uint64_t ForwardQueue::push(QueuedPublish&& publish) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint64_t before = dropped_count;
    // A newer QoS 0 publish replaces the waiting one with the same topic and retain flag, joins at
    // the back, and the replaced one is not counted as dropped. Each push removes its predecessor,
    // so the search ends at the first match; erasing also invalidates the iterator.
    if (publish.qos == 0) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->qos == 0 && it->retain == publish.retain && it->topic == publish.topic) {
                held_bytes -= it->size();
                entries.erase(it);
                break;
            }
        }
    }
    // A publish that can never fit is refused here; otherwise the loop below would evict every
    // other entry for nothing.
    if (limits.max_messages == 0 || publish.size() > limits.max_bytes) {
        ++dropped_count;
        changed();
        return 1;
    }
    while (!entries.empty() && (entries.size() + 1 > limits.max_messages ||
                                held_bytes + publish.size() > limits.max_bytes)) {
        held_bytes -= entries.front().size();
        entries.pop_front();
        ++dropped_count;
    }
    held_bytes += publish.size();
    entries.push_back(std::move(publish));
    changed();
    return dropped_count - before;
}

bool ForwardQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.empty();
}

std::size_t ForwardQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}

std::uint64_t ForwardQueue::bytes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return held_bytes;
}

std::uint64_t ForwardQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dropped_count;
}

// Returns a copy, so the caller's publish stays valid when the entry is evicted or popped
// meanwhile. Throws on an empty queue, while pop_front() then does nothing.
QueuedPublish ForwardQueue::front() const {
    std::lock_guard<std::mutex> lock(mutex);
    if (entries.empty()) {
        throw std::logic_error("ForwardQueue::front(): empty");
    }
    return entries.front();
}

void ForwardQueue::pop_front() {
    std::lock_guard<std::mutex> lock(mutex);
    if (entries.empty()) {
        return;
    }
    held_bytes -= entries.front().size();
    entries.pop_front();
    changed();
}

std::deque<QueuedPublish> ForwardQueue::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
}

void ForwardQueue::report() {
    std::lock_guard<std::mutex> lock(mutex);
    report_wanted = true;
    wake.notify_all();
}

// The writer is joined before the files are deleted, so it cannot create them again afterwards.
// Like the destructor, this must not be called from the listener.
void ForwardQueue::discard() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        discarded = true;
        stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
    if (file.empty()) {
        return;
    }
    std::lock_guard<std::mutex> file_lock(file_mutex);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(file + ".tmp", ec);
}

void ForwardQueue::run_writer() {
    std::string last_error;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || report_wanted || version != written_version; });
        // When stopping with unsaved changes the loop makes one more round to write them;
        // discarding skips that.
        if (discarded || (stopping && version == written_version)) {
            return;
        }
        // Taken under the same lock as the encoded bytes. If pushes raise the version from 5 to 8
        // during the write of 5, the wait condition holds again and one further write covers all
        // three.
        const std::uint64_t target = version;
        const bool write = !file.empty() && target != written_version;
        std::string bytes;
        if (write) {
            bytes = encode(entries, dropped_count);
        }
        // The figures of what is written, not of what came in meanwhile.
        const std::uint64_t held = entries.size();
        const std::uint64_t dropped = dropped_count;
        report_wanted = false;
        lock.unlock();
        if (write) {
            std::lock_guard<std::mutex> file_lock(file_mutex);
            try {
                write_file(bytes);
                last_error.clear();
            } catch (const std::exception& e) {
                // Kept in memory all the same; logged once per distinct error.
                if (last_error != e.what()) {
                    last_error = e.what();
                    LOG_LINE(2, general_error_code(),
                             "connector " << log_name
                                          << ": store-and-forward queue not saved: " << e.what());
                }
            }
        }
        lock.lock();
        // Set after a failed write too, so the loop waits for the next change instead of retrying
        // without pause.
        written_version = target;
        if (listener && !stopping) { // not while the owner goes
            // The mutex is not recursive, so a listener that asks the queue for its size would
            // deadlock if it were still held.
            lock.unlock();
            try {
                listener(held, dropped);
            } catch (const std::exception& e) {
                LOG_LINE(3, general_error_code(), "queue listener failed: " << e.what());
            }
            lock.lock();
        }
    }
}

// Writes a temporary file, syncs it and renames it over the real one, so a crash on the way leaves
// the previous queue file in place. Syncing before the rename keeps the name from pointing at
// contents not yet on disk.
void ForwardQueue::write_file(const std::string& bytes) {
    const std::filesystem::path path(file);
    const std::filesystem::path folder = path.parent_path();
    std::filesystem::create_directories(folder);
    const std::string tmp = file + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw_errno("open " + tmp);
    }
    std::size_t done = 0;
    // write() may take fewer bytes than asked: if 4096 of 10000 are accepted, the next round
    // continues at offset 4096.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // close() may overwrite errno, so the cause of the failure is kept and restored for
            // the exception.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            throw_errno("write " + tmp);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        throw_errno("fsync " + tmp);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        throw_errno("rename " + tmp);
    }
    // Syncing the folder makes the rename itself durable. This is best effort: the new file is
    // already in place, so a failure here is not reported.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}
