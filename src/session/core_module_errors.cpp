// The Core module's error events and the previous run's crash report.
#include "session/core_module.h"

#include "runtime/actions/server_actions.h"

namespace core {

// Sends only in the state LoggedIn, so an event during an expired token is kept as well. The
// sender gets true at once, before any delivery.
void CoreModule::handleErrorEvent(const CBTPtr& cbt) {
  const Json::Value& event = cbt->getRequest().getParams();
  if (loginState_ == LoginState::LoggedIn) {
    errorEvents_.push(event);
    sendNextErrorEvent();
  } else {
    keepErrorEvent(event);
  }
  answer(cbt, true);
}

// An event the store refuses still shows up later, in the summary of dropped ones.
void CoreModule::keepErrorEvent(const Json::Value& event) {
  if (!pendingReports_.addEvent(event)) errorEvents_.countDropped(event);
}

void CoreModule::sendNextErrorEvent() {
  // The summary comes back as an error event of its own and waits in the queue like others.
  if (auto summary = errorEvents_.takeDroppedSummary()) {
    log(log_level::kWarning, "handleErrorEvent:", *summary);
    sendErrorEvent(ErrorEventQueue::kDroppedErrorId, log_level::kWarning, *summary);
  }
  if (auto event = errorEvents_.next())
    sendCBT(ModuleType::Server, server_action::kSendClientError, *event);
}

void CoreModule::handleErrorEventAnswer() {
  // Must precede sendNextErrorEvent, which would otherwise ask the queue while the answered event
  // still counts as in flight.
  errorEvents_.answered();
  if (loginState_ == LoginState::LoggedIn) {
    sendNextErrorEvent();
    return;
  }
  for (const Json::Value& event : errorEvents_.takeWaiting()) keepErrorEvent(event);
}

void CoreModule::handleCrashLog(const CBTPtr& cbt) {
  const Json::Value& text = cbt->getRequest().getParams()["log"];
  // Anything but a string becomes the empty text, which sendCrash takes as nothing to report.
  pendingReports_.setCrash(text.isString() ? text.asString() : "");
  if (loginState_ == LoginState::LoggedIn) sendCrash();
  answer(cbt, true);
}

void CoreModule::sendPendingErrorEvents() {
  if (pendingReports_.events().empty()) return;
  // All are queued first, then one send starts the chain; each answer brings the next through
  // handleErrorEventAnswer.
  for (const auto& event : pendingReports_.takeEvents()) errorEvents_.push(event);
  sendNextErrorEvent();
}

void CoreModule::sendCrash() {
  if (pendingReports_.crash().empty()) return;
  sendErrorEvent("crash", log_level::kError, pendingReports_.takeCrash());
  sendNamedEvent("crash");
}

}  // namespace core
