// The link model: link states and their guarded setter, the Link JSON and log form, the tunnel
// record with its link table, the v2lan and TURN records and the request cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "linkmanager/link.h"
#include "linkmanager/request_cache.h"
#include "linkmanager/tunnel.h"
#include "linkmanager/turn_server.h"
#include "linkmanager/v2lan.h"
#include "runtime/clock.h"
#include "runtime/json_utils.h"
#include "support/json_text.h"

namespace {

using core::Link;
using core::LinkState;

Json::Value parseRecordJson(const std::string& text) { return testsupport::parseJson(text); }

std::string recordText(const Json::Value& value) { return testsupport::oneLineJson(value); }

// The ids of the link's ends and its addresses stay empty, since the tests using this care about
// state, time or lists. The last two arguments make it the initiator and give it a time-out of 30
// seconds.
Link linkIn(LinkState state) { return Link("id", "", "", "", "", state, true, 30); }

// --- link states -------------------------------------------------------------------------

const LinkState kNamed[] = {
    LinkState::INVALID,      LinkState::A_DISCOVERY,   LinkState::A_CREATE_LINK,
    LinkState::A_SEND_REQ,   LinkState::B_CREATE_LINK, LinkState::B_SEND_IFO,
    LinkState::C_CONNECTING, LinkState::C_CONNECTED,   LinkState::C_DISCONNECTED};

// Every change the setter takes between named states; all others are refused.
const std::vector<std::pair<LinkState, LinkState>> kTaken = {
    {LinkState::A_DISCOVERY, LinkState::A_CREATE_LINK},
    {LinkState::A_CREATE_LINK, LinkState::A_SEND_REQ},
    {LinkState::A_SEND_REQ, LinkState::C_CONNECTING},
    {LinkState::A_SEND_REQ, LinkState::C_CONNECTED},
    {LinkState::A_SEND_REQ, LinkState::C_DISCONNECTED},
    {LinkState::B_CREATE_LINK, LinkState::B_SEND_IFO},
    {LinkState::B_SEND_IFO, LinkState::C_CONNECTING},
    {LinkState::B_SEND_IFO, LinkState::C_CONNECTED},
    {LinkState::B_SEND_IFO, LinkState::C_DISCONNECTED},
    {LinkState::C_CONNECTING, LinkState::C_CONNECTING},
    {LinkState::C_CONNECTING, LinkState::C_CONNECTED},
    {LinkState::C_CONNECTING, LinkState::C_DISCONNECTED},
    {LinkState::C_CONNECTED, LinkState::C_CONNECTING},
    {LinkState::C_CONNECTED, LinkState::C_CONNECTED},
    {LinkState::C_CONNECTED, LinkState::C_DISCONNECTED},
    {LinkState::C_DISCONNECTED, LinkState::C_CONNECTING},
    {LinkState::C_DISCONNECTED, LinkState::C_CONNECTED},
    {LinkState::C_DISCONNECTED, LinkState::C_DISCONNECTED},
};

// Tries the full square of named states, 9 by 9 or 81 pairs, against kTaken. Its 18 entries must
// be accepted and the other 63 refused. INVALID is on neither side of the table, so it can be
// neither left nor entered. A state may be set to itself only among the three C_ states.
TEST(LinkState, SetterTakesOnlyTheTableChanges) {
  for (LinkState from : kNamed) {
    for (LinkState to : kNamed) {
      bool expected = false;
      for (const auto& pair : kTaken)
        expected = expected || (pair.first == from && pair.second == to);
      // Each pair needs its own link: an accepted change moves the state, so a reused link would
      // start the next pair from the wrong one.
      Link link = linkIn(from);
      EXPECT_EQ(link.setState(to), expected) << from << " -> " << to;
      // The return value alone is not enough. A refused change must also leave the old state in
      // place.
      EXPECT_EQ(link.getState(), expected ? to : from) << from << " -> " << to;
    }
  }
}

TEST(LinkState, LinkReadFromJsonIsInvalidAndStaysSo) {
  Link link = Link::fromJson(parseRecordJson(R"({"LinkId":"x"})"));
  EXPECT_EQ(link.getState(), LinkState::INVALID);
  // One link serves for the whole loop because each refusal leaves it INVALID. Setting INVALID on
  // an INVALID link is refused as well.
  for (LinkState to : kNamed) EXPECT_FALSE(link.setState(to)) << to;
}

TEST(LinkState, ConnectedOnlyInConnectedState) {
  Link link = linkIn(LinkState::A_SEND_REQ);
  EXPECT_FALSE(link.isConnected());
  // A link may go straight from A_SEND_REQ to C_CONNECTED, without passing through C_CONNECTING.
  ASSERT_TRUE(link.setState(LinkState::C_CONNECTED));
  EXPECT_TRUE(link.isConnected());
}

// --- link record -------------------------------------------------------------------------

TEST(LinkRecord, TimedOutOnlyAfterMoreThanTimeoutWholeSeconds) {
  Link link = linkIn(LinkState::A_DISCOVERY);
  link.updatedSteadyMs = 100999;  // 100 whole seconds
  link.timeout = 30;
  // Both times are cut to whole seconds: 130999 counts as 130, and 130 - 100 = 30 is not more than
  // the time-out. One millisecond later the clock reads 131, the difference is 31 and the link is
  // timed out.
  EXPECT_FALSE(link.isTimedOutAt(130999));
  EXPECT_TRUE(link.isTimedOutAt(131000));
  // The stamp set above is an arbitrary reading. After touch() it is the current one, so the check
  // against the real clock finds the link fresh.
  link.touch();
  EXPECT_FALSE(link.isTimedOut());
}

// A link's and a tunnel's time-outs count on the monotonic clock: a step of the system time by
// hours either way keeps no stale link and times no fresh one out.
TEST(LinkRecord, TimeOutsIgnoreStepsOfTheSystemTime) {
  // The steps of 31 seconds lie just past the time-out of 30, the ones of two hours far past it.
  // If either record used the system time, a forward step would time it out at once and a backward
  // one would keep it alive after the 32 seconds below.
  for (const std::int64_t step : {-7200000LL, -31000LL, 31000LL, 7200000LL}) {
    SCOPED_TRACE(step);
    core::ClockSteps::reset();
    Link link = linkIn(LinkState::A_DISCOVERY);
    link.timeout = 30;
    // The stamp must be taken after the clock is reset and before it is stepped, otherwise the age
    // measured below would not start at zero.
    link.touch();
    core::Tunnel tunnel("t", "orv0", "100.64.0.5", 24, "", 0, 30);
    core::ClockSteps::stepWall(step);
    EXPECT_FALSE(link.isTimedOut());
    EXPECT_FALSE(tunnel.isTimedOut());
    // Unlike stepWall(), this moves the monotonic clock. 32 seconds exceed the time-out of 30 even
    // when times are counted in whole seconds.
    core::ClockSteps::advance(32000);
    EXPECT_TRUE(link.isTimedOut());
    EXPECT_TRUE(tunnel.isTimedOut());
  }
  // The steps are static state shared by the whole test program, so the last round's must not
  // reach later tests.
  core::ClockSteps::reset();
}

TEST(LinkRecord, PacketsWaitInOrderAndEmptyOnesAreNotQueued) {
  Link link = linkIn(LinkState::A_DISCOVERY);
  // An empty packet is dropped on entry, so hasPackets() stays false and nobody takes an empty
  // string for a packet.
  link.queuePacket("");
  EXPECT_FALSE(link.hasPackets());
  link.queuePacket("4500aa");
  link.queuePacket("4500bb");
  EXPECT_EQ(link.takePacket(), "4500aa");
  EXPECT_EQ(link.takePacket(), "4500bb");
  EXPECT_FALSE(link.hasPackets());
}

TEST(LinkRecord, NewLinkStartsWithConstructionValues) {
  // The addresses come in the order own IPv4, own IPv6, remote IPv4, remote IPv6. The optional
  // last argument is the id of the link this one follows. The p2p flag is not an argument and
  // starts as true.
  const Link link("L1", "100.64.0.1", "fd00::1", "100.64.0.2", "fd00::2", LinkState::B_CREATE_LINK,
                  false, 45.5, "L0");
  EXPECT_TRUE(link.p2p);
  EXPECT_FALSE(link.tcp);
  EXPECT_EQ(link.predecessorId, "L0");
  EXPECT_EQ(link.timeout, 45.5);
  EXPECT_EQ(link.timeCreate, link.lastUpdatedTime);
  // The bound is a moment in 2020 counted in milliseconds. A time kept in seconds would be about a
  // thousand times smaller and fail here.
  EXPECT_GT(link.timeCreate, 1600000000000);  // milliseconds
}

// Compared as text with what toJson() gives, so it must keep the exact form of the writer: members
// sorted by name, no spaces, and the null targetContext and empty lists spelled out.
constexpr const char* kV2lanJson =
    R"({"mesh":false,"name":"office","policy":{"rules":[{"customNetworkServices":[{"portFrom":22,"portTo":22,"transportId":6}]}],)"
    R"("sourceContext":{"diskEncryption":{"diskEncrypted":true},"locations":[],"times":[]},"targetContext":null},)"
    R"("pushId":"topic/v1","sameUserBypass":false,"settings":{"forceRelay":true,"keepConnected":false},"v2lanId":"v-1"})";

// The candidates of a peer, as its pushes carry them: per kind, the JSON text of an object with
// "Candidates"; a kind with nothing is the text "null".
std::string casText(const std::vector<std::pair<std::string, std::vector<std::string>>>& kinds) {
  Json::Value cas(Json::objectValue);
  for (const auto& [kind, candidates] : kinds) {
    if (candidates.empty()) {
      // This is the text "null" with a line end, not a JSON null, so a reader has to parse the
      // member's string before it sees that the kind has nothing.
      cas[kind] = "null\n";
      continue;
    }
    Json::Value list(Json::arrayValue);
    for (const std::string& candidate : candidates) {
      Json::Value entry;
      entry["candidate"] = candidate;
      entry["sdpMLineIndex"] = 0;
      list.append(entry);
    }
    Json::Value kindValue;
    kindValue["Candidates"] = list;
    // The kind's object is stored as a string inside the outer object. The candidates are
    // therefore encoded twice, and candidatesIn() has to parse twice to reach them.
    cas[kind] = recordText(kindValue);
  }
  return recordText(cas);
}

// kind -> its candidates, read back from a held text ("null" kinds: an empty list).
std::map<std::string, std::vector<std::string>> candidatesIn(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  const Json::Value cas = parseRecordJson(text);
  for (const std::string& kind : cas.getMemberNames()) {
    // Taking the reference creates the map entry before the kind's text is looked at. A "null"
    // kind thus shows up with an empty list and can be told from a kind that is missing.
    std::vector<std::string>& list = out[kind];
    const Json::Value value = parseRecordJson(cas[kind].asString());
    // For a "null" kind the value is a JSON null. Looking up a member of a constant null gives
    // null again, so the loop runs zero times.
    for (const Json::Value& entry : value["Candidates"])
      list.push_back(entry["candidate"].asString());
  }
  return out;
}

TEST(LinkRemoteCandidates, PushesBeforeTheEngineHoldsTheLinkAddUp) {
  using Kinds = std::vector<std::pair<std::string, std::vector<std::string>>>;
  using Held = std::map<std::string, std::vector<std::string>>;
  // The pushes are applied in order to one link. The expected map is what must be held after the
  // last of them, with the candidates of a kind in order of first arrival.
  struct Case {
    const char* name;
    std::vector<Kinds> pushes;
    Held expected;
  };
  const std::vector<Case> cases = {
      {"one push", {{{"P2P", {"host"}}, {"RELAY", {}}}}, {{"P2P", {"host"}}, {"RELAY", {}}}},
      {"a kind's later candidates join its first",
       {{{"P2P", {"host"}}}, {{"P2P", {"srflx"}}}},
       {{"P2P", {"host", "srflx"}}}},
      {"another kind's push keeps the first kind",
       {{{"ATCP", {}}, {"P2P", {"host"}}}, {{"P2P", {"srflx"}}}, {{"RELAY", {"relay"}}}},
       {{"ATCP", {}}, {"P2P", {"host", "srflx"}}, {"RELAY", {"relay"}}}},
      {"a candidate sent again is held once",
       {{{"P2P", {"host"}}}, {{"P2P", {"host", "srflx"}}}},
       {{"P2P", {"host", "srflx"}}}},
      {"a later null keeps what the kind has",
       {{{"RELAY", {"relay"}}}, {{"RELAY", {}}}},
       {{"RELAY", {"relay"}}}},
      {"a null first, candidates later",
       {{{"ATCP", {}}}, {{"ATCP", {"tcp"}}}},
       {{"ATCP", {"tcp"}}}},
  };
  for (const Case& c : cases) {
    Link link = linkIn(LinkState::B_CREATE_LINK);
    for (const Kinds& push : c.pushes) link.addRemoteCandidates(casText(push));
    // The held text is compared by its parsed content, so the test does not depend on how the JSON
    // is spaced or how its members are ordered.
    EXPECT_EQ(candidatesIn(link.remoteCas.text()), c.expected)
        << c.name << ": " << link.remoteCas.text();
  }
}

// The peer's pushes cannot make what is held grow without bound: candidates of a kind stop at
// the agent's limit, kinds the engine does not make are not held at all.
TEST(LinkRemoteCandidates, WhatManyPushesAddUpToStaysBounded) {
  Link link = linkIn(LinkState::B_CREATE_LINK);
  for (int push = 0; push < 40; ++push) {
    // Each push brings one new P2P candidate and one kind name not used before, so both the list
    // of a kind and the set of kinds would grow 40 times if nothing stopped them.
    link.addRemoteCandidates(casText(
        {{"P2P", {"host-" + std::to_string(push)}}, {"kind-" + std::to_string(push), {"x"}}}));
  }
  const auto held = candidatesIn(link.remoteCas.text());
  ASSERT_EQ(held.size(), 1u) << link.remoteCas.text();
  ASSERT_EQ(held.count("P2P"), 1u);
  EXPECT_EQ(held.at("P2P").size(), core::RemoteCandidates::kMaxCandidates);
  // At the limit the newcomers are dropped and the oldest stay. If old ones made room instead, the
  // front would be a later host.
  EXPECT_EQ(held.at("P2P").front(), "host-0");
}

TEST(LinkRemoteCandidates, TextThatIsNotTheCandidatesFormReplacesWhatIsHeld) {
  Link link = linkIn(LinkState::B_CREATE_LINK);
  link.addRemoteCandidates("cas-1");
  EXPECT_EQ(link.remoteCas.text(), "cas-1");
  const std::string cas = casText({{"P2P", {"host"}}});
  link.addRemoteCandidates(cas);
  // The object did not merge with the plain text "cas-1" held before; it took its place. Merging
  // happens only between two texts of the candidates form.
  EXPECT_EQ(candidatesIn(link.remoteCas.text()), candidatesIn(cas));
  // An empty text adds nothing.
  link.addRemoteCandidates("");
  EXPECT_EQ(candidatesIn(link.remoteCas.text()), candidatesIn(cas));
  // This is valid JSON but not an object, so it counts as other text and replaces the candidates
  // held so far.
  link.addRemoteCandidates("[1,2]");
  EXPECT_EQ(link.remoteCas.text(), "[1,2]");
  // Such a text is kept only up to its bound.
  link.addRemoteCandidates(std::string(core::RemoteCandidates::kMaxOtherBytes + 1, 'c'));
  // One byte over the bound, the new text is ignored as a whole. It is not cut short, and what was
  // held before is not lost.
  EXPECT_EQ(link.remoteCas.text(), "[1,2]");
}

// The Link JSON carries the candidates' text; read back, it is the same.
TEST(LinkRemoteCandidates, TheLinkJsonCarriesTheHeldCandidates) {
  Link link = linkIn(LinkState::C_CONNECTED);
  link.setRemoteCandidates(casText({{"P2P", {"host", "srflx"}}, {"RELAY", {}}}));
  Json::Value json(Json::objectValue);
  link.toJson(json);
  EXPECT_EQ(json["LinkRemoteCas"].asString(), link.remoteCas.text());
  EXPECT_EQ(Link::fromJson(json).remoteCas, link.remoteCas);
}

// Feeds a link both gatewayIps and RouteTable and checks the routes made of them, then the exact
// written text, then that reading this text again changes nothing.
TEST(LinkJson, GatewayRangesBecomeRoutes) {
  const Link link = Link::fromJson(parseRecordJson(
      R"({"LinkId":"L1","LinkCasDone":true,"initiator":true,"override":true,)"
      R"("LinkRemoteIpv4":"100.64.0.9","turnServerId":"t-7","stun":["stun.example:3478"],)"
      R"("turn":[{"host":"relay.example:443","username":"u","password":"p","secure":true,"transport":"tcp"}],)"
      R"("gatewayIps":[{"from":"10.0.0.0","to":"10.0.0.255"},{"from":"bad","to":"10.9.0.1"},)"
      R"({"from":"10.2.0.9","to":"10.2.0.1"}],)"
      R"("RouteTable":[{"VIp":"192.168.7.0","IpPrefixLen":24,"ipv4":true}],"v2lan":)" +
      std::string(kV2lanJson) + "}"));
  ASSERT_EQ(link.routes.size(), 2u);
  EXPECT_EQ(link.routes[0], core::Cidr("10.0.0.0", 24, true));
  EXPECT_EQ(link.routes[1], core::Cidr("192.168.7.0", 24, true));
  // The input names neither value, so both stay zero. The written form below has no member for
  // them either, which means time-out and creation time do not travel in the JSON.
  EXPECT_EQ(link.timeout, 0);
  EXPECT_EQ(link.timeCreate, 0);

  Json::Value written;
  link.toJson(written);
  // Empty strings and false flags are written out. There is no gatewayIps member, since the range
  // was turned into a RouteTable entry. That is also why a second read does not add the route
  // twice.
  EXPECT_EQ(
      recordText(written),
      R"({"LinkCas":"","LinkCasDone":true,"LinkFingerprint":"","LinkId":"L1","LinkIpv4":"","LinkIpv6":"",)"
      R"("LinkRemoteCas":"","LinkRemoteCasDone":false,"LinkRemoteExternalIpv4":"","LinkRemoteFingerprint":"",)"
      R"("LinkRemoteId":"","LinkRemoteIpv4":"100.64.0.9","LinkRemoteIpv6":"",)"
      R"("RouteTable":[{"IpPrefixLen":24,"VIp":"10.0.0.0","ipv4":true},{"IpPrefixLen":24,"VIp":"192.168.7.0","ipv4":true}],)"
      R"("initiator":true,"override":true,"stun":["stun.example:3478"],)"
      R"("turn":[{"host":"relay.example:443","password":"p","secure":true,"transport":"tcp","username":"u"}],)"
      R"("turnServerId":"t-7","v2lan":)" +
          std::string(kV2lanJson) + "}");
  // Read again, the written form gives the same record.
  Json::Value again;
  Link::fromJson(written).toJson(again);
  EXPECT_EQ(recordText(again), recordText(written));
}

TEST(LinkJson, EmptyListsAreLeftOutAndMembersAddToTheTarget) {
  const Link link("L2", "", "", "", "", LinkState::A_DISCOVERY, true, 30);
  Json::Value target;
  target["TunnelId"] = "T";
  // The members are added to an object the caller has already begun, so toJson() must not assign a
  // new value to the target. TunnelId would be lost.
  link.toJson(target);
  EXPECT_EQ(target["TunnelId"], "T");
  EXPECT_FALSE(target.isMember("stun"));
  EXPECT_FALSE(target.isMember("turn"));
  EXPECT_FALSE(target.isMember("RouteTable"));
  EXPECT_FALSE(target.isMember("gatewayIps"));
}

// Bad input has to end in an exception and not in a default value. The prefix lengths -1 and
// 4000000000 are proper JSON numbers, so checking for a number is not enough; the second does not
// fit a signed 32-bit integer.
TEST(LinkJson, WrongTypesThrow) {
  const char* broken[] = {
      R"({"LinkId":["x"]})",
      R"({"initiator":"yes"})",
      R"({"RouteTable":[{"VIp":"10.0.0.0","IpPrefixLen":-1,"ipv4":true}]})",
      R"({"RouteTable":[{"VIp":"10.0.0.0","IpPrefixLen":4000000000,"ipv4":true}]})",
      R"({"turn":[{"secure":"no"}]})",
  };
  for (const char* json : broken) EXPECT_ANY_THROW(Link::fromJson(parseRecordJson(json))) << json;
}

// The log form carries ids, addresses, kind and state; the session descriptions and candidates
// (own and the peer's), which hold the ICE credentials, never show.
TEST(LinkLog, GoldenForm) {
  Link link("L1", "100.64.0.1", "", "100.64.0.2", "fd00::2", LinkState::A_SEND_REQ, true, 30.5);
  // The secret parts are distinctive words, so that the search at the end of the test can find
  // them if a field ever leaks into the log.
  link.fingerprint =
      R"({"P2P":"m=application 0 ICE/SDP\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:uFrA\r\n)"
      R"(a=ice-pwd:Secr3tPwd\r\na=candidate:1 1 UDP 2015363583 192.168.1.5 17693 typ host"})";
  link.cas = R"({"P2P":["candidate:1 1 UDP 2015363583 192.168.1.5 17693 typ host"]})";
  link.casDone = true;
  link.remoteId = "R1";
  link.remoteFingerprint = "m=application 0 ICE/SDP\na=ice-pwd:PeerPwd";
  link.remoteExternalIpv4 = "203.0.113.4";
  link.locationCity = "Berlin";
  link.locationCountry = "Germany";
  link.setRemoteCandidates(R"({"P2P":["candidate:2 1 UDP 1 10.9.9.9 4000 typ host"]})");
  link.remotePushId = "dev-2";
  link.transportId = 6;
  link.remotePort = 443;
  // The expected text shows that milliseconds are cut off, not rounded: this time ends in 20.123
  // seconds and prints as 22:13:20. The update time 60.876 seconds later ends in 20.999 and prints
  // as 22:14:20, not 22:14:21.
  link.timeCreate = 1700000000123;
  link.lastUpdatedTime = 1700000060999;
  link.statusRetry = 2;
  link.remoteBlocked = true;
  std::ostringstream out;
  out << link;
  // The whole line is compared, so a field added to the log form, or moved within it, has to be
  // added here too. The kind reads "not up yet" because timeUp is not set, whatever p2p says.
  EXPECT_EQ(out.str(),
            "Link<id=L1, remoteId=R1, remotePushId=dev-2, remoteIpv4=100.64.0.2, "
            "remoteIpv6=fd00::2, remoteExternalIpv4=203.0.113.4, locationCity: Berlin, "
            "locationCountry: Germany, transportId=6, remotePort=443, kind=not up yet, "
            "state=A_SEND_REQ, casDone=1, remoteCasDone=0, "
            "timeCreate=2023-11-14T22:13:20+00:00, lastUpdatedTime=2023-11-14T22:14:20+00:00, "
            "initiator=1, timeout=30.5, statusRetry=2, localBlocked=0, remoteBlocked=1>");

  // Once up, the kind is the one the engine reported.
  link.timeUp = 1700000070000;
  link.p2p = false;
  link.usedRelay = "turn.example";
  std::ostringstream up;
  up << link;
  EXPECT_NE(up.str().find(", kind=relayed through turn.example, "), std::string::npos) << up.str();
  // The two addresses in this list occur only inside the candidates, one in the link's own and one
  // in the peer's. The addresses the log is meant to show are different ones, so a hit can only
  // come from a leaked candidate.
  for (const char* secret : {"Secr3tPwd", "PeerPwd", "ice-ufrag", "candidate", "m=application",
                             "192.168.1.5", "10.9.9.9"}) {
    EXPECT_EQ(up.str().find(secret), std::string::npos) << secret << " in " << up.str();
  }
}

