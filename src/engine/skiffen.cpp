/*
 * Carries out JSON commands by finding the tunnel named in TunnelId and calling it, and sends
 * answers through the controller link. CreateLink, TurnTest and NatTest get their results later:
 * each parks a copy of its control in pendingControls under the link or test id, and the later
 * report moves it out under mapsMutex and delivers it once the lock is released. Taking the entry
 * out of the map is what keeps a control from being answered twice. Slow link removals and test
 * stops run on threads kept in removers, which later calls, the maintenance loop and Shutdown
 * join.
 */
#include "engine/skiffen.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/engine_log.h"
#include "engine/links/turn_tester.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen {

Skiffen::Skiffen() { natChecker.SignalNatResult.connect(this, &Skiffen::OnNatResult); }

Skiffen::~Skiffen() {
  // Checks end before the slots go: none can report into a half-destroyed engine.
  natChecker.Stop();
  // With the slots disconnected, no tunnel can signal OnLocalCasUpdated any more. Controls still
  // parked at this point get their answer from Shutdown.
  disconnect_all();
  Shutdown();
}

// Can be called again after Shutdown: the old thread was joined there, so joinable is false and a
// new loop starts. Called while the loop runs, it keeps the thread and the key pool and replaces
// the dispatcher and the link. Tunnels receive the link when they are made, so this comes before
// CreateTunnel.
void Skiffen::Start(QuonControllerLink* link) {
  dispatch = std::make_unique<ControlDispatch>();
  dispatch->SetDispatchInterface(this);
  dispatch->SetControllerLink(link);
  if (link != nullptr) link->SetDispatch(dispatch.get());
  SetControllerLink(link);
  {
    // Must be set before the thread starts, because the loop returns at once when it finds running
    // false.
    std::lock_guard<std::mutex> lock(wakeMutex);
    running = true;
    if (!keyPool) keyPool = skiffendtls::HoldKeyPool();
  }
  if (!maintenanceThread.joinable())
    maintenanceThread = std::thread(&Skiffen::MaintenanceLoop, this);
}

// One round cleans up every tunnel, joins the removal threads that ended, then sleeps. running is
// read both before the work and again before the wait, so a Shutdown during a long clean-up is
// noticed without sleeping a full interval.
void Skiffen::MaintenanceLoop() {
  core::nameThisThread("engine-upkeep");
  while (true) {
    {
      std::lock_guard<std::mutex> lock(wakeMutex);
      if (!running) return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    {
      // The list cannot change while it is walked, but commands that look up a tunnel wait until
      // the whole clean-up is over.
      std::lock_guard<std::mutex> lock(tunnelsMutex);
      for (auto& tunnel : tunnels) tunnel->Cleanup();
    }
    JoinRemovers(false);
    std::unique_lock<std::mutex> lock(wakeMutex);
    if (!running) return;
    // The interval counts from the start of the round, not its end: with 10 minutes and a clean-up
    // of 2, the wait lasts 8. If the round took longer than the interval, the wait returns at
    // once. There is no predicate, so a spurious wake-up merely brings the next round forward. The
    // interval is read anew each round.
    wakeCondition.wait_until(lock, t0 + std::chrono::minutes(Tunables::CleanupInterval.Get()));
  }
}

// Stops things in order of who uses whom: the loop, the link removals, the tunnels, the tests, the
// NAT checks, and last the controls nobody will answer any more. A second call finds the
// collections empty and the thread joined, which is why the destructor can call it after an
// explicit Shutdown.
void Skiffen::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    // Set under wakeMutex, so the loop either sees false before it waits or is already waiting
    // when the notification comes. Without the lock the wake-up could fall between its check and
    // its wait and be lost until the interval ends.
    running = false;
  }
  wakeCondition.notify_all();
  if (maintenanceThread.joinable()) maintenanceThread.join();
  JoinRemovers(true);
  std::vector<std::shared_ptr<BasicTunnel>> gone;
  {
    std::lock_guard<std::mutex> lock(tunnelsMutex);
    for (auto& tunnel : tunnels) tunnel->Shutdown();
    // The list is emptied under the lock, but the engine's references are dropped after it, so a
    // tunnel destroyed here does not hold up others that need tunnelsMutex.
    gone.swap(tunnels);
  }
  gone.clear();
  StopTests();
  // Joined a second time because tests that ended since the first join may have handed their stop
  // to a new thread through StopTestLater.
  JoinRemovers(true);
  natChecker.Stop();
  absl::flat_hash_map<std::string, Pending> left;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    left.swap(pendingControls);
  }
  // Runs after all sources of reports have stopped, so what is left in the map has no other way to
  // an answer.
  for (auto& entry : left) AnswerFailed(std::move(entry.second.control), "Engine shut down");
  std::shared_ptr<skiffendtls::KeyPool> pool;
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    // Swapped out under the lock and released when the function returns, so giving up the pool
    // does not happen with wakeMutex held.
    pool.swap(keyPool);
  }
}

