#include "session/pac_file.h"

#include <spdlog/spdlog.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "controller/push_message.h"
#include "runtime/os/linux_secure_storage.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"
#include "session/os/linux_pac_configuration.h"

namespace core {

namespace {

std::string withoutSpaces(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (!std::isspace(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

// A member read as text: numbers and booleans as written, anything else (missing) empty.
std::string textOf(const Json::Value& object, const char* name) {
  if (!object.isObject()) return {};
  const Json::Value& v = object[name];
  if (v.isString() || v.isNumeric() || v.isBool()) return v.asString();
  return {};
}

}  // namespace

PacFile::PacFile()
    : PacFile(std::make_unique<os::LinuxPacConfiguration>(),
              std::make_unique<os::LinuxSecureStorage>(kStorageFile)) {}

PacFile::PacFile(std::unique_ptr<IPacFileConfigurtion> configuration,
                 std::unique_ptr<ISecureStorage> storage, std::chrono::milliseconds checkInterval)
    : configuration_(std::move(configuration)),
      storage_(std::move(storage)),
      checkInterval_(checkInterval) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    spdlog::error("PacFile: no eventfd ({}): the setting is looked at every {} ms",
                  std::strerror(errno), checkInterval_.count());
  }
  restoreLeftOver();
}

PacFile::~PacFile() {
  try {
    stop();
  } catch (const std::exception& e) {
    spdlog::error("PacFile: stop at destruction failed: {}", skiffen::ReasonText(e));
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PacFile::wakeCheckThread() {
  wake_.notify_all();
  if (wakeFd_ < 0) return;
  const std::uint64_t one = 1;
  // Only a full counter fails (EAGAIN), and that wakes the thread as well.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void PacFile::restoreLeftOver() {
  std::lock_guard<std::mutex> lock(mutex_);
  PacEntry entry;
  try {
    // The flag is looked at too: a saved empty URL is stored as its type tag alone, and the
    // user's "no PAC" setting must come back as well.
    if (!storage_->hasValue(kUrlKey) && !storage_->hasValue(kEnableKey)) return;
    spdlog::warn("proxy configuration didn't restore well");
    entry.enabled = storage_->getBool(kEnableKey, false);
    entry.pacUrl = storage_->getString(kUrlKey, "");
    entry.mode = storage_->getString(kModeKey, "");
  } catch (const std::exception& e) {
    // A store from another machine or a damaged one must never keep Core from starting.
    spdlog::error("PacFile: saved proxy configuration in {} cannot be read, dropped: {}",
                  kStorageFile, skiffen::ReasonText(e));
    for (const char* key : {kUrlKey, kEnableKey, kModeKey}) storage_->remove(key);
    return;
  }
  saved_ = {{"global", entry}};
  restoreSaved();
}

void PacFile::start() {
  spdlog::debug("pacFileCheckLoop start");
  if (!stopFlag_) return;
  if (checkThread_.joinable()) checkThread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (saved_.empty()) {
    saveOriginal(configuration_->readConfiguration());
  } else {
    // A setting that could not be put back earlier is still the user's own: keep it.
    spdlog::info("original pac file (not yet restored): {} ::: {}", saved_.begin()->second.pacUrl,
                 saved_.begin()->second.enabled);
  }
  stopFlag_ = false;
  try {
    checkThread_ = std::thread([this] {
      nameThisThread("pac-check");
      checkLoop();
    });
  } catch (...) {
    stopFlag_ = true;
    throw;
  }
}

void PacFile::saveOriginal(const PacConfiguration& current) {
  saved_ = current;
  if (saved_.empty()) return;
  const PacEntry& first = saved_.begin()->second;
  try {
    storage_->setString(kUrlKey, first.pacUrl);
    storage_->setBool(kEnableKey, first.enabled);
    storage_->setString(kModeKey, first.mode);
  } catch (const std::exception& e) {
    // Still restored at stop from memory; only a crash would lose it.
    spdlog::error("PacFile: cannot store the original proxy configuration: {}",
                  skiffen::ReasonText(e));
  }
  spdlog::info("original pac file: {} ::: {}", first.pacUrl, first.enabled);
}

void PacFile::stop() {
  spdlog::debug("pacFileCheckLoop stop");
  if (checkThread_.joinable() && checkThread_.get_id() == std::this_thread::get_id()) {
    throw SKIFFEN_EXCEPTION_NOERR("PacFile::stop called from its own check thread");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopFlag_ = true;
  }
  wakeCheckThread();
  if (checkThread_.joinable()) checkThread_.join();
}

bool PacFile::setConfiguration(const std::string& pacUrl, const std::string& cert) {
  std::lock_guard<std::mutex> lock(mutex_);
  pacUrl_ = withoutSpaces(pacUrl);
  cert_ = cert;
  wakeCheckThread();
  return true;
}

void PacFile::checkLoop() {
  while (!stopFlag_) {
    // Armed before the look: a change after it is seen by the look or wakes the wait.
    const int changes = configuration_->watchChanges();
    const PacConfiguration current = configuration_->readConfiguration();
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopFlag_) break;
    // Without a desktop user at start nothing could be saved; save the user's setting the
    // first time it can be read, before it is replaced.
    if (saved_.empty() && !current.empty()) saveOriginal(current);
    for (const auto& [scope, entry] : current) {
      const std::string url = withoutSpaces(entry.effectiveUrl());
      if (url != pacUrl_) {
        spdlog::warn(
            "The proxy auto-configuration address was changed outside the service to \"{}\": "
            "the organisation's \"{}\" is set again",
            entry.effectiveUrl(), pacUrl_);
        configuration_->applyConfiguration(pacUrl_, cert_);
      }
    }
    waitForNextLook(lock, changes);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!saved_.empty()) restoreSaved();
  spdlog::debug("pacFileCheckLoop exit");
}

void PacFile::waitForNextLook(std::unique_lock<std::mutex>& lock, int changes) {
  if (wakeFd_ < 0) {
    wake_.wait_for(lock, checkInterval_, [this] { return stopFlag_.load(); });
    return;
  }
  // Waiting on the descriptors is done without the lock, so that setConfiguration and stop
  // (which signal wakeFd_ after their change) never wait for it.
  lock.unlock();
  const auto limit =
      changes >= 0 ? std::chrono::milliseconds(kWatchedLookInterval) : checkInterval_;
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {changes, POLLIN, 0}};
  const int n = ::poll(fds, changes >= 0 ? 2 : 1, static_cast<int>(limit.count()));
  if (n < 0 && errno != EINTR) {
    // Never a busy loop: a wait that cannot be made is a sleep of the check interval.
    spdlog::error("PacFile: waiting for a change failed: {}", std::strerror(errno));
    std::unique_lock<std::mutex> relock(mutex_);
    wake_.wait_for(relock, checkInterval_, [this] { return stopFlag_.load(); });
  }
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &count, sizeof count);
  lock.lock();
}

void PacFile::restoreSaved() {
  if (!configuration_->restoreConfiguration(saved_.begin()->second)) {
    // Kept, in memory and in the store, so the next start or run puts it back.
    spdlog::warn("PacFile: the original proxy configuration could not be put back yet");
    return;
  }
  saved_.clear();
  for (const char* key : {kUrlKey, kEnableKey, kModeKey}) storage_->remove(key);
}

bool PacFile::handleConfigurationAnswer(bool status, const Json::Value& data) {
  if (!status) return false;
  const Json::Value& proxy = data.isObject() ? data["proxy"] : Json::Value::nullSingleton();
  std::lock_guard<std::mutex> lock(mutex_);
  proxyId_ = textOf(proxy, "proxyId");
  pacUrl_ = withoutSpaces(textOf(proxy, "pacUrl"));
  cert_ = textOf(proxy, "cert");
  return true;
}

PacFile::PushOutcome PacFile::handlePush(const PushMessage& push) {
  if (push.type != +PushType::orgs && push.type != +PushType::users) return PushOutcome::Ignored;
  const Json::Value& m = push.message;
  const std::string kind = textOf(m, "messageType");
  if (kind == "AllProxyInvalidateMsg") return PushOutcome::RequestConfiguration;
  if (kind == "ProxyInvalidateMsg") {
    return textOf(m, "proxyId") == proxyId() ? PushOutcome::RequestConfiguration
                                             : PushOutcome::Ignored;
  }
  if (kind == "ProxyUpdateMsg" && push.type == +PushType::users && m["proxy"].isObject()) {
    const Json::Value& proxy = m["proxy"];
    if (textOf(proxy, "proxyId") != proxyId()) return PushOutcome::Ignored;
    setConfiguration(textOf(proxy, "pacUrl"), textOf(proxy, "cert"));
    return PushOutcome::Applied;
  }
  return PushOutcome::Ignored;
}

std::string PacFile::proxyId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxyId_;
}

std::string PacFile::wantedUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pacUrl_;
}

}  // namespace core
