// The LinkManager's TURN relays: the test schedule, the relay list from the controller, one
// engine test per relay, the ranking with the stored choice in "server.json", the report to
// the controller and the connection history, relay locations, and the NAT-type test.
#include <ctime>
#include <limits>

#include "linkmanager/link_manager.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/host_port.h"
#include "runtime/shared_preferences.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

// Each pair holds the field name in the engine's test request, then the name of the parameter it
// is read from in the configuration. So "ThroughputSize" carries the value of
// "ThroughputBufferSize".
const char* const kTurnTestKeys[][2] = {
    {"ThroughputSize", "ThroughputBufferSize"},    {"ThroughputLoop", "ThroughputLoopCount"},
    {"ThroughputIgnore", "ThroughputIgnoreCount"}, {"LatencySize", "LatencyBufferSize"},
    {"LatencyLoop", "LatencyLoopCount"},           {"LatencyIgnore", "LatencyIgnoreCount"}};

Json::Value testParamsSection() {
  // One that is no object reads as empty: every test parameter takes its default.
  const std::shared_ptr<const Json::Value> configuration = Configuration::getInstance().snapshot();
  // Returned by value: the caller's copy does not depend on the snapshot, which is released when
  // this function returns.
  return Configuration::sectionIn(Configuration::sectionIn(*configuration, config::kLinkManager),
                                  config::kTurnTestParams);
}

// The range passed starts at 1, so a value within it is unchanged by the cast to unsigned.
std::uint64_t expirationMs() {
  return static_cast<std::uint64_t>(Configuration::getInstance().integer(
      config::kTap, "TurnTestExpirationMilli", 90000, 1, std::numeric_limits<std::int64_t>::max()));
}

// isMember() may be called only on an object or null, hence the order of the checks. A member that
// is there but null counts as absent.
bool present(const Json::Value& params, const char* key) {
  return params.isObject() && params.isMember(key) && !params[key].isNull();
}

}  // namespace

void LinkManager::scheduleTurnTest() {
  const std::int64_t now = steadyMs();
  const double spacing = setting(config::kTurnSpeedTestTimerInterval, 3600);
  // With no earlier time noted the test is due at once. The comparison is strict: with a spacing
  // of 3600, exactly 3,600,000 ms since the last run is still too early and 3,600,001 ms is
  // enough.
  if (lastTurnTestMs_ && !(static_cast<double>(now - *lastTurnTestMs_) / 1000.0 > spacing)) return;
  if (tunnels_.empty() || !turnTestList_.empty()) return;
  // Noted only once a tunnel exists and no run is listed, so calls before that do not use up the
  // spacing. It is noted before the request is sent, so a failed or empty relay list also waits a
  // full spacing.
  lastTurnTestMs_ = now;
  turnTestList_.clear();
  turnTestIndex_ = 0;
  const double amount = setting(config::kTurnSpeedServerAmount, 4);
  // No relays asked for: the tests are off until the next spacing has passed.
  if (amount < 1) return;
  Json::Value params(Json::objectValue);
  // Capped while still a double, because converting a double beyond the range of an int is
  // undefined. The fraction is dropped: 2.7 asks for 2 relays.
  params["amount"] = static_cast<Json::Int>(amount > 1e6 ? 1e6 : amount);
  sendCBT(ModuleType::Server, server_action::kGetTurnRoutes, params);
}

