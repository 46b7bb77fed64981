// The LinkManager's handling of the engine's link notifications (packets without a link, links
// up and down, a peer's block), blocking links by policy, and the link events and history
// records that tell the rest of the service about links.
#include <algorithm>
#include <sstream>

#include "linkmanager/link_manager.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/cfx_subscription.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/host_port.h"
#include "runtime/link_kind.h"
#include "runtime/network_change.h"
#include "runtime/service_health.h"
#include "runtime/status_log.h"

namespace core {

namespace {

// The link's kind as every text names it ("direct", "relayed", "relayed over TCP"), with the
// relay it runs through.
std::string kindOf(const Link& link) {
  return linkKindName(link.p2p, link.tcp) +
         (link.usedRelay.empty() ? "" : " through " + link.usedRelay);
}

// The relay members of a history record, for a link with TURN relays.
void addRelay(const Link& link, Json::Value& record) {
  if (link.turn.empty()) return;
  record["RelayName"] = hostOfServer(link.turn.front().host);
  record["RelayLocation"]["City"] = link.locationCity;
  record["RelayLocation"]["Country"] = link.locationCountry;
}

}  // namespace

void LinkManager::reportLinkCounts() const {
  int direct = 0;
  int relayed = 0;
  int relayedTcp = 0;
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
      if (!link->isConnected()) return;
      ++(link->p2p ? direct : link->tcp ? relayedTcp : relayed);
    });
  }
  ServiceHealth::reportLinks(direct, relayed, relayedTcp);
}

void LinkManager::handleReqRouteUpdate(const Json::Value& n) {
  if (n["VIP4"].isNull() && n["VIP6"].isNull()) return;
  const std::string v4 = n["VIP4"].asString();
  if (!v4.empty() &&
      (v4 == "255.255.255.255" ||
       (CoreUtils::isIpv4(v4) && CoreUtils::isInSubnet(CoreUtils::ipv4FromString(v4, true),
                                                       multicastPrefixLength_, "224.0.0.0")))) {
    return;
  }
  const std::string v6 = n["VIP6"].asString();
  if (v6.size() >= 2 && v6.compare(0, 2, "ff") == 0) return;
  const std::string tunnelId = n["TunnelId"].asString();
  TunnelPtr tunnel = findTunnel(tunnelId);
  if (!tunnel) {
    log(log_level::kError, "ReqRouteUpdate", tunnelId, "not found");
    return;
  }
  if (!v4.empty() && v4 == tunnel->broadcastAddress) return;
  if (tunnel->getState() == Tunnel::kClosing) {
    // A link made now would outlive the tunnel's end.
    log(log_level::kDebug, "ReqRouteUpdate on closing tunnel", tunnelId);
    return;
  }
  const std::string packet = n["Data"].asString();
  const std::int32_t protocol = n["Protocol"].asInt();
  const std::int32_t port = n["DestinationPort"].isNull() ? 0 : n["DestinationPort"].asInt();
  const std::string target = v4.empty() ? v6 : v4;
  if (Tunnel::LinkPtr link = tunnel->findLinkForTarget(target, protocol, port)) {
    if (link->isConnected()) {
      log(log_level::kDebug, "ReqRouteUpdate on connected link", link->id);
      sendData(tunnelId, packet, link->id);
    } else {
      queuePacket(*link, packet);
      log(log_level::kDebug, "ReqRouteUpdate on existing link", link->id);
    }
    return;
  }
  if (requestCache_.isRefused(target, protocol, port, setting(config::kLinkBlockTimeout, 30))) {
    log(log_level::kDebug, "ReqRouteUpdate on blocked link", target);
    sendIcmpUnreachable(tunnelId, packet, +IcmpUnreachableCode::HostAdministrativelyProhibited);
    return;
  }
  // Devices the controller names and peers go ahead of addresses a program kept sending to,
  // and those ahead of addresses seen once. The engine names the listed devices itself, but a
  // request it made before the list reached it (a tunnel coming up, a new list on its way)
  // says "new": the list held here decides then.
  const std::string standing = n["Standing"].asString();
  const Link::DiscoveryRank rank =
      standing == "peer" || standing == "named" || organisationDevices_.contains(target)
          ? Link::DiscoveryRank::kKnown
      : standing == "returning" ? Link::DiscoveryRank::kReturning
                                : Link::DiscoveryRank::kNew;
  if (!mayStartLink(target, rank)) return;
  auto link =
      std::make_shared<Link>(newUuid(), tunnel->ipv4, tunnel->ipv6, v4, v6, LinkState::A_DISCOVERY,
                             true, setting(config::kLinkSetupTimeout, 120));
  link->transportId = protocol;
  link->remotePort = port;
  link->createReason = "ReqRouteUpdate";
  link->discoveryRank = rank;
  queuePacket(*link, packet);
  tunnel->putLink(link);
  armDeadline(tunnelId, *link);
  sendDiscovery(tunnelId, *link, "ReqRouteUpdate", bestTurnServerId_);
}

