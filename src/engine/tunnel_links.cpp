// BasicTunnel: link bundles and their notifications, static routes, reports, DNS mappings.
#include <arpa/inet.h>

#include "engine/engine_log.h"
#include "engine/links/packet_flow.h"
#include "engine/skiffen_control.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "runtime/sys_exception.h"

namespace skiffen {

// Ties a tunnel's links to its controller and its device. A link is made by CreateVlink, which
// wires a new bundle's signals to this tunnel and then enters it in peerNetwork; a later call with
// the same id hands the peer's candidates to the bundle already there. From then on signals come
// back through the On... handlers, which turn them into JSON messages for Deliver or into link
// tests and path-MTU runs. Bundles are looked up by id at the time of use, so a handler must
// expect one that has since been removed. Static routes are a separate state, kept under
// routesMutex and usable only once tapDescriptor is set.
void BasicTunnel::CreateVlink(std::unique_ptr<VlinkDescriptor> vlink,
                              std::unique_ptr<PeerDescriptor> peer) {
  std::shared_ptr<V2LANLink> bundle = peerNetwork->Find(vlink->uid);
  // The link exists, so this call brings the peer's answer. Candidates and fingerprint go in
  // before StartConnections, which works from them; the two descriptors are only read here and end
  // with the call.
  if (bundle) {
    bundle->SetPeerCandidates(peer->cas);
    bundle->SetPeerFingerprint(peer->fingerprint);
    if (bundle->Controlling()) bundle->SetupRemoteICE();
    bundle->StartConnections();
    // Told last, after the candidates of this call were handed over; with casDone false the peer
    // may still send more through another call.
    if (peer->casDone) bundle->RemoteCasCollectionDone();
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::CreateVlink",
                "Added remote CAS to vlink w/ peer {} {}", peer->uid, peer->casDone);
    return;
  }
  // The role follows from who speaks first: a peer without candidates has not answered yet, so
  // this side controls; a peer that arrives with, say, two candidates began the exchange, so this
  // side is controlled. Must be read before peer is moved into the bundle below.
  const bool controlling = peer->cas.empty();
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::CreateVlink", "Creating {}{}{}",
              controlling ? "CONTROLLING" : "CONTROLLED", " vlink w/ peer ", peer->uid);
  bundle = CreateLinkBundle(std::move(vlink), std::move(peer), controlling);
  try {
    peerNetwork->Add(bundle);
  } catch (...) {
    // The bundle never reached the table: silence it before it goes.
    bundle->Shutdown();
    throw;
  }
}

void BasicTunnel::RemoveLink(const std::string& linkId) {
  // This reference keeps the bundle alive past Remove, since ReleaseRouteRequests still needs it
  // afterwards. An unknown id is ignored, so removing twice does no harm.
  std::shared_ptr<V2LANLink> bundle = peerNetwork->Find(linkId);
  if (!bundle) return;
  peerNetwork->Remove(linkId);
  // A link the core ends (the network changed, an idle link, one that failed before it
  // reached the peer network) never reports going down to the route-request gate: without
  // this, a destination asked for anew each time its link is made and ended would wait twice
  // as long each time, as an address no one answers does.
  ReleaseRouteRequests(*bundle);
}

// Builds a bundle and wires it to this tunnel without entering it in the table; the caller does
// that. The callbacks capture the tunnel by plain pointer, so the bundle must be shut down before
// the tunnel goes.
std::shared_ptr<V2LANLink> BasicTunnel::CreateLinkBundle(std::unique_ptr<VlinkDescriptor> vlink,
                                                         std::unique_ptr<PeerDescriptor> peer,
                                                         bool controlling) {
  auto bundle = std::make_shared<V2LANLink>(std::move(vlink), std::move(peer));
  try {
    bundle->SetFrameReceivedCallback([this](std::unique_ptr<TapFrame> frame, V2LANLink& b) {
      VlinkReadComplete(std::move(frame), b);
    });
    bundle->SetDeviceReader([this] { return adapter->LendReader(); });
    // Connected before Initialize and StartConnections, so that no state change these cause is
    // missed.
    bundle->SignalLinkUp.connect(this, &BasicTunnel::OnLinkUp);
    bundle->SignalLinkDown.connect(this, &BasicTunnel::OnLinkDown);
    bundle->SignalVLinkUp.connect(this, &BasicTunnel::OnTestRequest);
    bundle->SignalActiveLinkChanged.connect(this, &BasicTunnel::OnPmtuRequest);
    bundle->SignalActiveKind.connect(this, &BasicTunnel::OnActiveKind);
    bundle->SignalPathSilent.connect(this, &BasicTunnel::OnPathSilent);
    bundle->Initialize(controlling, TunnelAddresses());
    // Only a controlled bundle has candidates at this point. A controlling one waits until
    // CreateVlink is called again with the peer's.
    if (!bundle->GetPeerCandidates().empty()) bundle->StartConnections();
    bundle->SignalLocalCas.connect(this, &BasicTunnel::OnLocalCas);
    // Candidates gathered before the connect above found no listener, so they are emitted here by
    // hand, with the flag that tells whether more will follow.
    if (bundle->HasLocalCandidates()) {
      bundle->SignalLocalCas.emit(bundle->LinkId(), bundle->GetLocalCandidates(),
                                  bundle->GetLocalSdp(), bundle->GatheringDone());
    }
  } catch (...) {
    // By now the bundle may be connecting and calling into this tunnel; it is shut down before its
    // last reference goes.
    bundle->Shutdown();
    throw;
  }
  return bundle;
}

