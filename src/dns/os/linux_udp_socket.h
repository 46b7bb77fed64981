// core::os::LinuxUdpSocket: the IPv4 UDP socket of the DNS query handler over BSD sockets; a
// thread blocked in poll is woken through an eventfd when the socket is closed, never by
// closing the descriptor under it.
#pragma once

#include <shared_mutex>
#include <string>

#include "dns/udp_socket.h"
#include "engine/links/skiffen_socket.h"

namespace core::os {

class LinuxUdpSocket : public IUdpSocket {
 public:
  // Binds to the IPv4 text (empty: every local address) and host-order port (0: chosen by the
  // system). Throws skiffen::SysException naming the step, errno and the address.
  LinuxUdpSocket(const std::string& ipv4, uint16_t port);
  ~LinuxUdpSocket() override;
  LinuxUdpSocket(const LinuxUdpSocket&) = delete;
  LinuxUdpSocket& operator=(const LinuxUdpSocket&) = delete;

  int close() override;
  int recvFrom(void* buffer, size_t size, int flags, sockaddr* address,
               socklen_t* addressLength) override;
  int sendTo(const void* data, size_t length, int flags, const sockaddr* address,
             socklen_t addressLength) override;
  // One recvmmsg and one sendmmsg for the whole batch.
  int receiveMany(Datagram* datagrams, int count) override;
  int sendMany(const Datagram* datagrams, int count) override;
  int poll(int timeoutMs) override;
  uint16_t localPort() const override;
  // The descriptor, -1 when closed (for LinuxUdpSocketSet).
  int descriptor() const;

 private:
  skiffen::WakeEvent closed_;
  // Shared by poll, receive and send; close takes it alone after ringing closed_, so the
  // descriptor is never closed while another thread still uses it.
  mutable std::shared_mutex fdMutex_;
  int fd_ = -1;
};

}  // namespace core::os
