/*
 * Turns requests, pushes and answers from other modules into DNS state, and drives the query
 * handler and the system resolver's configuration from it. A login sets the address, mode and
 * gateways, and the handler starts once there is something for it to serve; later configurations
 * arrive as answers to requests sent from here. Calls from the handler and from the settings
 * listener pass a gate, callbacksOpen_ under callbackMutex_, and only send messages. Shutdown
 * closes that gate before it stops the handler.
 */
#include "dns/dns_module.h"

#include <algorithm>

#include "controller/push_message.h"
#include "dns/os/linux_dns_configuration.h"
#include "linkmanager/engine_control_requests.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/configuration.h"
#include "runtime/default_configuration.h"
#include "runtime/enums.h"
#include "runtime/os/linux_secure_storage.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

// Only null and empty containers count as empty; 0, false and an empty string are results.
bool isEmptyResult(const Json::Value& value) {
  return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

}  // namespace

DnsModule::DnsModule(CfxHandle* handle, Parts parts)
    : ControllerModule(handle, ModuleType::Dns),
      storage_(parts.storage ? std::move(parts.storage)
                             : std::make_unique<os::LinuxSecureStorage>(kSecureStorageFile)),
      configuration_(parts.configuration ? std::move(parts.configuration)
                                         : std::make_unique<os::LinuxDnsConfiguration>()) {
  // The handler is built on data_ and *configuration_ and calls back into this object, which is
  // why the destructor releases it before configuration_.
  handler_ = std::make_unique<DnsQueryHandler>(
      data_, *configuration_, [this](const Json::Value& address) { onDnsAddress(address); },
      [this](const std::string& gateway, const std::string& staticIp, const std::string& realIp,
             std::uint32_t mask,
             bool ipv4) { onDnsMapping(gateway, staticIp, realIp, mask, ipv4); },
      DnsQueryHandler::Settings::fromConfiguration(*Configuration::getInstance().snapshot()),
      std::move(parts.socketFactory));
  constructed_ = true;
}

DnsModule::~DnsModule() {
  if (!constructed_) return;
  // Comes first, so that nothing the handler or the settings listener reports during the teardown
  // is sent any more.
  closeCallbacks();
  if (settingsListener_ != 0) Configuration::getInstance().removeChangeListener(settingsListener_);
  // An exception leaving a destructor ends the process, so it is logged here. The remaining steps
  // of the block are then skipped, but the releases below still run.
  try {
    clearCaches();
    handler_->stop();
    handler_.reset();
    if (!gatewayMode_) configuration_->disable();
  } catch (const std::exception& e) {
    log(log_level::kError, "shut-down:", skiffen::ReasonText(e));
  }
  configuration_.reset();
  blockedGateways_.clear();
  topics_.clear();
}

void DnsModule::initialize() {
  getHandle()->subscribe(ModuleType::LinkManager, link_manager_action::kLinkEvent);
  handler_->clearMappings();
  getHandle()->subscribe(ModuleType::Push, push_action::kPushMessage);
  // The tunnel device made again by the engine needs the resolver settings again.
  getHandle()->subscribe(ModuleType::Tap, tap_action::kTunnelState);
  handler_->startResolver();
  // These are the values the last login stored. Both are needed, so a missing or empty one means
  // no stored address is passed on.
  if (storage_->hasValue(kSecuredMaskKey) && storage_->hasValue(kSecuredIpKey)) {
    const std::string mask = storage_->getString(kSecuredMaskKey, "");
    const std::string ip = storage_->getString(kSecuredIpKey, "");
    if (!mask.empty() && !ip.empty()) configuration_->storedAddress(ip, mask);
  }
  // Settings the controller gives apply when given: the worker takes them on. Those given
  // since the module was made are taken before the back end is picked.
  settingsListener_ = Configuration::getInstance().addChangeListener([this] {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    // Sends a message to this module instead of reloading here, so the reload runs in
    // processRequest like other work on the configuration.
    if (callbacksOpen_) sendCBT(ModuleType::Dns, dns_action::kSettingsChanged, Json::Value());
  });
  configuration_->reloadSettings();
  configuration_->checkSupport();
}

int DnsModule::timerInterval() {
  return static_cast<int>(Configuration::getInstance().integer(
      config::kDns, config::kDnsBlockedLinksTimer, 120, 1, 86400 * 365));
}

void DnsModule::timerMethod() {
  // Goes through the module's own messages, so blockedGateways_ is read in processRequest and not
  // in the timer's call.
  sendCBT(ModuleType::Dns, dns_action::kBlockedGatewayTick, Json::Value());
}

