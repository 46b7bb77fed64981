// Socket helpers shared by the TCP links and the link tests: blocking mode, waiting for
// events on one socket, a TCP connect that gives up after a fixed time, and whole sends and
// reads that a shut-down can interrupt.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace skiffen {

// Time tcpConnect waits for a connection under way.
constexpr int kTcpConnectTimeoutMs = 10000;

// A doorbell on an eventfd: once rung it stays rung until cleared, so every later wait that
// includes it returns at once. It is how a thread blocked in poll is told to stop, or woken
// for new work (then the waiting thread clears it).
class WakeEvent {
 public:
  WakeEvent();  // throws SysException when no eventfd can be made
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  void Signal();
  // Silences it again (the counter back to zero); only the thread that waits on it clears it.
  void Clear();
  bool IsSet() const { return set_.load(); }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> set_{false};
};

// The IPv4 socket address of dotted-quad `ip` and `port`; nullopt when `ip` is not one.
std::optional<sockaddr_in> ipv4SocketAddress(const std::string& ip, uint16_t port);

// The socket address of IPv4 or IPv6 text `ip` and `port`; nullopt when `ip` is neither.
std::optional<sockaddr_storage> ipSocketAddress(const std::string& ip, uint16_t port);

// Sets (blocking true) or clears the socket's non-blocking mode. False after an error-level
// log line.
bool setBlocking(int socket, bool blocking);

// True when one of `events` was reported on the socket within timeoutMs (negative: no
// limit). With `wake`, a rung doorbell ends the wait early with false.
bool pollSocket(int socket, short events, int timeoutMs, const WakeEvent* wake = nullptr);

// Connects an IPv4 TCP socket, giving up after kTcpConnectTimeoutMs (or at once when `wake`
// rings); on success the socket is blocking again. Never closes the socket: on false the
// caller still owns it, possibly non-blocking.
bool tcpConnect(int socket, const sockaddr_in& address, const WakeEvent* wake = nullptr);
// The same for an IPv4 or IPv6 address (its family decides its length).
bool tcpConnect(int socket, const sockaddr_storage& address, const WakeEvent* wake = nullptr);

// Sends all `length` bytes, waiting for room as needed (never raising SIGPIPE). Returns
// `length`, or a value of 0 or less on failure with errno set: ETIMEDOUT when no byte could
// be sent for timeoutMs (negative: no limit), ECANCELED when `wake` rang.
ssize_t sendAll(int socket, const void* data, size_t length, int timeoutMs,
                const WakeEvent* wake = nullptr);

// Reads exactly `length` bytes. Returns `length`; 0 when the peer closed the connection
// first; -1 on failure with errno set: ETIMEDOUT when no byte arrived for timeoutMs
// (negative: no limit), ECANCELED when `wake` rang.
ssize_t recvExact(int socket, void* buffer, size_t length, int timeoutMs,
                  const WakeEvent* wake = nullptr);

}  // namespace skiffen
