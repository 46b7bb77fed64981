// The TCP link test against the real echo server on a loopback address: a full run, the
// failures it reports, a stop without report, and its latency figures.
#include "engine/links/socket_link_tester.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include <gtest/gtest.h>

#include "engine/links/echo_server.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"

namespace {

using skiffen::SocketTest;

constexpr const char* kTesterAddress = "127.0.0.6";

uint16_t FreeTesterPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, kTesterAddress, &a.sin_addr);
  // The zeroed address leaves the port at 0, so the kernel picks one. The socket is closed again
  // before the number is returned, so that a server or listener can bind it.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// Message sizes are fixed; the callers vary how many rounds each phase runs and how many of them
// are ignored. One phase may have 0 rounds, but not both.
SocketTest::Params TesterParams(uint32_t tLoop, uint32_t tIgnore, uint32_t lLoop,
                                uint32_t lIgnore) {
  SocketTest::Params p;
  p.ThroughputSize = 1000;
  p.ThroughputLoop = tLoop;
  p.ThroughputIgnore = tIgnore;
  p.LatencySize = 10;
  p.LatencyLoop = lLoop;
  p.LatencyIgnore = lIgnore;
  return p;
}

// Collects the reports of one test.
struct TesterReports {
  // The lock is needed because a report arrives while the test's own thread may be waiting or
  // reading. Each id is appended, so a second report shows in ids, while success and results hold
  // the latest one.
  void operator()(const std::string& id, bool ok, const SocketTest::Results& r) {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(id);
    success = ok;
    results = r;
    wake.notify_all();
  }
  bool WaitFirst(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate looks at ids first, so a report that came before this call is not missed.
    return wake.wait_for(lock, timeout, [this] { return !ids.empty(); });
  }
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::string> ids;
  bool success = false;
  SocketTest::Results results;
};

class SocketLinkTestTest : public ::testing::Test {
 protected:
  void TearDown() override { skiffen::Tunables::ResetDefaults(); }
  TesterReports reports;
  SocketTest::DoneCallback Callback() {
    // Passes on to the fixture's collector by pointer; the collector holds a mutex and cannot be
    // copied into the callback.
    return [this](const std::string& id, bool ok, const SocketTest::Results& r) {
      reports(id, ok, r);
    };
  }
};

TEST_F(SocketLinkTestTest, MeasuresBothPhasesThroughTheEchoServerAndReportsOnce) {
  const uint16_t port = FreeTesterPort();
  // Declared before the test, so it is destroyed after it and the echo side outlives the run.
  skiffen::SocketTestServer server(kTesterAddress, port);
  SocketTest test("L-0", TesterParams(100, 5, 30, 5), Callback(), kTesterAddress, port);
  test.Run();
  ASSERT_TRUE(reports.WaitFirst(std::chrono::seconds(20)));
  test.Stop();
  std::lock_guard<std::mutex> lock(reports.mutex);
  ASSERT_EQ(reports.ids, std::vector<std::string>{"L-0"});
  EXPECT_TRUE(reports.success) << reports.results.error;
  EXPECT_TRUE(reports.results.error.empty());
  EXPECT_EQ(reports.results.throughputErrors, 0u);
  EXPECT_LE(reports.results.throughputNetTime, reports.results.throughputTime);
  EXPECT_EQ(reports.results.latencyErrors, 0u);
  EXPECT_LE(reports.results.latencyMinMs, reports.results.latencyMaxMs);
  EXPECT_LT(reports.results.latencyMaxMs, 1000u);
}

TEST_F(SocketLinkTestTest, FailuresEndTheTestWithTheirText) {
  struct Case {
    const char* name;
    std::string address;
    const char* error;
  };
  // The first case gets as far as connecting and is refused; the second fails earlier, when the
  // address text is converted.
  const uint16_t port = FreeTesterPort();  // nothing listens there
  for (const Case& c : {Case{"refused", kTesterAddress, "Error at tcpConnect()"},
                        Case{"bad address", "not-an-address", "inet_pton"}}) {
    // A fresh collector for each case, so WaitFirst() cannot be satisfied by the report of the
    // case before.
    TesterReports r;
    SocketTest test(
        "x", TesterParams(10, 0, 0, 0),
        [&r](const std::string& id, bool ok, const SocketTest::Results& res) { r(id, ok, res); },
        c.address, port);
    test.Run();
    ASSERT_TRUE(r.WaitFirst(std::chrono::seconds(15))) << c.name;
    test.Stop();
    std::lock_guard<std::mutex> lock(r.mutex);
    EXPECT_EQ(r.ids.size(), 1u) << c.name;
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.results.error, c.error) << c.name;
  }
}