void DnsModule::terminate() {
  // Closing first keeps the handler's last reports, made while it stops, from being sent.
  closeCallbacks();
  handler_->stop();
}

void DnsModule::closeCallbacks() {
  // Taking the mutex waits for a callback that is just sending; once this returns, no callback
  // sends again.
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callbacksOpen_ = false;
}

void DnsModule::processCBT(CBTPtr& cbt) {
  // Looked up for each message, so the module need not be made again when the flag changes.
  if (!Configuration::getInstance().flag(config::kDns, config::kDnsEnable, true)) {
    if (cbt->getOpType() == CBT::RESPONSE) {
      // An answer to our own request is ours to free; completing it again would send it on.
      freeCBT(cbt);
      return;
    }
    cbt->setResponse("dns is disabled", false);
    completeCBT(cbt);
    return;
  }
  splitRequestsAndAnswers(cbt);
}

void DnsModule::processRequest(CBTPtr& cbt, int action) {
  // The handle methods reply to the request themselves, so a branch that calls one must not answer
  // again. The refresh, the blocked-gateway tick and the settings change have no such method and
  // are answered here.
  switch (action) {
    case push_action::kPushMessage:
      handlePush(cbt);
      break;
    case link_manager_action::kLinkEvent:
      handleLinkEvent(cbt);
      break;
    case tap_action::kTunnelState:
      handleTunnelState(cbt);
      break;
    case dns_action::kApplyConfiguration:
      handleLoginConfiguration(cbt);
      break;
    case dns_action::kDisable:
      handleLogout(cbt);
      break;
    case dns_action::kDnsMapping:
      handleDnsMapping(cbt);
      break;
    case dns_action::kRecordServerNames:
      handleAllowList(cbt);
      break;
    case dns_action::kDnsMapOfNetwork:
      // Answered when LinkManager answers the child.
      sendLinkedCBT(cbt, ModuleType::LinkManager, link_manager_action::kGetDnsMapping,
                    Json::Value());
      break;
    case dns_action::kStatus:
      handleStatus(cbt);
      break;
    case dns_action::kRefresh:
      handler_->refresh();
      answer(cbt, true);
      break;
    case dns_action::kBlockedGatewayTick:
      handlCreateBlockedLink();
      answer(cbt, true);
      break;
    case dns_action::kActionStats:
      replyActionStats(cbt);
      break;
    case dns_action::kSettingsChanged:
      configuration_->reloadSettings();
      answer(cbt, true);
      break;
    default:
      unsupportedAction(cbt);
      break;
  }
}

void DnsModule::processResponse(CBTPtr& cbt, int action) {
  const CBT::Response* response = cbt->getResponse();
  // A missing response counts as a failure, and the data is then null.
  const bool status = response != nullptr && response->getStatus();
  const Json::Value data = response != nullptr ? response->getData() : Json::Value();
  switch (action) {
    case server_action::kGetDnsConfiguration: {
      // A failed request keeps the configuration we have.
      if (!status) {
        log(log_level::kWarning,
            "the organisation's DNS configuration was not received; keeping the current one");
        log(log_level::kDebug, "DNS configuration request failed:", cbt->toString());
        break;
      }
      // Taken before the new configuration goes in, so the handler is started only on the step
      // from no host-name gateways to some. A later configuration that merely changes them does
      // not start it again.
      const bool wasEmpty = data_.hostnameGatewaysEmpty();
      handleDnsConfiguration(data);
      if (wasEmpty && !data_.hostnameGatewaysEmpty()) handler_->start();
      break;
    }
    case server_action::kGetHostnameConfiguration:
      if (!status) {
        log(log_level::kWarning,
            "the organisation's host-name configuration was not received; keeping the current "
            "one");
        log(log_level::kDebug, "host-name configuration request failed:", cbt->toString());
        break;
      }
      handleHostnameConfiguration(data);
      break;
    case link_manager_action::kCreateLink:
      // The status is not looked at here: a failed answer is dropped inside, since its data lacks
      // a true "connected".
      handleCreateLinkResponse(data);
      break;
    case link_manager_action::kGetDnsMapping:
      handleDnsMapOfNetwork(cbt);
      break;
    default:
      // 301, 302, 502, 506, 507, Tap 122 and 124, error events: nothing to do. A deleted
      // gateway's link leaves gatewayLinks with its down event, which also clears the mappings.
      break;
  }
}

