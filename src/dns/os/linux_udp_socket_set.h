// core::os::LinuxUdpSocketSet: waits on many LinuxUdpSockets at once through epoll, so that
// sockets added by one thread are watched by another thread's wait already under way.
#pragma once

#include <atomic>

#include "dns/udp_socket.h"
#include "engine/links/skiffen_socket.h"

namespace core::os {

class LinuxUdpSocketSet : public IUdpSocketSet {
 public:
  // Throws skiffen::SysException when epoll is not available.
  LinuxUdpSocketSet();
  ~LinuxUdpSocketSet() override;
  LinuxUdpSocketSet(const LinuxUdpSocketSet&) = delete;
  LinuxUdpSocketSet& operator=(const LinuxUdpSocketSet&) = delete;

  // The socket must be a LinuxUdpSocket.
  bool add(IUdpSocket& socket, uint64_t tag) override;
  void remove(IUdpSocket& socket) override;
  int wait(int timeoutMs, std::vector<uint64_t>& ready) override;
  void close() override;

 private:
  skiffen::WakeEvent closed_;
  int epollFd_ = -1;
};

}  // namespace core::os