// With all false it takes just the threads whose flag is set, so the joins are short; with all
// true it waits for the running ones too.
void Skiffen::JoinRemovers(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(removersMutex);
    for (auto it = removers.begin(); it != removers.end();) {
      if (all || it->second->load()) {
        // Handles are moved out under the lock and joined after it, so a slow removal does not
        // block KeepRemover or RemovalsRunning meanwhile.
        finished.push_back(std::move(it->first));
        it = removers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& thread : finished) thread.join();
}

size_t Skiffen::RemovalsRunning() {
  std::lock_guard<std::mutex> lock(removersMutex);
  return static_cast<size_t>(std::count_if(removers.begin(), removers.end(),
                                           [](const auto& r) { return !r.second->load(); }));
}

void Skiffen::SetControllerLink(QuonControllerLink* link) { controllerLink = link; }

// Without a controller link the message is dropped, and the control still counts as answered
// because its caller has already taken it out of the map.
void Skiffen::Deliver(SkiffenControl& control) {
  if (controllerLink != nullptr) controllerLink->Deliver(control.ToJson());
}

// Takes ownership, and a null control is a no-op, so callers can pass on whatever a slot held
// before without checking it.
void Skiffen::AnswerFailed(std::unique_ptr<SkiffenControl> control, const std::string& text) {
  if (!control) return;
  control->SetControlType(SkiffenControl::kResponse);
  Json::Value& response = control->GetResponse();
  // Parked controls have their response reset to null, and one of another kind could not take
  // named members. A response that is already an object keeps its other members.
  if (!response.isObject()) response = Json::Value(Json::objectValue);
  response["Message"] = text;
  response["Success"] = false;
  Deliver(*control);
}

// Returns a shared reference, so the tunnel stays alive for the caller even if RemoveTunnel takes
// it off the list right after. An unknown id throws, hence callers need no null check. It locks
// tunnelsMutex, which is not recursive: never call it with that lock held.
std::shared_ptr<BasicTunnel> Skiffen::FindTunnel(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(tunnelsMutex);
    for (auto& tunnel : tunnels) {
      if (tunnel->Id() == id) return tunnel;
    }
  }
  throw SKIFFEN_EXCEPTION_NOERR("No virtual network exists by this name: " + id);
}

// The tunnel is built, configured and started without the lock and joins the list last. If a step
// before that throws, the list and the addresses are unchanged and the half-made tunnel is
// destroyed.
void Skiffen::CreateTunnel(const Json::Value& request, Json::Value& message) {
  const std::string id = request["TunnelId"].asString();
  {
    std::lock_guard<std::mutex> lock(tunnelsMutex);
    for (auto& tunnel : tunnels) {
      if (tunnel->Id() == id)
        throw SKIFFEN_EXCEPTION_NOERR("The specified Tunnel identifier already exists");
    }
  }
  auto descriptor = std::make_unique<TunnelDescriptor>();
  descriptor->uid = id;
  auto tap = std::make_unique<TapDescriptor>(TapDescriptor::FromRequest(request));
  // The tunnel gets the controller link as it is now; a later SetControllerLink does not pass the
  // new one on. Without a factory the adapter argument is null.
  auto tunnel = std::make_shared<BasicTunnel>(std::move(descriptor), controllerLink,
                                              adapterFactory ? adapterFactory() : nullptr);
  tunnel->SignalLocalCas.connect(this, &Skiffen::OnLocalCasUpdated);
  tunnel->Configure(std::move(tap));
  tunnel->StartAdapter(Tunables::LinkConcurrentAIO);
  tunnel->GetTunnelInfo(message);
  std::lock_guard<std::mutex> lock(tunnelsMutex);
  tunnels.push_back(tunnel);
  tunnelAddresses.push_back(request["IP4"].asString());
  for (auto& t : tunnels) t->SetTunnelAddresses(tunnelAddresses);
}

