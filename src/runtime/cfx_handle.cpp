/*
 * Runs one module on its own threads: workers take CBTs from the queue and pass them to
 * processCBT, and a timer thread sends delayed CBTs and calls timerMethod. CBTs made here stay in
 * ownedCBTs_ until freeCBT, and requests being worked on stay in pendingCBTs_ until completeCBT.
 * mapsMutex_ guards both maps, queueMutex_ the queue and timerMutex_ the schedule; processCBT,
 * timerMethod and the kernel's routing are called with none of them held. The module must be set
 * before start(), and stop() comes before join().
 */
#include "runtime/cfx_handle.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "runtime/actions/logger_actions.h"
#include "runtime/configuration.h"
#include "runtime/controller_module.h"
#include "runtime/default_configuration.h"
#include "runtime/fx_lib.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace core {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A version-4 UUID from the OpenSSL random source, lower-case 8-4-4-4-12 without braces.
std::string randomUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) throw SKIFFEN_EXCEPTION_NOERR("newUuid: RAND_bytes failed");
  // The top four bits of byte 6 hold the version and the top two of byte 8 the variant: 0xC7
  // becomes 0x47, and 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes and the closing null make 37.
  char text[37];
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// The priority list of the configuration; elements that are no 32-bit integer are skipped.
std::unordered_set<std::int32_t> readPriorityActions() {
  std::unordered_set<std::int32_t> actions;
  const Json::Value list =
      Configuration::getInstance().value(config::kGeneral, config::kPriorityCbtActions);
  // Without a list the set stays empty, and CBTs are then handled in the order they arrive.
  if (!list.isArray()) return actions;
  for (const auto& item : list) {
    if (item.isInt()) {
      actions.insert(item.asInt());
    } else {
      spdlog::warn("General.PriorityCbtActions: ignoring {}", item.toStyledString());
    }
  }
  return actions;
}

}  // namespace

// A tick unit below 1 would turn the module's interval into 0 or less, which means no ticks, so it
// is raised to 1.
CfxHandle::CfxHandle(FxLib* kernel, Options options)
    : options_(Options{std::max(1, options.tickUnitMs)}), kernel_(kernel) {}

CfxHandle::~CfxHandle() {
  if (!stopped_) stopThreads();
  // The threads use module_, so they must have ended before it is terminated and released.
  joinThreads();
  if (module_) {
    // terminate and cleanup run here even after stop() and join() have called them, so a module
    // has to bear a second call. An exception leaving a destructor would end the process, hence
    // the catch.
    try {
      module_->terminate();
      module_->cleanup();
    } catch (const std::exception& e) {
      spdlog::error("{}: stopping the module failed: {}", moduleName(), skiffen::ReasonText(e));
      spdlog::debug("{}: terminate/cleanup at destruction failed: {}", moduleName(),
                    skiffen::OneLineText(e));
    }
  }
  module_.reset();
}

void CfxHandle::setModule(std::unique_ptr<ControllerModule> module) { module_ = std::move(module); }

std::string CfxHandle::moduleName() const {
  return module_ ? moduleTypeName(module_->getModuleType()) : std::string("None");
}

void CfxHandle::start() {
  auto priorities = readPriorityActions();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    priorityActions_ = std::move(priorities);
  }
  // Runs before the workers exist, so CBTs submitted meanwhile wait in the queue. A failure is
  // reported and the start goes on.
  try {
    module_->initialize();
  } catch (const std::exception& e) {
    module_->reportException("initialize", e, log_level::kError, moduleName());
  }
  int workers = module_->workerThreadCount();
  if (workers < 0) {
    spdlog::warn("{}: worker count {} taken as 0", moduleName(), workers);
    workers = 0;
  }
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });

  // Read after initialize, which may still change the module's interval.
  const std::int64_t interval = moduleIntervalMs();
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    timerIntervalMs_ = static_cast<int>(interval);
    // Set even when the interval is 0, so that retimeTicks can start the ticks later.
    intervalKnown_ = true;
    if (interval <= 0 || timerStopped_) return;
    // The one tick chain starts here, also when a delayed CBT of initialize already started
    // the thread without knowing the interval.
    if (!tickChainStarted_) {
      tickChainStarted_ = true;
      scheduleTickLocked(steady_clock::now() + milliseconds(interval));
    }
    startTimerThreadLocked();
  }
  timerCv_.notify_one();
}

