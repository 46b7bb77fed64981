/*
 * Binds an IPv4 datagram socket and moves datagrams through it one at a time or in batches.
 * Receiving never waits; waiting for input is left to poll, which answers 1, 0 or -1, while the
 * receive and send calls return a negative errno value on failure. After construction each use of
 * the descriptor holds fdMutex_ shared. close rings closed_ first and takes the mutex alone
 * second, so a thread inside poll lets go before the descriptor is released.
 */
#include "dns/os/linux_udp_socket.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "runtime/sys_exception.h"

namespace core::os {

LinuxUdpSocket::LinuxUdpSocket(const std::string& ipv4, uint16_t port) {
  const std::string where =
      " (" + (ipv4.empty() ? std::string("*") : ipv4) + ":" + std::to_string(port) + ")";
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) throw SKIFFEN_EXCEPTION("Error at socket() : " + std::to_string(errno) + where);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!ipv4.empty() && makeAddress(address, ipv4, port) < 0) {
    ::close(fd_);
    // Set after ::close, which may change errno itself, so that errno holds the reason when the
    // exception is built.
    errno = EINVAL;
    throw SKIFFEN_EXCEPTION("InetPton failed with error : " + std::to_string(EINVAL) + where);
  }
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // A constructor that throws gets no destructor call, so the descriptor is closed here by hand,
    // with the bind error kept across ::close.
    const int error = errno;
    ::close(fd_);
    errno = error;
    throw SKIFFEN_EXCEPTION("bind() failed!Error : " + std::to_string(error) + where);
  }
}

LinuxUdpSocket::~LinuxUdpSocket() { close(); }

int LinuxUdpSocket::close() {
  // The order matters: poll holds the mutex shared for its whole wait, so asking for it alone
  // before ringing closed_ could block for as long as that poll's timeout, or for good when it has
  // none.
  closed_.Signal();
  std::unique_lock<std::shared_mutex> lock(fdMutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return 0;
}

int LinuxUdpSocket::recvFrom(void* buffer, size_t size, int, sockaddr* address,
                             socklen_t* addressLength) {
  std::shared_lock<std::shared_mutex> lock(fdMutex_);
  if (fd_ < 0) return -EBADF;
  ssize_t received;
  do {
    // The flags argument is ignored. MSG_DONTWAIT makes an empty queue return -EAGAIN at once; a
    // blocking receive would sit on the shared lock, and close_'s signal does not wake recvfrom.
    received = ::recvfrom(fd_, buffer, size, MSG_DONTWAIT, address, addressLength);
  } while (received < 0 && errno == EINTR);
  // 0 is a valid result here: an empty datagram, not the end of a stream.
  return received < 0 ? -errno : static_cast<int>(received);
}

int LinuxUdpSocket::sendTo(const void* data, size_t length, int, const sockaddr* address,
                           socklen_t addressLength) {
  std::shared_lock<std::shared_mutex> lock(fdMutex_);
  if (fd_ < 0) return -EBADF;
  ssize_t sent;
  do {
    sent = ::sendto(fd_, data, length, MSG_NOSIGNAL, address, addressLength);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -errno : static_cast<int>(sent);
}

namespace {

// Most datagrams one system call takes or sends; a longer batch is split.
constexpr int kMostDatagramsPerCall = 64;

// The message headers of recvmmsg and sendmmsg for the datagrams: one buffer each, the peer
// address read or written in place.
void describeDatagrams(const IUdpSocket::Datagram* datagrams, int count, mmsghdr* headers,
                       iovec* parts) {
  for (int i = 0; i < count; ++i) {
    parts[i] = {datagrams[i].data, datagrams[i].size};
    // The header only points at parts[i] and at the datagram's buffer and peer, so all of them
    // must stay in place until the system call returns.
    headers[i] = mmsghdr{};
    // sendmmsg does not write the address; the header only has a pointer that is not const.
    headers[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&datagrams[i].peer);
    headers[i].msg_hdr.msg_namelen = sizeof(datagrams[i].peer);
    headers[i].msg_hdr.msg_iov = &parts[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
}

}  // namespace

int LinuxUdpSocket::receiveMany(Datagram* datagrams, int count) {
  // A batch of 100 is cut to 64; the return value tells the caller how far it got, and the rest
  // needs another call.
  count = std::min(count, kMostDatagramsPerCall);
  if (count <= 0) return 0;
  for (int i = 0; i < count; ++i) datagrams[i].peer = sockaddr_in{};
  mmsghdr headers[kMostDatagramsPerCall];
  iovec parts[kMostDatagramsPerCall];
  describeDatagrams(datagrams, count, headers, parts);
  std::shared_lock<std::shared_mutex> lock(fdMutex_);
  if (fd_ < 0) return -EBADF;
  int received;
  do {
    received = ::recvmmsg(fd_, headers, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return -errno;
  // size is the buffer's capacity on the way in and the datagram's length on the way out, so a
  // caller reusing the entry must set it again. Entries from received onwards keep their capacity.
  for (int i = 0; i < received; ++i) datagrams[i].size = headers[i].msg_len;
  return received;
}

int LinuxUdpSocket::sendMany(const Datagram* datagrams, int count) {
  count = std::min(count, kMostDatagramsPerCall);
  if (count <= 0) return 0;
  mmsghdr headers[kMostDatagramsPerCall];
  iovec parts[kMostDatagramsPerCall];
  describeDatagrams(datagrams, count, headers, parts);
  std::shared_lock<std::shared_mutex> lock(fdMutex_);
  if (fd_ < 0) return -EBADF;
  int sent;
  do {
    sent = ::sendmmsg(fd_, headers, static_cast<unsigned>(count), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // The count can be lower than asked: sendmmsg reports an error only when the first datagram
  // fails, and otherwise returns how many went out before it stopped.
  return sent < 0 ? -errno : sent;
}

int LinuxUdpSocket::poll(int timeoutMs) {
  std::shared_lock<std::shared_mutex> lock(fdMutex_);
  if (fd_ < 0 || closed_.IsSet()) return -1;
  pollfd fds[2] = {{fd_, POLLIN | POLLPRI, 0}, {closed_.Fd(), POLLIN, 0}};
  int result;
  do {
    result = ::poll(fds, 2, timeoutMs);
  } while (result < 0 && errno == EINTR);
  // Closing wins over waiting data: even with a datagram queued the answer is -1 once closed_ is
  // set.
  if (result < 0 || fds[1].revents != 0 || closed_.IsSet()) return -1;
  if (result == 0) return 0;
  // An event with neither input bit, such as POLLERR alone, counts as failure.
  return (fds[0].revents & (POLLIN | POLLPRI)) != 0 ? 1 : -1;
}

int LinuxUdpSocket::descriptor() const {
  std::shared_lock<std::shared_mutex> lock(fdMutex_);
  return fd_;
}

uint16_t LinuxUdpSocket::localPort() const {
  std::shared_lock<std::shared_mutex> lock(fdMutex_);
  if (fd_ < 0) return 0;
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  // Asks the system rather than keeping the constructor's port, because a socket bound to port 0
  // learns its number only from bind.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace core::os