bool LinkManager::mayStartLink(const std::string& target, Link::DiscoveryRank rank) {
  if (!peerRetry_.due(target)) {
    ++retryWaitDrops_;
    if (const auto held = routeDrops_.pass("retry")) {
      log(log_level::kInfo, "ReqRouteUpdate:", target, "does not answer; tried again in",
          peerRetry_.waitMs(target), "ms (", *held + 1,
          "packets for peers being retried dropped"
          " since the last report,",
          retryWaitDrops_, "in all)");
    }
    return false;
  }
  const auto most =
      static_cast<std::size_t>(std::max(1.0, setting(config::kMaxPendingDiscoveries, 16)));
  std::size_t pending = 0;
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&pending, rank](const Tunnel::LinkPtr& link) {
      if (link->initiator && link->getState() == +LinkState::A_DISCOVERY &&
          link->discoveryRank == rank) {
        ++pending;
      }
    });
  }
  if (pending < most) return true;
  ++pendingBoundDrops_;
  const char* const rankName = rank == Link::DiscoveryRank::kKnown       ? "known"
                               : rank == Link::DiscoveryRank::kReturning ? "returning"
                                                                         : "new";
  if (const auto held = routeDrops_.pass(std::string("pending ") + rankName)) {
    log(log_level::kWarning, "ReqRouteUpdate:", pending, rankName,
        "discoveries wait for the controller's answer (bound", most,
        "); packets for further addresses dropped:", *held + 1, "since the last report,",
        pendingBoundDrops_, "in all");
  }
  return false;
}

void LinkManager::notePeerUnanswered(const Link& link) {
  // A link made beside a working one (to bring UDP back, or through a better relay) says
  // nothing about whether the peer answers.
  if (link.udpRebuild || !link.predecessorId.empty()) return;
  const PeerRetry::Policy policy{
      setting(config::kPeerRetryDelay, 1) * 1000, setting(config::kPeerRetryMaxDelay, 60) * 1000,
      setting(config::kPeerRetryJitter, 0.25), setting(config::kPeerRetryPathDelay, 2) * 1000,
      setting(config::kPeerRetryPathPeriod, 60) * 1000};
  const std::string& peer = peerKey(link);
  if (peer.empty()) return;
  // The peer answered this link's set-up (its id for the link came), yet the link never came
  // up: the peer is there and the path between the two failed.
  if (!link.remoteId.empty() && link.upOrder == 0) {
    peerRetry_.pathFailed(peer, policy);
    log(log_level::kInfo, "peer", peer, "answers but no path to it works (",
        peerRetry_.failures(peer), "failures in a row); a packet for it makes a new link in",
        peerRetry_.waitMs(peer), "ms");
    return;
  }
  peerRetry_.failed(peer, policy);
  log(log_level::kInfo, "peer", peer, "does not answer (", peerRetry_.failures(peer),
      "in a row); a packet for it makes a new link in", peerRetry_.waitMs(peer), "ms");
}

