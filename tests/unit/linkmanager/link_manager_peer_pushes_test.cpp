// A link's peer that sends set-up pushes (SIP) without end, each with one more candidate, many
// members the link set-up does not use and kinds of connection no engine makes: in every state
// of the link what it keeps of them stays within its bounds, and once the engine holds the link
// each push costs one CreateLink with no more than those bounds in it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "linkmanager/remote_candidates.h"
#include "support/json_text.h"
#include "support/linkmanager/link_pair.h"
#include "support/linkmanager/link_pair_checks.h"

namespace orvane::test {
namespace {

using core::RemoteCandidates;
using namespace linkchecks;

constexpr int kPushes = 200;
constexpr int kExtraMembers = 50;

std::string oneLine(const Json::Value& value) { return testsupport::oneLineJson(value); }

std::string candidateLine(int n) {
  return "candidate:" + std::to_string(n) + " 1 UDP 2015363327 192.0.2." + std::to_string(n % 250) +
         " " + std::to_string(40000 + n) + " typ host";
}

// The n-th push of the flood for link `id`, as the controller delivers it from `sender` to
// `receiver`: one new P2P candidate in a kind object that also carries kExtraMembers members of
// its own, a RELAY kind without candidates, a kind no engine makes, and a session description
// text with an unknown kind of 16 kB. Only the last push says the peer's gathering is done.
Json::Value floodPush(int n, const std::string& id, int sender, bool last) {
  Json::Value kind(Json::objectValue);
  Json::Value entry(Json::objectValue);
  entry["candidate"] = candidateLine(n);
  entry["sdpMid"] = 0;
  entry["sdpMLineIndex"] = 0;
  entry["padding"] = std::string(100, 'p');
  kind["Candidates"].append(entry);
  for (int m = 0; m < kExtraMembers; ++m) {
    kind["extra-" + std::to_string(n) + "-" + std::to_string(m)] = std::string(40, 'x');
  }
  Json::Value cas(Json::objectValue);
  cas["P2P"] = oneLine(kind);
  cas["RELAY"] = "null\n";
  cas["kind-" + std::to_string(n)] = oneLine(kind);
  Json::Value fpr(Json::objectValue);
  fpr["P2P"] = "v=0\r\na=ice-ufrag:u" + std::to_string(n) + "\r\na=fingerprint:sha-256 AB\r\n";
  fpr["junk-" + std::to_string(n)] = std::string(16 * 1024, 'j');

  Json::Value m(Json::objectValue);
  m["contextType"] = "SIP";
  m["SenderId"] = LinkPair::deviceOf(sender);
  m["RemoteId"] = LinkPair::deviceOf(1 - sender);
  m["LinkId"] = id;
  m["LinkCas"] = oneLine(cas);
  m["LinkCasDone"] = last;
  m["LinkFingerprint"] = oneLine(fpr);
  return m;
}

// kind -> its candidate lines, from a held candidates' text; each kind's and each entry's
// members other than the candidates are counted into `others`.
std::map<std::string, std::vector<std::string>> linesIn(const std::string& text, int& others) {
  std::map<std::string, std::vector<std::string>> out;
  const Json::Value cas = testsupport::parseJson(text);
  for (const std::string& kind : cas.getMemberNames()) {
    std::vector<std::string>& lines = out[kind];
    const Json::Value value = testsupport::parseJson(cas[kind].asString());
    if (!value.isObject()) continue;
    others += static_cast<int>(value.size()) - 1;
    for (const Json::Value& e : value["Candidates"]) {
      others += static_cast<int>(e.size()) - 1;
      lines.push_back(e["candidate"].asString());
    }
  }
  return out;
}

struct Case {
  const char* state;
  int receiver;  // the side whose link the flood goes to
  // Brings the pair's link to the state; returns its id.
  std::function<std::string(LinkPair&)> setUp;
  // Whether the engine holds the link: then every push goes to it at once, and what the link
  // keeps is the last push's; else the pushes add up.
  bool engineHolds;
};

std::string answeringLink(LinkPair& pair) {
  const std::string id = requestLink(pair, kA);
  EXPECT_TRUE(eventually([&] { return !listedLink(pair.b(), id).isNull(); }, 20s));
  return id;
}

const Case kCases[] = {
    {"B_CREATE_LINK", kB,
     [](LinkPair& pair) {
       pair.setDiscovery(kB, LinkPair::Discovery::hold());
       const std::string id = answeringLink(pair);
       EXPECT_TRUE(eventually([&] { return pair.heldDiscoveries(kB) == 1; }, 20s));
       return id;
     },
     false},
    {"B_SEND_IFO", kB,
     [](LinkPair& pair) {
       pair.b().engine().scriptWith("CreateLink", [](const ScriptedEngine::Received&) {
         return ScriptedEngine::Reply::never();
       });
       const std::string id = answeringLink(pair);
       EXPECT_TRUE(waitEngine(pair.b(), "CreateLink", id, 1));
       return id;
     },
     true},
    {"C_CONNECTING", kB,
     [](LinkPair& pair) {
       const std::string id = requestLink(pair, kA);
       // B answered (its set-up push went out) and A's candidates were complete; A took it.
       EXPECT_TRUE(waitSetUpPush(pair, kB, id));
       EXPECT_TRUE(waitEngine(pair.a(), "CreateLink", id, 2));
       return id;
     },
     true},
    {"C_CONNECTED (answering side)", kB, [](LinkPair& pair) { return connect(pair); }, true},
    {"A_CREATE_LINK", kA,
     [](LinkPair& pair) {
       pair.a().engine().scriptWith("CreateLink", [](const ScriptedEngine::Received&) {
         return ScriptedEngine::Reply::never();
       });
       const std::string id = requestLink(pair, kA);
       EXPECT_TRUE(waitEngine(pair.a(), "CreateLink", id, 1));
       return id;
     },
     true},
    {"A_SEND_REQ", kA,
     [](LinkPair& pair) {
       const std::string id = requestLink(pair, kA);
       // B's answer reached A (its second CreateLink); no link is up.
       EXPECT_TRUE(waitEngine(pair.a(), "CreateLink", id, 2));
       return id;
     },
     true},
    {"C_CONNECTED (initiating side)", kA, [](LinkPair& pair) { return connect(pair); }, true},
};

TEST(LinkManagerPeerPushes, WhatALinkKeepsOfItsPeersPushesStaysBoundedInEveryState) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.state);
    LinkPair pair;
    const std::string id = c.setUp(pair);
    ASSERT_FALSE(id.empty());
    LinkManagerHarness& side = pair.side(c.receiver);
    const int sender = 1 - c.receiver;
    // The real peer's own pushes (its set-up push again, say) stay out of the flood's way.
    pair.deliverPushes(sender, false);
    const std::size_t createsBefore = engineRequests(side, "CreateLink", id).size();

