// A tunnel on a real TUN device in a network namespace of its own: when the device is deleted
// from outside (`ip link del`), the tunnel makes it again with its addresses, MTU and routes,
// reads it again, and says it was down meanwhile.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/descriptors.h"
#include "engine/os/route_netlink.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "support/engine/engine_fakes.h"
#include "support/eventually.h"
#include "support/netns.h"

using skiffen::BasicTunnel;
using skiffen::Tunables;
using testsupport::NetNs;

namespace {

using namespace std::chrono_literals;

constexpr const char* kLossDeviceName = "orvane0";

class TunnelDeviceLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto descriptor = std::make_unique<skiffen::TunnelDescriptor>();
    descriptor->uid = "tunnel-1";
    tunnel_ = std::make_unique<BasicTunnel>(std::move(descriptor), &controller_);
    auto tap = std::make_unique<skiffen::TapDescriptor>();
    tap->tapName = kLossDeviceName;
    tap->ip4 = "10.77.0.1";
    tap->ip4PrefixLen = 24;
    tap->mtu4 = 1400;
    tap->ip6 = "fd77::1";
    tap->ip6PrefixLen = 64;
    tap->routes = {{"10.88.0.0", 16, true}};
    // The device is made in the namespace; it stays there whatever thread acts on it later.
    ns_.runOnThread([&] { tunnel_->Configure(std::move(tap)); });
    tunnel_->StartAdapter(2);
    Json::Value routes(Json::arrayValue);
    for (const char* address : {"10.88.0.0", "10.99.0.0"}) {
      Json::Value route(Json::objectValue);
      route["VIp"] = address;
      route["IpPrefixLen"] = address[4] == '8' ? 16 : 24;
      route["ipv4"] = true;
      routes.append(route);
    }
    tunnel_->UpdateStaticRoute(routes);
  }
  void TearDown() override {
    tunnel_.reset();
    Tunables::ResetDefaults();
  }

  Json::Value IpJson(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {NetNs::ipTool(), "-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    if (ns_.run(argv, &text) != 0) return Json::Value();
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    return value;
  }

  // The device as `ip` shows it: addresses, MTU, up, and our routes.
  std::string Device() {
    const Json::Value links = IpJson({"addr", "show", "dev", kLossDeviceName});
    if (!links.isArray() || links.size() != 1) return "no device";
    std::string out = "mtu " + links[0]["mtu"].asString();
    for (const auto& flag : links[0]["flags"]) {
      if (flag.asString() == "UP") out += " up";
    }
    for (const auto& address : links[0]["addr_info"]) {
      if (address["scope"].asString() == "link") continue;  // the kernel's own fe80::
      out += " " + address["local"].asString() + "/" + address["prefixlen"].asString();
    }
    for (const Json::Value& route : IpJson({"route", "show", "dev", kLossDeviceName})) {
      if (route["protocol"].asString() ==
          std::to_string(skiffen::os::RouteNetlink::kRouteProtocol)) {
        out += " route " + route["dst"].asString();
      }
    }
    return out;
  }

  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const Json::Value& envelope : controller_.Commands("TunnelState")) {
      out.push_back(envelope["ORVANE"]["Request"]["Data"].asString());
    }
    return out;
  }

  NetNs ns_{"tdl"};
  testsupport::RecordingLink controller_;
  std::unique_ptr<BasicTunnel> tunnel_;  // destroyed before the namespace
};

TEST_F(TunnelDeviceLossTest, ADeletedDeviceIsMadeAgainWithItsAddressesAndRoutesAndReadAgain) {
  const std::string before = Device();
  EXPECT_EQ(before, "mtu 1400 up 10.77.0.1/24 fd77::1/64 route 10.88.0.0/16 route 10.99.0.0/24")
      << before;

  const auto deleted = std::chrono::steady_clock::now();
  ns_.check({NetNs::ipTool(), "link", "del", kLossDeviceName});
  ASSERT_TRUE(orvane::test::eventually([&] { return tunnel_->DeviceRecoveries() == 1; }, 10s))
      << "the device was not made again: " << Device();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - deleted);
  std::cout << "[ figures ] device deleted to device made again: " << took.count() << " ms\n";
  EXPECT_EQ(Device(), before);
  EXPECT_FALSE(tunnel_->DeviceDown());
  ASSERT_TRUE(orvane::test::eventually([&] { return States().size() == 2; }, 10s));
  EXPECT_EQ(States(), (std::vector<std::string>{"TUNNEL_DOWN", "TUNNEL_UP"}));

  // The new device is read: a packet for an address without a link asks the core for one.
  ns_.run({"ping", "-4", "-n", "-c", "1", "-W", "1", "10.88.1.1"});
  EXPECT_TRUE(orvane::test::eventually(
      [&] { return !controller_.Commands("ReqRouteUpdate").empty(); }, 10s))
      << "nothing was read from the new device";

  // Deleted again: made again again.
  ns_.check({NetNs::ipTool(), "link", "del", kLossDeviceName});
  ASSERT_TRUE(orvane::test::eventually([&] { return tunnel_->DeviceRecoveries() == 2; }, 10s))
      << Device();
  EXPECT_EQ(Device(), before);
}

}  // namespace
