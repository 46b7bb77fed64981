// skiffen::BaseTest: a two-phase performance test of one transport (a throughput burst, then
// messages timed one at a time) with its timers and report; a derived class supplies the
// transport through doConnect, doTransmit and close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/links/link_scoring.h"
#include "engine/sigslot.h"
#include "engine/tap_frame.h"

namespace skiffen {

// Throughput figure in bytes per ms: the counted messages (loop less the ignored ones at
// both ends and the lost ones, never below zero) times twice their size over the measured
// window; 0 when the window is empty.
double PerfThroughput(const PerfTestParams& params, uint32_t errors, uint64_t netTimeMs);

// Multi-threaded slot holder: the derived tests connect link signals from link threads.
class BaseTest : public sigslot::has_slots<sigslot::multi_threaded> {
 public:
  using DoneCallback = std::function<void(const std::string&, bool, const PerfTestResults&)>;

  // Timer ids besides the latency messages' own (0 and above).
  static constexpr int32_t kTimerTest = -1;
  static constexpr int32_t kTimerConnect = -2;
  static constexpr int32_t kTimerThroughput = -3;
  static constexpr uint32_t kLatencyMessageTimeoutMs = 1000;

  BaseTest(std::string testId, const PerfTestParams& params, DoneCallback done);
  // A derived class calls stop in its own destructor, while its transport still exists.
  ~BaseTest() override;
  BaseTest(const BaseTest&) = delete;
  BaseTest& operator=(const BaseTest&) = delete;

  // Checks the parameters, arms the test and connection timers and starts the timer thread
  // and doConnect. Throws "invalid test params" when refused; nothing runs then.
  void run();
  // Ends the test, joins its threads and releases the transport. A test that had not ended
  // yet reports once, as failed with "stopped". Not to be called from the test's own timer
  // thread (the done callback runs there).
  void stop();
  // Ends the test at once, before stop releases its transport: nothing the transport or a
  // timer reports afterwards ends it otherwise, and stop still gives the "stopped" report a
  // test that had not ended owes. Cheap: for stopping several tests, each before the first
  // one's transport takes its time to close.
  void halt();

  // For the transport: every piece of data that arrives, and a failure of the transport.
  void onData(int32_t bytes);
  void onError(const std::string& text);

  const std::string& TestId() const { return testId; }
  bool Finished() const { return finished.load(); }

 protected:
  virtual void doConnect() = 0;
  // Sends the message now in `frame` (ioBuffer, bytesToTransfer; zero-filled).
  virtual void doTransmit() = 0;
  virtual void close() = 0;

  // Called by the derived class once its transport is ready: starts the first phase.
  void transportReady();

  TapFrame frame;
  std::atomic<bool> started{false};

 private:
  struct Timer {
    int64_t due;  // steady clock, ms
    int32_t id;
  };

  void startTest();
  void send();
  // The latency message under way has been answered or given up: the next one, or the end.
  void nextMessage();
  void finishTest();
  void stats();
  void printResults(double throughput) const;
  void addTimer(int32_t id, uint32_t delayMs);
  void removeTimer(int32_t id);
  void timerExpired(int32_t id);
  void timerThread();
  // Ends the test with a failure report unless it has ended already.
  void fail(const std::string& text);
  void report(bool success);
  // Wakes and joins the timer thread and waits for doConnect; no report, no close.
  void stopThreads();

  DoneCallback doneCallback;
  std::atomic<bool> finished{false};
  std::string testId;
  PerfTestParams params;
  std::future<void> connectTask;
  std::thread timerWorker;
  std::condition_variable timerCondition;
  std::mutex timerMutex;  // guards timers, timerStop
  std::list<Timer> timers;
  bool timerStop = false;
  PerfTestResults results;
  std::atomic<bool> connectDone{false};
  bool throughputPhase = true;
  int32_t messageCount = 0;
  int32_t messageIndex = 0;
  std::vector<int64_t> timestamps;
  int64_t receivedBytes = 0;
  int64_t lastReceiveTime = 0;
  // Serialises the phase state; recursive because a transport may report a failure from
  // inside doTransmit, which runs under it.
  std::recursive_mutex dataMutex;
  std::mutex stopMutex;  // one stop at a time
  bool stopped = false;
  std::atomic<bool> stopReportOwed{false};  // halt ended a test that had not reported
  bool running = false;                     // run has started the test
};

}  // namespace skiffen
