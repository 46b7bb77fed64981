// The LinkManager module on a real kernel with the real engine interface module, a scripted
// engine behind it and recording fakes of the other modules: tunnels from the topology with
// their routes, closing, the set-up time-out, pushes, DNS routes and mappings, and the answers
// Core and the other modules rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "linkmanager/link_manager.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/cbt.h"
#include "runtime/core_utils.h"
#include "runtime/enums.h"
#include "runtime/shared_preferences.h"
#include "support/json_text.h"
#include "support/linkmanager/link_manager_harness.h"

namespace orvane::test {
namespace {

using core::LinkManager;
using core::ModuleType;
using testsupport::ScriptedEngine;
using Reply = ScriptedEngine::Reply;
using namespace std::chrono_literals;

// Reduces an answer to one string so that tests can compare it: the text under "DATA_TAG" when the
// data wraps one, an empty string for null data, and otherwise the data as styled JSON. isObject
// has to come first, because asking a string or an array for a member is an error in JsonCpp.
std::string dataText(const Seen& seen) {
  const Json::Value& data = seen.data;
  if (data.isObject() && data.isMember("DATA_TAG")) return data["DATA_TAG"].asString();
  return data.isNull() ? std::string() : core::CoreUtils::styledJson(data);
}

// The texts keep the order of the table, so a comparison with a list checks the order of the
// routes as well as their content.
std::vector<std::string> routeTexts(const Json::Value& table) {
  std::vector<std::string> out;
  for (const Json::Value& entry : table) {
    out.push_back(entry["VIp"].asString() + "/" + std::to_string(entry["IpPrefixLen"].asInt()) +
                  (entry["ipv4"].asBool() ? "" : " v6"));
  }
  return out;
}

// Builds only the two fields that say what kind of push it is; callers add the body, such as
// "gateways" or "interfaceName", before they publish it.
Json::Value push(const std::string& contextType, const std::string& messageType) {
  Json::Value m(Json::objectValue);
  m["contextType"] = contextType;
  m["messageType"] = messageType;
  return m;
}

// The DNS module's static routes: 100.100.0.0/16 and fd00:100::/64.
Json::Value dnsRoutes() {
  Json::Value dns(Json::objectValue);
  for (const auto& entry :
       {std::make_tuple("100.100.0.0", 16, true), std::make_tuple("fd00:100::", 64, false)}) {
    Json::Value route(Json::objectValue);
    route["base"] = std::get<0>(entry);
    route["mask"] = std::get<1>(entry);
    route["ipv4"] = std::get<2>(entry);
    // The first append turns the missing "routes" member into an array. The IPv4 route goes in
    // before the IPv6 one, and the expected route tables below rely on that order.
    dns["routes"].append(route);
  }
  return dns;
}

// Creates a tunnel from the default topology at `ipv4`; returns the engine's CreateTunnel.
ScriptedEngine::Received createTunnel(LinkManagerHarness& h, const std::string& ipv4,
                                      std::size_t nth = 1) {
  // The checks here are EXPECT and not ASSERT because the function returns a value, and a fatal
  // gtest assertion can only stand in a function that returns void.
  const Seen answer =
      h.ask(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology(ipv4));
  EXPECT_EQ(answer.action, core::link_manager_action::kCreateTunnel);
  EXPECT_TRUE(answer.status) << answer.data;
  // `nth` counts from 1 over all CreateTunnel requests this harness's engine has received, failed
  // and unanswered ones included. A test whose first creation failed or was never confirmed
  // therefore passes 2 for the next tunnel.
  return h.engine().waitFor("CreateTunnel", nth);
}

// Runs one topology through to the engine and checks both ends: the CreateTunnel request with its
// routes, and the answers that Core and the UI get. Routes must leave out the addresses the
// machine itself needs, or traffic to its own gateway or resolver would go into the tunnel.
TEST(LinkManagerTunnels, TopologyBecomesCreateTunnelWithRoutesAroundTheMachinesOwnAddresses) {
  LinkManagerHarness::Options options;
  // A local address, the default gateway and the resolver all lie in the gateway's range.
  options.network = LinkManagerHarness::fixedNetwork(
      {"10.0.0.7", "fe80::1", "192.168.1.4"}, {"10.0.0.1"}, {"10.0.0.53", "2001:db8::53"}, true);
  LinkManagerHarness h(options);
  Json::Value topology = LinkManagerHarness::topology();
  // The device's own gateway range is cut out of the others'.
  Json::Value own(Json::objectValue);
  // Here the device's own gateway entry is told apart by its deviceUuid; the gateway push further
  // down carries "vexoIp" instead.
  own["deviceUuid"] = "dev-self";
  Json::Value range(Json::objectValue);
  range["from"] = "10.0.0.128";
  range["to"] = "10.0.0.255";
  own["ips"].append(range);
  topology["gateways"].append(own);

  const Seen answer = h.ask(core::link_manager_action::kCreateTunnel, topology);
  ASSERT_EQ(answer.action, core::link_manager_action::kCreateTunnel);
  EXPECT_TRUE(answer.status);
  const auto request = h.engine().waitFor("CreateTunnel");
  ASSERT_EQ(request.command, "CreateTunnel");
  const Json::Value& r = request.request;
  EXPECT_EQ(r["TunnelMode"].asString(), "TAP");
  EXPECT_EQ(r["TapName"].asString(), "orvane0");
  EXPECT_EQ(r["IP4"].asString(), "100.64.0.5");
  EXPECT_EQ(r["IP4PrefixLen"].asInt(), 10);
  EXPECT_EQ(r["IP6"].asString(), "fd00::5");
  EXPECT_EQ(r["IP6_Prefix"].asInt(), 64);
  // A device that is no gateway sends no "isGateway" at all, rather than the value false.
  EXPECT_FALSE(r.isMember("isGateway"));
  EXPECT_EQ(routeTexts(r["RouteTable"]),
            (std::vector<std::string>{
                "100.100.0.0/16", "fd00:100::/64 v6", "10.0.0.0/32", "10.0.0.2/31", "10.0.0.4/31",
                "10.0.0.6/32", "10.0.0.8/29", "10.0.0.16/28", "10.0.0.32/28", "10.0.0.48/30",
                "10.0.0.52/32", "10.0.0.54/31", "10.0.0.56/29", "10.0.0.64/26"}))
      << r["RouteTable"];
  // The device's own range is what it serves: the engine lets peers reach it there.
  EXPECT_EQ(routeTexts(r["ServedRanges"]), (std::vector<std::string>{"10.0.0.128/25"}));
  // Core reads the tunnel data from the answer's text.
  const Json::Value tunnel = testsupport::parseJson(dataText(answer));
  EXPECT_EQ(tunnel["Ipv4"].asString(), "100.64.0.5");
  // The id in the answer must be the one the engine was given, because later requests such as
  // RemoveTunnel and UpdateStaticRoute name the tunnel by it.
  EXPECT_EQ(tunnel["TunnelId"].asString(), r["TunnelId"].asString());

  const Seen ip = h.ask(core::link_manager_action::kTunnelAddress, Json::Value(), ModuleType::UI);
  EXPECT_TRUE(ip.status);
  EXPECT_EQ(ip.data["IPV4"].asString(), "100.64.0.5");
  // "IP" repeats the IPv4 address beside "IPV4", so both keys have to stay in the answer.
  EXPECT_EQ(ip.data["IP"].asString(), "100.64.0.5");
  EXPECT_EQ(ip.data["IPV6"].asString(), "fd00::5");
}

// IPv6 can be off for two reasons, and each row sets just one of them: the NoIpv6 setting on a
// machine that has IPv6, or a machine without IPv6 while the setting is off. Either one alone must
// be enough.
TEST(LinkManagerTunnels, Ipv6OffLeavesOutTheTunnelsIpv6AddressButNotItsPrefixOrDnsSubnet) {
  struct Case {
    const char* name;
    bool noIpv6Setting;
    bool machineIpv6;
  };
  for (const Case& c : {Case{"setting", true, true}, Case{"machine", false, false}}) {
    SCOPED_TRACE(c.name);
    LinkManagerHarness::Options options;
    // The empty lists give the machine no local addresses, gateways or resolvers, so the last
    // argument, whether it has IPv6, is the only thing that differs in the network between the
    // rows.
    options.network = LinkManagerHarness::fixedNetwork({}, {}, {}, c.machineIpv6);
    options.overrides["LinkManager"]["NoIpv6"] = c.noIpv6Setting;
    LinkManagerHarness h(options);
    const auto request = createTunnel(h, "100.64.0.9");
    // isNull holds for a missing member as well as for an explicit null, so the request may take
    // either form.
    EXPECT_TRUE(request.request["IP6"].isNull()) << request.request;
    EXPECT_EQ(request.request["IP6_Prefix"].asInt(), 64);
    // Index 1 is the IPv6 DNS subnet because the DNS routes lead the table, IPv4 first.
    EXPECT_EQ(routeTexts(request.request["RouteTable"])[1], "fd00:100::/64 v6");
    const Seen ip = h.ask(core::link_manager_action::kTunnelAddress, Json::Value(), ModuleType::UI);
    EXPECT_TRUE(ip.status);
    EXPECT_FALSE(ip.data.isMember("IPV6")) << ip.data;
  }
}

// The three gateway fields of the topology must reach the engine unchanged. The first test of this
// group covers the opposite case, where "isGateway" is left out.
TEST(LinkManagerTunnels, GatewayDeviceSendsItsInterfaceAndNatSetting) {
  LinkManagerHarness h;
  Json::Value topology = LinkManagerHarness::topology();
  topology["gateway"] = true;
  topology["interfaceName"] = "eth7";
  topology["natDisabled"] = true;
  ASSERT_TRUE(h.ask(core::link_manager_action::kCreateTunnel, topology).status);
  const Json::Value r = h.engine().waitFor("CreateTunnel").request;
  EXPECT_TRUE(r["isGateway"].asBool());
  EXPECT_EQ(r["interfaceName"].asString(), "eth7");
  EXPECT_TRUE(r["natDisabled"].asBool());
}

// A topology that arrives again for an address with a tunnel must not make a second tunnel. The
// answer comes from what is known about the first one, in both states: confirmed by the engine,
// and still waiting for it.
TEST(LinkManagerTunnels, RepeatedTopologyForAnExistingAddressIsAnsweredAtOnce) {
  LinkManagerHarness h;
  const Seen first =
      h.ask(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology());
  ASSERT_TRUE(first.status);
  const Seen again =
      h.ask(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology());
  ASSERT_EQ(again.action, core::link_manager_action::kCreateTunnel);
  EXPECT_TRUE(again.status);
  // The repeated answer must match the first one word for word, and the count below shows that the
  // engine was not asked again.
  EXPECT_EQ(dataText(again), dataText(first));
  EXPECT_EQ(h.engine().received("CreateTunnel").size(), 1u);

  // While the engine has not confirmed a tunnel yet, the record describes it.
  h.engine().scriptOnce("CreateTunnel", Reply::never());
  // Uses send and not ask, because the answer cannot come until the engine replies further down.
  // The tag is kept to collect it then.
  const std::uint64_t pending =
      h.send(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology("100.64.0.6"));
  // Waiting for the engine to receive the request makes sure the tunnel is already on record, but
  // unconfirmed, when the same topology is asked for again.
  const auto request = h.engine().waitFor("CreateTunnel", 2);
  const Seen early =
      h.ask(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology("100.64.0.6"));
  EXPECT_TRUE(early.status);
  const Json::Value described = testsupport::parseJson(dataText(early));
  EXPECT_EQ(described["Ipv4"].asString(), "100.64.0.6");
  EXPECT_EQ(described["TunnelId"].asString(), request.request["TunnelId"].asString());
  // orvane0 belongs to the confirmed tunnel at the default address, so the pending one has the
  // next number.
  EXPECT_EQ(described["TunnelName"].asString(), "orvane1");
  // The engine's late answer is matched by its transaction id. It must still complete the first
  // request, although the repeated one was answered in the meantime.
  h.engine().answer(request.transactionId, true,
                    LinkManagerHarness::tunnelMessage(request.request));
  EXPECT_TRUE(h.answerOf(pending).status);
}

// The engine's failure text must come through to the asker unchanged, and the failed tunnel must
// leave nothing behind: no address to report and no used-up name.
TEST(LinkManagerTunnels, FailedCreationIsPassedOnAndTheNameCounterStartsAgain) {
  LinkManagerHarness h;
  h.engine().scriptOnce("CreateTunnel", Reply::later(false, "The CreateTunnel operation failed."));
  const Seen failed =
      h.ask(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology());
  ASSERT_EQ(failed.action, core::link_manager_action::kCreateTunnel);
  EXPECT_FALSE(failed.status);
  EXPECT_EQ(dataText(failed), "The CreateTunnel operation failed.");
  EXPECT_FALSE(h.ask(core::link_manager_action::kTunnelAddress, Json::Value()).status);

  const Seen second =
      h.ask(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology());
  EXPECT_TRUE(second.status);
  // The failed attempt was the engine's first CreateTunnel, so the second one is awaited. Its name
  // is orvane0 again, not orvane1.
  EXPECT_EQ(h.engine().waitFor("CreateTunnel", 2).request["TapName"].asString(), "orvane0");
}

// A topology that cannot be read is refused before the engine hears of it. The failure names the
// bad address, so that the reader can see which value was wrong.
TEST(LinkManagerTunnels, BadTopologyGetsAClearFailure) {
  LinkManagerHarness h;
  Json::Value noAddress = LinkManagerHarness::topology();
  noAddress["vexoIpV4"] = "not-an-address";
  const Seen answer = h.ask(core::link_manager_action::kCreateTunnel, noAddress);
  EXPECT_FALSE(answer.status);
  EXPECT_NE(dataText(answer).find("not-an-address"), std::string::npos);

  Json::Value badGateways = LinkManagerHarness::topology();
  // The gateways are given as one string where a list of objects is expected, a wrong type rather
  // than a wrong value.
  badGateways["gateways"] = "10.0.0.0-10.0.0.255";
  EXPECT_FALSE(h.ask(core::link_manager_action::kCreateTunnel, badGateways).status);
  EXPECT_TRUE(h.engine().received("CreateTunnel").empty());
  // Nothing was kept: the next tunnel is still the first.
  createTunnel(h, "100.64.0.5");
  EXPECT_EQ(h.engine().waitFor("CreateTunnel").request["TapName"].asString(), "orvane0");
}

// The age of the stored relay is judged when a tunnel is made. The rows lie well to either side of
// the limit, 1800 s kept and 7200 s dropped, so they show that a limit exists between them but not
// its exact value.
TEST(LinkManagerTunnels, StoredBestRelayIsKeptWhileRecentAndDroppedWhenOld) {
  struct Case {
    const char* name;
    std::int64_t ageSeconds;
    bool kept;
  };
  for (const Case& c : {Case{"30 minutes", 1800, true}, Case{"2 hours", 7200, false}}) {
    SCOPED_TRACE(c.name);
    LinkManagerHarness h;
    core::SharedPreferences* preferences =
        core::SharedPreferences::getSharedPreferences(LinkManager::kPreferencesFile);
    auto editor = preferences->edit();
    editor->putString(LinkManager::kBestTurnServerId, "relay-7");
    // The time is stored in seconds since the epoch; taking the age off the present time makes the
    // entry look that old without any waiting.
    editor->putInt64(LinkManager::kBestTurnServerTime, std::time(nullptr) - c.ageSeconds);
    // The values must be committed before the tunnel is created, since that is when they are
    // looked at.
    ASSERT_TRUE(editor->commit());
    createTunnel(h, "100.64.0.5");
    // The 406 answer comes after the CreateTunnel answer was handled.
    ASSERT_TRUE(h.ask(core::link_manager_action::kTunnelAddress, Json::Value()).status);
    // The id and its time are kept or dropped together; one without the other would leave a relay
    // of unknown age.
    EXPECT_EQ(preferences->contains(LinkManager::kBestTurnServerId), c.kept);
    EXPECT_EQ(preferences->contains(LinkManager::kBestTurnServerTime), c.kept);
  }
}

// One close request removes several tunnels, yet its sender must get one answer, after the last
// removal has come back. A single failed removal makes the whole answer a failure. With no tunnels
// there is nothing to remove, and the close succeeds.
TEST(LinkManagerTunnels, CloseWithTwoTunnelsIsAnsweredOnceWithTheFailedRemoval) {
  LinkManagerHarness h;
  EXPECT_TRUE(h.ask(core::link_manager_action::kCloseTunnel, Json::Value()).status);  // none yet
  const std::string first = createTunnel(h, "100.64.0.5").request["TunnelId"].asString();
  const std::string second = createTunnel(h, "100.64.0.6", 2).request["TunnelId"].asString();
  // The first removal fails at once; the second succeeds later from the engine's thread.
  h.engine().scriptWith("RemoveTunnel", [first](const ScriptedEngine::Received& r) {
    return r.request["TunnelId"].asString() == first
               ? Reply::now(false, "The RemoveTunnel operation failed.")
               : Reply::later(true, "The RemoveTunnel operation succeeded.", 200ms);
  });
  const Seen closed = h.ask(core::link_manager_action::kCloseTunnel, Json::Value());
  ASSERT_EQ(closed.action, core::link_manager_action::kCloseTunnel);
  EXPECT_FALSE(closed.status);
  // The failure came first and a success 200 ms later, so this text shows that a later success
  // does not overwrite an earlier failure.
  EXPECT_EQ(dataText(closed), "The RemoveTunnel operation failed.");
  std::vector<std::string> removed;
  for (const auto& r : h.engine().received("RemoveTunnel")) {
    removed.push_back(r.request["TunnelId"].asString());
  }
  // Both lists are sorted because the order of the removals is no part of what is checked.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected{first, second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  // Both are forgotten, whatever the engine said, and names start again at 0.
  EXPECT_FALSE(h.ask(core::link_manager_action::kTunnelAddress, Json::Value()).status);
  createTunnel(h, "100.64.0.5", 3);
  EXPECT_EQ(h.engine().waitFor("CreateTunnel", 3).request["TapName"].asString(), "orvane0");
}

// Follows a tunnel that the engine never confirms through its whole end: the time-out answers the
// waiting request and removes the tunnel, and a success that arrives after that leads to a second
// removal. Without the second one the engine would keep a tunnel that no record here describes.
TEST(LinkManagerTunnels, TimerDropsATunnelTheEngineNeverConfirmedAndRemovesItThere) {
  LinkManagerHarness::Options options;
  // Ticks every 100 ms (timer units of 10 ms); tunnels may take one second to come up.
  options.overrides["LinkManager"]["TimerInterval"] = 10;
  options.overrides["LinkManager"]["LinkSetupTimeout"] = 1;
  LinkManagerHarness h(options);
  h.engine().scriptOnce("CreateTunnel", Reply::never());
  // The request is sent without waiting, so that the engine's copy, with its transaction id, can
  // be taken before the time-out answers it.
  const std::uint64_t tag =
      h.send(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology());
  const auto request = h.engine().waitFor("CreateTunnel");
  ASSERT_EQ(request.command, "CreateTunnel");
  const std::string id = request.request["TunnelId"].asString();

  // The waiting topology request is answered, and the engine is told to drop the tunnel.
  const Seen answer = h.answerOf(tag, ModuleType::Core, 30s);
  ASSERT_EQ(answer.action, core::link_manager_action::kCreateTunnel);
  EXPECT_FALSE(answer.status);
  EXPECT_EQ(dataText(answer), "Tunnel " + id + " timed out");
  const auto removal = h.engine().waitFor("RemoveTunnel");
  EXPECT_EQ(removal.request["TunnelId"].asString(), id);
  // After the time-out the tunnel no longer has an address to report, even before the engine's
  // late answer arrives.
  EXPECT_FALSE(h.ask(core::link_manager_action::kTunnelAddress, Json::Value()).status);

  // The engine's late success finds no tunnel: the tunnel it made is removed as well.
  h.engine().answer(request.transactionId, true,
                    LinkManagerHarness::tunnelMessage(request.request));
  // The same id is removed a second time: the first removal came from the time-out, this one from
  // the late success.
  EXPECT_EQ(h.engine().waitFor("RemoveTunnel", 2).request["TunnelId"].asString(), id);
  // The address is free again after the time-out. The unconfirmed request counts as the engine's
  // first, hence 2.
  createTunnel(h, "100.64.0.5", 2);
}

// The counterpart for closing: the tunnel was confirmed, but the engine never answers its removal.
// The close must not wait for ever, so the timer ends it with a failure that names the tunnel.
TEST(LinkManagerTunnels, TimerAnswersACloseWhoseRemovalNeverCame) {
  LinkManagerHarness::Options options;
  options.overrides["LinkManager"]["TimerInterval"] = 10;
  options.overrides["LinkManager"]["LinkSetupTimeout"] = 1;
  LinkManagerHarness h(options);
  const std::string id = createTunnel(h, "100.64.0.5").request["TunnelId"].asString();
  // Only the first RemoveTunnel stays without a reply; the one sent again after the time-out,
  // awaited at the end, is not covered by this script.
  h.engine().scriptOnce("RemoveTunnel", Reply::never());
  const Seen closed = h.answerOf(h.send(core::link_manager_action::kCloseTunnel, Json::Value()),
                                 ModuleType::Core, 30s);
  ASSERT_EQ(closed.action, core::link_manager_action::kCloseTunnel);
  EXPECT_FALSE(closed.status);
  EXPECT_EQ(dataText(closed), "Tunnel " + id + " timed out");
  EXPECT_EQ(h.engine().waitFor("RemoveTunnel", 2).request["TunnelId"].asString(), id);
}

// A gateway push replaces the gateway part of the route table and the served ranges, while DNS
// routes learnt earlier stay in front. The same rules hold as for a topology: the machine's own
// addresses and the device's own range are cut out of the other gateways' ranges.
TEST(LinkManagerPushes, GatewayAddressUpdateReplacesTheRoutesOfTheFirstTunnel) {
  LinkManagerHarness::Options options;
  options.network = LinkManagerHarness::fixedNetwork({"10.9.0.1"}, {}, {}, true);
  LinkManagerHarness h(options);
  Json::Value update = push("orgs", "GatewayIpsUpdateMsg");
  Json::Value other(Json::objectValue);
  other["vexoIp"] = "100.64.0.99";
  Json::Value range(Json::objectValue);
  range["from"] = "10.9.0.0";
  range["to"] = "10.9.0.3";
  other["ips"].append(range);
  Json::Value mine(Json::objectValue);
  // This is the address the tunnel is created with below, which marks the entry as the device's
  // own.
  mine["vexoIp"] = "100.64.0.5";
  range["from"] = "10.9.0.2";
  range["to"] = "10.9.0.2";
  mine["ips"].append(range);
  update["gateways"].append(other);
  update["gateways"].append(mine);

  // Without a tunnel the push changes nothing.
  h.publishPush(update);
  // The push must be answered before the tunnel is created. Otherwise it could still be waiting,
  // meet the new tunnel and send an update that spoils the counts below.
  ASSERT_TRUE(h.fake(ModuleType::Push).waitUntil([](const std::vector<Seen>& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const Seen& s) {
      return s.isResponse && s.action == core::push_action::kPushMessage;
    });
  }));
  const std::string id = createTunnel(h, "100.64.0.5").request["TunnelId"].asString();
  // A DNS route learnt before goes first; the IPv6 one stays while IPv6 is on.
  EXPECT_TRUE(
      h.ask(core::link_manager_action::kDnsStaticRoutes, dnsRoutes(), ModuleType::Dns).status);
  // Waits for the update caused by the DNS routes, so that the second one can only be the push's.
  h.engine().waitFor("UpdateStaticRoute");

