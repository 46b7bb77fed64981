/*
 * Measures one TCP connection to an echo server on a worker thread and hands the figures to a
 * callback. Run checks the parameters and starts Worker, which connects, runs the phases whose
 * loop count is not 0, throughput before latency, and ends in Finish; an error on the way ends in
 * Fail instead. Fail, Finish and Stop all set the finished flag, and the first to do so decides
 * what is reported, if anything. Stop rings the doorbell to get the worker out of its waits, and
 * closes the socket once the worker is joined.
 */
#include "engine/links/socket_link_tester.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "engine/tunables.h"
#include "runtime/clock.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen {
namespace {

constexpr size_t kReceiveBuffer = 10000;
constexpr int kLatencyWaitMs = 1000;

}  // namespace

bool SocketTest::ValidParams(const Params& p) {
  if (p.ThroughputLoop == 0 && p.LatencyLoop == 0) return false;
  // Widening to 64 bits keeps twice the ignored count from wrapping. With 10 ignored, 20 messages
  // pass, although that leaves nothing between the two ignored ends, and 19 are refused.
  if (p.ThroughputLoop > 0 &&
      (p.ThroughputLoop < 2 * uint64_t{p.ThroughputIgnore} || p.ThroughputSize == 0)) {
    return false;
  }
  if (p.LatencyLoop > 0 && (p.LatencyLoop < 2 * uint64_t{p.LatencyIgnore} || p.LatencySize == 0)) {
    return false;
  }
  return true;
}

void SocketTest::LatencyStats(const std::vector<int64_t>& entries, uint32_t ignore, Results& out) {
  // A window that could be measured, even an empty one, reports no loss and no jitter unless
  // its entries show some.
  if (entries.size() >= 2 * size_t{ignore}) {
    out.jitter = 0;
    out.latencyErrors = 0;
  }
  PerfLatencyStats(entries, ignore, out);
}

SocketTest::SocketTest(std::string id, Params p, DoneCallback callback, std::string addressIn,
                       uint16_t portIn)
    : testId(std::move(id)),
      params(p),
      done(std::move(callback)),
      address(std::move(addressIn)),
      port(portIn) {}

SocketTest::~SocketTest() { Stop(); }

void SocketTest::Run() {
  if (!ValidParams(params)) throw SKIFFEN_EXCEPTION_NOERR("invalid test params");
  // A second Run does nothing while the thread object is joinable, which it stays until Stop joins
  // it, even after the test has reported.
  if (worker.joinable()) return;
  deadlineMs = core::steadyMs() + Tunables::TurnTestExpirationMilli.Get();
  worker = std::thread([this] { Worker(); });
}

void SocketTest::Stop() {
  // The flag goes up before the doorbell, so a worker that wakes finds the report already claimed
  // and Fail stays silent. The join comes before the close because the worker may still be using
  // the descriptor. Since done and bound run on the worker, neither may call Stop, or the thread
  // would try to join itself.
  finished = true;
  wake.Signal();
  if (worker.joinable()) worker.join();
  if (socketHandle >= 0) {
    close(socketHandle);
    socketHandle = -1;
  }
}

void SocketTest::Fail(const std::string& error) {
  spdlog::debug("BaseTest::onError {}", error);
  if (finished.exchange(true)) return;
  if (results.error.empty()) results.error = error;
  if (done) done(testId, false, results);
}

void SocketTest::Finish() {
  if (finished.exchange(true)) return;
  // Messages inside the window: with 100 in the loop, 10 ignored at each end and 5 lost, 75 count.
  // Should the losses exceed the window, the count is 0 instead of wrapping below zero.
  const uint32_t counted =
      params.ThroughputLoop >= 2 * params.ThroughputIgnore + results.throughputErrors
          ? params.ThroughputLoop - 2 * params.ThroughputIgnore - results.throughputErrors
          : 0;
  // Each message crosses the link twice, out and back, hence the factor 2, and the time is in
  // milliseconds: 75 messages of 1000 bytes in 50 ms give 3000 bytes per ms. The figure goes to
  // the log only; the callback gets the counts and times.
  const double throughput =
      results.throughputNetTime != 0
          ? static_cast<double>(uint64_t{counted} * params.ThroughputSize * 2) /
                static_cast<double>(results.throughputNetTime)
          : 0;
  spdlog::debug(
      "Test results({}): throughput:{} throughput fail:{} jitter:{} latency avg:{} latency fail:{}",
      testId, throughput, results.throughputErrors, results.jitter, results.latencyAvgMs,
      results.latencyErrors);
  if (done) done(testId, true, results);
}