namespace {

// The LinkStateChange notification of a link that is up, with the kind that carries it.
Json::Value KindNotification(const std::string& linkId, const char* data, bool direct, bool tcp,
                             const std::string& address) {
  Json::Value request;
  request["Command"] = "LinkStateChange";
  request["LinkId"] = linkId;
  request["P2P"] = direct;
  request["TCP"] = tcp;
  request["RelayServer"] = address;
  request["Data"] = data;
  return request;
}

}  // namespace

void BasicTunnel::OnLinkUp(const std::string& linkId, bool direct, bool tcp,
                           const std::string& address) {
  peerNetwork->Prefer(linkId);
  Deliver(KindNotification(linkId, "LINK_STATE_UP", direct, tcp, address));
  RequestPmtu();
}

void BasicTunnel::OnActiveKind(const std::string& linkId, bool direct, bool tcp,
                               const std::string& address, bool udpUsable, bool udpTrying) {
  // The link stays up: this only tells which of its kinds carries the traffic now, whether a
  // UDP kind still works (link management rebuilds the UDP kinds when none does), and whether
  // one is still up or connecting (a link made to bring UDP back ends when none is).
  Json::Value request = KindNotification(linkId, "LINK_STATE_ACTIVE", direct, tcp, address);
  request["UdpUp"] = udpUsable;
  request["UdpTrying"] = udpTrying;
  Deliver(std::move(request));
}

void BasicTunnel::OnLinkDown(const std::string& linkId) {
  // The peer's next packet asks for a route at once: the core decides whether to try again.
  if (std::shared_ptr<V2LANLink> bundle = peerNetwork->Find(linkId)) ReleaseRouteRequests(*bundle);
  Json::Value stats(Json::objectValue);
  // Fills a whole report, not just counters: the statistics proper end up one level deeper, under
  // Stats.Stats. If the link has left the table, the report carries the status UNKNOWN and the
  // message is still sent.
  QueryLinkStats(linkId, stats);
  Json::Value request;
  request["Command"] = "LinkStateChange";
  request["LinkId"] = linkId;
  request["Data"] = "LINK_STATE_DOWN";
  request["Stats"] = stats;
  Deliver(std::move(request));
}

// Reports a silent path only when no other link has heard its peer lately, which points at this
// host's own way out. With a single link there is nothing to compare with, so its silence is
// reported.
void BasicTunnel::OnPathSilent(const std::string& linkId) {
  // A peer heard within half the short window, after this one fell silent for all of it: the
  // way out works, and this peer alone is gone or moved.
  const int64_t talkingMs = Tunables::ConsentBusyProofMilli.Get() / 2;
  for (const std::string& other : peerNetwork->LinkIds()) {
    if (other == linkId) continue;
    const std::shared_ptr<V2LANLink> bundle = peerNetwork->Find(other);
    // A link removed since LinkIds was read counts as not heard, like one that returns a negative
    // time.
    const int64_t heard = bundle ? bundle->SinceHeardMs() : -1;
    if (heard >= 0 && heard <= talkingMs) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::OnPathSilent",
                  "link {} fell silent, but link {} heard its peer {} ms ago", linkId, other,
                  heard);
      return;
    }
  }
  Json::Value request;
  request["Command"] = "LinkStateChange";
  request["LinkId"] = linkId;
  request["Data"] = "LINK_STATE_SILENT";
  Deliver(std::move(request));
}