  h.publishPush(update);
  const auto sent = h.engine().waitFor("UpdateStaticRoute", 2);
  ASSERT_EQ(sent.command, "UpdateStaticRoute");
  EXPECT_EQ(sent.request["TunnelId"].asString(), id);
  EXPECT_EQ(routeTexts(sent.request["RouteTable"]),
            (std::vector<std::string>{"100.100.0.0/16", "fd00:100::/64 v6", "10.9.0.0/32",
                                      "10.9.0.3/32"}));
  EXPECT_EQ(routeTexts(sent.request["ServedRanges"]), (std::vector<std::string>{"10.9.0.2/32"}));
  // One update for the DNS routes and one for the second push; the push that came without a tunnel
  // sent none.
  EXPECT_EQ(h.engine().received("UpdateStaticRoute").size(), 2u);
}

// Each push gets a successful answer, whether it had an effect, had none or could not be read.
// Trouble with its content is told to Core in an error event and not in the answer.
TEST(LinkManagerPushes, GatewayUpdateSendsTheInterfaceAndBadPushesAreReported) {
  LinkManagerHarness h;
  const std::string id = createTunnel(h, "100.64.0.5").request["TunnelId"].asString();
  Json::Value update = push("devices", "GatewayUpdateMsg");
  update["interfaceName"] = "eth9";
  update["natDisabled"] = true;
  h.publishPush(update);
  const auto sent = h.engine().waitFor("UpdateGwInterface");
  ASSERT_EQ(sent.command, "UpdateGwInterface");
  EXPECT_EQ(sent.request["TunnelId"].asString(), id);
  EXPECT_EQ(sent.request["interfaceName"].asString(), "eth9");
  EXPECT_TRUE(sent.request["natDisabled"].asBool());

  // Pushes that cannot be read are answered and reported; ones without effect are answered.
  Json::Value badGateways = push("orgs", "GatewayIpsUpdateMsg");
  // A number where a list belongs: the push itself can be read, but its gateways cannot.
  badGateways["gateways"] = 7;
  for (const Json::Value& message :
       {Json::Value("not json"), badGateways, push("orgs", "StaticIpUpdateMsg"),
        push("users", "Anything")}) {
    h.publishPush(message);
  }
  // Five answers: the gateway update above and the four messages of the loop.
  ASSERT_TRUE(h.fake(ModuleType::Push).waitUntil([](const std::vector<Seen>& seen) {
    return std::count_if(seen.begin(), seen.end(), [](const Seen& s) {
             return s.isResponse && s.action == core::push_action::kPushMessage && s.status;
           }) == 5;
  }));
  // The two events belong to the text that is not JSON and to the bad gateways. The other two
  // messages are merely without effect.
  ASSERT_TRUE(h.waitForRequests(ModuleType::Core, core::core_action::kErrorEvent, 2));
  for (const Seen& event : h.requests(ModuleType::Core, core::core_action::kErrorEvent)) {
    EXPECT_EQ(event.params["errorId"].asString(), "handlePush");
  }
  // The unreadable gateway list must leave the routes as they are, not replace them with an empty
  // table.
  EXPECT_EQ(h.engine().received("UpdateStaticRoute").size(), 0u);
}

