#include "runtime/configuration.h"

#include <spdlog/spdlog.h>

#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/sys_exception.h"

namespace core {

Configuration& Configuration::getInstance() {
  static Configuration instance;
  return instance;
}

Configuration::Configuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadDefaultsLocked();
  Json::Value saved;
  const bool read = CoreUtils::jsonFromDisk(kFileName, saved);
  const Json::Value& version = saved[config::kCore][config::kVersion];
  if (read && saved.isObject() && version.isString() &&
      version.asString() == config::kClientVersion) {
    config_ = CoreUtils::mergeJson(config_, saved);
  } else {
    config_[config::kCore][config::kVersion] = config::kClientVersion;
  }
}

Json::Value Configuration::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

void Configuration::setOverrides(const Json::Value& overrides) {
  std::lock_guard<std::mutex> lock(mutex_);
  overrides_ = overrides;
  if (overrides_.isObject()) config_ = CoreUtils::mergeJson(config_, overrides_);
}

void Configuration::update(const Json::Value& configuration) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadDefaultsLocked();
  if (configuration.isObject()) {
    config_ = CoreUtils::mergeJson(config_, configuration);
  } else if (!configuration.isNull()) {
    spdlog::error("Configuration::update: ignoring a configuration that is no JSON object");
  }
  config_[config::kCore][config::kVersion] = config::kClientVersion;
  if (!CoreUtils::jsonToDisk(kFileName, config_)) {
    spdlog::error("Configuration::update: saving {} failed", kFileName);
  }
  if (overrides_.isObject()) config_ = CoreUtils::mergeJson(config_, overrides_);
}

void Configuration::loadDefaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadDefaultsLocked();
}

void Configuration::loadDefaultsLocked() {
  Json::Value parsed;
  std::string error;
  const std::string text = defaultConfigurationText();
  if (!CoreUtils::parseJson(text, parsed, error) || !parsed.isObject()) {
    throw SKIFFEN_EXCEPTION("Unable to parse json config object - " + text);
  }
  config_ = std::move(parsed);
}

}  // namespace core
