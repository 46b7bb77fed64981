// Two real orvane-service processes in namespaces a and b, routed through a middle namespace
// that runs the test controller over HTTPS and a mosquitto broker over TLS. The controller
// answers each device's discovery of the other's overlay address and relays the pushes one
// device sends to the other through the broker: the first packet from a to b's overlay address
// makes a link on demand, and the two services set it up between them.
#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

class TwoServicesTest : public TwoServicesFixture {};

TEST_F(TwoServicesTest, PingMakesALinkOnDemand) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  // The first packets wait for the link; some may be lost while it is made.
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  // The link carries traffic from now on.
  EXPECT_EQ(ping(3, &out), 0) << out << logs();

  // It is a direct link, set up by the two services through the controller and the broker:
  // each side discovered the other's overlay address and each sent the other its link data.
  EXPECT_TRUE(waitFor(
      [&] {
        return linkKind(sides_[0], sides_[1]) == "P2P" && linkKind(sides_[1], sides_[0]) == "P2P";
      },
      30s))
      << linkKind(sides_[0], sides_[1]) << " / " << linkKind(sides_[1], sides_[0]) << logs();
  for (const Side& side : sides_) {
    const Side& peer = &side == &sides_[0] ? sides_[1] : sides_[0];
    bool discovered = false;
    for (const auto& r : controller_->requestsTo("/device-access")) {
      discovered =
          discovered || r["path"].asString().find("/ips/ipv4/" + peer.ipv4) != std::string::npos;
    }
    EXPECT_TRUE(discovered) << side.name << " did not discover " << peer.ipv4 << logs();
    EXPECT_GE(pushesBetween(side.user, peer.user), 1) << side.name << logs();
  }
  EXPECT_EQ(controller_->state()["relay_errors"].size(), 0u) << logs();

  // Bulk TCP traffic crosses it: iperf3 from a to b's overlay address. The client is tried
  // again until the one-off server listens.
  auto server = net_->b().start({"/usr/bin/iperf3", "-s", "-1", "-B", sides_[1].ipv4});
  std::string iperf;
  EXPECT_TRUE(waitFor(
      [&] {
        return net_->a().run({"/usr/bin/iperf3", "-c", sides_[1].ipv4, "-t", "2"}, &iperf, 40s) ==
               0;
      },
      60s))
      << iperf << logs();
  EXPECT_NE(iperf.find("receiver"), std::string::npos) << iperf;
  server->stop();

  // The local API shows the link to orvane-cli: among the connections, and in the history
  // as its discovery and its coming up.
  std::string connections;
  EXPECT_TRUE(waitFor(
      [&] {
        return cli(sides_[0], "--connections", &connections) == 0 &&
               connections.find("\noffice") != std::string::npos &&
               connections.find("100.64.2.2") != std::string::npos;
      },
      30s))
      << connections << logs();
  std::string history;
  EXPECT_TRUE(waitFor(
      [&] {
        return cli(sides_[0], "--history", &history) == 0 &&
               history.find("Event: Discovery") != std::string::npos &&
               history.find("Event: LinkUp ") != std::string::npos;
      },
      30s))
      << history << logs();
  // The LinkUp event's own lines (up to the next event) name b and say P2P.
  const std::size_t up = history.find("Event: LinkUp ");
  const std::string block =
      up == std::string::npos ? "" : history.substr(up, history.find("Event:", up + 1) - up);
  EXPECT_NE(block.find("100.64.2.2"), std::string::npos) << history;
  EXPECT_NE(block.find("YES"), std::string::npos) << "not P2P: " << block;

  // Both sides tell the controller that the link is up.
  EXPECT_TRUE(waitFor([&] { return eventsOfType("linkconnection") >= 2; }, 30s))
      << eventTypes() << logs();
}

// The controller out of reach for 20 s (every connection to it closed unanswered): the link
// keeps carrying traffic, and the services go on once it is back.
TEST_F(TwoServicesTest, TheLinkOutlivesAControllerOutage) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  Json::Value down(Json::objectValue);
  down["pathRegex"] = "/.*";
  down["action"] = "close";
  const std::size_t atStart = controller_->requests().size();
  controller_->script(down);
  const auto until = std::chrono::steady_clock::now() + 20s;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(ping(2, &out), 0) << "round " << rounds << ": " << out << logs();
    ++rounds;
  }
  const std::size_t before = controller_->requests().size();
  EXPECT_GT(before, atStart) << "the services did not try the controller during the outage";
  controller_->unscript();
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
  // The services talk to the controller again.
  EXPECT_TRUE(waitFor([&] { return controller_->requests().size() > before + 2; }, 60s)) << logs();
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
  EXPECT_EQ(linkKind(sides_[0], sides_[1]), "P2P") << logs();
  // The link stayed up all along: it came up once.
  const std::string text = output(sides_[0]);
  EXPECT_EQ(text.find("Link to 100.64.2.2 is up", text.find("Link to 100.64.2.2 is up") + 1),
            std::string::npos)
      << logs();
}

