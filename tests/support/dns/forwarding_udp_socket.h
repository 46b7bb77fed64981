// A UDP socket for tests that hands every one-datagram call to a real socket it holds. The
// batch calls stay the interface's one-by-one ones unless a test's subclass overrides them.
#pragma once

#include <cstdint>
#include <string>

#include "dns/os/linux_udp_socket.h"

namespace testsupport {

class ForwardingUdpSocket : public core::IUdpSocket {
 public:
  ForwardingUdpSocket(const std::string& address, uint16_t port) : inner_(address, port) {}

  int close() override { return inner_.close(); }
  int recvFrom(void* buffer, size_t size, int flags, sockaddr* address,
               socklen_t* addressLength) override {
    return inner_.recvFrom(buffer, size, flags, address, addressLength);
  }
  int sendTo(const void* data, size_t length, int flags, const sockaddr* address,
             socklen_t addressLength) override {
    return inner_.sendTo(data, length, flags, address, addressLength);
  }
  int poll(int timeoutMs) override { return inner_.poll(timeoutMs); }
  uint16_t localPort() const override { return inner_.localPort(); }

 protected:
  core::os::LinuxUdpSocket inner_;
};

}  // namespace testsupport