    for (int n = 0; n < kPushes; ++n) side.publishPush(floodPush(n, id, sender, n + 1 == kPushes));
    // Pushes are handled in order: the last one's "done" shows that all were.
    Json::Value link;
    ASSERT_TRUE(eventually(
        [&] {
          link = listedLink(side, id);
          return link["LinkRemoteCasDone"].asBool();
        },
        30s))
        << link;

    const std::string held = link["LinkRemoteCas"].asString();
    EXPECT_LE(held.size(), RemoteCandidates::kMaxTextBytes);
    int others = 0;
    const auto lines = linesIn(held, others);
    EXPECT_EQ(others, 0) << "members the engine does not read were kept: " << held;
    std::vector<std::string> kinds;
    for (const auto& entry : lines) kinds.push_back(entry.first);
    EXPECT_EQ(kinds, (std::vector<std::string>{"P2P", "RELAY"})) << held;
    std::vector<std::string> expected;
    if (c.engineHolds) {
      expected = {candidateLine(kPushes - 1)};
    } else {
      for (std::size_t n = 0; n < RemoteCandidates::kMaxCandidates; ++n) {
        expected.push_back(candidateLine(static_cast<int>(n)));
      }
    }
    EXPECT_EQ(lines.count("P2P") ? lines.at("P2P") : std::vector<std::string>(), expected);
    EXPECT_TRUE(lines.count("RELAY") && lines.at("RELAY").empty()) << held;

    const std::string descriptions = link["LinkRemoteFingerprint"].asString();
    EXPECT_EQ(testsupport::parseJson(descriptions).getMemberNames(),
              std::vector<std::string>{"P2P"})
        << descriptions.substr(0, 200);
    EXPECT_NE(descriptions.find("ice-ufrag:u" + std::to_string(kPushes - 1)), std::string::npos);

    // Once the engine holds the link, each push is one CreateLink that carries what the link
    // keeps; before, the pushes wait with the link.
    if (c.engineHolds) {
      // The engine interface hands them on from its own thread.
      EXPECT_TRUE(waitEngine(side, "CreateLink", id, createsBefore + kPushes));
    }
    const auto creates = engineRequests(side, "CreateLink", id);
    if (c.engineHolds) {
      ASSERT_EQ(creates.size(), createsBefore + kPushes);
      for (std::size_t i = createsBefore; i < creates.size(); ++i) {
        const Json::Value& peer = creates[i].request["PeerInfo"];
        ASSERT_LE(peer["CAS"].asString().size(), RemoteCandidates::kMaxTextBytes);
        ASSERT_LE(peer["FPR"].asString().size(), 1024u);
      }
      EXPECT_EQ(creates.back().request["PeerInfo"]["CAS"].asString(), held);
    } else {
      EXPECT_EQ(creates.size(), createsBefore);
      // The discovery answered, the engine is given what the pushes added up to.
      pair.releaseDiscoveries(c.receiver);
      ASSERT_TRUE(waitEngine(side, "CreateLink", id, createsBefore + 1));
      const Json::Value peer = engineRequests(side, "CreateLink", id)[createsBefore].request;
      EXPECT_EQ(peer["PeerInfo"]["CAS"].asString(), held);
      EXPECT_EQ(peer["PeerInfo"]["FPR"].asString(), descriptions);
    }
  }
}

// A link that waits for its discovery takes no pushes at all: it has no peer yet.
TEST(LinkManagerPeerPushes, ALinkStillDiscoveringItsPeerKeepsNothingOfPushes) {
  LinkPair pair;
  pair.setDiscovery(kA, LinkPair::Discovery::hold());
  const std::string id = requestLink(pair, kA);
  ASSERT_TRUE(eventually([&] { return pair.heldDiscoveries(kA) == 1; }, 20s));
  for (int n = 0; n < 20; ++n) pair.a().publishPush(floodPush(n, id, kB, n == 19));
  // A marker request after the pushes: LinkManager handles its queue in order.
  const Json::Value link = listedLink(pair.a(), id);
  EXPECT_EQ(link["LinkRemoteCas"].asString(), "");
  EXPECT_FALSE(link["LinkRemoteCasDone"].asBool());
  EXPECT_TRUE(engineRequests(pair.a(), "CreateLink", id).empty());
}

}  // namespace
}  // namespace orvane::test
