// The performance test's phases, timers and report over a transport driven by the test:
// parameter checks, the figures, exactly one report for every way a test ends, zero-filled
// messages, and the pure figure formulas.
#include "engine/links/perf_test_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/tunables.h"

using skiffen::BaseTest;
using skiffen::PerfTestParams;
using skiffen::PerfTestResults;
using skiffen::Tunables;
using namespace std::chrono_literals;

namespace {

struct Report {
  std::string id;
  bool success = false;
  PerfTestResults results;
};

// Collects reports, which can arrive on threads other than the test's, hence the lock. The
// callback keeps a pointer to this object, so it has to outlive the test that reports to it.
class Reports {
 public:
  BaseTest::DoneCallback Callback() {
    return [this](const std::string& id, bool ok, const PerfTestResults& r) {
      std::lock_guard<std::mutex> lock(mutex);
      list.push_back({id, ok, r});
      cv.notify_all();
    };
  }
  // Returns as soon as `n` reports are there, so it cannot notice one too many. Tests that demand
  // exactly one wait a little longer, or destroy the test object, and then count.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return list.size() >= n; });
  }
  // Returns a copy and leaves the list as it is, so a later call sees the earlier reports too.
  std::vector<Report> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Report> list;
};

// A transport that echoes each message (or not) on a thread of its own, like a link's
// receive thread, after `delay`.
class EchoTest : public BaseTest {
 public:
  EchoTest(const PerfTestParams& p, BaseTest::DoneCallback done)
      : BaseTest("t1", p, std::move(done)) {
    // Left-over bytes in the buffer must never go out as a message.
    std::memset(frame.data, 0xAB, sizeof(frame.data));
  }
  // The stop has to happen here: once the base destructor runs, virtual calls no longer reach this
  // class's close(), and the echo thread's members are gone.
  ~EchoTest() override {
    stop();
    if (echoer.joinable()) echoer.join();
  }

  // The plain fields up to `delay` are set before run() and not changed afterwards; those changed
  // or read while the test runs are atomic.
  bool echoThroughput = true;
  bool echoLatency = true;
  bool connectHangs = false;
  std::chrono::milliseconds delay{2};
  std::atomic<int> closes{0};
  std::atomic<int> transmits{0};
  // Bytes other than zero, summed over all messages sent. The constructor fills the buffer with
  // 0xAB, so a message sent without clearing it shows up here.
  std::atomic<int> dirty{0};
  std::atomic<bool> releaseConnect{false};

 protected:
  // A hanging connect never reports the transport as ready, even after its release; it merely
  // returns. The test can then end only by a timeout, an error or a stop.
  void doConnect() override {
    while (connectHangs && !releaseConnect) std::this_thread::sleep_for(5ms);
    if (!connectHangs) transportReady();
  }
  // Tells the phases apart by message size, so the two sizes must differ. With sizes 100 and 10,
  // messages of 100 follow `echoThroughput`; the first of 10 follows `echoLatency` and marks the
  // latency phase as begun.
  void doTransmit() override {
    ++transmits;
    for (uint32_t i = 0; i < frame.bytesToTransfer; ++i) dirty += frame.ioBuffer[i] != 0;
    const bool echo =
        throughputSize() == frame.bytesToTransfer && !latencyPhase ? echoThroughput : echoLatency;
    if (frame.bytesToTransfer == latencySize()) latencyPhase = true;
    if (!echo) return;
    const int32_t n = static_cast<int32_t>(frame.bytesToTransfer);
    std::lock_guard<std::mutex> lock(echoMutex);
    pending.push_back(n);
    // The thread starts with the first message to echo. It needs the lock held here, so it cannot
    // look at the queue before this call is done with it.
    if (!echoer.joinable()) echoer = std::thread([this] { EchoLoop(); });
    echoCv.notify_all();
  }
  // `closing` is set under the lock so that the echo thread cannot miss it between its check and
  // its wait. This joins the echo thread and therefore must not run on it.
  void close() override {
    ++closes;
    {
      std::lock_guard<std::mutex> lock(echoMutex);
      closing = true;
    }
    echoCv.notify_all();
    if (echoer.joinable()) echoer.join();
  }

 public:
  uint32_t tSize = 0, lSize = 0;

