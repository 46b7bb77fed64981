// The organisation's device list as the test controller answers it to a real service: from its
// login on, the service knows the organisation's other devices by their addresses and
// orvane-cli --routes shows them by name, before the service has asked the controller about
// any one of them (no discovery); a device that joins the organisation later is known after
// the organisation's push, long before the list's periodic refresh.
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/linkmanager/two_services.h"

namespace orvane::test::organisation_members {

constexpr const char* kGatewayUser = "user-office-gw";
constexpr const char* kPrinterUser = "user-printer";

class OrganisationMembersTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("lom", 111, 112); }

  static Json::Value member(const std::string& name, const std::string& user,
                            const std::string& ipv4, const std::string& ipv6) {
    Json::Value m(Json::objectValue);
    m["vexoName"] = name;
    m["user"] = user;
    m["vexoIpV4"] = ipv4;
    m["vexoIpV6"] = ipv6;
    m["v2lans"][0]["v2lanId"] = kV2lanId;
    m["v2lans"][0]["name"] = "office";
    return m;
  }

  // How many of the organisation's device addresses `side` holds, as its last report of them
  // says; -1 before the first.
  static int addressesKnown(const Side& side) {
    const std::string log = orvane::test::readFile(side.fixture->file("logs/orvane.log"));
    const std::string head = "the organisation's devices: ";
    const std::size_t at = log.rfind(head);
    if (at == std::string::npos) return -1;
    return std::atoi(log.c_str() + at + head.size());
  }

  // The controller's discovery answers asked for so far.
  std::size_t discoveries() { return controller_->requestsTo("/device-access/").size(); }

  // The --routes line of the device named `name`; empty when it is not listed.
  static std::string routesLine(const std::string& routes, const std::string& name) {
    std::istringstream lines(routes);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" " + name + " ") != std::string::npos) return line;
    }
    return "";
  }
};

TEST_F(OrganisationMembersTest, DevicesAreKnownBeforeAnyDiscoveryAndAJoiningOneAfterThePush) {
  Json::Value state(Json::objectValue);
  state["users"][kGatewayUser]["email"] = "gw@example.test";
  state["members"].append(member("a-laptop", sides_[0].user, sides_[0].ipv4, sides_[0].ipv6));
  state["members"].append(member("b-laptop", sides_[1].user, sides_[1].ipv4, sides_[1].ipv6));
  state["members"].append(member("office-gw", kGatewayUser, "100.64.3.3", "fd00::c3"));
  controller_->setState(state);
  // b and the gateway are members that are not running.
  ASSERT_NO_FATAL_FAILURE(startOne(sides_[0]));
  ASSERT_TRUE(orvane::test::waitFor([&] { return subscribedDevices() >= 1; }, 60s)) << logs();

  // The other two members, with both their addresses; a itself is not listed to a.
  ASSERT_TRUE(orvane::test::waitFor([&] { return addressesKnown(sides_[0]) == 4; }, 60s))
      << addressesKnown(sides_[0]) << logs();
  std::string routes;
  ASSERT_EQ(0, cli(sides_[0], "--routes", &routes)) << routes;
  const std::string b = routesLine(routes, "b-laptop");
  EXPECT_NE(std::string::npos, b.find(sides_[1].ipv4)) << routes;
  EXPECT_NE(std::string::npos, b.find("office")) << routes;
  EXPECT_NE(std::string::npos, b.find(" NO")) << "b is not logged in:\n" << routes;
  EXPECT_NE("", routesLine(routes, "office-gw")) << routes;
  EXPECT_EQ("", routesLine(routes, "a-laptop")) << routes;
  EXPECT_EQ(0u, discoveries()) << logs();

  // A device joins: the controller tells the organisation on its topic, and a reads the list
  // again at once (its periodic refresh is minutes away).
  controller_->addMember(member("printer", kPrinterUser, "100.64.4.4", "fd00::d4"));
  const Json::Value sent = controller_->state()["org_pushes"];
  ASSERT_EQ(1u, sent.size()) << sent.toStyledString();
  EXPECT_EQ("org", sent[0]["topic"].asString());
  ASSERT_TRUE(orvane::test::waitFor([&] { return addressesKnown(sides_[0]) == 6; }, 30s))
      << addressesKnown(sides_[0]) << logs();
  // orvane-cli shows it once the service's short cache of the list has run out.
  EXPECT_TRUE(orvane::test::waitFor(
      [&] {
        return cli(sides_[0], "--routes", &routes) == 0 &&
               routesLine(routes, "printer").find("100.64.4.4") != std::string::npos;
      },
      30s))
      << routes;
  EXPECT_EQ(0u, discoveries()) << logs();
}

}  // namespace orvane::test::organisation_members
