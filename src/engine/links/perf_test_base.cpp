/*
 * Drives a test from three sources: the connect task, the transport's onData calls and one timer
 * thread. transportReady starts the first phase; after that onData or an expired timer moves it
 * on, through finishTest into the latency phase if there is one, until report ends the test. Phase
 * state changes under dataMutex and the timer list under timerMutex, which may be taken inside
 * dataMutex but not the other way round. Whoever first sets the atomic finished ends the test, so
 * the done callback runs at most once.
 */
#include "engine/links/perf_test_base.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "engine/engine_log.h"
#include "engine/tunables.h"
#include "runtime/clock.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen {
namespace {

// Marks a latency entry as a send time still awaiting its answer. The top bit makes the entry
// negative, which sets it apart from a measured latency (0 or more), and a send time of 5000 under
// it also differs from -1, the mark of a lost message.
constexpr uint64_t kInFlight = uint64_t{1} << 63;

uint64_t NonNegative(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// Index of each time mark of the throughput phase in `timestamps`.
enum Mark { kStart = 0, kWindowStart = 1, kWindowEnd = 2, kEnd = 3 };

}  // namespace

// Example: a loop of 100 with 10 ignored at each end and 5 errors counts 75 messages; at 1000
// bytes over 50 ms that gives 75 * 1000 * 2 / 50 = 3000. The subtraction is signed, so many errors
// give a negative count and not a wrapped one.
double PerfThroughput(const PerfTestParams& p, uint32_t errors, uint64_t netTimeMs) {
  if (netTimeMs == 0) return 0;
  const int64_t counted = int64_t{p.ThroughputLoop} - 2 * int64_t{p.ThroughputIgnore} - errors;
  if (counted <= 0) return 0;
  return static_cast<double>(counted) * p.ThroughputSize * 2 / static_cast<double>(netTimeMs);
}

BaseTest::BaseTest(std::string id, const PerfTestParams& p, DoneCallback done)
    : doneCallback(std::move(done)), testId(std::move(id)), params(p) {
  throughputPhase = params.ThroughputLoop != 0;
}

BaseTest::~BaseTest() {
  // The derived class has released its transport already (its destructor stops the test);
  // this only makes sure no thread of the test outlives it.
  stopThreads();
}

void BaseTest::run() {
  // A loop of 0 passes, since that phase is skipped. Twice the ignored count is taken in 64 bits
  // so that it cannot wrap: 10 ignored needs a loop of at least 20.
  const auto refused = [](uint32_t loop, uint32_t size, uint32_t ignore) {
    // Messages of no size could never be counted; loops must fit the message counters and
    // sizes the frame buffer.
    return loop > 0 && (loop < 2 * uint64_t{ignore} || size == 0 || size > TapFrame::kFrameSize ||
                        loop > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
  };
  if ((params.ThroughputLoop == 0 && params.LatencyLoop == 0) ||
      refused(params.ThroughputLoop, params.ThroughputSize, params.ThroughputIgnore) ||
      refused(params.LatencyLoop, params.LatencySize, params.LatencyIgnore)) {
    throw SKIFFEN_EXCEPTION_NOERR("invalid test params");
  }
  addTimer(kTimerTest, Tunables::TurnTestExpirationMilli);
  addTimer(kTimerConnect, Tunables::TurnTestConnectionExpirationMilli);
  timerWorker = std::thread(&BaseTest::timerThread, this);
  running = true;
  try {
    connectTask = std::async(std::launch::async, [this] {
      try {
        doConnect();
      } catch (const std::exception& e) {
        // Caught here because stopThreads only waits for the future and never reads it: an
        // exception left inside would go unnoticed until a timer expired.
        onError(ReasonText(e));
      }
      connectDone = true;
    });
  } catch (...) {
    // Without a connect task the timer thread must be joined before the exception leaves, and
    // running is reset so that a later stop reports nothing.
    stopThreads();
    running = false;
    throw;
  }
}

void BaseTest::transportReady() {
  // A transport may signal readiness more than once; only the first signal starts the test.
  if (started.exchange(true)) return;
  removeTimer(kTimerConnect);
  std::lock_guard<std::recursive_mutex> lock(dataMutex);
  if (finished) return;
  startTest();
}

void BaseTest::startTest() {
  const bool throughput = throughputPhase;
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::BaseTest::startTest", "BaseTest startTest: {}",
              throughput ? "throughput" : "latency");
  // Runs once per phase, so whatever the burst left over, surplus bytes included, is dropped
  // before the latency phase counts.
  messageIndex = 0;
  receivedBytes = 0;
  lastReceiveTime = 0;
  const uint32_t size = throughput ? params.ThroughputSize : params.LatencySize;
  messageCount = static_cast<int32_t>(throughput ? params.ThroughputLoop : params.LatencyLoop);
  // The messages carry no meaning, but never memory left from elsewhere.
  std::memset(frame.data, 0, size);
  frame.ioBuffer = frame.data;
  frame.bytesToTransfer = size;
  frame.payloadLength = size;
  if (!throughput) {
    timestamps.assign(static_cast<size_t>(messageCount), -1);
    send();
    return;
  }
  timestamps.assign(4, -1);
  // Half the whole test's time: a burst that loses messages normally ends in finishTest with its
  // errors counted, before kTimerTest can fail the test.
  addTimer(kTimerThroughput, Tunables::TurnTestExpirationMilli / 2);
  timestamps[kStart] = core::steadyMs();
  // The caller holds dataMutex, so data arriving on another thread is counted only after the burst
  // has been sent. A failure reported from inside doTransmit sets finished and ends the loop.
  for (int32_t i = 0; i < messageCount && !finished; ++i) {
    if (i == static_cast<int32_t>(params.ThroughputIgnore))
      timestamps[kWindowStart] = core::steadyMs();
    doTransmit();
  }
}

void BaseTest::send() {
  if (!throughputPhase) {
    // Stamped, and its timer armed, before sending: the answer may arrive before doTransmit
    // returns.
    timestamps[static_cast<size_t>(messageIndex)] =
        static_cast<int64_t>(static_cast<uint64_t>(core::steadyMs()) | kInFlight);
    addTimer(messageIndex, kLatencyMessageTimeoutMs);
  }
  doTransmit();
}

void BaseTest::onData(int32_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(dataMutex);
  if (finished) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::BaseTest::onData",
                "VlinkReadComplete after test done {}", bytes);
    return;
  }
  if (!started || bytes <= 0 || messageCount == 0) return;
  receivedBytes += bytes;
  if (throughputPhase) {
    lastReceiveTime = core::steadyMs();
    // Data counts as a stream, whatever the size of its pieces: with messages of 1200 bytes, a
    // piece of 3000 completes two and leaves 600 for the next.
    while (receivedBytes >= params.ThroughputSize && messageIndex < messageCount) {
      receivedBytes -= params.ThroughputSize;
      ++messageIndex;
      // With a loop of 100 and 10 ignored, the window closes at the 90th message received; it
      // opened before the 11th was sent.
      if (messageIndex == messageCount - static_cast<int32_t>(params.ThroughputIgnore)) {
        timestamps[kWindowEnd] = core::steadyMs();
      }
    }
    if (messageIndex == messageCount) {
      timestamps[kEnd] = core::steadyMs();
      removeTimer(kTimerThroughput);
      finishTest();
    }
    return;
  }
  // An answer in pieces waits until it is whole: for 100 bytes, a piece of 60 does nothing and the
  // next 40 completes it.
  if (receivedBytes % params.LatencySize != 0 || messageIndex >= messageCount) return;
  removeTimer(messageIndex);
  int64_t& entry = timestamps[static_cast<size_t>(messageIndex)];
  const int64_t sent = static_cast<int64_t>(static_cast<uint64_t>(entry) & ~kInFlight);
  // Sent at 5000 and answered at 5012, the entry turns from a marked send time into the latency
  // 12.
  entry = entry < 0 && entry != -1 ? std::max<int64_t>(0, core::steadyMs() - sent) : -1;
  nextMessage();
}