// Copies the child's answer into the waiting request and returns that request only when it is
// ready to complete, otherwise null. With two children, the first answer returns null and the
// second returns the parent, whose response is then the second one.
CBTPtr DnsModule::takeMapOfNetworkAnswer(const CBTPtr& answer) {
  CBTPtr parent = answer->getParent();
  if (!parent) return nullptr;
  // Must come before the child count is read below, or this answer would still count as
  // outstanding.
  answer->unlinkParent();
  // An answer without a response is a failure for the caller, not a response to copy.
  const CBT::Response* response = answer->getResponse();
  if (response != nullptr) {
    parent->setResponse(*response);
  } else {
    parent->setResponse("no answer from LinkManager", false);
  }
  return parent->getChildCount() == 0 && !parent->isCompleted() ? parent : nullptr;
}

void DnsModule::handleDnsMapOfNetwork(const CBTPtr& answer) {
  if (CBTPtr parent = takeMapOfNetworkAnswer(answer)) completeCBT(parent);
}

void DnsModule::handleLoginConfiguration(const CBTPtr& cbt) {
  const Json::Value& p = cbt->getRequest().getParams();
  // The login's settings came with its metadata answer: the back end follows them before any
  // name is applied.
  configuration_->reloadSettings();
  addServerHostnames();
  const std::string ipv4 = p["Ipv4"].asString();
  const std::string netmask = p["Netmask"].asString();
  handler_->setLocalAddress(ipv4, netmask, p["dnsServerAddress"].asString());
  // The stored pair only serves the next start, where initialize reads it, so a failure to store
  // is reported and the login goes on.
  try {
    storage_->setString(kSecuredMaskKey, netmask);
    storage_->setString(kSecuredIpKey, ipv4);
  } catch (const std::exception& e) {
    sendErrorEvent("handleLoginConfiguration store mask and/or ip ", log_level::kWarning, e.what());
  }
  // Set before the branches below use it; it also decides later whether a logout or the destructor
  // disables the resolver configuration.
  gatewayMode_ = p["gateway"].asBool();
  ownIpv4_ = ipv4;
  handler_->setGatewayMode(gatewayMode_);
  handleGatewayIps(p["gatewayIps"]);
  handleDnsConfiguration(p);
  // JsonCpp's empty() is true for a missing or null value and for an empty container, but not for
  // a scalar. Even a "test" of false therefore skips the start and the host-name request.
  if (p["test"].empty()) {
    if (gatewayMode_) {
      handler_->start();
    } else {
      // Without host-name gateways the start is left to processResponse, which makes it when the
      // first configuration with some arrives.
      if (!data_.hostnameGatewaysEmpty()) handler_->start();
      sendCBT(ModuleType::Server, server_action::kGetHostnameConfiguration, Json::Value());
    }
  }
  answer(cbt, true);
}

void DnsModule::handleLogout(const CBTPtr& cbt) {
  // The receive thread applies the names once it has opened its socket; ended first, it
  // cannot configure the system resolver again after the restore below.
  handler_->stop();
  // In gateway mode the system resolver's configuration is left alone, as in the destructor.
  if (!gatewayMode_) configuration_->disable();
  clearCaches();
  topics_.clear();
  blockedGateways_.clear();
  answer(cbt, true);
}

void DnsModule::handleTunnelState(const CBTPtr& cbt) {
  const Json::Value& notification = cbt->getRequest().getParams();
  // Acts only on a tunnel that came up outside gateway mode; any other notification is just
  // answered.
  if (notification.isObject() && notification["Command"] == "TunnelState" &&
      notification["Data"] == "TUNNEL_UP" && !gatewayMode_) {
    const Json::Value& name = notification["TunnelName"];
    // The name is only for the log, and asString would throw on an object or array, so any other
    // type is shown as empty text.
    log(log_level::kDebug, "tunnel device", name.isString() ? name.asString() : std::string(),
        "made again: the resolver settings go to it again");
    configuration_->deviceRemade();
  }
  answer(cbt, true);
}

void DnsModule::handleDnsMapping(const CBTPtr& cbt) {
  if (!configuration_->isSupported()) {
    cbt->setResponse("dns is not supported on this platform", false);
    completeCBT(cbt);
    return;
  }
  // A missing type reads as an empty string and, like an unknown one, ends in the last branch,
  // which returns the mappings.
  const std::string type = cbt->getRequest().getParams()["type"].asString();
  Json::Value result;
  if (type == "settings") {
    result = data_.settingsJson();
  } else if (type == "compatibility") {
    result = data_.compatibilityJson();
  } else if (type == "connected_gw") {
    result = data_.connectedGatewaysJson();
  } else if (type == "allow_list") {
    handler_->allowListJson(result);
  } else {
    handler_->mappingsJson(result);
  }
  // An empty result is sent as a bare success, so the caller must take success without data as
  // "nothing there".
  if (isEmptyResult(result)) {
    cbt->setResponse(true);
  } else {
    cbt->setResponse(result, true);
  }
  completeCBT(cbt);
}

