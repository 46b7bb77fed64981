// The LinkManager's link life cycle: links on demand (505), the state steps, the engine's
// CreateLink answers, and the ways a link ends (502, 504, 500, closing, the deadline). A link's
// discovery with the controller (208) is in link_manager_discovery.cpp.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "linkmanager/link_manager.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/clock.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/host_port.h"
#include "runtime/status_log.h"

namespace core {

// Gives an empty pointer for an unknown id, which callers test before use. The returned shared
// pointer keeps the tunnel alive even if its entry leaves tunnels_ meanwhile.
LinkManager::TunnelPtr LinkManager::findTunnel(const std::string& tunnelId) const {
  auto found = tunnels_.find(tunnelId);
  return found == tunnels_.end() ? TunnelPtr() : found->second;
}

Tunnel::LinkPtr LinkManager::findLink(const std::string& tunnelId,
                                      const std::string& linkId) const {
  TunnelPtr tunnel = findTunnel(tunnelId);
  return tunnel ? tunnel->findLink(linkId) : Tunnel::LinkPtr();
}

// Searches tunnel by tunnel, for callers that know only the link's id, such as a delete request or
// a waiting discovery retry.
LinkManager::TunnelPtr LinkManager::findTunnelOfLink(const std::string& linkId) const {
  for (const auto& entry : tunnels_) {
    if (entry.second->findLink(linkId)) return entry.second;
  }
  return TunnelPtr();
}

// The list is a copy ordered by id, so a caller walks the tunnels in the same order each time and
// does not hold an iterator into tunnels_.
std::vector<LinkManager::TunnelPtr> LinkManager::sortedTunnels() const {
  std::vector<TunnelPtr> list;
  for (const auto& entry : tunnels_) list.push_back(entry.second);
  std::sort(list.begin(), list.end(),
            [](const TunnelPtr& a, const TunnelPtr& b) { return a->id < b->id; });
  return list;
}

// Starts a link as its initiator and returns the new link's id without waiting for an answer. The
// tunnel must not be null. A non-empty predecessorId names a link that stays in service until this
// one is up and replaces it.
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
  // The link goes into its tunnel before its deadline is armed and its discovery sent, because
  // later messages carry only ids and look the link up there.
  tunnel->putLink(link);
  armDeadline(tunnel->id, *link);
  sendDiscovery(tunnel->id, *link, reason, bestTurnServerId_);
  return link->id;
}

// Takes one step, chosen by the state held on entry, and sends the message that belongs to it. An
// asking link goes A_DISCOVERY, A_CREATE_LINK, A_SEND_REQ, C_CONNECTING; an answering one
// B_CREATE_LINK, B_SEND_IFO, C_CONNECTING. A refused state change is logged and returned as false,
// but the message goes out all the same.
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
      if (peerRetry_.failures(peerKey(link)) <= 1) resendSetupPush(tunnelId, link, 500);
      return ok;
    }
    case LinkState::A_SEND_REQ: {
      // Without casDone the link stays in A_SEND_REQ and this still counts as success: the engine
      // gets its CreateLink, and a later call can take the step.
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
      // The answering side waits on the peer's remoteCasDone, where the asking side waits on its
      // own casDone. The push goes out in either case.
      const bool ok = link.remoteCasDone ? step(LinkState::C_CONNECTING) : true;
      sendSipPush(tunnelId, link);
      return ok;
    }
    // There is no further step from here: the engine's up notification moves the link to
    // C_CONNECTED. An extra call is logged and changes nothing.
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