// For a new link the answer waits for the first candidate report, so the control is parked and
// OnLocalCasUpdated answers it. For a link that already exists the call passes on the peer's data
// and answers at once.
void Skiffen::CreateLink(const Json::Value& request, SkiffenControl& control) {
  LinkDescriptors descriptors = LinkDescriptors::FromRequest(request);
  const std::string tunnelId = request["TunnelId"].asString();
  // Copied here because the descriptor is moved into CreateVlink below, while the id is still
  // needed as the map key and in the log.
  const std::string linkId = descriptors.link->uid;
  std::shared_ptr<BasicTunnel> tunnel = FindTunnel(tunnelId);
  std::shared_ptr<V2LANLink> existing = tunnel->Peers().Find(linkId);
  if (existing) {
    // The peer's answer for a link that exists: answered now with the current texts.
    tunnel->CreateVlink(std::move(descriptors.link), std::move(descriptors.peer));
    SkiffenControl answer(control.ToJson());
    answer.SetControlType(SkiffenControl::kResponse);
    Json::Value result;
    result["CAS"] = existing->GetLocalCandidates();
    result["FPR"] = existing->GetLocalSdp();
    result["CasDone"] = existing->GatheringDone();
    answer.GetResponse() = Json::Value(Json::objectValue);
    answer.GetResponse()["Message"] = result;
    answer.GetResponse()["Success"] = true;
    Deliver(answer);
    return;
  }
  auto parked = std::make_unique<SkiffenControl>(control.ToJson());
  parked->GetResponse() = Json::Value();
  parked->SetControlType(SkiffenControl::kResponse);
  // Read before parked is moved into the map. It identifies this very request later, when the slot
  // may hold a newer one for the same link.
  const uint64_t transaction = parked->GetTransactionId();
  std::unique_ptr<SkiffenControl> replaced;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    // Parked before CreateVlink is called, since the candidates may be reported before that call
    // returns. A report that found no entry would go out as a CasUpdate and leave this request
    // without its answer. For a new id the slot starts empty, so replaced is null.
    Pending& slot = pendingControls[linkId];
    replaced = std::move(slot.control);
    slot.control = std::move(parked);
    slot.tunnelId = tunnelId;
  }
  AnswerFailed(std::move(replaced), "Replaced by a later CreateLink");
  try {
    tunnel->CreateVlink(std::move(descriptors.link), std::move(descriptors.peer));
  } catch (const std::exception& e) {
    bool stillParked = false;
    {
      std::lock_guard<std::mutex> lock(mapsMutex);
      auto it = pendingControls.find(linkId);
      // Erased only if it is still this request's control: a report may have answered it, or a
      // later CreateLink for the same link may have taken the slot, and that one must keep
      // waiting.
      if (it != pendingControls.end() && it->second.control &&
          it->second.control->GetTransactionId() == transaction) {
        pendingControls.erase(it);
        stillParked = true;
      }
    }
    // Answered already by the candidate report: the dispatcher must not answer again.
    if (!stillParked) {
      SKIFFEN_LOG(spdlog::level::info, "skiffen::Skiffen::CreateLink", "Link {} not made: {}",
                  linkId, ReasonText(e));
      return;
    }
    // The control is out of the map and unanswered, so the failure is left to the caller.
    throw;
  }
}

// The first report for a link answers its parked CreateLink; later ones find no entry and go out
// as CasUpdate requests. Say L1 reports one candidate, then a second with done set: the controller
// gets a response with CasDone false, then a CasUpdate for L1 with CasDone true. An empty
// candidate text is logged and still sent.
void Skiffen::OnLocalCasUpdated(const std::string& linkId, const std::string& cas,
                                const std::string& fpr, bool done) {
  if (cas.empty()) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::Skiffen::OnLocalCasUpdated",
                "Link {}: this device found no address of its own to offer the peer", linkId);
  }
  Json::Value result;
  result["CAS"] = cas;
  result["FPR"] = fpr;
  result["CasDone"] = done;
  std::unique_ptr<SkiffenControl> control;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    auto it = pendingControls.find(linkId);
    if (it != pendingControls.end()) {
      control = std::move(it->second.control);
      pendingControls.erase(it);
    }
  }
  if (control) {
    Json::Value& response = control->GetResponse();
    response = Json::Value(Json::objectValue);
    response["Message"] = result;
    response["Success"] = true;
  } else {
    control = std::make_unique<SkiffenControl>();
    Json::Value request = result;
    request["Command"] = "CasUpdate";
    request["LinkId"] = linkId;
    control->GetRequest() = request;
  }
  Deliver(*control);
}