// Multiplied in 64 bits and then clamped to what an int holds: 3,000,000 units of 1000 ms would be
// 3,000,000,000 and become 2,147,483,647. A negative interval becomes 0, meaning no ticks.
std::int64_t CfxHandle::moduleIntervalMs() const {
  return std::clamp<std::int64_t>(
      static_cast<std::int64_t>(module_->timerInterval()) * options_.tickUnitMs, 0,
      std::numeric_limits<std::int32_t>::max());
}

// Applies a changed module interval at once. Going from 5000 to 1000 ms removes the waiting tick
// and sets one 1000 ms from now; going to 0 just removes it. Before start() has read the interval
// there is nothing to do, since start() will read the current one.
void CfxHandle::retimeTicks() {
  if (!module_) return;
  const std::int64_t interval = moduleIntervalMs();
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (!intervalKnown_ || timerStopped_ || interval == timerIntervalMs_) return;
    timerIntervalMs_ = static_cast<int>(interval);
    // A tick under way schedules the next one itself, with the new interval.
    if (tickRunning_) return;
    // The entry without a CBT is the tick. There is at most one, and the loop has to end after the
    // erase, which invalidates the iterator.
    for (auto entry = schedule_.begin(); entry != schedule_.end(); ++entry) {
      if (!entry->second) {
        schedule_.erase(entry);
        break;
      }
    }
    if (interval <= 0) return;
    tickChainStarted_ = true;
    scheduleTickLocked(steady_clock::now() + milliseconds(interval));
    startTimerThreadLocked();
  }
  timerCv_.notify_one();
}

// The caller holds timerMutex_, so the thread is created once, and it waits at the top of
// timerLoop until the caller lets go.
void CfxHandle::startTimerThreadLocked() {
  if (timerStarted_) return;
  timerStarted_ = true;
  timerThread_ = std::thread([this] { timerLoop(); });
}

void CfxHandle::submitCBT(const CBTPtr& cbt) {
  if (!cbt || stopping_) return;
  const std::int32_t action = cbt->getRequest().getAction();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // This check decides: stopThreads sets the flag under the same mutex, so nothing enters the
    // queue afterwards. A CBT that comes too late is dropped without an answer.
    if (stopping_) return;
    if (priorityActions_.count(action) != 0) {
      // Priority CBTs also overtake one another: with 1 and 2 queued, submitting A and then B
      // gives B, A, 1, 2.
      queue_.push_front(cbt);
    } else {
      queue_.push_back(cbt);
    }
  }
  queueCv_.notify_one();
}

bool CfxHandle::popCBT(CBTPtr& out) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  // Every submit signals the queue and the stop broadcasts under the same mutex, so a wait
  // without a time bound cannot miss either: an idle worker sleeps until one of them.
  queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
  // A stop wins over waiting work; whatever is still queued stays there unprocessed.
  if (stopping_) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void CfxHandle::workerLoop() {
  nameThisThread("w:" + moduleName());
  CBTPtr cbt;
  while (popCBT(cbt)) {
    // A CBT not yet completed is a request this module has to answer. A completed one is an answer
    // coming back and is not entered.
    if (!cbt->isCompleted()) {
      std::lock_guard<std::mutex> lock(mapsMutex_);
      pendingCBTs_.emplace(cbt->getTag(), cbt);
    }
    const int action = cbt->getRequest().getAction();
    // The module may free (and so clear) the pointer it is given; keep ours for the report.
    CBTPtr given = cbt;
    const auto begin = steady_clock::now();
    try {
      module_->processCBT(given);
      const auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - begin).count();
      module_->recordActionTime(action, static_cast<std::uint64_t>(ms));
    } catch (const std::exception& e) {
      handleProcessException(e, cbt);
    }
    // Otherwise the idle worker would keep the last CBT alive while it sleeps in popCBT.
    cbt.reset();
  }
}

