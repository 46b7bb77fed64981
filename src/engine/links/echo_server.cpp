#include "engine/links/echo_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/links/skiffen_socket.h"
#include "runtime/clock.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen {

namespace {

constexpr size_t kBufferSize = 10000;
// A sender's address as dotted text.
std::string EchoSenderText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// Bytes of echo not yet sent that the kernel holds for one connection: two receipts.
constexpr int kNotSentLowat = 2 * static_cast<int>(kBufferSize);

// Connections taken from the backlog in one turn of the server.
constexpr int kMostAcceptsPerTurn = 64;

[[noreturn]] void Fail(const std::string& prefix, int fd) {
  const int e = errno;
  if (fd >= 0) close(fd);
  errno = e;
  throw SKIFFEN_EXCEPTION(prefix + std::to_string(e) + " " + std::strerror(e));
}

int MakeSocket(const std::string& name, int type, const std::string& address, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(name + " socket ", fd);
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    Fail(name + " setsockopt ", fd);
  }
  // The tunnel's address may reach its adapter only after the server starts: bind to it
  // all the same, and receive as soon as it is there.
  if (setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof(one)) != 0) {
    Fail(name + " setsockopt ", fd);
  }
  const std::optional<sockaddr_in> a = ipv4SocketAddress(address, port);
  if (!a) {
    errno = EINVAL;
    Fail(name + " bind ", fd);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof(*a)) != 0) Fail(name + " bind ", fd);
  return fd;
}

}  // namespace

int CreateTcpListeningSocket(const std::string& address, uint16_t port) {
  const int fd = MakeSocket("CreateTcpListeningSocket", SOCK_STREAM, address, port);
  // Room for a test's connection beside a burst of others, which the server closes.
  if (listen(fd, 64) != 0) Fail("CreateTcpListeningSocket listen ", fd);
  return fd;
}

int CreateUdpSocket(const std::string& address, uint16_t port) {
  return MakeSocket("CreateUdpSocket", SOCK_DGRAM, address, port);
}

SocketTestServer::SocketTestServer(const std::string& address, uint16_t port, Admission admission,
                                   Limits limits)
    : admission_(std::move(admission)), limits_(limits) {
  listenSocket_ = CreateTcpListeningSocket(address, port);
  try {
    // The server takes every waiting connection in one turn: an accept must not wait.
    const int flags = fcntl(listenSocket_, F_GETFL);
    if (flags < 0 || fcntl(listenSocket_, F_SETFL, flags | O_NONBLOCK) != 0) {
      throw SKIFFEN_EXCEPTION("SocketTestServer fcntl");
    }
    udpSocket_ = CreateUdpSocket(address, port);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw SKIFFEN_EXCEPTION("SocketTestServer eventfd");
    serverThread_ = std::thread([this] { ServerThread(); });
  } catch (const std::exception&) {
    Stop();
    throw;
  }
}

SocketTestServer::~SocketTestServer() { Stop(); }

void SocketTestServer::Stop() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof(one));
  }
  if (serverThread_.joinable()) serverThread_.join();
  for (int* fd : {&listenSocket_, &udpSocket_, &wakeFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  for (const Connection& c : connections_) close(c.fd);
  connections_.clear();
  held_ = 0;
}

SocketTestServer::Counts SocketTestServer::Totals() const {
  return {accepted_.load(), unexpected_.load(), overBound_.load(), expired_.load()};
}

void SocketTestServer::ServerThread() {
  core::nameThisThread("echo-server");
  std::vector<uint8_t> buffer(kBufferSize, 0);
  std::vector<pollfd> fds;
  while (!stopping_) {
    // A connection whose echo waits is not read until the client took it.
    fds.assign({{wakeFd_, POLLIN, 0}, {udpSocket_, POLLIN, 0}, {listenSocket_, POLLIN, 0}});
    for (const Connection& c : connections_) {
      fds.push_back({c.fd, static_cast<short>(c.unsent.empty() ? POLLIN : POLLOUT), 0});
    }
    // Without connections nothing is due: the wait ends on a datagram, a connection or the stop.
    const int ready = poll(fds.data(), fds.size(), WaitMs(core::steadyMs()));
    if (stopping_) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      spdlog::warn("link-test echo server stopped: waiting for its sockets failed: {}",
                   std::strerror(errno));
      return;
    }
    const int64_t now = core::steadyMs();
    if (ready > 0) {
      if (fds[1].revents & POLLIN) EchoUdp(buffer.data());
      // fds[3 + i] is connections_[i]: nothing is added or removed before this loop ends.
      std::vector<int> dropped;
      for (size_t i = 3; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) == 0) continue;
        Connection& c = connections_[i - 3];
        const bool kept = c.unsent.empty() ? EchoTcp(c, buffer.data(), now) : SendUnsent(c, now);
        if (!kept) dropped.push_back(c.fd);
      }
      for (int fd : dropped) {
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [fd](const Connection& c) { return c.fd == fd; }),
                           connections_.end());
        close(fd);
      }
      if (fds[2].revents & POLLIN) Accept();
    }
    Expire(now);
    held_ = connections_.size();
  }
}

int SocketTestServer::WaitMs(int64_t now) const {
  if (connections_.empty()) return -1;
  int64_t due = INT64_MAX;
  for (const Connection& c : connections_) {
    due = std::min(due, c.activeMs + limits_.idleMs);
    if (limits_.mostAgeMs > 0) due = std::min(due, c.openedMs + limits_.mostAgeMs);
    if (!c.unsent.empty()) due = std::min(due, c.unsentSinceMs + limits_.stalledMs);
  }
  // One millisecond late rather than early, so that the connection is due when looked at.
  return static_cast<int>(std::clamp<int64_t>(due - now + 1, 0, INT32_MAX));
}

