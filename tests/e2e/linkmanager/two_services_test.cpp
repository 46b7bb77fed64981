// Two real orvane-service processes in namespaces a and b, routed through a middle namespace
// that runs the test controller over HTTPS and a mosquitto broker over TLS. The controller
// answers each device's discovery of the other's overlay address and relays the pushes one
// device sends to the other through the broker: the first packet from a to b's overlay address
// makes a link on demand, and the two services set it up between them.
#include <algorithm>
#include <filesystem>

#include "runtime/core_utils.h"
#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

class TwoServicesTest : public TwoServicesFixture {
 protected:
  // Settings a test adds to both services' configuration, before it starts them.
  void moreSections(Json::Value& sections) const override {
    for (const std::string& name : extraSections_.getMemberNames()) {
      for (const std::string& key : extraSections_[name].getMemberNames()) {
        sections[name][key] = extraSections_[name][key];
      }
    }
  }
  Json::Value extraSections_{Json::objectValue};

  // The device id the controller gave the service of `side`.
  std::string deviceOf(const Side& side) {
    const Json::Value state = controller_->state();
    for (const std::string& id : state["devices"].getMemberNames()) {
      if (state["devices"][id]["userId"].asString() == side.user) return id;
    }
    return "";
  }

  // Publishes a push message on a topic of the broker, as the controller does.
  void publishOn(const std::string& topic, const Json::Value& message) {
    const TestCa& ca = controller_->ca();
    std::string text = message.toStyledString();
    std::string out;
    ASSERT_EQ(net_->middle().run(
                  {"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(kBrokerPort),
                   "--cafile", ca.caCert, "--cert", ca.clientCert, "--key", ca.clientKey, "-q", "1",
                   "-t", topic, "-m", text},
                  &out, 30s),
              0)
        << out;
  }

  // The discovery requests the controller got, as the overlay addresses asked for, from the
  // `from`-th request on.
  std::vector<std::string> discoveredSince(std::size_t from) {
    std::vector<std::string> out;
    const Json::Value all = controller_->requests();
    for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(from); i < all.size(); ++i) {
      const std::string path = all[i]["path"].asString();
      const std::size_t at = path.find("/ips/ipv4/");
      if (path.find("/device-access") != std::string::npos && at != std::string::npos) {
        out.push_back(path.substr(at + 10));
      }
    }
    return out;
  }
};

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
        return linkKind(sides_[0], sides_[1]) == "direct" &&
               linkKind(sides_[1], sides_[0]) == "direct";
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
  // The LinkUp event's own lines (up to the next event) name b and say the link is direct.
  const std::size_t up = history.find("Event: LinkUp ");
  const std::string block =
      up == std::string::npos ? "" : history.substr(up, history.find("Event:", up + 1) - up);
  EXPECT_NE(block.find("100.64.2.2"), std::string::npos) << history;
  EXPECT_NE(block.find("100.64.2.2    direct "), std::string::npos) << "not direct: " << block;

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
  EXPECT_EQ(linkKind(sides_[0], sides_[1]), "direct") << logs();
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

// UDP dropped between a and b for 15 s under a direct link (with a TCP relay at hand): the
// traffic moves to the TCP link and keeps flowing, and once UDP passes again it returns to a
// direct link, without the link ever going down on the way.
TEST_F(TwoServicesTest, UdpLostForAWhileKeepsTrafficFlowing) {
  useRelay("tcp");
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  // Both sides direct, pinging all the while; the kinds as a text for messages.
  auto bothDirect = [&](std::chrono::seconds bound) {
    return waitFor(
        [&] {
          ping(1, &out);
          return currentKind(sides_[0], sides_[1]) == "direct" &&
                 currentKind(sides_[1], sides_[0]) == "direct";
        },
        bound);
  };
  auto kinds = [&] {
    return currentKind(sides_[0], sides_[1]) + " / " + currentKind(sides_[1], sides_[0]);
  };
  // Direct first, on both sides, whichever kind came up first.
  ASSERT_TRUE(bothDirect(60s)) << kinds() << logs();

  dropUdpBetweenEnds();
  const auto until = std::chrono::steady_clock::now() + 15s;
  EXPECT_TRUE(waitFor(
      [&] {
        ping(1, &out);
        return currentKind(sides_[0], sides_[1]).find("TCP") != std::string::npos;
      },
      30s))
      << "the traffic did not move to TCP: " << currentKind(sides_[0], sides_[1]) << logs();
  EXPECT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 30s))
      << "no traffic without UDP: " << out << logs();
  while (std::chrono::steady_clock::now() < until) ping(1, &out);
  EXPECT_EQ(ping(3, &out), 0) << "no traffic without UDP: " << out << logs();

  allowUdpBetweenEnds();
  // a made the link again beside the TCP one; the new one runs direct and took over.
  EXPECT_TRUE(bothDirect(120s)) << "not back to P2P: " << kinds() << logs();
  EXPECT_EQ(ping(3, &out), 0) << "no traffic once UDP is back: " << out << logs();
  // The traffic never waited for a's link to go down and come up again. (b may see a link that
  // a made to try UDP and gave up go down: it is not the one that carries the traffic.)
  EXPECT_EQ(output(sides_[0]).find("Link to " + sides_[1].ipv4 + " ("), std::string::npos)
      << "a saw its link go down" << logs();
}