TEST_F(SocketLinkTestTest, StopEndsAStalledTestPromptlyWithoutReport) {
  // A listener that accepts (through its backlog) but never echoes.
  const uint16_t port = FreeTesterPort();
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, kTesterAddress, &a.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 5), 0);
  // Latency rounds alone: the first one sends and then waits for an echo that does not come.
  SocketTest test("L-1", TesterParams(0, 0, 20, 0), Callback(), kTesterAddress, port);
  test.Run();
  // Time to connect and settle into that wait, so that Stop() has to break into it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  test.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(reports.WaitFirst(std::chrono::milliseconds(100)));
  close(listener);
}

TEST_F(SocketLinkTestTest, ParametersThatCannotBeMeasuredAreRefused) {
  // No rounds at all, then too few: 9 is less than twice the 5 ignored, and 3 less than twice 2.
  // The refusal comes from Run(), not from the constructor.
  for (const auto& p :
       {TesterParams(0, 0, 0, 0), TesterParams(9, 5, 0, 0), TesterParams(0, 0, 3, 2)}) {
    SocketTest test("x", p, Callback(), kTesterAddress, 1);
    EXPECT_THROW(test.Run(), skiffen::SysException);
  }
  SocketTest::Params zeroSize = TesterParams(10, 0, 0, 0);
  zeroSize.ThroughputSize = 0;
  EXPECT_FALSE(SocketTest::ValidParams(zeroSize));
  EXPECT_TRUE(SocketTest::ValidParams(TesterParams(10, 5, 0, 0)));  // twice the ignored: accepted
}

TEST_F(SocketLinkTestTest, LatencyFiguresLeaveOutTheIgnoredEnds) {
  struct Case {
    const char* name;
    // One time per round in order of sending; -1 marks a round without an answer.
    std::vector<int64_t> entries;
    // Left out at each end, so 1 drops the first and the last entry.
    uint32_t ignore;
    uint64_t avg, min, max, p50, p90, p99, p999;
    uint32_t errors;
    double jitter;
  };
  std::vector<int64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);  // a[k] = k + 1
  // Averages round down: 5050 / 100 gives 50. The percentiles fit a rank of count times share,
  // rounded down but at least 1: of 10, 20, 30 the 90% rank is 2.7, so 2, and the value 20. Jitter
  // is the mean step between neighbours, 10 in that row, and 0 when fewer than two answers remain.
  // Lost rounds count as errors only outside the ignored ends: four lost with one ignored at each
  // end leave 2.
  const Case cases[] = {
      {"hundred values", hundred, 0, 50, 1, 100, 50, 90, 99, 99, 0, 1.0},
      {"ends ignored", {900, 10, 20, 30, 900}, 1, 20, 10, 30, 10, 20, 20, 20, 0, 10.0},
      {"all lost", {-1, -1, -1, -1}, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0.0},
      {"one answer", {-1, 7, -1}, 0, 7, 7, 7, 7, 7, 7, 7, 2, 0.0},
  };
  for (const Case& c : cases) {
    SocketTest::Results r;
    SocketTest::LatencyStats(c.entries, c.ignore, r);
    EXPECT_EQ(r.latencyAvgMs, c.avg) << c.name;
    EXPECT_EQ(r.latencyMinMs, c.min) << c.name;
    EXPECT_EQ(r.latencyMaxMs, c.max) << c.name;
    EXPECT_EQ(r.latencyP50Ms, c.p50) << c.name;
    EXPECT_EQ(r.latencyP90Ms, c.p90) << c.name;
    EXPECT_EQ(r.latencyP99Ms, c.p99) << c.name;
    EXPECT_EQ(r.latencyP999Ms, c.p999) << c.name;
    EXPECT_EQ(r.latencyErrors, c.errors) << c.name;
    // Compared with a tolerance of a few units in the last place, as jitter is a floating point
    // mean.
    EXPECT_DOUBLE_EQ(r.jitter, c.jitter) << c.name;
  }
}

}  // namespace
