// The Core module's status and device queries: status, devices, relay locations, link
// information, rules and posture.
#include <chrono>
#include <cstdint>
#include <limits>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/service_health.h"
#include "session/core_module.h"
#include "session/link_statistics.h"

namespace core {

namespace {

// Null and an empty object or array count as no location; a scalar does not, not even an empty
// string. handleServerRelayLocationResponse puts null into the cache for a failed lookup, and this
// check turns such an entry into a false answer.
bool isEmptyLocation(const Json::Value& value) {
  return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

}  // namespace

// A part missing from the result is either of no interest now or not known yet, so callers must
// not read absence as down. While logged out only the controller can appear: DNS is skipped along
// with push and tunnel. An entry carries "up" in every case, which handleStatusRequest relies on.
Json::Value CoreModule::healthParts(bool loggedIn) {
  Json::Value parts(Json::objectValue);
  const ServiceHealth::Part all[] = {ServiceHealth::Part::Controller, ServiceHealth::Part::Push,
                                     ServiceHealth::Part::Tunnel, ServiceHealth::Part::Dns};
  for (const ServiceHealth::Part part : all) {
    // Push and tunnel belong to a session; the controller matters also for a login.
    if (part != ServiceHealth::Part::Controller && !loggedIn) continue;
    const ServiceHealth::State state = ServiceHealth::get(part);
    if (!state.known) continue;
    Json::Value entry(Json::objectValue);
    entry["up"] = state.up;
    if (state.trying) entry["trying"] = true;
    // A part that is down but still trying shows "trying" in place of a reason, so the two fields
    // exclude each other.
    if (!state.up && !state.trying) entry["reason"] = state.reason;
    entry["since"] = CoreUtils::timeToString(state.sinceMs / 1000);
    parts[ServiceHealth::name(part)] = entry;
  }
  return parts;
}

void CoreModule::handleStatusRequest(const CBTPtr& cbt) {
  Json::Value status(Json::objectValue);
  const Json::Value parts = healthParts(isLoggedIn());
  // Starts true, so a logged-in session with no known part reports "connected". A part that is
  // still trying has "up" false and is enough for "degraded".
  bool allUp = true;
  for (const auto& name : parts.getMemberNames()) allUp = allUp && parts[name]["up"].asBool();
  // "connected" only when the session works: logged in and no part known to be down.
  status["status"] = !isLoggedIn() ? "disconnected" : allUp ? "connected" : "degraded";
  if (!parts.empty()) status["parts"] = parts;
  // handleLoginResponse enters the logged-in state without setting loginTime_;
  // handleServerLoginChild fills it. The time can therefore still be empty here, and is then left
  // out.
  if (isLoggedIn() && !loginTime_.empty()) status["loginTime"] = loginTime_;
  status["loginState"] = stateName();
  if (keyLoginPending_) {
    // A key login not yet done: whether an attempt runs or waits, why the last one failed and
    // when the next one comes.
    Json::Value pending(Json::objectValue);
    // The running attempt is tested first, then a retry time set by scheduleLoginRetry. "next
    // start" is left for a failure that neither refuses the key nor is retried: after an answer of
    // 400, classifyLoginFailure sets neither flag, so the login stays pending with a retry time of
    // 0.
    pending["attempt"] = loginState_ == LoginState::LoginProgress ? "running"
                         : keyLoginRetryAtMs_ != 0                ? "waiting"
                                                                  : "next start";
    if (!keyLoginFailure_.empty()) pending["lastFailure"] = keyLoginFailure_;
    if (keyLoginRetryAtMs_ != 0) {
      // The retry time is kept in epoch milliseconds while timeToString is given seconds, so 90500
      // becomes 90.
      pending["nextAttempt"] = CoreUtils::timeToString(keyLoginRetryAtMs_ / 1000);
    }
    status["keyLogin"] = pending;
  }
  status["launchTime"] = launchTime_;
  if (!lastRestartTime_.empty()) {
    Json::Value restart(Json::objectValue);
    restart["time"] = lastRestartTime_;
    restart["cause"] = lastRestartCause_;
    status["lastRestart"] = restart;
  }
  status["sleepDone"] = sleepDone_;
  status["wakeUpRequired"] = wakeUpRequired_;
  status["isAwake"] = isAwake_;
  // The query itself succeeds in any login state; being logged out shows only in the fields.
  cbt->setResponse(status, true);
  completeCBT(cbt);
}

void CoreModule::handleDevicesRequest(const CBTPtr& cbt) {
  if (!isLoggedIn()) {
    answerText(cbt, "401", false);
    return;
  }
  sendLinkedCBT(cbt, ModuleType::Server, server_action::kRequestAvailableDevices,
                cbt->getRequest().getParams());
}

// Answers from the private-address check or the cache where it can, and asks the Server module
// otherwise. A missing or non-string "ip" becomes an empty string and still goes through the cache
// lookup and on to the server.
void CoreModule::handleRelayLocationRequest(const CBTPtr& cbt) {
  const Json::Value& ipValue = cbt->getRequest().getParams()["ip"];
  const std::string ip = ipValue.isString() ? ipValue.asString() : "";
  if (CoreUtils::isIpv4(ip) && CoreUtils::isPrivateIp(ip)) {
    // A relay on a private network has no public location: nothing went wrong. Said once per
    // address, since every link through that relay asks again.
    if (privateRelaysSeen_.size() < kPrivateRelaysRemembered &&
        privateRelaysSeen_.insert(ip).second) {
      log(log_level::kDebug, "handleRelayLocationRequest - private address, no location:", ip);
    }
    answer(cbt, false);
    return;
  }
  // Ages are counted in milliseconds of steadyMs(), so the default of 86400000 is 24 hours.
  // handleServerRelayLocationResponse stamps entries with the same clock; the two must stay on one
  // clock for the ages to mean anything.
  const auto maxAge = static_cast<std::uint64_t>(
      Configuration::getInstance().integer(config::kCore, config::kRelayLocationAgedData, 86400000,
                                           0, std::numeric_limits<std::int64_t>::max()));
  Json::Value location;
  switch (
      relayLocationCache_.lookup(ip, static_cast<std::uint64_t>(steadyMs()), maxAge, location)) {
    case RelayLocationCache::Lookup::Valid:
      log(log_level::kDebug, "handleRelayLocationRequest - valid in cache", ip);
      cbt->setResponse(location, !isEmptyLocation(location));
      completeCBT(cbt);
      return;
    // An aged location is not used as a stopgap: it takes the same way to the server as a missing
    // one.
    case RelayLocationCache::Lookup::Aged:
      log(log_level::kDebug, "handleRelayLocationRequest - aged in cache", ip);
      break;
    case RelayLocationCache::Lookup::Missing:
      log(log_level::kDebug, "handleRelayLocationRequest - not in cache", ip);
      break;
  }
  // Only "ip" is passed on. handleServerRelayLocationResponse reads it back from this request as
  // the cache key, so it must be the same string the lookup above used. "LinkId" stays in the Core
  // request, where handleRelayLocationResponse finds it.
  Json::Value params(Json::objectValue);
  params["ip"] = ip;
  sendLinkedCBT(cbt, ModuleType::Server, server_action::kRequestRelayLocation, params);
}

void CoreModule::handleServerRelayLocationResponse(const CBTPtr& cbt) {
  const Json::Value& ipValue = cbt->getRequest().getParams()["ip"];
  const CBT::Response& response = *cbt->getResponse();
  // A failed lookup is put into the cache as well, as null, before the answer goes on to the
  // waiting request.
  relayLocationCache_.put(ipValue.isString() ? ipValue.asString() : "",
                          response.getStatus() ? response.getData() : Json::Value(),
                          static_cast<std::uint64_t>(steadyMs()));
  copyToParent(cbt);
}

// Serves two kinds of parent, told apart by the parent's action: a posture gets one "Location"
// merged in, while a link information answer gets the location written into the link that asked
// for it.
void CoreModule::handleRelayLocationResponse(const CBTPtr& cbt) {
  CBTPtr parent = detachParent(cbt);
  if (!parent) return;
  const CBT::Response& response = *cbt->getResponse();
  if (parent->getRequest().getAction() == core_action::kPosture) {
    if (response.getStatus()) {
      Json::Value merged(Json::objectValue);
      merged["Location"] = response.getData();
      parent->mergeResponseData(merged);
    }
    // A country that cannot be looked up leaves the posture without it: the facts stand.
    completeWhenDone(parent);
    return;
  }
  // This is a working copy of the answer built so far, including locations placed by earlier
  // lookups. The changes below reach the parent only through the setResponse at the end.
  Json::Value data = parent->hasResponse() ? parent->getResponse()->getData() : Json::Value();
  const Json::Value& linkId = cbt->getRequest().getParams()["LinkId"];
  if (data.isArray() || data.isObject()) {
    // The break leaves only the inner loop, so this flag stops the outer one. With the wanted link
    // in the second of three tunnels, the third is passed over.
    bool placed = false;
    for (auto& tunnel : data) {
      if (placed || !tunnel.isObject() || !tunnel["Links"].isArray()) continue;
      for (auto& link : tunnel["Links"]) {
        if (link["LinkId"] == linkId) {
          link["RelayLocation"] = response.getData();
          placed = true;
          break;
        }
      }
    }
  }
  parent->setResponse(data, true);
  completeWhenDone(parent);
}

void CoreModule::handleLinkInfoRequest(const CBTPtr& cbt) {
  askLinkManager(cbt, link_manager_action::kLinkStats);
}

// The statistics are set as the parent's response before any lookup is sent, because
// handleRelayLocationResponse reads them from there and adds each location. Lookups happen only
// when "location" is the string "enable"; a boolean true does not ask for them.
void CoreModule::handleLinkInfoStats(const CBTPtr& parent, const CBTPtr& answer) {
  parent->setResponse(*answer->getResponse());
  const Json::Value& location = parent->getRequest().getParams()["location"];
  const Json::Value& data = answer->getResponse()->getData();
  if (location.isString() && location.asString() == "enable" &&
      (data.isArray() || data.isObject())) {
    for (const auto& tunnel : data) {
      if (!tunnel.isObject() || !tunnel["Links"].isArray()) continue;
      for (const auto& link : tunnel["Links"]) {
        const std::string address = LinkStatistics::relayAddress(link);
        if (address.empty()) continue;
        Json::Value params(Json::objectValue);
        // The id travels with the lookup so that its answer finds the right link again; the
        // address would not do, since several links can share one relay.
        params["LinkId"] = link["LinkId"];
        params["ip"] = address;
        sendLinkedCBT(parent, ModuleType::Core, core_action::kRelayLocation, params);
      }
    }
  }
  completeWhenDone(parent);
}

void CoreModule::handleRulesRequest(const CBTPtr& cbt) {
  askLinkManager(cbt, link_manager_action::kListLinks);
}

// Sets a base answer first, then sends two linked requests whose handlers add their facts to it in
// whichever order they return. The base must exist before they are sent:
// handleLinkGetPostureResponse reads the parent's response without checking for one. A learnt
// external address leads to a third request, for the location.
void CoreModule::handlePostureRequest(const CBTPtr& cbt) {
  log(log_level::kDebug, "CoreModule::handleQueryPostureRequest", cbt->toString());
  if (!isLoggedIn()) {
    answer(cbt, false);
    return;
  }
  Json::Value posture(Json::objectValue);
  posture["time"] = CoreUtils::getCurrentTime();
  posture["OperatingSystem"] = CoreUtils::getOsType();
  cbt->setResponse(posture, true);
  sendLinkedCBT(cbt, ModuleType::LinkManager, link_manager_action::kPosture,
                Json::Value(Json::objectValue));
  sendLinkedCBT(cbt, ModuleType::Server, server_action::kGetExternalIp,
                Json::Value(Json::objectValue));
}

void CoreModule::handleLinkGetPostureResponse(const CBTPtr& cbt) {
  log(log_level::kDebug, "CoreModule::handleLinkGetPostureResponse", cbt->toString());
  CBTPtr parent = detachParent(cbt);
  if (!parent) return;
  const CBT::Response& response = *cbt->getResponse();
  if (response.getStatus()) {
    Json::Value facts(Json::objectValue);
    // A fact the answer lacks is still written, as null, so these four keys are present after a
    // successful answer. "Unknown" is copied only when it is there.
    for (const char* key : {"HasLock", "LockTime", "MainDiskEncrypted", "AntiVirus"}) {
      facts[key] = response.getData()[key];
    }
    if (response.getData().isMember("Unknown")) facts["Unknown"] = response.getData()["Unknown"];
    parent->mergeResponseData(facts);
  } else {
    // Keeps what has been gathered so far but marks the posture as failed, unlike a failed address
    // or location lookup, which leaves the status alone.
    parent->setResponse(parent->getResponse()->getData(), false);
  }
  completeWhenDone(parent);
}

void CoreModule::handleServerGetExternalIpResponse(const CBTPtr& cbt) {
  log(log_level::kDebug, "CoreModule::handleServerGetExternalIpResponse", cbt->toString());
  CBTPtr parent = detachParent(cbt);
  if (!parent) return;
  const CBT::Response& response = *cbt->getResponse();
  // Trimming makes an answer of blanks or a lone line break count as no address, and keeps stray
  // whitespace out of "ip" and out of the cache key.
  const std::string ip = CoreUtils::trim(response.getDataString());
  if (response.getStatus() && !ip.empty()) {
    Json::Value merged(Json::objectValue);
    merged["ip"] = ip;
    parent->mergeResponseData(merged);
    Json::Value params(Json::objectValue);
    params["ip"] = ip;
    // Linked to the posture request before completeWhenDone below, so that the posture waits for
    // this lookup too. No "LinkId" is needed, as the posture branch of handleRelayLocationResponse
    // does not read one.
    sendLinkedCBT(parent, ModuleType::Core, core_action::kRelayLocation, params);
  }
  // An external address that cannot be learnt (no way out to the address service) leaves the
  // posture without "ip" and "Location"; the device's own facts are the answer still.
  completeWhenDone(parent);
}

}  // namespace core
