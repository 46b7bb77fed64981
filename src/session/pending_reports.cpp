/*
 * Holds error events and one crash text in memory and mirrors each change to its own state file,
 * from which load brings them back in a later run. Failed writes are only logged.
 */
#include "session/pending_reports.h"

#include <spdlog/spdlog.h>

#include "runtime/core_utils.h"

namespace core {

void PendingReports::load() {
  Json::Value stored;
  if (CoreUtils::jsonFromDisk(kEventsFile, stored) && stored.isArray()) {
    for (const auto& event : stored) events_.append(event);
  }
  Json::Value crash;
  // The object test comes first because JsonCpp treats a lookup by name in an array or string as
  // an error.
  if (CoreUtils::jsonFromDisk(kCrashFile, crash) && crash.isObject() && crash["log"].isString()) {
    crash_ = crash["log"].asString();
  }
}

void PendingReports::saveEvents() {
  if (!CoreUtils::jsonToDisk(kEventsFile, events_)) {
    spdlog::debug("Core: cannot write {}; {} error events kept in memory only", kEventsFile,
                  events_.size());
  }
}

bool PendingReports::addEvent(const Json::Value& event) {
  if (events_.size() >= kMaxEvents) return false;
  events_.append(event);
  saveEvents();
  return true;
}

Json::Value PendingReports::takeEvents() {
  Json::Value taken = events_;
  events_ = Json::Value(Json::arrayValue);
  saveEvents();
  return taken;
}

void PendingReports::setCrash(const std::string& text) {
  crash_ = text;
  Json::Value record(Json::objectValue);
  record["log"] = text;
  if (!CoreUtils::jsonToDisk(kCrashFile, record)) {
    spdlog::debug("Core: cannot write {}; the crash text is kept in memory only", kCrashFile);
  }
}

std::string PendingReports::takeCrash() {
  std::string taken;
  taken.swap(crash_);
  // Once written, the null value fails load's object test, so a crash text taken here does not
  // come back.
  if (!CoreUtils::jsonToDisk(kCrashFile, Json::Value())) {
    spdlog::debug("Core: cannot reset {}", kCrashFile);
  }
  return taken;
}

}  // namespace core
