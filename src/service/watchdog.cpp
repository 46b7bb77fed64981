#include "service/watchdog.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "api/loopback_sockets.h"
#include "api/ui_credentials.h"
#include "controller/http_session.h"
#include "runtime/atomic_file.h"
#include "runtime/configuration.h"
#include "runtime/console_sink.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/logger_module.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

// The name every line of the watchdog's log carries: which process wrote it.
constexpr const char* kLogName = "watchdog";
constexpr const char* kLogFile = "logs/watchdog.log";
constexpr std::size_t kLogFileSize = 100000;
constexpr const char* kSection = "Watchdog";

// Closes the pidfd of the watched process.
class PidFd {
 public:
  explicit PidFd(int pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd_ >= 0) close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  bool valid() const { return fd_ >= 0; }
  // Waits up to timeout; true when the process has ended (the pidfd turned readable).
  bool waitEnded(std::chrono::milliseconds timeout) const {
    pollfd fd{fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int result = poll(&fd, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (result > 0) return true;
      if (result == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  bool kill() const { return syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0; }

 private:
  int fd_;
};

std::chrono::milliseconds millisOr(const Json::Value& section, const char* key,
                                   std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(
      Configuration::integerIn(section, kSection, key, fallback.count(), 1, 3600000));
}

// Seconds as a person reads them: "10", "0.5".
std::string secondsText(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

// What follows the end: run by systemd (it names the invocation in the environment both
// processes share), the unit starts the service again.
std::string restartText() {
  return CoreUtils::getEnv("INVOCATION_ID").empty()
             ? "nothing here starts it again (it does not run under systemd)"
             : "systemd starts it again";
}

}  // namespace

std::string Watchdog::failureText(const CheckResult& result) {
  if (result.errorCode != 0) {
    return result.errorMessage.empty() ? "no answer" : result.errorMessage;
  }
  return "it answered with HTTP status " + std::to_string(result.status);
}

WatchdogSettings WatchdogSettings::fromConfiguration(const Json::Value& config) {
  WatchdogSettings settings;
  settings.port = static_cast<int>(
      Configuration::integerIn(Configuration::sectionIn(config, config::kUI), config::kUI,
                               config::kPort, settings.port, 1, 65535));
  const Json::Value& section = Configuration::sectionIn(config, kSection);
  settings.checkInterval = millisOr(section, "CheckIntervalMs", settings.checkInterval);
  settings.recheckDelay = millisOr(section, "RecheckDelayMs", settings.recheckDelay);
  settings.requestTimeout = millisOr(section, "RequestTimeoutMs", settings.requestTimeout);
  return settings;
}

std::shared_ptr<spdlog::logger> Watchdog::createLog() {
  std::vector<spdlog::sink_ptr> sinks{ConsoleSink::create()};
  try {
    sinks.push_back(LoggerModule::createPrivateRotatingSink(kLogFile, kLogFileSize, 1));
  } catch (const std::exception& e) {
    spdlog::error("watchdog: cannot open {}: {}", kLogFile, skiffen::ReasonText(e));
  }
  auto log = std::make_shared<spdlog::logger>(kLogName, sinks.begin(), sinks.end());
  log->set_level(spdlog::level::info);
  return log;
}

Watchdog::CheckResult Watchdog::checkStatus(const WatchdogSettings& settings) {
  ensureCurlGlobalInit();
  CheckResult result;
  CURL* easy = curl_easy_init();
  if (!easy) {
    result.errorCode = HttpError::kInternalError;
    result.errorMessage = "curl_easy_init failed";
    return result;
  }
  // The key goes only to the server that holds the service's own certificate: another program
  // that took the port first gets nothing.
  const std::string pin = UiCredentials::certificatePin();
  if (pin.empty()) {
    curl_easy_cleanup(easy);
    result.errorCode = HttpError::kInternalError;
    result.noCertificate = true;
    result.errorMessage = std::string("cannot check the API's certificate: ") +
                          UiCredentials::kCertFile + " is missing or damaged; the key was not sent";
    return result;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  const std::string url = "https://127.0.0.1:" + std::to_string(settings.port) + "/status";
  curl_slist* headers =
      curl_slist_append(nullptr, ("Auth-Key: " + UiCredentials::currentAuthKey()).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The certificate is self-signed per installation: no chain and no host name to check, but
  // its public key must be the pinned one, checked before any byte of the request is sent.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.requestTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  const CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK) {
    result.errorCode = HttpError::fromCurlCode(code);
    result.errorMessage = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return result;
}

std::string Watchdog::portHolder(int pid, int port) {
  const auto listener = LoopbackSockets::findListener(static_cast<std::uint16_t>(port));
  if (!listener || listener->pid == pid) return "";
  if (listener->pid == 0 && listener->uid == geteuid()) return "";  // may be the service's
  return listener->describe();
}

std::string Watchdog::crashLine(const CheckResult& result) {
  return "status check failed: " + std::to_string(result.errorCode) + " " + result.errorMessage +
         " " + std::to_string(result.status);
}

int Watchdog::keepAlive(int pid, const WatchdogSettings& settings) {
  const PidFd process(pid);
  if (!process.valid()) {
    spdlog::warn("pid no longer exists {}", pid);
    return 0;
  }
  const auto log = createLog();
  log->debug("start keepAlive");
  log->flush();
  const auto watchStart = std::chrono::steady_clock::now();
  bool toldStarting = false;
  // A first start that has not made its certificate yet is still starting, not hung.
  const auto stillStarting = [&](const CheckResult& result) {
    if (!result.noCertificate ||
        std::chrono::steady_clock::now() - watchStart >= settings.startGrace) {
      return false;
    }
    if (!toldStarting) {
      log->info(
          "the service has not made its API certificate yet: checks count once it has, or "
          "{} s after the start",
          std::chrono::duration_cast<std::chrono::seconds>(settings.startGrace).count());
      log->flush();
      toldStarting = true;
    }
    return true;
  };
  // A refused key is a configuration fault, never a hang: the service answered. It is looked
  // at once more after the recheck pause (with the key read anew: a login may just have
  // changed it), then told once until a check passes again.
  bool refusalSeen = false;
  bool toldRefused = false;
  const auto keyRefused = [&](const CheckResult& result) {
    if (!result.keyRefused()) return false;
    if (!refusalSeen && !toldRefused) {
      refusalSeen = true;
      return true;
    }
    refusalSeen = false;
    if (!toldRefused) {
      log->error(
          "the service's local API refuses the key this watchdog sends (HTTP 401), which is "
          "UI.auth of {} or, when that is empty, the content of {}: the service answers and "
          "is left running, but whether it works is not checked until the keys agree",
          Configuration::kFileName, UiCredentials::kAuthKeyFile);
      log->flush();
      toldRefused = true;
    }
    return true;
  };
  int failures = 0;  // failed checks in a row; the second ends the service
  for (;;) {
    const bool recheck = failures > 0 || refusalSeen;
    // A service that ends on its own (stopped, or crashed) is not a hung one: no crash.log.
    if (process.waitEnded(recheck ? settings.recheckDelay : settings.checkInterval)) break;
    const CheckResult result = checkStatus(settings);
    if (result.ok()) {
      if (toldRefused) {
        log->info("the service's local API takes the key again");
        log->flush();
      }
      failures = 0;
      refusalSeen = toldRefused = false;
      continue;
    }
    refusalSeen = refusalSeen && result.keyRefused();
    if (stillStarting(result) || keyRefused(result)) {
      failures = 0;
      continue;
    }
    // Another program holds the port: the service runs without its API and keeps trying to
    // bind; ending it would not free the port.
    const std::string holder = portHolder(pid, settings.port);
    if (!holder.empty()) {
      log->error("status check not counted: port {} is held by {}, not by the service",
                 settings.port, holder);
      log->flush();
      failures = 0;
      continue;
    }
    ++failures;
    // The internal form (the HTTP client's code, its text, the status) stays at debug; a
    // person reads what was seen.
    log->debug("status check {} failed: {} - {}. {}", failures, result.errorCode,
               result.errorMessage, result.status);
    if (failures < 2) {
      // One failed check decides nothing: the next one does.
      log->warn("The service did not answer its status check ({}); it is checked again in {} s",
                failureText(result), secondsText(settings.recheckDelay));
      log->flush();
      continue;
    }
    if (process.waitEnded(std::chrono::milliseconds(0))) break;
    // Written whole or not at all, private like every state file: the service reads it at
    // its next start.
    std::string kept = std::string("the reason is kept in ") + kCrashLogFile;
    if (CoreUtils::fileExists(kCrashLogFile)) {
      kept = std::string(kCrashLogFile) + " of an earlier end is kept as it was";
    } else if (!writeFileAtomically(kCrashLogFile, crashLine(result))) {
      kept = std::string("the reason could not be written to ") + kCrashLogFile + ": " +
             std::strerror(errno);
    }
    if (!process.kill()) {
      const int killError = errno;
      if (process.waitEnded(std::chrono::milliseconds(0))) break;
      log->error(
          "The service did not answer two status checks {} s apart ({}), and the watchdog could "
          "not end it (process {}): {}",
          secondsText(settings.recheckDelay), failureText(result), pid, std::strerror(killError));
      log->flush();
      return 0;
    }
    // The one line of the decision: what was seen, what was done, what comes next.
    log->error(
        "The service did not answer two status checks {} s apart ({}): the watchdog ended it "
        "(process {}); {}; {}",
        secondsText(settings.recheckDelay), failureText(result), pid, restartText(), kept);
    log->flush();
    return 0;
  }
  // The service ended on its own: an orderly stop, or a crash that the service's own crash
  // handler records. Either way nothing went wrong here.
  log->info("pid no longer exists {}", pid);
  log->flush();
  return 0;
}

}  // namespace core