 private:
  uint32_t throughputSize() const { return tSize; }
  uint32_t latencySize() const { return lSize; }
  // Echoes one message at a time, in the order sent. Messages still waiting when `closing` is set
  // are dropped.
  void EchoLoop() {
    std::unique_lock<std::mutex> lock(echoMutex);
    while (!closing) {
      if (pending.empty()) {
        echoCv.wait(lock);
        continue;
      }
      const int32_t n = pending.front();
      pending.erase(pending.begin());
      // Released for the delay and the callback, so that doTransmit and close, which take the same
      // lock, are not held up meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(delay);
      onData(n);
      lock.lock();
    }
  }
  bool latencyPhase = false;
  std::mutex echoMutex;
  std::condition_variable echoCv;
  std::vector<int32_t> pending;
  bool closing = false;
  std::thread echoer;
};

// Size, loop count and ignored count for each phase, throughput first. A loop count of 0 leaves
// that phase out.
PerfTestParams Params(uint32_t ts, uint32_t tl, uint32_t ti, uint32_t ls, uint32_t ll,
                      uint32_t li) {
  PerfTestParams p;
  p.ThroughputSize = ts;
  p.ThroughputLoop = tl;
  p.ThroughputIgnore = ti;
  p.LatencySize = ls;
  p.LatencyLoop = ll;
  p.LatencyIgnore = li;
  return p;
}

class BaseTestTest : public ::testing::Test {
 protected:
  // The tunables are shared by the whole process, so a shortened timeout would carry over into
  // later tests.
  void TearDown() override { Tunables::ResetDefaults(); }
  std::unique_ptr<EchoTest> Make(const PerfTestParams& p) {
    auto t = std::make_unique<EchoTest>(p, reports.Callback());
    // doTransmit needs both sizes to tell the phases apart. Tests that build an EchoTest directly
    // leave them at 0, which is harmless there because their transport never gets ready.
    t->tSize = p.ThroughputSize;
    t->lSize = p.LatencySize;
    return t;
  }
  Reports reports;
};

// The ignored messages are cut from both ends, so a loop must be at least twice that count: 9 with
// 5 ignored is refused, 10 is accepted. A loop of -1 arrives as 4294967295 and has to be refused
// as well.
TEST_F(BaseTestTest, RefusedParameters) {
  struct Case {
    const char* name;
    PerfTestParams params;
    bool refused;
  } cases[] = {
      {"no phase", Params(100, 0, 0, 10, 0, 0), true},
      {"throughput loop below twice ignore", Params(100, 9, 5, 10, 0, 0), true},
      {"latency loop below twice ignore", Params(100, 0, 0, 10, 3, 2), true},
      {"empty throughput message", Params(0, 10, 0, 10, 0, 0), true},
      {"empty latency message", Params(100, 0, 0, 0, 10, 0), true},
      {"message beyond the frame", Params(9217, 10, 0, 10, 0, 0), true},
      {"negative loop from the command", Params(100, static_cast<uint32_t>(-1), 0, 10, 0, 0), true},
      {"loop of exactly twice ignore", Params(100, 10, 5, 10, 0, 0), false},
  };
  for (const auto& c : cases) {
    auto t = Make(c.params);
    if (c.refused) {
      try {
        t->run();
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("invalid test params"), std::string::npos) << c.name;
      }
    } else {
      EXPECT_NO_THROW(t->run()) << c.name;
    }
    // Destroys the accepted test right after it started, so its report may be that of a finished
    // or of a stopped test; only the number of reports is checked.
    t.reset();
  }
  // A refused test never reports; the accepted one reports exactly once.
  ASSERT_TRUE(reports.WaitCount(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reports.Take().size(), 1u);
}

TEST_F(BaseTestTest, BothPhasesReportFiguresOnceWithZeroFilledMessages) {
  auto t = Make(Params(1000, 20, 2, 100, 12, 1));
  t->delay = 3ms;
  t->run();
  ASSERT_TRUE(reports.WaitCount(1));
  std::this_thread::sleep_for(50ms);
  const auto list = reports.Take();
  ASSERT_EQ(list.size(), 1u);
  const Report& r = list[0];
  EXPECT_TRUE(r.success) << r.results.error;
  EXPECT_EQ(r.id, "t1");
  EXPECT_EQ(r.results.throughputErrors, 0u);
  EXPECT_GT(r.results.throughputNetTime, 0u);
  EXPECT_GE(r.results.throughputTime, r.results.throughputNetTime);
  EXPECT_EQ(r.results.latencyErrors, 0u);
  // The delay is 3 ms; asking for 2 leaves room for the rounding to whole milliseconds.
  EXPECT_GE(r.results.latencyMinMs, 2u);  // each echo takes at least the delay
  EXPECT_LE(r.results.latencyMinMs, r.results.latencyAvgMs);
  EXPECT_LE(r.results.latencyAvgMs, r.results.latencyMaxMs);
  EXPECT_LE(r.results.latencyP50Ms, r.results.latencyP99Ms);
  EXPECT_TRUE(r.results.error.empty());
  // Ignored messages are sent like the others and only left out of the figures.
  EXPECT_EQ(t->transmits.load(), 20 + 12);
  EXPECT_EQ(t->dirty.load(), 0) << "message bytes not zero-filled";
  t.reset();
  EXPECT_EQ(reports.Take().size(), 1u) << "stop after the report reports again";
}