// A network whose policy asks for an antivirus agent, on a live link, with the real posture
// facts of the machine: while no agent runs a blocks the link; a process with an agent's name
// (found in /proc as the real agent would be) makes the fact true and the same link passes
// again; when it stops the link is blocked again; once the controller lifts the requirement
// the link passes for good. Each change of the fact is reported to the controller
// (LinkManager 401, Server 205). This is the only test that starts such a process: every
// other one sees a machine without an agent.
TEST_F(TwoServicesTest, APolicyTheDeviceFailsBlocksTheLinkUntilItIsLifted) {
  // Policy passes and posture reads on LinkManager's timer, shortened from 60 s.
  extraSections_["LinkManager"]["TimerInterval"] = 3;
  Json::Value discovery = controller_->state()["discovery"];
  discovery[sides_[1].ipv4]["answer"]["v2lan"]["policy"]["sourceContext"]["antivirus"]
           ["antivirusId"] = "any";
  Json::Value state(Json::objectValue);
  state["discovery"] = discovery;
  controller_->setState(state);
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  // The first packet asks for the link; the first policy pass on it blocks it.
  ping(1, &out);
  const std::string blocked = "Link to " + sides_[1].ipv4 + " blocked by policy";
  const std::string unblocked = "Link to " + sides_[1].ipv4 + " unblocked by policy";
  const auto count = [&](const std::string& line) {
    const std::string text = output(sides_[0]);
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++n;
    return n;
  };
  // a's posture reports to the controller, oldest first: whether each named an agent.
  const auto reports = [&] {
    std::vector<bool> withAgent;
    for (const Json::Value& r : controller_->requests()) {
      const std::string body = r["body"].asString();
      if (r["path"].asString().find("/device-pns") != std::string::npos &&
          body.find(deviceOf(sides_[0])) != std::string::npos &&
          body.find("diskEncryption") != std::string::npos) {
        withAgent.push_back(body.find("antivirus") != std::string::npos);
      }
    }
    return withAgent;
  };
  ASSERT_TRUE(waitFor([&] { return count(blocked) == 1; }, 60s)) << logs();
  EXPECT_NE(ping(3, &out), 0) << "traffic crossed a blocked link: " << out << logs();
  ASSERT_FALSE(reports().empty()) << "no posture report at login" << logs();
  EXPECT_FALSE(reports().front()) << "an agent reported at login" << logs();

  // An agent starts: the fact changes, is reported, and the link passes.
  testsupport::TempDir agentDir;
  const std::string agent = agentDir.file("wdavdaemon");
  std::filesystem::copy_file("/bin/sleep", agent);
  auto agentProcess = std::make_unique<ChildProcess>(std::vector<std::string>{agent, "600"});
  EXPECT_TRUE(waitFor([&] { return count(unblocked) == 1; }, 60s)) << logs();
  EXPECT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 30s)) << out << logs();
  EXPECT_TRUE(waitFor([&] { return !reports().empty() && reports().back(); }, 30s))
      << "the agent was not reported" << logs();

  // It stops: blocked again, and reported without it.
  agentProcess->stop();
  agentProcess.reset();
  EXPECT_TRUE(waitFor([&] { return count(blocked) == 2; }, 60s)) << logs();
  EXPECT_TRUE(waitFor([&] { return !reports().back(); }, 30s))
      << "the agent's end was not reported" << logs();
  EXPECT_NE(ping(3, &out), 0) << "traffic crossed a blocked link: " << out << logs();

  // The controller lifts the requirement and tells a's network.
  discovery[sides_[1].ipv4]["answer"]["v2lan"].removeMember("policy");
  state["discovery"] = discovery;
  controller_->setState(state);
  Json::Value invalidate(Json::objectValue);
  invalidate["contextType"] = "v2lans";
  invalidate["messageType"] = "V2lanInvalidateMsg";
  invalidate["v2lanId"] = kV2lanId;
  // On the network's topic: a network's change on the device topic is not taken.
  ASSERT_NO_FATAL_FAILURE(publishOn(std::string("v2lans/") + kV2lanId, invalidate));
  EXPECT_TRUE(waitFor([&] { return count(unblocked) == 2; }, 60s)) << logs();
  EXPECT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 30s)) << out << logs();
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
  // It was the same link all along: it came up once.
  const std::string up = "Link to " + sides_[1].ipv4 + " is up";
  EXPECT_EQ(count(up), 1) << logs();
}

