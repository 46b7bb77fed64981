// The organisation's devices as the controller names them: read from its device list, its
// gateway pushes and its discovery answers (addresses only, canonical, bounded), asked for when a
// tunnel comes up and after pushes, handed to the engine, forgotten at logout; and a packet for
// such a device starts its discovery even while discoveries for repeated unknown addresses fill
// their bound.
#include "linkmanager/organisation_devices.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/enums.h"
#include "support/json_text.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/linkmanager/link_pair.h"

namespace orvane::test {
namespace {

using core::ModuleType;
using core::OrganisationDevices;
using namespace std::chrono_literals;

std::vector<std::string> texts(const Json::Value& array) {
  std::vector<std::string> out;
  for (const Json::Value& v : array) out.push_back(v.asString());
  return out;
}

Json::Value device(const Json::Value& v4, const Json::Value& v6) {
  Json::Value d(Json::objectValue);
  d["vexoName"] = "some device";
  if (!v4.isNull()) d["vexoIpV4"] = v4;
  if (!v6.isNull()) d["vexoIpV6"] = v6;
  return d;
}

TEST(OrganisationDevices, OnlyAddressesOfTheControllersListAreTakenInCanonicalForm) {
  struct Case {
    const char* name;
    Json::Value answer;
    bool changed;
    std::vector<std::string> held;
  };
  Json::Value both(Json::objectValue);
  both["targetDevices"].append(device("100.64.2.2", "FD00:0:0::B2"));
  both["targetDevices"].append(device("100.64.3.3", Json::Value()));
  Json::Value otherName(Json::objectValue);
  otherName["devices"].append(device("100.64.4.4", Json::Value()));
  Json::Value junk(Json::objectValue);
  junk["targetDevices"].append(device("not-an-address", "fd00::zz"));
  junk["targetDevices"].append(device(Json::Value(7), Json::Value(true)));
  junk["targetDevices"].append(Json::Value("100.64.9.9"));  // no device object
  junk["targetDevices"].append(device("100.64.5.5", "100.64.5.5"));
  junk["targetDevices"].append(device("100.64.5.05", Json::Value()));  // not an address
  Json::Value notAList(Json::objectValue);
  notAList["targetDevices"] = "100.64.2.2";
  const Case cases[] = {
      {"both families", both, true, {"100.64.2.2", "100.64.3.3", "fd00::b2"}},
      {"the same again", both, false, {"100.64.2.2", "100.64.3.3", "fd00::b2"}},
      {"listed as devices", otherName, true, {"100.64.4.4"}},
      {"no address in the junk", junk, true, {"100.64.5.5"}},
      {"not a list: kept", notAList, false, {"100.64.5.5"}},
      {"not an object: kept", Json::Value("[]"), false, {"100.64.5.5"}},
      {"no list: kept", Json::Value(Json::objectValue), false, {"100.64.5.5"}},
  };
  OrganisationDevices devices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(devices.readDeviceList(c.answer), c.changed);
    EXPECT_EQ(texts(devices.addresses()), c.held);
  }
  Json::Value empty(Json::objectValue);
  empty["targetDevices"] = Json::Value(Json::arrayValue);
  EXPECT_TRUE(devices.readDeviceList(empty));
  EXPECT_EQ(devices.size(), 0u);