void LinkManager::handleGetTurnRoutesResponse(const CBTPtr& cbt) {
  // The tunnels may have ended between the request and this answer.
  if (tunnels_.empty()) {
    log(log_level::kWarning, "handleGetTurnRoutesResponse no tunnel");
    return;
  }
  const CBT::Response& response = *cbt->getResponse();
  if (!response.getStatus()) {
    log(log_level::kInfo, "the relay list for the relay test was not received: no relay test now");
    log(log_level::kDebug, "handleGetTurnRoutesResponse failed", cbt->toString());
    return;
  }
  // Answered while a run is under way (a late answer of an earlier request): that run goes on.
  if (!turnTestList_.empty()) return;
  const Json::Value& relays = response.getData();
  Json::Value urls(Json::arrayValue);
  const std::vector<std::string> own = ownAddresses();
  std::size_t unusable = 0;
  if (relays.isArray()) {
    for (const Json::Value& relay : relays) {
      // JsonCpp raises an error when an array or a text is indexed by name, so such elements are
      // passed over before any field is read.
      if (!relay.isObject()) continue;
      TurnTestEntry entry;
      entry.relayId = relay["turnServerId"].asString();
      if (relay["turnServers"].isArray()) {
        for (const Json::Value& server : relay["turnServers"]) {
          if (!server.isObject()) continue;
          TurnServer read = TurnServer::fromControllerJson(server);
          // A relay at a loopback, multicast, broadcast, unspecified or own address is not
          // tested: the test would connect there.
          if (!usableServer(read.host, own)) {
            ++unusable;
            continue;
          }
          entry.servers.push_back(std::move(read));
          // The host is taken from the stored entry because `read` has been moved from.
          urls.append(entry.servers.back().host);
        }
      }
      // Nothing to test without a server: such an element is left out of the run.
      if (entry.servers.empty()) {
        log(log_level::kWarning, "handleGetTurnRoutesResponse relay without servers",
            entry.relayId);
        continue;
      }
      turnTestList_.push_back(std::move(entry));
    }
  }
  if (unusable > 0) {
    // pass() yields a value only when a line may be logged now, and that value is the number of
    // lists held back since the previous line.
    if (const auto held = badAnswers_.pass("test relay")) {
      log(log_level::kWarning, "the controller named", unusable,
          "relays to test at an address no relay can have: they are not tested" +
              (*held == 0
                   ? std::string()
                   : " (" + std::to_string(*held) + " more such lists since the last line)"));
    }
  }
  // The hosts of all usable servers are sent here, not only the first one of each relay, and
  // before the first test starts.
  for (const Json::Value& url : urls) {
    Json::Value params(Json::objectValue);
    params["url"] = url;
    sendCBT(ModuleType::Dns, dns_action::kRecordServerNames, params);
  }
  if (turnTestList_.empty()) {
    log(log_level::kDebug, "handleGetTurnRoutesResponse empty turn list", cbt->toString());
    return;
  }
  turnTestIndex_ = 0;
  runNextTurnTest();
  // The run's list may have ended already (an engine that answers at once); the addresses
  // are asked for those still listed.
  for (TurnTestEntry& entry : turnTestList_) {
    if (!entry.relayIpv4.empty()) continue;
    // Only the first server is resolved, the same one runNextTurnTest() has tested. The address is
    // kept in the entry because handleRelayLocationResponse() finds the entry by it.
    entry.relayIpv4 = CoreUtils::resolveHostIpv4(hostOfServer(entry.servers.front().host));
    if (entry.relayIpv4.empty()) continue;
    Json::Value params(Json::objectValue);
    params["ip"] = entry.relayIpv4;
    sendCBT(ModuleType::Core, core_action::kRelayLocation, params);
  }
}

// Sends the test of the entry at turnTestIndex_, or ends the run when the index has passed the
// last entry. Only one test is out at a time: handleTurnTestResponse() raises the index and calls
// this again. With three relays, indexes 0, 1 and 2 send a test and index 3 ends the run.
void LinkManager::runNextTurnTest() {
  if (turnTestIndex_ >= turnTestList_.size()) {
    // Ranking comes first because the report marks the relay that ranking put in
    // bestTurnServerId_. Both read the list, so it is cleared last.
    rankTurnServers();
    reportTurnTestResults();
    turnTestIndex_ = 0;
    turnTestList_.clear();
    return;
  }
  TurnTestEntry& entry = turnTestList_[turnTestIndex_];
  // The time is part of the id so that a late answer to an earlier test of the same relay does not
  // match this one. It is stored before the request is sent, as the engine may answer at once.
  entry.testId = entry.relayId + std::to_string(nowMs());
  Json::Value params(Json::objectValue);
  params["TestId"] = entry.testId;
  params["turn"] = entry.servers.front().toEngineJson();
  const Json::Value configured = testParamsSection();
  Json::Value& test = params["Test"];
  // `configured` is const, so a parameter that is not configured reads as null and is sent as
  // null.
  for (const auto& key : kTurnTestKeys) test[key[0]] = configured[key[1]];
  sendCBT(ModuleType::Tap, tap_action::kTurnTest, params);
}