void Skiffen::InjectFrame(const Json::Value& request) {
  // The temporary shared reference lasts until the end of the statement, so the tunnel cannot be
  // destroyed during the call.
  FindTunnel(request["TunnelId"].asString())->InjectFrame(request["Data"].asString());
}

void Skiffen::QueryLinkStats(const Json::Value& request, Json::Value& message) {
  message = Json::Value(Json::arrayValue);
  // Takes no engine lock itself, so it serves both paths below: under tunnelsMutex for all
  // tunnels, and without it for named ones.
  auto fill = [](BasicTunnel& tunnel, Json::Value& entry) {
    entry["TunnelId"] = tunnel.Id();
    entry["Links"] = Json::Value(Json::arrayValue);
    for (const auto& id : tunnel.LinkIds()) {
      Json::Value stats(Json::objectValue);
      tunnel.QueryLinkStats(id, stats);
      entry["Links"].append(stats);
    }
  };
  const Json::Value& ids = request["TunnelIds"];
  // An absent TunnelIds means all tunnels, whereas an empty array gives an empty answer.
  if (ids.isNull()) {
    std::lock_guard<std::mutex> lock(tunnelsMutex);
    for (auto& tunnel : tunnels) {
      Json::Value entry;
      fill(*tunnel, entry);
      message.append(entry);
    }
    return;
  }
  if (!ids.isArray()) throw SKIFFEN_EXCEPTION_NOERR("TunnelIds is not an array");
  for (const auto& id : ids) {
    // The lock is not held here because FindTunnel takes it. One unknown id throws and ends the
    // whole query, including the tunnels already gathered.
    std::shared_ptr<BasicTunnel> tunnel = FindTunnel(id.asString());
    Json::Value entry;
    fill(*tunnel, entry);
    message.append(entry);
  }
}

// An unknown id is no error: it is logged, and the controls parked for it are still answered. An
// empty id is refused, since parked controls of tests carry an empty tunnelId and would match it.
void Skiffen::RemoveTunnel(const Json::Value& request) {
  const std::string id = request["TunnelId"].asString();
  if (id.empty()) throw SKIFFEN_EXCEPTION_NOERR("No Tunnel ID was specified");
  std::shared_ptr<BasicTunnel> gone;
  {
    std::lock_guard<std::mutex> lock(tunnelsMutex);
    for (auto it = tunnels.begin(); it != tunnels.end(); ++it) {
      if ((*it)->Id() != id) continue;
      // This reference keeps the tunnel alive past the erase, so its shutdown and destruction
      // happen after tunnelsMutex is released.
      gone = *it;
      const std::string address = gone->Ip4Text();
      tunnelAddresses.erase(std::remove(tunnelAddresses.begin(), tunnelAddresses.end(), address),
                            tunnelAddresses.end());
      tunnels.erase(it);
      for (auto& t : tunnels) t->SetTunnelAddresses(tunnelAddresses);
      // The erase made the iterator invalid, so the loop must end here.
      break;
    }
  }
  if (gone) {
    gone->Shutdown();
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::Skiffen::RemoveTunnel",
                "Shutdown: Instance erased from collection {}", id);
  } else {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::Skiffen::RemoveTunnel",
                "RemoveTunnel: No such virtual network exists {}", id);
  }
  std::vector<std::unique_ptr<SkiffenControl>> orphans;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    for (auto it = pendingControls.begin(); it != pendingControls.end();) {
      if (it->second.tunnelId == id) {
        orphans.push_back(std::move(it->second.control));
        // The iterator moves on before its element goes, because erase on this map returns no next
        // iterator and the erased one may not be used again.
        pendingControls.erase(it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& control : orphans) AnswerFailed(std::move(control), "Tunnel removed");
  // Removing a tunnel ends the running TURN tests too, whichever tunnel was named.
  StopTests();
}

// Returns before the link is gone: the removal runs on its own thread, and RemovalsRunning tells
// whether some are still at work. An unknown tunnel is passed over, but a CreateLink parked for
// the link is answered either way.
void Skiffen::RemoveLink(const Json::Value& request) {
  const std::string tunnelId = request["TunnelId"].asString();
  const std::string linkId = request["LinkId"].asString();
  if (tunnelId.empty() || linkId.empty())
    throw SKIFFEN_EXCEPTION_NOERR("Required identifier not specified");
  std::shared_ptr<BasicTunnel> tunnel;
  {
    std::lock_guard<std::mutex> lock(tunnelsMutex);
    for (auto& t : tunnels) {
      if (t->Id() == tunnelId) tunnel = t;
    }
  }
  if (tunnel) {
    // Shared by the thread and the removers entry, so the flag stays valid whichever of the two
    // lets go first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread remover([tunnel, linkId, done]() mutable {
      tunnel->RemoveLink(linkId);
      // Done means only the return is left: the tunnel may go with its last holder here,
      // and whoever joins a done thread must not wait for that.
      tunnel.reset();
      done->store(true);
    });
    KeepRemover(std::move(remover), std::move(done));
  }
  std::unique_ptr<SkiffenControl> orphan;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    auto it = pendingControls.find(linkId);
    if (it != pendingControls.end()) {
      orphan = std::move(it->second.control);
      pendingControls.erase(it);
    }
  }
  AnswerFailed(std::move(orphan), "Link removed");
}

