#pragma once

// Keeps a second process off the link's working files: an exclusive flock(2) on "<file>.lock"
// beside each file, held for the life of the object (the kernel drops it when the process ends,
// however it ends). The lock file holds the PID of its holder, for the refusal message. Lock
// files stay on disk; removing them would let two processes lock two different files.

#include <string>

namespace tervik::pellum_sdk {

class InstanceLock {
  public:
    InstanceLock() = default;
    // Locks "<file>.lock". Throws the SDK exception (errc::general) naming the holder's PID when
    // another process holds it, or when the lock file cannot be created.
    explicit InstanceLock(const std::string& file);
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

} // namespace tervik::pellum_sdk
