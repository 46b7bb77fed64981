// testsupport::NotifySocket: the socket systemd gives a Type=notify service (NOTIFY_SOCKET),
// played by a test: a unix datagram socket it binds and reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

class NotifySocket {
 public:
  // Binds the socket at `path` (removed again by the destructor); throws when it cannot.
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Reads messages until one contains `part`, for at most `timeout`; every message read is kept,
  // and the next wait looks from the message found on.
  bool waitFor(const std::string& part, std::chrono::seconds timeout);
  // Every message read so far, each in brackets on its line.
  std::string all() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
  std::size_t checked_ = 0;  // messages before this one were looked through already
};

}  // namespace testsupport