// a's recent connections survive a restart of its service: the peers it had links to are
// asked for again at login, least recent first, without any traffic asking for them.
TEST_F(TwoServicesTest, RecentConnectionsAreAskedForAgainAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  Side& a = sides_[0];
  const std::string file = a.fixture->file("lru_connections.json");
  ASSERT_TRUE(
      waitFor([&] { return readFile(file).find(sides_[1].ipv4) != std::string::npos; }, 30s))
      << readFile(file) << logs();

  a.process->signal(SIGTERM);
  ASSERT_NE(a.process->wait(30s), -1) << "service a did not stop";
  // Two more peers, less recent than b, as an earlier run would have left them: the file is
  // the service's own integrity-protected state file, written here with the same writer.
  ::setenv("ORVANE_FOLDER_PATH", (a.fixture->dir() + "/").c_str(), 1);
  Json::Value recent;
  ASSERT_TRUE(core::CoreUtils::jsonFromDisk("lru_connections.json", recent)) << readFile(file);
  ASSERT_EQ(recent.size(), 1u) << recent;
  EXPECT_EQ(recent[0]["LinkRemoteIpv4"].asString(), sides_[1].ipv4);
  for (const char* older : {"100.64.3.7", "100.64.3.8"}) {
    Json::Value entry = recent[0];
    entry["LinkRemoteIpv4"] = older;
    entry["LinkRemoteIpv6"] = "";
    recent.append(entry);
  }
  ASSERT_TRUE(core::CoreUtils::jsonToDisk("lru_connections.json", recent));
  ::unsetenv("ORVANE_FOLDER_PATH");

  const std::size_t before = controller_->requests().size();
  ASSERT_NO_FATAL_FAILURE(restart(a));
  // All three are asked for (the two unknown ones are refused); b's link comes up again.
  ASSERT_TRUE(waitFor(
      [&] {
        const auto asked = discoveredSince(before);
        return std::count(asked.begin(), asked.end(), sides_[1].ipv4) >= 1 &&
               std::count(asked.begin(), asked.end(), "100.64.3.7") >= 1 &&
               std::count(asked.begin(), asked.end(), "100.64.3.8") >= 1;
      },
      90s))
      << logs();
  // In the order of the list, least recent first, as a's LinkManager took the requests (the
  // controller may see them in another order: the Server module sends with two workers).
  const std::string log = readFile(a.fixture->file("logs/orvane.log"));
  const std::string mark = "handleCreateLinkRequest ";
  std::vector<std::string> order;
  for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const std::size_t start = at + mark.size();
    order.push_back(log.substr(start, log.find(' ', start) - start));
  }
  // b, whose link to a went down with a, may make it again from its side before a takes its
  // list: then a has no request of its own to make for b, and asks only for the other two.
  ASSERT_GE(order.size(), 2u) << log;
  const std::vector<std::string> lastTwo(order.end() - 2, order.end());
  const bool withB =
      order.size() >= 3 && std::vector<std::string>(order.end() - 3, order.end()) ==
                               std::vector<std::string>{"100.64.3.8", "100.64.3.7", sides_[1].ipv4};
  const std::vector<std::string> others{"100.64.3.8", "100.64.3.7"};
  EXPECT_TRUE(withB || lastTwo == others) << log;
  EXPECT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 60s)) << out << logs();
}

// With forceRelay in the network's settings, the link goes through the relay (coturn in the
// middle namespace) although a and b reach each other directly.
TEST_F(TwoServicesTest, ForceRelayTakesTheLinkThroughTheRelay) {
  useRelay("udp");
  forceRelay();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string kind;
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenLinkKind(120s, &kind));
  EXPECT_EQ(kind, "relayed through " + controllerAddress_) << logs();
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
