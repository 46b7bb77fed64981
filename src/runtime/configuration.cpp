/*
 * Builds the program's configuration in layers: built-in defaults, then a saved or controller-sent
 * document, then the device's own settings, then overrides. Writers change config_ under mutex_
 * and finish with publishLocked, which puts a fresh constant copy in published_; readers take that
 * copy through snapshot and never see a half-merged state. Listeners run only after mutex_ is
 * released, so they can read the new values.
 */
#include "runtime/configuration.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <set>

#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/sys_exception.h"

namespace core {

// The first call runs the constructor, and with it the disk reads; C++ makes concurrent first
// callers wait for it. If the constructor throws, the next call tries again.
Configuration& Configuration::getInstance() {
  static Configuration instance;
  return instance;
}

// The version must match exactly, so a file written under another version string is turned down.
// The object checks come first because jsoncpp refuses a key lookup on a string, number or array.
bool Configuration::usable(const Json::Value& saved) {
  if (!saved.isObject() || !saved[config::kCore].isObject()) return false;
  const Json::Value& version = saved[config::kCore][config::kVersion];
  return version.isString() && version.asString() == config::kClientVersion;
}

namespace {

// Writes this program's version into the configuration; a "Core" that is no object (sent so
// by a controller) is replaced, so that the version is always there to be read.
void setVersion(Json::Value& configuration) {
  // A missing section is created here as null, which the check below then turns into an object.
  Json::Value& core = configuration[config::kCore];
  if (!core.isObject()) core = Json::Value(Json::objectValue);
  core[config::kVersion] = config::kClientVersion;
}

}  // namespace

// Returns one of the two pointers given, so callers can tell the source by address. A file that
// was read but is unusable yields null even when a last good copy exists; that copy only stands in
// for a file that exists but could not be read.
const Json::Value* Configuration::chooseSaved(bool read, const Json::Value& saved, bool existed,
                                              const Json::Value* lastGood) {
  if (read) return usable(saved) ? &saved : nullptr;
  return existed ? lastGood : nullptr;
}

// Makes the same choice as the constructor but saves nothing and touches no members. The result is
// the bare saved document, without defaults or overrides, or null when nothing qualifies.
Json::Value Configuration::peekSaved() {
  Json::Value saved;
  const bool read = CoreUtils::peekJsonFromDisk(kFileName, saved);
  const bool existed = !read && CoreUtils::fileExists(CoreUtils::getFilePath(kFileName));
  Json::Value lastGood;
  const bool haveLastGood =
      existed && CoreUtils::peekJsonFromDisk(kLastGoodFileName, lastGood) && usable(lastGood);
  const Json::Value* chosen = chooseSaved(read, saved, existed, haveLastGood ? &lastGood : nullptr);
  return chosen != nullptr ? *chosen : Json::Value();
}

Configuration::Configuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  loadDefaultsLocked();
  // The last good copy first: whether there is one decides what a damaged file's line says.
  Json::Value lastGood;
  const bool haveLastGood =
      CoreUtils::jsonFromDisk(kLastGoodFileName, lastGood,
                              "the configuration is read from config.json alone") &&
      usable(lastGood);
  const bool existed = CoreUtils::fileExists(CoreUtils::getFilePath(kFileName));
  Json::Value saved;
  const bool read = CoreUtils::jsonFromDisk(
      kFileName, saved,
      haveLastGood ? "the last good configuration (" + std::string(kLastGoodFileName) +
                         ") is used and saved again"
                   : "there is no last good configuration: no controller is used until one is "
                     "given (--ServerAddress or ORVANE_SERVER_ADDRESS) or a login brings one");
  const Json::Value* chosen = chooseSaved(read, saved, existed, haveLastGood ? &lastGood : nullptr);
  if (chosen == &saved) {
    config_ = CoreUtils::mergeJson(config_, saved);
    keepMachineSettingsLocked(saved);
    // Written only when the copy is missing or differs, so an unchanged configuration costs no
    // write at start.
    if (!haveLastGood || lastGood != saved) saveLastGoodLocked(saved);
  } else if (chosen == &lastGood) {
    config_ = CoreUtils::mergeJson(config_, lastGood);
    keepMachineSettingsLocked(lastGood);
    // A failure is said by the state-file writer, with its reason.
    (void)CoreUtils::jsonToDisk(kFileName, lastGood);
  } else if (!read && existed) {
    // A configuration that cannot be read never means the built-in default controller: this
    // device may belong to another one.
    setVersion(config_);
    config_[config::kServerConnection][config::kServerAddress] = "";
    config_[config::kServerConnection][config::kServerEventAddress] = "";
  } else {
    // Reached when there is no file, or when it was read but is unusable: the defaults stand alone
    // and nothing is saved yet.
    setVersion(config_);
  }
  publishLocked();
}

const std::vector<Configuration::MachineSetting>& Configuration::machineSettings() {
  static const std::vector<MachineSetting> settings = {
      {config::kUI, config::kPublicFolder},
      {config::kUI, config::kPort},
      {config::kLogger, config::kDirectory},
  };
  return settings;
}

