// LinkManager after a change of the machine's network.
#include <utility>
#include <vector>

#include "linkmanager/link_manager.h"
#include "runtime/status_log.h"

namespace core {

bool LinkManager::linkUsesAddress(const Link& link, const std::vector<std::string>& gone) {
  // The candidates hold lines such as "candidate:1 1 UDP 2015363583 192.168.1.5 17693 typ
  // host" (a relayed one names its local base after "raddr"): an address stands between
  // blanks.
  for (const std::string& address : gone) {
    if (!address.empty() && link.cas.find(" " + address + " ") != std::string::npos) return true;
  }
  // Without a host candidate nothing tells which address the link leaves from (a link over
  // TCP through a relay, or one whose candidates have not come yet): it may be a gone one.
  return link.cas.find("typ host") == std::string::npos;
}

void LinkManager::handleNetworkChanged(const CBTPtr& cbt) {
  const Json::Value params = cbt->getRequest().getParams();
  answer(cbt, true);
  std::vector<std::string> gone;
  for (const Json::Value& address : params["addressesGone"]) {
    if (address.isString()) gone.push_back(address.asString());
  }
  log(log_level::kInfo, "handleNetworkChanged:", params["summary"].asString());

  // What waited for the old network may work on the new one.
  peerRetry_.tryAllNow();
  std::vector<std::pair<std::string, std::uint64_t>> waiting;
  for (const auto& entry : discoveryRetries_) {
    if (entry.second.scheduled != 0) waiting.emplace_back(entry.first, entry.second.scheduled);
  }
  for (const auto& [linkId, token] : waiting) {
    TunnelPtr tunnel = findTunnelOfLink(linkId);
    if (!tunnel) continue;
    Json::Value retry(Json::objectValue);
    retry["TunnelId"] = tunnel->id;
    retry["LinkId"] = linkId;
    retry["Retry"] = Json::UInt64(token);
    runDiscoveryRetry(retry);  // the scheduled one is spent
  }
  // Links that leave from an address the machine no longer has are not told: their sockets
  // go on sending from it until the link's checks give up. A link still waiting for its peer's
  // first answer may have lost it, or its own set-up pushes, on the old network, and its peer
  // may have given it up meanwhile. Both are ended now, and made anew.
  for (const TunnelPtr& tunnel : sortedTunnels()) {
    std::vector<Tunnel::LinkPtr> affected;
    tunnel->forEachLink([&](const Tunnel::LinkPtr& link) {
      if (link->getState() == +LinkState::A_DISCOVERY) return;
      const bool waiting = link->initiator && link->remoteId.empty() && !link->isConnected();
      if (waiting || (!gone.empty() && linkUsesAddress(*link, gone))) affected.push_back(link);
    });
    for (const Tunnel::LinkPtr& link : affected) {
      log(log_level::kInfo, "link", link->id, "to", link->remoteIpv4,
          "leaves from an address the machine no longer has, or waits for its peer: it is made "
          "anew");
      if (link->isConnected()) {
        StatusLog::say("Link to {} is down: the network changed", link->remoteIpv4);
        link->wasConnected = true;
      }
      link->setState(LinkState::C_DISCONNECTED);
      closeLink(tunnel->id, link, "NETWORK_CHANGED", "link down");
      // Only the side that made the link makes it again; the peer, told by the link error,
      // follows the pushes of the new one, or makes its own with its next packet.
      if (!link->initiator) continue;
      const std::string id =
          createLink(tunnel, link->remoteIpv4, link->remoteIpv6, link->remotePort,
                     link->transportId, "ResetLinksRequest", "");
      if (Tunnel::LinkPtr next = tunnel->findLink(id)) {
        next->neededByDns = link->neededByDns;
        while (link->hasPackets()) queuePacket(*next, link->takePacket());
      }
    }
  }
}

}  // namespace core
