/*
 * Prepares a folder with a configuration, runs a program in it as a child process and watches the
 * result from outside. The test sees the child through the files in that folder and through /proc,
 * so the waiting helpers poll until their condition holds or the time is up. request() and event()
 * build the predicates that waitForRecord() applies to each record, and linesAtWarningOrAbove()
 * works on log text the caller has already read.
 */
#include "support/service/service_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/core_utils.h"
#include "support/eventually.h"
#include "support/service/recording_module.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// A file under /proc of a process that may end at any moment: a read of a process that ended
// in between fails (ESRCH), which an ifstream turns into an exception; that reads as empty.
std::string readProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  ::close(fd);
  // After the loop got is 0 at the end of the file and -1 on an error; in the second case text
  // from earlier reads is dropped too, so a partly read file also counts as empty.
  return got < 0 ? std::string() : text;
}

}  // namespace

ServiceFixture::ServiceFixture() : uiPort_(freePort()) {}

void ServiceFixture::writeConfig(const Json::Value& sections) {
  Json::Value config;
  config["Core"]["Version"] = "1.34.7";
  config["Logger"]["LogLevel"] = "INFO";
  config["Logger"]["Device"] = "File";
  config["Logger"]["FlushInterval"] = 1000;
  config["UI"]["Port"] = uiPort_;
  config["UI"]["auth"] = kAuthKey;
  config["UI"]["PublicFolder"] = dir() + "/public";  // never the machine's /run/orvane
  // A null value, the default argument, is not an object and leaves the test base as it is.
  if (sections.isObject()) config = core::CoreUtils::mergeJson(config, sections);
  // The file is written under a bare name, so the process enters the fixture's folder for the
  // call. It goes back before the result is checked, so a failed write does not leave the test in
  // the wrong folder. The working directory belongs to the whole process: no other thread may
  // depend on relative paths meanwhile.
  const fs::path previous = fs::current_path();
  fs::current_path(dir());
  const bool written = core::CoreUtils::jsonToDisk("config.json", config);
  fs::current_path(previous);
  if (!written) throw std::runtime_error("ServiceFixture: cannot write config.json");
}

std::string ServiceFixture::standIn() {
  return std::string(ORVANE_BINARY_DIR) + "/bin/service_stand_in";
}

std::string ServiceFixture::serviceProgram() {
  return std::string(ORVANE_BINARY_DIR) + "/orvane-service";
}

std::unique_ptr<ChildProcess> ServiceFixture::start(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env,
                                                    const std::string& program) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options options;
  options.env = env;
  options.logFile = file("out.log");
  options.workDir = dir();
  return std::make_unique<ChildProcess>(argv, options);
}

std::vector<Json::Value> ServiceFixture::records(const std::string& module) const {
  return readRecordFile(file("recorded_" + module + ".jsonl"));
}

Json::Value ServiceFixture::waitForRecord(const std::string& module,
                                          const std::function<bool(const Json::Value&)>& match,
                                          std::chrono::milliseconds timeout) const {
  Json::Value found;
  orvane::test::eventually(
      [&] {
        // The file is read again from its start at each poll, so a record written before the call
        // counts as well, and the first match in file order is returned.
        for (const auto& r : records(module)) {
          if (match(r)) {
            found = r;
            return true;
          }
        }
        return false;
      },
      timeout, orvane::test::kSlowPoll);
  return found;
}

std::function<bool(const Json::Value&)> ServiceFixture::request(int action) {
  return
      [action](const Json::Value& r) { return r["event"] == "request" && r["action"] == action; };
}

std::function<bool(const Json::Value&)> ServiceFixture::event(const std::string& name) {
  return [name](const Json::Value& r) { return r["event"] == name; };
}

pid_t ServiceFixture::findWatchdog(pid_t servicePid, std::chrono::milliseconds timeout) {
  const std::string wanted = "--monitor=" + std::to_string(servicePid);
  pid_t found = -1;
  orvane::test::eventually(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
          const std::string name = entry.path().filename();
          // Process folders have purely numeric names; skipping the rest also keeps std::stoi
          // below from failing on a name such as "self".
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const std::string cmdline = readProcFile(entry.path() / "cmdline");
          // Each argument in cmdline ends with a NUL. Including it in the search keeps
          // "--monitor=123" from matching a process started with "--monitor=1234".
          if (cmdline.find(wanted + '\0') != std::string::npos) {
            found = std::stoi(name);
            return true;
          }
        }
        return false;
      },
      timeout, orvane::test::kSlowPoll);
  return found;
}

bool ServiceFixture::waitGone(pid_t pid, std::chrono::milliseconds timeout) {
  return orvane::test::eventually(
      [&] {
        const std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        // The state letter follows the program name, which may itself hold spaces and parentheses,
        // so it is looked up from the last ')': in "42 (a) b) Z 1" it stands two characters
        // further on. A zombie counts as gone because its entry stays until its parent reaps it.
        return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
      },
      timeout, orvane::test::kSlowPoll);
}

std::vector<std::string> ServiceFixture::linesAtWarningOrAbove(const std::string& log,
                                                               const std::string& from) {
  std::vector<std::string> found;
  std::size_t start = 0;
  if (!from.empty()) {
    // With several matches the last one counts, so messages from an earlier run in the same log
    // are left out. The start then moves back to the beginning of that line: for "a\nb x" and
    // `from` "x" the match is at 4, the newline at 1 and the start at 2.
    const std::size_t at = log.rfind(from);
    if (at == std::string::npos) return found;
    const std::size_t lineStart = log.rfind('\n', at);
    start = lineStart == std::string::npos ? 0 : lineStart + 1;
  }
  std::istringstream lines(log.substr(start));
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* level : {"[warning]", "[error]", "[critical]"}) {
      if (line.find(level) != std::string::npos) {
        found.push_back(line);
        // Stops at the first level found, so a line that holds two of the tags is added once.
        break;
      }
    }
  }
  return found;
}

}  // namespace testsupport