void BasicTunnel::OnLocalCas(const std::string& linkId, const std::string& cas,
                             const std::string& fpr, bool done) {
  SignalLocalCas.emit(linkId, cas, fpr, done);
}

// The id is not needed: a test cycle covers the tunnel's bundles, not just the one that came up.
void BasicTunnel::OnTestRequest(const std::string&) { linkQuality.RequestTests(); }

void BasicTunnel::OnPmtuRequest() { RequestPmtu(); }

// Makes the device's routes match the given list by mark and sweep. With A and B in the table and
// B and C in the list, B is marked, C is added already marked, and the sweep deletes A and clears
// the marks of B and C. A null list is valid and deletes every route.
void BasicTunnel::UpdateStaticRoute(const Json::Value& array) {
  if (!array.isNull() && !array.isArray())
    throw SKIFFEN_EXCEPTION_NOERR("RouteTable is not an array");
  // UpdateAdapterRoute dereferences the descriptor, so this check has to come before the loops.
  if (!tapDescriptor) throw SKIFFEN_EXCEPTION_NOERR("Tunnel is not configured");
  core::MutexLock lock(routesMutex);
  for (const auto& element : array) {
    const std::string vip = element["VIp"].asString();
    const uint32_t prefix = element["IpPrefixLen"].asUInt();
    const bool ipv4 = element["ipv4"].asBool();
    auto key = std::make_pair(vip, prefix);
    auto it = routes.find(key);
    if (it != routes.end()) {
      // Also taken for an entry listed twice: the second finds the route the first one added, and
      // the device is not asked again.
      it->second.mark = true;
      continue;
    }
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::UpdateStaticRoute",
                "Adding static route: {}/{}, ipv4: {}", vip, prefix, ipv4);
    if (!UpdateAdapterRoute(vip, prefix, ipv4, true)) {
      throw SKIFFEN_EXCEPTION_NOERR("Failed to add static route");
    }
    // Entered only after the device step succeeded, so a failed route is not in the table and is
    // tried again by the next call that lists it.
    routes.emplace(key, RouteEntry{ipv4, true});
  }
  for (auto it = routes.begin(); it != routes.end();) {
    if (it->second.mark) {
      // Cleared for the next call, where a mark left standing would keep a route that is no longer
      // listed.
      it->second.mark = false;
      ++it;
      continue;
    }
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::BasicTunnel::UpdateStaticRoute",
                "Deleting static route: {}/{}, ipv4: {}", it->first.first, it->first.second,
                it->second.ipv4);
    if (!UpdateAdapterRoute(it->first.first, it->first.second, it->second.ipv4, false)) {
      throw SKIFFEN_EXCEPTION_NOERR("Failed to delete static route");
    }
    it = routes.erase(it);
  }
}

void BasicTunnel::SetServedRanges(const Json::Value& ranges) {
  if (!ranges.isNull() && !ranges.isArray()) {
    throw SKIFFEN_EXCEPTION_NOERR("ServedRanges is not an array");
  }
  std::vector<RouteDescriptor> served4;
  for (const auto& entry : ranges) {
    // IPv6 ranges are skipped without an error; only IPv4 ones are handed on. A null value yields
    // an empty list.
    if (!entry["ipv4"].asBool()) continue;
    served4.push_back(
        RouteDescriptor{entry["VIp"].asString(), entry["IpPrefixLen"].asUInt(), true});
  }
  served.SetRanges(served4);
}

bool BasicTunnel::UpdateAdapterRoute(const std::string& address, uint32_t prefixLength, bool ipv4,
                                     bool add) {
  if (adapter->UpdateRoute(address, static_cast<uint8_t>(prefixLength), *tapDescriptor, ipv4,
                           add)) {
    return true;
  }
  // The keeper adds the routes of the table when it has made the device again.
  return DeviceDown();
}

