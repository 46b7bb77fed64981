// The LinkManager's tunnels: creation from the topology with its gateway routes, closing, the
// engine's answers, the set-up time-out, the DNS routes and mappings, and the link requests.
#include <stdexcept>

#include "linkmanager/link_manager.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/shared_preferences.h"

namespace core {

namespace {

double settingSeconds(const char* key) {
  return Configuration::getInstance().number(config::kLinkManager, key, 0.0, 0, 1e9);
}

// The DNS subnet entry of the route table, or null when the topology names no such subnet.
Json::Value dnsSubnetEntry(const Json::Value& subnet, bool ipv4) {
  if (!subnet.isObject() || !subnet["base"].isString() || subnet["base"].asString().empty()) {
    return Json::Value();
  }
  Json::Value entry(Json::objectValue);
  entry["VIp"] = subnet["base"];
  entry["IpPrefixLen"] = subnet["mask"];
  entry["ipv4"] = ipv4;
  return entry;
}

}  // namespace

Json::Value LinkManager::routeEntryJson(const Cidr& route) {
  Json::Value entry(Json::objectValue);
  entry["VIp"] = route.address;
  entry["IpPrefixLen"] = route.prefixLength;
  entry["ipv4"] = route.valid;
  return entry;
}

std::vector<Cidr> LinkManager::gatewayRoutes(std::list<AddressUtils::IpRange> others,
                                             const std::list<AddressUtils::IpRange>& own,
                                             const HostNetwork& network) {
  // The machine's own addresses must stay reachable outside the tunnel.
  auto exclude = [&others](const std::function<std::vector<std::string>()>& source) {
    if (!source) return;
    for (const std::string& ip : source()) {
      if (CoreUtils::isIpv4(ip)) CoreUtils::excludeIpFromRanges(others, ip);
    }
  };
  exclude(network.localIps);
  exclude(network.gatewayIps);
  exclude(network.dnsServerIps);
  for (const auto& range : own)
    CoreUtils::excludeRangeFromRanges(others, range.first, range.second);
  return servedRoutes(others);
}

std::vector<Cidr> LinkManager::servedRoutes(const std::list<AddressUtils::IpRange>& ranges) {
  std::vector<Cidr> blocks;
  for (const auto& range : ranges) {
    const std::vector<Cidr> cut = CoreUtils::IpRange2Cidr(range.first, range.second);
    blocks.insert(blocks.end(), cut.begin(), cut.end());
  }
  return CoreUtils::CleanupIPRange(blocks);
}

Json::Value LinkManager::servedRangesJson() const {
  Json::Value served(Json::arrayValue);
  for (const Cidr& route : servedRoutes_) served.append(routeEntryJson(route));
  return served;
}

std::list<AddressUtils::IpRange> LinkManager::readRanges(const Json::Value& ips) const {
  std::list<AddressUtils::IpRange> ranges;
  if (ips.isNull()) return ranges;
  if (!ips.isArray())
    throw std::invalid_argument("gateway \"ips\" is not an array: " + ips.toStyledString());
  for (const Json::Value& range : ips) {
    ranges.emplace_back(range["from"].asString(), range["to"].asString());
  }
  return ranges;
}

void LinkManager::splitGatewayRanges(const Json::Value& gateways, const char* key,
                                     const std::string& ownValue,
                                     std::list<AddressUtils::IpRange>& others,
                                     std::list<AddressUtils::IpRange>& own) const {
  if (!gateways.isNull() && !gateways.isArray()) {
    throw std::invalid_argument("\"gateways\" is not an array: " + gateways.toStyledString());
  }
  for (const Json::Value& gateway : gateways) {
    std::list<AddressUtils::IpRange> ranges = readRanges(gateway["ips"]);
    auto& target = gateway[key].asString() == ownValue ? own : others;
    target.splice(target.end(), ranges);
  }
}

void LinkManager::handleCreateTunnelRequest(const CBTPtr& cbt) {
  const Json::Value& p = cbt->getRequest().getParams();
  if (!p.isObject()) throw std::invalid_argument("create tunnel: the topology is not an object");
  const std::string address = p["vexoIpV4"].asString();
  if (!CoreUtils::isIpv4(address)) {
    log(log_level::kWarning, "The controller's topology names no IPv4 address for this device (\"" +
                                 address + "\"): no tunnel is made");
    answerText(cbt, "Create tunnel: the topology has no IPv4 address \"" + address + "\"", false);
    return;
  }
  for (const auto& entry : tunnels_) {
    if (entry.second->ipv4 == address) {
      answerExistingTunnel(cbt, *entry.second);
      return;
    }
  }

  // Read everything before anything changes, so a topology of the wrong shape leaves no trace.
  const std::int32_t prefix4 = p["vexoSubnetV4"]["mask"].asInt();
  const std::string ipv6Text = p["vexoIpV6"].asString();
  const std::string ipv6 = ipv6Text.empty() ? std::string() : CoreUtils::escapeIpv6(ipv6Text);
  const std::int32_t prefix6 = p["vexoSubnetV6"]["mask"].asInt();
  std::list<AddressUtils::IpRange> others;
  std::list<AddressUtils::IpRange> own;
  splitGatewayRanges(p["gateways"], "deviceUuid", p["deviceUuid"].asString(), others, own);
  const bool isGateway = p["gateway"].isBool() && p["gateway"].asBool();
  const std::string gatewayInterface = isGateway ? p["interfaceName"].asString() : "";
  const bool natDisabled = isGateway && p["natDisabled"].asBool();
  const Json::Value mask = p["subnet"].isObject() ? p["subnet"]["mask"] : Json::Value();

  const std::string name = kInterfacePrefix + std::to_string(interfaceCounter_++);
  if (p["deviceUuid"].isString()) topologyDeviceId_ = p["deviceUuid"].asString();
  auto tunnel = std::make_shared<Tunnel>(newUuid(), name, address, prefix4, ipv6, prefix6,
                                         settingSeconds(config::kLinkSetupTimeout));
  tunnels_[tunnel->id] = tunnel;
  gatewayRoutes_ = gatewayRoutes(std::move(others), own, network_);
  servedRoutes_ = servedRoutes(own);
  tunnel->setRoutes(gatewayRoutes_);
  tunnel->gateway = isGateway;
  tunnel->gatewayInterfaceName = gatewayInterface;
  tunnel->natDisabled = natDisabled;

  Json::Value params(Json::objectValue);
  params["Mode"] = "TAP";
  params["Name"] = name;
  params["IP4"] = address;
  params["mask"] = mask;
  if (!ipv6Off()) params["IP6"] = tunnel->ipv6;
  params["IP6_Prefix"] = prefix6;
  params["TunnelId"] = tunnel->id;
  if (isGateway) {
    params["gateway"] = true;
    params["interfaceName"] = gatewayInterface;
    params["natDisabled"] = natDisabled;
  }
  const Json::Value& dnsServer = p["dnsServerAddress"];
  if (dnsServer.isString() && !dnsServer.asString().empty()) params["dnsServerAddress"] = dnsServer;
  Json::Value routes(Json::arrayValue);
  for (const auto& entry :
       {dnsSubnetEntry(p["dnsSubnetV4"], true), dnsSubnetEntry(p["dnsSubnetV6"], false)}) {
    if (!entry.isNull()) routes.append(entry);
  }
  for (const Cidr& route : gatewayRoutes_) routes.append(routeEntryJson(route));
  params["RouteTable"] = routes;
  params["ServedRanges"] = servedRangesJson();
  log(log_level::kInfo, "Setting up the tunnel " + name + " with the overlay address " + address);
  log(log_level::kDebug, "create tunnel", tunnel->id, name, address);
  trackRequest(tunnel->id, sendLinkedCBT(cbt, ModuleType::Tap, tap_action::kCreateTunnel, params));
}

void LinkManager::answerExistingTunnel(const CBTPtr& cbt, const Tunnel& tunnel) {
  // Core asks again after every wake-up: the tunnel it has is the answer.
  if (tunnel.getState() == Tunnel::kClosing) {
    log(log_level::kInfo, "The tunnel of " + tunnel.ipv4 +
                              " is still being closed: it is not made again before it is gone");
    log(log_level::kDebug, "create tunnel: the tunnel is being closed", tunnel.id);
    answerText(cbt, "Create tunnel: the tunnel of " + tunnel.ipv4 + " is being closed", false);
    return;
  }
  log(log_level::kDebug, "create tunnel: a tunnel exists for", tunnel.ipv4, tunnel.id);
  auto data = tunnelData_.find(tunnel.id);
  if (data != tunnelData_.end()) {
    cbt->setResponse(data->second, true);
  } else {
    // Not confirmed by the engine yet: the same description, made from the record.
    Json::Value info(Json::objectValue);
    info["TunnelId"] = tunnel.id;
    info["TunnelName"] = tunnel.interfaceName;
    info["Ipv4"] = tunnel.ipv4;
    info["Netmask"] = tunnel.ipv4PrefixLength;
    cbt->setResponse(CoreUtils::styledJson(info), true);
  }
  completeCBT(cbt);
}

void LinkManager::handleCreateTunnelResponse(const CBTPtr& cbt) {
  CBTPtr parent = cbt->getParent();
  if (parent) cbt->unlinkParent();
  const CBT::Response& response = *cbt->getResponse();
  const std::string id = cbt->getRequest().getParams()["TunnelId"].asString();
  untrackRequest(id, cbt);
  auto found = tunnels_.find(id);
  if (found == tunnels_.end()) {
    log(log_level::kInfo, "A tunnel that was given up was made after all: it is removed");
    log(log_level::kDebug, "the engine made tunnel", id, "after it was given up");
    log(log_level::kDebug, "Create tunnel response for an unknown IP: ", id, " ", cbt->toString());
    // Made after the record was dropped: nobody holds it any more, so it goes again.
    if (response.getStatus()) sendRemoveTunnel(id, nullptr);
    if (parent) answerText(parent, "Create tunnel response for an unknown IP", false);
    return;
  }
  if (parent) parent->setResponse(response);
  if (response.getStatus()) {
    // A tunnel closed while it was being made stays closing.
    if (found->second->getState() == Tunnel::kCreated) found->second->setState(Tunnel::kUp);
    tunnelData_[id] = response.getData();
    restoreBestRelay();
    scheduleTurnTest();
    // The engine's new tunnel gets the list held, and the list is asked for afresh.
    if (organisationDevices_.size() > 0) sendNamedDestinations();
    askOrganisationDevices();
  } else {
    const std::string ipv4 = found->second->ipv4;
    forgetTunnel(id, true);
    // The engine's reason, when it is one short line.
    const std::string reason = response.getDataString();
    const bool shown = !reason.empty() && reason.size() <= 200 &&
                       reason.find_first_of("\r\n{") == std::string::npos;
    log(log_level::kInfo, "The tunnel with the overlay address " + ipv4 + " could not be made" +
                              (shown ? ": " + reason : std::string()));
    log(log_level::kDebug, "Failed to create tunnel: ", cbt->toString());
  }
  if (parent) completeCBT(parent);
}

void LinkManager::restoreBestRelay() {
  if (!preferences_ || !preferences_->contains(kBestTurnServerId)) return;
  const std::int64_t stamp = preferences_->getInt64(kBestTurnServerTime, 0);
  const double age = static_cast<double>(epochMs() / 1000 - stamp);
  // A choice stamped in the future (the clock was set back) is as unknown as an old one: kept,
  // it would hold the next test back for longer than the spacing.
  if (age >= 0 && age < settingSeconds(config::kTurnSpeedTestTimerInterval)) {
    bestTurnServerId_ = preferences_->getString(kBestTurnServerId, "");
    // From here the spacing counts on the monotonic clock.
    lastTurnTestMs_ = steadyMs() - static_cast<std::int64_t>(age * 1000.0);
    return;
  }
  lastTurnTestMs_.reset();  // a test is due at once
  auto editor = preferences_->edit();
  editor->remove(kBestTurnServerId);
  editor->remove(kBestTurnServerTime);
  editor->commit();
}

void LinkManager::handleCloseTunnelRequest(const CBTPtr& cbt) {
  // The session ends: its peers that did not answer are not the next session's.
  peerRetry_.forgetAll();
  if (tunnels_.empty()) {
    answer(cbt, true);
    return;
  }
  cancelTurnTest();
  forgetOrganisationDevices();
  // Snapshot: answers may not arrive before the loop ends, but the table must not change
  // under it either way.
  std::vector<TunnelPtr> closing;
  for (const auto& entry : tunnels_) closing.push_back(entry.second);
  for (const TunnelPtr& tunnel : closing) {
    tunnel->touch();
    tunnel->setState(Tunnel::kClosing);
    if (tunnel->id == dnsTunnelId_) dnsTunnelId_.clear();
    // The links end with their tunnel (the engine drops them with it); their peers are told.
    endTunnelLinks(*tunnel);
    sendRemoveTunnel(tunnel->id, cbt);
  }
}

void LinkManager::sendRemoveTunnel(const std::string& tunnelId, const CBTPtr& parent) {
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  if (parent) {
    trackRequest(tunnelId,
                 sendLinkedCBT(parent, ModuleType::Tap, tap_action::kRemoveTunnel, params));
  } else {
    sendCBT(ModuleType::Tap, tap_action::kRemoveTunnel, params);
  }
}

void LinkManager::handleCloseTunnelRes(const CBTPtr& cbt) {
  const CBT::Response& response = *cbt->getResponse();
  const std::string id = cbt->getRequest().getParams()["TunnelId"].asString();
  untrackRequest(id, cbt);
  if (tunnels_.count(id) == 0) {
    log(log_level::kDebug, "handleCloseTunnelRes ", id, "not found");
  } else {
    const std::string ipv4 = tunnels_[id]->ipv4;
    forgetTunnel(id, false);
    if (!response.getStatus()) {
      log(log_level::kInfo, "The engine did not remove the tunnel of " + ipv4);
      log(log_level::kDebug, "handleCloseTunnelRes failed to remove", id, cbt->toString());
    }
  }
  if (tunnels_.empty()) forgetTunnel("", true);
  CBTPtr parent = cbt->getParent();
  if (!parent) return;
  cbt->unlinkParent();
  // One answer for all: the first, unless a later one failed.
  if (!parent->hasResponse() || !response.getStatus()) parent->setResponse(response);
  if (parent->getChildCount() == 0) completeCBT(parent);
}

void LinkManager::forgetTunnel(const std::string& tunnelId, bool resetWhenEmpty) {
  if (!tunnelId.empty()) {
    // Links still held by the tunnel leave with it: their retries and topics go too.
    if (TunnelPtr tunnel = findTunnel(tunnelId)) {
      tunnel->forEachLink([&](const Tunnel::LinkPtr& link) { releaseLink(link->id); });
    }
    tunnels_.erase(tunnelId);
    tunnelData_.erase(tunnelId);
    // DNS routes must not be sent to a tunnel that no longer exists.
    if (dnsTunnelId_ == tunnelId) dnsTunnelId_.clear();
  }
  if (resetWhenEmpty && tunnels_.empty()) {
    requestCache_.purge(-1);
    interfaceCounter_ = 0;
    bestTurnServerId_.clear();
  }
}

void LinkManager::trackRequest(const std::string& tunnelId, const CBTPtr& request) {
  tunnelRequests_[tunnelId].push_back(request);
}

void LinkManager::untrackRequest(const std::string& tunnelId, const CBTPtr& request) {
  auto found = tunnelRequests_.find(tunnelId);
  if (found == tunnelRequests_.end()) return;
  auto& list = found->second;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == request) {
      list.erase(it);
      break;
    }
  }
  if (list.empty()) tunnelRequests_.erase(found);
}