TEST(LinkLog, UnnamedStatePrintsItsNumber) {
  Link link = linkIn(LinkState::C_CONNECTED);
  // The setter accepts a C_ state that has no name when coming from C_CONNECTED; kTaken lists
  // named states only. 0xC5 is 197 in decimal, and this is what the log prints in place of a name.
  ASSERT_TRUE(link.setState(static_cast<LinkState::_enumerated>(0xC5)));
  std::ostringstream out;
  out << link;
  EXPECT_NE(out.str().find("state=197,"), std::string::npos) << out.str();
}

TEST(LinkPolicy, V2lanSeenFromTheOtherSide) {
  for (bool mesh : {false, true}) {
    Link link = linkIn(LinkState::A_DISCOVERY);
    Json::Value v2lan = parseRecordJson(kV2lanJson);
    v2lan["mesh"] = mesh;
    link.setV2lan(v2lan);
    const core::V2lan reversed = link.getV2lan(true);
    // Seen from the other side, the rules hold only in a mesh. Without one the reversed policy
    // loses its single rule.
    EXPECT_EQ(reversed.policy.rules.size(), mesh ? 1u : 0u) << "mesh " << mesh;
    // The two contexts change places, mesh or not. The source's disk encryption demand moves to
    // the target, and the null target context becomes a source without requirements.
    EXPECT_TRUE(reversed.policy.targetContext.diskEncryptionRequired);
    EXPECT_FALSE(reversed.policy.sourceContext.requirementsPresent);
    // The link's own copy is untouched.
    EXPECT_TRUE(link.getV2lan(false).policy.sourceContext.diskEncryptionRequired);
    // The policy's list of times is empty, which puts no limit on when it applies.
    EXPECT_EQ(link.policyAllowsAt(0), true);
    EXPECT_TRUE(link.allowsService(6, 22));
    EXPECT_FALSE(link.allowsService(6, 23));
    // The source context asks for an encrypted disk and default facts do not report one, so the
    // posture does not match.
    EXPECT_FALSE(link.matchesPosture(policy::PostureFacts{}));
  }
}