// A flood of pushes that cannot be read or used costs one error event of each kind, not one
// a push, and every push is still answered.
TEST(LinkManagerPushes, AFloodOfBadPushesIsReportedOnce) {
  LinkManagerHarness h;
  createTunnel(h, "100.64.0.5");
  Json::Value badGateways = push("orgs", "GatewayIpsUpdateMsg");
  badGateways["gateways"] = 7;
  // The padding makes the push more than 100000 characters long, so the size check at the end
  // shows that the event carries only a part of it.
  badGateways["padding"] = std::string(100000, 'p');
  constexpr int kEach = 300;
  for (int i = 0; i < kEach; ++i) {
    // Each text differs by its number, so repeats must be recognised by the kind of error and not
    // by an equal message.
    h.publishPush(Json::Value("not json " + std::to_string(i)));
    h.publishPush(badGateways);
  }
  // All 600 pushes must be answered before the events are counted; a count taken earlier could
  // miss events still to come.
  ASSERT_TRUE(h.fake(ModuleType::Push).waitUntil([](const std::vector<Seen>& seen) {
    return std::count_if(seen.begin(), seen.end(), [](const Seen& s) {
             return s.isResponse && s.action == core::push_action::kPushMessage && s.status;
           }) == 2 * kEach;
  }));
  ASSERT_TRUE(h.waitForRequests(ModuleType::Core, core::core_action::kErrorEvent, 2));
  const auto events = h.requests(ModuleType::Core, core::core_action::kErrorEvent);
  // The wait above ends once two events are there; this line checks that there are no more than
  // two.
  ASSERT_EQ(events.size(), 2u);
  for (const Seen& event : events) {
    EXPECT_EQ(event.params["errorId"].asString(), "handlePush");
    EXPECT_LT(event.params["msg"].asString().size(), 8000u) << "the push is shown cut";
  }
}

