// Small modules and fixtures that drive the real kernel in tests: a recording module whose
// behaviour each test sets, a log capture, and a temporary working directory.
#pragma once

#include <json/json.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/cbt.h"
#include "runtime/cfx_handle.h"
#include "runtime/controller_module.h"
#include "runtime/fx_lib.h"
#include "support/eventually.h"

namespace orvane::test {

// One CBT as a module's processCBT saw it.
struct Seen {
  std::uint64_t order = 0;  // process-wide order in which CBTs were seen, across modules
  std::uint64_t tag = 0;
  int action = 0;
  bool isResponse = false;
  bool status = false;
  int initiator = 0;
  int recipient = 0;
  Json::Value params;
  Json::Value data;
};

// A process-wide ordered record of life-cycle calls ("Logger.terminate", "Core.cleanup", ...).
class CallLog {
 public:
  static CallLog& instance();
  void add(const std::string& entry);
  std::vector<std::string> entries();
  void clear();

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A module of any type whose reactions the test chooses. By default it answers every request
// with status true (data = params) and frees every answer it gets; it records all it sees.
class RecordingModule : public core::ControllerModule {
 public:
  using Hook = std::function<void(RecordingModule&, core::CBTPtr&)>;

  struct Setup {
    int type = 0;
    int workers = 1;
    int timerInterval = 0;
    std::function<int()> intervalSource;  // when set, replaces timerInterval (read at each ask)
    Hook onRequest;                       // replaces the default answer
    Hook onResponse;                      // replaces the default free
    std::function<void(RecordingModule&)> onInitialize;
    std::function<void(RecordingModule&)> onTimer;
  };

  RecordingModule(core::CfxHandle* handle, Setup setup);
  ~RecordingModule() override;

  void initialize() override;
  void processCBT(core::CBTPtr& cbt) override;
  int workerThreadCount() override { return setup_.workers; }
  void timerMethod() override;
  int timerInterval() override {
    return setup_.intervalSource ? setup_.intervalSource() : setup_.timerInterval;
  }
  void terminate() override;
  void cleanup() override;

  // Everything seen so far, in processing order.
  std::vector<Seen> seen();
  // Waits (at most timeout) until pred(seen()) holds; returns whether it did.
  bool waitUntil(const std::function<bool(const std::vector<Seen>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool waitForCount(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<Seen> seenWithAction(int action);

  int timerCalls() const { return timerCalls_; }

  // While closed, processCBT waits at its start (bounded), so CBTs pile up in the queue.
  void closeGate();
  void openGate();
  // True once a worker is waiting at the closed gate.
  bool waitUntilBlocked(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Shared counters: a test keeps them to read after the module is gone.
  struct Counters {
    std::atomic<int> terminate{0};
    std::atomic<int> cleanup{0};
  };
  std::shared_ptr<Counters> counters() const { return counters_; }

 private:
  void record(const core::CBTPtr& cbt);

  Setup setup_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool gateClosed_ = false;
  bool blockedAtGate_ = false;
  std::atomic<int> timerCalls_{0};
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
};

// A kernel with short time scales and helpers to start recording modules on it.
class KernelHarness {
 public:
  explicit KernelHarness(int tickUnitMs = 10);
  ~KernelHarness();

  core::FxLib& kernel() { return *kernel_; }
  RecordingModule* start(RecordingModule::Setup setup);
  // start() with the default behaviour for the type.
  RecordingModule* start(int type);
  std::shared_ptr<core::CfxHandle> handle(int type) { return kernel_->findHandle(type); }
  void shutdown();
  // Destroys the kernel (with every handle and module).
  void destroy();

 private:
  std::unique_ptr<core::FxLib> kernel_;
};

// Captures everything the default logger writes while it lives; one capture at a time.
class LogCapture {
 public:
  class Sink;
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  std::size_t count(const std::string& text) const;
  // Lines holding text that were written at this level or above.
  std::size_t countAtOrAbove(spdlog::level::level_enum level, const std::string& text) const;

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A fresh temporary directory that is the working directory while this object lives.
class TempWorkDir {
 public:
  TempWorkDir();
  ~TempWorkDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

// A barrier for "nothing more came", without a fixed sleep. `from` asks `via` (a module that
// handles its CBTs one at a time) with `viaAction` and waits for the answer, then sends `target`
// a marker request of action kFlushAction and waits until `target` has seen it. Since every
// module takes its queue in order, each request `via` sent while handling what it received
// before the call has then been handled by `target`. False when either wait timed out.
constexpr int kFlushAction = 999;
bool flushThrough(RecordingModule& from, int via, int viaAction, RecordingModule& target,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace orvane::test