TEST(LinkRelays, ControllerRelaysAreAppended) {
  Link link = linkIn(LinkState::A_DISCOVERY);
  link.stun = {"a:1"};
  link.readRelays(parseRecordJson(
      R"({"stunServers":["b:2"],"turnServers":[{"host":"t:443","cred":{"user":"U","token":"T"},"isSecure":true,"transport":"tcp"}]})"));
  // The link already had one STUN server. The controller's list goes behind it and does not
  // replace it.
  EXPECT_EQ(link.stun, (std::vector<std::string>{"a:1", "b:2"}));
  ASSERT_EQ(link.turn.size(), 1u);
  // The controller nests the login as cred.user and cred.token; they land in the username and
  // password of the flat record.
  EXPECT_EQ(link.turn[0], (core::TurnServer{"t:443", "U", "T", true, "tcp"}));
}

// --- v2lan and TURN ----------------------------------------------------------------------

TEST(V2lanJson, SettingsDefaultToFalse) {
  // Three ways for a setting to be missing: no settings member at all, a null inside it, and a
  // null in its place. None of them may throw or turn a setting on.
  for (const char* json :
       {R"({"v2lanId":"v"})", R"({"settings":{"forceRelay":null}})", R"({"settings":null})"}) {
    const core::V2lan v2lan = core::V2lan::fromJson(parseRecordJson(json));
    EXPECT_FALSE(v2lan.forceRelay) << json;
    EXPECT_FALSE(v2lan.keepConnected) << json;
  }
  EXPECT_EQ(recordText(core::V2lan::fromJson(parseRecordJson(kV2lanJson)).toJson()), kV2lanJson);
}

