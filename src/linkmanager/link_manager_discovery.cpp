// The LinkManager's discovery of a link with the controller (208): the request, its retries
// and its answer, a peer's request to make its side of a link, the set-up push sent again, and
// the refusals (the peer's or the controller's) that end a link before it is made.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "linkmanager/link_manager.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/host_port.h"
#include "runtime/status_log.h"
#include "runtime/text_utils.h"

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

// A discovery answer in words, for a line at information: the address asked for and what came
// (an answer that lets the link be made is said by the link's own lines).
std::string discoveryInWords(const CBT& cbt) {
  const CBT::Response& response = *cbt.getResponse();
  const Json::Value& request = cbt.getRequest().getParams();
  const std::string address =
      request["VIP4"].asString().empty() ? request["VIP6"].asString() : request["VIP4"].asString();
  if (response.getStatus()) return "The controller answered the look-up of " + address;
  const std::string answer = response.getDataString();
  if (isGone(response))
    return "The controller knows no device at " + address + " (HTTP " + answer + ")";
  if (answer == "521")
    return "The look-up of " + address + " failed: the controller was not reached";
  const bool plain = !answer.empty() && answer.size() <= 80 &&
                     answer.find_first_of("{}[]<>\n") == std::string::npos;
  return "The look-up of " + address + " failed" + (plain ? " (" + answer + ")" : "");
}

// A text from outside shown in a line: cut to a length a person reads.
std::string shown(const std::string& text) {
  constexpr std::size_t kMost = 64;
  return text.size() <= kMost ? text : text.substr(0, kMost) + "...";
}

// The address a host text of a relay or STUN server names when it is written as a number: a
// strict IPv4 or IPv6 literal, or a shorthand the system's resolver also reads as IPv4 ("127.1",
// "2130706433"); empty for a name.
std::string numericHost(const std::string& host) {
  if (CoreUtils::isIpv4(host)) return host;
  if (CoreUtils::isIpv6(host)) return CoreUtils::escapeIpv6(host);
  in_addr addr{};
  if (inet_aton(host.c_str(), &addr) != 0) {
    return CoreUtils::ipv4ToString(addr.s_addr, false);
  }
  return "";
}

}  // namespace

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
  if (isOwnAddress(target)) {
    // Its set-up pushes would come back to this device itself: such a link never comes up.
    log(log_level::kDebug, "handleCreateLinkRequest: no link to this device's own address", target);
    answerText(cbt, "No link to this device's own address " + target, false);
    return;
  }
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

bool LinkManager::isOwnAddress(const std::string& address) const {
  const std::string canonical = CoreUtils::isIpv6(address) ? CoreUtils::escapeIpv6(address) : "";
  for (const auto& entry : tunnels_) {
    const Tunnel& tunnel = *entry.second;
    if (address == tunnel.ipv4 || (!canonical.empty() && canonical == tunnel.ipv6)) return true;
  }
  return false;
}

void LinkManager::endLinkToSelf(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link,
                                const std::string& target) {
  if (routeDrops_.pass("link to self")) {
    log(log_level::kWarning, "the controller names this device itself as the device at", target,
        "- no link is made to this device's own address");
  }
  forgetLink(tunnel->id, link->id);
  if (link->getState() != +LinkState::A_DISCOVERY) {
    sendRemoveLink(tunnel->id, link->id, "link to this device itself");
    unsubscribeLinkTopic(*link);
  }
  // Asked for again, the address is refused for the block time without a discovery.
  requestCache_.add(*link, link->transportId, link->remotePort);
  sendFailedEvent(tunnel->id, *link, "LINK_TO_SELF");
  refusePackets(tunnel->id, *link, +IcmpUnreachableCode::DestinationHostUnreachable);
}