void DnsModule::handleAllowList(const CBTPtr& cbt) {
  const Json::Value& url = cbt->getRequest().getParams()["url"];
  // Named by the controller (its broker, relays) or a peer: held among the most recent.
  if (url.isString()) {
    handler_->learnAllowedHost(url.asString());
  } else if (url.isArray()) {
    for (const Json::Value& item : url) {
      if (item.isString()) handler_->learnAllowedHost(item.asString());
    }
  }
  answer(cbt, true);
}

void DnsModule::handleStatus(const CBTPtr& cbt) {
  Json::Value status(Json::objectValue);
  // Tells only whether the handler runs; "notConfigured" is added independently, so it can appear
  // beside either value.
  status["status"] = handler_->isRunning() ? "enabled" : "disabled";
  // Our resolver may run while the system's resolver does not send it the names: said too.
  const std::string failure = configuration_->applyFailure();
  if (!failure.empty()) status["notConfigured"] = failure;
  cbt->setResponse(status, true);
  completeCBT(cbt);
}

void DnsModule::handlePush(const CBTPtr& cbt) {
  // Parsing the push or reading a field of an unexpected type can throw. Catching it here lets the
  // request reach the answer at the end, which reports success even for a push that could not be
  // used.
  try {
    const Json::Value& params = cbt->getRequest().getParams();
    const PushMessage push(params["message"].asString());
    const Json::Value& message = push.message;
    const std::string kind = message["messageType"].asString();
    if (push.type == +PushType::devices || push.type == +PushType::dnsv2lans) {
      // What the push says is not applied: the controller's answer is.
      if (kind == "DnsDeleteMsg" || kind == "DnsInvalidateMsg" || kind == "DnsUpdateMsg") {
        scheduleDnsFetch(kind);
      }
    } else if (push.type == +PushType::orgs) {
      if (kind == "GatewayIpsUpdateMsg") {
        // Unlike the device pushes above, this one is applied directly from its own content,
        // without a fetch.
        handleGatewayIps(message["gatewayIps"]);
      } else if (kind == "ServerHostnamesUpdateMsg" && !gatewayMode_) {
        handleHostnameConfiguration(message);
      }
    } else if (push.type == +PushType::v2lans) {
      if (kind == "V2lanGatewayIpsUpdateMsg") handleGatewayIps(message["gatewayIps"]);
    }
  } catch (const std::exception& e) {
    // One line and one error event a minute: a sender of such pushes sends many. What is shown
    // of the push is masked and cut, as it may hold secrets and be of any size.
    if (const auto held = pushDrops_.pass("unusable push")) {
      log(log_level::kWarning,
          "a DNS push message from the controller could not be used:", skiffen::ReasonText(e),
          *held == 0 ? "" : "(" + std::to_string(*held) + " more such since the last)");
      const Json::Value& params = cbt->getRequest().getParams();
      const std::string shown = PushMessage::loggableText(
          params["message"].isString() ? params["message"].asString() : "");
      log(log_level::kDebug, "handlePush:", shown, e.what());
      sendErrorEvent("handlePush", log_level::kWarning, std::string(e.what()) + " " + shown);
    }
  }
  answer(cbt, true);
}

// Merges a burst of pushes into one request. With a delay of 1000 ms, pushes at 0, 300 and 900 ms
// lead to a single fetch at 1000 ms, and a push at 1000 ms or later plans the next.
void DnsModule::scheduleDnsFetch(const std::string& why) {
  const auto now = std::chrono::steady_clock::now();
  if (fetchAt_ && now < *fetchAt_) return;  // the fetch still to go out serves this push too
  const int ms = static_cast<int>(Configuration::getInstance().integer(
      config::kDns, config::kDnsFetchDelayMs, 1000, 0, 600000));
  // Never reset afterwards: a time that has passed counts as no fetch pending. With a delay of 0
  // each push sends its own request.
  fetchAt_ = now + std::chrono::milliseconds(ms);
  log(log_level::kDebug, "handlePush:", why,
      "- the DNS configuration is asked from the controller in", ms, "ms");
  sendCBTDelayed(ModuleType::Server, server_action::kGetDnsConfiguration, Json::Value(), ms);
}

void DnsModule::onDnsAddress(const Json::Value& address) {
  // Held across the send for the same reason as in onDnsMapping: closeCallbacks cannot return
  // while an address is still being passed to Tap.
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (!callbacksOpen_) return;
  sendCBT(ModuleType::Tap, tap_action::kSetDnsAddress, address);
}

}  // namespace core
