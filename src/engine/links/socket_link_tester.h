// skiffen::SocketTest: one TCP link test against a peer's link-test echo server — a burst of
// equal messages for throughput, then one message at a time for latency — reported exactly
// once through its done callback unless it is stopped first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/links/link_scoring.h"
#include "engine/links/skiffen_socket.h"

namespace skiffen {

class SocketTest {
 public:
  using Params = PerfTestParams;
  using Results = PerfTestResults;  // error: empty on success
  using DoneCallback =
      std::function<void(const std::string& testId, bool success, const Results& results)>;

  // Whether a test can run with these parameters: at least one phase, every phase's loop at
  // least twice its ignored messages, and no phase with messages of size 0 (which could
  // never be counted).
  static bool ValidParams(const Params& params);
  // Latency figures from one entry per message (ms, or -1 when lost); the first and last
  // `ignore` entries are not measured.
  static void LatencyStats(const std::vector<int64_t>& entries, uint32_t ignore, Results& out);

  SocketTest(std::string testId, Params params, DoneCallback done, std::string address,
             uint16_t port);
  // Stops the test (no report) and joins its thread.
  ~SocketTest();
  SocketTest(const SocketTest&) = delete;
  SocketTest& operator=(const SocketTest&) = delete;

  // Called on the test's thread with the local port of its socket once that is bound and
  // before it connects, so that the owner knows the test's packets before the first leaves.
  // Set before Run.
  void SetBoundCallback(std::function<void(uint16_t localPort)> callback) {
    bound = std::move(callback);
  }
  // The local IPv4 address (network byte order) the test's socket binds to; 0 (the default):
  // the one the route to the echo server gives. Set before Run.
  void SetLocalAddress(uint32_t address) { localAddress = address; }
  // Starts the test's thread; raises SysException "invalid test params" when refused.
  void Run();
  // Ends the test at once without a report; idempotent.
  void Stop();

 private:
  void Worker();
  bool Connect();
  bool ThroughputPhase();
  bool LatencyPhase();
  // Ends the test with success false and `error`, unless it has already ended.
  void Fail(const std::string& error);
  void Finish();

  const std::string testId;
  const Params params;
  const DoneCallback done;
  std::function<void(uint16_t)> bound;
  uint32_t localAddress = 0;
  const std::string address;
  const uint16_t port;
  int socketHandle = -1;
  WakeEvent wake;
  std::atomic<bool> finished{false};
  int64_t deadlineMs = 0;  // the whole test's time limit (core::steadyMs)
  Results results;         // the worker's until it reports
  std::thread worker;
};

}  // namespace skiffen
