// The LinkManager's link life cycle: links on demand (505), their discovery with the
// controller (208) and its refusals, the state steps, the engine's CreateLink answers, and the
// ways a link ends (502, 504, 500, closing, the deadline).
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "linkmanager/link_manager.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/host_port.h"
#include "runtime/status_log.h"

namespace core {

namespace {

// A decimal number text (or a number); throws on anything else, an empty text included.
std::int32_t toInt(const Json::Value& value, const char* name) {
  if (value.isIntegral()) return value.asInt();
  const std::string text = value.isString() ? value.asString() : "";
  std::size_t used = 0;
  int number = 0;
  try {
    number = std::stoi(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size()) {
    throw std::invalid_argument(std::string("\"") + name + "\" is not a number: \"" + text + "\"");
  }
  return number;
}

bool hasError(const Json::Value& data) {
  if (!data.isObject() || !data.isMember("error")) return false;
  const Json::Value& error = data["error"];
  return !(error.isNull() || (error.isObject() && error.empty()) ||
           (error.isString() && error.asString().empty()));
}

// The record and the ICMP code of a refusal's policy id.
struct Refusal {
  EventType event;
  std::string subType;
  std::string reason;
  int icmp;
};

Refusal refusalOf(const std::string& policyId) {
  const auto found = BlockReason::_from_string_index(policyId);
  const Refusal blocked{EventType::Blocked, "BLOCKED", "ACCESS_CONTROL",
                        +IcmpUnreachableCode::HostAdministrativelyProhibited};
  if (!found.first) {
    return {EventType::Blocked, "BLOCKED", "ACCESS_CONTROL",
            +IcmpUnreachableCode::DestinationHostUnknown};
  }
  switch (static_cast<int>(found.second)) {
    case BlockReason::unavailable:
      return {EventType::BlockedNotAlive, "BlockedNotAlive", "",
              +IcmpUnreachableCode::DestinationHostUnreachable};
    case BlockReason::nov2lan:
      return {EventType::BlockedNoV2lan, "BlockedNoV2lan", "",
              +IcmpUnreachableCode::SourceRouteFailed};
    case BlockReason::byrule:
      return {EventType::BlockedRule, "BlockedRule", "",
              +IcmpUnreachableCode::DestinationPortUnreachable};
    case BlockReason::bycontext:
      return {EventType::BlockedContext, "BlockedContext", "",
              +IcmpUnreachableCode::HostAdministrativelyProhibited};
    case BlockReason::byrulecontext:
      return {EventType::BlockedRuleContext, "BlockedRuleContext", "",
              +IcmpUnreachableCode::HostAdministrativelyProhibited};
    default:
      return blocked;
  }
}

// The controller says the peer is gone (as opposed to an outage or an overloaded server).
bool isGone(const CBT::Response& response) {
  const std::string text = response.getDataString();
  return text == "404" || text == "410";
}

}  // namespace

LinkManager::TunnelPtr LinkManager::findTunnel(const std::string& tunnelId) const {
  auto found = tunnels_.find(tunnelId);
  return found == tunnels_.end() ? TunnelPtr() : found->second;
}

Tunnel::LinkPtr LinkManager::findLink(const std::string& tunnelId,
                                      const std::string& linkId) const {
  TunnelPtr tunnel = findTunnel(tunnelId);
  return tunnel ? tunnel->findLink(linkId) : Tunnel::LinkPtr();
}

LinkManager::TunnelPtr LinkManager::findTunnelOfLink(const std::string& linkId) const {
  for (const auto& entry : tunnels_) {
    if (entry.second->findLink(linkId)) return entry.second;
  }
  return TunnelPtr();
}

std::vector<LinkManager::TunnelPtr> LinkManager::sortedTunnels() const {
  std::vector<TunnelPtr> list;
  for (const auto& entry : tunnels_) list.push_back(entry.second);
  std::sort(list.begin(), list.end(),
            [](const TunnelPtr& a, const TunnelPtr& b) { return a->id < b->id; });
  return list;
}

std::string LinkManager::createLink(const TunnelPtr& tunnel, const std::string& ipv4,
                                    const std::string& ipv6, std::int32_t port,
                                    std::int32_t transportId, const std::string& reason,
                                    const std::string& predecessorId) {
  auto link = std::make_shared<Link>(newUuid(), tunnel->ipv4, tunnel->ipv6, ipv4, ipv6,
                                     LinkState::A_DISCOVERY, true,
                                     setting(config::kLinkSetupTimeout, 120), predecessorId);
  link->transportId = transportId;
  link->remotePort = port;
  link->turnServerId = bestTurnServerId_;
  link->createReason = reason;
  tunnel->putLink(link);
  sendDiscovery(tunnel->id, *link, reason, bestTurnServerId_);
  return link->id;
}

void LinkManager::sendDiscovery(const std::string& tunnelId, const Link& link,
                                const std::string& reason, const std::string& turnServerId) {
  Json::Value params(Json::objectValue);
  params["VIP6"] = link.remoteIpv6;
  params["VIP4"] = link.remoteIpv4;
  if (link.remotePort > 0) params["Port"] = link.remotePort;
  params["Protocol"] = link.transportId;
  params["TunnelId"] = tunnelId;
  params["LinkId"] = link.id;
  params["turnServerId"] = turnServerId;
  params["createReason"] = reason;
  sendCBT(ModuleType::Server, server_action::kPeerDiscovery, params);
}

void LinkManager::reDiscoverLink(const std::string& tunnelId, const Link& link) {
  sendDiscovery(tunnelId, link, "reDiscoverLink", bestTurnServerId_);
}

void LinkManager::handleCreateLinkRequest(const CBTPtr& cbt) {
  TunnelPtr first = firstTunnel();
  if (!first) {
    answer(cbt, false);
    return;
  }
  const Json::Value& p = cbt->getRequest().getParams();
  if (first->getState() == Tunnel::kClosing) {
    // Links made now would outlive the tunnel's end.
    answerText(cbt, "the tunnel is closing", false);
    return;
  }
  const std::string ipv6 = p["addressIpv6"].asString();
  const std::string ipv4 = p["address"].asString();
  const std::int32_t port = toInt(p["port"], "port");
  const std::int32_t transport = toInt(p["transport"], "transport");
  log(log_level::kDebug, "handleCreateLinkRequest", ipv4, ipv6, port, transport);
  if (!CoreUtils::isIpv4(ipv4) && !CoreUtils::isIpv6(ipv6)) {
    answerText(cbt, "Invalid IP address: " + ipv4 + " " + ipv6, false);
    return;
  }
  const std::string target = ipv4.empty() ? ipv6 : ipv4;
  Tunnel::LinkPtr found;
  for (const auto& entry : tunnels_) {
    if (Tunnel::LinkPtr link = entry.second->findLinkForTarget(target, transport, port)) {
      found = link;
    }
  }
  Json::Value data(Json::objectValue);
  if (found) {
    data["linkId"] = found->id;
    if (found->isConnected()) {
      data["connected"] = true;
      data["PeerIPV4"] = found->remoteIpv4;
      data["PeerIPV6"] = found->remoteIpv6;
      data["remoteUuid"] = found->remotePushId;
    }
  } else if (requestCache_.isRefused(target, transport, port,
                                     setting(config::kLinkBlockTimeout, 30))) {
    data["linkId"] = "blocked";
  } else {
    data["linkId"] = createLink(first, ipv4, ipv6, port, transport, "CreateLinkRequest", "");
    found = findLink(first->id, data["linkId"].asString());
  }
  if (found && cbt->getInitiator() == +ModuleType::Dns) found->neededByDns = true;
  cbt->setResponse(data, true);
  completeCBT(cbt);
}

void LinkManager::handleDiscoveryResponse(const CBTPtr& cbt) {
  const CBT::Response& response = *cbt->getResponse();
  // A program sending to many addresses where no device is draws one such answer for each of
  // them: those are logged now and then, with how many were not.
  if (!response.getStatus() && isGone(response)) {
    if (const auto held = routeDrops_.pass("no device")) {
      if (*held == 0) {
        log(log_level::kInfo, "handleDiscoveryResponse", cbt->toString());
      } else {
        log(log_level::kInfo, "handleDiscoveryResponse", cbt->toString(), "(", *held,
            "answers of no device at an address not logged since the last one)");
      }
    }
  } else {
    log(log_level::kInfo, "handleDiscoveryResponse", cbt->toString());
  }
  const Json::Value& request = cbt->getRequest().getParams();
  const std::string tunnelId = request["TunnelId"].asString();
  TunnelPtr tunnel = findTunnel(tunnelId);
  Tunnel::LinkPtr link = tunnel ? tunnel->findLink(request["LinkId"].asString()) : nullptr;
  if (!link) {
    log(log_level::kInfo, "handleDiscoveryResponse: the link is gone",
        request["LinkId"].asString());
    return;
  }
  if (!response.getStatus() && !isGone(response)) {
    // No answer or a server failure says nothing about the peer: the link stays as it is.
    retryDiscovery(tunnelId, *link);
    return;
  }
  discoveryRetries_.erase(link->id);
  if (response.getStatus() && !hasError(response.getData())) {
    acceptDiscovery(tunnel, link, response.getData(), request);
  } else {
    refuseLink(tunnel, link, response);
  }
}

void LinkManager::retryDiscovery(const std::string& tunnelId, const Link& link) {
  DiscoveryRetry& retry = discoveryRetries_[link.id];
  const int failures = ++retry.failures;
  if (retry.scheduled != 0) {
    // Another discovery of the link (a re-discovery of all links, say) failed while a retry
    // waits: that one retry asks for both.
    log(log_level::kDebug, "discovery of link", link.id,
        "failed for now; a retry is already scheduled");
    return;
  }
  retry.scheduled = ++retryTokens_;
  const double first = setting(config::kDiscoveryRetryDelay, 2);
  const double most = setting(config::kDiscoveryRetryMaxDelay, 60);
  const double delay = std::min(most, first * std::pow(2.0, std::min(failures - 1, 20)));
  log(log_level::kWarning, "discovery of link", link.id, "failed for now; asking again in", delay,
      "s");
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = link.id;
  params["Retry"] = Json::UInt64(retry.scheduled);
  sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kReDiscoverInitiatedLinks, params,
                 static_cast<int>(std::max(0.0, delay) * 1000));
}

void LinkManager::resendSetupPush(const std::string& tunnelId, const Link& link, int left,
                                  int delayMs) {
  if (left <= 0) return;
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = link.id;
  params["Left"] = left;
  params["DelayMs"] = delayMs;
  sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kResendSetup, params, delayMs);
}

