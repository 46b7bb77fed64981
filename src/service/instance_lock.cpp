#include "service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace core {

namespace {

// The id written in the lock file by its holder; 0 when there is none.
pid_t writtenPid(int fd) {
  char text[32] = {0};
  const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
  if (got <= 0) return 0;
  long value = 0;
  for (ssize_t at = 0; at < got && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = value * 10 + (text[at] - '0');
    if (value > 1L << 30) return 0;
  }
  return static_cast<pid_t>(value);
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      outcome_(other.outcome_),
      holderPid_(other.holderPid_),
      error_(std::move(other.error_)),
      path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    outcome_ = other.outcome_;
    holderPid_ = other.holderPid_;
    error_ = std::move(other.error_);
    path_ = std::move(other.path_);
  }
  return *this;
}

InstanceLock InstanceLock::take(const std::string& path, bool readableByAll) {
  InstanceLock result;
  result.path_ = path;
  // No symbolic link is followed: the lock is this file, not one another program points at.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                        readableByAll ? 0644 : 0600);
  if (fd < 0) {
    result.error_ = std::strerror(errno);
    return result;
  }
  // A lock of the open file itself (not of the process, as a record lock is): closing another
  // descriptor of the same file, which anything reading the state folder may do, leaves it held.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      result.error_ = std::strerror(error);
      ::close(fd);
      return result;
    }
    result.outcome_ = Outcome::Held;
    result.holderPid_ = writtenPid(fd);
    ::close(fd);
    return result;
  }
  result.fd_ = fd;
  result.outcome_ = Outcome::Taken;
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The id is a help for a person; the lock works without it.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    result.error_ = std::strerror(errno);
  }
  return result;
}

}  // namespace core
