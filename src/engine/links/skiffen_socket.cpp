/*
 * Wraps the poll, connect, send and recv calls of a TCP link so that a wait has a time limit and
 * can be cut short from another thread. The two transfer loops try the socket first without
 * blocking and go to WaitFor when it is not ready; tcpConnect gets there through pollSocket. An
 * optional WakeEvent is polled next to the socket, and a ring surfaces as ECANCELED, or as plain
 * false from the functions that return bool.
 */
#include "engine/links/skiffen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/engine_log.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

// Waits for `events` on the socket and, when given, for the doorbell. Returns the socket's
// reported events, 0 on time-out, -1 with errno (ECANCELED for the doorbell).
int WaitFor(int socket, short events, int timeoutMs, const WakeEvent* wake) {
  pollfd fds[2] = {{socket, events, 0}, {wake != nullptr ? wake->Fd() : -1, POLLIN, 0}};
  // A doorbell rung before the call wins over a socket that is already ready.
  if (wake != nullptr && wake->IsSet()) {
    errno = ECANCELED;
    return -1;
  }
  int result;
  do {
    result = poll(fds, wake != nullptr ? 2 : 1, timeoutMs);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return -1;
  // The doorbell also outranks socket events reported by the same poll, so a busy peer cannot
  // delay a stop.
  if (wake != nullptr && (fds[1].revents != 0 || wake->IsSet())) {
    errno = ECANCELED;
    return -1;
  }
  return result == 0 ? 0 : fds[0].revents;
}

}  // namespace

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw SKIFFEN_EXCEPTION("eventfd failed");
}

WakeEvent::~WakeEvent() { close(fd_); }

void WakeEvent::Signal() {
  // The flag goes up before the write, so a thread that the descriptor wakes already finds IsSet
  // true.
  set_ = true;
  const uint64_t one = 1;
  // The counter only has to become non-zero; a full counter is just as readable.
  if (write(fd_, &one, sizeof(one)) < 0 && errno != EAGAIN) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::WakeEvent::Signal",
                "Waking a waiting thread failed: {}", std::strerror(errno));
  }
}

void WakeEvent::Clear() {
  set_ = false;
  uint64_t count = 0;
  // One read takes the whole eventfd count back to zero, however many signals were added. When
  // nothing was signalled, the non-blocking read fails with EAGAIN and the loop ends.
  while (read(fd_, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

bool setBlocking(int socket, bool blocking) {
  const int flags = fcntl(socket, F_GETFL, 0);
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (flags < 0 || fcntl(socket, F_SETFL, wanted) != 0) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::setBlocking", "Error at ioctlsocket() {}", errno);
    return false;
  }
  return true;
}

bool pollSocket(int socket, short events, int timeoutMs, const WakeEvent* wake) {
  const int revents = WaitFor(socket, events, timeoutMs, wake);
  // POLLERR or POLLHUP alone makes revents positive but matches neither POLLIN nor POLLOUT, so a
  // wait for those gives false, as on a time-out.
  return revents > 0 && (revents & events) != 0;
}

std::optional<sockaddr_in> ipv4SocketAddress(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

std::optional<sockaddr_storage> ipSocketAddress(const std::string& ip, uint16_t port) {
  sockaddr_storage address{};
  if (const std::optional<sockaddr_in> v4 = ipv4SocketAddress(ip, port)) {
    std::memcpy(&address, &*v4, sizeof(*v4));
    return address;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  if (inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  return address;
}

bool tcpConnect(int socket, const sockaddr_in& address, const WakeEvent* wake) {
  sockaddr_storage any{};
  std::memcpy(&any, &address, sizeof(address));
  return tcpConnect(socket, any, wake);
}

bool tcpConnect(int socket, const sockaddr_storage& address, const WakeEvent* wake) {
  if (!setBlocking(socket, false)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::tcpConnect", "tcpConnect Error at setBlocking");
    return false;
  }
  const socklen_t length =
      address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::tcpConnect", "tcpConnect Error at connect() {}",
                  errno);
      return false;
    }
    // A non-blocking connect reports its end as POLLOUT whether it succeeded or not, so SO_ERROR
    // below has to tell the two apart.
    if (!pollSocket(socket, POLLOUT, kTcpConnectTimeoutMs, wake)) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::tcpConnect",
                  "tcpConnect Failed to async connect within the given time");
      return false;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::tcpConnect",
                  "tcpConnect Error at getsockopt() {}", errno);
      return false;
    }
    if (error != 0) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::tcpConnect",
                  "tcpConnect Async connection SO_ERROR {}", error);
      return false;
    }
  }
  if (!setBlocking(socket, true)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::tcpConnect", "tcpConnect Error at setBlocking");
    return false;
  }
  return true;
}

ssize_t sendAll(int socket, const void* data, size_t length, int timeoutMs, const WakeEvent* wake) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    if (wake != nullptr && wake->IsSet()) {
      errno = ECANCELED;
      return -1;
    }
    // MSG_DONTWAIT makes this one call non-blocking although the socket itself may be in blocking
    // mode, so a full send buffer leads to WaitFor, where the time limit and the doorbell apply.
    const ssize_t sent = send(socket, p + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return sent;
    // Each wait gets the full timeoutMs, so the limit is on standstill and not on the whole
    // transfer: with 1000 ms, a send that gets a few bytes through every 900 ms may go on for many
    // seconds.
    const int revents = WaitFor(socket, POLLOUT, timeoutMs, wake);
    if (revents < 0) return -1;
    if (revents == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    // POLLERR or POLLHUP: the next send reports the error itself.
  }
  return static_cast<ssize_t>(length);
}

ssize_t recvExact(int socket, void* buffer, size_t length, int timeoutMs, const WakeEvent* wake) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = recv(socket, p + done, length - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    // An orderly close gives 0 even after part of the data came; the bytes already stored in the
    // buffer are then not reported.
    if (got == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // The doorbell is consulted only here, when nothing is left to read, so bytes already queued
    // are still taken after a ring.
    const int revents = WaitFor(socket, POLLIN, timeoutMs, wake);
    if (revents < 0) return -1;
    if (revents == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  return static_cast<ssize_t>(length);
}

}  // namespace skiffen
