// core::FxLib: the module kernel — builds and starts the modules, keeps their handles by module
// type, routes every CBT, keeps the publications and their subscribers, and shuts all down.
#pragma once

#include <json/json.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/cbt.h"
#include "runtime/cfx_handle.h"

namespace core {

class ControllerModule;
class CFxSubscription;

class FxLib {
 public:
  // Builds one module for the handle it is given.
  using ModuleFactory = std::function<std::unique_ptr<ControllerModule>(CfxHandle*)>;

  explicit FxLib(CfxHandle::Options handleOptions = CfxHandle::Options());
  ~FxLib();

  FxLib(const FxLib&) = delete;
  FxLib& operator=(const FxLib&) = delete;

  // Builds, registers and starts each module in the given order, one after the other; a module
  // whose constructor throws or whose threads cannot start is logged and left out.
  void startModules(const std::vector<ModuleFactory>& factories);
  // Builds, registers and starts one module; returns its handle, or null when it was not built
  // or its type is registered already.
  std::shared_ptr<CfxHandle> startModule(const ModuleFactory& factory);
  bool registerHandle(int moduleType, const std::shared_ptr<CfxHandle>& handle);
  std::shared_ptr<CfxHandle> findHandle(int moduleType) const;

  void routeCBT(const CBTPtr& cbt);

  std::shared_ptr<CFxSubscription> createSubscription(int moduleType, int action,
                                                      ControllerModule* publisher);
  std::shared_ptr<CFxSubscription> findSubscription(int moduleType, int action) const;
  void subscribe(int moduleType, int action, ControllerModule* subscriber);

  bool allModulesIdle();

  void sendCrashLog(const std::string& text);
  void sendSuspend();
  void sendResume();
  // The machine's network changed: `change` as Core's action 730 takes it.
  void sendNetworkChange(const Json::Value& change);
  void sendLoginKey(const std::string& key);
  // Every module takes on its changed timer interval (CfxHandle::retimeTicks).
  void retimeTicks();

  // Stops every handle in ascending module type, then joins them all. Runs once.
  void shutdown();
  bool isShuttingDown() const { return shuttingDown_; }

 private:
  void sendKernelCBT(int recipient, int action, const Json::Value& params);
  std::vector<std::shared_ptr<CfxHandle>> handlesAscending() const;

  std::atomic<bool> shuttingDown_{false};
  bool orderlyStop_ = false;  // shutdown() ran: CBTs left unanswered are expected
  const CfxHandle::Options handleOptions_;
  // Written while modules start (and subscribe) and read by every router: a reader-writer lock.
  mutable std::shared_mutex handlesMutex_;
  std::map<int, std::shared_ptr<CfxHandle>> handles_;
  mutable std::shared_mutex subscriptionsMutex_;
  std::map<int, std::vector<std::shared_ptr<CFxSubscription>>> subscriptions_;
};

}  // namespace core