void LinkManager::notePeerAnswered(const Link& link) { peerRetry_.succeeded(peerKey(link)); }

const std::string& LinkManager::peerKey(const Link& link) {
  // Packets ask for a peer by its IPv4 address when it has one (handleReqRouteUpdate).
  return link.remoteIpv4.empty() ? link.remoteIpv6 : link.remoteIpv4;
}

void LinkManager::handleLinkStateChanged(const Json::Value& n) {
  const std::string tunnelId = n["TunnelId"].asString();
  const std::string linkId = n["LinkId"].asString();
  Tunnel::LinkPtr link = findLink(tunnelId, linkId);
  if (!link) {
    log(log_level::kInfo, "handleLinkStateChanged on unknown link", linkId);
    sendRemoveLink(tunnelId, linkId, "handleLinkStateChanged on unknown link");
    return;
  }
  link->touch();
  const std::string data = n["Data"].asString();
  if (data == "LINK_STATE_DOWN") {
    linkDown(tunnelId, link, n["Stats"], "link down", true);
    return;
  }
  if (data == "LINK_STATE_SILENT") {
    handlePathSilent(tunnelId, *link);
    return;
  }
  if (data == "LINK_STATE_ACTIVE") {
    handleActiveKind(tunnelId, *link, n);
    return;
  }
  if (data != "LINK_STATE_UP") return;
  link->wasConnected = false;
  readLinkKind(*link, n);
  link->statusRetry = 0;
  if (!link->setState(LinkState::C_CONNECTED)) {
    // The engine is out of step with this side: it reports up a link whose set-up this side
    // has not taken that far (the answer to its CreateLink not handled yet). The state stays
    // as it is; the engine holds a working path, so the link is served all the same.
    log(log_level::kError, "handleLinkStateChanged: failed to update state",
        link->getState()._to_string(), "of link", linkId, "to C_CONNECTED");
  }
  notePeerAnswered(*link);
  if (link->upOrder == 0) {
    if (TunnelPtr tunnel = findTunnel(tunnelId)) link->upOrder = tunnel->nextOrder();
  }
  if (link->timeUp == 0) link->timeUp = nowMs();
  // A link made to bring UDP back replaces its predecessor only over UDP; on TCP it waits for
  // its UDP kinds (handleActiveKind), or is given up when they do not come.
  if (!link->predecessorId.empty() && (!link->udpRebuild || link->udpUp)) {
    replacePredecessor(tunnelId, *link);
  }
  replaceStaleLinks(tunnelId, *link);
  sendLinkEvent(tunnelId, *link, "CONNECTION", "ESTABLISHED", EventType::LinkUpdate, "");
  while (link->hasPackets()) sendData(tunnelId, link->takePacket(), link->id);
  recordLruConnection(*link);
  sendLinkUpEvent(*link);
  StatusLog::say("Link to {} is up ({})", link->remoteIpv4, kindOf(*link));
  reportLinkCounts();
  if (!link->udpUp) scheduleUdpRebuild(tunnelId, *link);
}

void LinkManager::linkDown(const std::string& tunnelId, const Tunnel::LinkPtr& link,
                           const Json::Value& stats, const std::string& reason, bool peerAtFault) {
  std::string code = "ESTABLISH_ERROR";
  std::string why = "establish error";
  if (link->isConnected()) {
    link->wasConnected = true;
    code = "LINK_DOWN";
    why = reason;
    StatusLog::say("Link to {} ({}) is down", link->remoteIpv4, kindOf(*link));
  } else {
    // What an administrator can act on (the peer's network, the relays): one line per
    // failed attempt, at warning once per cause in a while (with how many came between)
    // and at information between, alike in the log file and the journal.
    const std::string cause =
        "no direct path, and " + (link->turn.empty()
                                      ? std::string("no relay was named for it")
                                      : "none of its " + std::to_string(link->turn.size()) +
                                            " relays (TURN servers) reachable");
    const std::string line = "Link to " + link->remoteIpv4 + " cannot be made: " + cause;
    if (const auto held = failedLinks_.pass(cause)) {
      spdlog::warn("{}{}", line,
                   *held == 0 ? std::string()
                              : " (" + std::to_string(*held) +
                                    " more such attempts since the last warning)");
    } else {
      spdlog::info("{}", line);
    }
  }
  link->setState(LinkState::C_DISCONNECTED);
  log(log_level::kDebug, "LINK STATE DOWN", link->id);
  if (peerAtFault) notePeerUnanswered(*link);
  closeLink(tunnelId, link, code, why);
  sendLinkDownEvent(*link, stats);
}

