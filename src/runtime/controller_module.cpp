/*
 * Carries out the operations that modules share by turning them into calls on the handle, so no
 * queue or thread is kept here. The senders put moduleType_ in as the initiator and end in
 * dispatchCBT or scheduleCBT; the event methods build a JSON record and go out through sendCBT
 * like other requests. On the way back, the response is set on the CBT first and completeCBT comes
 * last. splitRequestsAndAnswers steers incoming CBTs to the two virtual handlers. The state
 * changed here is the per-action table, which statsMutex_ guards.
 */
#include "runtime/controller_module.h"

#include <chrono>
#include <limits>

#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/logger_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"

namespace core {

namespace {

constexpr const char* kTruncated = "TRUNCATED: ";

}  // namespace

// A pure virtual destructor still needs a body, because the destructor of a derived module calls
// it; without this line the modules would not link.
ControllerModule::~ControllerModule() = default;

CBTPtr ControllerModule::createCBT(int initiator, int recipient, int action,
                                   const Json::Value& params) {
  return handle_->createCBT(initiator, recipient, action, params);
}

CBTPtr ControllerModule::createLinkedCBT(const CBTPtr& parent) {
  return handle_->createLinkedCBT(parent);
}

CBTPtr ControllerModule::sendCBT(int recipient, int action, const Json::Value& params) {
  auto cbt = createCBT(moduleType_, recipient, action, params);
  dispatchCBT(cbt);
  return cbt;
}

CBTPtr ControllerModule::sendLinkedCBT(const CBTPtr& parent, int recipient, int action,
                                       const Json::Value& params) {
  auto cbt = createLinkedCBT(parent);
  // createLinkedCBT takes only the parent, so the request is filled in here, and it has to be
  // complete before dispatchCBT hands the CBT on.
  cbt->setRequest(static_cast<ModuleType::_enumerated>(moduleType_),
                  static_cast<ModuleType::_enumerated>(recipient), action, params);
  dispatchCBT(cbt);
  return cbt;
}

CBTPtr ControllerModule::sendCBTDelayed(int recipient, int action, const Json::Value& params,
                                        int delayMs) {
  auto cbt = createCBT(moduleType_, recipient, action, params);
  handle_->scheduleCBT(cbt, delayMs);
  return cbt;
}

void ControllerModule::dispatchCBT(const CBTPtr& cbt) { handle_->dispatchCBT(cbt); }

void ControllerModule::answer(const CBTPtr& cbt, bool status) {
  cbt->setResponse(status);
  completeCBT(cbt);
}

void ControllerModule::answerText(const CBTPtr& cbt, const std::string& text, bool status) {
  cbt->setResponse(text, status);
  completeCBT(cbt);
}

void ControllerModule::passUp(const CBTPtr& answer) {
  CBTPtr parent = answer->getParent();
  if (!parent) return;
  // The answer must already hold a response, since the pointer is dereferenced here.
  parent->setResponse(*answer->getResponse());
  // The local pointer still reaches the parent once the link is cut. The answer itself is not
  // freed here; that stays with the caller, as in splitRequestsAndAnswers.
  answer->unlinkParent();
  completeCBT(parent);
}

void ControllerModule::completeCBT(const CBTPtr& cbt) { handle_->completeCBT(cbt); }

void ControllerModule::freeCBT(CBTPtr& cbt) { handle_->freeCBT(cbt); }

std::string ControllerModule::newUuid() { return handle_->newUuid(); }

void ControllerModule::unsupportedAction(const CBTPtr& cbt) {
  const std::string text = "Unsupported CBT action: " + cbt->toString();
  log(log_level::kWarning, text);
  // The initiator gets the logged text back as a failed response, so an unknown action still ends
  // in an answer.
  cbt->setResponse(text, false);
  completeCBT(cbt);
}

void ControllerModule::splitRequestsAndAnswers(CBTPtr& cbt) {
  // A response still carries its request, so the action is read the same way for both kinds.
  const int action = cbt->getRequest().getAction();
  if (cbt->getOpType() == CBT::RESPONSE) {
    processResponse(cbt, action);
    if (cbt) freeCBT(cbt);
  } else {
    // A request is not freed here: its handler has to see that it is answered, as the default
    // processRequest does through unsupportedAction.
    processRequest(cbt, action);
  }
}

void ControllerModule::recordActionTime(int action, std::uint64_t ms) {
  std::lock_guard<std::mutex> lock(statsMutex_);
  // The first time for an action creates its entry, whose min starts at 4294967295 so that a real
  // time replaces it. Times of 40 and then 25 ms leave count 2, total 65, min 25 and max 40.
  ActionStats& stats = actionStats_[action];
  stats.count += 1;
  stats.total += ms;
  if (ms > stats.max) stats.max = ms;
  if (ms < stats.min) stats.min = ms;
}

Json::Value ControllerModule::getActionStats() {
  Json::Value answer(Json::objectValue);
  answer["name"] = moduleTypeName(moduleType_);
  std::lock_guard<std::mutex> lock(statsMutex_);
  for (const auto& entry : actionStats_) {
    Json::Value item(Json::objectValue);
    item["action"] = entry.first;
    item["count"] = Json::UInt64(entry.second.count);
    // Without a sample, min would still show its starting value, so the times are written only
    // beside a count above zero.
    if (entry.second.count != 0) {
      item["min"] = Json::UInt64(entry.second.min);
      item["max"] = Json::UInt64(entry.second.max);
      item["total"] = Json::UInt64(entry.second.total);
    }
    // The first append makes "actions" an array; a module with nothing recorded has no such
    // member. The items come in the map's order, which is unspecified.
    answer["actions"].append(item);
  }
  return answer;
}

void ControllerModule::replyActionStats(const CBTPtr& cbt) {
  cbt->setResponse(getActionStats(), true);
  completeCBT(cbt);
}

std::uint32_t ControllerModule::maxErrorEventLen() {
  constexpr std::uint32_t kDefault = 100000;
  return static_cast<std::uint32_t>(
      Configuration::getInstance().integer(config::kLogger, config::kMaxErrorEventLen, kDefault, 0,
                                           std::numeric_limits<std::uint32_t>::max()));
}

void ControllerModule::sendErrorEvent(const std::string& errorId, int level,
                                      const std::string& message) {
  Json::Value record(Json::objectValue);
  record["errorId"] = errorId;
  record["level"] = level;
  std::uint32_t limit = maxErrorEventLen();
  // A message exactly at the limit goes out whole. With a limit of 100000, one of 100001 bytes is
  // cut to its first 100000, and the 11-byte prefix comes on top, giving a "msg" of 100011 bytes.
  if (message.size() > limit) {
    sendNamedEvent("long_error_event");
    limit = maxErrorEventLen();
    record["msg"] = kTruncated + message.substr(0, std::min<std::size_t>(limit, message.size()));
  } else {
    record["msg"] = message;
  }
  record["ts"] = Json::UInt64(static_cast<std::uint64_t>(epochMs()));
  record["eventUuid"] = newUuid();
  // The text is passed as a function, so the record is masked and formatted only when a debug line
  // is really written; capturing by reference is fine because log runs it before returning.
  log(log_level::kDebug, "sendErrorEvent",
      [&record] { return CoreUtils::styledJson(CoreUtils::maskJson(record)); });
  sendCBT(ModuleType::Core, core_action::kErrorEvent, record);
}

void ControllerModule::reportException(const std::string& errorId, const std::exception& e,
                                       int level, const std::string& context) {
  // The length limit applies to the joined text, so a long context is what gets cut: "timeout"
  // with context "login" becomes "timeout: login".
  sendErrorEvent(errorId, level, std::string(e.what()) + ": " + context);
}

void ControllerModule::sendNamedEvent(const std::string& name) {
  Json::Value params(Json::objectValue);
  params["name"] = name;
  sendCBT(ModuleType::Logger, logger_action::kNamedEvent, params);
}

Json::Value ControllerModule::historyRecord(EventType type) const {
  Json::Value record(Json::objectValue);
  record["time_stamp"] = CoreUtils::getCurrentTime();
  // _to_string may give null, which must not reach the JSON value as a C string, hence the
  // fallback text.
  record["event_type"] = type._to_string() ? type._to_string() : "None";
  return record;
}

void ControllerModule::sendEvent(EventType type, const Json::Value& event) {
  Json::Value record = historyRecord(type);
  record["event"] = event;
  sendCBT(ModuleType::ConnectionHistory, connection_history_action::kAppend, record);
}

void ControllerModule::sendConnectionEvent(const std::string& remoteIp, const std::string& linkId,
                                           EventType type, const Json::Value& event) {
  Json::Value record = historyRecord(type);
  record["remote_ip"] = remoteIp;
  record["link_id"] = linkId;
  record["event"] = event;
  sendCBT(ModuleType::ConnectionHistory, connection_history_action::kAppend, record);
}

void ControllerModule::sendTurnTestResults(const Json::Value& results) {
  Json::Value record = historyRecord(EventType::TurnTestResults);
  record["results"] = results;
  sendCBT(ModuleType::ConnectionHistory, connection_history_action::kAppend, record);
}

spdlog::level::level_enum ControllerModule::toSpdLevel(int level) {
  switch (level) {
    case log_level::kDebug:
      return spdlog::level::debug;
    case log_level::kInfo:
      return spdlog::level::info;
    case log_level::kWarning:
      return spdlog::level::warn;
    case log_level::kError:
      return spdlog::level::err;
    default:
      // Levels outside the four known ones map to off, which makes log return before it builds
      // anything.
      return spdlog::level::off;
  }
}

void ControllerModule::appendLogPiece(std::string& line, std::size_t start,
                                      const std::string& piece) {
  // The test against start protects the blank after the module name: a first piece of ")" must not
  // remove it.
  const bool afterPiece = line.size() > start && line.back() == ' ';
  if (afterPiece && !piece.empty()) {
    // "( 2" and "2 )": the blank after an opening bracket and before a closing mark goes.
    const char first = piece.front();
    const bool closing = first == ')' || first == ';' || first == ',' || first == '.';
    // With the prefix "Dns: " (start 5), the pieces "(", "2" and ")" give "Dns: ( ", then "Dns: (2
    // ", then "Dns: (2) ". The start + 2 test keeps the look-back inside the pieces, so a bracket
    // in the prefix has no effect.
    if (closing || (line.size() >= start + 2 && line[line.size() - 2] == '(')) line.pop_back();
  }
  line += piece;
  // Each piece, even an empty one, leaves a blank at the end, which the next call relies on.
  line += ' ';
}

}  // namespace core