// DNS routes belong to a tunnel's route table, so they are refused until a tunnel exists. The rest
// checks what is sent once there is one, and that unreadable routes and a mapping for an unknown
// link fail.
TEST(LinkManagerDns, StaticRoutesAndMappingsNeedATunnel) {
  LinkManagerHarness::Options options;
  options.overrides["LinkManager"]["NoIpv6"] = true;
  LinkManagerHarness h(options);
  const Json::Value dns = dnsRoutes();
  EXPECT_FALSE(h.ask(core::link_manager_action::kDnsStaticRoutes, dns, ModuleType::Dns).status);

  const auto created = createTunnel(h, "100.64.0.5");
  EXPECT_TRUE(h.ask(core::link_manager_action::kDnsStaticRoutes, dns, ModuleType::Dns).status);
  const auto sent = h.engine().waitFor("UpdateStaticRoute");
  EXPECT_EQ(sent.request["TunnelId"].asString(), created.request["TunnelId"].asString());
  // IPv6 routes are dropped while IPv6 is off; the gateway routes follow the DNS routes.
  EXPECT_EQ(routeTexts(sent.request["RouteTable"]),
            (std::vector<std::string>{"100.100.0.0/16", "10.0.0.0/24"}));

  Json::Value bad(Json::objectValue);
  // The routes are a single string where a list of objects is expected.
  bad["routes"] = "100.100.0.0/16";
  EXPECT_FALSE(h.ask(core::link_manager_action::kDnsStaticRoutes, bad, ModuleType::Dns).status);

  Json::Value mapping(Json::objectValue);
  mapping["gwId"] = "no-such-link";
  mapping["staticIp"] = "100.100.0.9";
  mapping["realIp"] = "10.0.0.9";
  mapping["ipv4"] = true;
  EXPECT_FALSE(h.ask(core::link_manager_action::kSetDnsMapping, mapping, ModuleType::Dns).status);
  // The mapping names a link that does not exist, so it is refused without asking the engine.
  EXPECT_TRUE(h.engine().received("SetDnsMapping").empty());
}

