// core::Configuration: the process-wide effective configuration — embedded defaults, the
// controller's saved "config.json" over them, and the command-line/environment overrides on top.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core {

class Configuration {
 public:
  static constexpr const char* kFileName = "config.json";
  // A copy of the last configuration that was read or saved whole: it replaces a damaged
  // "config.json".
  static constexpr const char* kLastGoodFileName = "config.last-good.json";

  // The process's instance, built at the first call (on the main thread, before modules start).
  static Configuration& getInstance();

  // Builds a configuration from the defaults and a saved "config.json" of this version; a
  // damaged one is set aside and replaced by the last good copy, or, without one, the defaults
  // are used without any controller address. The process uses getInstance(); tests build
  // their own.
  Configuration();

  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // The effective configuration as it is now, shared and never changed: a new configuration
  // replaces it rather than changing it, so a reader that only looks up a few keys keeps a
  // consistent view without copying the whole tree.
  std::shared_ptr<const Json::Value> snapshot() const;
  // A copy of one setting (null when it is missing, or when its section is no object), without
  // copying the rest.
  Json::Value value(const char* section, const char* key) const;

  // One setting of the effective configuration read with its type and range. A missing
  // setting gives `fallback`; one of another type or outside [min, max] gives `fallback` and a
  // warning that names it, said once per setting and value rather than at every read, so that
  // a wrong value from the controller or a saved file never stops a module or another setting.
  std::int64_t integer(const char* section, const char* key, std::int64_t fallback,
                       std::int64_t min, std::int64_t max) const;
  double number(const char* section, const char* key, double fallback, double min,
                double max) const;
  bool flag(const char* section, const char* key, bool fallback) const;
  std::string text(const char* section, const char* key, const std::string& fallback) const;

  // The same reads from a section the caller already holds (a snapshot's section, a nested
  // object such as "UI" / "RateLimit"); `where` names it in the warning ("UI.RateLimit"). A
  // `section` that is no object reads as having no settings.
  static std::int64_t integerIn(const Json::Value& section, const char* where, const char* key,
                                std::int64_t fallback, std::int64_t min, std::int64_t max);
  static double numberIn(const Json::Value& section, const char* where, const char* key,
                         double fallback, double min, double max);
  static bool flagIn(const Json::Value& section, const char* where, const char* key, bool fallback);
  static std::string textIn(const Json::Value& section, const char* where, const char* key,
                            const std::string& fallback);
  // A section of a configuration, or null (with the same once-said warning) when it is present
  // but no object: every setting of it then takes its default.
  static const Json::Value& sectionIn(const Json::Value& configuration, const char* section);
  // Keeps the overrides and merges them over the effective configuration.
  void setOverrides(const Json::Value& overrides);
  // Installs a configuration from the controller: defaults, the given configuration and the
  // version; saves that as "config.json"; then merges the overrides on top again. Settings
  // that only make sense on this machine (machineSettings) are never taken from the
  // controller's copy: they keep the values the saved file had when the service started.
  void update(const Json::Value& configuration);
  // Replaces the effective configuration by the embedded defaults.
  void loadDefaults();

  // Calls the listener after each change (setOverrides, update, loadDefaults), on the thread
  // that made it, once the new configuration is in place and no lock of it is held. It must be
  // quick and must not add or remove listeners. The result removes it.
  int addChangeListener(std::function<void()> listener);
  // When this returns, the listener is not running and is never called again.
  void removeChangeListener(int id);

  // Section and key of each setting that belongs to this machine, not to the organisation:
  // the folder where the API's certificate and state are published, the API port and the
  // log folder.
  struct MachineSetting {
    const char* section;
    const char* key;
  };
  static const std::vector<MachineSetting>& machineSettings();

  // A saved configuration this version takes: an object written by this version.
  static bool usable(const Json::Value& saved);
  // The saved configuration a start takes, as another process of the installation finds it,
  // without setting aside or logging anything: "config.json" when it reads and is usable; its
  // last good copy when "config.json" is there but cannot be read; else null.
  static Json::Value peekSaved();

 private:
  // Which saved copy a start takes: `saved` ("config.json", `read` whole) when it is usable;
  // `lastGood` (null when there is no usable one) when "config.json" `existed` but could not be
  // read; else null.
  static const Json::Value* chooseSaved(bool read, const Json::Value& saved, bool existed,
                                        const Json::Value* lastGood);
  void loadDefaultsLocked();
  void saveLastGoodLocked(const Json::Value& saved);
  // Keeps the machine's own settings of a saved configuration that is taken at start.
  void keepMachineSettingsLocked(const Json::Value& saved);
  // Makes config_ the configuration that snapshot() hands out.
  void publishLocked();
  void notifyListeners();
  // update's work, under mutex_ (it takes the lock itself).
  void installFromController(const Json::Value& configuration);

  Json::Value config_{Json::objectValue};
  Json::Value overrides_;
  Json::Value machine_{Json::objectValue};        // machineSettings() as the saved file had them
  std::shared_ptr<const Json::Value> published_;  // config_ as of the last completed change
  // Guards config_, overrides_ and published_, held across the save in update.
  mutable std::mutex mutex_;
  // Guards listeners_ and nextListener_; held while the listeners run, never with mutex_.
  std::mutex listenersMutex_;
  std::map<int, std::function<void()>> listeners_;
  int nextListener_ = 1;
};

}  // namespace core
