// The LinkManager's link-setup exchange with peers: the SIP and LINK_ERROR pushes it sends
// through the controller and those it receives, the engine's candidate updates, and the v2lan
// pushes that change the links of a network.
#include <algorithm>
#include <iterator>
#include <sstream>

#include "controller/push_message.h"
#include "linkmanager/link_manager.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/shared_preferences.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

// The member of a SIP push that says the sender holds no other link to the receiver in the
// link's network. Peers that do not send it keep their older links as before.
constexpr const char* kSoleLinkMember = "SoleLink";

// The reason a side gives its peer when its attempt ended before the link came up (the engine
// reported it down, or status polling gave it up): no path between the two worked.
constexpr const char* kEstablishErrorReason = "establish error";

bool soleLink(const Json::Value& push) {
  const Json::Value& value = push[kSoleLinkMember];
  return value.isBool() && value.asBool();
}

}  // namespace

bool LinkManager::samePeerAndNetwork(const Link& a, const Link& b) {
  return !a.remotePushId.empty() && a.remotePushId == b.remotePushId &&
         a.v2lan.v2lanId == b.v2lan.v2lanId;
}

std::string LinkManager::deviceId() const {
  const std::string login = preferences_ ? preferences_->getString("deviceUuid", "") : "";
  return login.empty() ? topologyDeviceId_ : login;
}

void LinkManager::logLinkPushDrop(const std::string& kind, const std::string& text) {
  if (const auto held = linkPushDrops_.pass(kind)) {
    const std::string more =
        *held == 0 ? "" : " (" + std::to_string(*held) + " more of this kind since the last one)";
    log(log_level::kWarning, "link push dropped: " + text + more);
  }
}

bool LinkManager::admitLinkPush(const PushMessage& push) {
  const Json::Value& m = push.message;
  // Ids come from another device: one that is not a text of the controller's shape is never
  // used, logged or sent back (its size alone is told).
  const auto badId = [&](const char* name, bool optional) -> std::string {
    const Json::Value& value = m[name];
    if (optional && (value.isNull() || (value.isString() && value.asString().empty()))) return "";
    if (!value.isString()) return std::string("its \"") + name + "\" is no text";
    const std::string text = value.asString();
    if (TextUtils::isGuid(text)) return "";
    return std::string("its \"") + name + "\" of " + std::to_string(text.size()) +
           " bytes is no GUID";
  };
  std::string why = badId("LinkId", false);
  if (why.empty()) why = badId("SenderId", false);
  if (why.empty()) why = badId("RemoteId", false);
  if (why.empty()) why = badId("TunnelId", true);
  const Json::Value& network = m["v2lan"];
  if (why.empty() && !network.isNull()) {
    const Json::Value id = network.isObject() ? network["v2lanId"] : Json::Value(false);
    const bool fits = id.isNull() || (id.isString() &&
                                      (id.asString().empty() || TextUtils::isGuid(id.asString())));
    if (!fits) why = "its network id is no GUID";
  }
  if (!why.empty()) {
    logLinkPushDrop("shape", std::string(push.type._to_string()) + " push: " + why);
    return false;
  }
  const std::string self = deviceId();
  const std::string sender = m["SenderId"].asString();
  const std::string receiver = m["RemoteId"].asString();
  if (self.empty() || receiver != self) {
    logLinkPushDrop("receiver", std::string(push.type._to_string()) + " push for device " +
                                    receiver + ", not for this device " + self);
    return false;
  }
  if (sender == self) {
    logLinkPushDrop("sender", std::string(push.type._to_string()) +
                                  " push that names this device as its sender");
    return false;
  }
  return true;
}

void LinkManager::sendLinkPush(const std::string& tunnelId, const Link& link, PushType kind,
                               const std::string& reason, const std::string& remoteId) {
  if (remoteId.empty()) {
    Json::Value json(Json::objectValue);
    link.toJson(json);
    // The link's data holds its relays' credentials: the event shows it masked.
    sendErrorEvent("sendLinkPush", log_level::kError,
                   std::string(kind._to_string()) + " " + link.getState()._to_string() + " " +
                       reason + "\n" + CoreUtils::maskedJsonText(json));
    return;
  }
  Json::Value message(Json::objectValue);
  message["TunnelId"] = tunnelId;
  message["SenderId"] = deviceId();
  message["RemoteId"] = remoteId;
  if (!reason.empty()) message["PushReason"] = reason;
  // Tells the peer whether this device holds any other link to it in the network: a link of
  // a device that holds none replaces, once up, whatever older link the peer still keeps.
  if (kind == +PushType::SIP) message[kSoleLinkMember] = !holdsOtherLink(tunnelId, link);
  link.toJson(message);
  sendCBT(ModuleType::Server, server_action::kSendPush, PushMessage(kind, message).message);
}