void LinkManager::handlePathSilent(const std::string& tunnelId, const Link& link) {
  const std::int64_t now = steadyMs();
  const std::int64_t since = pathCheck_.sinceLast(now);
  if (!pathCheck_.silent(tunnelId, link.id, now)) {
    log(log_level::kDebug, "link", link.id, "fell silent; the controller connections were checked",
        since, "ms ago");
    const Tunnel::LinkPtr silent = findLink(tunnelId, link.id);
    if (!pathCheck_.underWay(now) && pathRenewedMs_ != 0 &&
        now - pathRenewedMs_ < PathCheck::kMinIntervalMs && silent && silent->isConnected()) {
      // The way out lost its state moments ago, and this link is silent on every kind too: it
      // ends now, as the ones the check found did (a check under way ends it with them).
      log(log_level::kInfo, "The link to", link.remoteIpv4, "ends: its way out lost its state");
      linkDown(tunnelId, silent, Json::Value(Json::objectValue),
               "link down: the way out lost its state", false);
    }
    return;
  }
  log(log_level::kInfo, "The link to", link.remoteIpv4,
      "fell silent on every kind at once after traffic: the way out may have lost its state; "
      "checking the controller connections");
  // A request now must not wait on a connection that died with the mappings: the kept HTTPS
  // connections are given up at once, whatever the broker answers (an exchange under way on one
  // goes again on a new connection).
  PathStateLoss::note();
  sendCBT(ModuleType::Push, push_action::kCheckConnection, Json::Value(Json::objectValue));
}

void LinkManager::handlePathCheckResponse(const CBTPtr& cbt) {
  const std::vector<std::pair<std::string, std::string>> silent = pathCheck_.ended();
  const CBT::Response& response = *cbt->getResponse();
  const Json::Value& data = response.getData();
  if (!response.getStatus()) {
    log(log_level::kInfo,
        "the check of the controller connections failed; links that fell silent end as usual");
    log(log_level::kDebug, "handlePathCheckResponse:", cbt->toString());
    return;
  }
  const bool renewed = data.isObject() && data[push_action::kRenewed].isBool() &&
                       data[push_action::kRenewed].asBool();
  if (!renewed) return;
  pathRenewedMs_ = steadyMs();
  // The broker did not answer over the old connection: the way out lost its state, and the
  // links that fell silent with it are dead on every kind. Each ends now and is made anew by
  // the next packet, instead of waiting out the windows of its remaining kinds.
  for (const auto& entry : silent) {
    const Tunnel::LinkPtr link = findLink(entry.first, entry.second);
    if (!link || !link->isConnected()) continue;
    log(log_level::kInfo, "The link to", link->remoteIpv4, "ends: its way out lost its state");
    linkDown(entry.first, link, Json::Value(Json::objectValue),
             "link down: the way out lost its state", false);
  }
  // Pushes sent to this device meanwhile were lost with the old connection: the links still
  // waiting for their peer's answer send their set-up again, and peers held back are tried.
  peerRetry_.tryAllNow();
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
      const LinkState state = link->getState();
      if (link->initiator && link->remoteId.empty() &&
          (state == +LinkState::A_SEND_REQ || state == +LinkState::C_CONNECTING)) {
        log(log_level::kDebug, "link", link->id, "sends its set-up again on the new connection");
        sendSipPush(entry.first, *link);
      }
    });
  }
}

