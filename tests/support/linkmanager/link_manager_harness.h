// LinkManagerHarness: the real LinkManager and engine interface module on a real kernel, with a
// scripted engine behind the interface and recording fakes of every other module, so tests can
// send LinkManager requests and pushes and read what reached the engine and the neighbours.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linkmanager/link_manager.h"
#include "support/linkmanager/scripted_engine.h"
#include "support/runtime/test_modules.h"

namespace orvane::test {

class LinkManagerHarness {
 public:
  struct Options {
    // The machine's network as LinkManager sees it; empty lists by default.
    core::LinkManager::HostNetwork network = fixedNetwork({}, {}, {}, true);
    core::LinkManager::PostureReader posture;
    // Configuration overrides merged over the harness's own (no LinkManager timer, no SNTP).
    Json::Value overrides;
    // Time unit of the modules' timer intervals.
    int tickUnitMs = 10;
    // Replaces the Server fake's answer to every request (null: it answers status true with
    // the request's parameters).
    RecordingModule::Hook serverRequest;
    // The same for the Push fake.
    RecordingModule::Hook pushRequest;
  };

  explicit LinkManagerHarness(Options options);
  LinkManagerHarness() : LinkManagerHarness(Options()) {}
  ~LinkManagerHarness();
  LinkManagerHarness(const LinkManagerHarness&) = delete;
  LinkManagerHarness& operator=(const LinkManagerHarness&) = delete;

  static core::LinkManager::HostNetwork fixedNetwork(std::vector<std::string> localIps,
                                                     std::vector<std::string> gateways,
                                                     std::vector<std::string> dnsServers,
                                                     bool ipv6Enabled);
  // A topology of device "dev-self" at ipv4/10 (fd00::5/64) with one foreign gateway serving
  // the ranges (from, to) and the DNS subnets 100.100.0.0/16 and fd00:100::/64.
  static Json::Value topology(const std::string& ipv4 = "100.64.0.5",
                              const std::vector<std::pair<std::string, std::string>>& ranges = {
                                  {"10.0.0.0", "10.0.0.255"}});
  // The engine's CreateTunnel message for a request (as the real engine describes a tunnel).
  static Json::Value tunnelMessage(const Json::Value& request);

  testsupport::ScriptedEngine& engine() { return *engine_; }
  RecordingModule& fake(int type);
  KernelHarness& kernel() { return kernel_; }

  // Sends a request to LinkManager from the fake `from` (Core by default); returns its tag.
  std::uint64_t send(int action, const Json::Value& params, int from = core::ModuleType::Core);
  // The answer to a request sent with send(); a Seen with action 0 when none came in time.
  Seen answerOf(std::uint64_t tag, int from = core::ModuleType::Core,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Seen ask(int action, const Json::Value& params, int from = core::ModuleType::Core);
  // Publishes a push message text as the Push module does (action 303).
  void publishPush(const Json::Value& message);
  // Requests a fake received for that action, in order.
  std::vector<Seen> requests(int module, int action);
  // Waits until the fake has received count requests of that action.
  bool waitForRequests(int module, int action, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::shared_ptr<testsupport::ScriptedEngine> engine_;
  KernelHarness kernel_;
  std::vector<std::pair<int, RecordingModule*>> fakes_;
};

}  // namespace orvane::test
