#include "runtime/configuration_restart.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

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

// This process: its id and its start time in clock ticks since boot (field 22 of
// /proc/self/stat), which a restart in the same process keeps and no later process shares.
std::string readProcessIdentity() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses: count from its last ')'.
  const auto close = text.rfind(')');
  std::string start;
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22 && fields >> field; ++index) {
      if (index == 22) start = field;
    }
  }
  return std::to_string(::getpid()) + ":" + start;
}

// Read once: a process's id and start time do not change while it runs.
const std::string& processIdentity() {
  static const std::string identity = readProcessIdentity();
  return identity;
}

std::string valueText(const std::string& key, const Json::Value& value) {
  if (value.isNull()) return "(default)";
  if (JsonUtils::isSecretName(key)) return "*********";
  return JsonUtils::maskedJsonText(value);
}

}  // namespace

void SettingsRestart::setHandler(Handler newHandler) {
  std::lock_guard<std::mutex> lock(handlerMutex());
  handler() = std::move(newHandler);
}

bool SettingsRestart::request(const std::string& cause) {
  std::lock_guard<std::mutex> lock(handlerMutex());
  return handler() && handler()(cause);
}

std::string SettingsRestart::describeChanges(const Json::Value& before, const Json::Value& after) {
  const Json::Value old = startOnlyValues(before);
  const Json::Value now = startOnlyValues(after);
  std::string text;
  for (const StartOnlySetting& setting : startOnlySettings()) {
    const std::string name = std::string(setting.section) + "." + setting.key;
    if (old[name] == now[name]) continue;
    text += (text.empty() ? "" : ", ") + name + " = " + valueText(setting.key, now[name]) + " (" +
            setting.reader + ")";
  }
  return text;
}

std::string SettingsRestart::digest(const Json::Value& configuration) {
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return TextUtils::sha256(Json::writeString(compact, startOnlyValues(configuration)));
}

bool SettingsRestart::allow(const std::string& digest, std::int64_t nowSeconds,
                            const std::string& stateFile, const std::string& cause) {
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
  record["cause"] = cause;
  record["process"] = processIdentity();
  // Without the record a loop could not be told: no restart then.
  return JsonUtils::jsonToDisk(stateFile, record);
}

std::optional<SettingsRestart::Made> SettingsRestart::lastOfThisProcess(
    const std::string& stateFile) {
  Json::Value last;
  if (!JsonUtils::jsonFromDisk(stateFile, last) || !last.isObject()) return std::nullopt;
  if (!last["process"].isString() || last["process"].asString() != processIdentity() ||
      !last["time"].isInt64()) {
    return std::nullopt;
  }
  return Made{last["time"].asInt64(), last["cause"].asString()};
}

}  // namespace core