// Stores what the engine made (CAS, FPR, CasDone) in the link and moves the set-up on. An error
// status, an unknown link, unreadable data or a failed step all end in the clean-up at the bottom.
void LinkManager::handleCreateLinkResponse(const CBTPtr& cbt) {
  const Json::Value& request = cbt->getRequest().getParams();
  const std::string tunnelId = request["TunnelId"].asString();
  const std::string linkId = request["LinkId"].asString();
  Tunnel::LinkPtr link = findLink(tunnelId, linkId);
  const CBT::Response& response = *cbt->getResponse();
  // Starts as true, so that each branch that only logs ends in the clean-up; only an answer read
  // as a JSON object clears it.
  bool failed = true;
  if (!response.getStatus()) {
    log(log_level::kError, "the engine could not make link", linkId, "of tunnel", tunnelId);
    log(log_level::kDebug, "handleCreateLinkResponse: create link failed in tap -",
        cbt->toString());
  } else if (!link) {
    log(log_level::kDebug, "link", linkId, "of tunnel", tunnelId,
        "was gone when the engine made it");
    log(log_level::kDebug, "handleCreateLinkResponse: failed to find tunnel and/or link -",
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
      // Only these two states wait for the engine's answer to go on. CreateLink is also sent on
      // leaving A_SEND_REQ; the answer to that one updates the link's data and takes no step, or
      // the set-up would advance twice.
      if (state == +LinkState::A_CREATE_LINK || state == +LinkState::B_SEND_IFO) {
        sendLinkRules(tunnelId, *link);
        if (!transitionLink(tunnelId, *link)) {
          std::ostringstream text;
          text << *link;
          log(log_level::kError, "link", linkId, "of tunnel", tunnelId,
              "could not go on after the engine made it");
          log(log_level::kDebug, "handleCreateLinkResponse: transitionLink failed:", text.str(),
              cbt->toString());
          failed = true;
        }
      }
    }
  }
  if (!failed) return;
  // A link the engine could not make ends here; a late answer for a link already gone too.
  forgetLink(tunnelId, linkId);
  // Sent even when the link is unknown here, so that the engine does not keep a link this side has
  // no record of.
  sendRemoveLink(tunnelId, linkId, "handleCreateLinkResponse error");
  // With no link object there is no peer to tell and no event to fill in. Otherwise the local
  // pointer keeps the link usable below, although forgetLink has taken it out of the tunnel.
  if (!link) return;
  removeLruConnection(*link);
  sendLinkError(tunnelId, *link, "handleCreateLinkResponse error");
  unsubscribeLinkTopic(*link);
  sendFailedEvent(tunnelId, *link, "CREATE_ERROR");
}

// Ends one link everywhere: its records here, the history, the engine and the peer. forgetLink
// drops the tunnel's hold on the link, so the caller must hold a pointer of its own for the steps
// after it.
void LinkManager::closeLink(const std::string& tunnelId, const Tunnel::LinkPtr& link,
                            const std::string& code, const std::string& reason) {
  // A link to be kept connected is asked for again after a delay, by address and not by id, since
  // this link's id ends here. The setting is in seconds: the default 5 becomes 5000 ms.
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
  // Callers set the state to C_DISCONNECTED before they come here, so isConnected() no longer
  // tells whether the link was up; wasConnected carries that over. A link that never came up is
  // recorded as failed only on the side that asked for it.
  if (link->wasConnected) {
    link->wasConnected = false;
    sendDisconnectedEvent(tunnelId, *link, code);
  } else if (link->initiator) {
    sendFailedEvent(tunnelId, *link, code);
  }
  sendRemoveLink(tunnelId, link->id, reason);
  sendLinkError(tunnelId, *link, reason);
  unsubscribeLinkTopic(*link);
  // Counted after forgetLink, so the ended link is no longer among the tunnel's links.
  reportLinkCounts();
}

// Works for a link or tunnel already gone, as the late CreateLink answer needs. The erase comes
// last because linkId may refer to the id inside the link, which can be destroyed with its entry.
void LinkManager::forgetLink(const std::string& tunnelId, const std::string& linkId) {
  removedConnections_.put(linkId, true);
  releaseLink(linkId);
  if (TunnelPtr tunnel = findTunnel(tunnelId)) tunnel->eraseLink(linkId);
}