bool LinkManager::holdsOtherLink(const std::string& tunnelId, const Link& link) const {
  const TunnelPtr tunnel = findTunnel(tunnelId);
  bool other = false;
  if (tunnel) {
    tunnel->forEachLink([&](const Tunnel::LinkPtr& candidate) {
      other = other || (candidate->id != link.id && samePeerAndNetwork(*candidate, link));
    });
  }
  return other;
}

void LinkManager::sendSipPush(const std::string& tunnelId, Link& link) {
  ++link.setupPushes;
  sendLinkPush(tunnelId, link, PushType::SIP, "", link.remotePushId);
}

void LinkManager::sendLinkError(const std::string& tunnelId, const Link& link,
                                const std::string& reason) {
  if (link.getState() == +LinkState::A_DISCOVERY) return;
  // A peer that never answered this side's link, which never came up, holds nothing to end: a
  // peer gone for good would otherwise cost a push at every attempt.
  if (link.initiator && link.remoteId.empty() && link.upOrder == 0) return;
  sendLinkPush(tunnelId, link, PushType::LINK_ERROR, reason, link.remotePushId);
}

void LinkManager::handlePushSip(const PushMessage& push) {
  const Json::Value& m = push.message;
  const Link peer = Link::fromJson(m);
  const std::string sender = m["SenderId"].asString();
  if (peer.id.empty()) {
    sendErrorEvent("handlePushSip: received link without ID", log_level::kError,
                   CoreUtils::maskedJsonText(m));
    return;
  }
  if (bool* unsaid = removedConnections_.find(peer.id)) {
    // A peer that did not yet learn of the end repeats its push: said once per link.
    if (*unsaid) {
      *unsaid = false;
      log(log_level::kInfo, "a set-up push came from", sender, "for link", peer.id,
          "which this device has ended; it and any repeats are ignored");
    }
    log(log_level::kDebug, "handlePushSip: link found in removedConnections");
    return;
  }
  TunnelPtr tunnel = findTunnelOfLink(peer.id);
  if (!tunnel && tunnels_.empty()) {
    // Said once a minute; the answer to the peer is paced like the discoveries peers cause.
    if (const auto held = peerLinkDrops_.pass("no tunnel")) {
      log(log_level::kWarning, "a link request from peer", sender,
          "is refused: this device has no tunnel up" +
              (*held == 0 ? std::string()
                          : " (" + std::to_string(*held) + " more since the last line)"));
    }
    log(log_level::kDebug, "handlePush: no tunnel and link found", CoreUtils::maskedJsonText(m));
    if (peerDiscoveries_.take(sender)) {
      sendLinkPush("", peer, PushType::LINK_ERROR, "handlePush: no tunnel and link found", sender);
    }
    return;
  }
  if (tunnel) {
    if (!tunnel->isUp()) {
      log(log_level::kInfo, "handlePushSip: tunnel not online");
      return;
    }
    Tunnel::LinkPtr link = tunnel->findLink(peer.id);
    if (!link) {
      log(log_level::kWarning, "a link request from peer", sender, "names link", peer.id,
          "which this device does not know: the peer is told to end it");
      log(log_level::kDebug, "handlePush: link not found", CoreUtils::maskedJsonText(m));
      forgetLink(tunnel->id, peer.id);
      sendRemoveLink(tunnel->id, peer.id, "handlePushSip unknown link");
      sendLinkPush(tunnel->id, peer, PushType::LINK_ERROR, "handlePushSip unknown link", sender);
      return;
    }
    if (sender.empty() || sender != link->remotePushId) {
      // Only the link's own peer, as the controller named it, may change what the engine
      // connects to.
      logLinkPushDrop("not-peer", "SIP push for link " + link->id + " from " + sender +
                                      " who is not its peer " + link->remotePushId);
      return;
    }
    link->remoteId = peer.id;
    link->setRemoteFingerprint(peer.fingerprint);
    link->remoteCasDone = peer.casDone;
    link->peerHoldsNoOther = soleLink(m);
    link->touch();
    // Until its discovery is answered the engine does not hold the link: the data waits, and
    // the candidates of every push that comes meanwhile are kept for it. Once the engine
    // holds the link, each push's candidates go to it as they come. Either way what is kept
    // and what a push costs stay bounded, however many pushes the peer sends.
    const LinkState state = link->getState();
    if (state == +LinkState::A_DISCOVERY || state == +LinkState::B_CREATE_LINK) {
      link->addRemoteCandidates(peer.cas);
      return;
    }
    link->setRemoteCandidates(peer.cas);
    sendCreateLink(tunnel->id, *link);
    return;
  }
  if (sender.empty()) {
    log(log_level::kWarning, "handlePushSip: a new link without a sender is ignored", peer.id);
    return;
  }
  if (!admitPeerLink(sender)) return;
  // Each new link costs a discovery (and, refused, a push back): paced per sending device and
  // in all.
  if (!peerDiscoveries_.take(sender)) {
    ++pacedPeerLinks_;
    if (const auto held = peerLinkDrops_.pass("paced")) {
      log(log_level::kWarning, "new links from peers come faster than this device asks the",
          "controller about them: the link", peer.id, "from", sender, "and", *held,
          "more since the last line were dropped (", pacedPeerLinks_, "in all)");
    }
    return;
  }
  // A peer starts a link: its network, policy and addresses come from this device's own
  // discovery of the peer's overlay address, never from the push. Until the answer the
  // claimed addresses only serve to ask for it (the link reaches nothing meanwhile).
  tunnel = firstTunnel();
  auto link = std::make_shared<Link>(peer.id, tunnel->ipv4, tunnel->ipv6, peer.ipv4, peer.ipv6,
                                     LinkState::B_CREATE_LINK, false,
                                     setting(config::kLinkSetupTimeout, 120));
  link->setRemote(peer.id, peer.fingerprint, peer.cas);
  link->remoteCasDone = peer.casDone;
  link->remotePushId = sender;
  link->peerHoldsNoOther = soleLink(m);
  link->createReason = "handlePushSip";
  tunnel->putLink(link);
  armDeadline(tunnel->id, *link);
  sendDiscovery(tunnel->id, *link, "handlePushSip", bestTurnServerId_);
}

