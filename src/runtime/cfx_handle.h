// core::CfxHandle: the run-time frame of one module — its CBT queue with the priority rule, its
// worker and timer threads, its maps of CBTs in hand, the stuck-module check and the orderly stop.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/cbt.h"

namespace core {

class FxLib;
class ControllerModule;
class CFxSubscription;

// Time scales of a handle; tests shorten them. A worker waits on its queue until a CBT or the
// stop arrives (both signal the queue), so an idle module's workers never wake on their own.
struct CfxHandleOptions {
  int tickUnitMs = 1000;  // the module's timerInterval() is counted in these units
};

class CfxHandle {
 public:
  using Options = CfxHandleOptions;

  // Size above which a map is reported, and owned CBTs per action above which they are dropped.
  static constexpr std::size_t kMapReportLimit = 49;
  static constexpr int kStuckActionLimit = 10;
  static constexpr int kMapCheckEveryTicks = 10;

  explicit CfxHandle(FxLib* kernel, Options options = Options());
  virtual ~CfxHandle();

  CfxHandle(const CfxHandle&) = delete;
  CfxHandle& operator=(const CfxHandle&) = delete;

  void setModule(std::unique_ptr<ControllerModule> module);
  ControllerModule* getModule() const { return module_.get(); }
  void start();
  void stop();
  void join();
  // Stops and joins the threads without calling the module (a kernel torn down unstopped).
  void halt();

  void submitCBT(const CBTPtr& cbt);

  CBTPtr createCBT(int initiator, int recipient, int action, const Json::Value& params);
  CBTPtr createCBT(int initiator, int recipient, int action, const std::string& text);
  CBTPtr createLinkedCBT(const CBTPtr& parent);
  virtual void dispatchCBT(const CBTPtr& cbt);
  void scheduleCBT(const CBTPtr& cbt, std::int32_t delayMs);
  // Dispatches the CBT on the timer thread at the given steady-clock time.
  void scheduleCBTAt(const CBTPtr& cbt, std::chrono::steady_clock::time_point due);
  // Runs the module's timerMethod once on the timer thread at the given steady-clock time, for
  // work that is due now and then rather than at every interval: no map check, no next tick.
  // One such wake waits at a time, the earliest asked for; a module that still has work due
  // after it ran asks again from timerMethod. A stop discards it.
  void wakeTimerAt(std::chrono::steady_clock::time_point due);
  // Takes on a changed timerInterval() of a started module (its setting changed): the next
  // tick comes one new interval from now, and a 0 ends the ticks. Any thread may call it.
  void retimeTicks();
  // Answers a request: always routes an answer, a status-false one when children remain.
  void completeCBT(const CBTPtr& cbt);
  // Releases an owned CBT; throws when it still has children. Clears the caller's pointer.
  void freeCBT(CBTPtr& cbt);
  void addPendingCBT(std::uint64_t key, const CBTPtr& cbt);
  CBTPtr findPendingCBT(std::uint64_t key);
  std::string newUuid();

  std::shared_ptr<CFxSubscription> createSubscription(int action);
  void subscribe(int publisherType, int action);

  // Logs the non-empty maps; true when both are empty.
  bool DebugCheck();

  std::size_t pendingCount();
  std::size_t ownedCount();
  std::size_t queuedCount();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Due time, then order of scheduling: equal due times leave in submission order.
  struct ScheduleKey {
    SteadyTime due;
    std::uint64_t seq;
    bool operator<(const ScheduleKey& other) const {
      return due != other.due ? due < other.due : seq < other.seq;
    }
  };

  bool popCBT(CBTPtr& out);
  void workerLoop();
  void timerLoop();
  void runTick();
  void runTimerMethod();
  void reportTimerException(const std::exception& e);
  void startTimerThreadLocked();
  void handleProcessException(const std::exception& e, CBTPtr& cbt);
  void checkContainerBounds();
  bool dropStuckCBTs(const std::map<int, int>& counts);
  std::map<int, int> countByAction(const std::map<std::uint64_t, CBTPtr>& cbts) const;
  std::string describeCBTs(const std::map<std::uint64_t, CBTPtr>& cbts) const;
  void scheduleTickLocked(SteadyTime due);
  void stopThreads();
  void joinThreads();
  std::string moduleName() const;

  // The module's timerInterval() in milliseconds, within what the timer can wait.
  std::int64_t moduleIntervalMs() const;

  // Lock order: none of the three mutexes is held while another is taken, nor while the
  // module or the kernel is called (except logging and dropping under mapsMutex_).
  std::condition_variable queueCv_;
  std::mutex queueMutex_;  // guards queue_ and priorityActions_
  std::deque<CBTPtr> queue_;
  std::atomic<bool> stopping_{false};
  const Options options_;
  std::unique_ptr<ControllerModule> module_;
  std::vector<std::thread> workers_;
  FxLib* kernel_;
  std::thread timerThread_;
  std::atomic<bool> timerStopped_{false};
  std::atomic<int> timerIntervalMs_{0};
  int tickCount_ = 1;  // timer thread only

  std::mutex mapsMutex_;  // guards pendingCBTs_, ownedCBTs_ and stuckActions_
  std::map<std::uint64_t, CBTPtr> pendingCBTs_;
  std::map<std::uint64_t, CBTPtr> ownedCBTs_;
  std::unordered_map<int, int> stuckActions_;

  std::condition_variable timerCv_;
  std::mutex timerMutex_;  // guards schedule_, wakeDue_, scheduleSeq_, timerStarted_,
                           // tickChainStarted_
  bool timerStarted_ = false;
  bool tickChainStarted_ = false;
  bool intervalKnown_ = false;  // start() has read the module's interval
  bool tickRunning_ = false;    // a tick is taken off the schedule and not yet followed by one
  std::uint64_t scheduleSeq_ = 0;
  std::multimap<ScheduleKey, CBTPtr> schedule_;  // an empty CBT is a tick
  std::optional<SteadyTime> wakeDue_;            // the one wake asked for (wakeTimerAt)

  std::unordered_set<std::int32_t> priorityActions_;  // filled once in start(), read on submit
  bool stopped_ = false;
  bool joined_ = false;
};

}  // namespace core