// Goes through the requests of Core, the UI and the DNS module, first without and then with a
// tunnel. The common rule is that each request gets an answer, and one that cannot be carried out
// gets a failure.
TEST(LinkManagerAnswers, QueriesOfCoreUiAndDnsAreAnswered) {
  LinkManagerHarness h;
  // Without tunnels.
  const Seen noLinks = h.ask(core::link_manager_action::kListLinks, Json::Value());
  EXPECT_TRUE(noLinks.status);
  // No links are told as null data with a successful status, not as an empty list. A tunnel
  // without links, checked below, gives the same.
  EXPECT_TRUE(noLinks.data.isNull()) << noLinks.data;
  EXPECT_FALSE(
      h.ask(core::link_manager_action::kGetDnsMapping, Json::Value(), ModuleType::Dns).status);
  EXPECT_TRUE(h.engine().received("GetDnsMapping").empty());

  createTunnel(h, "100.64.0.5");
  EXPECT_TRUE(h.ask(core::link_manager_action::kListLinks, Json::Value()).data.isNull());
  Json::Value mapping(Json::objectValue);
  mapping["100.100.0.9"] = "10.0.0.9";
  h.engine().script("GetDnsMapping", Reply::now(true, mapping));
  const Seen dns = h.ask(core::link_manager_action::kGetDnsMapping, Json::Value(), ModuleType::Dns);
  EXPECT_TRUE(dns.status);
  // The mapping is compared after parsing its text, so the layout of the JSON does not matter.
  EXPECT_EQ(testsupport::parseJson(dataText(dns)), mapping);

  // Link statistics: the engine is asked with null parameters and its list comes back.
  Json::Value stats(Json::arrayValue);
  stats[0]["TunnelId"] = "t-1";
  stats[0]["Links"] = Json::Value(Json::arrayValue);
  // The engine replies later here and at once in the failure case below, so both ways of answering
  // are covered.
  h.engine().script("QueryLinkStats", Reply::later(true, stats));
  Json::Value sendStats(Json::objectValue);
  sendStats["SendStats"] = true;
  const Seen answered = h.ask(core::link_manager_action::kLinkStats, sendStats);
  EXPECT_TRUE(answered.status);
  EXPECT_EQ(answered.data, stats);
  EXPECT_TRUE(h.engine().waitFor("QueryLinkStats").request["TunnelId"].isNull());
  h.engine().script("QueryLinkStats", Reply::now(false, "The QueryLinkStats operation failed. "));
  const Seen failed = h.ask(core::link_manager_action::kLinkStats, Json::Value());
  EXPECT_FALSE(failed.status);
  // The engine's text is passed on as it is, including the space at its end.
  EXPECT_EQ(dataText(failed), "The QueryLinkStats operation failed. ");

  EXPECT_TRUE(h.ask(core::link_manager_action::kStatus, Json::Value(), ModuleType::UI).status);
  EXPECT_TRUE(h.ask(core::link_manager_action::kActionStats, Json::Value(), ModuleType::UI).status);
  EXPECT_TRUE(h.ask(core::link_manager_action::kLoadLruConnections, Json::Value()).status);
  EXPECT_TRUE(h.ask(core::link_manager_action::kReDiscoverInitiatedLinks, Json::Value()).status);
  // Link requests that cannot be acted on get a clear failure, never silence.
  EXPECT_FALSE(h.ask(core::link_manager_action::kCreateLink, Json::Value(), ModuleType::UI).status);
  Json::Value badAddress(Json::objectValue);
  badAddress["address"] = "300.1.2.3";
  badAddress["addressIpv6"] = "zz::1";
  // The port is given as text. The failure expected below is about the addresses, and its message
  // repeats both of them.
  badAddress["port"] = "80";
  badAddress["transport"] = 6;
  const Seen invalid = h.ask(core::link_manager_action::kCreateLink, badAddress, ModuleType::UI);
  EXPECT_FALSE(invalid.status);
  EXPECT_EQ(dataText(invalid), "Invalid IP address: 300.1.2.3 zz::1");
  badAddress["address"] = "10.0.0.1";
  badAddress["port"] = "eighty";
  EXPECT_FALSE(h.ask(core::link_manager_action::kCreateLink, badAddress, ModuleType::UI).status);
  Json::Value unknownLink(Json::objectValue);
  unknownLink["LinkId"] = "no-such-link";
  EXPECT_FALSE(h.ask(core::link_manager_action::kDeleteLink, unknownLink, ModuleType::UI).status);
  // 499 is an action the link manager does not know. The refusal still carries the number asked
  // for, so the sender can match it; the posture tests use the same answer to know that earlier
  // requests were handled.
  const Seen refused = h.ask(499, Json::Value(), ModuleType::UI);
  EXPECT_EQ(refused.action, 499);
  EXPECT_FALSE(refused.status);
  EXPECT_NE(dataText(refused).find("Unsupported CBT action: "), std::string::npos);
}