// Settles a CBT whose processing threw. An unanswered request gets a failed response, an answer to
// this module's own request is freed, and a request the module had already completed for another
// one is left alone, so it is not answered twice.
void CfxHandle::handleProcessException(const std::exception& e, CBTPtr& cbt) {
  // Taken first, since completing or freeing changes the CBT and freeCBT clears the pointer.
  const std::string dump = cbt->toString();
  try {
    // The reason for a person; the request and the place of the throw at debug.
    module_->log(log_level::kWarning, "request", cbt->getRequest().getAction(), "from",
                 moduleTypeName(static_cast<int>(cbt->getRequest().getInitiator())),
                 "failed:", skiffen::ReasonText(e));
    module_->log(log_level::kDebug, "Process CBT exception:", skiffen::OneLineText(e), dump);
    module_->reportException("Process CBT exception", e, log_level::kWarning, dump);
    if (!cbt->isCompleted()) {
      // A request (also one the module sent itself): the asker learns of the failure.
      cbt->setResponse(false);
      completeCBT(cbt);
    } else if (static_cast<int>(cbt->getRequest().getInitiator()) == module_->getModuleType()) {
      freeCBT(cbt);
    }
  } catch (const std::exception& again) {
    // Nothing orderly is left to do with this CBT; it stays in the maps for the map check.
    spdlog::error("{}: the failed request {} could not be answered: {}", moduleName(),
                  cbt->getRequest().getAction(), skiffen::ReasonText(again));
    spdlog::debug("{}: clean-up after Process CBT exception failed: {} {}", moduleName(),
                  skiffen::OneLineText(again), dump);
  }
}

CBTPtr CfxHandle::createCBT(int initiator, int recipient, int action, const Json::Value& params) {
  auto cbt = std::make_shared<CBT>(static_cast<ModuleType::_enumerated>(initiator),
                                   static_cast<ModuleType::_enumerated>(recipient), action, params);
  std::lock_guard<std::mutex> lock(mapsMutex_);
  ownedCBTs_.emplace(cbt->getTag(), cbt);
  return cbt;
}

CBTPtr CfxHandle::createCBT(int initiator, int recipient, int action, const std::string& text) {
  return createCBT(initiator, recipient, action, CBT::textValue(text));
}

// The zeros are placeholders that the caller replaces through setRequest before sending. createCBT
// takes mapsMutex_ itself, and a std::mutex cannot be locked twice by one thread, so the lock here
// comes after it.
CBTPtr CfxHandle::createLinkedCBT(const CBTPtr& parent) {
  auto cbt = createCBT(0, 0, 0, Json::Value());
  std::lock_guard<std::mutex> lock(mapsMutex_);
  cbt->setParent(parent);
  return cbt;
}

void CfxHandle::dispatchCBT(const CBTPtr& cbt) {
  // Stamped before routing, because afterwards another thread may already hold the CBT.
  cbt->markSent();
  kernel_->routeCBT(cbt);
}

void CfxHandle::scheduleCBT(const CBTPtr& cbt, std::int32_t delayMs) {
  scheduleCBTAt(cbt, steady_clock::now() + milliseconds(std::max<std::int32_t>(0, delayMs)));
}

void CfxHandle::scheduleCBTAt(const CBTPtr& cbt, SteadyTime due) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (timerStopped_) return;  // stopping: delayed CBTs are not sent any more
    // scheduleSeq_ gives entries due at the same moment different numbers.
    schedule_.emplace(ScheduleKey{due, scheduleSeq_++}, cbt);
    startTimerThreadLocked();
  }
  // The timer thread may be sleeping towards a later entry and has to work out its wait again.
  timerCv_.notify_one();
}

void CfxHandle::wakeTimerAt(SteadyTime due) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    // One wake is kept, the earliest: with one due in 500 ms, a call for 800 ms is dropped and one
    // for 200 ms replaces it. The regular ticks are not affected.
    if (timerStopped_ || (wakeDue_ && *wakeDue_ <= due)) return;
    wakeDue_ = due;
    startTimerThreadLocked();
  }
  timerCv_.notify_one();
}