TEST(V2lanJson, PoliciesListRoundTrips) {
  const std::string json =
      R"({"mesh":true,"name":"","policies":[{"sourceContext":null,"targetContext":null},)"
      R"({"rules":[{}],"sourceContext":null,"targetContext":null}],)"
      R"("policy":{"sourceContext":null,"targetContext":null},"pushId":"","sameUserBypass":true,)"
      R"("settings":{"forceRelay":false,"keepConnected":true},"v2lanId":"v"})";
  // The text is equal only if small differences survive: the first policy has no rules member and
  // must not gain an empty one, while the second has a list with one empty rule and must keep it.
  EXPECT_EQ(recordText(core::V2lan::fromJson(parseRecordJson(json)).toJson()), json);
}

TEST(TurnServerForms, ControllerFormBecomesLinkAndEngineForm) {
  std::vector<core::TurnServer> list;
  core::TurnServer::readControllerList(
      parseRecordJson(
          R"([{"host":"relay.example:443","cred":{"user":"U","token":"T"},"isSecure":true,"transport":"tcp"},)"
          R"({"host":"relay2.example","cred":{"user":"V","token":"W"},"isSecure":false,"transport":"udp"}])"),
      list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(
      recordText(list[0].toLinkJson()),
      R"({"host":"relay.example:443","password":"T","secure":true,"transport":"tcp","username":"U"})");
  // The engine's form holds the same five values under other, capitalised names, with the user
  // under "User" and not "Username".
  EXPECT_EQ(
      recordText(list[1].toEngineJson()),
      R"({"Address":"relay2.example","Password":"W","Secure":false,"Transport":"udp","User":"V"})");
  std::vector<core::TurnServer> again;
  // The reader takes a list, so the single record is wrapped in brackets. Equality with the first
  // server shows that the link form loses none of the compared fields.
  core::TurnServer::readLinkList(parseRecordJson("[" + recordText(list[0].toLinkJson()) + "]"),
                                 again);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], list[0]);
}