// With UDP dropped between a and b, the link comes up over TCP through the relay (ATCP) and
// carries the pings.
TEST_F(TwoServicesTest, WithoutUdpTheLinkComesUpOverTcp) {
  dropUdpBetweenEnds();
  useRelay("tcp");
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string kind;
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenLinkKind(120s, &kind));
  EXPECT_NE(kind.find("TCP"), std::string::npos) << kind << logs();
  EXPECT_TRUE(waitFor(
      [&] { return turn_->log().find("ALLOCATE processed, success") != std::string::npos; }, 30s))
      << turn_->log() << logs();
}

// UDP dropped between a and b for 15 s under a working link (with a TCP relay at hand):
// traffic keeps flowing, and still flows once UDP passes again.
TEST_F(TwoServicesTest, UdpLostForAWhileKeepsTrafficFlowing) {
  useRelay("tcp");
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  dropUdpBetweenEnds();
  const auto until = std::chrono::steady_clock::now() + 15s;
  EXPECT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 30s))
      << "no traffic without UDP: " << out << logs();
  while (std::chrono::steady_clock::now() < until) ping(1, &out);
  EXPECT_EQ(ping(3, &out), 0) << "no traffic without UDP: " << out << logs();
  allowUdpBetweenEnds();
  EXPECT_TRUE(waitFor([&] { return ping(3, &out) == 0; }, 60s))
      << "no traffic once UDP is back: " << out << logs();
}

// With forceRelay in the network's settings, the link goes through the relay (coturn in the
// middle namespace) although a and b reach each other directly.
TEST_F(TwoServicesTest, ForceRelayTakesTheLinkThroughTheRelay) {
  useRelay("udp");
  Json::Value discovery = controller_->state()["discovery"];
  for (const std::string& address : discovery.getMemberNames()) {
    discovery[address]["answer"]["v2lan"]["settings"]["forceRelay"] = true;
  }
  Json::Value state(Json::objectValue);
  state["discovery"] = discovery;
  controller_->setState(state);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string kind;
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenLinkKind(120s, &kind));
  EXPECT_EQ(kind, "relay " + controllerAddress_) << logs();
  EXPECT_TRUE(waitFor(
      [&] { return turn_->log().find("ALLOCATE processed, success") != std::string::npos; }, 30s))
      << turn_->log() << logs();
}

// A refused discovery answers the waiting packets with the ICMP code of the refusal. Each
// case asks for an overlay address of its own, so no refusal comes from another's cache.
TEST_F(TwoServicesTest, RefusedDiscoveryAnswersPingWithTheRefusalsIcmpCode) {
  struct Case {
    const char* address;
    int status;
    const char* policyId;  // nullptr: no error object
    const char* expected;
  };
  const Case cases[] = {
      {"100.64.3.1", 200, "nov2lan", "Source Route Failed"},
      {"100.64.3.2", 200, "byrule", "Destination Port Unreachable"},
      {"100.64.3.3", 200, "unavailable", "Destination Host Unreachable"},
      {"100.64.3.4", 200, "bycontext", "Destination Host Prohibited"},
      {"100.64.3.5", 200, "no-such-reason", "Destination Host Unknown"},
      {"100.64.3.6", 410, nullptr, "Destination Host Unknown"},
  };
  Json::Value discovery = controller_->state()["discovery"];
  for (const Case& c : cases) {
    Json::Value& entry = discovery[c.address];
    entry["status"] = c.status;
    entry["json"] = Json::Value(Json::objectValue);
    if (c.policyId != nullptr) {
      entry["json"]["error"]["policyId"] = c.policyId;
      entry["json"]["error"]["message"] = "refused";
    }
  }
  Json::Value state(Json::objectValue);
  state["discovery"] = discovery;
  controller_->setState(state);
  ASSERT_NO_FATAL_FAILURE(startOne(sides_[0]));
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(waitFor(
        [&] { return ping(1, &out, c.address) != 0 && out.find(c.expected) != std::string::npos; },
        30s))
        << c.address << " (" << (c.policyId ? c.policyId : "status") << " " << c.status
        << "): " << out << logs();
  }
}

}  // namespace
}  // namespace orvane::test
