/*
 * Watches sockets through one epoll instance whose entries carry the caller's tags, so wait
 * reports ready sockets as tags and never touches the socket objects. The wake event is registered
 * in the same instance, and close merely signals it, which ends a wait under way. The epoll
 * descriptor lives until the destructor, so threads must have left wait by then.
 */
#include "dns/os/linux_udp_socket_set.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "dns/os/linux_udp_socket.h"
#include "runtime/sys_exception.h"

namespace core::os {

namespace {
// Reserved for the wake event: wait drops events with this value, so a socket added under it would
// never be reported.
constexpr uint64_t kClosedTag = UINT64_MAX;
constexpr int kMaxEvents = 64;

int descriptorOf(IUdpSocket& socket) {
  auto* linuxSocket = dynamic_cast<LinuxUdpSocket*>(&socket);
  // A closed socket and one of another class both give -1, which add refuses and remove ignores.
  return linuxSocket != nullptr ? linuxSocket->descriptor() : -1;
}
}  // namespace

LinuxUdpSocketSet::LinuxUdpSocketSet() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epollFd_ < 0) throw SKIFFEN_EXCEPTION("epoll_create1 failed for the DNS answer sockets");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kClosedTag;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, closed_.Fd(), &event) != 0) {
    const int error = errno;
    ::close(epollFd_);
    errno = error;
    throw SKIFFEN_EXCEPTION("epoll_ctl failed for the DNS answer sockets' wake event");
  }
}

LinuxUdpSocketSet::~LinuxUdpSocketSet() { ::close(epollFd_); }

bool LinuxUdpSocketSet::add(IUdpSocket& socket, uint64_t tag) {
  const int fd = descriptorOf(socket);
  if (fd < 0) return false;
  epoll_event event{};
  // Without EPOLLET the watch is level-triggered: a socket left with unread datagrams is reported
  // again by the next wait.
  event.events = EPOLLIN;
  event.data.u64 = tag;
  return epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

void LinuxUdpSocketSet::remove(IUdpSocket& socket) {
  const int fd = descriptorOf(socket);
  if (fd >= 0) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

int LinuxUdpSocketSet::wait(int timeoutMs, std::vector<uint64_t>& ready) {
  ready.clear();
  if (closed_.IsSet()) return -1;
  epoll_event events[kMaxEvents];
  const int count = epoll_wait(epollFd_, events, kMaxEvents, timeoutMs);
  if (closed_.IsSet()) return -1;
  // A signal looks like a timeout to the caller, with ready empty.
  if (count < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 != kClosedTag) ready.push_back(events[i].data.u64);
  }
  return static_cast<int>(ready.size());
}

void LinuxUdpSocketSet::close() { closed_.Signal(); }

}  // namespace core::os
