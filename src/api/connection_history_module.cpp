#include "api/connection_history_module.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "runtime/actions/connection_history_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/state_file_recovery.h"

namespace core {

namespace {

constexpr std::uint64_t kDefaultMaxEvents = 500;

std::uint64_t configuredMaxEvents() {
  const Json::Value value =
      Configuration::getInstance().get()[config::kConnectionHistory][config::kMaxHistoryDbEvents];
  if (value.isUInt64()) return value.asUInt64();
  if (value.isIntegral()) return static_cast<std::uint64_t>(value.asInt64());  // as unsigned
  return kDefaultMaxEvents;
}

constexpr std::uint64_t kDefaultMaxBytes = 512 * 1024;

std::uint64_t configuredMaxBytes() {
  const Json::Value value =
      Configuration::getInstance().get()[config::kConnectionHistory][config::kMaxHistoryDbBytes];
  if (value.isIntegral() && value.asInt64() > 0) return static_cast<std::uint64_t>(value.asInt64());
  return kDefaultMaxBytes;
}

// The bytes an event takes in the file: its styled text, each line indented once more inside
// the list, and the separator after it.
std::size_t storedSize(const Json::Value& event) {
  const std::string text = event.toStyledString();
  return text.size() + 3 * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 2;
}

}  // namespace

Json::Value ConnectionHistoryModule::boundedEvent(const Json::Value& event, int depth) {
  if (event.isString()) {
    const std::string text = event.asString();
    if (text.size() <= kMaxTextBytes) return event;
    return Json::Value(text.substr(0, kMaxTextBytes) + "... (" + std::to_string(text.size()) +
                       " bytes)");
  }
  if (!event.isArray() && !event.isObject()) return event;
  if (depth >= kMaxDepth) return Json::Value();
  Json::Value bounded(event.type());
  std::size_t count = 0;
  if (event.isArray()) {
    for (const Json::Value& item : event) {
      if (++count > kMaxMembers) break;
      bounded.append(boundedEvent(item, depth + 1));
    }
    return bounded;
  }
  for (const std::string& name : event.getMemberNames()) {
    if (++count > kMaxMembers) break;
    if (name.size() > kMaxTextBytes) continue;
    bounded[name] = boundedEvent(event[name], depth + 1);
  }
  return bounded;
}

ConnectionHistoryModule::ConnectionHistoryModule(CfxHandle* handle)
    : ControllerModule(handle, ModuleType::ConnectionHistory), maxEvents_(configuredMaxEvents()) {}

void ConnectionHistoryModule::initialize() {
  events_ = Json::Value();
  sizes_.clear();
  bytes_ = 0;
  const std::string path = CoreUtils::getFilePath(kFileName);
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) return;  // a first start: no history yet
  Json::Value loaded;
  // An unreadable file is set aside by the reader (never overwritten by the next event).
  if (CoreUtils::jsonFromDisk(kFileName, loaded, "the connection history starts empty") &&
      (loaded.isArray() || loaded.isNull())) {
    events_ = loaded;
    for (const Json::Value& event : events_) {
      sizes_.push_back(storedSize(event));
      bytes_ += sizes_.back();
    }
    trimToBytes();
    return;
  }
  log(log_level::kError, "failed to read connection history db");
  if (!std::filesystem::exists(path, error)) return;
  // Read whole but of another shape: kept aside as well.
  StateFileRecovery::setAsideAndReport(path, "it holds no list of events",
                                       "the connection history starts empty");
}

void ConnectionHistoryModule::processCBT(CBTPtr& cbt) {
  if (cbt->getOpType() == CBT::RESPONSE) {
    freeCBT(cbt);
    return;
  }
  const int action = cbt->getRequest().getAction();
  switch (action) {
    case connection_history_action::kAppend:
      append(cbt->getRequest().getParams());
      cbt->setResponse(true);
      break;
    case connection_history_action::kFetchAll:
      cbt->setResponse(withLastUpdate(events_), true);
      break;
    case connection_history_action::kFetchSince:
      cbt->setResponse(fetchSinceTime(cbt->getRequest().getParams()), true);
      break;
    case connection_history_action::kLastUpdate: {
      Json::Value answer(Json::objectValue);
      answer["lastUpdateTime"] = lastUpdateTime_;
      cbt->setResponse(answer, true);
      break;
    }
    case connection_history_action::kStatus:
      cbt->setResponse(true);
      break;
    case connection_history_action::kActionStats:
      replyActionStats(cbt);
      return;
    default:
      log(log_level::kError, "unknown request: ", action);
      unsupportedAction(cbt);
      return;
  }
  completeCBT(cbt);
}

void ConnectionHistoryModule::append(const Json::Value& event) {
  if (!events_.isArray()) events_ = Json::Value(Json::arrayValue);
  if (events_.size() >= maxEvents_ && !events_.empty()) dropOldest();
  Json::Value bounded = boundedEvent(event);
  sizes_.push_back(storedSize(bounded));
  bytes_ += sizes_.back();
  events_.append(std::move(bounded));
  trimToBytes();
  const std::string path = CoreUtils::getFilePath(kFileName);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (!CoreUtils::jsonToDisk(kFileName, events_)) {
    log(log_level::kError, "cannot write connection history db", path);
  }
  lastUpdateTime_ = CoreUtils::getCurrentTime();
}

void ConnectionHistoryModule::dropOldest() {
  Json::Value removed;
  events_.removeIndex(0, &removed);
  if (sizes_.empty()) return;
  bytes_ -= sizes_.front();
  sizes_.pop_front();
}

void ConnectionHistoryModule::trimToBytes() {
  if (!events_.isArray()) return;
  const std::uint64_t maxBytes = configuredMaxBytes();
  // The newest event always stays: a bounded event is far smaller than any sane byte bound.
  while (events_.size() > 1 && bytes_ > maxBytes) dropOldest();
}

Json::Value ConnectionHistoryModule::fetchSinceTime(const Json::Value& params) const {
  const Json::Value& time = params["time"];
  if (!time.isString()) throw std::invalid_argument("fetchSinceTime: no \"time\" text given");
  // A "time" that cannot be read fails the request (the caller gets a status-false answer).
  const std::int64_t since = CoreUtils::parseTime(time.asString());
  Json::Value kept;
  if (events_.isArray()) {
    for (const Json::Value& event : events_) {
      std::int64_t stamp = 0;
      try {
        stamp = CoreUtils::parseTime(event["time_stamp"].asString());
      } catch (const std::exception&) {
        continue;  // an event whose time cannot be read is not "after" anything
      }
      if (stamp > since) kept.append(event);
    }
  }
  return withLastUpdate(kept);
}

Json::Value ConnectionHistoryModule::withLastUpdate(const Json::Value& events) const {
  Json::Value answer(Json::objectValue);
  answer["lastUpdateTime"] = lastUpdateTime_;
  answer["events"] = events;
  return answer;
}

}  // namespace core
