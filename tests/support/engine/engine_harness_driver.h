// Drives one engine_harness process inside a network namespace for end-to-end tests: sends
// control lines through a FIFO and reads the JSON lines the engine delivered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/child_process.h"
#include "support/netns.h"

namespace testsupport {

// Whether `part` is the engine's answer to a request with this command.
bool IsAnswerFor(const Json::Value& part, const std::string& command);

class EngineHarness {
 public:
  EngineHarness(const NetNs& ns, const std::string& name, const TempDir& dir,
                std::vector<std::string> env = {});
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  void Send(const Json::Value& request);
  // Creates the tunnel "t" on adapter `tapName` with `ip`/24 and MTU 1400; returns the answer
  // (null when none came).
  Json::Value CreateTunnel(const std::string& tapName, const std::string& ip);
  // Every "ORVANE" part delivered so far.
  std::vector<Json::Value> Events() const;
  // Waits until `match` holds for a delivered part; returns it, or null on time-out.
  Json::Value WaitFor(const std::function<bool(const Json::Value&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Asks the engine to quit and waits for the process; its exit status, -1 on time-out.
  int Quit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Log() const { return process ? process->log() : std::string(); }
  // The engine process's id (-1 when it is not running).
  pid_t Pid() const { return process ? process->pid() : -1; }

 private:
  std::string controlPath;
  std::string eventsPath;
  int controlFd = -1;
  std::unique_ptr<ChildProcess> process;
};

}  // namespace testsupport
