// core::IUdpSocket: the blocking IPv4 UDP socket the DNS query handler listens and forwards
// on, kept abstract so that the handler holds no platform code.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace core {

class IUdpSocket {
 public:
  // One datagram of a batch: its bytes and the peer it came from or goes to. On receive, size
  // is the room at data before the call and the byte count after it.
  struct Datagram {
    uint8_t* data = nullptr;
    size_t size = 0;
    sockaddr_in peer{};
  };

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
  // Takes up to count datagrams that wait, without blocking: how many were taken, or a
  // negative errno value when none could be (-EAGAIN: none waits). A datagram longer than its
  // room is cut to it. This one receives them one by one.
  virtual int receiveMany(Datagram* datagrams, int count);
  // Sends the datagrams in order: how many were sent before the first that failed, or the
  // negative errno value of the first when it failed. This one sends them one by one.
  virtual int sendMany(const Datagram* datagrams, int count);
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

namespace core {

// Waits for datagrams on many sockets at once. Sockets may be added and removed while another
// thread waits; a waiting thread sees them at once.
class IUdpSocketSet {
 public:
  virtual ~IUdpSocketSet() = default;
  // Watches the socket under the tag; false when it cannot be watched.
  virtual bool add(IUdpSocket& socket, uint64_t tag) = 0;
  virtual void remove(IUdpSocket& socket) = 0;
  // Waits up to timeoutMs and puts the tags of the readable sockets into ready: their count,
  // 0 on time-out, -1 once the set is closed.
  virtual int wait(int timeoutMs, std::vector<uint64_t>& ready) = 0;
  // Wakes a waiting thread; every later wait returns -1.
  virtual void close() = 0;
};

}  // namespace core
