// LinkManager after a change of the machine's network.
#include <algorithm>
#include <utility>
#include <vector>

#include "linkmanager/link_manager.h"
#include "runtime/network_change.h"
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

std::vector<std::string> LinkManager::hostAddresses(const std::string& cas) {
  // "... <address> <port> typ host ...": the word two before "typ host". Candidates stand in
  // quotes, in a list, or one a line, and within JSON texts in JSON texts (escaped quotes).
  std::vector<std::string> words;
  std::string word;
  for (const char c : cas + " ") {
    if (c == ' ' || c == '"' || c == '\\' || c == ',' || c == '[' || c == ']' || c == '\n' ||
        c == '\r' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  std::vector<std::string> hosts;
  for (std::size_t i = 2; i + 1 < words.size(); ++i) {
    if (words[i] == "typ" && words[i + 1] == "host") hosts.push_back(words[i - 2]);
  }
  return hosts;
}

bool LinkManager::connectedLinkMoved(const Link& link, const std::vector<std::string>& gone) {
  // The pair in use leaves from one of the link's host addresses (a relayed one from its
  // base): the path stands while one of them is still the machine's and the kernel's route
  // from it to the peer (or to the relay) leaves through its own interface.
  const std::vector<std::string> hosts = hostAddresses(link.cas);
  // Without its host addresses nothing tells where the link leaves from: it may be a gone one.
  if (hosts.empty()) return !gone.empty();
  const bool v6 = link.pathAddress.find(':') != std::string::npos;
  bool anyHost = false;
  for (const std::string& host : hosts) {
    if (std::find(gone.begin(), gone.end(), host) != gone.end()) continue;
    if (NetworkGeneration::isGone(host)) continue;
    anyHost = true;
    if (link.pathAddress.empty()) return false;
    if ((host.find(':') != std::string::npos) != v6) continue;
    if (!NetworkPath::moved(host, link.pathAddress)) return false;
  }
  // No host address left, or every one's route to the peer now leaves another way.
  return !anyHost || !link.pathAddress.empty();
}

void LinkManager::handleNetworkChanged(const CBTPtr& cbt) {
  const Json::Value params = cbt->getRequest().getParams();
  answer(cbt, true);
  std::vector<std::string> gone;
  for (const Json::Value& address : params["addressesGone"]) {
    if (address.isString()) gone.push_back(address.asString());
  }
  log(log_level::kDebug, "handleNetworkChanged:", params["summary"].asString());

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
  // Links that leave from an address the machine no longer has, or whose route now goes out
  // another interface, are not told: their sockets go on sending the old way until the link's
  // checks give up. A link not up yet and still waiting for its peer's first answer may have
  // lost it, or its own set-up pushes, on the old network, and its peer may have given it up
  // meanwhile. These are ended now, and made anew. A connected link whose path stands is left
  // alone, whatever else changed.
  for (const TunnelPtr& tunnel : sortedTunnels()) {
    std::vector<Tunnel::LinkPtr> affected;
    tunnel->forEachLink([&](const Tunnel::LinkPtr& link) {
      if (link->getState() == +LinkState::A_DISCOVERY) return;
      if (link->isConnected()) {
        if (connectedLinkMoved(*link, gone)) affected.push_back(link);
        return;
      }
      const bool waiting = link->initiator && link->remoteId.empty();
      if (waiting || (!gone.empty() && linkUsesAddress(*link, gone))) affected.push_back(link);
    });
    for (const Tunnel::LinkPtr& link : affected) {
      log(log_level::kDebug, "link", link->id, "to", link->remoteIpv4,
          "lost its path (its address is gone or its route moved), or waits for its peer: it is "
          "made anew");
      if (link->isConnected()) {
        StatusLog::say("Link to {} is down: the network changed", link->remoteIpv4);
        link->wasConnected = true;
      } else {
        log(log_level::kInfo, "The link to " + link->remoteIpv4 +
                                  " being set up is made anew on the changed network");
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