void BaseTest::nextMessage() {
  ++messageIndex;
  if (messageIndex < messageCount) {
    send();
  } else {
    finishTest();
  }
}

void BaseTest::finishTest() {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::BaseTest::finishTest", "BaseTest finish test: {} {}",
              throughputPhase ? "throughput" : "latency", finished.load());
  if (finished) return;
  if (!throughputPhase) {
    stats();
    report(true);
    return;
  }
  results.throughputErrors = params.ThroughputLoop - static_cast<uint32_t>(messageIndex);
  // After a loss the phase ended by timeout, so both end marks move back to the last arrival;
  // otherwise the idle wait would count as transfer time.
  if (results.throughputErrors != 0) {
    timestamps[kWindowEnd] = lastReceiveTime;
    timestamps[kEnd] = lastReceiveTime;
  }
  // Nothing received leaves marks unset: the figures are then 0, never a wrapped difference.
  const auto span = [&](Mark from, Mark to) {
    // The end mark is tested against 0 as well as -1, because lastReceiveTime is still 0 when
    // nothing arrived.
    return timestamps[from] < 0 || timestamps[to] <= 0
               ? 0
               : NonNegative(timestamps[to] - timestamps[from]);
  };
  results.throughputNetTime = span(kWindowStart, kWindowEnd);
  results.throughputTime = span(kStart, kEnd);
  // Lost messages do not make the test fail: it still reports success, with the errors in the
  // results.
  if (params.LatencyLoop == 0) {
    report(true);
    return;
  }
  throughputPhase = false;
  startTest();
}

void BaseTest::stats() { PerfLatencyStats(timestamps, params.LatencyIgnore, results); }

void BaseTest::printResults(double throughput) const {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::BaseTest::printResults",
              "Test results({}): throughput:{} throughput fail:{} jitter:{} latency avg:{} "
              "latency fail:{}",
              testId, throughput, results.throughputErrors, results.jitter, results.latencyAvgMs,
              results.latencyErrors);
}