bool LinkManager::admitPeerLink(const std::string& sender) {
  const auto most =
      static_cast<std::size_t>(std::max(0.0, setting(config::kMaxPendingPeerLinks, 64)));
  const auto mostPerDevice =
      static_cast<std::size_t>(std::max(0.0, setting(config::kMaxPendingPeerLinksPerDevice, 8)));
  std::size_t all = 0;
  std::size_t fromSender = 0;
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
      if (link->initiator || link->isConnected() || link->wasConnected) return;
      ++all;
      if (link->remotePushId == sender) ++fromSender;
    });
  }
  if (all < most && fromSender < mostPerDevice) return true;
  // Said once a minute per bound: a line per sender would let invented senders flood the log.
  if (const auto held = peerLinkDrops_.pass(all >= most ? "bound in all" : "bound per device")) {
    log(log_level::kWarning, "handlePushSip: new links from", sender, "dropped:", *held + 1,
        "since the last report;", fromSender, "of this device and", all,
        "in all are not up yet (bounds", mostPerDevice, "and", most, ")");
  }
  return false;
}

void LinkManager::handlePush(const PushMessage& push) {
  const Json::Value& m = push.message;
  const Link peer = Link::fromJson(m);
  if (peer.id.empty()) return;
  TunnelPtr tunnel = findTunnelOfLink(peer.id);
  if (!tunnel) return;
  Tunnel::LinkPtr link = tunnel->findLink(peer.id);
  if (!link) return;
  if (m["SenderId"].asString() != link->remotePushId) {
    logLinkPushDrop("not-peer", "LINK_ERROR push for link " + link->id + " from " +
                                    m["SenderId"].asString() + " who is not its peer " +
                                    link->remotePushId);
    return;
  }
  log(log_level::kDebug, "handlePush: got link error from other side",
      CoreUtils::maskedJsonText(m));
  if (!link->isConnected()) removeLruConnection(*link);
  unsubscribeLinkTopic(*link);
  forgetLink(tunnel->id, link->id);
  sendRemoveLink(tunnel->id, link->id, "received link error from other side");
  if (link->isConnected()) {
    sendDisconnectedEvent(tunnel->id, *link, "RECV_PUSH_ERROR");
  } else if (link->initiator) {
    sendFailedEvent(tunnel->id, *link, "RECV_PUSH_ERROR");
    // The peer's side of this attempt found no path either: paced as this side's own failure.
    if (m["PushReason"].asString() == kEstablishErrorReason) notePeerUnanswered(*link);
  }
}

void LinkManager::handleCasUpdate(const Json::Value& notification) {
  const std::string linkId = notification["LinkId"].asString();
  TunnelPtr tunnel = findTunnelOfLink(linkId);
  Tunnel::LinkPtr link = tunnel ? tunnel->findLink(linkId) : nullptr;
  if (!link) {
    log(log_level::kInfo, "candidates for link", linkId, "came after the link was gone");
    log(log_level::kDebug, "handleCasUpdate link not found", linkId,
        CoreUtils::maskedJsonText(notification));
    return;
  }
  if (notification["CAS"].isNull()) return;
  link->setCas(notification["CAS"].asString());
  link->casDone = notification["CasDone"].asBool();
  sendSipPush(tunnel->id, *link);
}

