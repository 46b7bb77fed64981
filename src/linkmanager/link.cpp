/*
 * Keeps the record of one link: builds it, turns it to and from JSON, moves its state, times it
 * out and prints it. Two tables pair JSON member names with fields, and fromJson and toJson walk
 * the same tables, so a plain text or bool member added there is both read and written. After
 * construction the state changes through setState, which refuses steps out of order. The time-out
 * counts from the steady clock reading that construction and touch store, not from the displayed
 * times. Nothing here locks, so threads sharing a record must take turns.
 */
#include "linkmanager/link.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "runtime/clock.h"
#include "runtime/link_kind.h"
#include "runtime/time_utils.h"

namespace core {

namespace {

// The width of an IPv6 address. Routes marked as IPv4 are held to the same bound, so 0 to 128
// passes for both.
constexpr std::int32_t kMaxPrefixLength = 128;

// The low four bits number a state within its group and the bits above name the group: 0xC1 >> 4
// gives 0xC.
int groupOf(std::int32_t state) { return state >> 4; }

constexpr int kGroupC = 0xC;

// Text members of the Link JSON and the fields they carry.
const std::pair<const char*, std::string Link::*> kTextMembers[] = {
    {"LinkId", &Link::id},
    {"LinkFingerprint", &Link::fingerprint},
    {"LinkIpv4", &Link::ipv4},
    {"LinkIpv6", &Link::ipv6},
    {"LinkCas", &Link::cas},
    {"LinkRemoteId", &Link::remoteId},
    {"LinkRemoteFingerprint", &Link::remoteFingerprint},
    {"LinkRemoteIpv4", &Link::remoteIpv4},
    {"LinkRemoteIpv6", &Link::remoteIpv6},
    {"LinkRemoteExternalIpv4", &Link::remoteExternalIpv4},
    {"turnServerId", &Link::turnServerId},
};

// The peer's candidates: a text member of the Link JSON, held as RemoteCandidates.
constexpr const char* kRemoteCasMember = "LinkRemoteCas";

// A member missing from the JSON reads as null, which asBool turns into false.
const std::pair<const char*, bool Link::*> kBoolMembers[] = {
    {"LinkCasDone", &Link::casDone},
    {"LinkRemoteCasDone", &Link::remoteCasDone},
    {"initiator", &Link::initiator},
    {"override", &Link::override},
};

}  // namespace

// Fields are initialised in the order the class declares them, so timeCreate is set before
// lastUpdatedTime copies it; swapping the declarations would copy an unset value. The state is
// taken as given, without setState's checks.
Link::Link(std::string id, std::string ipv4, std::string ipv6, std::string remoteIpv4,
           std::string remoteIpv6, LinkState state, bool initiator, double timeout,
           std::string predecessorId)
    : id(std::move(id)),
      ipv4(std::move(ipv4)),
      ipv6(std::move(ipv6)),
      remoteIpv4(std::move(remoteIpv4)),
      remoteIpv6(std::move(remoteIpv6)),
      timeCreate(epochMs()),
      lastUpdatedTime(timeCreate),
      updatedSteadyMs(steadyMs()),
      initiator(initiator),
      timeout(timeout),
      predecessorId(std::move(predecessorId)),
      state_(state) {}

Link Link::fromJson(const Json::Value& json) {
  Link link;
  for (const auto& [key, field] : kTextMembers) link.*field = json[key].asString();
  for (const auto& [key, field] : kBoolMembers) link.*field = json[key].asBool();
  link.remoteCas = RemoteCandidates::read(json[kRemoteCasMember].asString());
  link.v2lan = V2lan::fromJson(json["v2lan"]);
  // Looping over a missing member runs no turns, so an absent list leaves the field empty.
  for (const auto& entry : json["stun"]) link.stun.push_back(entry.asString());
  TurnServer::readLinkList(json["turn"], link.turn);
  for (const auto& range : json["gatewayIps"]) {
    for (auto& block :
         AddressUtils::IpRange2Cidr(range["from"].asString(), range["to"].asString())) {
      link.routes.push_back(std::move(block));
    }
  }
  for (const auto& route : json["RouteTable"]) {
    const unsigned prefixLength = route["IpPrefixLen"].asUInt();
    // Checked while still unsigned, since 4294967295 would become -1 in the cast below. 128
    // passes, 129 throws, and a missing length reads as 0.
    if (prefixLength > static_cast<unsigned>(kMaxPrefixLength)) {
      throw std::invalid_argument("Link " + link.id + ": RouteTable prefix length " +
                                  std::to_string(prefixLength) + " of " + route["VIp"].asString() +
                                  " is out of range");
    }
    link.routes.emplace_back(route["VIp"].asString(), static_cast<std::int32_t>(prefixLength),
                             route["ipv4"].asBool());
  }
  return link;
}

void Link::toJson(Json::Value& target) const {
  for (const auto& [key, field] : kTextMembers) target[key] = this->*field;
  for (const auto& [key, field] : kBoolMembers) target[key] = this->*field;
  target[kRemoteCasMember] = remoteCas.text();
  // append makes a missing member an array but extends one already there, so writing two links
  // into one target would join their lists while the second link's texts replace the first's.
  for (const auto& server : stun) target["stun"].append(server);
  for (const auto& server : turn) target["turn"].append(server.toLinkJson());
  for (const auto& route : routes) {
    Json::Value entry(Json::objectValue);
    entry["VIp"] = route.address;
    entry["IpPrefixLen"] = route.prefixLength;
    // The valid flag travels as "ipv4"; fromJson hands it back as the third constructor argument
    // of the route.
    entry["ipv4"] = route.valid;
    target["RouteTable"].append(entry);
  }
  target["v2lan"] = v2lan.toJson();
}

// Within group C any move is taken, even to the same state again. In the other groups a repeat, a
// step back or a skip is refused: 0xA1 to 0xA2 passes, 0xA1 to 0xA3 does not.
bool Link::setState(LinkState next) {
  const std::int32_t from = state_._to_integral();
  const std::int32_t to = next._to_integral();
  const bool enteringC =
      groupOf(to) == kGroupC &&
      (from == LinkState::A_SEND_REQ || from == LinkState::B_SEND_IFO || groupOf(from) == kGroupC);
  // Comparing the groups as well stops a step over a boundary: 0xAF to 0xB0 is one more but
  // changes group.
  const bool stepForward = groupOf(to) == groupOf(from) && to == from + 1;
  if (!enteringC && !stepForward) return false;
  state_ = next;
  return true;
}

bool Link::isTimedOut() const { return isTimedOutAt(steadyMs()); }

bool Link::isTimedOutAt(std::int64_t steadyNowMs) const {
  // Each reading is cut to whole seconds before subtracting. With a timeout of 30, a touch at 1000
  // ms and a reading at 31999 ms give 31 - 1 = 30, not yet timed out, while msToDeadline already
  // gives -999.
  const std::int64_t elapsed = steadyNowMs / 1000 - updatedSteadyMs / 1000;
  return static_cast<double>(elapsed) > timeout;
}

std::int64_t Link::msToDeadline(std::int64_t steadyNowMs) const {
  // The clamp keeps the product at 1e15 at most, which fits the 64-bit cast, and counts a negative
  // timeout as 0. A timeout of 2.5 touched at 10000 and read at 11000 leaves 1500.
  const double ms = std::clamp(timeout, 0.0, 1e12) * 1000.0;
  return updatedSteadyMs + static_cast<std::int64_t>(std::ceil(ms)) - steadyNowMs;
}

// Both clocks are set together: lastUpdatedTime alone would change what is shown without moving
// the deadline.
void Link::touch() {
  lastUpdatedTime = epochMs();
  updatedSteadyMs = steadyMs();
}

void Link::setRemote(const std::string& id, const std::string& remoteFpr,
                     const std::string& candidates) {
  remoteId = id;
  setRemoteFingerprint(remoteFpr);
  setRemoteCandidates(candidates);
}

void Link::setRemoteFingerprint(const std::string& text) {
  remoteFingerprint = RemoteCandidates::boundedDescriptions(text);
}

void Link::setRemoteCandidates(const std::string& text) {
  remoteCas = RemoteCandidates::read(text);
}

void Link::addRemoteCandidates(const std::string& more) {
  remoteCas.add(RemoteCandidates::read(more));
}

// Appends, so reading the same answer twice lists each server twice.
void Link::readRelays(const Json::Value& routes) {
  for (const auto& server : routes["stunServers"]) stun.push_back(server.asString());
  TurnServer::readControllerList(routes["turnServers"], turn);
}

V2lan Link::getV2lan(bool reversed) const {
  V2lan copy = v2lan;
  if (reversed) copy.reverse();
  return copy;
}

void Link::queuePacket(const std::string& packet) {
  // takePacket returns an empty text for an empty queue, so a queued empty packet could not be
  // told from none. No length bound is applied here.
  if (!packet.empty()) pendingPackets_.push_back(packet);
}

std::string Link::takePacket() {
  if (pendingPackets_.empty()) return {};
  std::string packet = std::move(pendingPackets_.front());
  pendingPackets_.pop_front();
  return packet;
}

bool Link::allowsService(std::int32_t transport, std::int32_t port) const {
  return v2lan.policy.allowsService(transport, port);
}

bool Link::policyAllowsAt(std::int64_t now) const { return v2lan.policy.allow(now); }

bool Link::matchesPosture(const policy::PostureFacts& facts) const {
  return v2lan.policy.sourceContext.matchesPosture(facts);
}

std::ostream& operator<<(std::ostream& out, const Link& link) {
  // Ids, addresses, kind and state only: the session descriptions and candidates (own and the
  // peer's) carry the ICE credentials and the devices' private addresses, and never reach a
  // log line.
  out << "Link<id=" << link.id << ", remoteId=" << link.remoteId
      << ", remotePushId=" << link.remotePushId << ", remoteIpv4=" << link.remoteIpv4
      << ", remoteIpv6=" << link.remoteIpv6 << ", remoteExternalIpv4=" << link.remoteExternalIpv4
      << ", locationCity: " << link.locationCity << ", locationCountry: " << link.locationCountry
      << ", transportId=" << link.transportId << ", remotePort=" << link.remotePort << ", kind=";
  // p2p starts true and tcp false, so before the link first came up those flags would print a kind
  // nobody reported.
  if (link.timeUp == 0) {
    out << "not up yet";
  } else {
    out << linkKindName(link.p2p, link.tcp);
    if (!link.usedRelay.empty()) out << " through " << link.usedRelay;
  }
  // Times are held in milliseconds, and timeToString is given whole seconds: 1700000000999 goes in
  // as 1700000000.
  out << ", state=" << link.getState() << ", casDone=" << link.casDone
      << ", remoteCasDone=" << link.remoteCasDone
      << ", timeCreate=" << TimeUtils::timeToString(link.timeCreate / 1000)
      << ", lastUpdatedTime=" << TimeUtils::timeToString(link.lastUpdatedTime / 1000)
      << ", initiator=" << link.initiator << ", timeout=" << link.timeout
      << ", statusRetry=" << link.statusRetry << ", localBlocked=" << link.localBlocked
      << ", remoteBlocked=" << link.remoteBlocked << ">";
  return out;
}

}  // namespace core