// --- tunnel ------------------------------------------------------------------------------

TEST(TunnelRecord, BroadcastAddress) {
  struct Case {
    const char* ip;
    int prefix;
    const char* broadcast;
  } cases[] = {{"100.64.0.5", 10, "100.127.255.255"},
               {"100.64.0.5", 24, "100.64.0.255"},
               {"100.64.0.5", 32, "100.64.0.5"},
               {"100.64.0.5", 0, "255.255.255.255"},
               {"10.1.2.3", 31, "10.1.2.3"}};
  for (const auto& c : cases) {
    const core::Tunnel tunnel("t", "orv0", c.ip, c.prefix, "", 0, 60);
    EXPECT_EQ(tunnel.broadcastAddress, c.broadcast) << c.ip << "/" << c.prefix;
  }
}

TEST(TunnelRecord, StateAndCanonicalIpv6) {
  core::Tunnel tunnel("t", "orv0", "100.64.0.5", 24, "FD00:0:0::0005", 64, 30);
  // The address is stored in its short lower-case form, not as it was given, so equal addresses in
  // different spellings compare equal as text.
  EXPECT_EQ(tunnel.ipv6, "fd00::5");
  EXPECT_EQ(tunnel.getState(), core::Tunnel::kCreated);
  EXPECT_FALSE(tunnel.isUp());
  tunnel.setState(core::Tunnel::kUp);
  EXPECT_TRUE(tunnel.isUp());
  const std::int64_t start = tunnel.getStateTime();
  // Aligned to a whole second, because the start can fall anywhere within one. With a start of
  // 5400 the first check is at 35000, and 35 - 5 = 30 is not yet over the time-out. The second is
  // at 36400, and 36 - 5 = 31 is.
  EXPECT_FALSE(tunnel.isTimedOutAt(start + 30000 - start % 1000));
  EXPECT_TRUE(tunnel.isTimedOutAt(start + 31000));
}

