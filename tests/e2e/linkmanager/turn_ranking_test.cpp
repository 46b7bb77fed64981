// TURN relay ranking between two real services: the controller offers three relays (one that
// refuses the services' credentials, one behind a 1 Mbit/s link, one behind 10 Mbit/s), each
// service tests them through its engine on schedule, reports the results, stores the fastest
// in "server.json", and the link it then makes to the other service goes through that relay.
#include <algorithm>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

constexpr int kTestIntervalSeconds = 30;  // LinkManager.TurnSpeedTestTimerInterval, shortened
constexpr const char* kFastId = "relay-fast";
constexpr const char* kSlowId = "relay-slow";
constexpr const char* kRefusingId = "relay-refusing";

// A relay in a namespace of its own behind the middle, on 192.168.<subnet>.1, its link to the
// middle held to `rate` both ways. The throughput test sends its messages in one burst: on an
// unpaced link the burst overflows the receiving sockets' default buffers (the engine's and
// coturn's) and counts as errors; a paced link delivers it whole, so the figures measure the
// link's speed. The queue is deep enough to drop nothing.
struct ShapedRelay {
  ShapedRelay(const RoutedNamespaces& net, const std::string& name, int subnet,
              const std::string& rate) {
    const std::string prefix = "192.168." + std::to_string(subnet);
    const std::string middleDevice = "trk" + name + "m";
    const std::string relayDevice = "trk" + name + "0";
    ns = std::make_unique<NetNs>("trk" + name);
    link = std::make_unique<testsupport::VethPair>(net.middle(), middleDevice, prefix + ".254/24",
                                                   *ns, relayDevice, prefix + ".1/24");
    ns->check({NetNs::ipTool(), "route", "add", "default", "via", prefix + ".254"});
    const std::pair<const NetNs*, std::string> ends[] = {{&net.middle(), middleDevice},
                                                         {ns.get(), relayDevice}};
    for (const auto& end : ends) {
      end.first->check({"/usr/sbin/tc", "qdisc", "add", "dev", end.second, "root", "tbf", "rate",
                        rate, "burst", "16kb", "limit", "2mb"});
    }
    testsupport::Coturn::Options options;
    options.listenAddress = prefix + ".1";
    options.netns = ns.get();
    options.verbose = true;
    turn = std::make_unique<testsupport::Coturn>(options);
  }
  ~ShapedRelay() {
    // Nothing may run in the namespace when it goes.
    turn.reset();
    link.reset();
  }

  std::unique_ptr<NetNs> ns;
  std::unique_ptr<testsupport::VethPair> link;
  std::unique_ptr<testsupport::Coturn> turn;
};

class TurnRankingTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("trk", 81, 82); }

  // The relay tests run again after testInterval_. Core's statistics poll every 30 s rather
  // than the fixture's 1 s, so that a relayed link still being set up on a loaded machine is
  // not closed by three polls that find it offline.
  void moreSections(Json::Value& sections) const override {
    sections["LinkManager"]["TurnSpeedTestTimerInterval"] = testInterval_;
    sections["Core"]["TimerInterval"] = 30;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoServicesFixture::SetUp());
    fast_ = std::make_unique<ShapedRelay>(*net_, "f", 84, "10mbit");
    slow_ = std::make_unique<ShapedRelay>(*net_, "s", 83, "1mbit");
    fastRelay_ = fast_->turn.get();
    slowRelay_ = slow_->turn.get();
  }

  void TearDown() override {
    // The relays' namespaces go before the fixture's.
    fastRelay_ = slowRelay_ = nullptr;
    fast_.reset();
    slow_.reset();
    TwoServicesFixture::TearDown();
  }

  static Json::Value relayServer(const testsupport::Coturn& relay, const std::string& password) {
    Json::Value server(Json::objectValue);
    server["host"] = relay.address();
    server["cred"]["user"] = relay.options().user;
    server["cred"]["token"] = password;
    server["isSecure"] = false;
    server["transport"] = "udp";
    return server;
  }

  static Json::Value relayRoutes(const std::string& id, const testsupport::Coturn& relay) {
    Json::Value routes(Json::objectValue);
    routes["stunServers"] = Json::Value(Json::arrayValue);
    routes["turnServers"].append(relayServer(relay, relay.options().password));
    routes["turnServerId"] = id;
    routes["override"] = false;
    return routes;
  }

  // The controller offers the three relays for testing, slowest of the good ones first so
  // that the fast one must win on its figures. A discovery asked with a relay id gets that
  // relay as its route; one without gets the slow relay. Every network forces the relay.
  void offerRelays() {
    Json::Value offer(Json::arrayValue);
    const std::pair<const char*, Json::Value> entries[] = {
        {kRefusingId, relayServer(*fastRelay_, "not-the-password")},
        {kSlowId, relayServer(*slowRelay_, slowRelay_->options().password)},
        {kFastId, relayServer(*fastRelay_, fastRelay_->options().password)},
    };
    for (const auto& entry : entries) {
      Json::Value relay(Json::objectValue);
      relay["turnServerId"] = entry.first;
      relay["turnServers"].append(entry.second);
      offer.append(relay);
    }
    Json::Value discovery = controller_->state()["discovery"];
    for (const std::string& address : discovery.getMemberNames()) {
      discovery[address]["answer"]["v2lan"]["settings"]["forceRelay"] = true;
      discovery[address]["answer"]["routes"] = relayRoutes(kSlowId, *slowRelay_);
    }
    Json::Value state(Json::objectValue);
    state["turn_routes"] = offer;
    state["relay_routes"][kFastId] = relayRoutes(kFastId, *fastRelay_);
    state["relay_routes"][kSlowId] = relayRoutes(kSlowId, *slowRelay_);
    state["discovery"] = discovery;
    controller_->setState(state);
  }

  std::string storedChoice(const Side& side) const {
    return readFile(side.fixture->file("server.json"));
  }

  // Offers the relays, starts both services and waits until each has stored the fast relay
  // as its choice. On a starved machine the first rounds may end without storing it; the wait
  // allows several rounds (one every kTestIntervalSeconds).
  void startBothAndWaitForTheirChoice() {
    offerRelays();
    ASSERT_NO_FATAL_FAILURE(startBoth());
    const std::string chosen = std::string("\"bestTurnServerId\":\"") + kFastId + "\"";
    for (const Side& side : sides_) {
      ASSERT_TRUE(
          waitFor([&] { return storedChoice(side).find(chosen) != std::string::npos; }, 240s))
          << side.name << " server.json: " << storedChoice(side) << logs() << relayLogs();
    }
  }

  // The result reports (POST .../events/turnperfdata) the controller took from `user`.
  std::vector<Json::Value> reportsOf(const std::string& user) {
    const Json::Value state = controller_->state();
    std::vector<Json::Value> reports;
    for (const Json::Value& event : state["events"]) {
      if (event["type"].asString() != "turnperfdata") continue;
      if (state["devices"][event["deviceUuid"].asString()]["userId"].asString() != user) continue;
      reports.push_back(event["body"]);
    }
    return reports;
  }

  // Relay-list requests (GET .../routes of manage-routes) the devices sent, from `user`'s
  // device only when `user` is given.
  int relayListRequests(const std::string& user = "") {
    std::string device;
    const Json::Value state = controller_->state();
    for (const std::string& id : state["devices"].getMemberNames()) {
      if (state["devices"][id]["userId"].asString() == user) device = id;
    }
    int count = 0;
    for (const Json::Value& r : controller_->requestsTo("/manage-routes")) {
      const bool fromUser = user.empty() || r["path"].asString().find(device) != std::string::npos;
      count += r["method"].asString() == "GET" && fromUser ? 1 : 0;
    }
    return count;
  }

  // Stops the service of `side` and starts it again in the same state folder.

  std::string relayLogs() const {
    return "\n---- fast relay log:\n" + fastRelay_->log() + "\n---- slow relay log:\n" +
           slowRelay_->log();
  }

  int testInterval_ = kTestIntervalSeconds;
  std::unique_ptr<ShapedRelay> fast_;
  std::unique_ptr<ShapedRelay> slow_;
  testsupport::Coturn* fastRelay_ = nullptr;
  testsupport::Coturn* slowRelay_ = nullptr;
};