// A notification about an unknown link, or with an empty command, must still be finished. One left
// unanswered would stay in the kernel's counts for ever.
TEST(LinkManagerAnswers, EngineNotificationsAreAnsweredWhateverTheirCommand) {
  LinkManagerHarness h;
  createTunnel(h, "100.64.0.5");
  for (const char* command : {"LinkStateChange", "ICC", ""}) {
    Json::Value note(Json::objectValue);
    note["Command"] = command;
    note["LinkId"] = "unknown";
    h.engine().notify(note);
  }
  // The engine sends its notifications without waiting, so the counts are polled until both reach
  // zero: nothing waits at the link manager and the Tap module owns nothing more.
  ASSERT_TRUE(eventually(
      [&] {
        return h.kernel().handle(ModuleType::LinkManager)->pendingCount() == 0 &&
               h.kernel().handle(ModuleType::Tap)->ownedCount() == 0;
      },
      20s));
  EXPECT_TRUE(h.requests(ModuleType::Core, core::core_action::kErrorEvent).empty());
}

// The posture source is replaced by facts the test can change. A report is sent at login;
// afterwards a new one goes out only when the facts differ from the stored ones.
TEST(LinkManagerPosture, ReportAtLoginGoesToTheControllerAndChangesAreReportedAgain) {
  policy::PostureFacts facts;
  facts.hasPassword = true;
  facts.lockTime = 300;
  facts.antivirusIds = {AntivirusType::sophos, AntivirusType::windefender};
  auto current = std::make_shared<policy::PostureFacts>(facts);
  auto mutex = std::make_shared<std::mutex>();
  LinkManagerHarness::Options options;
  // The source may be called on another thread while the test changes the facts, hence the mutex.
  // Holding both through shared pointers keeps them alive as long as the harness keeps the
  // function.
  options.posture = [current, mutex] {
    std::lock_guard<std::mutex> lock(*mutex);
    return *current;
  };
  LinkManagerHarness h(options);
  h.fake(ModuleType::Server);  // answers 205 with status true and its parameters

  const Seen report =
      h.ask(core::link_manager_action::kSendPosture, Json::Value(Json::objectValue));
  ASSERT_EQ(report.action, core::link_manager_action::kSendPosture);
  EXPECT_TRUE(report.status);
  ASSERT_TRUE(h.waitForRequests(ModuleType::Server, core::server_action::kSendPnsThisIsMe, 1));
  const Json::Value sent =
      h.requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe)[0].params;
  EXPECT_EQ(sent, testsupport::parseJson(R"({"HasLock":true,"LockTime":300,
      "AntiVirus":["sophos","windefender"],"MainDiskEncrypted":false})"));
  EXPECT_EQ(report.data, sent);  // the Server module's answer is the answer

  const Seen posture = h.ask(core::link_manager_action::kPosture, Json::Value());
  EXPECT_TRUE(posture.status);
  EXPECT_EQ(posture.data, sent);
  // Facts equal to the stored ones: no new report (LinkManager answers an action it does not
  // know at once, after any report of the posture request it handled before).
  ASSERT_TRUE(orvane::test::flushThrough(h.fake(ModuleType::UI), ModuleType::LinkManager, 499,
                                         h.fake(ModuleType::Server)));
  EXPECT_EQ(h.requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe).size(), 1u);

  // A tick with a tunnel notices the change and reports it.
  createTunnel(h, "100.64.0.5");
  {
    // The lock must be released before the tick is asked for: the test waits for the tick's
    // answer, and a source still waiting for the mutex would block it.
    std::lock_guard<std::mutex> lock(*mutex);
    current->antivirusIds.clear();
    current->mainDiskEncrypted = true;
  }
  // The tick is asked for by hand, so the test does not depend on the timer's interval.
  EXPECT_TRUE(h.ask(core::link_manager_action::kTick, Json::Value()).status);
  ASSERT_TRUE(h.waitForRequests(ModuleType::Server, core::server_action::kSendPnsThisIsMe, 2));
  // With the list of products cleared, "AntiVirus" is left out of the report altogether, not sent
  // as an empty list.
  EXPECT_EQ(h.requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe)[1].params,
            testsupport::parseJson(R"({"HasLock":true,"LockTime":300,"MainDiskEncrypted":true})"));
}