void LinkManager::handleDiscoveryResponse(const CBTPtr& cbt) {
  const CBT::Response& response = *cbt->getResponse();
  // A program sending to many addresses where no device is draws one such answer for each of
  // them: those are logged now and then, with how many were not.
  // A controller failing (or not reached) fails each of them likewise.
  if (!response.getStatus()) {
    const bool gone = isGone(response);
    if (const auto held = routeDrops_.pass(gone ? "no device" : "discovery failed")) {
      if (*held == 0) {
        log(log_level::kInfo, discoveryInWords(*cbt));
      } else {
        log(log_level::kInfo, discoveryInWords(*cbt), "(", *held,
            gone ? "answers of no device at an address not logged since the last one)"
                 : "failed discoveries not logged since the last one)");
      }
    }
  } else {
    log(response.getStatus() ? log_level::kDebug : log_level::kInfo, discoveryInWords(*cbt));
  }
  log(log_level::kDebug, "handleDiscoveryResponse", *cbt);
  const Json::Value& request = cbt->getRequest().getParams();
  const std::string tunnelId = request["TunnelId"].asString();
  TunnelPtr tunnel = findTunnel(tunnelId);
  Tunnel::LinkPtr link = tunnel ? tunnel->findLink(request["LinkId"].asString()) : nullptr;
  if (!link) {
    log(log_level::kDebug, "handleDiscoveryResponse: the link is gone",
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
  // A program trying many addresses while the controller fails draws one retry per address:
  // said once a minute, with how many were not.
  if (const auto held = discoveryRetriesLog_.pass("retry")) {
    log(log_level::kWarning, "discovery of link", link.id, "failed for now; asking again in", delay,
        "s" + (*held == 0
                   ? std::string()
                   : " (" + std::to_string(*held) + " more such retries since the last line)"));
  } else {
    log(log_level::kDebug, "discovery of link", link.id, "failed for now; asking again in", delay,
        "s");
  }
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = link.id;
  params["Retry"] = Json::UInt64(retry.scheduled);
  sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kReDiscoverInitiatedLinks, params,
                 static_cast<int>(std::max(0.0, delay) * 1000));
}

void LinkManager::resendSetupPush(const std::string& tunnelId, const Link& link, int delayMs) {
  const std::uint64_t series = ++retryTokens_;
  setupResends_[link.id] = series;
  scheduleSetupPush(tunnelId, link.id, series, delayMs);
}

void LinkManager::scheduleSetupPush(const std::string& tunnelId, const std::string& linkId,
                                    std::uint64_t series, int delayMs) {
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = linkId;
  params["Series"] = Json::UInt64(series);
  params["DelayMs"] = delayMs;
  sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kResendSetup, params, delayMs);
}

void LinkManager::handleResendSetup(const CBTPtr& cbt) {
  const Json::Value params = cbt->getRequest().getParams();
  answer(cbt, true);
  const std::string tunnelId = params["TunnelId"].asString();
  const std::string linkId = params["LinkId"].asString();
  const auto series = setupResends_.find(linkId);
  // A series replaced by a newer one of the same link stops here.
  if (series == setupResends_.end() || !params["Series"].isUInt64() ||
      series->second != params["Series"].asUInt64()) {
    return;
  }
  const Tunnel::LinkPtr link = findLink(tunnelId, linkId);
  const auto waits = [](const Link& l) {
    return l.initiator && l.remoteId.empty() &&
           (l.getState() == +LinkState::A_SEND_REQ || l.getState() == +LinkState::C_CONNECTING);
  };
  if (!link || !waits(*link)) {
    setupResends_.erase(series);  // gone, or answered
    return;
  }
  if (link->setupPushes >= kMostSetupPushes || link->msToDeadline(steadyMs()) <= 0) {
    // A peer that heard none of a dozen pushes is not listening: the link's deadline ends it.
    log(log_level::kDebug, "link", link->id, "sent", link->setupPushes,
        "set-up pushes without an answer: no more are sent");
    setupResends_.erase(series);
    return;
  }
  log(log_level::kDebug, "link", link->id,
      "still without its peer's answer: its set-up push goes again");
  sendSipPush(tunnelId, *link);
  // The link's deadline ends the pushes to a peer that never answers; until then one goes at
  // least every SetupPushMaxInterval seconds.
  const double most = std::clamp(setting(config::kSetupPushMaxInterval, 4), 0.1, 3600.0);
  const int delayMs = std::clamp(params["DelayMs"].asInt(), 1, 3600 * 1000);
  scheduleSetupPush(tunnelId, linkId, series->second,
                    std::min(delayMs * 2, static_cast<int>(most * 1000)));
}