void LinkManager::handleResendSetup(const CBTPtr& cbt) {
  const Json::Value params = cbt->getRequest().getParams();
  answer(cbt, true);
  const std::string tunnelId = params["TunnelId"].asString();
  const Tunnel::LinkPtr link = findLink(tunnelId, params["LinkId"].asString());
  if (!link || !link->initiator || !link->remoteId.empty()) return;  // gone, or answered
  const LinkState state = link->getState();
  if (state != +LinkState::A_SEND_REQ && state != +LinkState::C_CONNECTING) return;
  log(log_level::kDebug, "link", link->id,
      "still without its peer's answer: its set-up push goes again");
  sendSipPush(tunnelId, *link);
  const int delayMs = params["DelayMs"].asInt();
  resendSetupPush(tunnelId, *link, params["Left"].asInt() - 1, delayMs * 2);
}

void LinkManager::acceptDiscovery(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link,
                                  const Json::Value& data, const Json::Value& request) {
  const std::string target =
      request["VIP4"].asString().empty() ? request["VIP6"].asString() : request["VIP4"].asString();
  const std::string v2lanId = data["v2lan"]["v2lanId"].asString();
  // Two links to one peer of one network: the later one joins the first, as long as it has
  // not gone further than its discovery. Past that, the engine holds it: it is replaced.
  Tunnel::LinkPtr other = tunnel->findOtherLinkForAddress(target, v2lanId, link->id);
  // A link made to replace another (a better relay, UDP back) must not join the very link it
  // is to replace.
  if (other && other->id != link->predecessorId) {
    if (link->getState() == +LinkState::A_DISCOVERY) {
      log(log_level::kInfo, "handleDiscoveryResponse merge link", link->id, "into existing link",
          *other);
      other->neededByDns = other->neededByDns || link->neededByDns;
      removedConnections_.put(link->id, true);
      tunnel->eraseLink(link->id);
      while (link->hasPackets()) queuePacket(*other, link->takePacket());
      return;
    }
  }
  const std::string v4 = data["vexoIp"]["v4"].asString();
  const std::string v6Given = data["vexoIp"]["v6"].asString();
  const std::string v6 = v6Given.empty() ? std::string() : CoreUtils::escapeIpv6(v6Given);
  if (!link->initiator) {
    // An answering link: the peer named in the push must be the device the controller knows
    // at that overlay address, and each address the push claimed must be that device's.
    const std::string device = data["deviceUuid"].asString();
    if (device != link->remotePushId) {
      refusePeerLink(
          tunnel, link,
          "the peer " + link->remotePushId + " is not the device " + device + " at " + target);
      return;
    }
    const auto claimFits = [](const std::string& claimed, const std::string& given, bool ipv6) {
      if (claimed.empty()) return true;
      if (!ipv6) return claimed == given;
      return CoreUtils::isIpv6(claimed) && CoreUtils::escapeIpv6(claimed) == given;
    };
    if (!claimFits(link->remoteIpv4, v4, false) || !claimFits(link->remoteIpv6, v6, true)) {
      refusePeerLink(tunnel, link,
                     "the peer " + link->remotePushId + " claims the addresses " +
                         link->remoteIpv4 + " " + link->remoteIpv6 + " but has " + v4 + " " + v6);
      return;
    }
  }
  noteDiscoveredDevice(data);
  const bool rediscovered = link->initiator && link->getState() != +LinkState::A_DISCOVERY;
  // The link carries the addresses the controller gives for the device, whoever started it.
  link->remoteIpv4 = v4;
  link->remoteIpv6 = v6;
  if (link->initiator) link->remotePushId = data["deviceUuid"].asString();
  link->setV2lan(data["v2lan"]);
  // A repeated discovery brings the same servers again: they replace the earlier ones.
  link->stun.clear();
  link->turn.clear();
  link->readRelays(data["routes"]);
  link->setPushTopic(data["v2lanTopic"].asString());
  link->remoteExternalIpv4 = data["address"]["externalIp"]["v4"].asString();
  link->turnServerId = data["routes"]["turnServerId"].asString();
  if (link->stun.empty()) link->stun = configuredStun();
  link->override = data["routes"]["override"].asBool();
  std::vector<Cidr> routes;
  for (const Json::Value& range : data["gatewayIps"]) {
    const std::vector<Cidr> cut =
        CoreUtils::IpRange2Cidr(range["from"].asString(), range["to"].asString());
    routes.insert(routes.end(), cut.begin(), cut.end());
  }
  link->routes = CoreUtils::CleanupIPRange(routes);
  announceRelayUrls(*link);
  if (rediscovered) {
    // The engine holds the link already: it gets the refreshed rules.
    sendLinkRules(tunnel->id, *link);
  }
  // While the engine has not yet answered CreateLink with this side's candidates, the link
  // waits for that answer, which sends the first SIP push. Moving on here would send that
  // push without candidates, and the engine's answer would then find the link past the step
  // that sends them: the peer would never get them.
  // A connected link asked for again (after the push connection came back) only takes the
  // refreshed rules: it has no step left to take.
  const LinkState before = link->getState();
  if (!(rediscovered && (before == +LinkState::A_CREATE_LINK || link->isConnected()))) {
    transitionLink(tunnel->id, *link);
  }
  if (rediscovered && (before == +LinkState::A_SEND_REQ || before == +LinkState::C_CONNECTING)) {
    // A link still being made when the push connection came back: the peer may have missed
    // its candidates while it was down.
    sendSipPush(tunnel->id, *link);
    resendSetupPush(tunnel->id, *link, 4, 500);
  }
  subscribeLinkTopic(*link);
  askRelayLocation(tunnel->id, *link);
  Json::Value event(Json::objectValue);
  event["v2lan_name"] = link->v2lan.name;
  event["v2lan_ID"] = link->v2lan.v2lanId;
  event["remote_device_id"] = link->remotePushId;
  if (!link->turn.empty()) event["relay"] = hostOfServer(link->turn.front().host);
  sendConnectionEvent(link->remoteIpv4, link->id, EventType::Discovery, event);
}

