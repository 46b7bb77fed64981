/*
 * Runs an engine harness as a child process, writes requests to it as JSON lines through a FIFO
 * and finds the answers by reading its events file. The constructor makes the FIFO, starts the
 * child and opens the write end, so Send works once it returns. Answers are not paired with
 * requests by id: waiting applies a predicate to the whole file, including events older than the
 * request.
 */
#include "support/engine/engine_harness_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/eventually.h"

namespace testsupport {

EngineHarness::EngineHarness(const NetNs& ns, const std::string& name, const TempDir& dir,
                             std::vector<std::string> env)
    : controlPath(dir.file(name + ".control")), eventsPath(dir.file(name + ".events")) {
  // The FIFO must exist before the child starts, since the child opens the path without creating
  // it. An existing file makes this fail, so each harness in a directory needs its own name.
  if (::mkfifo(controlPath.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  ChildProcess::Options options;
  options.logFile = dir.file(name + ".log");
  options.env = std::move(env);
  // ORVANE_TEST_ENGINE_HARNESS runs the tests against the harness of another build (figures
  // of an older engine, for one).
  const char* other = std::getenv("ORVANE_TEST_ENGINE_HARNESS");
  // A variable that is set but empty counts as unset.
  const std::string binary = other != nullptr && *other != '\0'
                                 ? std::string(other)
                                 : std::string(ORVANE_BINARY_DIR) + "/bin/engine_harness";
  process = ns.start({binary, "--control", controlPath, "--events", eventsPath}, options);
  // Opening the FIFO waits for the harness to open its end; bounded by polling.
  orvane::test::eventually(
      [&] {
        // A non-blocking open for writing fails as long as nobody has the FIFO open for reading,
        // so it is tried again every 50 ms for up to 10 seconds.
        controlFd = ::open(controlPath.c_str(), O_WRONLY | O_NONBLOCK);
        return controlFd >= 0;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  // With a reader present, the non-blocking flag is cleared so that a write to a full FIFO waits
  // instead of failing.
  if (controlFd < 0) throw std::runtime_error("engine_harness did not open its control FIFO");
  ::fcntl(controlFd, F_SETFL, 0);
}

EngineHarness::~EngineHarness() {
  // Closing the write end gives the child end of input, on which it shuts its engine down; stop
  // comes after that.
  if (controlFd >= 0) ::close(controlFd);
  if (process) process->stop();
}

bool IsAnswerFor(const Json::Value& part, const std::string& command) {
  return part["ControlType"] == "SkiffenResponse" && part["Request"]["Command"] == command;
}

Json::Value EngineHarness::CreateTunnel(const std::string& tapName, const std::string& ip) {
  Json::Value r;
  r["Command"] = "CreateTunnel";
  r["TunnelId"] = "t";
  r["TapName"] = tapName;
  r["IP4"] = ip;
  r["IP4PrefixLen"] = 24;
  r["MTU4"] = 1400;
  Send(r);
  return WaitFor([](const Json::Value& v) { return IsAnswerFor(v, "CreateTunnel"); });
}

void EngineHarness::Send(const Json::Value& request) {
  Json::StreamWriterBuilder builder;
  // Empty indentation keeps the object on one line, which the harness needs because it splits its
  // input at newlines.
  builder["indentation"] = "";
  const std::string line = Json::writeString(builder, request) + "\n";
  if (::write(controlFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("engine_harness control write failed");
  }
}

std::vector<Json::Value> EngineHarness::Events() const {
  std::vector<Json::Value> out;
  // Reads from the start on each call; a file that does not exist yet gives an empty list.
  std::ifstream in(eventsPath);
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(in, line)) {
    Json::Value value;
    std::string errors;
    std::istringstream text(line);
    // A line still being written does not parse and is skipped, then turns up in a later call.
    if (Json::parseFromStream(builder, text, &value, &errors)) out.push_back(value["ORVANE"]);
  }
  return out;
}

Json::Value EngineHarness::WaitFor(const std::function<bool(const Json::Value&)>& match,
                                   std::chrono::milliseconds timeout) const {
  Json::Value found;
  orvane::test::eventually(
      [&] {
        // The oldest match wins. The predicate sees the same events again on each poll, so it
        // should not count its calls.
        for (const auto& event : Events()) {
          if (match(event)) {
            found = event;
            return true;
          }
        }
        return false;
      },
      timeout, std::chrono::milliseconds(50));
  return found;
}

int EngineHarness::Quit(std::chrono::milliseconds timeout) {
  Json::Value quit;
  quit["Command"] = "Quit";
  Send(quit);
  const int status = process->wait(timeout);
  // On a time-out the child is stopped here, and the caller still gets -1.
  if (status == -1) process->stop();
  return status;
}

}  // namespace testsupport
