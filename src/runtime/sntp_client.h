// A minimal SNTP client: asks one server for its transmit time over UDP, with retries.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace core {

// Where and how long to ask; the defaults are the service's, tests shorten them.
struct SntpOptions {
  uint16_t port = 123;
  std::chrono::milliseconds receiveTimeout{1000};
  // Wait after each failed attempt (also after the last); one attempt per entry.
  std::array<std::chrono::milliseconds, 3> retryWaits{std::chrono::milliseconds(250),
                                                      std::chrono::milliseconds(500),
                                                      std::chrono::milliseconds(750)};
};

class SntpClient {
 public:
  explicit SntpClient(SntpOptions options = {}) : options_(options) {}

  // One query; the server's transmit time in seconds since 1970, or -1 (logged).
  int64_t queryOnce(const std::string& host) const;
  // Up to one query per retry wait; the first good answer, or -1.
  int64_t query(const std::string& host) const;

  // Seconds since 1970 of a 48-byte server reply, or -1 when it is short or before 1970.
  static int64_t transmitTime(const uint8_t* reply, size_t length);

 private:
  SntpOptions options_;
};

}  // namespace core
