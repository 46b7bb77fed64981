#include "runtime/configuration_restart.h"

#include <mutex>

#include "runtime/default_configuration.h"
#include "runtime/json_utils.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

SettingsRestart::Handler& handler() {
  static SettingsRestart::Handler installed;
  return installed;
}

}  // namespace

void SettingsRestart::setHandler(Handler newHandler) {
  std::lock_guard<std::mutex> lock(handlerMutex());
  handler() = std::move(newHandler);
}

bool SettingsRestart::request() {
  std::lock_guard<std::mutex> lock(handlerMutex());
  return handler() && handler()();
}

std::string SettingsRestart::digest(const Json::Value& configuration) {
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return TextUtils::sha256(Json::writeString(compact, startOnlyValues(configuration)));
}

bool SettingsRestart::allow(const std::string& digest, std::int64_t nowSeconds,
                            const std::string& stateFile) {
  Json::Value last;
  // A missing or damaged record allows the restart: at worst one more is made.
  Json::Value times(Json::arrayValue);
  if (JsonUtils::jsonFromDisk(stateFile, last) && last.isObject()) {
    // Restarts made within the window, whatever their values: settings that change back and
    // forth are a loop as much as the same values asked for again. A time ahead of now (a
    // clock set back) does not count.
    const Json::Value& made = last["times"];
    for (Json::ArrayIndex i = 0; made.isArray() && i < made.size(); ++i) {
      const Json::Value& time = made[i];
      if (!time.isInt64()) continue;
      const std::int64_t since = nowSeconds - time.asInt64();
      if (since >= 0 && since < kLoopWindow.count()) times.append(time);
    }
    if (last["digest"].asString() == digest && last["time"].isInt64()) {
      const std::int64_t since = nowSeconds - last["time"].asInt64();
      if (since >= 0 && since < kLoopWindow.count()) return false;
    }
    if (times.size() >= kMostInWindow) return false;
  }
  times.append(Json::Int64(nowSeconds));
  Json::Value record(Json::objectValue);
  record["digest"] = digest;
  record["time"] = Json::Int64(nowSeconds);
  record["times"] = times;
  // Without the record a loop could not be told: no restart then.
  return JsonUtils::jsonToDisk(stateFile, record);
}

}  // namespace core
