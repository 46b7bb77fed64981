// core::Link: the record of one link (the on-demand encrypted path to one peer inside a tunnel):
// its fields, the guarded link-state setter, the Link JSON and the log form.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "linkmanager/policy.h"
#include "linkmanager/remote_candidates.h"
#include "linkmanager/turn_server.h"
#include "linkmanager/v2lan.h"
#include "runtime/address_utils.h"
#include "runtime/enums.h"

namespace core {

class Link {
 public:
  // timeCreate and lastUpdatedTime are now; every other field has its empty value (p2p true).
  Link(std::string id, std::string ipv4, std::string ipv6, std::string remoteIpv4,
       std::string remoteIpv6, LinkState state, bool initiator, double timeout,
       std::string predecessorId = "");

  // Reads the Link JSON. Local fields take their construction values, except that the state is
  // INVALID and timeCreate, lastUpdatedTime and timeout are 0. Throws the JSON library's error
  // (or policy::Policy's) for members of the wrong type.
  static Link fromJson(const Json::Value& json);
  // Adds the Link JSON's members to `target` (an object or null); "stun", "turn" and
  // "RouteTable" only when their lists are not empty.
  void toJson(Json::Value& target) const;

  // The guarded setter: within group A or B only one step forward; group C only from A_SEND_REQ,
  // B_SEND_IFO or group C. False (state unchanged) for any other change.
  bool setState(LinkState next);
  LinkState getState() const { return state_; }
  bool isConnected() const { return state_ == LinkState::C_CONNECTED; }

  // Whole seconds since the last touch greater than timeout, on the monotonic clock (a step of
  // the system time neither keeps a stale link nor times a fresh one out).
  bool isTimedOut() const;
  // The same at a reading of core::steadyMs.
  bool isTimedOutAt(std::int64_t steadyNowMs) const;
  // Milliseconds from a reading of core::steadyMs to the link's deadline (timeout seconds after
  // the last touch); 0 or less once it has passed.
  std::int64_t msToDeadline(std::int64_t steadyNowMs) const;
  // lastUpdatedTime (shown) and the age's start are now.
  void touch();

  void setStatusRetry(std::int32_t n) { statusRetry = n; }
  std::int32_t getStatusRetry() const { return statusRetry; }
  void setLocalBlocked(bool b) { localBlocked = b; }
  void setRemoteBlocked(bool b) { remoteBlocked = b; }
  void setCas(const std::string& text) { cas = text; }
  void setFingerprint(const std::string& text) { fingerprint = text; }
  // The peer's link id, session descriptions and candidates, each read as a push brings it.
  void setRemote(const std::string& id, const std::string& remoteFpr, const std::string& cas);
  // A push's session descriptions replace those held, within RemoteCandidates' bounds.
  void setRemoteFingerprint(const std::string& text);
  // A push's candidates replace those held: once the engine holds the link, each push's
  // candidates go to it as they come, and it keeps what it was given.
  void setRemoteCandidates(const std::string& text);
  // Adds the peer's candidates of one more push to those held while the engine does not hold
  // the link yet. Each push of the peer carries what its engine found since the last one, for
  // some of the kinds of connection, so the pushes add up (RemoteCandidates::add): what they
  // add up to stays within RemoteCandidates' bounds, and the work of a push is that of reading
  // it, however many came before.
  void addRemoteCandidates(const std::string& more);
  void setStunServers(const std::vector<std::string>& list) { stun = list; }
  void setTurnServers(const std::vector<TurnServer>& list) { turn = list; }
  // Appends the controller's "stunServers" texts and "turnServers" entries (controller form).
  void readRelays(const Json::Value& routes);

  // A copy of the v2lan; reversed: as the other side sees it.
  V2lan getV2lan(bool reversed) const;
  void setV2lan(const V2lan& record) { v2lan = record; }
  void setV2lan(const Json::Value& json) { v2lan = V2lan::fromJson(json); }
  const std::string& pushTopic() const { return v2lan.pushId; }
  void setPushTopic(const std::string& topic) { v2lan.pushId = topic; }

