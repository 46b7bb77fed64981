// core::SkiffenInterface: the engine interface module, the one place where the service's modules
// meet the in-process tunnel engine: it turns CBT actions 102 to 125 into engine controls,
// completes each CBT from the engine's answer and publishes the engine's notifications as
// action 105. Other names of this one module: its module type ModuleType::Tap (4), so other
// modules address it as "Tap", which also names its configuration section; to the engine it is
// the controller link (skiffen::QuonControllerLink). EngineHost below is not the module but the
// engine it owns (the facade skiffen::Skiffen), behind a seam that tests fill.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/quon_controller_dispatch.h"
#include "engine/quon_controller_link.h"
#include "linkmanager/engine_control_requests.h"
#include "runtime/annotated_mutex.h"
#include "runtime/controller_module.h"

namespace skiffen {
class Skiffen;
}

namespace core {

class CFxSubscription;

// The tunnel engine (its facade) as the interface module starts and stops it.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // Starts the engine, which hands its dispatcher to `link` (SetDispatch) before returning.
  // Throws when the engine cannot start.
  virtual void Start(skiffen::QuonControllerLink* link) = 0;
  // Stops the engine; harmless when called again.
  virtual void Shutdown() = 0;
};

// The real engine facade behind EngineHost.
class SkiffenEngineHost : public EngineHost {
 public:
  SkiffenEngineHost();
  ~SkiffenEngineHost() override;
  void Start(skiffen::QuonControllerLink* link) override;
  void Shutdown() override;
  skiffen::Skiffen& engine() { return *engine_; }

 private:
  std::unique_ptr<skiffen::Skiffen> engine_;
};

class SkiffenInterface : public ControllerModule, public skiffen::QuonControllerLink {
 public:
  // Without an engine the module makes and owns the real one.
  explicit SkiffenInterface(CfxHandle* handle, std::shared_ptr<EngineHost> engine = nullptr);
  ~SkiffenInterface() override;

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;
  int workerThreadCount() override { return 1; }
  void terminate() override;
  void cleanup() override {}

  // The engine's answers and notifications, on whatever thread the engine uses.
  void Deliver(const Json::Value& control) override;
  void SetDispatch(skiffen::QuonControllerDispatch* dispatch) override;

  // Requests sent to the engine and not answered yet.
  std::size_t awaitingCount() const;
  // Whether a tunnel of the engine is down (its device was lost and is not made again yet),
  // as its TunnelState notifications told; the status (action 123) answers it as "tunnelDown".
  bool tunnelDown() const;

 private:
  struct Awaiting {
    CBTPtr cbt;
    std::string command;
    std::chrono::steady_clock::time_point deadline;
  };

  void sendRequest(const CBTPtr& cbt);
  void sendControl(const Json::Value& control);
  // Removes and returns the awaiting CBT of this tag (null when none): whoever takes it answers.
  CBTPtr claim(std::uint64_t tag);
  void answer(const CBTPtr& cbt, const Json::Value& response);
  void fail(const CBTPtr& cbt, const std::string& text);
  // Fails requests that the engine left unanswered for longer than Tap.EngineRequestTimeout.
  void failExpired(std::chrono::steady_clock::time_point now) ABSL_LOCKS_EXCLUDED(awaitingMutex_);
  // The expiry thread: sleeps until the earliest deadline of an awaiting request, or stop.
  void expiryLoop();
  void stopExpiry();
  // Notes a TunnelState notification of the engine.
  void noteTunnelState(const Json::Value& notification);
  void answerStatus(const CBTPtr& cbt);

  std::shared_ptr<EngineHost> engine_;
  std::shared_ptr<CFxSubscription> notifications_;
  std::shared_ptr<CFxSubscription> tunnelStates_;  // TunnelState notifications alone
  std::atomic<bool> linkAlive_{true};
  std::atomic<skiffen::QuonControllerDispatch*> dispatch_{nullptr};
  std::chrono::milliseconds requestTimeout_;

  // Lock order: awaitingMutex_ is a leaf; it is never held while the engine, the kernel or the
  // handle is called.
  mutable core::Mutex awaitingMutex_;
  std::condition_variable awaitingChanged_;
  std::map<std::uint64_t, Awaiting> awaiting_ ABSL_GUARDED_BY(awaitingMutex_);
  bool expiryStopping_ ABSL_GUARDED_BY(awaitingMutex_) = false;
  // The time the expiry thread sleeps until (max: until a request comes). A new request wakes
  // it only when its deadline is earlier: with one bound for all, that is only when it sleeps
  // for good, so an answered request costs the thread nothing.
  std::chrono::steady_clock::time_point expiryWakeAt_ ABSL_GUARDED_BY(awaitingMutex_) =
      std::chrono::steady_clock::time_point::max();
  std::thread expiryThread_;  // started by initialize, joined by terminate

  mutable core::Mutex tunnelsMutex_;  // a leaf like awaitingMutex_
  std::set<std::string> downTunnels_ ABSL_GUARDED_BY(tunnelsMutex_);
};

}  // namespace core