void LinkManager::refusePeerLink(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link,
                                 const std::string& why) {
  log(log_level::kWarning, "handleDiscoveryResponse: link", link->id, "refused:", why);
  sendErrorEvent("handleDiscoveryResponse: peer link refused", log_level::kWarning,
                 "link " + link->id + ": " + why);
  forgetLink(tunnel->id, link->id);
  sendLinkPush(tunnel->id, *link, PushType::LINK_ERROR, "access control no longer allows link",
               link->remotePushId);
}

void LinkManager::refuseLink(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link,
                             const CBT::Response& response) {
  const std::string& tunnelId = tunnel->id;
  forgetLink(tunnelId, link->id);
  const Json::Value& data = response.getData();
  const Json::Value error = data.isObject() ? data["error"] : Json::Value();
  const Refusal refusal =
      refusalOf(response.getStatus() && error.isObject() ? error["policyId"].asString() : "");
  if (response.getStatus() && refusal.event == +EventType::BlockedNotAlive) {
    // The peer is not reachable now, which may change at any moment: its packets try again as
    // the retry policy says, instead of being refused for the block time.
    notePeerUnanswered(*link);
  } else {
    requestCache_.add(*link, link->transportId, link->remotePort);
  }
  const LinkState state = link->getState();
  const bool ran = state != +LinkState::A_DISCOVERY && state != +LinkState::B_CREATE_LINK;
  if (ran) {
    removeLruConnection(*link);
    sendRemoveLink(tunnelId, link->id, "access control no longer allows link");
    sendLinkError(tunnelId, *link, "access control no longer allows link");
    unsubscribeLinkTopic(*link);
  } else if (!link->initiator) {
    // The peer waits for this side's answer: it learns at once that none will come.
    sendLinkError(tunnelId, *link, "access control no longer allows link");
  }
  int code = +IcmpUnreachableCode::DestinationHostUnknown;
  if (response.getStatus()) {
    if (refusal.event == +EventType::Blocked) {
      sendLinkEvent(tunnelId, *link, "CONNECTION", refusal.subType, refusal.event, refusal.reason);
    } else {
      sendBlockedEvent(tunnelId, *link, refusal.event);
    }
    code = refusal.icmp;
  } else {
    removeLruConnection(*link);
    if (ran) sendDisconnectedEvent(tunnelId, *link, "device removed");
  }
  if (link->initiator) {
    // No device at the address: said now and then, since a program may try thousands.
    const bool noDevice = !response.getStatus();
    if (!noDevice) {
      StatusLog::say("Link to {} refused by the controller", link->remoteIpv4);
    } else if (const auto held = routeDrops_.pass("no device status")) {
      if (*held == 0) {
        StatusLog::say("Link to {} refused by the controller: no device there", link->remoteIpv4);
      } else {
        StatusLog::say(
            "Link to {} refused by the controller: no device there ({} more such "
            "addresses since the last)",
            link->remoteIpv4, *held);
      }
    }
  }
  refusePackets(tunnelId, *link, code);
}