// Records the outcome in the entry under test and goes on to the next one. An unreadable or failed
// result only leaves a reason in its entry, so one bad relay does not end the run.
void LinkManager::handleTurnTestResponse(const CBTPtr& cbt) {
  const CBT::Response& response = *cbt->getResponse();
  const std::string text = response.getDataString();
  log(log_level::kDebug, "handleTurnTestResponse", response.getStatus(), turnTestIndex_,
      turnTestList_.size());
  const std::string answeredId = cbt->getRequest().getParams()["TestId"].asString();
  // The answer is matched by the TestId of its own request. The index is checked first, since it
  // may lie past the end of an empty list.
  const bool current =
      turnTestIndex_ < turnTestList_.size() && turnTestList_[turnTestIndex_].testId == answeredId;
  if (!current) {
    // A cancelled test is answered with "cancel"; any other stray answer is worth a report.
    if (text.find("cancel") == std::string::npos) {
      sendErrorEvent("handleTurnTestResponse", log_level::kWarning,
                     "turnTestIdx " + std::to_string(turnTestIndex_) + " turnTestList.size() " +
                         std::to_string(turnTestList_.size()) + " cbt response: " + text);
    }
    // The answer of an earlier test (cancelled, or replaced) leaves a run under way alone.
    if (turnTestIndex_ >= turnTestList_.size()) {
      turnTestIndex_ = 0;
      turnTestList_.clear();
    }
    return;
  }
  TurnTestEntry& entry = turnTestList_[turnTestIndex_];
  Json::Value message;
  std::string error;
  // Parsing comes before the status check, so text that is not JSON ends here with the parser's
  // error, whether the test succeeded or failed.
  if (!CoreUtils::parseJson(text, message, error)) {
    sendErrorEvent("handleTurnTestResponse json", log_level::kError, text + " " + error);
    entry.reason = error;
  } else if (response.getStatus()) {
    try {
      TurnRanking::readResult(message, expirationMs(), entry);
    } catch (const std::exception& e) {
      entry.reason = skiffen::ReasonText(e);
      log(log_level::kWarning, "the relay test result of", entry.relayId,
          "could not be read:", entry.reason);
    }
  } else {
    // A missing "Error" member reads as an empty text and gets the general reason below.
    entry.reason = message.isObject() ? message["Error"].asString() : text;
    if (entry.reason.empty()) entry.reason = "TURN test failed";
  }
  // The index moves on before the next request goes out, so an answer given during that call meets
  // the right entry. After the last test the list is cleared in there, so `entry` must not be used
  // afterwards.
  ++turnTestIndex_;
  runNextTurnTest();
}

void LinkManager::rankTurnServers() {
  const TurnTestParams params = TurnTestParams::fromJson(testParamsSection());
  const TurnRanking::Result result = TurnRanking::rank(turnTestList_, params);
  for (std::size_t n = 0; n < turnTestList_.size(); ++n) {
    const TurnTestEntry& e = turnTestList_[n];
    // The figures stand in the order of the list, one optional for each entry. An empty one means
    // the relay got no figures, and its reason is logged instead.
    if (result.figures[n]) {
      const TurnFigures& f = *result.figures[n];
      log(log_level::kDebug, "Turn test results:", e.relayId, f.throughput, f.effectiveThroughput,
          e.throughputErrors, e.latencyAvg, f.effectiveLatency, e.latencyErrors);
    } else {
      log(log_level::kDebug, "Turn test results: error", e.relayId, e.reason, e.throughputErrors,
          e.latencyErrors);
    }
  }
  // Without preferences the choice is held in memory only.
  auto editor = preferences_ ? preferences_->edit() : nullptr;
  if (result.best == TurnRanking::Result::kNone) {
    bestTurnServerId_.clear();
    if (editor) {
      editor->remove(kBestTurnServerId);
      editor->commit();
    }
    return;
  }
  const std::string& id = turnTestList_[result.best].relayId;
  log(log_level::kInfo, "Turn test done:", id, result.bestThroughput, result.bestLatency);
  // Set before the links are reconnected, so that whatever reads the choice during the reconnect
  // finds the new one. The reconnect follows each run with a best relay, even when the same one
  // wins again.
  bestTurnServerId_ = id;
  reconnectAllLinks();
  if (editor) {
    editor->putString(kBestTurnServerId, id);
    // Stored across restarts: a time of the system clock, compared with it at the next start.
    editor->putInt64(kBestTurnServerTime, epochMs() / 1000);
    editor->commit();
  }
}