  // Gateways of a push count apart from the list: each source replaces only its own.
  EXPECT_TRUE(devices.readDeviceList(both));
  Json::Value gateways(Json::arrayValue);
  gateways.append(Json::Value(Json::objectValue));
  gateways[0]["vexoIp"] = "100.64.7.7";
  EXPECT_TRUE(devices.readGateways(gateways));
  EXPECT_TRUE(devices.contains("100.64.7.7"));
  EXPECT_TRUE(devices.contains("fd00:0::b2"));  // any text of the address
  EXPECT_FALSE(devices.contains("100.64.8.8"));
  EXPECT_FALSE(devices.contains("garbage"));
  EXPECT_FALSE(devices.readGateways(Json::Value(7)));
  EXPECT_TRUE(devices.contains("100.64.7.7"));
  devices.clear();
  EXPECT_EQ(devices.size(), 0u);
}

TEST(OrganisationDevices, AListLongerThanTheBoundIsCut) {
  Json::Value answer(Json::objectValue);
  const std::size_t count = OrganisationDevices::kMost + 100;
  for (std::size_t i = 0; i < count; ++i) {
    answer["targetDevices"].append(device("10." + std::to_string(i >> 16) + "." +
                                              std::to_string((i >> 8) & 255) + "." +
                                              std::to_string(i & 255),
                                          Json::Value()));
  }
  OrganisationDevices devices;
  EXPECT_TRUE(devices.readDeviceList(answer));
  EXPECT_EQ(devices.size(), OrganisationDevices::kMost);
  EXPECT_EQ(devices.cut(), 100u);
  // Gateways fill no more than the room left.
  Json::Value gateways(Json::arrayValue);
  gateways.append(Json::Value(Json::objectValue));
  gateways[0]["vexoIp"] = "100.64.7.7";
  devices.readGateways(gateways);
  EXPECT_EQ(devices.size(), OrganisationDevices::kMost);
}

Json::Value discovered(const std::string& v4, const std::string& v6) {
  Json::Value answer(Json::objectValue);
  answer["vexoIp"]["v4"] = v4;
  answer["vexoIp"]["v6"] = v6;
  return answer;
}

// A discovery answer names the device's own overlay addresses; the latest kMostDiscovered are
// kept, a device named again counting as the latest; the list and logout behave as for the
// other sources.
TEST(OrganisationDevices, DevicesOfDiscoveryAnswersAreKeptLatestFirst) {
  OrganisationDevices devices;
  EXPECT_TRUE(devices.readDiscovery(discovered("100.64.5.5", "FD00:0::5")));
  EXPECT_TRUE(devices.contains("100.64.5.5"));
  EXPECT_TRUE(devices.contains("fd00::5"));
  EXPECT_FALSE(devices.readDiscovery(discovered("100.64.5.5", "fd00::5")));
  for (const Json::Value& bad :
       {Json::Value(), Json::Value("100.64.6.6"), discovered("not an address", ""),
        discovered("100.64.6.256", "fd00::g")}) {
    EXPECT_FALSE(devices.readDiscovery(bad)) << bad.toStyledString();
  }
  EXPECT_EQ(devices.size(), 2u);

  // The oldest goes once the bound is reached, unless it was named again since.
  OrganisationDevices bounded;
  auto address = [](std::size_t i) {
    return "100.65." + std::to_string(i >> 8) + "." + std::to_string(i & 255);
  };
  for (std::size_t i = 0; i < OrganisationDevices::kMostDiscovered; ++i) {
    bounded.readDiscovery(discovered(address(i), ""));
  }
  EXPECT_EQ(bounded.size(), OrganisationDevices::kMostDiscovered);
  bounded.readDiscovery(discovered(address(0), ""));
  EXPECT_TRUE(bounded.readDiscovery(discovered("100.64.7.7", "")));
  EXPECT_EQ(bounded.size(), OrganisationDevices::kMostDiscovered);
  EXPECT_TRUE(bounded.contains(address(0)));
  EXPECT_FALSE(bounded.contains(address(1)));
  EXPECT_TRUE(bounded.contains("100.64.7.7"));
  // An address the device list holds is not held twice.
  Json::Value list(Json::objectValue);
  list["targetDevices"].append(device("100.64.8.8", Json::Value()));
  bounded.readDeviceList(list);
  EXPECT_FALSE(bounded.readDiscovery(discovered("100.64.8.8", "")));
  EXPECT_EQ(bounded.addresses().size(), OrganisationDevices::kMostDiscovered + 1);
  bounded.clear();
  EXPECT_EQ(bounded.size(), 0u);
  EXPECT_FALSE(bounded.contains("100.64.7.7"));
}

// The device a discovery answer names reaches the engine's named destinations at once.
TEST(LinkManagerOrganisationDevices, ADiscoveredDeviceJoinsTheEnginesNamedDestinations) {
  LinkPair pair;
  Json::Value n(Json::objectValue);
  n["Command"] = "ReqRouteUpdate";
  n["TunnelId"] = pair.tunnelOf(LinkPair::kA);
  n["VIP4"] = LinkPair::addressOf(LinkPair::kB);
  n["Protocol"] = 1;
  n["Data"] = "00";
  pair.a().engine().notify(n);
  const auto sent = pair.a().engine().waitFor("SetNamedDestinations");
  ASSERT_EQ(sent.command, "SetNamedDestinations");
  EXPECT_EQ(texts(sent.request["Addresses"]),
            (std::vector<std::string>{LinkPair::addressOf(LinkPair::kB),
                                      LinkPair::address6Of(LinkPair::kB)}));
}

// The Server fake answers the device list with what the test holds (or fails when asked to).
struct Controller {
  std::mutex mutex;
  Json::Value list{Json::objectValue};
  bool fail = false;
};

std::unique_ptr<LinkManagerHarness> harness(const std::shared_ptr<Controller>& controller,
                                            Json::Value overrides = Json::Value()) {
  LinkManagerHarness::Options options;
  options.overrides = std::move(overrides);
  std::weak_ptr<Controller> weak = controller;
  options.serverRequest = [weak](RecordingModule& module, core::CBTPtr& cbt) {
    auto held = weak.lock();
    const int action = cbt->getRequest().getAction();
    if (held && action == core::server_action::kRequestAvailableDevices) {
      std::lock_guard<std::mutex> lock(held->mutex);
      if (held->fail) {
        cbt->setResponse("503", false);
      } else {
        cbt->setResponse(held->list, true);
      }
    } else if (action == core::server_action::kPeerDiscovery) {
      return;  // the controller never answers: the discovery stays pending
    } else {
      cbt->setResponse(cbt->getRequest().getParams(), true);
    }
    module.completeCBT(cbt);
  };
  return std::make_unique<LinkManagerHarness>(options);
}

std::string createTunnel(LinkManagerHarness& h) {
  const Seen answer =
      h.ask(core::link_manager_action::kCreateTunnel, LinkManagerHarness::topology("100.64.0.5"));
  EXPECT_TRUE(answer.status) << answer.data;
  return h.engine().waitFor("CreateTunnel").request["TunnelId"].asString();
}

Json::Value listOf(const std::vector<std::string>& v4) {
  Json::Value list(Json::objectValue);
  for (const std::string& a : v4) list["targetDevices"].append(device(a, Json::Value()));
  return list;
}

TEST(LinkManagerOrganisationDevices, TheListReachesTheEngineFollowsPushesAndGoesAtLogout) {
  auto controller = std::make_shared<Controller>();
  controller->list = listOf({"100.64.2.2"});
  controller->list["targetDevices"][0]["vexoIpV6"] = "fd00::b2";
  auto h = harness(controller);
  createTunnel(*h);
  // Asked for the tunnel's organisation, as the command line asks it.
  ASSERT_TRUE(
      h->waitForRequests(ModuleType::Server, core::server_action::kRequestAvailableDevices, 1));
  EXPECT_TRUE(h->requests(ModuleType::Server, core::server_action::kRequestAvailableDevices)[0]
                  .params["cli"]
                  .asBool());
  auto sent = h->engine().waitFor("SetNamedDestinations");
  ASSERT_EQ(sent.command, "SetNamedDestinations");
  EXPECT_EQ(texts(sent.request["Addresses"]), (std::vector<std::string>{"100.64.2.2", "fd00::b2"}));

  // A device pushed: the list is asked for again and the new one replaces the old.
  {
    std::lock_guard<std::mutex> lock(controller->mutex);
    controller->list = listOf({"100.64.3.3"});
  }
  Json::Value pushed(Json::objectValue);
  pushed["contextType"] = "devices";
  pushed["messageType"] = "DnsUpdateMsg";
  h->publishPush(pushed);
  sent = h->engine().waitFor("SetNamedDestinations", 2);
  ASSERT_EQ(sent.command, "SetNamedDestinations");
  EXPECT_EQ(texts(sent.request["Addresses"]), (std::vector<std::string>{"100.64.3.3"}));

  // A failed answer keeps the list; a push of another peer's link set-up asks nothing.
  {
    std::lock_guard<std::mutex> lock(controller->mutex);
    controller->fail = true;
  }
  pushed["contextType"] = "orgs";
  pushed["messageType"] = "AllV2lanInvalidateMsg";
  h->publishPush(pushed);
  ASSERT_TRUE(
      h->waitForRequests(ModuleType::Server, core::server_action::kRequestAvailableDevices, 3));

  // Logout closes the tunnel: the engine's list is emptied.
  EXPECT_TRUE(h->ask(core::link_manager_action::kCloseTunnel, Json::Value()).status);
  sent = h->engine().waitFor("SetNamedDestinations", 3);
  ASSERT_EQ(sent.command, "SetNamedDestinations");
  EXPECT_EQ(sent.request["Addresses"].size(), 0u);
  EXPECT_EQ(h->engine().received("SetNamedDestinations").size(), 3u);
  EXPECT_EQ(h->requests(ModuleType::Server, core::server_action::kRequestAvailableDevices).size(),
            3u);
}

// Discoveries wait within a bound per rank: addresses a program keeps sending to fill theirs,
// and a device the controller names still starts its discovery at once.
TEST(LinkManagerOrganisationDevices, ANamedDeviceIsDiscoveredWhileRepeatedUnknownAddressesWait) {
  auto controller = std::make_shared<Controller>();
  controller->list = listOf({"100.64.2.2"});
  Json::Value overrides;
  overrides["LinkManager"]["MaxPendingDiscoveries"] = 2;
  auto h = harness(controller, overrides);
  const std::string tunnel = createTunnel(*h);
  ASSERT_EQ(h->engine().waitFor("SetNamedDestinations").command, "SetNamedDestinations");
  const auto notify = [&](const std::string& address, const char* standing) {
    Json::Value n(Json::objectValue);
    n["Command"] = "ReqRouteUpdate";
    n["TunnelId"] = tunnel;
    n["VIP4"] = address;
    n["Protocol"] = 17;
    n["DestinationPort"] = 9;
    n["Data"] = "00";
    n["Standing"] = standing;
    h->engine().notify(n);
  };
  for (int i = 1; i <= 4; ++i) notify("100.64.9." + std::to_string(i), "returning");
  // The engine gives no standing of its own to a device asked for by address alone.
  notify("100.64.2.2", "new");
  ASSERT_TRUE(h->waitForRequests(ModuleType::Server, core::server_action::kPeerDiscovery, 3));
  std::vector<std::string> asked;
  for (const Seen& s : h->requests(ModuleType::Server, core::server_action::kPeerDiscovery)) {
    asked.push_back(s.params["VIP4"].asString());
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"100.64.9.1", "100.64.9.2", "100.64.2.2"}));
}

}  // namespace
}  // namespace orvane::test