// Drops what is kept by link id outside the tunnel. The tunnel's own entry stays, so that callers
// walking its links can remove them in their own way.
void LinkManager::releaseLink(const std::string& linkId) {
  discoveryRetries_.erase(linkId);
  setupResends_.erase(linkId);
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
  // ICMP type 3 is "destination unreachable"; the code tells the sender why.
  params["Type"] = 3;
  params["Code"] = code;
  sendCBT(ModuleType::Tap, tap_action::kInjectIcmpResponse, params);
}

// Empties the link's queue and answers each waiting packet, so that its sender learns of the
// refusal and need not wait for a timeout.
void LinkManager::refusePackets(const std::string& tunnelId, Link& link, int code) {
  while (link.hasPackets()) sendIcmpUnreachable(tunnelId, link.takePacket(), code);
}

// Keeps the newest packets while a link is being set up. With the default limit of 64 and 64
// packets held, the oldest is dropped, 63 remain, and the new one makes 64 again.
void LinkManager::queuePacket(Link& link, const std::string& packet) {
  // The limit is at least 1: with 0 the loop below would hold true for an empty queue and never
  // end.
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
  // The link's topic has changed: the old registration is given back first, so that a link holds
  // at most one. This happens even if the new topic is empty.
  if (held != linkTopics_.end()) releaseLinkTopic(link.id);
  if (topic.empty()) return;
  // The topic is kept as it was registered, so the release names the same one even if the link's
  // own topic changes later.
  linkTopics_[link.id] = topic;
  Json::Value params(Json::objectValue);
  params["topic"] = topic;
  sendCBT(ModuleType::Push, push_action::kRegisterTopic, params);
}

void LinkManager::unsubscribeLinkTopic(const Link& link) { releaseLinkTopic(link.id); }

// The entry in linkTopics_ stands for one registration, and removing it sends one unregistration.
// A second call finds nothing and returns, so paths that call both forgetLink and
// unsubscribeLinkTopic do not lower the Push module's count twice.
void LinkManager::releaseLinkTopic(const std::string& linkId) {
  auto held = linkTopics_.find(linkId);
  if (held == linkTopics_.end()) return;
  Json::Value params(Json::objectValue);
  // The topic is copied out before the erase, which invalidates the iterator.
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

// Looks up only the first TURN relay. The callback takes copies of the ids and no reference to the
// link, which may have ended before the address comes.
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

// Chooses the event by the link's present state, so it must run before that state is set to
// C_DISCONNECTED. closeLink, which runs after that change, goes by wasConnected instead.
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
  // JsonCpp's look-up by key raises an error on a value that is neither an object nor null, hence
  // the test. Other parameters give an empty id, and the request is answered with false when no
  // tunnel has such a link.
  const std::string linkId = p.isObject() ? p["LinkId"].asString() : "";
  TunnelPtr tunnel = findTunnelOfLink(linkId);
  if (!tunnel) {
    answer(cbt, false);
    return;
  }
  // This pointer keeps the link alive for the messages after forgetLink has erased it from the
  // tunnel.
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
  // The old links are held here because their addresses and ports are needed after they leave
  // their tunnels. Making the new ones in a second pass keeps the first from meeting and removing
  // them.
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
  // Every link is made again in this one tunnel, whichever tunnel it was in before.
  TunnelPtr first = firstTunnel();
  for (const Tunnel::LinkPtr& link : links) {
    createLink(first, link->remoteIpv4, link->remoteIpv6, link->remotePort, link->transportId,
               "ResetLinksRequest", "");
  }
  answer(cbt, true);
}