void LinkManager::checkTunnelTimeouts() {
  std::vector<TunnelPtr> expired;
  for (const auto& entry : tunnels_) {
    const TunnelPtr& tunnel = entry.second;
    if (tunnel->getState() != Tunnel::kUp && tunnel->isTimedOut()) {
      expired.push_back(tunnel);
      continue;
    }
    bool cleaned = false;
    tunnel->removeTimedOutLinks([&](const Tunnel::LinkPtr& link) {
      cleanupIncompleteLink(tunnel->id, *link);
      cleaned = true;
    });
    if (cleaned) sendNamedEvent("incomplete");
  }
  for (const TunnelPtr& tunnel : expired) dropTimedOutTunnel(tunnel);
}

void LinkManager::dropTimedOutTunnel(const TunnelPtr& tunnel) {
  log(log_level::kInfo, "The tunnel " + tunnel->interfaceName + " with the overlay address " +
                            tunnel->ipv4 +
                            (tunnel->getState() == Tunnel::kClosing ? " was not removed in time"
                                                                    : " was not made in time") +
                            ": it is given up");
  log(log_level::kDebug, "Tunnel", tunnel->id, "timed out");
  std::vector<CBTPtr> waiting;
  auto found = tunnelRequests_.find(tunnel->id);
  if (found != tunnelRequests_.end()) {
    waiting.swap(found->second);
    tunnelRequests_.erase(found);
  }
  // The interface counter, the request cache and the best relay stay as they are.
  forgetTunnel(tunnel->id, false);
  // The engine may hold the tunnel (made late, or never removed): it goes there too.
  sendRemoveTunnel(tunnel->id, nullptr);
  // Whoever waits on the tunnel is told now; the engine's late answer finds no parent.
  for (const CBTPtr& request : waiting) {
    CBTPtr parent = request->getParent();
    if (!parent) continue;
    request->unlinkParent();
    if (!parent->hasResponse() || parent->getResponse()->getStatus()) {
      parent->setResponse("Tunnel " + tunnel->id + " timed out", false);
    }
    if (parent->getChildCount() == 0 && !parent->isCompleted()) completeCBT(parent);
  }
}