void SocketTest::Worker() {
  core::nameThisThread("socket-test");
  if (!Connect()) return;
  if (params.ThroughputLoop != 0 && !ThroughputPhase()) return;
  if (params.LatencyLoop != 0 && !LatencyPhase()) return;
  Finish();
}

bool SocketTest::Connect() {
  spdlog::debug("SocketTest::connect {} {} {}", "TCP", address, port);
  socketHandle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socketHandle < 0) {
    spdlog::debug("RunTest socket {}", errno);
    Fail("socket");
    return false;
  }
  const std::optional<sockaddr_in> server = ipv4SocketAddress(address, port);
  if (!server) {
    spdlog::debug("RunTest inet_pton: \"{}\" is not an IPv4 address", address);
    Fail("inet_pton");
    return false;
  }
  if (bound || localAddress != 0) {
    // An ephemeral port of its own now, so that the owner can tell the test's packets apart
    // from any other before the first one leaves; on the tunnel's own address when given, the
    // sender the peer's echo server expects.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = localAddress;
    socklen_t length = sizeof(local);
    // The port in local is still 0, so bind picks a free one and getsockname reads back which.
    if (bind(socketHandle, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(socketHandle, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      spdlog::debug("RunTest bind {}", errno);
      Fail("bind");
      return false;
    }
    if (bound) bound(ntohs(local.sin_port));
  }
  if (!tcpConnect(socketHandle, *server, &wake)) {
    if (!wake.IsSet()) Fail("Error at tcpConnect()");
    return false;
  }
  const int one = 1;
  // Without this, Nagle's algorithm could hold back small messages until earlier data is
  // acknowledged, which would distort the latency figures.
  setsockopt(socketHandle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return !finished.load();
}

// The burst is written as the socket takes it while the echoes are read on the same thread,
// so neither side can stall the other however small the socket buffers are.
bool SocketTest::ThroughputPhase() {
  spdlog::debug("BaseTest startTest: {}", "throughput");
  const uint32_t size = params.ThroughputSize;
  const uint32_t count = params.ThroughputLoop;
  const uint32_t ignore = params.ThroughputIgnore;
  std::vector<uint8_t> message(size, 0);
  std::vector<uint8_t> buffer(kReceiveBuffer, 0);
  const int64_t start = core::steadyMs();
  // The phase gets at most half the test's time limit, so a stalled burst can still leave time for
  // the latency phase; a slow connect may shorten it further through deadlineMs.
  const int64_t phaseEnd =
      std::min<int64_t>(deadlineMs, start + Tunables::TurnTestExpirationMilli.Get() / 2);
  int64_t windowStart = -1, windowEnd = -1, end = -1, lastReceive = 0;
  uint32_t sent = 0, received = 0;
  size_t sentOfMessage = 0;
  uint64_t pendingBytes = 0;
  while (received < count && !finished.load()) {
    const int64_t now = core::steadyMs();
    if (now >= phaseEnd) {
      spdlog::debug("BaseTest results: throughput timeout");
      break;
    }
    // POLLOUT is asked for only while messages remain; a writable socket would otherwise make poll
    // return at once and spin the loop until the last echoes came.
    pollfd fds[2] = {{socketHandle, static_cast<short>(POLLIN | (sent < count ? POLLOUT : 0)), 0},
                     {wake.Fd(), POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(std::min<int64_t>(phaseEnd - now, 1000)));
    if (ready < 0 && errno != EINTR) {
      Fail("transmit");
      return false;
    }
    if (wake.IsSet()) return false;
    if (ready <= 0) continue;
    if ((fds[0].revents & POLLOUT) && sent < count) {
      // Time starts just before the first counted message goes out and stops when echo number
      // count - ignore is in. With 100 messages and 10 ignored, that runs from the 11th send to
      // the 90th echo: 80 messages, as many as Finish counts when none is lost.
      if (sentOfMessage == 0 && sent == ignore) windowStart = core::steadyMs();
      const ssize_t n = send(socketHandle, message.data() + sentOfMessage, size - sentOfMessage,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
        spdlog::debug("transmit {} {}", n, errno);
        Fail("transmit");
        return false;
      }
      if (n > 0) {
        sentOfMessage += static_cast<size_t>(n);
        if (sentOfMessage == size) {
          sentOfMessage = 0;
          ++sent;
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(socketHandle, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        Fail("disconnected");
        return false;
      }
      lastReceive = core::steadyMs();
      pendingBytes += static_cast<uint64_t>(n);
      // recv does not respect message borders: with a size of 1000, 2500 bytes complete two echoes
      // and leave 500 pending for the next round.
      while (pendingBytes >= size && received < count) {
        pendingBytes -= size;
        ++received;
        if (received == count - ignore) windowEnd = lastReceive;
      }
    }
  }
  if (finished.load()) return false;
  end = core::steadyMs();
  results.throughputErrors = count - received;
  // After a time-out the clock stops at the last data received, so the idle wait does not lower
  // the throughput. If nothing came at all, lastReceive is 0 and both times below come out as 0.
  if (results.throughputErrors != 0) windowEnd = end = lastReceive;
  results.throughputNetTime = windowStart >= 0 && windowEnd > windowStart
                                  ? static_cast<uint64_t>(windowEnd - windowStart)
                                  : 0;
  results.throughputTime = end > start ? static_cast<uint64_t>(end - start) : 0;
  return true;
}

bool SocketTest::LatencyPhase() {
  spdlog::debug("BaseTest startTest: {}", "latency");
  const uint32_t size = params.LatencySize;
  std::vector<uint8_t> message(size, 0);
  std::vector<uint8_t> buffer(kReceiveBuffer, 0);
  std::vector<int64_t> entries(params.LatencyLoop, -1);
  uint64_t receivedBytes = 0;
  for (uint32_t i = 0; i < params.LatencyLoop; ++i) {
    if (finished.load()) return false;
    if (core::steadyMs() >= deadlineMs) {
      spdlog::debug("BaseTest results: timeout");
      Fail("timeout");
      return false;
    }
    const int64_t sentAt = core::steadyMs();
    if (sendAll(socketHandle, message.data(), size, kLatencyWaitMs, &wake) <= 0) {
      if (wake.IsSet()) return false;
      spdlog::debug("transmit {} {}", -1, errno);
      Fail("transmit");
      return false;
    }
    // A whole echo has arrived when the bytes received so far are a multiple of the size;
    // a late echo thus completes the next message early rather than being lost.
    const int64_t giveUp = sentAt + kLatencyWaitMs;
    while (true) {
      const int64_t now = core::steadyMs();
      if (now >= giveUp) break;
      if (!pollSocket(socketHandle, POLLIN, static_cast<int>(giveUp - now), &wake)) {
        if (wake.IsSet()) return false;
        continue;
      }
      const ssize_t n = recv(socketHandle, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        Fail("disconnected");
        return false;
      }
      receivedBytes += static_cast<uint64_t>(n);
      // A partial echo, say 60 of 100 bytes, leaves a remainder and the wait goes on under the
      // same giveUp. When that passes, the entry keeps its -1 and the next message is sent.
      if (receivedBytes % size == 0) {
        entries[i] = core::steadyMs() - sentAt;
        break;
      }
    }
  }
  LatencyStats(entries, params.LatencyIgnore, results);
  return true;
}

}  // namespace skiffen
