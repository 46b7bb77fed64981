// The Core module's set-up after a login or wake: metadata, host name, topology, tunnel, DNS,
// and the proxy configuration.
#include "controller/push_message.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/logger_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/actions/version_updater_actions.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/configuration_restart.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/status_log.h"
#include "runtime/sys_exception.h"
#include "session/core_module.h"

namespace core {

// Each good answer of the Server module leads to the next request: a topology answer asks for the
// tunnel, and the tunnel's answer asks for the DNS and the proxy configuration. A step with a
// parent CBT links its next request to that parent before completeWhenDone runs; without a parent
// the same requests go out unlinked. Metadata takes a path of its own: it updates the
// configuration and may restart the service, though not during a login, logout or suspend. Proxy
// pushes reuse the proxy request, and those arriving during one are merged into a single further
// request.
void CoreModule::requestMetadata(const CBTPtr& parent) {
  if (parent) {
    sendLinkedCBT(parent, ModuleType::Server, server_action::kGetMetadata,
                  Json::Value(Json::objectValue));
  } else {
    sendCBT(ModuleType::Server, server_action::kGetMetadata, Json::Value(Json::objectValue));
  }
}

// A failed answer changes no setting and is not recorded on the parent, so it does not by itself
// fail the login.
void CoreModule::handleMetadataResponse(const CBTPtr& cbt) {
  CBTPtr parent = detachParent(cbt);
  if (cbt->getResponse()->getStatus()) {
    Configuration& configuration = Configuration::getInstance();
    // Modules take the new settings on from here (each reads them where it uses them, or is
    // told of the change); those read only at a module's start need a restart.
    configuration.update(cbt->getResponse()->getData());
    // The comparison is with startSettings_, not with the previous answer, and the result replaces
    // the list left by an earlier one.
    restartFor_ =
        changedStartOnlySettings(startSettings_ ? *startSettings_ : Json::Value(Json::objectValue),
                                 *configuration.snapshot());
    // A login's set-up goes on after this answer: the restart waits for its end.
    if (parent) restartWaitsFor_ = parent;
    sendCBT(ModuleType::Logger, logger_action::kConfigure, Json::Value(Json::objectValue));
    sendCBT(ModuleType::Tap, tap_action::kUpdateMetadata,
            Configuration::sectionIn(*configuration.snapshot(), config::kTap));
    // Runs before completeWhenDone(parent), so a parent still in progress makes this call merely
    // schedule a later check.
    restartIfDue();
  }
  completeWhenDone(parent);
}

// restartCheckScheduled_ keeps a single delayed check under way; while it is set, further calls
// return at once.
void CoreModule::restartIfDue() {
  if (restartFor_.empty() || restartCheckScheduled_) return;
  // A parent that no longer exists locks to null and counts as finished, so it cannot hold the
  // restart back.
  const CBTPtr waitsFor = restartWaitsFor_.lock();
  // Not in the middle of a login, a logout or a suspend: the restart comes after them.
  if (loginState_ == LoginState::LoginProgress || loginState_ == LoginState::LogoutProgress ||
      !isAwake_ || (waitsFor && !waitsFor->isCompleted())) {
    restartCheckScheduled_ = true;
    sendCBTDelayed(ModuleType::Core, core_action::kSettingsRestart, Json::Value(Json::objectValue),
                   kRestartCheckMs);
    return;
  }
  std::string names;
  for (const std::string& name : restartFor_) names += (names.empty() ? "" : ", ") + name;
  const auto effective = Configuration::getInstance().snapshot();
  const std::string digest = SettingsRestart::digest(*effective);
  // Values already refused return silently, so the warning below is logged once for them; other
  // values give another digest and are tried.
  if (digest == restartRefused_) return;
  // The settings with their new values: the journal's notice, the unit's status while it
  // restarts and --status afterwards say them.
  const std::string cause = SettingsRestart::describeChanges(
      startSettings_ ? *startSettings_ : Json::Value(Json::objectValue), *effective);
  // The record of restarts lives in a file because this process's memory does not survive the
  // restart it has to count.
  if (!SettingsRestart::allow(digest, static_cast<std::int64_t>(std::time(nullptr)),
                              SettingsRestart::kStateFileName, cause)) {
    restartRefused_ = digest;
    log(log_level::kWarning,
        "settings changed by the organisation wait for a restart of the service:", names,
        "(within the last", std::to_string(SettingsRestart::kLoopWindow.count() / 60),
        "minutes a restart for these values did not bring them into force, or",
        std::to_string(SettingsRestart::kMostInWindow),
        "restarts were made for values that keep changing, or the state folder cannot be "
        "written: is config.json saved?)");
    return;
  }
  const std::string& said = cause.empty() ? names : cause;
  StatusLog::notice(
      "Restarting the service: settings changed by the organisation take effect only at start: "
      "{}",
      said);
  if (!SettingsRestart::request(said)) {
    log(log_level::kInfo, "no restart: the service stops, or runs without its process entry");
  }
  // Cleared even when request() returned false: the next attempt needs another metadata answer
  // that fills the list again.
  restartFor_.clear();
}

// A failed answer sends nothing to the updater. In a good one, anything but a boolean true, such
// as a missing value or the text "true", sends enable as false.
void CoreModule::handleFqdnResponse(const CBTPtr& cbt) {
  if (!cbt->getResponse()->getStatus()) return;
  const Json::Value& autoUpdate = cbt->getResponse()->getData()["autoUpdate"];
  Json::Value params(Json::objectValue);
  params["enable"] = autoUpdate.isBool() && autoUpdate.asBool();
  sendCBT(ModuleType::VersionUpdater, version_updater_action::kEnable, params);
}

void CoreModule::handleTopologyResponse(const CBTPtr& cbt) {
  CBTPtr parent = detachParent(cbt);
  const CBT::Response& response = *cbt->getResponse();
  topologyRequested_ = response.getStatus();
  Json::Value topology = response.getData();
  // Adding a named member to a JSON array or string would throw, so such an answer is replaced by
  // an empty object.
  if (!topology.isObject()) topology = Json::Value(Json::objectValue);
  // This travels in the tunnel request's parameters, from which handleCreateTunnelResponse copies
  // it on to the DNS request.
  topology["dnsServerAddress"] =
      Configuration::getInstance().text(config::kDns, config::kDnsServerAddress, "100.100.100.101");
  if (parent) {
    if (response.getStatus()) {
      sendLinkedCBT(parent, ModuleType::LinkManager, link_manager_action::kCreateTunnel, topology);
    } else if (response.getDataString() == "410" || !parent->hasResponse() ||
               parent->getResponse()->getStatus()) {
      // The first failure stays: with "503" on the parent, a later "500" is dropped, but "410"
      // replaces whatever is there. A wake presets its response to true, so a topology failure
      // replaces that and handleInternalWakeupResponse logs out.
      parent->setResponse(response);
    }
    completeWhenDone(parent);
  } else if (response.getStatus()) {
    sendCBT(ModuleType::LinkManager, link_manager_action::kCreateTunnel, topology);
  }
}

void CoreModule::handleCreateTunnelResponse(const CBTPtr& cbt) {
  CBTPtr parent = detachParent(cbt);
  const CBT::Response& response = *cbt->getResponse();
  if (!response.getStatus()) {
    // Without a parent a failed tunnel ends here, and the login state stays as it is.
    if (!parent) return;
    parent->setResponse("503", false);
    // Set before the logout sequence is sent, so restartIfDue already holds a restart back. The
    // sequence is not linked, so the parent does not wait for it.
    loginState_ = LoginState::LogoutProgress;
    sendCBT(ModuleType::Core, core_action::kLogoutSequence, Json::Value(Json::objectValue));
    completeWhenDone(parent);
    return;
  }
  Json::Value tunnel;
  std::string error;
  // These are the topology values sent with the tunnel request; the tunnel's answer adds just the
  // address and the netmask.
  const Json::Value& request = cbt->getRequest().getParams();
  if (CoreUtils::parseJson(response.getDataString(), tunnel, error) && tunnel.isObject()) {
    Json::Value addresses(Json::objectValue);
    for (const char* key : {"gatewayIps", "dnsSubnet", "dnsSubnetV4", "dnsSubnetV6"}) {
      addresses[key] = request[key];
    }
    // The keys above are copied even when missing, as null; this one is left out instead, so that
    // its absence stays visible to the next step.
    if (request.isMember("dnsServerAddress")) {
      addresses["dnsServerAddress"] = request["dnsServerAddress"];
    }
    addresses["gateway"] = request["gateway"];
    addresses["Ipv4"] = tunnel["Ipv4"].asString();
    addresses["Netmask"] = tunnel["Netmask"].asString();
    if (parent) {
      sendLinkedCBT(parent, ModuleType::Server, server_action::kGetDnsConfiguration, addresses);
      sendLinkedCBT(parent, ModuleType::Server, server_action::kGetProxyConfiguration, addresses);
    } else {
      sendCBT(ModuleType::Server, server_action::kGetDnsConfiguration, addresses);
      sendCBT(ModuleType::Server, server_action::kGetProxyConfiguration, addresses);
    }
  } else {
    // Also reached by valid JSON that is no object. Neither configuration is requested, but unlike
    // a refused tunnel this starts no logout.
    log(log_level::kWarning, "handleCreateTunnelResponse: tunnel answer is no JSON", error);
  }
  completeWhenDone(parent);
}

void CoreModule::handleDnsConfigurationResponse(const CBTPtr& cbt) {
  CBTPtr parent = detachParent(cbt);
  const CBT::Response& response = *cbt->getResponse();
  if (response.getStatus()) {
    // The Server's answer brings the devices and topics; the addresses come back out of the
    // request that handleCreateTunnelResponse filled.
    const Json::Value& request = cbt->getRequest().getParams();
    Json::Value dns(Json::objectValue);
    dns["dnsDevices"] = response.getData()["dnsDevices"];
    dns["v2lanTopics"] = response.getData()["v2lanTopics"];
    for (const char* key :
         {"dnsSubnetV4", "dnsSubnetV6", "gatewayIps", "gateway", "Ipv4", "Netmask"}) {
      dns[key] = request[key];
    }
    if (request.isMember("dnsServerAddress")) dns["dnsServerAddress"] = request["dnsServerAddress"];
    // Sent unlinked: the parent can complete before the Dns module has applied this.
    sendCBT(ModuleType::Dns, dns_action::kApplyConfiguration, dns);
  } else if (parent && !parent->hasResponse()) {
    // A response already set wins. A wake's parent starts with true, so a DNS failure alone does
    // not log the user out.
    parent->setResponse(response);
  }
  completeWhenDone(parent);
}

void CoreModule::handleProxyMessage(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  try {
    const std::string text =
        params.isObject() && params["message"].isString() ? params["message"].asString() : "";
    // Any exception from parsing or handling the push ends in the catch below, and the sender
    // still gets a positive answer.
    if (pacFile_->handlePush(PushMessage(text)) == PacFile::PushOutcome::RequestConfiguration) {
      askProxyForPush();
    }
  } catch (const std::exception& e) {
    // One line and one error event a minute: a sender of such pushes sends many.
    if (const auto held = proxyPushDrops_.pass("unusable push")) {
      log(log_level::kWarning,
          "A proxy push message from the controller could not be used:", skiffen::ReasonText(e),
          *held == 0 ? "" : "(" + std::to_string(*held) + " more such since the last)");
      reportException("handlePush", e, log_level::kWarning, "push message");
    }
  }
  answer(cbt, true);
}

// At most one request is waited for at a time: ten pushes during it set one flag and cause one
// more request. After kProxyPushWaitMs a missing answer stops blocking, and the next push asks
// anew under a new tag.
void CoreModule::askProxyForPush() {
  if (proxyPushTag_ != 0 && steadyMs() - proxyPushAskedMs_ < kProxyPushWaitMs) {
    proxyPushAgain_ = true;
    return;
  }
  proxyPushAgain_ = false;
  proxyPushAskedMs_ = steadyMs();
  proxyPushTag_ = sendCBT(ModuleType::Server, server_action::kGetProxyConfiguration,
                          Json::Value(Json::objectValue))
                      ->getTag();
}

void CoreModule::handleProxyConfigurationResponse(const CBTPtr& cbt) {
  // The answer of a push's request: what came meanwhile asks once more, after this answer.
  const bool again = proxyPushTag_ != 0 && cbt->getTag() == proxyPushTag_ && proxyPushAgain_;
  // Zero means that no push request is waiting. It must be reset before askProxyForPush below,
  // which would otherwise just set the flag again. A late answer to a replaced request has another
  // tag and leaves the newer one waiting.
  if (proxyPushTag_ != 0 && cbt->getTag() == proxyPushTag_) proxyPushTag_ = 0;
  CBTPtr parent = detachParent(cbt);
  const CBT::Response& response = *cbt->getResponse();
  Json::Value data;
  std::string error;
  if (response.getStatus() && !CoreUtils::parseJson(response.getDataString(), data, error)) {
    log(log_level::kWarning, "proxy configuration answer is no JSON", error);
  }
  // Called for failures too, with false and whatever was parsed, so PacFile decides what a failed
  // answer means; proxyId_ changes only when it returns true.
  if (pacFile_->handleConfigurationAnswer(response.getStatus() && data.isObject(), data)) {
    proxyId_ = pacFile_->proxyId();
  }
  // A failed request marks the parent as failed only if nothing has been recorded there yet.
  if (parent && !response.getStatus() && !parent->getResponse()) parent->setResponse(false);
  completeWhenDone(parent);
  if (again) askProxyForPush();
}

}  // namespace core
