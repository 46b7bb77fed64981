/*
 * Puts each module behind a handle filed by module type, and passes messages between modules by
 * looking up the handle a CBT is addressed to. The handle map and the subscription map each have
 * their own reader-writer lock, and lookups give back shared pointers, so a handle is called only
 * after the lock is released. Once shuttingDown_ is set, routeCBT drops what it is given;
 * shutdown() then stops and joins the handles, and the destructor releases them.
 */
#include "runtime/fx_lib.h"

#include <spdlog/spdlog.h>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/cfx_subscription.h"
#include "runtime/controller_module.h"
#include "runtime/sys_exception.h"

namespace core {

FxLib::FxLib(CfxHandle::Options handleOptions) : handleOptions_(handleOptions) {}

FxLib::~FxLib() {
  if (!shuttingDown_.exchange(true)) {
    // Never shut down: end every module's threads before any module is deleted, so no thread
    // reaches a module (or a subscriber) that is gone.
    for (const auto& handle : handlesAscending()) handle->halt();
  }
  {
    // Subscriptions are built with raw module pointers, so the map lets go of them while the
    // modules still exist.
    std::unique_lock<std::shared_mutex> lock(subscriptionsMutex_);
    subscriptions_.clear();
  }
  std::map<int, std::shared_ptr<CfxHandle>> handles;
  {
    std::unique_lock<std::shared_mutex> lock(handlesMutex_);
    // The swap empties the map under the lock and leaves the deletions for after it: a module
    // whose destructor looked up a handle would otherwise lock the same mutex twice on one thread.
    handles.swap(handles_);
  }
  while (!handles.empty()) handles.erase(std::prev(handles.end()));  // descending type
  if (orderlyStop_) CBT::endOrderlyStop();
}

void FxLib::startModules(const std::vector<ModuleFactory>& factories) {
  for (const auto& factory : factories) startModule(factory);
}

std::shared_ptr<CfxHandle> FxLib::startModule(const ModuleFactory& factory) {
  // The handle has to exist before its module, because the factory takes the handle's pointer.
  auto handle = std::make_shared<CfxHandle>(this, handleOptions_);
  std::unique_ptr<ControllerModule> module;
  try {
    module = factory(handle.get());
  } catch (const std::exception& e) {
    spdlog::error("FxLib: building a module failed, going on without it: {}",
                  skiffen::ReasonText(e));
    return nullptr;
  }
  if (!module) return nullptr;
  // Read before the move below, which leaves module null.
  const int type = module->getModuleType();
  handle->setModule(std::move(module));
  // Registered before its start, so that CBTs can already be routed to the module when its threads
  // begin to run. A duplicate type leaves the first handle in place.
  if (!registerHandle(type, handle)) {
    spdlog::error("FxLib: module {} is registered already; the second one is not started",
                  moduleTypeName(type));
    return nullptr;
  }
  try {
    handle->start();
  } catch (const std::exception& e) {
    spdlog::error("FxLib: starting module {} failed: {}", moduleTypeName(type),
                  skiffen::ReasonText(e));
  }
  return handle;
}

bool FxLib::registerHandle(int moduleType, const std::shared_ptr<CfxHandle>& handle) {
  std::unique_lock<std::shared_mutex> lock(handlesMutex_);
  return handles_.emplace(moduleType, handle).second;
}

std::shared_ptr<CfxHandle> FxLib::findHandle(int moduleType) const {
  std::shared_lock<std::shared_mutex> lock(handlesMutex_);
  auto it = handles_.find(moduleType);
  // The returned copy keeps the handle alive for the caller after the lock is released.
  return it == handles_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<CfxHandle>> FxLib::handlesAscending() const {
  std::shared_lock<std::shared_mutex> lock(handlesMutex_);
  std::vector<std::shared_ptr<CfxHandle>> list;
  // The map iterates in key order, so Logger (1) comes before Push (2), and Push before Core (7).
  for (const auto& entry : handles_) list.push_back(entry.second);
  return list;
}

void FxLib::routeCBT(const CBTPtr& cbt) {
  if (!cbt || shuttingDown_) return;
  const bool isResponse = cbt->getOpType() == CBT::RESPONSE;
  // A request for Tap is looked up under type 4; its answer, with Server as response recipient,
  // under type 3.
  const int destination = isResponse ? static_cast<int>(cbt->getResponseRecipient())
                                     : static_cast<int>(cbt->getRecipient());
  if (auto handle = findHandle(destination)) {
    handle->submitCBT(cbt);
    return;
  }
  if (isResponse) return;  // answers to None (and to unregistered modules) end here
  // Nobody to answer: the asker gets a failed answer at once.
  cbt->setResponse(false);
  cbt->markCompleted();
  // Handed straight to the asker's handle rather than through routeCBT again; an asker without a
  // handle gets nothing.
  if (auto back = findHandle(static_cast<int>(cbt->getResponseRecipient()))) {
    back->submitCBT(cbt);
  }
}

std::shared_ptr<CFxSubscription> FxLib::createSubscription(int moduleType, int action,
                                                           ControllerModule* publisher) {
  auto subscription = std::make_shared<CFxSubscription>(publisher, moduleType, action);
  std::unique_lock<std::shared_mutex> lock(subscriptionsMutex_);
  subscriptions_[moduleType].push_back(subscription);
  return subscription;
}

std::shared_ptr<CFxSubscription> FxLib::findSubscription(int moduleType, int action) const {
  std::shared_lock<std::shared_mutex> lock(subscriptionsMutex_);
  auto it = subscriptions_.find(moduleType);
  if (it == subscriptions_.end()) return nullptr;
  for (const auto& subscription : it->second) {
    // Subscriptions are kept in order of creation, so the first one made for a module type and
    // action is the one found.
    if (subscription->getAction() == action) return subscription;
  }
  return nullptr;
}

void FxLib::subscribe(int moduleType, int action, ControllerModule* subscriber) {
  // Before the publisher has created its subscription this does nothing, and nothing catches
  // up later: the start order puts publishers first.
  if (auto subscription = findSubscription(moduleType, action)) {
    subscription->addSubscriber(subscriber);
  }
}

bool FxLib::allModulesIdle() {
  bool idle = true;
  // DebugCheck() stands first so that every handle is checked even after one was busy; with idle
  // first, && would skip the rest. No handles at all counts as idle.
  for (const auto& handle : handlesAscending()) idle = handle->DebugCheck() && idle;
  return idle;
}

void FxLib::sendKernelCBT(int recipient, int action, const Json::Value& params) {
  // With None as the sender, an answer ends in routeCBT instead of reaching a module.
  routeCBT(std::make_shared<CBT>(ModuleType::None, static_cast<ModuleType::_enumerated>(recipient),
                                 action, params));
}

void FxLib::sendCrashLog(const std::string& text) {
  Json::Value params(Json::objectValue);
  params["log"] = text;
  sendKernelCBT(ModuleType::Core, core_action::kCrashLog, params);
}

void FxLib::sendSuspend() { sendKernelCBT(ModuleType::Core, core_action::kSleep, Json::Value()); }

void FxLib::sendResume() { sendKernelCBT(ModuleType::Core, core_action::kWakeup, Json::Value()); }

void FxLib::sendNetworkChange(const Json::Value& change) {
  sendKernelCBT(ModuleType::Core, core_action::kNetworkChanged, change);
}

void FxLib::retimeTicks() {
  if (shuttingDown_) return;
  for (const auto& handle : handlesAscending()) handle->retimeTicks();
}

void FxLib::sendLoginKey(const std::string& key) {
  Json::Value params(Json::objectValue);
  params["loginKey"] = key;
  sendKernelCBT(ModuleType::Core, core_action::kLogin, params);
  sendKernelCBT(ModuleType::UI, ui_action::kHeadless, Json::Value());
}

void FxLib::shutdown() {
  // The exchange lets only the first caller through, and later routeCBT calls return at once.
  if (shuttingDown_.exchange(true)) return;
  // Ended when the destructor has released every handle with the CBTs they still hold.
  orderlyStop_ = true;
  CBT::beginOrderlyStop();
  const auto handles = handlesAscending();
  // All are told to stop before the first join, so they can wind down side by side.
  for (const auto& handle : handles) handle->stop();
  for (const auto& handle : handles) handle->join();
}

}  // namespace core