void LinkManager::acceptDiscovery(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link,
                                  const Json::Value& data, const Json::Value& request) {
  const std::string target =
      request["VIP4"].asString().empty() ? request["VIP6"].asString() : request["VIP4"].asString();
  const std::string device = data["deviceUuid"].asString();
  if (link->initiator && !device.empty() && device == deviceId()) {
    // Its set-up pushes would be addressed to this device itself and never answered.
    endLinkToSelf(tunnel, link, target);
    return;
  }
  const std::string why = answerFault(*tunnel, data, request);
  if (!why.empty()) {
    refuseAnswer(tunnel, link, target, why);
    return;
  }
  const std::string v2lanId = data["v2lan"]["v2lanId"].asString();
  // Two links to one peer of one network: the later one joins the first, as long as it has
  // not gone further than its discovery. Past that, the engine holds it: it is replaced.
  Tunnel::LinkPtr other = tunnel->findOtherLinkForAddress(target, v2lanId, link->id);
  // A link made to replace another (a better relay, UDP back) must not join the very link it
  // is to replace.
  if (other && other->id != link->predecessorId) {
    if (link->getState() == +LinkState::A_DISCOVERY) {
      log(log_level::kDebug, "handleDiscoveryResponse merge link", link->id, "into existing link",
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
    if (device != link->remotePushId) {
      refusePeerLink(
          tunnel, link,
          "the peer " + link->remotePushId + " is not the device " + device + " at " + target,
          "not the device");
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
                         link->remoteIpv4 + " " + link->remoteIpv6 + " but has " + v4 + " " + v6,
                     "claimed addresses");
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
  dropUnusableRelays(*link);
  link->setPushTopic(data["v2lanTopic"].asString());
  link->remoteExternalIpv4 = data["address"]["externalIp"]["v4"].asString();
  link->turnServerId = data["routes"]["turnServerId"].asString();
  if (link->stun.empty()) {
    // The configured list is held to the same rule.
    link->stun = configuredStun();
    dropUnusableRelays(*link);
  }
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
    // its candidates while it was down. Its pushes start a new count.
    link->setupPushes = 0;
    sendSipPush(tunnel->id, *link);
    resendSetupPush(tunnel->id, *link, 500);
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

std::vector<std::string> LinkManager::ownAddresses() const {
  std::vector<std::string> own;
  for (const auto& entry : tunnels_) {
    own.push_back(entry.second->ipv4);
    if (!entry.second->ipv6.empty()) own.push_back(entry.second->ipv6);
  }
  if (network_.localIps) {
    for (const std::string& ip : network_.localIps()) {
      own.push_back(CoreUtils::isIpv6(ip) ? CoreUtils::escapeIpv6(ip) : ip);
    }
  }
  return own;
}

std::string LinkManager::answerFault(const Tunnel& tunnel, const Json::Value& data,
                                     const Json::Value& request) const {
  const Json::Value& addresses = data["vexoIp"];
  if (!addresses.isObject()) return "it names no overlay address";
  const Json::Value& v4Value = addresses["v4"];
  const Json::Value& v6Value = addresses["v6"];
  if (!(v4Value.isNull() || v4Value.isString()) || !(v6Value.isNull() || v6Value.isString())) {
    return "its overlay address is no text";
  }
  const std::string v4 = v4Value.asString();
  const std::string v6 = v6Value.asString();
  if (v4.empty() && v6.empty()) return "it names no overlay address";
  const std::vector<std::string> own = ownAddresses();
  const auto isOwn = [&](const std::string& address) {
    return std::find(own.begin(), own.end(), address) != own.end();
  };
  if (!v4.empty()) {
    if (!CoreUtils::isIpv4(v4) || !CoreUtils::isUnicast(v4)) {
      return "its overlay address " + shown(v4) + " is no unicast address";
    }
    if (isOwn(v4)) return "its overlay address " + v4 + " is this device's own";
    const int prefix = tunnel.ipv4PrefixLength;
    if (prefix > 0 && prefix < 31) {
      const std::uint32_t value = CoreUtils::ipv4FromString(v4, true);
      const std::uint32_t mask = CoreUtils::netmask(prefix);
      if (!CoreUtils::isInSubnet(value, prefix, tunnel.ipv4)) {
        return "its overlay address " + v4 + " lies outside the overlay network " + tunnel.ipv4 +
               "/" + std::to_string(prefix);
      }
      if ((value & ~mask) == 0 || (value | mask) == 0xffffffffu) {
        return "its overlay address " + v4 + " is the overlay network's own or broadcast address";
      }
    }
  }
  std::string v6Canonical;
  if (!v6.empty()) {
    if (!CoreUtils::isIpv6(v6) || !CoreUtils::isUnicast(v6)) {
      return "its overlay IPv6 address " + shown(v6) + " is no unicast address";
    }
    v6Canonical = CoreUtils::escapeIpv6(v6);
    if (isOwn(v6Canonical)) return "its overlay IPv6 address " + v6 + " is this device's own";
  }
  // The device named must be the one at the address asked for: the address itself, or, for a
  // gateway, an address inside the ranges it serves.
  const std::string askedV4 = request["VIP4"].asString();
  const std::string askedV6 = request["VIP6"].asString();
  if (!askedV4.empty()) {
    if (v4 == askedV4) return "";
    for (const Json::Value& range : data["gatewayIps"]) {
      if (!range.isObject() || !range["from"].isString() || !range["to"].isString()) continue;
      if (CoreUtils::isInRange(range["from"].asString(), range["to"].asString(), askedV4)) {
        return "";
      }
    }
    return "it names " + (v4.empty() ? std::string("no IPv4 address") : v4) + " for " + askedV4;
  }
  if (!askedV6.empty()) {
    const std::string asked = CoreUtils::isIpv6(askedV6) ? CoreUtils::escapeIpv6(askedV6) : askedV6;
    if (v6Canonical != asked) {
      return "it names " + (v6.empty() ? std::string("no IPv6 address") : v6) + " for " +
             shown(askedV6);
    }
  }
  return "";
}

void LinkManager::refuseAnswer(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link,
                               const std::string& target, const std::string& why) {
  if (!link->initiator) {
    refusePeerLink(tunnel, link, "the controller's answer for " + target + " is refused: " + why,
                   "answer");
    return;
  }
  if (const auto held = badAnswers_.pass("overlay address")) {
    log(log_level::kWarning, "the controller's answer for the device at", target, "is refused:",
        why + "; no link is made" +
            (*held == 0
                 ? std::string()
                 : " (" + std::to_string(*held) + " more such answers since the last line)"));
  }
  const std::string& tunnelId = tunnel->id;
  forgetLink(tunnelId, link->id);
  if (link->getState() != +LinkState::A_DISCOVERY) {
    // A link asked for again: the engine and the peer drop it too.
    removeLruConnection(*link);
    sendRemoveLink(tunnelId, link->id, "access control no longer allows link");
    sendLinkError(tunnelId, *link, "access control no longer allows link");
    unsubscribeLinkTopic(*link);
  }
  // Asked for again, the address is refused for the block time without a discovery.
  requestCache_.add(*link, link->transportId, link->remotePort);
  recordEnd(tunnelId, *link, "INVALID_ANSWER");
  refusePackets(tunnelId, *link, +IcmpUnreachableCode::DestinationHostUnreachable);
}

bool LinkManager::usableServer(const std::string& server,
                               const std::vector<std::string>& own) const {
  HostPort parts;
  if (!splitHostPort(server, parts)) return false;
  const std::string host = TextUtils::toLower(parts.host);
  const std::string suffix = ".localhost";
  if (host == "localhost" ||
      (host.size() > suffix.size() &&
       host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)) {
    return false;
  }
  const std::string address = numericHost(host);
  if (address.empty()) return true;  // a name: the relay's own resolver answers for it
  return CoreUtils::isUnicast(address) && std::find(own.begin(), own.end(), address) == own.end();
}

void LinkManager::dropUnusableRelays(Link& link) {
  const std::vector<std::string> own = ownAddresses();
  std::size_t dropped = 0;
  std::string first;
  const auto keep = [&](const std::string& server) {
    if (usableServer(server, own)) return true;
    if (dropped++ == 0) first = server;
    return false;
  };
  link.stun.erase(std::remove_if(link.stun.begin(), link.stun.end(),
                                 [&](const std::string& server) { return !keep(server); }),
                  link.stun.end());
  link.turn.erase(std::remove_if(link.turn.begin(), link.turn.end(),
                                 [&](const TurnServer& server) { return !keep(server.host); }),
                  link.turn.end());
  if (dropped == 0) return;
  if (const auto held = badAnswers_.pass("relay")) {
    log(log_level::kWarning, "the controller named", dropped, "relay or STUN servers for link",
        link.id, "at an address no relay can have (such as",
        shown(first) + "): they are not used" +
            (*held == 0
                 ? std::string()
                 : " (" + std::to_string(*held) + " more such answers since the last line)"));
  }
}

void LinkManager::refusePeerLink(const TunnelPtr& tunnel, const Tunnel::LinkPtr& link,
                                 const std::string& why, const std::string& kind) {
  // A device may send such pushes as fast as the controller relays them: the line and the
  // event are said once a minute per kind of refusal, with how many were not.
  if (const auto held = peerRefusals_.pass(kind)) {
    const std::string more =
        *held == 0 ? "" : " (" + std::to_string(*held) + " more such links since the last line)";
    log(log_level::kWarning, "handleDiscoveryResponse: link", link->id, "refused:", why + more);
    sendErrorEvent("handleDiscoveryResponse: peer link refused", log_level::kWarning,
                   "link " + link->id + ": " + why + more);
  }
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

}  // namespace core
