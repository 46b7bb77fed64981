#include "linkmanager/link.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "runtime/clock.h"
#include "runtime/json_utils.h"
#include "runtime/time_utils.h"

namespace core {

namespace {

constexpr std::int32_t kMaxPrefixLength = 128;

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
    {"LinkRemoteCas", &Link::remoteCas},
    {"turnServerId", &Link::turnServerId},
};

const std::pair<const char*, bool Link::*> kBoolMembers[] = {
    {"LinkCasDone", &Link::casDone},
    {"LinkRemoteCasDone", &Link::remoteCasDone},
    {"initiator", &Link::initiator},
    {"override", &Link::override},
};

}  // namespace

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
  link.v2lan = V2lan::fromJson(json["v2lan"]);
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
  for (const auto& server : stun) target["stun"].append(server);
  for (const auto& server : turn) target["turn"].append(server.toLinkJson());
  for (const auto& route : routes) {
    Json::Value entry(Json::objectValue);
    entry["VIp"] = route.address;
    entry["IpPrefixLen"] = route.prefixLength;
    entry["ipv4"] = route.valid;
    target["RouteTable"].append(entry);
  }
  target["v2lan"] = v2lan.toJson();
}

bool Link::setState(LinkState next) {
  const std::int32_t from = state_._to_integral();
  const std::int32_t to = next._to_integral();
  const bool enteringC =
      groupOf(to) == kGroupC &&
      (from == LinkState::A_SEND_REQ || from == LinkState::B_SEND_IFO || groupOf(from) == kGroupC);
  const bool stepForward = groupOf(to) == groupOf(from) && to == from + 1;
  if (!enteringC && !stepForward) return false;
  state_ = next;
  return true;
}

bool Link::isTimedOut() const { return isTimedOutAt(steadyMs()); }

bool Link::isTimedOutAt(std::int64_t steadyNowMs) const {
  const std::int64_t elapsed = steadyNowMs / 1000 - updatedSteadyMs / 1000;
  return static_cast<double>(elapsed) > timeout;
}

void Link::touch() {
  lastUpdatedTime = epochMs();
  updatedSteadyMs = steadyMs();
}

void Link::setRemote(const std::string& id, const std::string& remoteFpr,
                     const std::string& candidates) {
  remoteId = id;
  remoteFingerprint = remoteFpr;
  remoteCas = candidates;
}

namespace {

// The JSON object inside a text, or null when the text holds none.
Json::Value objectIn(const Json::Value& text) {
  Json::Value value;
  std::string error;
  if (!text.isString() || !JsonUtils::parseJson(text.asString(), value, error) ||
      !value.isObject()) {
    return Json::Value();
  }
  return value;
}

}  // namespace

void Link::addRemoteCandidates(const std::string& more) {
  Json::Value held = objectIn(Json::Value(remoteCas));
  const Json::Value added = objectIn(Json::Value(more));
  if (held.isNull() || added.isNull()) {
    remoteCas = more;
    return;
  }
  for (const std::string& kind : added.getMemberNames()) {
    // The pushes come from the peer: what they add up to stays bounded, whatever it sends.
    if (!held.isMember(kind) && held.size() >= kMaxHeldKinds) continue;
    const Json::Value kindAdded = objectIn(added[kind]);
    Json::Value kindHeld = objectIn(held[kind]);
    if (kindAdded.isNull()) {
      // Nothing for this kind in this push ("null"): what came before stays.
      if (!held.isMember(kind)) held[kind] = added[kind];
      continue;
    }
    if (kindHeld.isNull()) {
      held[kind] = added[kind];
      continue;
    }
    for (const std::string& member : kindAdded.getMemberNames()) {
      if (member != "Candidates") kindHeld[member] = kindAdded[member];
    }
    Json::Value& candidates = kindHeld["Candidates"];
    if (!candidates.isArray()) candidates = Json::Value(Json::arrayValue);
    for (const Json::Value& candidate : kindAdded["Candidates"]) {
      if (candidates.size() >= kMaxHeldCandidates) break;
      bool known = false;
      for (const Json::Value& have : candidates) known = known || have == candidate;
      if (!known) candidates.append(candidate);
    }
    held[kind] = JsonUtils::styledJson(kindHeld);
  }
  remoteCas = JsonUtils::styledJson(held);
}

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
  out << "Link<id=" << link.id << ", fingerprint=" << link.fingerprint << ", cas=" << link.cas
      << ", casDone=" << link.casDone << ", remoteId=" << link.remoteId
      << ", remoteFingerprint=" << link.remoteFingerprint << ", remoteIpv4=" << link.remoteIpv4
      << ", remoteIpv6=" << link.remoteIpv6 << ", remoteExternalIpv4=" << link.remoteExternalIpv4
      << ", locationCity: " << link.locationCity << ", locationCountry: " << link.locationCountry
      << ", remoteCas=" << link.remoteCas << ", remotePushId=" << link.remotePushId
      << ", transportId=" << link.transportId << ", remotePort=" << link.remotePort
      << ", state=" << link.getState()
      << ", timeCreate=" << TimeUtils::timeToString(link.timeCreate / 1000)
      << ", lastUpdatedTime=" << TimeUtils::timeToString(link.lastUpdatedTime / 1000)
      << ", initiator=" << link.initiator << ", timeout=" << link.timeout
      << ", statusRetry=" << link.statusRetry << ", localBlocked=" << link.localBlocked
      << ", remoteBlocked=" << link.remoteBlocked << ">";
  return out;
}

}  // namespace core