  // Packets waiting for the link to come up, oldest first; an empty text is not queued.
  void queuePacket(const std::string& packet);
  bool hasPackets() const { return !pendingPackets_.empty(); }
  std::string takePacket();
  std::size_t packetCount() const { return pendingPackets_.size(); }

  bool allowsService(std::int32_t transportId, std::int32_t port) const;
  bool policyAllowsAt(std::int64_t now) const;
  bool matchesPosture(const policy::PostureFacts& facts) const;

  // Fields, in the record's order. Times are milliseconds since 1970 UTC.
  std::string id;
  std::string fingerprint;
  std::string cas;
  std::string ipv4;
  std::string ipv6;
  bool casDone = false;
  std::string remoteId;
  std::string remoteFingerprint;
  std::string remoteIpv4;
  std::string remoteIpv6;
  std::string remoteExternalIpv4;
  // The peer's candidates, as the engine reads them; "LinkRemoteCas" carries their text.
  RemoteCandidates remoteCas;
  bool remoteCasDone = false;
  std::string remotePushId;
  std::string locationCity;
  std::string locationCountry;
  std::string turnServerId;
  std::int32_t transportId = 0;
  std::int32_t remotePort = 0;
  std::int64_t timeCreate = 0;
  std::int64_t lastUpdatedTime = 0;
  // core::steadyMs at construction and at the last touch: what the time-out counts from.
  std::int64_t updatedSteadyMs = 0;
  bool initiator = false;
  double timeout = 0;
  std::int32_t statusRetry = 0;
  std::int32_t idleCount = 0;
  std::vector<std::string> stun;
  std::vector<TurnServer> turn;
  bool p2p = true;
  bool tcp = false;
  std::string usedRelay;
  // The address the link's traffic goes to, as the engine last told: the peer's for a direct
  // link, the relay's for a relayed one; empty until it is up.
  std::string pathAddress;
  bool override = false;
  V2lan v2lan;
  bool localBlocked = false;
  bool remoteBlocked = false;
  std::vector<Cidr> routes;
  bool wasConnected = false;
  bool recorded = false;
  // Packets dropped from the front of a full queue.
  std::uint64_t droppedPackets = 0;
  std::string predecessorId;
  std::string createReason;
  // How the address its packet asked for stands: a device the organisation names or a peer
  // (kKnown), one a program kept sending to (kReturning), or neither (kNew). The discoveries
  // of each rank wait within a bound of their own.
  enum class DiscoveryRank { kNew, kReturning, kKnown };
  DiscoveryRank discoveryRank = DiscoveryRank::kNew;
  // Whether a UDP kind (direct or relayed over UDP) of the engine's link works, as the
  // engine last told; a link on TCP alone has its UDP kinds made again.
  bool udpUp = true;
  // A link made to bring back its predecessor's UDP kinds: it replaces the predecessor only
  // once it carries traffic over UDP, and is given up otherwise.
  bool udpRebuild = false;
  // Attempts in a row that found no UDP, and whether the next one is scheduled.
  std::int32_t udpRebuildTries = 0;
  bool udpRebuildScheduled = false;
  // The DNS module asked for this link (its way to a DNS gateway): while the link lives, the
  // module needs it, so it never counts as idle, however few queries it carries.
  bool neededByDns = false;
  // Where the link stands in its tunnel's order of events (Tunnel::nextOrder): when it was
  // put into the tunnel, and when it first came up (0: not yet).
  std::uint64_t createdOrder = 0;
  std::uint64_t upOrder = 0;
  // When it first came up (milliseconds since 1970 UTC); 0 while it never did.
  std::int64_t timeUp = 0;
  // The peer's last link push said it holds no other link to this device in this network
  // (it restarted, or gave its other links up): any older link of ours to it is stale.
  bool peerHoldsNoOther = false;
  // Set-up (SIP) pushes sent for the link: its repeats stop at a bound.
  std::int32_t setupPushes = 0;

 private:
  Link() = default;

  LinkState state_ = LinkState::INVALID;
  std::deque<std::string> pendingPackets_;
};

// "Link<id=..., remoteId=..., ...>": the form every log line uses for a link: its ids,
// addresses, kind and state, never its session descriptions, candidates or credentials.
std::ostream& operator<<(std::ostream& out, const Link& link);

}  // namespace core