void LinkManager::handleSetDnsMapping(const CBTPtr& cbt) {
  const Json::Value& p = cbt->getRequest().getParams();
  const std::string gatewayLink = p.isObject() ? p["gwId"].asString() : "";
  for (const auto& entry : tunnels_) {
    if (!entry.second->findLink(gatewayLink)) continue;
    Json::Value params(Json::objectValue);
    for (const char* key : {"staticIp", "gwId", "realIp", "ipv4"}) params[key] = p[key];
    params["TunnelId"] = entry.first;
    sendCBT(ModuleType::Tap, tap_action::kSetDnsMapping, params);
    answer(cbt, true);
    return;
  }
  answer(cbt, false);
}

void LinkManager::handleDnsStaticRoutes(const CBTPtr& cbt) {
  const Json::Value& p = cbt->getRequest().getParams();
  const Json::Value& routes = p.isObject() ? p["routes"] : Json::Value::nullSingleton();
  if (!routes.isNull() && !routes.isArray()) {
    throw std::invalid_argument("dns static routes: \"routes\" is not an array");
  }
  const bool ipv6On = !ipv6Off();
  std::vector<Cidr> read;
  for (const Json::Value& route : routes) {
    const bool ipv4 = route["ipv4"].asBool();
    if (ipv4 || ipv6On) read.emplace_back(route["base"].asString(), route["mask"].asInt(), ipv4);
  }
  dnsRoutes_ = std::move(read);
  if (dnsTunnelId_.empty() && !tunnels_.empty()) dnsTunnelId_ = firstTunnel()->id;
  if (dnsTunnelId_.empty()) {
    answer(cbt, false);
    log(log_level::kError, "failed to update dns static routes, no tunnel found");
    return;
  }
  answer(cbt, true);
  sendStaticRoutes();
}

void LinkManager::sendStaticRoutes() {
  Json::Value table(Json::arrayValue);
  for (const Cidr& route : dnsRoutes_) table.append(routeEntryJson(route));
  for (const Cidr& route : gatewayRoutes_) table.append(routeEntryJson(route));
  Json::Value params(Json::objectValue);
  params["TunnelId"] = dnsTunnelId_;
  params["RouteTable"] = table;
  params["ServedRanges"] = servedRangesJson();
  sendCBT(ModuleType::Tap, tap_action::kUpdateStaticRoute, params);
}

void LinkManager::sendCreateLink(const std::string& tunnelId, const Link& link) {
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  link.toJson(params);
  // Not kept among the module's own CBTs: a link may take long to build, and its answer is
  // handled (and freed) like any other.
  auto cbt = std::make_shared<CBT>(ModuleType::LinkManager, ModuleType::Tap,
                                   tap_action::kCreateLink, params);
  dispatchCBT(cbt);
}

void LinkManager::sendLinkRules(const std::string& tunnelId, const Link& link) {
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  link.toJson(params);
  sendCBT(ModuleType::Tap, tap_action::kUpdateRules, params);
}

}  // namespace core