void Skiffen::SendData(const Json::Value& request) {
  // Checked first because asString would quietly turn a number such as 5 into the text "5" and
  // send that.
  if (!request["Data"].isString())
    throw SKIFFEN_EXCEPTION_NOERR("Icc data is not represented as a string");
  FindTunnel(request["TunnelId"].asString())
      ->SendData(request["LinkId"].asString(), request["Data"].asString());
}

void Skiffen::UpdateStaticRoute(const Json::Value& request) {
  auto tunnel = FindTunnel(request["TunnelId"].asString());
  // Sent with the routes by a device that serves ranges; absent, the served ranges stay.
  if (request.isMember("ServedRanges")) tunnel->SetServedRanges(request["ServedRanges"]);
  tunnel->UpdateStaticRoute(request["RouteTable"]);
}

void Skiffen::BlockLink(const Json::Value& request) {
  std::shared_ptr<BasicTunnel> tunnel = FindTunnel(request["TunnelId"].asString());
  // A missing Block reads as false.
  tunnel->BlockLink(request["LinkId"].asString(), request["Block"].asBool());
}

void Skiffen::UpdateRules(const Json::Value& request) {
  std::shared_ptr<BasicTunnel> tunnel = FindTunnel(request["TunnelId"].asString());
  tunnel->Peers().UpdateRules(request["LinkId"].asString(), request);
}

void Skiffen::UpdateMetadata(const Json::Value& request) { Tunables::Update(request); }

