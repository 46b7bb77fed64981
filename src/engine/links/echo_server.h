// skiffen::SocketTestServer: a tunnel's link-test echo server — TCP and UDP on the tunnel's
// own overlay address and the link-test port — that sends back whatever it receives, so that
// the peer's socket tests can measure each link.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <thread>

namespace skiffen {

// Sockets bound to `address` (IPv4 dotted text) and `port`; raise SysException with the
// failing step ("CreateTcpListeningSocket bind ", ...), errno and its text.
int CreateTcpListeningSocket(const std::string& address, uint16_t port);
int CreateUdpSocket(const std::string& address, uint16_t port);

class SocketTestServer {
 public:
  // Makes both sockets and starts the server thread; raises SysException when a socket
  // cannot be made or bound (for example the port is taken on that address).
  SocketTestServer(const std::string& address, uint16_t port);
  ~SocketTestServer();
  SocketTestServer(const SocketTestServer&) = delete;
  SocketTestServer& operator=(const SocketTestServer&) = delete;

  // Ends the thread at once, closes every socket and joins. Idempotent.
  void Stop();

 private:
  void ServerThread();
  void EchoUdp(uint8_t* buffer);
  void Accept();
  // False when the connection is to be dropped.
  bool EchoTcp(int fd, uint8_t* buffer);

  int listenSocket_ = -1;
  int udpSocket_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the thread's poll at Stop
  std::list<int> connections_;
  std::atomic<bool> stopping_{false};
  std::thread serverThread_;
};

}  // namespace skiffen