bool LinkManager::transitionLink(const std::string& tunnelId, Link& link) {
  link.touch();
  const LinkState state = link.getState();
  auto step = [&](LinkState next) {
    const bool ok = link.setState(next);
    if (!ok)
      log(log_level::kError, "transitionLink: failed to update state",
          link.getState()._to_string());
    return ok;
  };
  switch (+state) {
    case LinkState::A_DISCOVERY: {
      const bool ok = step(LinkState::A_CREATE_LINK);
      sendCreateLink(tunnelId, link);
      return ok;
    }
    case LinkState::A_CREATE_LINK: {
      const bool ok = step(LinkState::A_SEND_REQ);
      sendSipPush(tunnelId, link);
      // A peer that has only just started (after a crash, say) may not listen to its pushes
      // yet, and a push it missed is not kept for it: the push goes again until the peer
      // answers, unless the peer is already known not to answer (then its retries are paced).
      if (peerRetry_.failures(peerKey(link)) <= 1) resendSetupPush(tunnelId, link, 4, 500);
      return ok;
    }
    case LinkState::A_SEND_REQ: {
      const bool ok = link.casDone ? step(LinkState::C_CONNECTING) : true;
      sendCreateLink(tunnelId, link);
      return ok;
    }
    case LinkState::B_CREATE_LINK: {
      const bool ok = step(LinkState::B_SEND_IFO);
      sendCreateLink(tunnelId, link);
      return ok;
    }
    case LinkState::B_SEND_IFO: {
      const bool ok = link.remoteCasDone ? step(LinkState::C_CONNECTING) : true;
      sendSipPush(tunnelId, link);
      return ok;
    }
    case LinkState::C_CONNECTING: {
      std::ostringstream text;
      text << link;
      log(log_level::kError, "transitionLink: link to connection", text.str());
      return true;
    }
    default:
      log(log_level::kError, "transitionLink: invalid link state", state._to_string());
      return false;
  }
}

