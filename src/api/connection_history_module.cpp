#include "api/connection_history_module.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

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

}  // namespace

ConnectionHistoryModule::ConnectionHistoryModule(CfxHandle* handle)
    : ControllerModule(handle, ModuleType::ConnectionHistory), maxEvents_(configuredMaxEvents()) {}

void ConnectionHistoryModule::initialize() {
  events_ = Json::Value();
  const std::string path = CoreUtils::getFilePath(kFileName);
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) return;  // a first start: no history yet
  Json::Value loaded;
  // An unreadable file is set aside by the reader (never overwritten by the next event).
  if (CoreUtils::jsonFromDisk(kFileName, loaded, "the connection history starts empty") &&
      (loaded.isArray() || loaded.isNull())) {
    events_ = loaded;
    return;
  }
  log(4, "failed to read connection history db");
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
    case kAppendAction:
      append(cbt->getRequest().getParams());
      cbt->setResponse(true);
      break;
    case kFetchAllAction:
      cbt->setResponse(withLastUpdate(events_), true);
      break;
    case kFetchSinceAction:
      cbt->setResponse(fetchSinceTime(cbt->getRequest().getParams()), true);
      break;
    case kLastUpdateAction: {
      Json::Value answer(Json::objectValue);
      answer["lastUpdateTime"] = lastUpdateTime_;
      cbt->setResponse(answer, true);
      break;
    }
    case kStatusAction:
      cbt->setResponse(true);
      break;
    case kStatisticsAction:
      replyActionStats(cbt);
      return;
    default:
      log(4, "unknown request: ", action);
      unsupportedAction(cbt);
      return;
  }
  completeCBT(cbt);
}

void ConnectionHistoryModule::append(const Json::Value& event) {
  if (!events_.isArray()) events_ = Json::Value(Json::arrayValue);
  if (events_.size() >= maxEvents_ && !events_.empty()) {
    Json::Value removed;
    events_.removeIndex(0, &removed);
  }
  events_.append(event);
  const std::string path = CoreUtils::getFilePath(kFileName);
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (!CoreUtils::jsonToDisk(kFileName, events_)) {
    log(4, "cannot write connection history db", path);
  }
  lastUpdateTime_ = CoreUtils::getCurrentTime();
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
