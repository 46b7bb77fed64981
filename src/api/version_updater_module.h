// core::VersionUpdaterModule: looks for a newer release while the device is logged in and
// automatic update is allowed, has the Debian package downloaded into the state folder, checks
// it against the version document's SHA-256 and tells the desktop interface. It installs nothing.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/controller_module.h"

namespace core {

class VersionUpdaterModule : public ControllerModule {
 public:
  enum State : std::int32_t {
    Idle = 0,
    Downloading = 1,
    Downloaded = 2,
    Announced = 3,
    Failed = 4
  };

  static constexpr const char* kVersionDocument = "version_update.json";

  explicit VersionUpdaterModule(CfxHandle* handle);
  ~VersionUpdaterModule() override;

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;
  void timerMethod() override;
  int timerInterval() override;

  // The text of a state for the status answer.
  static std::string stateText(std::int32_t state);
  // The status the local API shows: the state, and for an idle module whether and when the
  // update server last answered (an idle module that never heard it is not "up to date").
  std::string statusText() const;
  // The final path of the downloaded package: VersionUpdater.VersionPath + ".deb" in the
  // working folder, as an absolute path.
  static std::string downloadPath();

 private:
  void handleRequest(CBTPtr& cbt);
  void handleAnswer(CBTPtr& cbt);
  void checkForVersion();
  void handleClientVersionResponse(const CBTPtr& cbt);
  void handleDownloadResponse(const CBTPtr& cbt);
  void startDownload();
  void recordFailure(const std::string& reason);
  void sendVersionAvailableEvent();
  Json::Value versionAvailableAnswer() const;
  bool isNewerVersion() const;
  bool isAlreadyDownloaded() const;
  // The temporary name the download is written under before it is checked.
  static std::string partialPath();

  // Written by actions 1001 and 1002 on the worker, read by the timer thread.
  std::atomic<bool> enabled_{false};
  std::atomic<bool> loggedIn_{false};

  // Worker thread only.
  std::int32_t state_ = Idle;
  std::string version_;
  std::string link_;
  std::string sha2_;
  std::string filePath_;
  std::int32_t failures_ = 0;
  std::string failedVersion_;
  std::optional<std::chrono::steady_clock::time_point> lastCheckTime_;  // none: never checked
  bool documentRequested_ = false;  // a version document request awaits its answer
  std::int64_t lastAnswerMs_ = 0;   // when a version document last came (0: never)
  bool lastCheckFailed_ = false;    // the last document request failed
};

}  // namespace core