TEST_F(TurnRankingTest, TheFasterRelayIsChosenAndCarriesNewLinks) {
  // Each service tests the three relays once its tunnel is up and keeps the fast one.
  ASSERT_NO_FATAL_FAILURE(startBothAndWaitForTheirChoice());

  // The report to the controller: one result per relay in the controller's order; the
  // refusing relay failed with the engine's reason; both others measured, the slow one
  // slower; only the fast one selected.
  for (const Side& side : sides_) {
    SCOPED_TRACE(side.name);
    ASSERT_TRUE(waitFor([&] { return !reportsOf(side.user).empty(); }, 30s)) << eventTypes();
    const Json::Value report = reportsOf(side.user).front();
    ASSERT_TRUE(report.isArray() && report.size() == 3u) << report.toStyledString();
    EXPECT_EQ(report[0]["relayId"].asString(), kRefusingId);
    EXPECT_EQ(report[1]["relayId"].asString(), kSlowId);
    EXPECT_EQ(report[2]["relayId"].asString(), kFastId);
    EXPECT_FALSE(report[0]["reason"].asString().empty()) << report.toStyledString();
    EXPECT_FALSE(report[0].isMember("throughput")) << report.toStyledString();
    for (const Json::Value& measured : {report[1], report[2]}) {
      EXPECT_FALSE(measured.isMember("reason")) << report.toStyledString();
      EXPECT_LE(measured["throughput"]["numberOfErrors"].asUInt(), 10u) << report.toStyledString();
    }
    EXPECT_GT(report[1]["throughput"]["netTimeMs"].asUInt64(),
              report[2]["throughput"]["netTimeMs"].asUInt64())
        << report.toStyledString();
    EXPECT_FALSE(report[0]["is_selected"].asBool());
    EXPECT_FALSE(report[1]["is_selected"].asBool());
    EXPECT_TRUE(report[2]["is_selected"].asBool());
    EXPECT_EQ(report[2]["relayIp"].asString(), fastRelay_->options().listenAddress);
    std::cout << side.name << " relay test figures: " << report.toStyledString();
  }

  // The same results are in a's connection history, as orvane-cli shows them.
  std::string table;
  EXPECT_EQ(cli(sides_[0], "--turntest", &table), 0) << table;
  const auto rowOf = [&table](const std::string& id) {
    const std::size_t at = table.find(id);
    return at == std::string::npos ? std::string() : table.substr(at, table.find('\n', at) - at);
  };
  EXPECT_NE(rowOf(kFastId).find("YES"), std::string::npos) << table;
  EXPECT_NE(rowOf(kRefusingId).find("Failed"), std::string::npos) << table;
  EXPECT_EQ(rowOf(kSlowId).find("YES"), std::string::npos) << table;

  // A new link from a to b asks the controller with the chosen relay and goes through it.
  std::string kind;
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenLinkKind(120s, &kind));
  EXPECT_EQ(kind, "relayed through " + fastRelay_->options().listenAddress)
      << logs() << relayLogs();
  bool askedWithChoice = false;
  for (const Json::Value& r : controller_->requestsTo("/device-access")) {
    if (r["path"].asString().find("/ips/ipv4/" + sides_[1].ipv4) == std::string::npos) continue;
    for (const Json::Value& param : r["params"]) {
      askedWithChoice = askedWithChoice ||
                        (param[0].asString() == "turnServerId" && param[1].asString() == kFastId);
    }
  }
  EXPECT_TRUE(askedWithChoice) << logs();

  // The schedule runs the tests again after the shortened spacing; the same choice leaves
  // the link where it is.
  const int firstRuns = relayListRequests();
  EXPECT_TRUE(waitFor([&] { return relayListRequests() >= firstRuns + 2; },
                      std::chrono::seconds(3 * testInterval_)))
      << "relay-list requests: " << relayListRequests() << logs();
  EXPECT_TRUE(waitFor([&] { return reportsOf(sides_[0].user).size() >= 2u; }, 60s))
      << eventTypes() << logs();
  std::string out;
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
  EXPECT_EQ(linkKind(sides_[0], sides_[1]),
            "relayed through " + fastRelay_->options().listenAddress)
      << logs();
}

// The choice is stored: a service started again within the spacing takes it over without
// testing the relays again, and its new link goes through the chosen relay at once.
TEST_F(TurnRankingTest, TheStoredChoiceOutlivesARestart) {
  testInterval_ = 3600;
  ASSERT_NO_FATAL_FAILURE(startBothAndWaitForTheirChoice());
  const std::string storedBefore = storedChoice(sides_[0]);
  const int runsOfA = relayListRequests(sides_[0].user);
  EXPECT_EQ(runsOfA, 1);

  ASSERT_NO_FATAL_FAILURE(restart(sides_[0]));
  // Traffic waits until the restarted service has its tunnel and push connection again: a
  // packet sent while the push connection is still being made starts a link that is set up
  // twice, and its first push then carries no candidates.
  std::string addresses;
  ASSERT_TRUE(waitFor(
      [&] {
        return sides_[0].ns->run({NetNs::ipTool(), "-o", "addr", "show", "dev", kTunnel},
                                 &addresses) == 0 &&
               addresses.find(sides_[0].ipv4 + "/10") != std::string::npos &&
               subscribedDevices() >= 3;
      },
      60s))
      << addresses << logs();
  std::string kind;
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenLinkKind(120s, &kind));
  EXPECT_EQ(kind, "relayed through " + fastRelay_->options().listenAddress)
      << logs() << relayLogs();
  EXPECT_EQ(relayListRequests(sides_[0].user), runsOfA) << "the restarted service tested again";
  // The stored choice and its time stay as they were.
  EXPECT_EQ(storedChoice(sides_[0]), storedBefore);
}

}  // namespace
}  // namespace orvane::test
