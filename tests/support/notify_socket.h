// testsupport::NotifySocket: the socket systemd gives a Type=notify service (NOTIFY_SOCKET),
// played by a test: a unix datagram socket it binds and reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class NotifySocket {
 public:
  // Binds the socket at `path` (removed again by the destructor) and reads every message as it
  // comes, as systemd does: a service's notification never waits for the test to look (a
  // datagram socket holds only a few unread messages, and the sender blocks past them).
  // Throws when it cannot.
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Waits until a message contains `part`, for at most `timeout`; the next wait looks from the
  // message found on.
  bool waitFor(const std::string& part, std::chrono::seconds timeout);
  // Every message read so far, each in brackets on its line.
  std::string all() const;
  const std::string& path() const { return path_; }

 private:
  void readLoop();

  std::string path_;
  int fd_ = -1;
  int stopFd_ = -1;           // an eventfd that ends readLoop
  mutable std::mutex mutex_;  // guards messages_
  std::condition_variable arrived_;
  std::vector<std::string> messages_;
  std::size_t checked_ = 0;  // messages before this one were looked through already
  std::thread reader_;
};

}  // namespace testsupport
