// core::LoopbackSockets: what the kernel knows about the TCP sockets around the local API —
// which user opened the client end of a loopback connection, and which process holds a
// listening port — asked through the socket-diagnostics netlink interface and /proc.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace core {

class LoopbackSockets {
 public:
  LoopbackSockets() = delete;

  // The user of the TCP socket whose own end is peer and whose other end is 127.0.0.1:port
  // (the client of a connection the API accepted); none when the kernel does not tell.
  static std::optional<uid_t> peerUid(const sockaddr_in& peer, std::uint16_t port);

  // A listening TCP socket and the process that holds it (pid 0 when no process shows it).
  struct Listener {
    uid_t uid = 0;
    pid_t pid = 0;
    std::string name;  // the process's name
    // "process 1234 (nc, uid 65534)", or "a socket of uid 65534" without a process.
    std::string describe() const;
  };

  // Who listens on TCP port (any local address, IPv4 or IPv6); none when nobody does.
  static std::optional<Listener> findListener(std::uint16_t port);
  // findListener(port)->describe(), or "" when nobody listens.
  static std::string describeListener(std::uint16_t port);
};

}  // namespace core