// Nothing has been reported yet, so the first request must send a report even though the facts
// equal a default-built PostureFacts. A plain comparison with default facts would find no change
// and the controller would hear nothing.
TEST(LinkManagerPosture, FirstPostureRequestReportsEvenTheDefaultFacts) {
  LinkManagerHarness h;  // no posture source: a device that reports nothing
  const Seen posture = h.ask(core::link_manager_action::kPosture, Json::Value());
  EXPECT_TRUE(posture.status);
  // The device's own answer says it found no product ([]); the report leaves the list out.
  EXPECT_EQ(posture.data, testsupport::parseJson(R"({"HasLock":false,"LockTime":999999,
      "MainDiskEncrypted":false,"AntiVirus":[]})"));
  ASSERT_TRUE(h.waitForRequests(ModuleType::Server, core::server_action::kSendPnsThisIsMe, 1));
}

// Facts the machine cannot tell keep their form (false, the lock time of no lock) and are named
// in "Unknown", so that the tool says "unknown" rather than "no"; the controller's report
// carries the values alone.
TEST(LinkManagerPosture, FactsNotKnownAreNamedBesideTheirValues) {
  policy::PostureFacts facts;
  facts.passwordKnown = false;
  facts.lockTimeKnown = false;
  facts.diskKnown = false;
  LinkManagerHarness::Options options;
  // These facts never change, so the source returns its own copy and needs no mutex.
  options.posture = [facts] { return facts; };
  LinkManagerHarness h(options);
  h.fake(ModuleType::Server);
  const Seen posture = h.ask(core::link_manager_action::kPosture, Json::Value());
  EXPECT_TRUE(posture.status);
  // JSON arrays are compared in order, so the names in "Unknown" must come as HasLock, LockTime,
  // MainDiskEncrypted.
  EXPECT_EQ(posture.data, testsupport::parseJson(R"({"HasLock":false,"LockTime":999999,
      "MainDiskEncrypted":false,"AntiVirus":[],"Unknown":["HasLock","LockTime","MainDiskEncrypted"]})"));
}