// Makes a new link beside each one that this side asked for and that uses another relay than the
// present best. The old link is passed as predecessor and goes on carrying traffic until its
// successor is up.
void LinkManager::reconnectAllLinks() {
  for (const auto& entry : tunnels_) {
    // Ids are collected first because createLink adds links to the very tunnel being walked.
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
  // The wait doubles with each failed try up to the maximum: with the defaults 10 and 120 it is
  // 10, 20, 40, 80 and then 120 s, as 160 is over the bound. The exponent stops at 20, so a long
  // row of failures cannot overflow the power.
  const double delay = std::min(most, first * std::pow(2.0, std::min(link.udpRebuildTries, 20)));
  log(log_level::kInfo, "The link to", link.remoteIpv4,
      "has no working UDP path; checking again in", delay, "s");
  log(log_level::kDebug, "link", link.id, "waits for its UDP path to be checked again");
  // Keeps one check waiting per link, however often the engine reports it without UDP;
  // handleUdpRebuild clears it when the check arrives.
  link.udpRebuildScheduled = true;
  // No PredecessorId is set here: its absence tells handleUdpRebuild that this is the time to try,
  // not the end of a try's wait.
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = link.id;
  sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kUdpRebuild, params,
                 static_cast<int>(std::max(0.0, delay) * 1000));
}

// Ends only the trial link and records no failure in the history, since the peer is still reached
// over the predecessor. Raising the try count and planning the next attempt are left to the wait
// message already under way. The caller must hold a pointer to the link, which forgetLink takes
// out of the tunnel.
void LinkManager::endUdpAttempt(const std::string& tunnelId, Link& link) {
  log(log_level::kInfo, "A new link to", link.remoteIpv4,
      "found no UDP path; the link already up stays");
  log(log_level::kDebug, "link", link.id, "ends; link", link.predecessorId, "stays");
  forgetLink(tunnelId, link.id);
  sendRemoveLink(tunnelId, link.id, "no UDP path for this link");
  sendLinkError(tunnelId, link, "no UDP path for this link");
  unsubscribeLinkTopic(link);
}

// Serves two messages of the same action. With a PredecessorId, the wait of a trial link is over;
// without one, a link's delay has passed and a trial may start. When the trial link has already
// taken over, its predecessor is gone and its udpRebuild is false, so neither branch of the first
// part applies.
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
      // Comes after udpRebuild is cleared, because scheduleUdpRebuild refuses a link that still
      // has it set.
      if (link->isConnected() && !link->udpUp) scheduleUdpRebuild(tunnelId, *link);
    } else if (old) {
      if (link && link->udpRebuild) endUdpAttempt(tunnelId, *link);
      // Counted even when the trial link ended before its wait did, so the next delay grows after
      // each failed attempt.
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
  // Cleared whether or not a trial starts now; otherwise this link could never be scheduled again.
  link->udpRebuildScheduled = false;
  // Another link may already name this one as its predecessor, for instance one from
  // reconnectAllLinks. A second successor is not made then.
  bool pending = false;
  tunnel->forEachLink(
      [&](const Tunnel::LinkPtr& other) { pending = pending || other->predecessorId == link->id; });
  // All is tested anew because the link may have dropped or got its UDP path back during the
  // delay.
  if (link->initiator && link->isConnected() && !link->udpUp && !pending) {
    // The engine's UDP kinds stay failed once ICE gave them up: a new link, made beside this
    // one, tries UDP again while this one goes on carrying the traffic over TCP.
    const std::string id = createLink(tunnel, link->remoteIpv4, link->remoteIpv6, link->remotePort,
                                      link->transportId, "reconnectAllLinks", link->id);
    // With this mark the new link replaces its predecessor only once it runs over UDP; coming up
    // over TCP is not enough.
    if (Tunnel::LinkPtr successor = tunnel->findLink(id)) successor->udpRebuild = true;
    StatusLog::say("Link to {} has no UDP path; trying UDP again", link->remoteIpv4);
    Json::Value params(Json::objectValue);
    params["TunnelId"] = tunnelId;
    params["LinkId"] = id;
    // This member brings the message back into the first part of this method when the wait is
    // over, after 20 s by default.
    params["PredecessorId"] = link->id;
    sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kUdpRebuild, params,
                   static_cast<int>(std::max(0.0, setting(config::kUdpRebuildWait, 20)) * 1000));
  }
  answer(cbt, true);
}

