// The LinkManager's link status polling (the engine's link statistics: offline and idle links
// end, the statistics go back enriched) and the recent-connections list with its state file.
#include "linkmanager/link_manager.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"

namespace core {

namespace {

// Walks up the chain of parents and leaves out the CBT's own initiator, so a CBT without a parent
// gives false. It has to be asked while the parent is still linked.
bool madeForUi(const CBTPtr& cbt) {
  for (CBTPtr parent = cbt->getParent(); parent; parent = parent->getParent()) {
    if (parent->getInitiator() == +ModuleType::UI) return true;
  }
  return false;
}

// Stats that are no object, or that have a missing, null or empty "Connections", count as idle. A
// value of any other kind, even the number 0, counts as in use.
bool isIdle(const Json::Value& stats) {
  const Json::Value& connections =
      stats.isObject() ? stats["Connections"] : Json::Value::nullSingleton();
  return connections.isNull() ||
         ((connections.isArray() || connections.isObject()) && connections.empty());
}

}  // namespace

// Expects a CBT that already has its response. The rules run before the enrichment, so the
// "StatusRetry" sent back already includes this answer.
void LinkManager::handleQueryLinkResponse(const CBTPtr& cbt) {
  const CBT::Response& response = *cbt->getResponse();
  const std::string text = response.getDataString();
  const Json::Value& request = cbt->getRequest().getParams();
  const bool forUi = madeForUi(cbt);
  Json::Value stats;
  std::string error;
  // A failed query is passed on as it came, even when its text happens to be JSON.
  const bool parsed = response.getStatus() && CoreUtils::parseJson(text, stats, error);
  // A query that the UI started only reads. If it counted, each look at the status would use up a
  // retry or an idle count and links would end sooner than the polling intends.
  if (!forUi) {
    if (parsed) {
      const bool rulesChange = request.isObject() && request["RulesChange"].asBool();
      // The network id is passed on only with a rules change; an empty id then stands for all
      // networks.
      applyStatusRules(stats, rulesChange, rulesChange ? request["V2lanId"].asString() : "");
    } else if (response.getStatus()) {
      log(log_level::kWarning, "the engine's link status could not be read:", error);
      log(log_level::kDebug, "handleQueryLinkResponse parse json", cbt->toString(), error);
    }
  }
  CBTPtr parent = cbt->getParent();
  // Without a parent nobody waits for the statistics, but the rules above have been applied all
  // the same.
  if (!parent) return;
  if (parsed) {
    enrichStats(stats);
    parent->setResponse(stats, true);
  } else {
    // Also reached when the engine reported success but its text could not be parsed: the parent
    // then gets the raw text as a failure.
    parent->setResponse(text, false);
  }
  cbt->unlinkParent();
  completeCBT(parent);
}

// Decides for each reported link whether it stays. An offline link uses up its retries first; only
// connected links that this side initiated are then tested for being idle.
void LinkManager::applyStatusRules(const Json::Value& stats, bool rulesChange,
                                   const std::string& changedV2lan) {
  if (!stats.isArray()) return;
  // The cast cuts off fractions, so a setting of 2.9 works as 2.
  const int retries = static_cast<int>(setting(config::kLinkStatusRetry, 2));
  const int idleLimit = static_cast<int>(setting(config::kLinkIdleTimeout, 2));
  for (const Json::Value& tunnelStats : stats) {
    if (!tunnelStats.isObject()) continue;
    const std::string tunnelId = tunnelStats["TunnelId"].asString();
    for (const Json::Value& linkStats : tunnelStats["Links"]) {
      if (!linkStats.isObject()) continue;
      Tunnel::LinkPtr link = findLink(tunnelId, linkStats["LinkId"].asString());
      if (!link) continue;
      // A link made to bring UDP back lives for its own wait (handleUdpRebuild) and carries no
      // traffic until it replaces its predecessor: these rules would end it, and take the
      // peer's recent-connections entry with it.
      if (link->udpRebuild) continue;
      if (linkStats["Status"].asString() == "OFFLINE") {
        // With the limit at 2, the first two OFFLINE answers raise the count to 1 and 2, and the
        // third ends the link.
        if (link->statusRetry < retries) {
          ++link->statusRetry;
          link->touch();
          continue;
        }
        // Read before closeLink, so that the reason given tells a link that had run from one that
        // was never established.
        const LinkState state = link->getState();
        const bool ran = state == +LinkState::C_CONNECTED || state == +LinkState::C_DISCONNECTED;
        // Taken off the recent list too, or loadLruConnections would ask for this link again.
        removeLruConnection(*link);
        notePeerUnanswered(*link);
        closeLink(tunnelId, link, ran ? "RETRY_EXCEEDED" : "ESTABLISH_ERROR",
                  ran ? "retry exceeded" : "establish error");
        continue;
      }
      // The idle rules leave links alone that the peer initiated or that are not connected at the
      // moment.
      if (!link->initiator || !link->isConnected()) continue;
      const bool idle = isIdle(linkStats["Stats"]);
      if (!idle) {
        // Traffic starts the count again. With a limit of 2, idle answers counted 1 and 2 are let
        // pass and the third closes the link.
        link->idleCount = 0;
      } else if (rulesChange) {
        // A rules change is no periodic answer: it closes idle links of the changed network
        // and counts nothing.
        if (changedV2lan.empty() || link->v2lan.v2lanId == changedV2lan) {
          link->wasConnected = true;
          closeLink(tunnelId, link, "NOT_ALLOWED",
                    "rules no longer allow connections on this link");
        }
      } else if (link->v2lan.keepConnected || link->neededByDns) {
        // Closed, it would be asked for again at once: a discovery, pushes and a relay
        // allocation each time.
        link->idleCount = 0;
      } else if (++link->idleCount > idleLimit) {
        link->idleCount = 0;
        link->wasConnected = true;
        closeLink(tunnelId, link, "NO_USAGE", "link no longer in use");
      }
    }
  }
}

// Changes the statistics in place; anything but an array is left as it came.
void LinkManager::enrichStats(Json::Value& stats) const {
  if (!stats.isArray()) return;
  const auto sinceText = [](std::int64_t ms) { return CoreUtils::timeToString(ms / 1000); };
  // Peers being retried without a link now are listed with the first tunnel's links.
  if (!stats.empty() && stats[0].isObject()) {
    Json::Value& first = stats[0];
    // Needs a first tunnel entry to hold them: with an empty array these peers are not listed.
    for (const auto& peer : peerRetry_.notAnswering()) {
      bool linked = false;
      for (const auto& entry : tunnels_) {
        entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
          linked = linked || link->remoteIpv4 == peer.first || link->remoteIpv6 == peer.first;
        });
      }
      // A peer with a link is not listed here, because the loop below looks up its time for the
      // link's own entry.
      if (linked) continue;
      Json::Value entry(Json::objectValue);
      entry["RemoteIP"] = peer.first;
      entry["NotAnsweringSince"] = sinceText(peer.second);
      // The first append turns the missing member into an array, so "NotAnswering" is not added
      // when there is no such peer.
      first["NotAnswering"].append(entry);
    }
  }
  for (Json::Value& tunnelStats : stats) {
    if (!tunnelStats.isObject() || !tunnelStats["Links"].isArray()) continue;
    const std::string tunnelId = tunnelStats["TunnelId"].asString();
    for (Json::Value& out : tunnelStats["Links"]) {
      if (!out.isObject()) continue;
      Tunnel::LinkPtr link = findLink(tunnelId, out["LinkId"].asString());
      // A link the engine reports but no tunnel holds goes back without the added fields.
      if (!link) continue;
      out["Initiator"] = link->initiator;
      out["RemoteIP"] = link->remoteIpv4;
      out["RemoteIP6"] = link->remoteIpv6;
      out["CreateTime"] = CoreUtils::timeToString(link->timeCreate / 1000);
      out["LinkState"] = link->getState()._to_string();
      out["StatusRetry"] = link->statusRetry;
      out["Block"] = link->localBlocked || link->remoteBlocked;
      out["BlockLocal"] = link->localBlocked;
      out["BlockRemote"] = link->remoteBlocked;
      out["V2lanID"] = link->v2lan.v2lanId;
      out["V2lanName"] = link->v2lan.name;
      out["sameUserBypass"] = link->v2lan.sameUserBypass;
      out["externalIp"] = link->remoteExternalIpv4;
      out["UsedTurnServer"] = link->usedRelay;
      // The IPv4 address names the peer; IPv6 serves only when there is none.
      const std::string& peer = link->remoteIpv4.empty() ? link->remoteIpv6 : link->remoteIpv4;
      // Zero means that no time is noted for this peer, and the field is left out.
      if (const std::int64_t since = peerRetry_.notAnsweringSince(peer)) {
        out["NotAnsweringSince"] = sinceText(since);
      }
      for (const Cidr& route : link->routes) {
        Json::Value entry(Json::objectValue);
        entry["VIP4"] = route.address;
        entry["IP4PrefixLen"] = route.prefixLength;
        out["RouteTable"].append(entry);
      }
    }
  }
}