// Records only keys the document really has; for an absent one the default stays in force.
// installFromController later merges machine_ back in.
void Configuration::keepMachineSettingsLocked(const Json::Value& saved) {
  for (const MachineSetting& setting : machineSettings()) {
    const Json::Value& section = saved[setting.section];
    if (section.isObject() && section.isMember(setting.key)) {
      machine_[setting.section][setting.key] = section[setting.key];
    }
  }
}

void Configuration::saveLastGoodLocked(const Json::Value& saved) {
  (void)CoreUtils::jsonToDisk(kLastGoodFileName, saved);
}

// The lock covers just the pointer copy. A caller's document stays alive and unchanged however
// often a new one is published.
std::shared_ptr<const Json::Value> Configuration::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

Json::Value Configuration::value(const char* section, const char* key) const {
  // Holding the pointer locally keeps the document alive while the section reference points into
  // it; the getters below do the same.
  const std::shared_ptr<const Json::Value> configuration = snapshot();
  const Json::Value& found = sectionIn(*configuration, section);
  return found.isObject() ? found[key] : Json::Value();
}

std::int64_t Configuration::integer(const char* section, const char* key, std::int64_t fallback,
                                    std::int64_t min, std::int64_t max) const {
  const std::shared_ptr<const Json::Value> configuration = snapshot();
  return integerIn(sectionIn(*configuration, section), section, key, fallback, min, max);
}

double Configuration::number(const char* section, const char* key, double fallback, double min,
                             double max) const {
  const std::shared_ptr<const Json::Value> configuration = snapshot();
  return numberIn(sectionIn(*configuration, section), section, key, fallback, min, max);
}

bool Configuration::flag(const char* section, const char* key, bool fallback) const {
  const std::shared_ptr<const Json::Value> configuration = snapshot();
  return flagIn(sectionIn(*configuration, section), section, key, fallback);
}

std::string Configuration::text(const char* section, const char* key,
                                const std::string& fallback) const {
  const std::shared_ptr<const Json::Value> configuration = snapshot();
  return textIn(sectionIn(*configuration, section), section, key, fallback);
}

void Configuration::publishLocked() { published_ = std::make_shared<const Json::Value>(config_); }

// Runs with listenersMutex_ held, so a listener must not add or remove listeners itself: that
// would lock the same mutex twice.
void Configuration::notifyListeners() {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  for (const auto& entry : listeners_) entry.second();
}

int Configuration::addChangeListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  const int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

// Waits for a notification round in progress, so once this returns the listener is neither running
// nor called again. An unknown id is ignored.
void Configuration::removeChangeListener(int id) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  listeners_.erase(id);
}

void Configuration::setOverrides(const Json::Value& overrides) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept as well as merged, because installFromController rebuilds config_ from the defaults and
    // has to apply them again.
    overrides_ = overrides;
    if (overrides_.isObject()) config_ = CoreUtils::mergeJson(config_, overrides_);
    publishLocked();
  }
  notifyListeners();
}

void Configuration::update(const Json::Value& configuration) {
  installFromController(configuration);
  notifyListeners();
}

// Order decides who wins. With a controller port of 9000, a machine port of 8080 and an override
// of 7000, the file gets 8080 and readers see 7000. Without a machine port, the controller's is
// still removed and the default is saved.
void Configuration::installFromController(const Json::Value& configuration) {
  std::lock_guard<std::mutex> lock(mutex_);
  loadDefaultsLocked();
  if (configuration.isObject()) {
    Json::Value organisation = configuration;
    for (const MachineSetting& setting : machineSettings()) {
      // Membership is tested first because indexing a non-const value would insert an empty
      // section.
      if (organisation.isMember(setting.section) && organisation[setting.section].isObject()) {
        organisation[setting.section].removeMember(setting.key);
      }
    }
    config_ = CoreUtils::mergeJson(config_, organisation);
  } else if (!configuration.isNull()) {
    spdlog::error("Configuration::update: ignoring a configuration that is no JSON object");
  }
  config_ = CoreUtils::mergeJson(config_, machine_);
  // Set after the merges, so a version sent by the controller cannot make the saved file unusable
  // at the next start.
  setVersion(config_);
  // Only a configuration that was saved becomes the last good one; a failure is said by the
  // state-file writer, with its reason.
  if (CoreUtils::jsonToDisk(kFileName, config_)) saveLastGoodLocked(config_);
  // Merged after the save, which keeps overrides out of both files.
  if (overrides_.isObject()) config_ = CoreUtils::mergeJson(config_, overrides_);
  publishLocked();
}

// Publishes the bare defaults without touching the disk; machine_ and overrides_ are kept and
// return with the next installFromController.
void Configuration::loadDefaults() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loadDefaultsLocked();
    publishLocked();
  }
  notifyListeners();
}

void Configuration::loadDefaultsLocked() {
  // Parsed into a local, so a throw leaves config_ as it was.
  Json::Value parsed;
  std::string error;
  const std::string text = defaultConfigurationText();
  if (!CoreUtils::parseJson(text, parsed, error) || !parsed.isObject()) {
    throw SKIFFEN_EXCEPTION("Unable to parse json config object - " + text);
  }
  config_ = std::move(parsed);
}

}  // namespace core
