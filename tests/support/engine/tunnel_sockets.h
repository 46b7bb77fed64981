// Sockets the engine tests open on tunnel addresses inside network namespaces: a descriptor that
// closes itself, IPv4 addresses, a TCP listener, and bounded waits for what a stream brings.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "support/netns.h"

namespace testsupport {

// A socket that closes itself.
struct Fd {
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

inline sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A TCP listener on `ip`:`port` inside `ns`; connections complete in its backlog.
inline int Listen(const NetNs& ns, const std::string& ip, uint16_t port, int backlog = 16) {
  int fd = -1;
  ns.runOnThread([&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in a = Address(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(fd, backlog) != 0) {
      throw std::runtime_error("listen " + ip + ":" + std::to_string(port) + ": " +
                               std::strerror(errno));
    }
  });
  return fd;
}

inline bool Readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Whether `text` arrives whole on the stream `fd` within `limit`.
inline bool Receives(int fd, const std::string& text, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  std::string got;
  const auto end = Clock::now() + limit;
  while (got.size() < text.size() && Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (!Readable(fd, std::max(left, std::chrono::milliseconds(1)))) break;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got == text;
}

}  // namespace testsupport
