/*
 * Keeps the installed client up to date: it asks the server module for a version document,
 * downloads a newer package, checks its SHA-256 and tells the interface module. Everything travels
 * as CBTs: the timer or a login leads to checkForVersion, and the answers come back through
 * handleAnswer, first the document, then the download. state_ carries the progress between these
 * calls, from Idle through Downloading and Downloaded to Announced, or to Failed once the retries
 * are used up. A check needs both enabled_ and loggedIn_.
 */
#include "api/version_updater_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>

#include "runtime/actions/server_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/actions/version_updater_actions.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"

namespace core {

namespace {

constexpr const char* kPackageExtension = ".deb";
constexpr const char* kPartialSuffix = ".partial";
constexpr const char* kHttpsScheme = "https://";
constexpr int kServerModule = ModuleType::Server;

// A VersionUpdater setting, a whole number of at least `min`.
int intSetting(const char* key, int fallback, int min = 0) {
  // The upper limit is the largest int because the result is cast down to int.
  return static_cast<int>(Configuration::getInstance().integer(
      config::kVersionUpdater, key, fallback, min, std::numeric_limits<int>::max()));
}

// True when only this process's user may change the folder's entries, so that the checked
// file cannot be swapped before it is used.
bool isPrivateFolder(const std::string& folder) {
  struct stat info {};
  // A folder that cannot be examined counts as not private, so the download is refused.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // Mode 0755 passes for the process's own folder, while 0775 fails on the group write bit.
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

VersionUpdaterModule::VersionUpdaterModule(CfxHandle* handle)
    : ControllerModule(handle, ModuleType::VersionUpdater) {}

VersionUpdaterModule::~VersionUpdaterModule() = default;

void VersionUpdaterModule::initialize() {
  spdlog::default_logger_raw()->log(
      spdlog::source_loc{__FILE__, __LINE__, "core::VersionUpdaterModule::initialize"},
      spdlog::level::debug, "VersionUpdaterModule::initialize");
}

int VersionUpdaterModule::timerInterval() { return intSetting(config::kTimerInterval, 300); }

// Testing the flags here only spares a useless CBT; checkForVersion tests them again, since they
// may change before the CBT is handled.
void VersionUpdaterModule::timerMethod() {
  // The check itself runs on the worker, like every other action of the module.
  if (enabled_ && loggedIn_)
    sendCBT(ModuleType::VersionUpdater, version_updater_action::kCheck, Json::Value());
}

std::string VersionUpdaterModule::stateText(std::int32_t state) {
  switch (state) {
    case Idle:
      return "version up to date";
    case Downloading:
      return "downloading version";
    case Downloaded:
    case Announced:
      return "new version available";
    case Failed:
      return "failed to download version";
    default:
      return "invalid state";
  }
}

// A relative name is resolved against the working directory, so "version" becomes version.deb in
// that directory. If resolving fails, the bare name has an empty parent folder, which
// isPrivateFolder rejects.
std::string VersionUpdaterModule::downloadPath() {
  const std::string name =
      Configuration::getInstance().text(config::kVersionUpdater, config::kVersionPath, "version") +
      kPackageExtension;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(name, error);
  return error ? name : absolute.string();
}

// For version.deb this gives .version.deb.partial in the same folder, so that the final rename
// stays within one file system and replaces the old package in one step.
std::string VersionUpdaterModule::partialPath() {
  const std::filesystem::path final(downloadPath());
  return (final.parent_path() / ("." + final.filename().string() + kPartialSuffix)).string();
}

void VersionUpdaterModule::processCBT(CBTPtr& cbt) {
  if (cbt->getOpType() == CBT::RESPONSE) {
    handleAnswer(cbt);
  } else {
    handleRequest(cbt);
  }
}

void VersionUpdaterModule::handleRequest(CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  switch (cbt->getRequest().getAction()) {
    case version_updater_action::kVersionAvailable: {
      const Json::Value answer = versionAvailableAnswer();
      log(log_level::kDebug, "handleVersionAvailableRequest: ", CoreUtils::styledJson(answer));
      cbt->setResponse(answer, true);
      break;
    }
    case version_updater_action::kEnable:
      // A missing "enable" reads as null and therefore false, which switches the checks off;
      // "login" below behaves the same way.
      enabled_.exchange(params["enable"].asBool());
      cbt->setResponse(true);
      break;
    case version_updater_action::kLogin: {
      const bool login = params["login"].asBool();
      loggedIn_.exchange(login);
      cbt->setResponse(true);
      if (login) {
        // Downloaded lasts only when the package became ready while nobody was logged in, because
        // announcing it moves the state on. The login then delivers the postponed event.
        if (state_ == Downloaded) {
          sendVersionAvailableEvent();
        } else {
          checkForVersion();
        }
      }
      break;
    }
    case version_updater_action::kStatus: {
      Json::Value answer(Json::objectValue);
      answer["status"] = statusText();
      cbt->setResponse(answer, true);
      break;
    }
    case version_updater_action::kActionStats:
      replyActionStats(cbt);
      return;
    case version_updater_action::kCheck:
      checkForVersion();
      cbt->setResponse(true);
      break;
    default:
      unsupportedAction(cbt);
      return;
  }
  completeCBT(cbt);
}

std::string VersionUpdaterModule::statusText() const {
  if (state_ != Idle) return stateText(state_);
  const std::string lastTry = lastCheckFailed_ ? "the last check failed" : std::string();
  // Zero means that no document has been parsed yet, so there is no time to show.
  if (lastAnswerMs_ == 0) {
    return "version not checked yet" + (lastTry.empty() ? "" : ": " + lastTry);
  }
  // For example, 86400000 ms becomes 86400 s and prints as "1970-01-02 00:00:00 UTC", 23
  // characters that fit the buffer.
  const std::time_t seconds = static_cast<std::time_t>(lastAnswerMs_ / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char when[32];
  std::strftime(when, sizeof(when), "%F %T UTC", &utc);
  return std::string(stateText(Idle)) + " (checked " + when + ")" +
         (lastTry.empty() ? "" : "; " + lastTry);
}

void VersionUpdaterModule::handleAnswer(CBTPtr& cbt) {
  const int action = cbt->getRequest().getAction();
  const bool status = cbt->hasResponse() && cbt->getResponse()->getStatus();
  if (action == server_action::kGetClientVersion) {
    // Cleared on failure too, otherwise checkForVersion would refuse every later check.
    documentRequested_ = false;
    lastCheckFailed_ = !status;
  }
  if (action == server_action::kGetClientVersion && status) handleClientVersionResponse(cbt);
  // Failed downloads are passed on as well, because the handler must remove the partial file and
  // count the failure.
  if (action == server_action::kDownloadVersion) handleDownloadResponse(cbt);
  freeCBT(cbt);
}

void VersionUpdaterModule::checkForVersion() {
  if (!enabled_ || !loggedIn_) return;
  if (documentRequested_) return;  // one document request at a time
  const auto now = std::chrono::steady_clock::now();
  const int interval = intSetting(config::kVersionUpdateInterval, 3600);
  // With the default of 3600, a check exactly 3600 s after the last one is still too early. The
  // time is stored before the request goes out, so a failed request also waits the full interval.
  if (lastCheckTime_ && now - *lastCheckTime_ <= std::chrono::seconds(interval)) return;
  lastCheckTime_ = now;
  Json::Value params(Json::objectValue);
  params["file_name"] = kVersionDocument;
  documentRequested_ = true;
  sendCBT(kServerModule, server_action::kGetClientVersion, params);
}

// An unreadable document changes neither the known version nor the time of the last answer.
void VersionUpdaterModule::handleClientVersionResponse(const CBTPtr& cbt) {
  Json::Value document;
  std::string error;
  if (!CoreUtils::parseJson(cbt->getResponse()->getDataString(), document, error) ||
      !document.isObject()) {
    sendErrorEvent("VersionUpdaterModule::handleClientVersionResponse", log_level::kError,
                   "failed to parse json, " + (error.empty() ? "not a JSON object" : error));
    return;
  }
  lastAnswerMs_ = epochMs();
  version_ = document["version"].asString();
  // Forgets the previous link, so that a document without an entry for this system cannot start a
  // download from it.
  link_.clear();
  const Json::Value& forThisSystem = document[CoreUtils::getOsType()];
  if (forThisSystem.isObject() && !forThisSystem.empty()) {
    sha2_ = forThisSystem["sha2"].asString();
    link_ = forThisSystem["link"].asString();
  }
  // A version that used up its retries is left alone until the document names a different one,
  // which starts with a fresh count.
  if (state_ == Failed && version_ != failedVersion_) {
    state_ = Idle;
    failures_ = 0;
    if (isNewerVersion() && loggedIn_) startDownload();
  } else if (state_ == Idle) {
    if (isNewerVersion() && loggedIn_) startDownload();
  }
}

bool VersionUpdaterModule::isNewerVersion() const {
  return CoreUtils::compareVersions(version_, config::kClientVersion) > 0;
}

bool VersionUpdaterModule::isAlreadyDownloaded() const {
  // Without the first test, an empty digest would equal an empty sha2_ and pass as a match.
  return !sha2_.empty() && CoreUtils::fileSha256(downloadPath()) == sha2_;
}

void VersionUpdaterModule::startDownload() {
  if (state_ != Idle) {
    log(log_level::kInfo, "version downloading requested but ignored, state: ", state_);
    return;
  }
  // With no link there is nothing to fetch, so the newer version is only announced.
  if (link_.empty()) {
    sendVersionAvailableEvent();
    return;
  }
  if (isAlreadyDownloaded()) {
    // A package checked in an earlier run is as good as a new download: announce it.
    log(log_level::kInfo, "version download skipped, version already downloaded");
    state_ = Downloaded;
    filePath_ = downloadPath();
    if (loggedIn_) sendVersionAvailableEvent();
    return;
  }
  if (CoreUtils::toLower(link_).rfind(kHttpsScheme, 0) != 0) {
    recordFailure("the download link is not HTTPS");
    return;
  }
  const std::string folder = std::filesystem::path(downloadPath()).parent_path().string();
  if (!isPrivateFolder(folder)) {
    recordFailure("the folder " + folder + " may be changed by other users");
    return;
  }
  // Removes what an interrupted download may have left under this name.
  std::remove(partialPath().c_str());
  state_ = Downloading;
  Json::Value params(Json::objectValue);
  params["link"] = link_;
  params["filePath"] = partialPath();
  sendCBT(kServerModule, server_action::kDownloadVersion, params);
}

void VersionUpdaterModule::handleDownloadResponse(const CBTPtr& cbt) {
  if (state_ != Downloading) return;  // an answer nobody waits for any more
  const std::string partial = partialPath();
  const bool downloaded = cbt->hasResponse() && cbt->getResponse()->getStatus();
  if (!downloaded) {
    std::remove(partial.c_str());
    // A failed download may come back without any answer attached.
    recordFailure("download failed: " +
                  (cbt->hasResponse() ? cbt->getResponse()->getDataString() : "no answer"));
    return;
  }
  const std::string digest = CoreUtils::fileSha256(partial);
  // The check comes before the rename, so a file with a wrong digest never reaches the final name.
  // An empty digest is refused even when sha2_ is empty too.
  if (digest.empty() || digest != sha2_) {
    std::remove(partial.c_str());
    recordFailure("digest " + digest + " differs");
    return;
  }
  const std::string final = downloadPath();
  if (std::rename(partial.c_str(), final.c_str()) != 0) {
    std::remove(partial.c_str());
    recordFailure("cannot rename the download to " + final);
    return;
  }
  state_ = Downloaded;
  filePath_ = final;
  if (loggedIn_) sendVersionAvailableEvent();
}

// With the default limit of 3, failures 1 and 2 return to Idle, where the next document answer
// tries again; the third sets Failed. A limit of 0 or 1 makes the first failure final.
void VersionUpdaterModule::recordFailure(const std::string& reason) {
  ++failures_;
  log(log_level::kError, "version download failed:", reason);
  sendErrorEvent("version validation failed" + std::to_string(failures_), log_level::kWarning,
                 "version: " + version_ + ", link: " + link_ + ", sha: " + sha2_ +
                     ", download failures: " + std::to_string(failures_));
  if (failures_ < intSetting(config::kMaxDownloadRetries, 3)) {
    state_ = Idle;
  } else {
    state_ = Failed;
    failedVersion_ = version_;
  }
}

Json::Value VersionUpdaterModule::versionAvailableAnswer() const {
  Json::Value answer(Json::objectValue);
  // Announced counts as well, so the answer stays true after the event has been sent. The path is
  // filled in either way, so callers must look at this flag first.
  answer["versionAvailable"] = isNewerVersion() && (state_ == Downloaded || state_ == Announced);
  answer["versionPath"] = downloadPath();
  answer["version"] = version_;
  return answer;
}

void VersionUpdaterModule::sendVersionAvailableEvent() {
  // Leaving Downloaded here keeps the next login from sending the event again.
  state_ = Announced;
  Json::Value event(Json::objectValue);
  event["versionAvailable"] = isNewerVersion();
  event["version"] = version_;
  event["versionPath"] = downloadPath();
  log(log_level::kDebug, "sendVersionAvailableEvent: ", CoreUtils::styledJson(event));
  sendCBT(ModuleType::UI, ui_action::kVersionAvailable, event);
}

}  // namespace core
