/*
 * Receives datagrams on a background thread and stores them in messages_, where tests wait for
 * them or list them. The reader thread polls the socket together with an eventfd; the destructor
 * writes to the eventfd to end the loop, then joins before closing the descriptors. mutex_ covers
 * the messages and waitFor's position in them.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testsupport {

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero; a longer one would be cut short by snprintf
  // and bind elsewhere.
  if (fd_ < 0 || path.size() >= sizeof(address.sun_path)) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot make a notify socket at " + path);
  }
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error("cannot bind " + path + ": " + std::strerror(error));
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
    throw std::runtime_error("cannot make an eventfd for the notify socket");
  }
  reader_ = std::thread([this] { readLoop(); });
}

NotifySocket::~NotifySocket() {
  const std::uint64_t one = 1;
  if (::write(stopFd_, &one, sizeof(one)) < 0) std::perror("notify socket: stop");
  reader_.join();
  ::close(stopFd_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

void NotifySocket::readLoop() {
  for (;;) {
    pollfd entries[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes first: datagrams still queued at this moment are not read.
    if (entries[1].revents != 0) return;
    if (entries[0].revents == 0) continue;
    char buffer[4096];
    const ssize_t length = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (length <= 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(buffer, static_cast<std::size_t>(length));
    }
    arrived_.notify_all();
  }
}

// Scans from checked_ and sleeps only when nothing new is left. With three messages and a match in
// the second, checked_ becomes 1; without a match it becomes 3 and only later arrivals are
// searched.
bool NotifySocket::waitFor(const std::string& part, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    for (std::size_t i = checked_; i < messages_.size(); ++i) {
      if (messages_[i].find(part) != std::string::npos) {
        checked_ = i;  // the next wait may find another part of the same message
        return true;
      }
    }
    checked_ = messages_.size();
    // A message can arrive just as the time runs out, so a time-out gives up only if none was
    // added since the scan.
    if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout &&
        checked_ == messages_.size()) {
      return false;
    }
  }
}

std::string NotifySocket::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (const auto& message : messages_) text += "[" + message + "]\n";
  return text;
}

}  // namespace testsupport