// Gives a link in A_DISCOVERY that differs from its siblings only in id, remote address, v2lan id
// and policy. It is shared because the tunnel and the test hold the same object, which lets the
// tests compare pointers.
std::shared_ptr<Link> peerLink(const std::string& id, const std::string& remote,
                               const std::string& v2lanId, const char* policyJson) {
  auto link =
      std::make_shared<Link>(id, "100.64.0.1", "", remote, "", LinkState::A_DISCOVERY, true, 30);
  link->v2lan.v2lanId = v2lanId;
  link->v2lan.policy = policy::Policy::fromJson(parseRecordJson(policyJson));
  return link;
}

constexpr const char* kWebOnly =
    R"({"rules":[{"customNetworkServices":[{"transportId":6,"portFrom":80,"portTo":80}]}]})";
// A rule for a transport and port that no case asks for. An empty policy "{}" would not do, as the
// gateway link below has one and lets traffic through.
constexpr const char* kNothing =
    R"({"rules":[{"customNetworkServices":[{"transportId":99,"portFrom":0,"portTo":0}]}]})";

TEST(TunnelLinks, FindLinkForTarget) {
  core::Tunnel tunnel("t", "orv0", "100.64.0.1", 24, "", 0, 60);
  auto web = peerLink("web", "100.64.0.7", "v1", kWebOnly);
  auto gateway = peerLink("gw", "100.64.0.9", "v1", "{}");
  gateway->routes.emplace_back("10.1.0.0", 16, true);
  auto closed = peerLink("closed", "100.64.0.11", "v2", kNothing);
  for (const auto& link : {web, gateway, closed}) tunnel.putLink(link);

  struct Case {
    const char* address;
    int transport;
    int port;
    std::shared_ptr<Link> expected;
  } cases[] = {
      {"100.64.0.7", -1, 0, web},      {"100.64.0.7", 6, 80, web},   {"100.64.0.7", 6, 81, nullptr},
      {"10.1.200.3", 17, 53, gateway}, {"10.2.0.1", -1, 0, nullptr}, {"100.64.0.11", -1, 0, closed},
      {"100.64.0.11", 6, 80, nullptr},
  };
  for (const auto& c : cases) {
    // Transport -1 asks by address alone and skips the policy: the closed link is found that way
    // but not for transport 6, port 80. With a transport given, an address match is not enough, so
    // port 81 on the web link gives null.
    EXPECT_EQ(tunnel.findLinkForTarget(c.address, c.transport, c.port), c.expected)
        << c.address << " " << c.transport << " " << c.port;
  }
}

