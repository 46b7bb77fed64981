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

class EngineHarness {
 public:
  EngineHarness(const NetNs& ns, const std::string& name, const TempDir& dir,
                std::vector<std::string> env = {});
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  void Send(const Json::Value& request);
  // Every "ORVANE" part delivered so far.
  std::vector<Json::Value> Events() const;
  // Waits until `match` holds for a delivered part; returns it, or null on time-out.
  Json::Value WaitFor(const std::function<bool(const Json::Value&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Asks the engine to quit and waits for the process; its exit status, -1 on time-out.
  int Quit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Log() const { return process ? process->log() : std::string(); }

 private:
  std::string controlPath;
  std::string eventsPath;
  int controlFd = -1;
  std::unique_ptr<ChildProcess> process;
};

}  // namespace testsupport