void LinkManager::handleCreateLinkResponse(const CBTPtr& cbt) {
  const Json::Value& request = cbt->getRequest().getParams();
  const std::string tunnelId = request["TunnelId"].asString();
  const std::string linkId = request["LinkId"].asString();
  Tunnel::LinkPtr link = findLink(tunnelId, linkId);
  const CBT::Response& response = *cbt->getResponse();
  bool failed = true;
  if (!response.getStatus()) {
    log(log_level::kError, "handleCreateLinkResponse: create link failed in tap -",
        cbt->toString());
  } else if (!link) {
    log(log_level::kError, "handleCreateLinkResponse: failed to find tunnel and/or link -",
        cbt->toString());
  } else {
    Json::Value data;
    std::string error;
    if (!CoreUtils::parseJson(response.getDataString(), data, error) || !data.isObject()) {
      log(log_level::kError, "handleCreateLinkResponse: Unable to parse json data -", error);
    } else {
      if (!data["CAS"].isNull()) link->setCas(data["CAS"].asString());
      if (!data["FPR"].isNull()) link->setFingerprint(data["FPR"].asString());
      link->casDone = data["CasDone"].asBool();
      failed = false;
      const LinkState state = link->getState();
      if (state == +LinkState::A_CREATE_LINK || state == +LinkState::B_SEND_IFO) {
        sendLinkRules(tunnelId, *link);
        if (!transitionLink(tunnelId, *link)) {
          std::ostringstream text;
          text << *link;
          log(log_level::kError, "handleCreateLinkResponse: transitionLink failed:", text.str(),
              cbt->toString());
          failed = true;
        }
      }
    }
  }
  if (!failed) return;
  // A link the engine could not make ends here; a late answer for a link already gone too.
  forgetLink(tunnelId, linkId);
  sendRemoveLink(tunnelId, linkId, "handleCreateLinkResponse error");
  if (!link) return;
  removeLruConnection(*link);
  sendLinkError(tunnelId, *link, "handleCreateLinkResponse error");
  unsubscribeLinkTopic(*link);
  sendFailedEvent(tunnelId, *link, "CREATE_ERROR");
}