void LinkManager::readLinkKind(Link& link, const Json::Value& n) {
  link.p2p = n["P2P"].asBool();
  link.tcp = n["TCP"].asBool();
  // A direct link uses no relay: its path address is the peer's own.
  link.usedRelay = link.p2p            ? std::string()
                   : link.turn.empty() ? n["RelayServer"].asString()
                                       : hostOfServer(link.turn.front().host);
  link.pathAddress = n["RelayServer"].asString();
  // The way to it counts among the interfaces the service uses.
  NetworkPath::noteRemote(link.pathAddress);
  // An engine that does not tell counts a link on a UDP kind as having UDP.
  link.udpUp = n.isMember("UdpUp") ? n["UdpUp"].asBool() : !link.tcp;
}

void LinkManager::handleActiveKind(const std::string& tunnelId, Link& link, const Json::Value& n) {
  // Before the link is up, its up notification tells the same.
  if (!link.isConnected()) return;
  const std::string before = kindOf(link);
  readLinkKind(link, n);
  if (kindOf(link) != before) {
    StatusLog::say("Link to {} now runs {}", link.remoteIpv4, kindOf(link));
    reportLinkCounts();
  }
  if (link.udpUp) {
    link.udpRebuildTries = 0;
    if (link.udpRebuild && !link.predecessorId.empty()) replacePredecessor(tunnelId, link);
    return;
  }
  if (link.udpRebuild && !link.predecessorId.empty() && n.isMember("UdpTrying") &&
      !n["UdpTrying"].asBool()) {
    // Every UDP kind of a link made to bring UDP back has failed: it has nothing left to show
    // and goes now rather than at the end of its wait, which still schedules the next attempt.
    endUdpAttempt(tunnelId, link);
    return;
  }
  scheduleUdpRebuild(tunnelId, link);
}

void LinkManager::replacePredecessor(const std::string& tunnelId, Link& link) {
  TunnelPtr tunnel = findTunnel(tunnelId);
  if (Tunnel::LinkPtr old = tunnel ? tunnel->findLink(link.predecessorId) : nullptr) {
    log(log_level::kInfo, "handleLinkStateChanged, closing original link", old->id);
    endReplacedLink(tunnelId, *old, "BEST_ROUTE_CHANGE", "best route has changed for this link");
  }
  link.predecessorId.clear();
  link.udpRebuild = false;
}

void LinkManager::replaceStaleLinks(const std::string& tunnelId, const Link& link) {
  TunnelPtr tunnel = findTunnel(tunnelId);
  if (!tunnel || !link.peerHoldsNoOther) return;
  // Only links up before this one was made: two links made at the same time by both sides
  // are each made before the other is up on either side, so neither ends the other here.
  tunnel->forEachLink([&](const Tunnel::LinkPtr& old) {
    if (old->id == link.id || !old->isConnected() || old->upOrder == 0 ||
        old->upOrder >= link.createdOrder || !samePeerAndNetwork(*old, link)) {
      return;
    }
    log(log_level::kInfo, "handleLinkStateChanged, link", link.id,
        "of a peer that holds no other link replaces", old->id);
    StatusLog::say("Link to {} ({}) is down: the peer's new link replaces it", old->remoteIpv4,
                   kindOf(*old));
    endReplacedLink(tunnelId, *old, "PEER_NEW_LINK", "the peer's new link replaces this link");
  });
}

void LinkManager::endReplacedLink(const std::string& tunnelId, const Link& old,
                                  const std::string& code, const std::string& reason) {
  recordEnd(tunnelId, old, code);
  sendRemoveLink(tunnelId, old.id, reason);
  sendLinkError(tunnelId, old, reason);
  forgetLink(tunnelId, old.id);
  unsubscribeLinkTopic(old);
}