TEST(TunnelLinks, FindOtherLinkForAddressNeverReturnsTheExcludedOne) {
  core::Tunnel tunnel("t", "orv0", "100.64.0.1", 24, "", 0, 60);
  auto first = peerLink("first", "100.64.0.7", "v1", "{}");
  tunnel.putLink(first);
  // The only link with this address is the excluded one, so the answer is null and not a fallback
  // to it.
  EXPECT_EQ(tunnel.findOtherLinkForAddress("100.64.0.7", "v1", "first"), nullptr);
  auto second = peerLink("second", "100.64.0.8", "v1", "{}");
  second->routes.emplace_back("100.64.0.0", 24, true);
  tunnel.putLink(second);
  EXPECT_EQ(tunnel.findOtherLinkForAddress("100.64.0.7", "v1", "first"), second);
  EXPECT_EQ(tunnel.findOtherLinkForAddress("100.64.0.7", "v2", "first"), nullptr);
}

TEST(TunnelLinks, PutFindEraseAndTimedOutRemoval) {
  core::Tunnel tunnel("t", "orv0", "100.64.0.1", 24, "", 0, 60);
  auto fresh = peerLink("fresh", "100.64.0.2", "v", "{}");
  auto stale = peerLink("stale", "100.64.0.3", "v", "{}");
  auto staleConnected = peerLink("up", "100.64.0.4", "v", "{}");
  // Moving the stamp back 61 seconds makes the link old without waiting. It is past both the
  // link's 30 seconds and the tunnel's 60.
  stale->updatedSteadyMs -= 61000;
  staleConnected->updatedSteadyMs -= 61000;
  // The setter refuses to go from A_DISCOVERY to C_CONNECTED directly, so the link has to take the
  // steps in between.
  ASSERT_TRUE(staleConnected->setState(LinkState::A_CREATE_LINK));
  ASSERT_TRUE(staleConnected->setState(LinkState::A_SEND_REQ));
  ASSERT_TRUE(staleConnected->setState(LinkState::C_CONNECTED));
  for (const auto& link : {fresh, stale, staleConnected}) tunnel.putLink(link);
  EXPECT_EQ(tunnel.linkCount(), 3u);

  std::vector<std::string> removed;
  tunnel.removeTimedOutLinks([&](const auto& link) {
    removed.push_back(link->id);
    // The callback looks into the tunnel while the removal is under way, so the link must still be
    // in the table and the lookup must be allowed at that point.
    EXPECT_NE(tunnel.findLink(link->id), nullptr) << "called before removal";
  });
  // The connected link is just as old but stays: age removes only links that are not connected.
  EXPECT_EQ(removed, std::vector<std::string>{"stale"});
  EXPECT_EQ(tunnel.findLink("stale"), nullptr);
  EXPECT_EQ(tunnel.linkCount(), 2u);

  // A link with the same id replaces the old one; forEachLink may erase while it runs.
  auto replacement = peerLink("fresh", "100.64.0.20", "v", "{}");
  tunnel.putLink(replacement);
  // The table is keyed by id alone. The new link has another remote address and still takes the
  // old one's place, so the count does not grow.
  EXPECT_EQ(tunnel.findLink("fresh"), replacement);
  tunnel.forEachLink([&](const auto& link) { tunnel.eraseLink(link->id); });
  EXPECT_EQ(tunnel.linkCount(), 0u);
}

// --- request cache -----------------------------------------------------------------------

class RequestCacheTest : public ::testing::Test {
 protected:
  // Milliseconds of the monotonic clock.
  std::int64_t now = 1000000;
  // The cache reads its time through this function, so a test moves the clock by assigning to
  // "now". That member is declared first and therefore has its value before the cache is built.
  core::RequestCache cache{[this] { return now; }};
  Link target = Link("L", "", "", "100.64.0.7", "fd00::7", LinkState::A_DISCOVERY, true, 30);
};

TEST_F(RequestCacheTest, EntryRefusesUntilItReachesTheLifetime) {
  cache.add(target, 6, 443);
  now += 10000;
  // A repeated refusal must not extend the first. If it did, the entry would last until 1040000
  // instead of 1030000.
  cache.add(target, 6, 443);  // keeps the first time
  now = 1029999;
  // The age is 1029999 - 1000000 = 29999 ms, one short of the lifetime of 30 seconds. The next two
  // lines show that port and transport are part of the key.
  EXPECT_TRUE(cache.isRefused("100.64.0.7", 6, 443, 30));
  EXPECT_FALSE(cache.isRefused("100.64.0.7", 6, 444, 30));
  EXPECT_FALSE(cache.isRefused("100.64.0.7", 17, 443, 30));
  now = 1030000;
  // At exactly 30000 ms the refusal is over. The query itself drops the entry, without a call to
  // purge().
  EXPECT_FALSE(cache.isRefused("100.64.0.7", 6, 443, 30));
  EXPECT_EQ(cache.size(), 0u) << "an entry as old as the lifetime is removed";
  now = 1031000;
  EXPECT_FALSE(cache.isRefused("100.64.0.7", 6, 443, 30));
}

