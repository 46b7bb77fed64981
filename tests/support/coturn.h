// Debian's coturn TURN server for end-to-end tests: long-term credentials, no CLI, logging
// to a file, optionally inside a network namespace; ended with its object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

class NetNs;

class Coturn {
 public:
  struct Options {
    std::string listenAddress = "127.0.0.1";
    int port = 3478;
    std::string relayAddress;  // empty: listenAddress
    // Further addresses it listens and relays on (e.g. the IPv6 one beside an IPv4
    // listenAddress).
    std::vector<std::string> moreAddresses;
    std::string user = "orvane";
    std::string password = "orvane-turn-secret";
    std::string realm = "orvane.test";
    bool allowTcpRelay = false;  // RFC 6062 TCP relay endpoints
    bool tls = false;            // also a TLS listener on tlsPort with certFile/keyFile
    int tlsPort = 5349;
    std::string certFile;
    std::string keyFile;
    int minRelayPort = 49152;
    int maxRelayPort = 65535;
    const NetNs* netns = nullptr;  // run inside this namespace; null: the test's own
    std::string logFile;           // empty: a file in a temporary directory
    int maxAllocateLifetime = 0;   // seconds; 0: coturn's default (3600)
    int staleNonce = 0;            // nonce lifetime in seconds; 0: nonces never go stale
    bool verbose = false;          // log every request and its outcome
  };

  // Starts turnserver and waits until it listens on TCP listenAddress:port (coturn opens
  // TCP and UDP listeners together). Throws std::runtime_error, with its log, otherwise.
  explicit Coturn(Options options,
                  std::chrono::milliseconds startTimeout = std::chrono::seconds(30));
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  const Options& options() const { return options_; }
  // "address:port" as the engine's TURN descriptors write it ("[address]:port" for IPv6).
  std::string address() const;
  std::string log() const;
  bool running() { return process_ && process_->running(); }
  // Sends a signal to turnserver and whatever started it (`ip netns exec` runs it as a
  // child): SIGSTOP freezes the server with its connections open.
  void signal(int sig);

 private:
  Options options_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testsupport