void BaseTest::report(bool success) {
  // Also drops a report that comes after halt; stop gives that one.
  if (finished.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(timerMutex);
    timers.clear();
  }
  timerCondition.notify_all();
  if (success) {
    printResults(PerfThroughput(params, results.throughputErrors, results.throughputNetTime));
  }
  const PerfTestResults copy = results;
  // Runs on the thread that ended the test with dataMutex held, so onData and expiring timers on
  // other threads wait for the callback.
  if (doneCallback) doneCallback(testId, success, copy);
}

void BaseTest::fail(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(dataMutex);
  if (finished) return;
  if (results.error.empty()) results.error = text;
  report(false);
}

void BaseTest::onError(const std::string& text) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::BaseTest::onError", "BaseTest::onError {}", text);
  fail(text);
}

void BaseTest::addTimer(int32_t id, uint32_t delayMs) {
  {
    std::lock_guard<std::mutex> lock(timerMutex);
    timers.push_back(Timer{core::steadyMs() + delayMs, id});
  }
  // The new timer may be due before the one the thread is sleeping for, so it has to choose again.
  timerCondition.notify_all();
}

// Cannot recall a timer that timerThread has already taken out; timerExpired therefore checks the
// state again.
void BaseTest::removeTimer(int32_t id) {
  std::lock_guard<std::mutex> lock(timerMutex);
  auto it = std::find_if(timers.begin(), timers.end(), [id](const Timer& t) { return t.id == id; });
  if (it != timers.end()) timers.erase(it);
}

void BaseTest::timerThread() {
  core::nameThisThread("test-timer");
  std::unique_lock<std::mutex> lock(timerMutex);
  while (!timerStop && !finished) {
    if (timers.empty()) {
      timerCondition.wait(lock);
      continue;
    }
    auto next = std::min_element(timers.begin(), timers.end(),
                                 [](const Timer& a, const Timer& b) { return a.due < b.due; });
    const int64_t now = core::steadyMs();
    if (next->due > now) {
      // A wake-up proves nothing, as it may be spurious or follow a change to the list: the loop
      // looks for the earliest timer afresh.
      timerCondition.wait_for(lock, std::chrono::milliseconds(next->due - now));
      continue;
    }
    const int32_t id = next->id;
    timers.erase(next);
    // Released because timerExpired takes dataMutex and may add or remove timers, which lock
    // timerMutex themselves.
    lock.unlock();
    timerExpired(id);
    lock.lock();
  }
}

void BaseTest::timerExpired(int32_t id) {
  std::lock_guard<std::recursive_mutex> lock(dataMutex);
  if (finished) return;
  switch (id) {
    case kTimerTest:
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::BaseTest::timerExpired",
                  "BaseTest results: timeout");
      fail("timeout");
      return;
    case kTimerConnect:
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::BaseTest::timerExpired",
                  "BaseTest results: establish timeout");
      fail("establish timeout");
      return;
    case kTimerThroughput:
      // Drops a phase timer that fired just as onData finished the burst.
      if (!throughputPhase || !started) return;
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::BaseTest::timerExpired",
                  "BaseTest results: throughput timeout");
      finishTest();
      return;
    default:
      break;
  }
  // A latency message still in flight when its time is up counts as lost.
  if (throughputPhase || id != messageIndex || id >= messageCount ||
      timestamps[static_cast<size_t>(id)] >= 0 || timestamps[static_cast<size_t>(id)] == -1) {
    return;
  }
  timestamps[static_cast<size_t>(id)] = -1;
  nextMessage();
}

void BaseTest::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(timerMutex);
    timers.clear();
    timerStop = true;
  }
  timerCondition.notify_all();
  if (timerWorker.joinable()) {
    if (timerWorker.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "BaseTest::stop on the test's own timer thread");
    }
    // The timer thread may be waiting for dataMutex in timerExpired, so no caller may hold that
    // mutex here.
    timerWorker.join();
  }
  if (connectTask.valid()) connectTask.wait();
}

void BaseTest::halt() {
  if (!finished.exchange(true)) stopReportOwed = true;
}

void BaseTest::stop() {
  std::lock_guard<std::mutex> lock(stopMutex);
  if (stopped) return;
  // True when this call ends the test or when halt did and left the report to stop.
  const bool unreported = !finished.exchange(true) || stopReportOwed.exchange(false);
  // Threads go first, so that neither doConnect nor a timer is still using the transport when
  // close releases it.
  stopThreads();
  stopped = true;
  close();
  if (!unreported || !running) return;
  // The report that a stopped test still owes.
  PerfTestResults copy;
  {
    std::lock_guard<std::recursive_mutex> data(dataMutex);
    if (results.error.empty()) results.error = "stopped";
    copy = results;
  }
  // stopMutex is still held, so the callback must not call stop.
  if (doneCallback) doneCallback(testId, false, copy);
}

}  // namespace skiffen