TEST_F(BaseTestTest, LostLatencyMessagesAreCountedAndLeaveNoFigures) {
  auto t = Make(Params(100, 0, 0, 10, 2, 0));
  t->echoLatency = false;
  t->run();
  ASSERT_TRUE(reports.WaitCount(1, 5s));
  const Report r = reports.Take()[0];
  // Lost messages are a result, not a failure, so the test still succeeds. With no answer at all,
  // the average and the jitter stay at 0.
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.results.latencyErrors, 2u);
  EXPECT_EQ(r.results.latencyAvgMs, 0u);
  EXPECT_EQ(r.results.jitter, 0.0);
  EXPECT_EQ(t->transmits.load(), 2) << "each lost message is followed by the next";
}

TEST_F(BaseTestTest, ThroughputTimeoutWithNothingReceivedGivesZeroFiguresNotWrapped) {
  Tunables::TurnTestExpirationMilli.Set(400);  // the throughput phase gets half of it
  auto t = Make(Params(500, 10, 1, 10, 0, 0));
  t->echoThroughput = false;
  t->run();
  ASSERT_TRUE(reports.WaitCount(1));
  const Report r = reports.Take()[0];
  EXPECT_TRUE(r.success);
  // All ten messages count as lost, the ignored ones too. The times have to be 0, because
  // subtracting unset time stamps in unsigned arithmetic would give huge values.
  EXPECT_EQ(r.results.throughputErrors, 10u);
  EXPECT_EQ(r.results.throughputNetTime, 0u);
  EXPECT_EQ(r.results.throughputTime, 0u);
}

// In every case the connect hangs, so no message is ever sent. run() must return while doConnect
// is still blocked, since `act`, which releases it, comes only afterwards.
TEST_F(BaseTestTest, EveryOtherEndReportsExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(EchoTest&)> arrange;  // before run
    std::function<void(EchoTest&)> act;      // after run
    std::string error;
  } cases[] = {
      // The connection never comes while doConnect still runs: reported all the same.
      {"establish timeout",
       [](EchoTest& t) {
         // The limit of 100 ms passes well within the 300 ms that `act` sleeps, so the report is
         // made before the connect is released.
         Tunables::TurnTestConnectionExpirationMilli.Set(100);
         t.connectHangs = true;
       },
       [](EchoTest& t) {
         std::this_thread::sleep_for(300ms);
         t.releaseConnect = true;
       },
       "establish timeout"},
      {"whole test timeout",
       [](EchoTest& t) {
         // Only the limit for the whole test is shortened; the connection limit keeps its default,
         // which must be longer than 150 ms for "timeout" to be the error reported.
         Tunables::TurnTestExpirationMilli.Set(150);
         t.connectHangs = true;
       },
       [](EchoTest& t) {
         std::this_thread::sleep_for(300ms);
         t.releaseConnect = true;
       },
       "timeout"},
      {"transport error, then more errors and a stop", [](EchoTest& t) { t.connectHangs = true; },
       [](EchoTest& t) {
         // The first error decides the report; the second one and the stop must neither replace
         // its text nor add another report.
         t.onError("VLinkDown controlling");
         t.onError("VLinkDown controlled");
         t.releaseConnect = true;
         t.stop();
       },
       "VLinkDown controlling"},
      {"stopped while connecting", [](EchoTest& t) { t.connectHangs = true; },
       [](EchoTest& t) {
         t.releaseConnect = true;
         t.stop();
       },
       "stopped"},
      // Halted (other tests are being stopped first): the transport's failure that comes
      // before this test's own stop does not end it otherwise.
      {"halted, then a transport error, then stopped", [](EchoTest& t) { t.connectHangs = true; },
       [](EchoTest& t) {
         t.halt();
         t.onError("VLinkDown controlling");
         t.releaseConnect = true;
         t.stop();
       },
       "stopped"},
  };
  for (auto& c : cases) {
    // A collector for each case keeps the counts apart. It is declared before the test object and
    // so outlives it.
    Reports local;
    auto t = std::make_unique<EchoTest>(Params(100, 4, 0, 10, 0, 0), local.Callback());
    c.arrange(*t);
    t->run();
    c.act(*t);
    ASSERT_TRUE(local.WaitCount(1)) << c.name;
    t->releaseConnect = true;
    t.reset();
    const auto list = local.Take();
    ASSERT_EQ(list.size(), 1u) << c.name;
    EXPECT_FALSE(list[0].success) << c.name;
    EXPECT_EQ(list[0].results.error, c.error) << c.name;
    // TearDown runs only after the last case, so without this the short limits of one case would
    // also end the following ones.
    Tunables::ResetDefaults();
  }
}

