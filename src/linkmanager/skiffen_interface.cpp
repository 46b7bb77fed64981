/*
 * Carries requests between the service's modules and the tunnel engine. A request enters through
 * processCBT, is stored by tag with a deadline in awaiting_, and only then goes to the engine's
 * dispatcher. The answer comes back through Deliver, perhaps on another thread. An answer, a
 * failed dispatch and the expiry thread may compete for one request, so each must first take it
 * out of awaiting_ under awaitingMutex_. Deliver also publishes the engine's notifications and
 * keeps the set of lost tunnels behind the status reply and the service health.
 */
#include "linkmanager/skiffen_interface.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "engine/skiffen.h"
#include "engine/skiffen_control.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/cfx_subscription.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/service_health.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace core {

namespace {

using std::chrono::steady_clock;

constexpr double kDefaultRequestTimeoutSeconds = 120;
// Deadlines on the steady clock stay far from its range with at most a year.
constexpr double kMaxRequestTimeoutSeconds = 365.0 * 24 * 3600;

// Tap.EngineRequestTimeout in milliseconds; 0 (no bound) for a value of 0 or less.
std::chrono::milliseconds readRequestTimeout() {
  // The range has no lower limit, so that zero and negative settings can come through and mean "no
  // bound".
  const double seconds = Configuration::getInstance().number(
      config::kTap, config::kEngineRequestTimeout, kDefaultRequestTimeoutSeconds,
      std::numeric_limits<double>::lowest(), kMaxRequestTimeoutSeconds);
  // Written as a negation so that NaN, for which every comparison is false, also ends as no bound
  // instead of reaching llround.
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  // 2.5 s gives 2500 ms. A positive value under half a millisecond rounds to 0 and so also means
  // no bound.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

std::string secondsText(std::chrono::milliseconds duration) {
  // The general format drops trailing zeros: 120000 ms reads "120" and 1500 ms reads "1.5".
  return fmt::format("{:g}", duration.count() / 1000.0);
}

}  // namespace

SkiffenEngineHost::SkiffenEngineHost() : engine_(std::make_unique<skiffen::Skiffen>()) {}

SkiffenEngineHost::~SkiffenEngineHost() = default;

void SkiffenEngineHost::Start(skiffen::QuonControllerLink* link) { engine_->Start(link); }

void SkiffenEngineHost::Shutdown() { engine_->Shutdown(); }

// The request bound is read once, here; a later change of the setting does not reach an existing
// module.
SkiffenInterface::SkiffenInterface(CfxHandle* handle, std::shared_ptr<EngineHost> engine)
    : ControllerModule(handle, ModuleType::Tap),
      engine_(engine ? std::move(engine) : std::make_shared<SkiffenEngineHost>()),
      requestTimeout_(readRequestTimeout()) {}

// Repeats the steps of terminate for a module destroyed without it. The expiry thread has to be
// joined before the members it uses go away, and destroying a joinable std::thread would end the
// process. The same would happen if an exception left the destructor, hence the catch.
SkiffenInterface::~SkiffenInterface() {
  linkAlive_ = false;
  stopExpiry();
  try {
    engine_->Shutdown();
  } catch (const std::exception& e) {
    log(log_level::kError, "engine shut-down failed:", skiffen::ReasonText(e));
  }
}

void SkiffenInterface::initialize() {
  // Both subscriptions exist before the engine starts, because it may deliver notifications as
  // soon as it has this link.
  notifications_ = getHandle()->createSubscription(tap_action::kNotification);
  tunnelStates_ = getHandle()->createSubscription(tap_action::kTunnelState);
  engine_->Start(this);
  // Without a bound there is nothing to expire and no thread is made. The joinable test matters
  // because assigning to a std::thread that still runs ends the process.
  if (requestTimeout_.count() > 0 && !expiryThread_.joinable()) {
    expiryThread_ = std::thread([this] {
      nameThisThread("tap-expiry");
      expiryLoop();
    });
  }
  log(log_level::kDebug, "Module Loaded");
}

void SkiffenInterface::terminate() {
  // Cleared first, so that exceptions in Deliver while the engine stops are neither logged nor
  // sent as error events.
  linkAlive_ = false;
  stopExpiry();
  engine_->Shutdown();
}

void SkiffenInterface::stopExpiry() {
  {
    // The flag is set under the mutex so that the loop cannot test it, miss the change and then
    // sleep through the notification. The lock is released before the join, since the loop needs
    // it to finish.
    core::MutexLock lock(awaitingMutex_);
    expiryStopping_ = true;
  }
  awaitingChanged_.notify_all();
  if (expiryThread_.joinable()) expiryThread_.join();
}

void SkiffenInterface::expiryLoop() {
  core::UniqueLock lock(awaitingMutex_);
  while (!expiryStopping_) {
    // Answered requests leave the map without waking this thread: it wakes at the deadline it
    // last took, finds the earliest of those still awaited, and sleeps again.
    auto earliest = steady_clock::time_point::max();
    // With nothing awaited, earliest stays at max and the thread sleeps until it is notified.
    for (const auto& entry : awaiting_) earliest = std::min(earliest, entry.second.deadline);
    const auto now = steady_clock::now();
    if (earliest > now) {
      // Stored under the same lock that the wait releases, so sendRequest compares its deadline
      // with the time this thread really sleeps to.
      expiryWakeAt_ = earliest;
      if (earliest == steady_clock::time_point::max()) {
        // The endless case has its own untimed wait: some standard libraries convert a deadline to
        // another clock, which can overflow at time_point::max().
        awaitingChanged_.wait(lock.native());
      } else {
        awaitingChanged_.wait_until(lock.native(), earliest);
      }
      continue;
    }
    expiryWakeAt_ = now;  // busy: new requests need not wake it
    // failExpired takes the mutex itself and completes CBTs, neither of which may happen under
    // this lock. After relocking, the loop tests the stop flag again.
    lock.unlock();
    failExpired(now);
    lock.lock();
  }
}

void SkiffenInterface::SetDispatch(skiffen::QuonControllerDispatch* dispatch) {
  dispatch_ = dispatch;
}

void SkiffenInterface::processCBT(CBTPtr& cbt) {
  if (cbt->getOpType() == CBT::RESPONSE) {
    // The answers of this module's own publications.
    freeCBT(cbt);
    return;
  }
  const std::int32_t action = cbt->getRequest().getAction();
  switch (action) {
    case tap_action::kStatus:
      answerStatus(cbt);
      return;
    case tap_action::kRemoveTunnel: {
      // A tunnel that goes is no longer down.
      const Json::Value& params = cbt->getRequest().getParams();
      // The object test has to come first, as JsonCpp's lookup by name fails on values such as
      // strings or arrays.
      if (params.isObject() && params["TunnelId"].isString()) {
        {
          core::MutexLock lock(tunnelsMutex_);
          downTunnels_.erase(params["TunnelId"].asString());
        }
        // tunnelDown locks tunnelsMutex_ itself, so the erase has its own scope. With two tunnels
        // lost, removing one leaves the other in the set and nothing is reported.
        if (!tunnelDown()) ServiceHealth::reportUp(ServiceHealth::Part::Tunnel);
      }
      break;
    }
    case tap_action::kActionStats:
      replyActionStats(cbt);
      return;
    case tap_action::kSetDnsAddress:
      log(log_level::kDebug, "SkiffenInterface::setDnsAddress");
      break;
    default:
      break;
  }
  // sendRequest relies on this test: it stores the command name as a std::string, which must not
  // be built from null.
  if (EngineControlRequests::commandName(action) == nullptr) {
    unsupportedAction(cbt);
    return;
  }
  sendRequest(cbt);
}

void SkiffenInterface::sendRequest(const CBTPtr& cbt) {
  const std::int32_t action = cbt->getRequest().getAction();
  const std::uint64_t tag = cbt->getTag();
  // Parameters of the wrong type throw here, before anything reaches the engine.
  const Json::Value control =
      EngineControlRequests::build(action, tag, cbt->getRequest().getParams());
  // The CBT is registered as pending and as awaited before the dispatch, so that an answer given
  // during the call already finds its tag.
  getHandle()->addPendingCBT(tag, cbt);
  bool wake = false;
  {
    core::MutexLock lock(awaitingMutex_);
    // With a bound of 0 this deadline is already due, but then no expiry thread runs to act on it.
    const auto deadline = steady_clock::now() + requestTimeout_;
    awaiting_[tag] = Awaiting{cbt, EngineControlRequests::commandName(action), deadline};
    // With a bound of 120 s, a request at second 0 is due at 120, earlier than max, and wakes the
    // thread. One at second 5 is due at 125, later than 120, and does not.
    wake = deadline < expiryWakeAt_;
  }
  if (wake) awaitingChanged_.notify_all();
  // Loaded once, so that the null test and the call see the same pointer even if SetDispatch runs
  // in between.
  skiffen::QuonControllerDispatch* dispatch = dispatch_.load();
  if (dispatch == nullptr) {
    if (CBTPtr claimed = claim(tag)) fail(claimed, "The tunnel engine is not running");
    return;
  }
  // The level is tested first to spare the masking and formatting of each request when debug
  // output is off.
  if (spdlog::should_log(spdlog::level::debug)) {
    std::string text = JsonUtils::styledJson(JsonUtils::maskJson(control));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    log(log_level::kDebug, "SEND:", text);
  }
  try {
    // The engine may answer on this thread before the call returns, or later from its own.
    (*dispatch)(control);
  } catch (const std::exception& e) {
    log(log_level::kWarning, "sendControl exception:", skiffen::ReasonText(e));
    sendErrorEvent("sendControl exception", log_level::kWarning, e.what());
    // The engine may have answered before it threw, or the request may have expired; the claim is
    // then null and the CBT is not completed a second time.
    if (CBTPtr claimed = claim(tag)) {
      fail(claimed, std::string("sendControl exception: ") + skiffen::ReasonText(e));
    }
  }
}

CBTPtr SkiffenInterface::claim(std::uint64_t tag) {
  core::MutexLock lock(awaitingMutex_);
  const auto it = awaiting_.find(tag);
  if (it == awaiting_.end()) return nullptr;
  // Lookup and removal share one lock, so two threads with the same tag cannot both get the CBT.
  CBTPtr cbt = std::move(it->second.cbt);
  awaiting_.erase(it);
  return cbt;
}

void SkiffenInterface::Deliver(const Json::Value& control) {
  try {
    const skiffen::SkiffenControl parsed(control);
    if (parsed.GetControlType() == skiffen::SkiffenControl::kResponse) {
      // An answer for a request already answered (or of an earlier run) is dropped.
      if (CBTPtr cbt = claim(parsed.GetTransactionId())) answer(cbt, parsed.GetResponse());
    } else {
      const bool tunnelState = parsed.GetRequest()["Command"] == "TunnelState";
      // The state is noted before publishing, so a subscriber that reacts by asking for the status
      // already sees the change.
      if (tunnelState) noteTunnelState(parsed.GetRequest());
      if (notifications_) notifications_->publish(parsed.GetRequest());
      if (tunnelState && tunnelStates_) tunnelStates_->publish(parsed.GetRequest());
    }
  } catch (const std::exception& e) {
    // The exception ends here either way and does not travel into the engine's calling thread.
    if (linkAlive_) {
      log(log_level::kWarning, "Control Listener exception:", skiffen::ReasonText(e));
      sendErrorEvent("Control Listener exception", log_level::kWarning, e.what());
    }
  }
}

void SkiffenInterface::answer(const CBTPtr& cbt, const Json::Value& response) {
  const Json::Value& success = response["Success"];
  const Json::Value& message = response["Message"];
  // The CBT is already claimed: a malformed answer still completes it, as a failure.
  const bool status = success.isBool() && success.asBool();
  cbt->setResponse(message.isString() ? message.asString() : JsonUtils::styledJson(message),
                   status);
  completeCBT(cbt);
}

void SkiffenInterface::fail(const CBTPtr& cbt, const std::string& text) {
  cbt->setResponse(text, false);
  completeCBT(cbt);
}

void SkiffenInterface::failExpired(steady_clock::time_point now) {
  std::vector<Awaiting> expired;
  {
    core::MutexLock lock(awaitingMutex_);
    for (auto it = awaiting_.begin(); it != awaiting_.end();) {
      if (it->second.deadline <= now) {
        // Expired entries are moved out under the lock and completed after it, because
        // awaitingMutex_ must not be held during calls to the kernel. An answer that comes later
        // finds no tag and is dropped.
        expired.push_back(std::move(it->second));
        it = awaiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : expired) {
    const std::string text = "The engine did not answer " + entry.command + " within " +
                             secondsText(requestTimeout_) + " s";
    log(log_level::kWarning, text);
    // The CBT's content goes to the debug log only; the warning carries just the command and the
    // bound.
    log(log_level::kDebug, text, entry.cbt->toString());
    sendErrorEvent("Engine request timeout", log_level::kWarning, text);
    fail(entry.cbt, text);
  }
}

void SkiffenInterface::noteTunnelState(const Json::Value& notification) {
  const std::string tunnel = notification["TunnelId"].asString();
  const std::string name = notification["TunnelName"].asString();
  // Any other value of "Data" counts as up.
  const bool down = notification["Data"].asString() == "TUNNEL_DOWN";
  {
    core::MutexLock lock(tunnelsMutex_);
    if (down) {
      // A set, so a loss reported twice is still cleared by one return.
      downTunnels_.insert(tunnel);
    } else {
      downTunnels_.erase(tunnel);
    }
  }
  // The engine says the loss and the return for people (once each); here the state is kept.
  log(log_level::kDebug, "tunnel device", name, down ? "down" : "up");
  // The session's status reads it from there ("tunnel" among its parts).
  if (tunnelDown()) {
    ServiceHealth::reportDown(
        ServiceHealth::Part::Tunnel,
        "the tunnel device " + name + " is gone: traffic does not flow until it is made again");
  } else {
    // Reached only when no lost tunnel is left, so the return of one of two does not report up.
    ServiceHealth::reportUp(ServiceHealth::Part::Tunnel);
  }
}

bool SkiffenInterface::tunnelDown() const {
  core::MutexLock lock(tunnelsMutex_);
  return !downTunnels_.empty();
}

// Answered from the module's own record, so it works without a running engine.
void SkiffenInterface::answerStatus(const CBTPtr& cbt) {
  Json::Value data(Json::objectValue);
  data["tunnelDown"] = tunnelDown();
  cbt->setResponse(data, true);
  completeCBT(cbt);
}

std::size_t SkiffenInterface::awaitingCount() const {
  core::MutexLock lock(awaitingMutex_);
  return awaiting_.size();
}

}  // namespace core
