// SntpResponder: a UDP responder on 127.0.0.1 that plays an SNTP server in tests, and the
// server reply that carries a given time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace orvane::test {

// A server reply whose transmit time is the given seconds since 1970.
std::vector<std::uint8_t> sntpReplyFor(std::int64_t since1970);

// For the n-th request (from 0) it sends what answer(n) gives, or nothing. Joined in the
// destructor; every wait is bounded.
class SntpResponder {
 public:
  using Answer = std::function<std::optional<std::vector<std::uint8_t>>(int)>;

  explicit SntpResponder(Answer answer);
  ~SntpResponder();
  SntpResponder(const SntpResponder&) = delete;
  SntpResponder& operator=(const SntpResponder&) = delete;

  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  // Every request so far was a 48-byte client request (0x1B, then zeros).
  bool requestsWellFormed() const { return wellFormed_; }

 private:
  void run();

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> wellFormed_{true};
  std::thread thread_;
};

}  // namespace orvane::test