void LinkManager::handleRemoveAllLinks(const CBTPtr& cbt) {
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
      // Recorded first, while the link's state still tells a connected link from one being set up.
      recordEnd(entry.first, *link, "REMOVE_ALL");
      sendRemoveLink(entry.first, link->id, "going to sleep");
      sendLinkError(entry.first, *link, "going to sleep");
      releaseLink(link->id);
    });
    // The links are cleared once the walk over them is done; the tunnels themselves stay.
    entry.second->clearLinks();
  }
  answer(cbt, true);
}

// Tells the peers and the history and drops the per-link records. It neither asks the engine to
// remove the links nor takes them out of the tunnel: both are left to the caller.
void LinkManager::endTunnelLinks(const Tunnel& tunnel) {
  tunnel.forEachLink([&](const Tunnel::LinkPtr& link) {
    sendLinkError(tunnel.id, *link, "REMOVE_ALL");
    recordEnd(tunnel.id, *link, "REMOVE_ALL");
    releaseLink(link->id);
  });
}

// Gives up a link whose set-up ran out of time. The caller must still erase it from its tunnel, as
// handleLinkDeadline does.
void LinkManager::cleanupIncompleteLink(const std::string& tunnelId, const Link& link) {
  sendRemoveLink(tunnelId, link.id, "cleanup incomplete link");
  // The reason names the state the set-up stuck in, for example "INCOMPLETE_A_SEND_REQ".
  sendFailedEvent(tunnelId, link, std::string("INCOMPLETE_") + link.getState()._to_string());
  sendLinkError(tunnelId, link, "cleanup incomplete link");
  std::ostringstream text;
  text << link;
  log(log_level::kInfo, "Link", text.str(), "timed out");
  // Only a link this side asked for says that the peer failed to answer; it delays the next link
  // that a packet for this peer may start.
  if (link.initiator) notePeerUnanswered(link);
  removedConnections_.put(link.id, true);
  releaseLink(link.id);
}

void LinkManager::armDeadline(const std::string& tunnelId, const Link& link) {
  // At least 1 ms, so a deadline already passed still comes back as a message and is not handled
  // inside the caller.
  const std::int64_t left = std::max<std::int64_t>(1, link.msToDeadline(steadyMs()));
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnelId;
  params["LinkId"] = link.id;
  // Not kept among the module's own CBTs: every link waiting for its deadline holds one, and
  // a sweep of addresses makes many links at once.
  auto cbt = std::make_shared<CBT>(ModuleType::LinkManager, ModuleType::LinkManager,
                                   link_manager_action::kLinkDeadline, params);
  // The cap of 24 hours is 86,400,000 ms, which fits the 32-bit delay. A longer deadline is not
  // cut short: the message finds time left and is armed again.
  getHandle()->scheduleCBT(
      cbt, static_cast<std::int32_t>(std::min<std::int64_t>(left, 24LL * 3600 * 1000)));
}

// The timer is never cancelled: each message judges the link as it finds it. If a touch has left
// 100 s, the link is kept and a new message is set for those 100 s.
void LinkManager::handleLinkDeadline(const CBTPtr& cbt) {
  // A copy, since the CBT is answered on the next line and the parameters are still needed after
  // that.
  const Json::Value params = cbt->getRequest().getParams();
  answer(cbt, true);
  const std::string tunnelId = params["TunnelId"].asString();
  const TunnelPtr tunnel = findTunnel(tunnelId);
  const Tunnel::LinkPtr link = tunnel ? tunnel->findLink(params["LinkId"].asString()) : nullptr;
  // A link that is gone or up needs no deadline; one touched since waits for its new one.
  if (!link || link->isConnected()) return;
  if (link->msToDeadline(steadyMs()) > 0) {
    armDeadline(tunnelId, *link);
    return;
  }
  cleanupIncompleteLink(tunnelId, *link);
  // Completes cleanupIncompleteLink, which leaves the tunnel's entry in place; the local pointer
  // keeps the link valid up to here.
  tunnel->eraseLink(link->id);
  sendNamedEvent("incomplete");
}

}  // namespace core
