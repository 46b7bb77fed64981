#include "engine/links/echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "engine/links/skiffen_socket.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

constexpr size_t kBufferSize = 10000;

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
  if (listen(fd, 5) != 0) Fail("CreateTcpListeningSocket listen ", fd);
  return fd;
}

int CreateUdpSocket(const std::string& address, uint16_t port) {
  return MakeSocket("CreateUdpSocket", SOCK_DGRAM, address, port);
}

SocketTestServer::SocketTestServer(const std::string& address, uint16_t port) {
  listenSocket_ = CreateTcpListeningSocket(address, port);
  try {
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
  for (int fd : connections_) close(fd);
  connections_.clear();
}

void SocketTestServer::ServerThread() {
  pthread_setname_np(pthread_self(), "echo-server");
  std::vector<uint8_t> buffer(kBufferSize, 0);
  std::vector<pollfd> fds;
  bool rebuild = true;
  while (!stopping_) {
    if (rebuild) {
      fds.assign({{wakeFd_, POLLIN, 0}, {udpSocket_, POLLIN, 0}, {listenSocket_, POLLIN, 0}});
      for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
      rebuild = false;
    }
    const int ready = poll(fds.data(), fds.size(), 2000);
    if (stopping_) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      spdlog::warn("poll error {}", errno);
      return;
    }
    if (ready == 0) continue;
    if (fds[1].revents & POLLIN) EchoUdp(buffer.data());
    if (fds[2].revents & POLLIN) {
      Accept();
      rebuild = true;
    }
    std::vector<int> dropped;
    for (size_t i = 3; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!EchoTcp(fds[i].fd, buffer.data())) dropped.push_back(fds[i].fd);
      }
    }
    for (int fd : dropped) {
      connections_.remove(fd);
      close(fd);
      rebuild = true;
    }
  }
}

void SocketTestServer::EchoUdp(uint8_t* buffer) {
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  const ssize_t n = recvfrom(udpSocket_, buffer, kBufferSize, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) {
    spdlog::warn("recvfrom error {} {}", errno, std::strerror(errno));
    return;
  }
  if (sendto(udpSocket_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
             length) < 0) {
    spdlog::warn("sendto error {} {}", errno, std::strerror(errno));
  }
}

void SocketTestServer::Accept() {
  const int fd = accept4(listenSocket_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  spdlog::info("ACCEPT {}", fd);
  timeval tv{0, 10000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  connections_.push_back(fd);
}

bool SocketTestServer::EchoTcp(int fd, uint8_t* buffer) {
  const ssize_t n = recv(fd, buffer, kBufferSize, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    spdlog::warn("recv error {} {} {}", fd, errno, std::strerror(errno));
    return false;
  }
  if (n == 0) return false;
  // The whole receipt goes back: a short send would lose bytes that the client counts.
  // Each blocked try waits the 10 ms send time-out; a client that reads nothing for about a
  // second is dropped rather than holding up the other connections.
  size_t sent = 0;
  int blocked = 0;
  while (sent < static_cast<size_t>(n) && !stopping_) {
    const ssize_t s = send(fd, buffer + sent, static_cast<size_t>(n) - sent, MSG_NOSIGNAL);
    if (s <= 0) {
      if (s < 0 && (errno == EAGAIN || errno == EINTR) && ++blocked < 100) continue;
      spdlog::warn("send error {} {}", fd, errno);
      return false;
    }
    sent += static_cast<size_t>(s);
  }
  return true;
}

}  // namespace skiffen