// Parks the control, starts the test and returns; OnTestDone answers later. The same TestId again
// replaces the earlier run: its control is answered with an error and its test is stopped on
// another thread. A test that fails to start is answered here.
void Skiffen::TurnTest(const Json::Value& request, SkiffenControl& control) {
  const TurnDescriptor turn = TurnDescriptor::FromJson(request["turn"]);
  const Json::Value& test = request["Test"];
  PerfTestParams params;
  // Figures missing from the request read as 0.
  params.LatencyIgnore = static_cast<uint32_t>(test["LatencyIgnore"].asInt());
  params.LatencyLoop = static_cast<uint32_t>(test["LatencyLoop"].asInt());
  params.LatencySize = static_cast<uint32_t>(test["LatencySize"].asInt());
  params.ThroughputIgnore = static_cast<uint32_t>(test["ThroughputIgnore"].asInt());
  params.ThroughputLoop = static_cast<uint32_t>(test["ThroughputLoop"].asInt());
  params.ThroughputSize = static_cast<uint32_t>(test["ThroughputSize"].asInt());
  const std::string id = request["TestId"].asString();
  auto parked = std::make_unique<SkiffenControl>(control.ToJson());
  parked->GetResponse() = Json::Value();
  parked->SetControlType(SkiffenControl::kResponse);

  std::vector<std::string> excluded;
  {
    std::lock_guard<std::mutex> lock(tunnelsMutex);
    // Copied under tunnelsMutex and released before mapsMutex is taken, so the two locks are not
    // nested here.
    excluded = tunnelAddresses;
  }

  std::unique_ptr<SkiffenControl> replaced;
  std::shared_ptr<BaseTest> replacedTest;
  std::shared_ptr<BaseTest> started;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    // Counts from 1, which leaves 0 free for "not a TurnTest" in Pending and "whichever test runs"
    // in OnTestDone.
    const uint64_t serial = ++testSerial;
    // The namespace is spelled out because inside this method the plain name TurnTest means the
    // method, not the class.
    auto test = std::make_shared<skiffen::TurnTest>(
        id, turn, params,
        [this, serial](const std::string& testId, bool ok, const PerfTestResults& results) {
          // The serial tells runs with the same id apart. If run 4 is replaced by run 5, a late
          // report of run 4 carries 4, finds 5 in both maps and changes nothing.
          OnTestDone(testId, ok, results, serial);
        });
    test->SetExcludedAddresses(std::move(excluded));
    started = test;
    Pending& slot = pendingControls[id];
    replaced = std::move(slot.control);
    slot.control = std::move(parked);
    // The slot may have been left by another command under the same key; with an old tunnelId,
    // RemoveTunnel would answer this test's control.
    slot.tunnelId.clear();
    slot.testSerial = serial;
    RunningTest& running = tests[id];
    replacedTest = std::move(running.test);
    running = RunningTest{serial, started};
    // Started under the lock: a cancel cannot come between the entry and the start.
    try {
      // Since mapsMutex is held, run must not call the report on this thread: OnTestDone would
      // lock the same mutex again. A report from the test's own threads simply waits until the
      // entries are complete.
      started->run();
    } catch (const std::exception& e) {
      failure = ReasonText(e);
      // parked was emptied when it moved into the slot, so being filled again is what marks a
      // failed start below. It is taken back before the erase, which makes slot invalid. The
      // failed test itself lives on in started until the method returns, outside the lock.
      parked = std::move(slot.control);
      pendingControls.erase(id);
      tests.erase(id);
    }
  }
  if (replaced) {
    PerfTestResults results;
    results.error = "Replaced by a later TurnTest";
    AnswerTest(std::move(replaced), false, results);
  }
  if (replacedTest) StopTestLater(std::move(replacedTest));
  if (parked) {
    // The test did not start: answered here, so the dispatcher sends no second answer.
    PerfTestResults results;
    results.error = failure;
    AnswerTest(std::move(parked), false, results);
  }
}

void Skiffen::CancelTurnTest(const Json::Value& request) {
  const std::string id = request["TestId"].asString();
  PerfTestResults results;
  results.error = "cancel";
  // Passes no serial, so it ends whichever run has this id. With an unknown id neither map matches
  // and no answer is sent.
  OnTestDone(id, false, results);
}

// Takes the control and the test out of their maps in one locked step, so of a report and a cancel
// that come together the first answers and the second finds nothing.
void Skiffen::OnTestDone(const std::string& testId, bool success, const PerfTestResults& results,
                         uint64_t serial) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::Skiffen::OnTestDone", "OnTestDone {} {}", testId,
              success);
  std::unique_ptr<SkiffenControl> control;
  std::shared_ptr<BaseTest> done;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    auto it = pendingControls.find(testId);
    // A testSerial of 0 marks a control of CreateLink or NatTest stored under the same key, which
    // a test's report must not answer.
    if (it != pendingControls.end() && it->second.control && it->second.testSerial != 0 &&
        (serial == 0 || it->second.testSerial == serial)) {
      control = std::move(it->second.control);
      pendingControls.erase(it);
    }
    auto test = tests.find(testId);
    // Looked up apart from the control because either can be missing: StopTests empties tests
    // first, and the reports it causes still find their controls.
    if (test != tests.end() && (serial == 0 || test->second.serial == serial)) {
      done = std::move(test->second.test);
      tests.erase(test);
    }
  }
  if (done) StopTestLater(std::move(done));
  // Delivered outside the lock, like every deferred answer of the engine.
  AnswerTest(std::move(control), success, results);
}

void Skiffen::AnswerTest(std::unique_ptr<SkiffenControl> control, bool success,
                         const PerfTestResults& results) {
  if (!control) return;
  Json::Value& response = control->GetResponse();
  response = Json::Value(Json::objectValue);
  response["Success"] = success;
  // The reference points into the response, so filling message below completes the answer in
  // place.
  Json::Value& message = response["Message"];
  if (success) {
    Json::Value& throughput = message["throughput"];
    throughput["Time"] = Json::UInt64(results.throughputTime);
    throughput["NetTime"] = Json::UInt64(results.throughputNetTime);
    throughput["Error"] = Json::UInt(results.throughputErrors);
    Json::Value& latency = message["latency"];
    latency["avgMs"] = Json::UInt64(results.latencyAvgMs);
    latency["minMs"] = Json::UInt64(results.latencyMinMs);
    latency["maxMs"] = Json::UInt64(results.latencyMaxMs);
    latency["p50Ms"] = Json::UInt64(results.latencyP50Ms);
    latency["p90Ms"] = Json::UInt64(results.latencyP90Ms);
    latency["p95Ms"] = Json::UInt64(results.latencyP95Ms);
    latency["p99Ms"] = Json::UInt64(results.latencyP99Ms);
    latency["p999Ms"] = Json::UInt64(results.latencyP999Ms);
    latency["jitter"] = results.jitter;
    latency["Error"] = Json::UInt(results.latencyErrors);
  } else {
    message["Error"] = results.error;
  }
  Deliver(*control);
}

