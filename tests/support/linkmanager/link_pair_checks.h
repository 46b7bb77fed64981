// Helpers of the tests that drive a LinkPair: requests, notifications, and waits for what the
// fakes and the scripted engines received.
#pragma once

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "controller/push_topics.h"
#include "linkmanager/link_manager.h"
#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/enums.h"
#include "support/linkmanager/link_pair.h"

namespace orvane::test {
namespace linkchecks {

using core::LinkManager;
using core::ModuleType;
using testsupport::ScriptedEngine;
using namespace std::chrono_literals;

constexpr int kA = LinkPair::kA;
constexpr int kB = LinkPair::kB;

inline Json::Value createParams(const std::string& address, int port = 0, int transport = 6) {
  Json::Value p(Json::objectValue);
  p["address"] = address;
  p["addressIpv6"] = "";
  p["port"] = std::to_string(port);
  p["transport"] = std::to_string(transport);
  return p;
}

// Asks side `which` for a link to the other side; returns the link id.
inline std::string requestLink(LinkPair& pair, int which, int port = 0, int transport = 6,
                               int from = core::ModuleType::Core) {
  const Seen answer =
      pair.side(which).ask(core::link_manager_action::kCreateLink,
                           createParams(LinkPair::addressOf(1 - which), port, transport), from);
  EXPECT_TRUE(answer.status) << answer.data;
  return answer.data["linkId"].asString();
}

inline Json::Value routeUpdate(const LinkPair& pair, int which, const std::string& target, int port,
                               const std::string& packet) {
  Json::Value n(Json::objectValue);
  n["Command"] = "ReqRouteUpdate";
  n["TunnelId"] = pair.tunnelOf(which);
  n["Data"] = packet;
  n["VIP4"] = target;
  n["VIP6"] = Json::Value();
  n["Protocol"] = 6;
  n["DestinationPort"] = port;
  return n;
}

// Waits until a fake has received a request of that action whose parameters satisfy pred;
// those parameters (null after the time-out).
inline Json::Value waitRequest(LinkManagerHarness& h, int module, int action,
                               const std::function<bool(const Json::Value&)>& pred) {
  Json::Value found;
  h.fake(module).waitUntil(
      [&](const std::vector<Seen>& seen) {
        for (const Seen& s : seen) {
          if (!s.isResponse && s.action == action && pred(s.params)) {
            found = s.params;
            return true;
          }
        }
        return false;
      },
      20s);
  return found;
}

// A link event (402 at Core) of that link (any when empty) with that sub type and reason.
inline Json::Value waitEvent(LinkManagerHarness& h, const std::string& linkId,
                             const std::string& subType, const std::string& reason = "*") {
  return waitRequest(h, ModuleType::Core, core::link_manager_action::kLinkEvent,
                     [&](const Json::Value& p) {
                       return (linkId.empty() || p["LinkId"].asString() == linkId) &&
                              p["SubType"].asString() == subType &&
                              (reason == "*" || p["reason"].asString() == reason);
                     });
}

// A history record (800) of that event type for the link.
inline Json::Value waitHistory(LinkManagerHarness& h, const std::string& linkId,
                               const std::string& type) {
  return waitRequest(h, ModuleType::ConnectionHistory, core::connection_history_action::kAppend,
                     [&](const Json::Value& p) {
                       return (linkId.empty() || p["link_id"].asString() == linkId) &&
                              p["event_type"].asString() == type;
                     });
}

// The engine requests of a command that concern the link.
inline std::vector<ScriptedEngine::Received> engineRequests(LinkManagerHarness& h,
                                                            const std::string& cmd,
                                                            const std::string& linkId) {
  std::vector<ScriptedEngine::Received> out;
  for (const auto& r : h.engine().received(cmd)) {
    if (linkId.empty() || r.request["LinkId"].asString() == linkId) out.push_back(r);
  }
  return out;
}

inline bool waitEngine(LinkManagerHarness& h, const std::string& cmd, const std::string& linkId,
                       std::size_t count) {
  return eventually([&] { return engineRequests(h, cmd, linkId).size() >= count; }, 20s);
}

// The link of a side as its 509 answer lists it (null when it has none with that id).
inline Json::Value listedLink(LinkManagerHarness& h, const std::string& linkId) {
  const Seen answer = h.ask(core::link_manager_action::kListLinks, Json::Value());
  for (const Json::Value& link : answer.data) {
    if (link["LinkId"].asString() == linkId) return link;
  }
  return Json::Value();
}

// Pushes side `which` sent of a kind, in order.
inline std::vector<Json::Value> pushesOf(LinkPair& pair, int which, const std::string& kind) {
  std::vector<Json::Value> out;
  for (const Seen& s :
       pair.side(which).requests(ModuleType::Server, core::server_action::kSendPush)) {
    if (s.params["contextType"].asString() == kind) out.push_back(s.params);
  }
  return out;
}

// Waits until side `which` sent its set-up push (SIP) of a link it started: it has then taken
// the engine's answer to the link's first CreateLink. A real engine reports such a link up only
// after that; an up notification sent before the answer is handled finds the link still being
// created and does not make it connected.
inline bool waitSetUpPush(LinkPair& pair, int which, const std::string& linkId) {
  return eventually(
      [&] {
        const auto sips = pushesOf(pair, which, "SIP");
        return std::any_of(sips.begin(), sips.end(), [&](const Json::Value& push) {
          return push["LinkId"].asString() == linkId;
        });
      },
      20s);
}

// Brings a link from A to B up on both sides; returns its id.
inline std::string connect(LinkPair& pair, int port = 0, int transport = 6,
                           int from = core::ModuleType::Core) {
  const std::string id = requestLink(pair, kA, port, transport, from);
  EXPECT_TRUE(waitEngine(pair.a(), "CreateLink", id, 2)) << "A never got B's candidates";
  EXPECT_TRUE(waitEngine(pair.b(), "CreateLink", id, 1)) << "B never made the link";
  pair.linkUp(kA, id);
  pair.linkUp(kB, id);
  EXPECT_FALSE(waitEvent(pair.a(), id, "ESTABLISHED").isNull());
  EXPECT_FALSE(waitEvent(pair.b(), id, "ESTABLISHED").isNull());
  return id;
}

// The Push module's table of registered topics after the 301 and 302 requests a side sent, in
// order (a 302 of a topic it does not hold is refused there, and changes nothing).
inline core::PushTopics pushTopicsOf(LinkManagerHarness& h) {
  core::PushTopics topics;
  for (const Seen& s : h.fake(ModuleType::Push).seen()) {
    if (s.isResponse) continue;
    if (s.action == core::push_action::kRegisterTopic)
      topics.registerTopic(s.params["topic"].asString());
    if (s.action == core::push_action::kUnregisterTopic) {
      topics.unregisterTopic(s.params["topic"].asString());
    }
  }
  return topics;
}

// The push topic of the pair's network.
inline std::string networkTopic() { return std::string("v2lans/") + LinkPair::kV2lanId; }

}  // namespace linkchecks
}  // namespace orvane::test
