// skiffen::Skiffen: the tunnel engine as the service sees it: it owns the tunnels and the
// controls whose answers come later, runs every engine command and the periodic clean-up.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <json/json.h>

#include "engine/control_dispatch.h"
#include "engine/links/dtls_certificate.h"
#include "engine/links/nat_check.h"
#include "engine/links/perf_test_base.h"
#include "engine/quon_controller_link.h"
#include "engine/sigslot.h"
#include "engine/skiffen_control.h"
#include "engine/skiffen_dispatch_interface.h"
#include "engine/tap_dev_inf.h"
#include "engine/tunnel.h"

namespace skiffen {

class Skiffen : public SkiffenDispatchInterface,
                public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Makes the adapter of each new tunnel; replaceable so tests can run without a TUN device.
  using AdapterFactory = std::function<std::unique_ptr<TapDevInf>()>;

  Skiffen();
  ~Skiffen() override;
  Skiffen(const Skiffen&) = delete;
  Skiffen& operator=(const Skiffen&) = delete;

  void Start(QuonControllerLink* link);
  void Shutdown();
  void SetAdapterFactory(AdapterFactory factory) { adapterFactory = std::move(factory); }
  // The dispatcher that Start made (null before).
  ControlDispatch* Dispatch() { return dispatch.get(); }

  void CreateTunnel(const Json::Value& request, Json::Value& message) override;
  void CreateLink(const Json::Value& request, SkiffenControl& control) override;
  void InjectFrame(const Json::Value& request) override;
  void QueryLinkStats(const Json::Value& request, Json::Value& message) override;
  void RemoveTunnel(const Json::Value& request) override;
  void RemoveLink(const Json::Value& request) override;
  void SendData(const Json::Value& request) override;
  void SetControllerLink(QuonControllerLink* link) override;
  void UpdateStaticRoute(const Json::Value& request) override;
  void BlockLink(const Json::Value& request) override;
  void UpdateRules(const Json::Value& request) override;
  void UpdateMetadata(const Json::Value& request) override;
  void TurnTest(const Json::Value& request, SkiffenControl& control) override;
  void CancelTurnTest(const Json::Value& request) override;
  void UpdateLinkRoutes(const Json::Value& request) override;
  void UpdateGwInterface(const Json::Value& request) override;
  void SetDnsMapping(const Json::Value& request) override;
  void SetDnsAddress(const Json::Value& request) override;
  void SetNamedDestinations(const Json::Value& request) override;
  void RemoveDnsMapping(const Json::Value& request) override;
  void GetDnsMapping(Json::Value& message) override;
  void ClearDnsMapping() override;
  void NatTest(const Json::Value& request, SkiffenControl& control) override;
  void InjectIcmpResponse(const Json::Value& request) override;

  // Slot of every tunnel's SignalLocalCas.
  void OnLocalCasUpdated(const std::string& linkId, const std::string& cas, const std::string& fpr,
                         bool done);
  std::shared_ptr<BasicTunnel> FindTunnel(const std::string& id);
  // Link removals and test stops whose threads have not ended yet.
  size_t RemovalsRunning();
  // Slot of the NAT checker's SignalNatResult: answers the parked NatTest.
  void OnNatResult(const std::string& testId, const std::vector<NatResult>& results);
  // Answers the parked TurnTest control of `testId` with the results (or their error). A
  // `serial` other than 0 names the test that reports: a report of a test that was replaced
  // or cancelled meanwhile answers nothing.
  void OnTestDone(const std::string& testId, bool success, const PerfTestResults& results,
                  uint64_t serial = 0);

 private:
  struct Pending {
    std::unique_ptr<SkiffenControl> control;
    std::string tunnelId;
    uint64_t testSerial = 0;  // of the TurnTest this control waits for; 0: not a TurnTest
  };
  struct RunningTest {
    uint64_t serial = 0;
    std::shared_ptr<BaseTest> test;
  };

  void MaintenanceLoop();
  void Deliver(SkiffenControl& control);
  // Answers a deferred control with failure; used whenever one is dropped unanswered.
  void AnswerFailed(std::unique_ptr<SkiffenControl> control, const std::string& text);
  void JoinRemovers(bool all);
  // Keeps a link removal's or a test's stopping thread, to be joined once `done`; joins those
  // that ended meanwhile.
  void KeepRemover(std::thread thread, std::shared_ptr<std::atomic<bool>> done);
  // Stops a test on a thread of its own (a test may report from its own threads, which
  // cannot join themselves); the thread is joined like the link removals.
  void StopTestLater(std::shared_ptr<BaseTest> test);
  // Answers a TurnTest control with the figures, or with {"Error": text} on failure.
  void AnswerTest(std::unique_ptr<SkiffenControl> control, bool success,
                  const PerfTestResults& results);
  // Stops every TURN test now; each one not yet ended answers its TurnTest.
  void StopTests();

  std::vector<std::shared_ptr<BasicTunnel>> tunnels;
  QuonControllerLink* controllerLink = nullptr;
  absl::flat_hash_map<std::string, Pending> pendingControls;
  std::thread maintenanceThread;
  std::unique_ptr<ControlDispatch> dispatch;
  std::mutex tunnelsMutex;  // guards tunnels and tunnelAddresses
  std::mutex mapsMutex;     // guards pendingControls, tests, testSerial
  absl::flat_hash_map<std::string, RunningTest> tests;
  uint64_t testSerial = 0;
  std::condition_variable wakeCondition;
  std::mutex wakeMutex;  // guards running and keyPool
  bool running = true;
  // Held while the engine runs: keys for new link channels are made ahead of need.
  std::shared_ptr<skiffendtls::KeyPool> keyPool;
  std::vector<std::string> tunnelAddresses;
  AdapterFactory adapterFactory;
  std::mutex removersMutex;  // guards removers
  // Link removals run off the control thread; joined at Shutdown so none outlives the engine.
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> removers;
  // Last, so it is destroyed first: its checks end before the state their reports use.
  NatChecker natChecker;
};

}  // namespace skiffen