// Only links initiated here are listed, since the list serves to create them again. The flag keeps
// a link from being put and saved more than once.
void LinkManager::recordLruConnection(Link& link) {
  if (!link.initiator || link.recorded) return;
  link.recorded = true;
  const LruKey key{link.remoteIpv6, link.remoteIpv4, link.remotePort, link.transportId};
  lruConnections_.put(key, LruConnections::valueOf(key));
  saveLruConnections();
}

void LinkManager::removeLruConnection(const Link& link) {
  // The key must be built from the same four fields, in the same order, as in recordLruConnection,
  // or the entry is not found.
  lruConnections_.remove(
      LruKey{link.remoteIpv6, link.remoteIpv4, link.remotePort, link.transportId});
  saveLruConnections();
}

void LinkManager::saveLruConnections() {
  // A failure is said by the state-file writer, once, with its reason.
  (void)CoreUtils::jsonToDisk(kRecentConnectionsFile, lruConnections_.toJson());
}

// Reads the file only while the list in memory is empty, so entries already held are not mixed
// with stored ones. Then it requests a link for each entry.
void LinkManager::loadLruConnections(const CBTPtr& cbt) {
  if (lruConnections_.empty()) {
    Json::Value stored;
    if (CoreUtils::jsonFromDisk(kRecentConnectionsFile, stored) && stored.isArray()) {
      // The index is tested before it is lowered, so the unsigned value cannot wrap inside the
      // loop: three entries give 2, 1, 0 and none gives no pass. Entry 0 is put last.
      for (Json::ArrayIndex i = stored.size(); i-- > 0;) {
        lruConnections_.put(LruConnections::keyOf(stored[i]), stored[i]);
      }
    }
  }
  const auto& entries = lruConnections_.entries();
  // Goes from the end of the list to its front, so the front entry is requested last.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Json::Value& value = it->second;
    Json::Value params(Json::objectValue);
    params["address"] = value["LinkRemoteIpv4"];
    params["addressIpv6"] = value["LinkRemoteIpv6"];
    params["transport"] = value["LinkTransportId"];
    params["port"] = value["LinkRemotePort"];
    sendCBT(ModuleType::LinkManager, link_manager_action::kCreateLink, params);
  }
  // Says that the requests were sent, not that the links came up; an empty list is answered the
  // same way.
  answer(cbt, true);
}

}  // namespace core