void CfxHandle::completeCBT(const CBTPtr& cbt) {
  // Marked before routing: the receiving worker tells an answer from a request by this flag.
  cbt->markCompleted();
  bool hadChildren = false;
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    pendingCBTs_.erase(cbt->getTag());
    if (cbt->getChildCount() != 0) {
      hadChildren = true;
      // Unlink the children so their answers no longer hold the answered parent.
      for (auto& entry : ownedCBTs_) {
        if (entry.second->getParent() == cbt) entry.second->unlinkParent();
      }
    }
  }
  if (hadChildren) {
    const std::string text = "completeCBT: cbt has children";
    spdlog::error(
        "{}: request {} answered while its own requests were still open; they are "
        "left unanswered",
        moduleName(), cbt->getRequest().getAction());
    spdlog::debug("{}: {} {}", moduleName(), text, cbt->toString());
    // Nothing times a CBT out: the asker must get an answer, so it gets a failed one.
    cbt->setResponse(text, false);
    if (module_)
      module_->sendErrorEvent("completeCBT", log_level::kError, text + " " + cbt->toString());
  }
  // Comes last, as the CBT belongs to the asking module from here on.
  kernel_->routeCBT(cbt);
}

// Ends the life of a CBT this module made and clears the caller's pointer; null does nothing. With
// children still linked it throws before touching the maps, so the CBT stays owned. Unlinking
// lowers the parent's child count, which must be 0 for completeCBT to keep the parent's response.
void CfxHandle::freeCBT(CBTPtr& cbt) {
  if (!cbt) return;
  cbt->markFreed();
  if (cbt->getChildCount() != 0) throw SKIFFEN_EXCEPTION_NOERR("freeCBT: cbt has children");
  {
    std::lock_guard<std::mutex> lock(mapsMutex_);
    cbt->unlinkParent();
    ownedCBTs_.erase(cbt->getTag());
  }
  cbt.reset();
}

void CfxHandle::addPendingCBT(std::uint64_t key, const CBTPtr& cbt) {
  std::lock_guard<std::mutex> lock(mapsMutex_);
  // An entry already stored under this key stays; the new CBT is then not added.
  pendingCBTs_.emplace(key, cbt);
}

CBTPtr CfxHandle::findPendingCBT(std::uint64_t key) {
  std::lock_guard<std::mutex> lock(mapsMutex_);
  auto it = pendingCBTs_.find(key);
  return it == pendingCBTs_.end() ? CBTPtr() : it->second;
}

std::string CfxHandle::newUuid() { return randomUuid(); }

std::shared_ptr<CFxSubscription> CfxHandle::createSubscription(int action) {
  return kernel_->createSubscription(module_->getModuleType(), action, module_.get());
}

void CfxHandle::subscribe(int publisherType, int action) {
  kernel_->subscribe(publisherType, action, module_.get());
}

std::size_t CfxHandle::pendingCount() {
  std::lock_guard<std::mutex> lock(mapsMutex_);
  return pendingCBTs_.size();
}

std::size_t CfxHandle::ownedCount() {
  std::lock_guard<std::mutex> lock(mapsMutex_);
  return ownedCBTs_.size();
}

std::size_t CfxHandle::queuedCount() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

void CfxHandle::scheduleTickLocked(SteadyTime due) {
  schedule_.emplace(ScheduleKey{due, scheduleSeq_++}, CBTPtr());
}

