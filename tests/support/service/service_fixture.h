// testsupport::ServiceFixture: a working folder for orvane-service (or its stand-in) with a
// saved configuration, and helpers to start it and read what its stand-in modules recorded.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

class ServiceFixture {
 public:
  ServiceFixture();

  const std::string& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Saves "config.json" (integrity-protected, this version) with these sections merged over
  // a test base: file logging at INFO in "./logs/", a free UI port and a test key.
  void writeConfig(const Json::Value& sections = Json::Value());
  int uiPort() const { return uiPort_; }
  static constexpr const char* kAuthKey = "TestKey0123456789";

  // Starts bin/service_stand_in (or another program) in the folder; output goes to "out.log".
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::vector<std::string>& env = {},
                                      const std::string& program = standIn());
  static std::string standIn();
  static std::string serviceProgram();

  // The records of "recorded_<module>.jsonl".
  std::vector<Json::Value> records(const std::string& module) const;
  // Waits until a record of the module matches; the record, or null after the time-out.
  Json::Value waitForRecord(const std::string& module,
                            const std::function<bool(const Json::Value&)>& match,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  static std::function<bool(const Json::Value&)> request(int action);
  static std::function<bool(const Json::Value&)> event(const std::string& name);

  // The watchdog copy started for the service pid, or -1.
  static pid_t findWatchdog(pid_t servicePid,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True when pid is gone (or a zombie) within the time-out.
  static bool waitGone(pid_t pid, std::chrono::milliseconds timeout);
  // The lines of a log (console or file) at warning level or above ("[warning]", "[error]",
  // "[critical]"), from the last line that holds `from` on (every line when it is empty; none
  // when no line holds it).
  static std::vector<std::string> linesAtWarningOrAbove(const std::string& log,
                                                        const std::string& from = "");

 private:
  TempDir dir_;
  int uiPort_;
};

}  // namespace testsupport