void LinkManager::closeLink(const std::string& tunnelId, const Tunnel::LinkPtr& link,
                            const std::string& code, const std::string& reason) {
  if (link->v2lan.keepConnected) {
    Json::Value params(Json::objectValue);
    params["address"] = link->remoteIpv4;
    params["addressIpv6"] = link->remoteIpv6;
    params["port"] = link->remotePort;
    params["transport"] = link->transportId;
    sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kCreateLink, params,
                   static_cast<int>(setting(config::kKeepConnectDelay, 5) * 1000));
  }
  forgetLink(tunnelId, link->id);
  if (link->wasConnected) {
    link->wasConnected = false;
    sendDisconnectedEvent(tunnelId, *link, code);
  } else if (link->initiator) {
    sendFailedEvent(tunnelId, *link, code);
  }
  sendRemoveLink(tunnelId, link->id, reason);
  sendLinkError(tunnelId, *link, reason);
  unsubscribeLinkTopic(*link);
  reportLinkCounts();
}

void LinkManager::forgetLink(const std::string& tunnelId, const std::string& linkId) {
  removedConnections_.put(linkId, true);
  releaseLink(linkId);
  if (TunnelPtr tunnel = findTunnel(tunnelId)) tunnel->eraseLink(linkId);
}

void LinkManager::releaseLink(const std::string& linkId) {
  discoveryRetries_.erase(linkId);
  releaseLinkTopic(linkId);
}

void LinkManager::sendRemoveLink(const std::string& tunnelId, const std::string& linkId,
                                 const std::string& reason) {
  log(log_level::kDebug, "sendRemoveLink", linkId, reason);
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = linkId;
  sendCBT(ModuleType::Tap, tap_action::kRemoveLink, params);
}

void LinkManager::sendIcmpUnreachable(const std::string& tunnelId, const std::string& packet,
                                      int code) {
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["Data"] = packet;
  params["Type"] = 3;
  params["Code"] = code;
  sendCBT(ModuleType::Tap, tap_action::kInjectIcmpResponse, params);
}

void LinkManager::refusePackets(const std::string& tunnelId, Link& link, int code) {
  while (link.hasPackets()) sendIcmpUnreachable(tunnelId, link.takePacket(), code);
}

void LinkManager::queuePacket(Link& link, const std::string& packet) {
  const auto limit =
      static_cast<std::size_t>(std::max(1.0, setting(config::kLinkPacketQueueSize, 64)));
  while (link.packetCount() >= limit) {
    link.takePacket();
    ++link.droppedPackets;
    log(log_level::kDebug, "link", link.id, "queue full: oldest packet dropped,",
        link.droppedPackets, "so far");
  }
  link.queuePacket(packet);
}

void LinkManager::subscribeLinkTopic(const Link& link) {
  // Links of one network share its topic; the Push module counts their registrations, so
  // the topic stays while any link still holds it.
  const std::string& topic = link.pushTopic();
  auto held = linkTopics_.find(link.id);
  if (held != linkTopics_.end() && held->second == topic) return;  // a repeated discovery
  if (held != linkTopics_.end()) releaseLinkTopic(link.id);
  if (topic.empty()) return;
  linkTopics_[link.id] = topic;
  Json::Value params(Json::objectValue);
  params["topic"] = topic;
  sendCBT(ModuleType::Push, push_action::kRegisterTopic, params);
}

void LinkManager::unsubscribeLinkTopic(const Link& link) { releaseLinkTopic(link.id); }

void LinkManager::releaseLinkTopic(const std::string& linkId) {
  auto held = linkTopics_.find(linkId);
  if (held == linkTopics_.end()) return;
  Json::Value params(Json::objectValue);
  params["topic"] = held->second;
  linkTopics_.erase(held);
  sendCBT(ModuleType::Push, push_action::kUnregisterTopic, params);
}

void LinkManager::announceRelayUrls(const Link& link) {
  Json::Value urls(Json::arrayValue);
  for (const TurnServer& server : link.turn) urls.append(hostOfServer(server.host));
  for (const std::string& server : link.stun) urls.append(server);
  Json::Value params(Json::objectValue);
  params["url"] = urls;
  sendCBT(ModuleType::Dns, dns_action::kRecordServerNames, params);
}

void LinkManager::askRelayLocation(const std::string& tunnelId, const Link& link) {
  if (link.turn.empty()) return;
  // The name look-up may take seconds: it runs on the resolver's thread, not on the worker.
  relayResolver_.resolve(hostOfServer(link.turn.front().host),
                         [this, tunnelId, linkId = link.id](const std::string& address) {
                           Json::Value params(Json::objectValue);
                           params["TunnelId"] = tunnelId;
                           params["LinkId"] = linkId;
                           params["ip"] = address;
                           sendCBT(ModuleType::Core, core_action::kRelayLocation, params);
                         });
}