// Sleeps until the earliest due moment, handles that one item and starts over. Whenever the lock
// was released, the schedule may have changed, so first and next are worked out anew in each
// round.
void CfxHandle::timerLoop() {
  nameThisThread("t:" + moduleName());
  std::unique_lock<std::mutex> lock(timerMutex_);
  while (!timerStopped_) {
    if (schedule_.empty() && !wakeDue_) {
      timerCv_.wait(lock);
      continue;
    }
    auto first = schedule_.begin();
    // Of a scheduled entry and the wake due at the same time, the entry goes first.
    const bool wakeFirst = wakeDue_ && (first == schedule_.end() || *wakeDue_ < first->first.due);
    const SteadyTime next = wakeFirst ? *wakeDue_ : first->first.due;
    if (next > steady_clock::now()) {
      timerCv_.wait_until(lock, next);
      continue;
    }
    if (wakeFirst) {
      // Cleared before the call, so that timerMethod can ask for its next wake. The lock is
      // dropped because wakeTimerAt and scheduleCBT take it.
      wakeDue_.reset();
      lock.unlock();
      runTimerMethod();
      lock.lock();
      continue;
    }
    CBTPtr cbt = std::move(first->second);
    schedule_.erase(first);
    // Set under the lock that removed the entry, so retimeTicks sees a tick either waiting or
    // running and does not start a second chain.
    if (!cbt) tickRunning_ = true;
    lock.unlock();
    if (cbt) {
      dispatchCBT(cbt);
    } else {
      runTick();
    }
    // Released before locking again: if this is the last reference, the destructor may log, which
    // should not hold up timerMutex_.
    cbt.reset();
    lock.lock();
  }
}

void CfxHandle::runTick() {
  try {
    checkContainerBounds();
    module_->timerMethod();
  } catch (const std::exception& e) {
    reportTimerException(e);
  }
  std::lock_guard<std::mutex> lock(timerMutex_);
  tickRunning_ = false;
  const int interval = timerIntervalMs_;
  if (interval > 0 && !timerStopped_) {
    // Counted from the end of the work, so ticks do not overlap: an interval of 1000 ms and 300 ms
    // of work start ticks about 1300 ms apart. A stop or an interval of 0 ends the chain here.
    scheduleTickLocked(steady_clock::now() + milliseconds(interval));
  }
}

// Serves the extra wakes. It leaves out checkContainerBounds, so they do not advance the tick
// count.
void CfxHandle::runTimerMethod() {
  try {
    module_->timerMethod();
  } catch (const std::exception& e) {
    reportTimerException(e);
  }
}

void CfxHandle::reportTimerException(const std::exception& e) {
  module_->log(log_level::kWarning, "periodic work failed:", skiffen::ReasonText(e));
  module_->log(log_level::kDebug, "Timer Method exception:", skiffen::OneLineText(e));
  module_->reportException("Timer Method exception", e, log_level::kWarning, moduleName());
}

std::map<int, int> CfxHandle::countByAction(const std::map<std::uint64_t, CBTPtr>& cbts) const {
  std::map<int, int> counts;
  for (const auto& entry : cbts) ++counts[entry.second->getRequest().getAction()];
  return counts;
}

// Three CBTs, two of action 7 and one of action 9, give "length=3 <module> 7:2 9:1". The caller
// holds mapsMutex_.
std::string CfxHandle::describeCBTs(const std::map<std::uint64_t, CBTPtr>& cbts) const {
  std::string text = "length=" + std::to_string(cbts.size()) + " " + moduleName();
  for (const auto& count : countByAction(cbts)) {
    text += " " + std::to_string(count.first) + ":" + std::to_string(count.second);
  }
  return text;
}

// Forgets the owned CBTs of an action that has more than kStuckActionLimit of them; exactly that
// many are kept. stuckActions_ remembers the action, so it is dropped at most once by this handle.
// The caller holds mapsMutex_.
bool CfxHandle::dropStuckCBTs(const std::map<int, int>& counts) {
  bool dropped = false;
  for (const auto& count : counts) {
    if (count.second <= kStuckActionLimit || stuckActions_.count(count.first) != 0) continue;
    for (auto it = ownedCBTs_.begin(); it != ownedCBTs_.end();) {
      if (it->second->getRequest().getAction() == count.first) {
        it = ownedCBTs_.erase(it);
      } else {
        ++it;
      }
    }
    stuckActions_.emplace(count.first, count.first);
    dropped = true;
  }
  return dropped;
}