void LinkManager::handlePeerLinkBlocked(const Json::Value& n) {
  const std::string tunnelId = n["TunnelId"].asString();
  Tunnel::LinkPtr link = findLink(tunnelId, n["LinkId"].asString());
  if (!link) {
    log(log_level::kError, "handlePeerLinkBlocked link not found", n["LinkId"].asString());
    return;
  }
  link->remoteBlocked = n["Block"].asBool();
  sendBlockLink(tunnelId, *link, link->localBlocked);
  sendLinkUpdateEvent(tunnelId, *link, link->remoteBlocked ? "REMOTE_BLOCKED" : "REMOTE_UNBLOCKED");
}

void LinkManager::handleLinkBlockResponse(const CBTPtr& cbt) {
  if (!cbt->getResponse()->getStatus()) {
    log(log_level::kError, "the engine could not block or unblock link",
        cbt->getRequest().getParams()["LinkId"].asString(), "of tunnel",
        cbt->getRequest().getParams()["TunnelId"].asString());
    log(log_level::kDebug, "handleLinkBlockResponse failed", cbt->toString());
    return;
  }
  const Json::Value& request = cbt->getRequest().getParams();
  const std::string tunnelId = request["TunnelId"].asString();
  Tunnel::LinkPtr link = findLink(tunnelId, request["LinkId"].asString());
  if (!link) {
    log(log_level::kDebug, "link", request["LinkId"].asString(), "of tunnel", tunnelId,
        "was gone when the engine answered its block");
    log(log_level::kDebug, "handleLinkBlockResponse link not found", cbt->toString());
    return;
  }
  const bool block = request["Block"].asBool();
  const bool changed = block != link->localBlocked;
  link->localBlocked = block;
  sendLinkUpdateEvent(tunnelId, *link, block ? "BLOCKED" : "UNBLOCKED");
  if (changed) {
    StatusLog::say("Link to {} {} by policy", link->remoteIpv4, block ? "blocked" : "unblocked");
  }
}

void LinkManager::handleNatTestResponse(const CBTPtr& cbt) {
  CBTPtr parent = cbt->getParent();
  if (!parent) return;
  const CBT::Response& response = *cbt->getResponse();
  Json::Value data;
  std::string error;
  if (CoreUtils::parseJson(response.getDataString(), data, error)) {
    parent->setResponse(data, response.getStatus());
  } else {
    parent->setResponse(error, false);
  }
  cbt->unlinkParent();
  completeCBT(parent);
}

void LinkManager::sendBlockLink(const std::string& tunnelId, const Link& link, bool block) {
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = link.id;
  params["Block"] = block;
  params["PeerBlock"] = link.remoteBlocked;
  sendCBT(ModuleType::Tap, tap_action::kBlockLink, params);
}

void LinkManager::sendData(const std::string& tunnelId, const std::string& packet,
                           const std::string& linkId) {
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = linkId;
  params["Data"] = packet;
  sendCBT(ModuleType::Tap, tap_action::kSendData, params);
}

void LinkManager::recheckLinkPolicy(const std::string& tunnelId, const Link& link,
                                    std::int64_t now) {
  // A link still in discovery has no policy yet.
  if (link.getState() == +LinkState::A_DISCOVERY || link.getState() == +LinkState::B_CREATE_LINK) {
    return;
  }
  const bool allowed = link.policyAllowsAt(now) && link.matchesPosture(posture_);
  if (!allowed != link.localBlocked) sendBlockLink(tunnelId, link, !allowed);
}