// The thread takes over the reference and drops it before setting the flag. If it was the last
// one, the test is destroyed there, and a join after the flag does not wait for that.
void Skiffen::StopTestLater(std::shared_ptr<BaseTest> test) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread stopper([test = std::move(test), done]() mutable {
    test->stop();
    test.reset();
    done->store(true);
  });
  KeepRemover(std::move(stopper), std::move(done));
}

void Skiffen::KeepRemover(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
  // Those that ended are joined first: an ended thread keeps its stack (8 MiB of address
  // space, some of it resident) until it is joined, and links and tests come and go many
  // times between two maintenance rounds.
  JoinRemovers(false);
  std::lock_guard<std::mutex> lock(removersMutex);
  removers.emplace_back(std::move(thread), std::move(done));
}

void Skiffen::StopTests() {
  absl::flat_hash_map<std::string, RunningTest> running;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    // Emptied under the lock, but the tests are ended without it, since their reports go through
    // OnTestDone, which takes mapsMutex. With the map empty those reports also start no further
    // stopping threads.
    running.swap(tests);
  }
  // Each test still running reports "stopped" from stop, which answers its control. All end
  // first: closing one test's links can take seconds (a relay that does not answer), and a
  // test still waiting for its stop would meanwhile end, and report, on its own.
  for (auto& entry : running) entry.second.test->halt();
  for (auto& entry : running) entry.second.test->stop();
}

void Skiffen::UpdateLinkRoutes(const Json::Value& request) {
  std::shared_ptr<BasicTunnel> tunnel = FindTunnel(request["TunnelId"].asString());
  tunnel->Peers().UpdateLinkRoutes(request["LinkId"].asString(), request["RouteTable"]);
}

void Skiffen::UpdateGwInterface(const Json::Value& request) {
  std::shared_ptr<BasicTunnel> tunnel = FindTunnel(request["TunnelId"].asString());
  const bool natDisabled = request["natDisabled"].asBool();
  // The adapter signals failure by returning false; it becomes an exception here so that the
  // command fails like the others.
  if (!tunnel->Adapter().UpdateGwInterface(request["interfaceName"].asString(), natDisabled)) {
    throw SKIFFEN_EXCEPTION_NOERR("UpdateGwInterface failed");
  }
}

void Skiffen::SetDnsMapping(const Json::Value& request) {
  FindTunnel(request["TunnelId"].asString())->SetDnsMapping(request);
}

void Skiffen::SetDnsAddress(const Json::Value& request) {
  // All three values are read before the lock and the loop, so one that cannot be converted throws
  // before a single tunnel has changed. The setting reaches the tunnels that exist now.
  const uint16_t port = static_cast<uint16_t>(request["port"].asUInt());
  const uint16_t fakePort = static_cast<uint16_t>(request["fakePort"].asUInt());
  const uint32_t address = stringToIp(request["address"].asString());
  std::lock_guard<std::mutex> lock(tunnelsMutex);
  for (auto& tunnel : tunnels) tunnel->SetDnsAddress(port, fakePort, address);
}

