// skiffen::SocketTestServer: a tunnel's link-test echo server — TCP and UDP on the tunnel's
// own overlay address and the link-test port — that sends back whatever it receives, so that
// the peer's socket tests can measure each link. It serves only the senders its tunnel
// expects (peers whose link tests are under way), and holds few connections: a few per peer
// and a bound in all, each closed once idle or once older than a test lasts. It never waits
// for a client: an echo the client does not take at once waits in the connection (which is
// not read meanwhile) and a client that leaves it there is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log_throttle.h"

namespace skiffen {

// Sockets bound to `address` (IPv4 dotted text) and `port`; raise SysException with the
// failing step ("CreateTcpListeningSocket bind ", ...), errno and its text.
int CreateTcpListeningSocket(const std::string& address, uint16_t port);
int CreateUdpSocket(const std::string& address, uint16_t port);

// What a link-test echo server holds at most.
struct EchoServerLimits {
  size_t perPeer = 4;      // connections of one address at once
  size_t total = 32;       // connections at once
  int64_t idleMs = 10000;  // a connection that carries nothing this long is closed
  // A connection older than this is closed: no test lasts longer. 0: no bound.
  int64_t mostAgeMs = 0;
  // A connection whose echo the client has not taken for this long is closed: it does not
  // read, and it would only hold its place.
  int64_t stalledMs = 2000;
};

class SocketTestServer {
 public:
  // Whether a sender (IPv4 address in network byte order) may be served now.
  using Admission = std::function<bool(uint32_t address)>;
  using Limits = EchoServerLimits;
  struct Counts {
    uint64_t accepted = 0;
    uint64_t unexpected = 0;  // from a sender not admitted (TCP and UDP)
    uint64_t overBound = 0;   // past the bound of the peer or of all
    uint64_t expired = 0;     // closed idle or too old
  };

  // Makes both sockets and starts the server thread; raises SysException when a socket
  // cannot be made or bound (for example the port is taken on that address). Without
  // `admission` every sender is served.
  SocketTestServer(const std::string& address, uint16_t port, Admission admission = nullptr,
                   Limits limits = Limits());
  ~SocketTestServer();
  SocketTestServer(const SocketTestServer&) = delete;
  SocketTestServer& operator=(const SocketTestServer&) = delete;

  // Ends the thread at once, closes every socket and joins. Idempotent.
  void Stop();
  // Connections held now, and what happened to the others so far.
  size_t Connections() const { return held_.load(); }
  Counts Totals() const;

 private:
  struct Connection {
    int fd;
    uint32_t address;
    int64_t openedMs;
    int64_t activeMs;
    std::vector<uint8_t> unsent;  // the end of an echo the client has not taken yet
    int64_t unsentSinceMs = 0;    // when the echo started to wait
  };

  void ServerThread();
  void EchoUdp(uint8_t* buffer);
  void Accept();
  // Reads what came and sends it back as far as the client takes it; false when the
  // connection is to be dropped.
  bool EchoTcp(Connection& connection, uint8_t* buffer, int64_t now);
  // Sends what waits; false when the connection is to be dropped.
  bool SendUnsent(Connection& connection, int64_t now);
  // Closes connections idle or too old; true when one was closed.
  // Milliseconds until the next connection is due to close; -1: none is held.
  int WaitMs(int64_t now) const;
  bool Expire(int64_t now);
  bool Admitted(uint32_t address) const { return !admission_ || admission_(address); }

  const Admission admission_;
  const Limits limits_;
  int listenSocket_ = -1;
  int udpSocket_ = -1;
  int wakeFd_ = -1;                      // eventfd that ends the thread's poll at Stop
  std::vector<Connection> connections_;  // server thread only
  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> unexpected_{0};
  std::atomic<uint64_t> overBound_{0};
  std::atomic<uint64_t> expired_{0};
  core::LogThrottle log_{std::chrono::seconds(10)};
  std::atomic<bool> stopping_{false};
  std::thread serverThread_;
};

}  // namespace skiffen
