// Which of the kernel's addresses and routes count as the underlay, and what a change of them
// reports.
#include "runtime/network_change.h"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

namespace {

using core::NetworkChange;
using core::NetworkFilter;
using core::NetworkSnapshot;

// Route protocol number that ownFilter() marks as the service's own. defaultVia() stamps
// RTPROT_DHCP instead, so a test route is taken for ours only where a test sets this value
// explicitly.
constexpr std::uint8_t kOwnProtocol = 117;

// The prefix matches orvane0 in the interface tables below, so that device drops out by name,
// whatever addresses or routes it has. The user's lists, onlyInterfaces and ignoredInterfaces,
// stay at their defaults here; the test of those lists fills them per case.
NetworkFilter ownFilter() {
  NetworkFilter filter;
  filter.ignoredInterfacePrefixes = {"orvane"};
  filter.ownRouteProtocol = kOwnProtocol;
  return filter;
}

// Addresses and routes refer to these entries by index, so the numbers must agree with the cases
// below. Index 9 is left out on purpose: one case has an address on an interface that is not in
// the list. wlan0 is up without IFF_RUNNING, and its address is still expected to count.
const std::vector<NetworkSnapshot::Interface> kInterfaces = {
    {1, "lo", IFF_UP | IFF_LOOPBACK},
    {2, "eth0", IFF_UP | IFF_RUNNING},
    {3, "orvane0", IFF_UP | IFF_POINTOPOINT},
    {4, "wlan0", IFF_UP},
};

// Destination length and metric keep their defaults, which is what makes this a default route with
// no metric in its text. An empty gateway gives a route bound to the device alone, the form the
// tunnel routes below use.
NetworkSnapshot::Route defaultVia(const std::string& gateway, int index) {
  NetworkSnapshot::Route route;
  route.family = AF_INET;
  route.table = RT_TABLE_MAIN;
  route.protocol = RTPROT_DHCP;
  route.type = RTN_UNICAST;
  route.index = index;
  route.gateway = gateway;
  return route;
}

TEST(NetworkSnapshotTest, OnlyUsableAddressesOfRealInterfacesCount) {
  struct Case {
    const char* what;
    NetworkSnapshot::Address address;
    bool counts;
  };
  // A deprecated IPv6 address is still assigned and can carry existing connections, so it counts.
  // A tentative one has not passed duplicate address detection yet and a DADFAILED one lost it, so
  // neither can be used. The second loopback case has universe scope, so host scope cannot be what
  // rules it out; the eth0 case with host scope shows the reverse, that scope alone is enough.
  const Case cases[] = {
      {"IPv4 on eth0", {2, AF_INET, "192.168.1.5", RT_SCOPE_UNIVERSE, 0}, true},
      {"IPv6 global on wlan0", {4, AF_INET6, "2001:db8::5", RT_SCOPE_UNIVERSE, 0}, true},
      {"IPv6 deprecated", {2, AF_INET6, "2001:db8::6", RT_SCOPE_UNIVERSE, IFA_F_DEPRECATED}, true},
      {"on an interface the dump missed", {9, AF_INET, "10.0.0.9", RT_SCOPE_UNIVERSE, 0}, true},
      {"loopback", {1, AF_INET, "127.0.0.1", RT_SCOPE_HOST, 0}, false},
      {"loopback, another scope", {1, AF_INET, "127.0.0.77", RT_SCOPE_UNIVERSE, 0}, false},
      {"host scope elsewhere", {2, AF_INET, "10.9.9.9", RT_SCOPE_HOST, 0}, false},
      {"tunnel device", {3, AF_INET, "100.64.1.1", RT_SCOPE_UNIVERSE, 0}, false},
      {"resolver address on the tunnel",
       {3, AF_INET, "100.100.100.101", RT_SCOPE_UNIVERSE, 0},
       false},
      {"IPv6 link-local", {2, AF_INET6, "fe80::1", RT_SCOPE_LINK, 0}, false},
      {"IPv6 tentative", {2, AF_INET6, "2001:db8::7", RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE}, false},
      {"IPv6 failed its check",
       {2, AF_INET6, "2001:db8::8", RT_SCOPE_UNIVERSE, IFA_F_DADFAILED},
       false},
  };
  // Every interface is one the service's routes take here: only the address decides.
  const std::set<int> routed = {1, 2, 3, 4, 9};
  for (const Case& c : cases) {
    // One address per snapshot, so a failure points at exactly one rule. No default route is
    // passed, which leaves the routed set as the reason an interface counts.
    const NetworkSnapshot snapshot =
        NetworkSnapshot::build(kInterfaces, {c.address}, {}, ownFilter(), routed);
    EXPECT_EQ(snapshot.addresses().count(c.address.address) == 1, c.counts) << c.what;
  }
}

TEST(NetworkSnapshotTest, OnlyUnicastDefaultRoutesThatAreNotOursCount) {
  struct Case {
    const char* what;
    NetworkSnapshot::Route route;
    std::string text;  // empty: does not count
  };
  // Takes the route by value, so each change lands on a copy and base stays the same for the cases
  // that follow.
  auto with = [](NetworkSnapshot::Route route, auto change) {
    change(route);
    return route;
  };
  const NetworkSnapshot::Route base = defaultVia("192.168.1.1", 2);
  // Each case changes base in as few fields as it can, so the field named is the one that decides.
  // The route with our own protocol still leaves through eth0, and the tunnel routes still carry
  // the DHCP protocol: either mark is enough to drop a route. Metric and table become part of the
  // text only when they differ from the base route's.
  const Case cases[] = {
      {"default via eth0", base, "default via 192.168.1.1 dev eth0"},
      {"with a metric", with(base, [](auto& r) { r.priority = 600; }),
       "default via 192.168.1.1 dev eth0 metric 600"},
      {"another table", with(base, [](auto& r) { r.table = 100; }),
       "default via 192.168.1.1 dev eth0 table 100"},
      {"through the tunnel device", with(base, [](auto& r) { r.index = 3; }), ""},
      {"the tunnel's in a table of its own",
       with(base, [](auto& r) { r.index = 3, r.table = 77, r.gateway.clear(); }), ""},
      {"our own protocol", with(base, [](auto& r) { r.protocol = kOwnProtocol; }), ""},
      {"not a default route", with(base, [](auto& r) { r.dstLength = 24; }), ""},
      {"unreachable", with(base, [](auto& r) { r.type = RTN_UNREACHABLE; }), ""},
      {"local table", with(base, [](auto& r) { r.table = RT_TABLE_LOCAL; }), ""},
  };
  for (const Case& c : cases) {
    const NetworkSnapshot snapshot =
        NetworkSnapshot::build(kInterfaces, {}, {c.route}, ownFilter());
    // The whole set is compared in both branches, so an extra route fails the case as much as a
    // missing one.
    if (c.text.empty()) {
      EXPECT_TRUE(snapshot.defaultRoutes().empty()) << c.what;
    } else {
      EXPECT_EQ(snapshot.defaultRoutes(), std::set<std::string>{c.text}) << c.what;
    }
  }
}

TEST(NetworkChangeReportTest, ANewLeaseReportsTheAddressesAndTheRoute) {
  const NetworkSnapshot before = NetworkSnapshot::build(
      kInterfaces,
      {{2, AF_INET, "10.99.1.1", RT_SCOPE_UNIVERSE, 0}, {3, AF_INET, "100.64.1.1", 0, 0}},
      {defaultVia("10.99.1.254", 2)}, ownFilter());
  NetworkSnapshot::Route moved = defaultVia("10.99.1.254", 2);
  // Only the metric differs from the earlier route. Routes are compared with the metric included,
  // so this is reported as one route gone and another added, not as no change.
  moved.priority = 100;
  const NetworkSnapshot after = NetworkSnapshot::build(
      kInterfaces,
      {{2, AF_INET, "10.99.1.50", RT_SCOPE_UNIVERSE, 0}, {3, AF_INET, "100.64.1.9", 0, 0}}, {moved},
      ownFilter());
  const NetworkChange change = NetworkChange::between(before, after);
  // Both maps go from the address to the name of its interface, which the summary then prints.
  EXPECT_EQ(change.addressesGone, (std::map<std::string, std::string>{{"10.99.1.1", "eth0"}}));
  EXPECT_EQ(change.addressesAdded, (std::map<std::string, std::string>{{"10.99.1.50", "eth0"}}));
  // The order is fixed: addresses gone, addresses added, routes gone, routes added, joined by
  // semicolons.
  EXPECT_EQ(change.summary(),
            "10.99.1.1 gone from eth0; 10.99.1.50 added on eth0; default via 10.99.1.254 dev "
            "eth0 gone; default via 10.99.1.254 dev eth0 metric 100 added");
}

TEST(NetworkChangeReportTest, TheSameNetworkOrOnlyTheTunnelsChangesAreNoChange) {
  const std::vector<NetworkSnapshot::Address> addresses = {
      {2, AF_INET, "10.99.1.1", RT_SCOPE_UNIVERSE, 0}};
  const NetworkSnapshot before =
      NetworkSnapshot::build(kInterfaces, addresses, {defaultVia("10.99.1.254", 2)}, ownFilter());
  std::vector<NetworkSnapshot::Address> more = addresses;
  more.push_back({3, AF_INET, "100.64.1.1", RT_SCOPE_UNIVERSE, 0});
  // The two extra routes are dropped for different reasons: this one leaves through eth0 but
  // carries our protocol, the next one carries DHCP but leaves through orvane0.
  NetworkSnapshot::Route ours = defaultVia("", 2);
  ours.protocol = kOwnProtocol;
  NetworkSnapshot::Route tunnel = defaultVia("", 3);
  const NetworkSnapshot after = NetworkSnapshot::build(
      kInterfaces, more, {defaultVia("10.99.1.254", 2), ours, tunnel}, ownFilter());
  const NetworkChange change = NetworkChange::between(before, after);
  EXPECT_TRUE(change.empty()) << change.summary();
}

TEST(NetworkChangeReportTest, AnAddressThatMovedToAnotherInterfaceLeftTheFirst) {
  // There is no default route on either side, so both interfaces have to be in the routed set.
  // Otherwise neither address would count and there would be nothing to compare.
  const NetworkSnapshot before = NetworkSnapshot::build(
      kInterfaces, {{2, AF_INET, "10.0.0.5", RT_SCOPE_UNIVERSE, 0}}, {}, ownFilter(), {2, 4});
  const NetworkSnapshot after = NetworkSnapshot::build(
      kInterfaces, {{4, AF_INET, "10.0.0.5", RT_SCOPE_UNIVERSE, 0}}, {}, ownFilter(), {2, 4});
  const NetworkChange change = NetworkChange::between(before, after);
  EXPECT_EQ(change.addressesGone.at("10.0.0.5"), "eth0");
  EXPECT_EQ(change.addressesAdded.at("10.0.0.5"), "wlan0");
}

// A change in which only the interfaces the service counts changed (an address the machine had
// all along starts or stops counting) is told apart from one of the machine's own network.
TEST(NetworkChangeReportTest, OnlyCountingTellsAnUnchangedMachineNetwork) {
  const std::vector<NetworkSnapshot::Address> eth0 = {
      {2, AF_INET, "10.99.1.1", RT_SCOPE_UNIVERSE, 0}};
  const std::vector<NetworkSnapshot::Address> both = {
      {2, AF_INET, "10.99.1.1", RT_SCOPE_UNIVERSE, 0},
      {4, AF_INET, "10.99.2.1", RT_SCOPE_UNIVERSE, 0}};
  const std::vector<NetworkSnapshot::Address> moved = {
      {2, AF_INET, "10.99.1.1", RT_SCOPE_UNIVERSE, 0},
      {2, AF_INET, "10.99.2.1", RT_SCOPE_UNIVERSE, 0}};
  // What one side of the comparison is built from. The routed set is kept apart from the addresses
  // and routes because it is the service's view, while the other two are the machine's own
  // network.
  struct Look {
    std::vector<NetworkSnapshot::Address> addresses;
    std::vector<NetworkSnapshot::Route> routes;
    std::set<int> routed;
  };
  struct Case {
    const char* what;
    Look before, after;
    bool onlyCounting;
  };
  const std::vector<NetworkSnapshot::Route> viaEth0 = {defaultVia("10.99.1.254", 2)};
  const Case cases[] = {
      {"an interface the controller's route leaves through starts counting",
       {both, viaEth0, {}},
       {both, viaEth0, {4}},
       true},
      {"and stops counting", {both, viaEth0, {4}}, {both, viaEth0, {}}, true},
      {"a new address on a counted interface", {eth0, viaEth0, {4}}, {both, viaEth0, {4}}, false},
      {"an address gone from the machine", {both, viaEth0, {4}}, {eth0, viaEth0, {4}}, false},
      {"an address moved to another interface",
       {both, viaEth0, {2, 4}},
       {moved, viaEth0, {2, 4}},
       false},
      {"a default route added", {both, {}, {2}}, {both, viaEth0, {2}}, false},
  };
  for (const Case& c : cases) {
    const NetworkChange change = NetworkChange::between(
        NetworkSnapshot::build(kInterfaces, c.before.addresses, c.before.routes, ownFilter(),
                               c.before.routed),
        NetworkSnapshot::build(kInterfaces, c.after.addresses, c.after.routes, ownFilter(),
                               c.after.routed));
    // The cases that expect false would also pass on a comparison that found nothing, so each one
    // must first prove to be a change.
    ASSERT_FALSE(change.empty()) << c.what;
    EXPECT_EQ(change.onlyCounting, c.onlyCounting) << c.what << ": " << change.summary();
  }
}

// Which interfaces count: one with a default route, or one the routes to the service's servers
// and peers take; not a container's bridge or veth, nor another VPN's split tunnel, whatever
// its name. The user's lists win over the routes.
TEST(NetworkSnapshotTest, InterfacesCountByTheirRoutesOrTheUsersLists) {
  const std::vector<NetworkSnapshot::Interface> interfaces = {
      {1, "lo", IFF_UP | IFF_LOOPBACK},
      {2, "eth0", IFF_UP},
      {3, "orvane0", IFF_UP},
      {5, "docker0", IFF_UP},
      {6, "veth1a2b", IFF_UP},
      {7, "wg0", IFF_UP},
      {8, "eth1", IFF_UP},
  };
  const std::vector<NetworkSnapshot::Address> addresses = {
      {2, AF_INET, "192.168.1.5", RT_SCOPE_UNIVERSE, 0},
      {5, AF_INET, "172.17.0.1", RT_SCOPE_UNIVERSE, 0},
      {6, AF_INET6, "fd00:17::1", RT_SCOPE_UNIVERSE, 0},
      {7, AF_INET, "10.8.0.2", RT_SCOPE_UNIVERSE, 0},
      {8, AF_INET, "10.99.11.1", RT_SCOPE_UNIVERSE, 0},
  };
  struct Case {
    const char* what;
    std::vector<NetworkSnapshot::Route> routes;
    std::set<int> routed;
    // An empty only list means no restriction, not that nothing counts. When it has names, they
    // replace the routes as the reason to count.
    std::vector<std::string> only, ignored;
    std::set<std::string> counted;
  };
  const Case cases[] = {
      {"the default route's interface",
       {defaultVia("192.168.1.1", 2)},
       {},
       {},
       {},
       {"192.168.1.5"}},
      {"and the one a peer is reached by",
       {defaultVia("192.168.1.1", 2)},
       {8},
       {},
       {},
       {"192.168.1.5", "10.99.11.1"}},
      {"the default route moved", {defaultVia("10.99.11.254", 8)}, {8}, {}, {}, {"10.99.11.1"}},
      {"a full tunnel's default route counts", {defaultVia("", 7)}, {}, {}, {}, {"10.8.0.2"}},
      {"no route at all", {}, {}, {}, {}, {}},
      {"the user's list only",
       {defaultVia("192.168.1.1", 2)},
       {8},
       {"docker0"},
       {},
       {"172.17.0.1"}},
      {"the user ignores one", {defaultVia("192.168.1.1", 2)}, {8}, {}, {"eth0"}, {"10.99.11.1"}},
      {"the tunnel and loopback never", {defaultVia("", 3)}, {1, 3}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the lists of one case do not carry over into the next.
    NetworkFilter filter = ownFilter();
    filter.onlyInterfaces = c.only;
    filter.ignoredInterfaces = c.ignored;
    const NetworkSnapshot snapshot =
        NetworkSnapshot::build(interfaces, addresses, c.routes, filter, c.routed);
    std::set<std::string> counted;
    for (const auto& entry : snapshot.addresses()) counted.insert(entry.first);
    EXPECT_EQ(counted, c.counted) << c.what;
    // Every address is known with its interface, counted or not.
    EXPECT_EQ(snapshot.allAddresses().size(), addresses.size()) << c.what;
  }
}

// A connection keeps its path while its local address is the machine's and the kernel's route
// from it to the server leaves through that address's interface.
TEST(NetworkPathTest, AConnectionMovesWhenItsAddressGoesOrItsRouteLeavesAnotherWay) {
  const std::vector<NetworkSnapshot::Interface> interfaces = {{2, "eth0", IFF_UP},
                                                              {8, "eth1", IFF_UP}};
  const NetworkSnapshot snapshot =
      NetworkSnapshot::build(interfaces,
                             {{2, AF_INET, "192.168.1.5", RT_SCOPE_UNIVERSE, 0},
                              {8, AF_INET, "10.99.11.1", RT_SCOPE_UNIVERSE, 0}},
                             {defaultVia("10.99.11.254", 8)}, ownFilter());
  core::NetworkPath::setNetwork(snapshot);
  // The kernel, as the test has it: 192.0.2.0/24 through eth1, 198.51.100.0/24 through eth0,
  // nothing else.
  core::NetworkPath::setRouteLookup([](const std::string& remote, const std::string&) {
    std::optional<core::RouteAnswer> answer;
    if (remote.rfind("192.0.2.", 0) == 0) answer = core::RouteAnswer{8, "10.99.11.1"};
    if (remote.rfind("198.51.100.", 0) == 0) answer = core::RouteAnswer{2, "192.168.1.5"};
    return answer;
  });
  core::NetworkGeneration::advance({"192.168.1.99"});
  struct Case {
    std::string local, remote;
    bool moved;
  };
  const Case cases[] = {
      {"10.99.11.1", "192.0.2.7", false},      // leaves where its address is
      {"192.168.1.5", "198.51.100.7", false},  // the same on the other uplink
      {"192.168.1.5", "192.0.2.7", true},      // its route moved to eth1
      {"192.168.1.5", "203.0.113.7", true},    // no route at all
      {"192.168.1.99", "198.51.100.7", true},  // its address went
      {"10.1.1.1", "192.0.2.7", false},        // an address not seen: nothing tells
      {"", "192.0.2.7", false},                // no connection
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::NetworkPath::moved(c.local, c.remote), c.moved) << c.local << " " << c.remote;
  }
  // Notes a path that the table above already found moved, so the connection is not kept. The
  // second note replaces this one under the same key, and its path still holds.
  core::NetworkPath::noteConnection(core::NetworkPath::kPushConnection, "192.168.1.5", "192.0.2.7");
  EXPECT_FALSE(core::NetworkPath::connectionKept(core::NetworkPath::kPushConnection));
  core::NetworkPath::noteConnection(core::NetworkPath::kPushConnection, "10.99.11.1", "192.0.2.7");
  EXPECT_TRUE(core::NetworkPath::connectionKept(core::NetworkPath::kPushConnection));
  core::NetworkPath::forgetConnection(core::NetworkPath::kPushConnection);
  // None noted: nothing to keep.
  EXPECT_FALSE(core::NetworkPath::connectionKept(core::NetworkPath::kPushConnection));
  EXPECT_EQ(core::NetworkPath::underlayAddresses(), std::vector<std::string>{"10.99.11.1"});
  // Back to no look and no kernel, for the tests that follow in this process.
  core::NetworkGeneration::advance({}, {"192.168.1.99"});
  // The network, the lookup and the gone addresses are state of the whole process. Left in place,
  // they would decide the results of later tests.
  core::NetworkPath::setRouteLookup(nullptr);
  core::NetworkPath::setNetwork(NetworkSnapshot());
}

}  // namespace