// Every tunnel gets the same parsed list. An absent Addresses counts as an empty list, which is
// still handed on; another type than an array is refused.
void Skiffen::SetNamedDestinations(const Json::Value& request) {
  const Json::Value& texts = request["Addresses"];
  if (!texts.isNull() && !texts.isArray()) {
    throw SKIFFEN_EXCEPTION_NOERR("SetNamedDestinations: Addresses is not an array");
  }
  // Read before any tunnel's lock; texts that are no address are passed over.
  std::vector<std::vector<uint8_t>> addresses;
  addresses.reserve(std::min<size_t>(texts.size(), RouteRequestGate::kDeviceMemory));
  for (const Json::Value& text : texts) {
    // Counts accepted addresses, not texts read, so entries that are skipped use up none of the
    // limit.
    if (addresses.size() >= RouteRequestGate::kDeviceMemory) break;
    if (!text.isString()) continue;
    uint8_t bytes[16];
    const std::string address = text.asString();
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
      addresses.emplace_back(bytes, bytes + 4);
    } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
      addresses.emplace_back(bytes, bytes + 16);
    }
  }
  std::lock_guard<std::mutex> lock(tunnelsMutex);
  for (auto& tunnel : tunnels) {
    const size_t taken = tunnel->NameDevices(addresses);
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::Skiffen::SetNamedDestinations",
                "Tunnel {}: {} device addresses of the organisation named", tunnel->Id(), taken);
  }
}

void Skiffen::RemoveDnsMapping(const Json::Value& request) {
  FindTunnel(request["TunnelId"].asString())->RemoveDnsMapping(request);
}

void Skiffen::GetDnsMapping(Json::Value& message) {
  message = Json::Value(Json::arrayValue);
  std::lock_guard<std::mutex> lock(tunnelsMutex);
  for (auto& tunnel : tunnels) {
    Json::Value entry;
    entry["TunnelId"] = tunnel->Id();
    // Set to an array first, so the tunnel's mappings are filled into an array from the start.
    // With no tunnels the whole answer is an empty array.
    entry["Map"] = Json::Value(Json::arrayValue);
    tunnel->Peers().DnsMappingToJson(entry["Map"]);
    message.append(entry);
  }
}

void Skiffen::ClearDnsMapping() {
  std::lock_guard<std::mutex> lock(tunnelsMutex);
  for (auto& tunnel : tunnels) tunnel->Peers().ClearDnsMapping();
}

// The answer comes through OnNatResult. The tunnel is looked up before anything is parked, so an
// unknown TunnelId throws and leaves no entry behind; an empty one excludes no address.
void Skiffen::NatTest(const Json::Value& request, SkiffenControl& control) {
  const std::string testId = request["TestId"].asString();
  const std::string tunnelId = request["TunnelId"].asString();
  // The tunnel's own address is no way to the internet: it is left out of the check.
  const std::string excluded = tunnelId.empty() ? std::string() : FindTunnel(tunnelId)->Ip4Text();
  auto parked = std::make_unique<SkiffenControl>(control.ToJson());
  parked->GetResponse() = Json::Value();
  parked->SetControlType(SkiffenControl::kResponse);
  std::unique_ptr<SkiffenControl> replaced;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    Pending& slot = pendingControls[testId];
    replaced = std::move(slot.control);
    slot.control = std::move(parked);
  }
  AnswerFailed(std::move(replaced), "Replaced by a later NatTest");
  try {
    // Called after the control is parked and with the lock released, because the result's slot
    // needs both the entry and mapsMutex.
    natChecker.CheckNat(testId, excluded, request["RelayServer"].asString());
  } catch (const std::exception&) {
    // Not parked any longer: the dispatcher answers the failure itself.
    std::lock_guard<std::mutex> lock(mapsMutex);
    pendingControls.erase(testId);
    throw;
  }
}

void Skiffen::OnNatResult(const std::string& testId, const std::vector<NatResult>& results) {
  std::unique_ptr<SkiffenControl> control;
  {
    std::lock_guard<std::mutex> lock(mapsMutex);
    auto it = pendingControls.find(testId);
    // Without an entry the control was already answered or dropped, so the result is discarded.
    if (it == pendingControls.end() || !it->second.control) return;
    control = std::move(it->second.control);
    pendingControls.erase(it);
  }
  // Answered outside the lock: the controller link may call back into the engine.
  Json::Value& response = control->GetResponse();
  response = Json::Value(Json::objectValue);
  // A check that brought no results is a failure, and its answer carries no Message.
  response["Success"] = !results.empty();
  if (!results.empty()) response["Message"] = nat::ResultsJson(results);
  Deliver(*control);
}

// Type and Code are one byte each in an ICMP header, hence the narrowing. An unknown tunnel throws
// from FindTunnel.
void Skiffen::InjectIcmpResponse(const Json::Value& request) {
  FindTunnel(request["TunnelId"].asString())
      ->InjectIcmpResponse(request["Data"].asString(),
                           static_cast<uint8_t>(request["Type"].asUInt()),
                           static_cast<uint8_t>(request["Code"].asUInt()));
}

}  // namespace skiffen