void CfxHandle::checkContainerBounds() {
  const int tick = tickCount_++;
  if (tick % kMapCheckEveryTicks != 0) return;
  const int self = module_->getModuleType();
  const int logger = ModuleType::Logger;

  // pendingCount, ownedCount and createCBT lock mapsMutex_ themselves, so they are called outside
  // the locked blocks, and a reported length may differ from the one tested.
  if (pendingCount() > kMapReportLimit) {
    dispatchCBT(createCBT(self, logger, logger_action::kLogWarn,
                          "pendingCBTs length=" + std::to_string(pendingCount())));
    std::string description;
    {
      std::lock_guard<std::mutex> lock(mapsMutex_);
      description = describeCBTs(pendingCBTs_);
    }
    module_->sendErrorEvent("checkContainerBounds pendingCBTs", log_level::kWarning, description);
  }

  if (ownedCount() > kMapReportLimit) {
    dispatchCBT(createCBT(self, logger, logger_action::kLogWarn,
                          "ownedCBTs length=" + std::to_string(ownedCount())));
    std::string description;
    bool dropped = false;
    std::vector<CBTPtr> droppedCBTs;  // released after the lock: their destructors log
    {
      std::lock_guard<std::mutex> lock(mapsMutex_);
      description = describeCBTs(ownedCBTs_);
      // The copy keeps the CBTs alive while entries are erased, so none is destroyed under the
      // lock; those missing afterwards go to droppedCBTs, which outlives it.
      const auto before = ownedCBTs_;
      dropped = dropStuckCBTs(countByAction(ownedCBTs_));
      if (dropped) {
        for (const auto& entry : before) {
          if (ownedCBTs_.count(entry.first) == 0) droppedCBTs.push_back(entry.second);
        }
      }
    }
    droppedCBTs.clear();
    if (dropped) {
      kernel_->allModulesIdle();
      module_->sendNamedEvent(moduleName() + "_module_stuck");
    }
    module_->sendErrorEvent("checkContainerBounds ownedCBTs", log_level::kWarning, description);
  }
}

// True when both maps are empty; otherwise the leftovers are logged by action.
bool CfxHandle::DebugCheck() {
  std::lock_guard<std::mutex> lock(mapsMutex_);
  auto* logger = spdlog::default_logger_raw();
  // Left over by an orderly stop, they are expected.
  const auto level = CBT::inOrderlyStop() ? spdlog::level::info : spdlog::level::err;
  if (!pendingCBTs_.empty()) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, "core::CfxHandle::DebugCheck"}, level,
                "pendingCBTs: {}", describeCBTs(pendingCBTs_));
  }
  if (!ownedCBTs_.empty()) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, "core::CfxHandle::DebugCheck"}, level,
                "ownedCBTs: {}", describeCBTs(ownedCBTs_));
  }
  return pendingCBTs_.empty() && ownedCBTs_.empty();
}

// Tells the threads to end without waiting for them, so a worker may still be inside processCBT
// while terminate runs. join() does the waiting.
void CfxHandle::stop() {
  stopThreads();
  if (module_) module_->terminate();
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    schedule_.clear();
    wakeDue_.reset();
  }
  timerCv_.notify_all();
}

// The flags are set under the mutex their waiters use. Otherwise a thread that had just tested its
// condition could miss the notification and sleep on.
void CfxHandle::stopThreads() {
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    timerStopped_ = true;
  }
  timerCv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    stopping_ = true;
  }
  queueCv_.notify_all();
}

void CfxHandle::joinThreads() {
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  std::thread timer;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    // Moved out under the lock but joined without it: the timer thread needs timerMutex_ to leave
    // its loop, so joining with it held would deadlock. A second call finds nothing to join.
    timer = std::move(timerThread_);
  }
  if (timer.joinable()) timer.join();
}

// Ends and awaits the threads but leaves the module as it is; terminate and cleanup can follow
// later.
void CfxHandle::halt() {
  stopThreads();
  joinThreads();
}

// Needs stop() first, or it would wait for workers that were not told to end. cleanup runs once no
// thread of this handle can still be using the module.
void CfxHandle::join() {
  joinThreads();
  joined_ = true;
  if (module_) module_->cleanup();
}

}  // namespace core