void LinkManager::reportTurnTestResults() {
  const TurnTestParams params = TurnTestParams::fromJson(testParamsSection());
  Json::Value results(Json::arrayValue);
  for (const TurnTestEntry& entry : turnTestList_) {
    results.append(TurnRanking::resultJson(entry, params, entry.relayId == bestTurnServerId_,
                                           nowMs(), newUuid()));
  }
  // The same array goes to the controller and to the connection history, and neither is sent an
  // empty one.
  if (results.empty()) return;
  sendCBT(ModuleType::Server, server_action::kSendTurnRoutesRes, results);
  sendTurnTestResults(results);
}

void LinkManager::handleRelayLocationResponse(const CBTPtr& cbt) {
  const CBT::Response& response = *cbt->getResponse();
  if (!response.getStatus()) return;
  const Json::Value& request = cbt->getRequest().getParams();
  const Json::Value& data = response.getData();
  if (!data.isObject()) return;
  const std::string city = data["cityName"].asString();
  const std::string country = data["countryName"].asString();
  // A request with both ids was made for a link. One without them came from the relay test and is
  // matched by its address; if the run has ended, the list is empty and the answer is dropped.
  if (!present(request, "TunnelId") || !present(request, "LinkId")) {
    const std::string ip = request.isObject() ? request["ip"].asString() : "";
    for (TurnTestEntry& entry : turnTestList_) {
      if (entry.relayIpv4 != ip) continue;
      entry.cityName = city;
      entry.countryName = country;
      break;
    }
    return;
  }
  Tunnel::LinkPtr link = findLink(request["TunnelId"].asString(), request["LinkId"].asString());
  if (!link) return;
  link->locationCity = city;
  link->locationCountry = country;
}

// The id and its time are removed in one edit, so no stored time is left without its relay. The
// choice in memory is cleared even without preferences.
void LinkManager::forgetBestRelay() {
  bestTurnServerId_.clear();
  if (!preferences_) return;
  auto editor = preferences_->edit();
  editor->remove(kBestTurnServerId);
  editor->remove(kBestTurnServerTime);
  editor->commit();
}

// Does nothing unless a run is listed. The engine's "cancel" answer then matches no entry, and
// handleTurnTestResponse() passes over it without an error event.
void LinkManager::cancelTurnTest() {
  if (turnTestIndex_ < turnTestList_.size()) {
    Json::Value params(Json::objectValue);
    params["TestId"] = turnTestList_[turnTestIndex_].testId;
    sendCBT(ModuleType::Tap, tap_action::kCancelTurnTest, params);
    turnTestList_.clear();
    turnTestIndex_ = 0;
    // Without a noted time, the next scheduleTurnTest() may start a new run without waiting for
    // the spacing.
    lastTurnTestMs_.reset();
  }
}

void LinkManager::handleNatTestRequest(const CBTPtr& cbt) {
  Json::Value params(Json::objectValue);
  // With no tunnel the id is left out and the test is still requested.
  if (TunnelPtr tunnel = firstTunnel()) params["TunnelId"] = tunnel->id;
  params["RelayServer"] =
      Configuration::getInstance().text(config::kLinkManager, config::kNatTestRelayServer, "");
  sendLinkedCBT(cbt, ModuleType::Tap, tap_action::kNatTest, params);
}

}  // namespace core