void LinkManager::recordEnd(const std::string& tunnelId, const Link& link,
                            const std::string& reason) {
  if (link.isConnected()) {
    sendDisconnectedEvent(tunnelId, link, reason);
  } else {
    sendFailedEvent(tunnelId, link, reason);
  }
}

void LinkManager::handleDeleteLinkRequest(const CBTPtr& cbt) {
  const Json::Value& p = cbt->getRequest().getParams();
  const std::string linkId = p.isObject() ? p["LinkId"].asString() : "";
  TunnelPtr tunnel = findTunnelOfLink(linkId);
  if (!tunnel) {
    answer(cbt, false);
    return;
  }
  Tunnel::LinkPtr link = tunnel->findLink(linkId);
  forgetLink(tunnel->id, linkId);
  sendRemoveLink(tunnel->id, linkId, "deleteLinkRequest");
  sendLinkError(tunnel->id, *link, "deleteLinkRequest");
  unsubscribeLinkTopic(*link);
  sendDisconnectedEvent(tunnel->id, *link, "ui delete request");
  answer(cbt, true);
}

void LinkManager::handleResetLinksRequest(const CBTPtr& cbt) {
  const std::vector<TunnelPtr> tunnels = sortedTunnels();
  if (tunnels.empty()) {
    answer(cbt, true);
    return;
  }
  std::vector<Tunnel::LinkPtr> links;
  for (const TunnelPtr& tunnel : tunnels) {
    tunnel->forEachLink([&](const Tunnel::LinkPtr& link) {
      sendRemoveLink(tunnel->id, link->id, "deleteLinkRequest");
      sendLinkError(tunnel->id, *link, "deleteLinkRequest");
      releaseLink(link->id);
      tunnel->eraseLink(link->id);
      links.push_back(link);
    });
  }
  TunnelPtr first = firstTunnel();
  for (const Tunnel::LinkPtr& link : links) {
    createLink(first, link->remoteIpv4, link->remoteIpv6, link->remotePort, link->transportId,
               "ResetLinksRequest", "");
  }
  answer(cbt, true);
}

void LinkManager::reDiscoverInitiatedLinks(const CBTPtr& cbt) {
  const Json::Value& p = cbt->getRequest().getParams();
  if (p.isObject() && p.isMember("LinkId")) {
    runDiscoveryRetry(p);
    answer(cbt, true);
    return;
  }
  // The push connection is back: pushes sent meanwhile may have been lost, so every peer
  // being retried may be tried at once.
  peerRetry_.tryAllNow();
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
      if (link->initiator) reDiscoverLink(entry.first, *link);
    });
  }
  answer(cbt, true);
}

void LinkManager::runDiscoveryRetry(const Json::Value& p) {
  const std::string linkId = p["LinkId"].asString();
  auto retry = discoveryRetries_.find(linkId);
  // Only the retry the link waits for runs: one whose link was answered, ended or given a
  // newer retry meanwhile is spent.
  if (retry == discoveryRetries_.end() || retry->second.scheduled == 0 || !p["Retry"].isUInt64() ||
      retry->second.scheduled != p["Retry"].asUInt64()) {
    log(log_level::kDebug, "discovery retry of link", linkId, "is no longer needed");
    return;
  }
  retry->second.scheduled = 0;
  Tunnel::LinkPtr link = findLink(p["TunnelId"].asString(), linkId);
  if (!link) {
    discoveryRetries_.erase(retry);
    return;
  }
  if (link->initiator || link->getState() == +LinkState::B_CREATE_LINK) {
    // A first discovery is asked again as it was; a later one as a re-discovery.
    const bool first = link->getState() == +LinkState::A_DISCOVERY ||
                       link->getState() == +LinkState::B_CREATE_LINK;
    sendDiscovery(p["TunnelId"].asString(), *link, first ? link->createReason : "reDiscoverLink",
                  bestTurnServerId_);
  }
}

void LinkManager::reconnectAllLinks() {
  for (const auto& entry : tunnels_) {
    std::vector<std::string> ids;
    entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
      if (link->initiator && !link->override && link->turnServerId != bestTurnServerId_) {
        ids.push_back(link->id);
      }
    });
    for (const std::string& id : ids) {
      Tunnel::LinkPtr link = entry.second->findLink(id);
      if (!link) continue;
      createLink(entry.second, link->remoteIpv4, link->remoteIpv6, link->remotePort,
                 link->transportId, "reconnectAllLinks", id);
    }
  }
}