// A fact that becomes known with the value it stood at changes the report ("Unknown" loses
// it), so the report goes again; the same facts again send nothing.
TEST(LinkManagerPosture, AFactBecomingKnownWithTheSameValueIsReportedAgain) {
  policy::PostureFacts facts;
  facts.diskKnown = false;
  auto current = std::make_shared<policy::PostureFacts>(facts);
  auto mutex = std::make_shared<std::mutex>();
  LinkManagerHarness::Options options;
  options.posture = [current, mutex] {
    std::lock_guard<std::mutex> lock(*mutex);
    return *current;
  };
  LinkManagerHarness h(options);
  h.fake(ModuleType::Server);
  EXPECT_TRUE(
      h.ask(core::link_manager_action::kSendPosture, Json::Value(Json::objectValue)).status);
  ASSERT_TRUE(h.waitForRequests(ModuleType::Server, core::server_action::kSendPnsThisIsMe, 1));
  // The report names the unknown fact in "Unknown" beside its value false. That entry is the only
  // thing that changes in the next report.
  EXPECT_EQ(h.requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe)[0].params,
            testsupport::parseJson(R"({"HasLock":false,"LockTime":999999,
                "MainDiskEncrypted":false,"Unknown":["MainDiskEncrypted"]})"));

  createTunnel(h, "100.64.0.5");
  // This tick comes before any change and must send nothing. An extra report here would still hold
  // "Unknown" and would take the place of the second report checked below.
  EXPECT_TRUE(h.ask(core::link_manager_action::kTick, Json::Value()).status);
  {
    std::lock_guard<std::mutex> lock(*mutex);
    current->diskKnown = true;  // still not encrypted: the same value
  }
  EXPECT_TRUE(h.ask(core::link_manager_action::kTick, Json::Value()).status);
  ASSERT_TRUE(h.waitForRequests(ModuleType::Server, core::server_action::kSendPnsThisIsMe, 2));
  EXPECT_EQ(
      h.requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe)[1].params,
      testsupport::parseJson(R"({"HasLock":false,"LockTime":999999,"MainDiskEncrypted":false})"));
  // The facts are the same as at the last tick, so no third report may follow.
  EXPECT_TRUE(h.ask(core::link_manager_action::kTick, Json::Value()).status);
  // An action the link manager does not know is sent after the tick and its answer awaited. Any
  // report of the tick would have reached the Server fake by then, so the count below is final.
  ASSERT_TRUE(orvane::test::flushThrough(h.fake(ModuleType::UI), ModuleType::LinkManager, 499,
                                         h.fake(ModuleType::Server)));
  EXPECT_EQ(h.requests(ModuleType::Server, core::server_action::kSendPnsThisIsMe).size(), 2u);
}

}  // namespace
}  // namespace orvane::test