TEST(PerfFigures, LatencyStatisticsTable) {
  std::vector<int64_t> hundred(100);
  for (int i = 0; i < 100; ++i) hundred[static_cast<size_t>(i)] = 100 - i;  // unsorted
  PerfTestResults r;
  // The percentiles fit index floor(p * (n - 1)) in the sorted list: for n = 100, p50 gives 49.5
  // and so 49, and p999 gives 98.9 and so 98, which is why it equals p99.
  skiffen::PerfLatencyStats(hundred, 0, r);
  // Sorted a[k] = k + 1: p50 = a[49], p90 = a[89], p95 = a[94], p99 = a[98], p999 = a[98].
  EXPECT_EQ(r.latencyP50Ms, 50u);
  EXPECT_EQ(r.latencyP90Ms, 90u);
  EXPECT_EQ(r.latencyP95Ms, 95u);
  EXPECT_EQ(r.latencyP99Ms, 99u);
  EXPECT_EQ(r.latencyP999Ms, 99u);
  EXPECT_EQ(r.latencyMinMs, 1u);
  EXPECT_EQ(r.latencyMaxMs, 100u);
  EXPECT_EQ(r.latencyAvgMs, 50u);  // 5050 / 100
  // Jitter is the mean absolute difference between neighbouring answers, here 1 throughout.
  EXPECT_DOUBLE_EQ(r.jitter, 1.0);

  struct Case {
    std::vector<int64_t> values;
    uint32_t ignore;
    uint32_t errors;
    uint64_t avg, p50, p999;
    // `ignore` drops that many values at each end, so {9, 7, 100, 9} leaves 7 and 100: average
    // 53.5 cut to 53, lower value as the median, jitter 93. Neighbours are taken in sending order:
    // in {5, -1, 9} the loss separates the two answers, so there is no jitter.
    double jitter;
  } cases[] = {
      {{-1, -1, -1, -1}, 1, 2, 0, 0, 0, 0},  // all lost: nothing but the count
      {{9, 7, 100, 9}, 1, 0, 53, 7, 7, 93},  // ignored ends stay out of everything
      {{5, -1, 9}, 0, 1, 7, 5, 5, 0},        // no pair of neighbours both answered
      {{4}, 0, 0, 4, 4, 4, 0},               // one answer fills every percentile
  };
  for (const auto& c : cases) {
    PerfTestResults out;
    skiffen::PerfLatencyStats(c.values, c.ignore, out);
    EXPECT_EQ(out.latencyErrors, c.errors);
    EXPECT_EQ(out.latencyAvgMs, c.avg);
    EXPECT_EQ(out.latencyP50Ms, c.p50);
    EXPECT_EQ(out.latencyP999Ms, c.p999);
    EXPECT_DOUBLE_EQ(out.jitter, c.jitter);
  }
}

TEST(PerfFigures, ThroughputNeverDividesByZeroOrGoesNegative) {
  const PerfTestParams p = Params(1000, 20, 2, 0, 0, 0);
  // Of 20 messages, 2 are ignored at each end, which leaves 16; each counts twice, there and back:
  // 16 * 1000 * 2 / 8 = 4000.
  EXPECT_DOUBLE_EQ(skiffen::PerfThroughput(p, 0, 8), 16 * 1000 * 2 / 8.0);
  EXPECT_DOUBLE_EQ(skiffen::PerfThroughput(p, 0, 0), 0);
  EXPECT_DOUBLE_EQ(skiffen::PerfThroughput(p, 20, 5), 0);  // more lost than counted
  // With 5 of 10 ignored at each end no message is left to count, so the figure is 0 although time
  // has passed.
  EXPECT_DOUBLE_EQ(skiffen::PerfThroughput(Params(1000, 10, 5, 0, 0, 0), 0, 5), 0);
}

}  // namespace