void LinkManager::scheduleUdpRebuild(const std::string& tunnelId, Link& link) {
  // Only the side that asked for the link makes it again; the peer follows its pushes.
  if (!link.initiator || link.udpRebuild || link.udpRebuildScheduled) return;
  const double first = setting(config::kUdpRebuildDelay, 10);
  if (first <= 0) return;  // turned off
  const double most = setting(config::kUdpRebuildMaxDelay, 120);
  const double delay = std::min(most, first * std::pow(2.0, std::min(link.udpRebuildTries, 20)));
  log(log_level::kInfo, "link", link.id, "to", link.remoteIpv4,
      "has no working UDP path; checking again in", delay, "s");
  link.udpRebuildScheduled = true;
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = link.id;
  sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kUdpRebuild, params,
                 static_cast<int>(std::max(0.0, delay) * 1000));
}

void LinkManager::endUdpAttempt(const std::string& tunnelId, Link& link) {
  log(log_level::kInfo, "link", link.id, "brought no UDP path to", link.remoteIpv4, "; link",
      link.predecessorId, "stays");
  forgetLink(tunnelId, link.id);
  sendRemoveLink(tunnelId, link.id, "no UDP path for this link");
  sendLinkError(tunnelId, link, "no UDP path for this link");
  unsubscribeLinkTopic(link);
}

void LinkManager::handleUdpRebuild(const CBTPtr& cbt) {
  const Json::Value& p = cbt->getRequest().getParams();
  const std::string tunnelId = p["TunnelId"].asString();
  TunnelPtr tunnel = findTunnel(tunnelId);
  Tunnel::LinkPtr link = tunnel ? tunnel->findLink(p["LinkId"].asString()) : nullptr;
  if (tunnel && p.isMember("PredecessorId")) {
    // The wait of a link made to bring UDP back ended. When it has not taken over by now (or
    // failed meanwhile), it goes and its predecessor, still working over TCP, tries again later.
    Tunnel::LinkPtr old = tunnel->findLink(p["PredecessorId"].asString());
    if (link && link->udpRebuild && !old) {
      // The predecessor went meanwhile: this link carries on in its place.
      link->udpRebuild = false;
      link->predecessorId.clear();
      if (link->isConnected() && !link->udpUp) scheduleUdpRebuild(tunnelId, *link);
    } else if (old) {
      if (link && link->udpRebuild) endUdpAttempt(tunnelId, *link);
      ++old->udpRebuildTries;
      if (old->isConnected() && !old->udpUp) scheduleUdpRebuild(tunnelId, *old);
    }
    answer(cbt, true);
    return;
  }
  if (!link) {
    answer(cbt, true);
    return;
  }
  link->udpRebuildScheduled = false;
  bool pending = false;
  tunnel->forEachLink(
      [&](const Tunnel::LinkPtr& other) { pending = pending || other->predecessorId == link->id; });
  if (link->initiator && link->isConnected() && !link->udpUp && !pending) {
    // The engine's UDP kinds stay failed once ICE gave them up: a new link, made beside this
    // one, tries UDP again while this one goes on carrying the traffic over TCP.
    const std::string id = createLink(tunnel, link->remoteIpv4, link->remoteIpv6, link->remotePort,
                                      link->transportId, "reconnectAllLinks", link->id);
    if (Tunnel::LinkPtr successor = tunnel->findLink(id)) successor->udpRebuild = true;
    StatusLog::say("Link to {} has no UDP path; trying UDP again", link->remoteIpv4);
    Json::Value params(Json::objectValue);
    params["TunnelId"] = tunnelId;
    params["LinkId"] = id;
    params["PredecessorId"] = link->id;
    sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kUdpRebuild, params,
                   static_cast<int>(std::max(0.0, setting(config::kUdpRebuildWait, 20)) * 1000));
  }
  answer(cbt, true);
}

void LinkManager::handleRemoveAllLinks(const CBTPtr& cbt) {
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
      recordEnd(entry.first, *link, "REMOVE_ALL");
      sendRemoveLink(entry.first, link->id, "going to sleep");
      sendLinkError(entry.first, *link, "going to sleep");
      releaseLink(link->id);
    });
    entry.second->clearLinks();
  }
  answer(cbt, true);
}

void LinkManager::endTunnelLinks(const Tunnel& tunnel) {
  tunnel.forEachLink([&](const Tunnel::LinkPtr& link) {
    sendLinkError(tunnel.id, *link, "REMOVE_ALL");
    recordEnd(tunnel.id, *link, "REMOVE_ALL");
    releaseLink(link->id);
  });
}

void LinkManager::cleanupIncompleteLink(const std::string& tunnelId, const Link& link) {
  sendRemoveLink(tunnelId, link.id, "cleanup incomplete link");
  sendFailedEvent(tunnelId, link, std::string("INCOMPLETE_") + link.getState()._to_string());
  sendLinkError(tunnelId, link, "cleanup incomplete link");
  std::ostringstream text;
  text << link;
  log(log_level::kInfo, "Link", text.str(), "timed out");
  if (link.initiator) notePeerUnanswered(link);
  removedConnections_.put(link.id, true);
  releaseLink(link.id);
}

}  // namespace core