void LinkManager::sendLinkEvent(const std::string& tunnelId, const Link& link,
                                const std::string& updateType, const std::string& subType,
                                EventType type, const std::string& reason) {
  Json::Value e(Json::objectValue);
  e["UpdateType"] = updateType;
  e["SubType"] = subType;
  e["reason"] = reason;
  e["TunnelId"] = tunnelId;
  e["LinkId"] = link.id;
  e["PeerId"] = link.remoteId;
  e["PeerIPV4"] = link.remoteIpv4;
  e["v2lanId"] = link.v2lan.v2lanId;
  e["name"] = link.v2lan.name;
  e["createTime"] = static_cast<Json::UInt64>(link.timeCreate);
  e["remoteUuid"] = link.remotePushId;
  e["initiator"] = link.initiator;
  e["establishedTime"] = static_cast<Json::UInt64>(nowMs());
  e["p2p"] = link.p2p;
  e["turn"] = link.usedRelay;
  e["sameUserBypass"] = link.v2lan.sameUserBypass;
  e["createReason"] = link.createReason;
  Json::Value context(Json::objectValue);
  context["hasPassword"] = posture_.hasPassword;
  context["lockTimeoutSec"] = posture_.lockTime;
  context["antivirus"] = !posture_.antivirusIds.empty();
  context["diskEncrypted"] = posture_.mainDiskEncrypted;
  e["context"] = context;
  e["transport"]["transportId"] = link.transportId;
  e["transport"]["port"] = link.remotePort;
  if (linkEvents_) linkEvents_->publish(e);
  addRelay(link, e);
  // The history also keeps how the link ran and since when, so that it can name its kind
  // ("relayed over TCP") and the time it came up, which "establishedTime" (the record's own
  // time) is not for a link that ended or failed.
  e["tcp"] = link.tcp;
  if (link.timeUp != 0) e["upTime"] = static_cast<Json::UInt64>(link.timeUp);
  sendConnectionEvent(link.remoteIpv4, link.id, type, e);
}

void LinkManager::sendDisconnectedEvent(const std::string& tunnelId, const Link& link,
                                        const std::string& reason) {
  sendLinkEvent(tunnelId, link, "CONNECTION", "DISCONNECTED", EventType::LinkDisconnect, reason);
}

void LinkManager::sendFailedEvent(const std::string& tunnelId, const Link& link,
                                  const std::string& reason) {
  sendLinkEvent(tunnelId, link, "CONNECTION", "FAILED", EventType::LinkFailed, reason);
}

void LinkManager::sendLinkUpdateEvent(const std::string& tunnelId, const Link& link,
                                      const std::string& subType) {
  sendLinkEvent(tunnelId, link, "LINK", subType, EventType::LinkUpdate, "");
}

void LinkManager::sendBlockedEvent(const std::string& tunnelId, const Link& link, EventType type) {
  sendLinkEvent(tunnelId, link, "CONNECTION", type._to_string(), type, "");
}

Json::Value LinkManager::linkHistoryBase(const Link& link) const {
  Json::Value record(Json::objectValue);
  record["v2lan_name"] = link.v2lan.name;
  record["v2lan_ID"] = link.v2lan.v2lanId;
  record["remote_device_id"] = link.remotePushId;
  addRelay(link, record);
  return record;
}

void LinkManager::sendLinkUpEvent(const Link& link) {
  Json::Value record = linkHistoryBase(link);
  record["used_turn"] = link.usedRelay;
  record["is_p2p"] = link.p2p;
  record["is_tcp"] = link.tcp;
  sendConnectionEvent(link.remoteIpv4, link.id, EventType::LinkUp, record);
}

void LinkManager::sendLinkDownEvent(const Link& link, const Json::Value& stats) {
  Json::Value record = linkHistoryBase(link);
  const Json::Value& counters = stats.isObject() ? stats["Stats"] : Json::Value::nullSingleton();
  record["bytesReceived"] = counters.isObject() ? counters["bytesReceived"] : Json::Value();
  record["bytesSent"] = counters.isObject() ? counters["bytesSent"] : Json::Value();
  // The kind it ran as, for a link that was up.
  if (link.timeUp != 0) {
    record["is_p2p"] = link.p2p;
    record["is_tcp"] = link.tcp;
  }
  sendConnectionEvent(link.remoteIpv4, link.id, EventType::LinkDown, record);
}

}  // namespace core
