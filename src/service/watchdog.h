// core::Watchdog: the second orvane-service process that asks the service's local API for its
// status and ends a service that stopped answering, leaving the reason in "crash.log".
#pragma once

#include <json/json.h>
#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <string>

namespace core {

struct WatchdogSettings {
  std::chrono::milliseconds checkInterval{30000};
  std::chrono::milliseconds recheckDelay{10000};
  std::chrono::milliseconds requestTimeout{15000};
  // A service on its first start makes its API certificate before its API can answer, which a
  // loaded machine may take longer for than a check or two: this long after the watch began,
  // a check that found no certificate yet is not counted.
  std::chrono::milliseconds startGrace{120000};
  int port = 5802;

  // UI.Port of the effective configuration; the pauses from the optional "Watchdog" section
  // (CheckIntervalMs, RecheckDelayMs, RequestTimeoutMs).
  static WatchdogSettings fromConfiguration(const Json::Value& config);
};

class Watchdog {
 public:
  static constexpr const char* kCrashLogFile = "crash.log";

  struct CheckResult {
    int errorCode = 0;  // transport error in the HTTP client's numbering, 0 for none
    std::string errorMessage;
    long status = 0;             // HTTP status, 0 when none came
    bool noCertificate = false;  // the service's certificate is missing: nothing was asked
    bool ok() const { return errorCode == 0 && status == 200; }
    // The API answered but did not take the key: the service is up, the keys differ.
    bool keyRefused() const { return errorCode == 0 && status == 401; }
  };

  // Watches the process pid until it ends or is ended; returns the exit code (0).
  static int keepAlive(int pid, const WatchdogSettings& settings);
  // One GET of https://127.0.0.1:<port>/status with the Auth-Key header, sent only to a server
  // that presents the public key of the service's "ui_cert.pem".
  static CheckResult checkStatus(const WatchdogSettings& settings);
  // Who holds the API's port when it is not the watched process (pid): "process 1234 (nc, uid
  // 65534)"; "" when the process itself holds it, or nobody does.
  static std::string portHolder(int pid, int port);
  // The line written to "crash.log" for a failed check.
  static std::string crashLine(const CheckResult& result);
  // What a failed check saw, for a person: the transport's error, or the HTTP status.
  static std::string failureText(const CheckResult& result);

 private:
  static std::shared_ptr<spdlog::logger> createLog();
};

}  // namespace core
