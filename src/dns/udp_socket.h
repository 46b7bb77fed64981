// core::IUdpSocket: the blocking IPv4 UDP socket the DNS query handler listens and forwards
// on, kept abstract so that the handler holds no platform code.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace core {

class IUdpSocket {
 public:
  virtual ~IUdpSocket() = default;

  // Closes the socket and wakes a thread blocked in poll; a second call does nothing. 0.
  virtual int close() = 0;
  // Bytes received, or a negative errno value. flags are not used.
  virtual int recvFrom(void* buffer, size_t size, int flags, sockaddr* address,
                       socklen_t* addressLength) = 0;
  // Bytes sent, or a negative errno value. flags are not used.
  virtual int sendTo(const void* data, size_t length, int flags, const sockaddr* address,
                     socklen_t addressLength) = 0;
  // sendTo to an IPv4 text and a host-order port; a text that is not IPv4 gives -EINVAL.
  virtual int sendToAddress(const void* data, size_t length, const std::string& ipv4,
                            uint16_t port);
  // Waits up to timeoutMs for a datagram: 1 when one waits, 0 on time-out, -1 when the
  // socket is closed (also while waiting) or on error.
  virtual int poll(int timeoutMs) = 0;
  // The port the socket is bound to (host order), 0 when closed.
  virtual uint16_t localPort() const = 0;

  // A zeroed IPv4 socket address of the text and host-order port: 0, or -EINVAL.
  static int makeAddress(sockaddr_in& address, const std::string& ipv4, uint16_t port);
  // The dotted text and host-order port of an IPv4 socket address.
  static std::string addressText(const sockaddr_in& address);
};

}  // namespace core