bool SocketTestServer::Expire(int64_t now) {
  size_t closed = 0;
  for (auto it = connections_.begin(); it != connections_.end();) {
    const bool idle = now - it->activeMs >= limits_.idleMs;
    const bool old = limits_.mostAgeMs > 0 && now - it->openedMs >= limits_.mostAgeMs;
    const bool stalled = !it->unsent.empty() && now - it->unsentSinceMs >= limits_.stalledMs;
    if (!idle && !old && !stalled) {
      ++it;
      continue;
    }
    close(it->fd);
    it = connections_.erase(it);
    ++closed;
  }
  if (closed == 0) return false;
  const uint64_t all = expired_ += closed;
  if (const auto held = log_.pass("expired")) {
    spdlog::debug(
        "link-test echo server: idle, finished or stalled connections closed ({} since the "
        "last report, {} in all)",
        *held + closed, all);
  }
  return true;
}

void SocketTestServer::EchoUdp(uint8_t* buffer) {
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  const ssize_t n = recvfrom(udpSocket_, buffer, kBufferSize, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    const int e = errno;
    if (const auto held = log_.pass("recvfrom")) {
      spdlog::info(
          "link-test echo server: receiving a datagram failed: {} ({} more since the last "
          "report)",
          std::strerror(e), *held);
    }
    return;
  }
  if (!Admitted(from.sin_addr.s_addr)) {
    const uint64_t all = ++unexpected_;
    if (const auto held = log_.pass("unexpected udp")) {
      spdlog::debug(
          "link-test echo server: datagram from {} not answered, no link test of "
          "its is expected ({} since the last report, {} in all)",
          EchoSenderText(from.sin_addr), *held + 1, all);
    }
    return;
  }
  if (sendto(udpSocket_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
             length) < 0) {
    const int e = errno;
    if (const auto held = log_.pass("sendto")) {
      spdlog::info(
          "link-test echo server: answering a datagram failed: {} ({} more since the last "
          "report)",
          std::strerror(e), *held);
    }
  }
}

void SocketTestServer::Accept() {
  // Every connection waiting is taken, so that a flood of them cannot keep a test's
  // connection waiting in the backlog; those not served are closed at once.
  for (int turn = 0; turn < kMostAcceptsPerTurn && !stopping_; ++turn) {
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    const int fd = accept4(listenSocket_, reinterpret_cast<sockaddr*>(&from), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const uint32_t address = from.sin_addr.s_addr;
    const char* refusal = nullptr;
    if (from.sin_family != AF_INET || !Admitted(address)) {
      refusal = "no link test of its is expected";
      ++unexpected_;
    } else if (connections_.size() >= limits_.total) {
      refusal = "the server holds as many connections as it may";
      ++overBound_;
    } else if (static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                 [address](const Connection& c) {
                                                   return c.address == address;
                                                 })) >= limits_.perPeer) {
      refusal = "that peer holds as many connections as it may";
      ++overBound_;
    }
    if (refusal != nullptr) {
      close(fd);
      if (const auto held = log_.pass(refusal)) {
        spdlog::debug(
            "link-test echo server: connection from {} closed: {} ({} since the last "
            "report, {} refused in all)",
            EchoSenderText(from.sin_addr), refusal, *held + 1,
            unexpected_.load() + overBound_.load());
      }
      continue;
    }
    // The socket stays non-blocking: the server never waits for one client.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The kernel holds little of an echo that the client has not taken: otherwise its send
    // buffer (megabytes on loopback) takes every echo of a client that does not read, which
    // is never seen to stall. The server is woken to send more only once half of it is
    // gone, so a client that keeps its connection takes at least an echo's receipt per
    // stalledMs, not a byte now and then. What is in flight is not bounded: a fast link's
    // throughput is not.
    const int lowat = kNotSentLowat;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof(lowat));
    const int64_t now = core::steadyMs();
    connections_.push_back({fd, address, now, now, {}, 0});
    const uint64_t all = ++accepted_;
    if (const auto held = log_.pass("accept")) {
      spdlog::debug("ACCEPT {} from {} ({} since the last report, {} in all)", fd,
                    EchoSenderText(from.sin_addr), *held + 1, all);
    }
  }
}

bool SocketTestServer::EchoTcp(Connection& connection, uint8_t* buffer, int64_t now) {
  const ssize_t n = recv(connection.fd, buffer, kBufferSize, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    const int e = errno;
    if (const auto held = log_.pass("recv")) {
      spdlog::debug("recv error {} {} {} ({} more since the last report)", connection.fd, e,
                    std::strerror(e), *held);
    }
    return false;
  }
  if (n == 0) return false;
  connection.activeMs = now;
  // The whole receipt goes back: what the client does not take now waits for it.
  connection.unsent.assign(buffer, buffer + n);
  connection.unsentSinceMs = now;
  return SendUnsent(connection, now);
}

bool SocketTestServer::SendUnsent(Connection& connection, int64_t now) {
  size_t sent = 0;
  std::vector<uint8_t>& unsent = connection.unsent;
  while (sent < unsent.size()) {
    const ssize_t s = send(connection.fd, unsent.data() + sent, unsent.size() - sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (s < 0 && errno == EINTR) continue;
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (s <= 0) {
      const int e = errno;
      if (const auto held = log_.pass("send")) {
        spdlog::debug("send error {} {} ({} more since the last report)", connection.fd, e, *held);
      }
      return false;
    }
    sent += static_cast<size_t>(s);
  }
  if (sent > 0) {
    connection.activeMs = now;
    connection.unsentSinceMs = now;  // the client takes its echo: it is not stalled
  }
  unsent.erase(unsent.begin(), unsent.begin() + static_cast<std::ptrdiff_t>(sent));
  return true;
}

}  // namespace skiffen