void LinkManager::handleSendLinkPushResponse(const CBTPtr& cbt) {
  const CBT::Response& response = *cbt->getResponse();
  if (response.getStatus()) return;
  const std::string text = response.getDataString();
  // The Server module has said at warning why the controller was not reached or refused.
  log(log_level::kInfo, "a link message for peer",
      cbt->getRequest().getParams()["RemoteId"].asString(), "was not delivered:",
      text == "410"   ? "the peer is gone (HTTP 410)"
      : text == "521" ? "the controller was not reached"
                      : "the controller answered " + text);
  log(log_level::kDebug, "handleSendLinkPushResponse send link push failed", text, cbt->toString());
  if (text != "410") return;
  const Json::Value& m = cbt->getRequest().getParams();
  const std::string tunnelId = m["TunnelId"].asString();
  Tunnel::LinkPtr link = findLink(tunnelId, m["LinkId"].asString());
  if (!link) return;
  const bool connected = link->isConnected();
  if (!connected) removeLruConnection(*link);
  unsubscribeLinkTopic(*link);
  forgetLink(tunnelId, link->id);
  sendRemoveLink(tunnelId, link->id, "send link push failed");
  if (connected) {
    sendDisconnectedEvent(tunnelId, *link, "PUSH_ERROR");
  } else if (link->initiator) {
    sendFailedEvent(tunnelId, *link, "PUSH_ERROR");
  }
  requestCache_.add(*link, link->transportId, link->remotePort);
  refusePackets(tunnelId, *link, +IcmpUnreachableCode::SourceRouteFailed);
}

void LinkManager::handleV2lanPush(const Json::Value& message) {
  const std::string kind = message["messageType"].asString();
  if (kind == "V2lanUpdateMsg") {
    const V2lan v2lan = V2lan::fromJson(message["v2lan"]);
    bool any = false;
    for (const auto& entry : tunnels_) {
      entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
        if (link->v2lan.v2lanId != v2lan.v2lanId) return;
        applyV2lanUpdate(v2lan, entry.first, *link);
        any = true;
      });
    }
    if (any) {
      // Links of this network that no longer carry an allowed connection are closed.
      Json::Value params(Json::objectValue);
      params["RulesChange"] = true;
      params["V2lanId"] = v2lan.v2lanId;
      sendCBT(ModuleType::Tap, tap_action::kQueryLinkStats, params);
    }
    checkPosture();
  } else if (kind == "V2lanGatewayIpsUpdateMsg") {
    handleV2lanGatewayIpsUpdate(message);
  } else if (kind == "V2lanInvalidateMsg") {
    const std::string v2lanId = message["v2lanId"].asString();
    for (const auto& entry : tunnels_) {
      entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
        if (link->initiator && link->v2lan.v2lanId == v2lanId) reDiscoverLink(entry.first, *link);
      });
    }
  }
}

void LinkManager::applyV2lanUpdate(const V2lan& v2lan, const std::string& tunnelId, Link& link) {
  link.setV2lan(v2lan);
  requestCache_.remove(link.remoteIpv4, link.transportId, link.remotePort);
  requestCache_.remove(link.remoteIpv6, link.transportId, link.remotePort);
  sendLinkRules(tunnelId, link);
}

void LinkManager::handleV2lanGatewayIpsUpdate(const Json::Value& message) {
  const std::string v2lanId = message["contextUuid"].asString();
  const std::string device = message["deviceUuid"].asString();
  std::vector<Cidr> blocks;
  for (const Json::Value& range : message["gatewayIps"]) {
    const std::vector<Cidr> cut =
        CoreUtils::IpRange2Cidr(range["from"].asString(), range["to"].asString());
    blocks.insert(blocks.end(), cut.begin(), cut.end());
  }
  const std::vector<Cidr> routes = CoreUtils::CleanupIPRange(blocks);
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
      if (link->v2lan.v2lanId != v2lanId || link->remotePushId != device) return;
      link->routes = routes;
      Json::Value params(Json::objectValue);
      params["TunnelId"] = entry.first;
      params["LinkId"] = link->id;
      Json::Value table(Json::arrayValue);
      for (const Cidr& route : routes) table.append(routeEntryJson(route));
      params["RouteTable"] = table;
      sendCBT(ModuleType::Tap, tap_action::kUpdateLinkRoutes, params);
    });
  }
}

}  // namespace core
