/*
 * Takes an exclusive flock on a file beside the one to protect and writes the PID of the holder
 * into it. A constructor that finds the lock taken reads that PID back for its message and throws.
 * Ownership rests on fd_: -1 means no lock is held, and moving hands the descriptor over.
 */
#include "instance_lock.h"

#include "pellum_sdk/error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace tervik::pellum_sdk {

InstanceLock::InstanceLock(const std::string& file) : path_(file + ".lock") {
    // O_CLOEXEC matters because a program started with exec would otherwise inherit the descriptor
    // and keep the lock alive after this process closed it.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw exception(errc::general,
                        "cannot create the lock file " + path_ + ": " + std::strerror(errno));
    }
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved now, since pread and close may overwrite errno.
        int error = errno;
        char buf[32] = {};
        ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
        std::string holder = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
            holder.pop_back();
        ::close(fd_);
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here by hand.
        fd_ = -1;
        if (error == EWOULDBLOCK) {
            throw exception(errc::general,
                            "another instance" +
                                (holder.empty() ? std::string() : " (PID " + holder + ")") +
                                " is using " + file + " (it holds " + path_ +
                                "); run each instance in a folder of its own");
        }
        throw exception(errc::general, "cannot lock " + path_ + ": " + std::strerror(error));
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first removes a longer old PID: "432\n" written over "98765\n" would leave a
    // stray "5\n" behind.
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the message of a second instance lacks the PID.
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock
}

// Leaving -1 in the source keeps its destructor from closing the descriptor that now belongs here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

} // namespace tervik::pellum_sdk
