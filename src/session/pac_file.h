// core::PacFile: keeps the organisation's proxy auto-configuration URL in force on the
// desktop while the device is logged in, and puts the user's own setting back afterwards.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/pac_file_configuration.h"

class PushMessage;

namespace core {

class ISecureStorage;

class PacFile {
 public:
  static constexpr const char* kStorageFile = "securedProxy.json";
  static constexpr const char* kUrlKey = "proxy_configuration";
  static constexpr const char* kEnableKey = "proxy_configuration_enable";
  static constexpr const char* kModeKey = "proxy_configuration_mode";

  // What Core must do after a push message: nothing, or ask the Server module for the
  // proxy configuration again (action 234 with no data).
  enum class PushOutcome { Ignored, Applied, RequestConfiguration };

  // The GNOME back end and the secure storage "securedProxy.json".
  PacFile();
  // Puts back a setting that a previous run left replaced (logged as "proxy configuration
  // didn't restore well"). A store that cannot be decrypted is logged and dropped.
  PacFile(std::unique_ptr<IPacFileConfigurtion> configuration,
          std::unique_ptr<ISecureStorage> storage,
          std::chrono::milliseconds checkInterval = std::chrono::seconds(1));
  virtual ~PacFile();
  // The longest wait between looks while the back end watches the setting: a look that
  // catches a change no watched file showed.
  static constexpr std::chrono::seconds kWatchedLookInterval{300};
  PacFile(const PacFile&) = delete;
  PacFile& operator=(const PacFile&) = delete;

  // Saves the current setting and starts the check thread; nothing while already keeping.
  virtual void start();
  // Ends keeping: the check thread puts the saved setting back and ends; waits for it.
  virtual void stop();
  // The URL (white space removed) and certificate to keep; the check thread applies them at
  // once.
  virtual bool setConfiguration(const std::string& pacUrl, const std::string& cert);

  // Core's answer to action 234: on success takes the id, URL and certificate of the
  // answer's "proxy" object. False when the answer failed (nothing changes).
  bool handleConfigurationAnswer(bool status, const Json::Value& data);
  // Core's push publication 303: what the message means for the proxy configuration.
  PushOutcome handlePush(const PushMessage& message);

  bool running() const { return !stopFlag_; }
  std::string proxyId() const;
  std::string wantedUrl() const;

 private:
  void restoreLeftOver();
  // Remembers current as the user's own setting, in memory and in the store; mutex_ held.
  void saveOriginal(const PacConfiguration& current);
  void checkLoop();
  // Until the next look is due: the back end's change descriptor turns readable (or, without
  // one, the check interval passed), the wanted setting changed, or stop. lock holds mutex_.
  void waitForNextLook(std::unique_lock<std::mutex>& lock, int changes);
  void wakeCheckThread();
  // Puts the saved setting back and forgets it; called with mutex_ held.
  void restoreSaved();

  // Lock order: mutex_ only; the configuration back end is called with it held.
  mutable std::mutex mutex_;
  std::condition_variable wake_;  // ends the check thread's sleep (no wakeFd_)
  // eventfd: ends the check thread's wait at stop and for a new wanted setting; -1 when it
  // could not be made, and wake_ serves.
  int wakeFd_ = -1;
  std::atomic<bool> stopFlag_{true};
  std::thread checkThread_;
  std::string pacUrl_;
  std::string cert_;
  std::string proxyId_;
  PacConfiguration saved_;
  std::unique_ptr<IPacFileConfigurtion> configuration_;
  std::unique_ptr<ISecureStorage> storage_;
  std::chrono::milliseconds checkInterval_;
};

}  // namespace core