bool BasicTunnel::AdmitFromLink(const PacketFlow& flow, const TapFrame& frame, V2LANLink& bundle) {
  PacketFilter& filter = bundle.Filter();
  if (filter.Inbound(flow, frame.PayloadLength())) return true;
  // Reached only after the rules said no. The exception is narrow: the packet must belong to an
  // expected link test, and the filter must still accept it as a flow, which lets the server's
  // answers back out.
  if (linkQuality.IsEchoServerConnection(flow, bundle) &&
      filter.InboundDespiteRules(flow, frame.PayloadLength())) {
    return true;
  }
  ++counters.ruleDrops;
  // Called for each refusal, logged or not, so the total in the log line covers the ones the
  // throttle held back.
  const uint64_t refused = filter.NoteRefused();
  if (const auto held = refusalLog.pass(bundle.LinkId())) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::BasicTunnel::AdmitFromLink",
                "A packet from {} (IP protocol {}, port {}) was refused by the link's rules ({} "
                "so far, {} not logged)",
                bundle.PeerText(), flow.key.protocol, flow.key.localPort, refused, *held);
  }
  return false;
}

void BasicTunnel::QueryLinkStats(const std::string& linkId, Json::Value& out) {
  std::shared_ptr<V2LANLink> bundle = peerNetwork->Find(linkId);
  if (!bundle) {
    out["Status"] = "UNKNOWN";
    // An empty object rather than null, so Stats has the same type for known and unknown links.
    out["Stats"] = Json::Value(Json::objectValue);
    return;
  }
  out["LinkId"] = linkId;
  out["IceRole"] = bundle->Controlling() ? "Controlling" : "Controlled";
  Json::Value stats(Json::objectValue);
  // Both calls write into the same object, the peer network's part first and the bundle's after
  // it.
  peerNetwork->ConnectionsToJson(linkId, stats);
  bundle->QueryStats(stats);
  out["Stats"] = stats;
  out["Status"] = bundle->IsActiveLinkUp() ? "ONLINE" : "OFFLINE";
  out["Block"] = bundle->Blocked();
}

void BasicTunnel::GetTunnelInfo(Json::Value& out) const {
  out["TunnelId"] = tunnelDescriptor->uid;
  // Before the tunnel is configured there is no descriptor, and the name, address and prefix
  // length are reported as empty strings and 0.
  out["TunnelName"] = tapDescriptor ? tapDescriptor->tapName : std::string();
  out["Ipv4"] = tapDescriptor ? tapDescriptor->ip4 : std::string();
  out["Netmask"] = tapDescriptor ? tapDescriptor->ip4PrefixLen : 0u;
  // Set explicitly so that a tunnel without links reports an empty array instead of leaving the
  // member out.
  out["Vlinks"] = Json::Value(Json::arrayValue);
  for (const auto& id : peerNetwork->LinkIds()) out["Vlinks"].append(id);
}

std::vector<std::string> BasicTunnel::LinkIds() { return peerNetwork->LinkIds(); }

namespace {

PeerNetwork::Ip6 ParseIp6Text(const std::string& text) {
  PeerNetwork::Ip6 address{};
  // Text that does not parse gives the all-zero address and no error, so a caller cannot tell it
  // from "::".
  if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) address.fill(0);
  return address;
}

}  // namespace

void BasicTunnel::SetDnsMapping(const Json::Value& m) {
  const std::string gwId = m["gwId"].asString();
  if (m["ipv4"].asBool()) {
    const uint32_t real = stringToIp(m["realIp"].asString());
    const uint32_t staticIp = stringToIp(m["staticIp"].asString());
    peerNetwork->SetDnsMapping(staticIp, real, gwId);
  } else {
    peerNetwork->SetDnsMapping(ParseIp6Text(m["staticIp"].asString()),
                               ParseIp6Text(m["realIp"].asString()), gwId);
  }
}

void BasicTunnel::RemoveDnsMapping(const Json::Value& m) {
  if (m["isIpv4"].asBool()) {
    const uint32_t real = stringToIp(m["realIp"].asString());
    const uint32_t staticIp = stringToIp(m["staticIp"].asString());
    // The pair of addresses identifies the mapping; the gateway id given when it was set is not
    // needed to remove it.
    peerNetwork->RemoveDnsMapping(staticIp, real);
  } else {
    peerNetwork->RemoveDnsMapping(ParseIp6Text(m["staticIp"].asString()),
                                  ParseIp6Text(m["realIp"].asString()));
  }
}

void BasicTunnel::Cleanup() {
  for (const auto& id : peerNetwork->LinkIds()) {
    std::shared_ptr<V2LANLink> bundle = peerNetwork->Find(id);
    // The ids are a snapshot, and a link may be removed while the loop runs.
    if (!bundle) continue;
    bundle->Filter().Expire(false);
  }
}

}  // namespace skiffen
