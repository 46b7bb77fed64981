/*
 * Asks a time server for the current time with a single UDP packet and returns whole seconds since
 * 1970. query repeats queryOnce until an answer is usable; queryOnce resolves the name, sends the
 * request, waits for a reply within the timeout and passes it to transmitTime for decoding.
 * Failures come back as -1, and the calls block the calling thread.
 */
#include "runtime/sntp_client.h"

#include <netdb.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace core {

namespace {

constexpr size_t kPacketSize = 48;
constexpr uint8_t kClientRequest = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
constexpr int64_t kSeconds1900To1970 = 2208988800LL;

// Owns a descriptor and closes it on every return path; copying is disabled because two owners
// would close it twice.
struct FdCloser {
  explicit FdCloser(int fd) : fd(fd) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int fd;
};

}  // namespace

int64_t SntpClient::transmitTime(const uint8_t* reply, size_t length) {
  if (length != kPacketSize) return -1;
  // Bytes 40 to 43 hold the seconds since 1900, high byte first. Widening to uint32_t before the
  // shift keeps a high byte of 0x80 or more out of the sign bit of int. For example 83 AA 7E 80
  // (hex) is 2208988800, which gives 0; anything smaller gives -1.
  const uint32_t seconds = uint32_t{reply[40]} << 24 | uint32_t{reply[41]} << 16 |
                           uint32_t{reply[42]} << 8 | uint32_t{reply[43]};
  const int64_t since1970 = int64_t{seconds} - kSeconds1900To1970;
  return since1970 < 0 ? -1 : since1970;
}

int64_t SntpClient::queryOnce(const std::string& host) const {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), std::to_string(options_.port).c_str(), &hints, &found);
  if (rc != 0) {
    spdlog::error("getaddrinfo: {}", gai_strerror(rc));
    return -1;
  }
  // Frees the whole result list on every return; only its first address is used.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  FdCloser sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Connecting a UDP socket sends nothing: it fixes the peer for send and recv.
  if (sock.fd < 0 || ::connect(sock.fd, found->ai_addr, found->ai_addrlen) != 0) {
    spdlog::error("ERROR connecting");
    return -1;
  }
  uint8_t packet[kPacketSize] = {kClientRequest};
  const ssize_t sent = ::send(sock.fd, packet, sizeof packet, MSG_NOSIGNAL);
  if (sent < static_cast<ssize_t>(kPacketSize)) {
    spdlog::error("ERROR writing to socket {}", sent);
    return -1;
  }
  const auto timeout = options_.receiveTimeout.count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout / 1000);
  // 1500 ms becomes 1 s and 500000 us. A timeout of 0 would make recv wait without limit.
  tv.tv_usec = static_cast<suseconds_t>(timeout % 1000 * 1000);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  uint8_t reply[kPacketSize] = {};
  // The socket is connected, so only the server's datagrams arrive here.
  const ssize_t received = ::recv(sock.fd, reply, sizeof reply, 0);
  const int receiveErrno = errno;
  if (received != static_cast<ssize_t>(kPacketSize)) {
    spdlog::error("ERROR reading from socket {} {}", received, receiveErrno);
    return -1;
  }
  const int64_t seconds = transmitTime(reply, kPacketSize);
  if (seconds < 0) spdlog::error("SNTP reply from {} holds a time before 1970", host);
  return seconds;
}

// With the default options a call without any answer takes up to 3 x 1000 ms of receiving plus 250
// + 500 + 750 ms of waits, 4.5 s in all, besides name resolution. Each attempt resolves the name
// again.
int64_t SntpClient::query(const std::string& host) const {
  for (const auto wait : options_.retryWaits) {
    const int64_t seconds = queryOnce(host);
    if (seconds >= 0) return seconds;
    std::this_thread::sleep_for(wait);
  }
  return -1;
}

}  // namespace core