// The boundary differs from isRefused() by one millisecond: purge() removes only what is older
// than the lifetime. At 30000 ms the entry stays, at 30001 ms it goes.
TEST_F(RequestCacheTest, PurgeKeepsEntriesAsOldAsTheLifetime) {
  cache.add(target, 6, 443);
  now = 1030000;
  cache.purge(30);
  EXPECT_EQ(cache.size(), 1u);
  now = 1030001;
  cache.purge(30);
  EXPECT_EQ(cache.size(), 0u);
  cache.add(target, 6, 443);
  // A negative lifetime empties the cache, since even an entry added in the same millisecond is
  // older than that.
  cache.purge(-1);
  EXPECT_EQ(cache.size(), 0u);
}

// However many targets are refused, the cache holds at most its bound; the refusals that end
// first make room.
TEST_F(RequestCacheTest, HoldsAtMostItsBoundOfTargets) {
  struct Case {
    const char* name;
    std::size_t targets;  // distinct refused targets, one a millisecond
  };
  const Case cases[] = {
      {"under the bound", 100},
      {"at the bound", core::RequestCache::kMaxEntries},
      {"one over", core::RequestCache::kMaxEntries + 1},
      {"a flood", 5 * core::RequestCache::kMaxEntries},
  };
  for (const Case& c : cases) {
    core::RequestCache flooded{[this] { return now; }};
    const std::int64_t start = now;
    for (std::size_t i = 0; i < c.targets; ++i) {
      // One millisecond between entries gives them a clear order of age, so it is certain which
      // refusal ends first. The port makes each target distinct.
      ++now;
      flooded.add(target, 6, static_cast<std::int32_t>(i));
    }
    const std::size_t kept = std::min(c.targets, core::RequestCache::kMaxEntries);
    EXPECT_EQ(flooded.size(), kept) << c.name;
    const auto last = static_cast<std::int32_t>(c.targets - 1);
    // The lifetime is 30000 seconds, far longer than the flood is meant to last, so that a missing
    // entry points to the bound and not to age.
    EXPECT_TRUE(flooded.isRefused("100.64.0.7", 6, last, 30000)) << c.name << ": the newest";
    const bool firstKept = c.targets <= core::RequestCache::kMaxEntries;
    // Port 0 was added first and is the first to give way. One target over the bound is enough to
    // push it out; exactly at the bound it is still there.
    EXPECT_EQ(flooded.isRefused("100.64.0.7", 6, 0, 30000), firstKept) << c.name;
    now = start;
  }
}

// The service's own clock: a step of the system time, either way and of any size, neither
// lengthens a refusal nor ends it early, and the purge still removes what is old.
TEST(RequestCacheWallSteps, RefusalLastsItsLifetimeWhateverTheSystemTimeDoes) {
  const std::int64_t steps[] = {-7200000, -30000, -1000, 1000, 29000, 7200000, 86400000};
  Link link("L", "", "", "100.64.0.8", "", LinkState::A_DISCOVERY, true, 30);
  for (const std::int64_t step : steps) {
    SCOPED_TRACE(step);
    core::ClockSteps::reset();
    // Built without a time function, unlike the fixture's cache, so it runs on the clock that
    // ClockSteps moves.
    core::RequestCache cache;
    cache.add(link, 6, 443);
    core::ClockSteps::stepWall(step);
    EXPECT_TRUE(cache.isRefused("100.64.0.8", 6, 443, 30));
    // 29 seconds leave a margin of one second for the time the test itself takes. The 1.5 seconds
    // added next bring the age to 30.5 and end the refusal.
    core::ClockSteps::advance(29000);
    EXPECT_TRUE(cache.isRefused("100.64.0.8", 6, 443, 30));
    core::ClockSteps::advance(1500);
    EXPECT_FALSE(cache.isRefused("100.64.0.8", 6, 443, 30));
    // The earlier entry has expired, so this one starts a new lifetime. The system time then steps
    // in the opposite direction, which checks purge() against both signs.
    cache.add(link, 6, 443);
    core::ClockSteps::stepWall(-step);
    core::ClockSteps::advance(31000);
    cache.purge(30);
    EXPECT_EQ(cache.size(), 0u) << "the purge removes an entry 31 s old";
  }
  core::ClockSteps::reset();
}

TEST_F(RequestCacheTest, KeyUsesIpv6WhenNoIpv4AndRemoveDropsIt) {
  // This link has no remote IPv4 address, so its IPv6 address becomes the key. The fixture's
  // target has both, and there the IPv4 address wins.
  Link v6only("L6", "", "", "", "fd00::9", LinkState::A_DISCOVERY, true, 30);
  cache.add(v6only, 17, 53);
  EXPECT_TRUE(cache.isRefused("fd00::9", 17, 53, 30));
  cache.remove("fd00::9", 17, 53);
  // The clock has not moved since the entry was added, so only remove() can have ended the
  // refusal.
  EXPECT_FALSE(cache.isRefused("fd00::9", 17, 53, 30));
  EXPECT_EQ(core::RequestCache::targetAddress(target), "100.64.0.7");
}

}  // namespace
