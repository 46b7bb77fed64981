// Two real orvane-service processes in namespaces a and b, routed through a middle namespace
// that runs the test controller over HTTPS and a mosquitto broker over TLS. The controller
// answers each device's discovery of the other's overlay address and relays the pushes one
// device sends to the other through the broker, so the first packet from a to b's overlay
// address makes a link on demand. Test files derive from TwoServicesFixture.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/coturn.h"
#include "support/engine/routed_namespaces.h"
#include "support/eventually.h"
#include "support/linkmanager/link_manager_harness.h"
#include "support/netns.h"
#include "support/service/service_fixture.h"
#include "support/session/session_setup.h"
#include "support/test_controller.h"

namespace orvane::test {

using testsupport::ChildProcess;
using testsupport::NetNs;
using testsupport::RoutedNamespaces;
using testsupport::ServiceFixture;
using testsupport::TestCa;
using testsupport::TestController;
using namespace std::chrono_literals;

inline constexpr const char* kTunnel = "orvane0";
inline constexpr int kBrokerPort = 8883;  // inside the test's own middle namespace
inline constexpr const char* kV2lanId = "22222222-0000-4000-8000-000000000002";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The wall clock in seconds, as ping -D stamps its lines.
inline double wallSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How many times `text` stands in `in`.
inline int countOccurrences(const std::string& in, const std::string& text) {
  int count = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// Conditions here ask a service or read its files: a look every 200 ms.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  return orvane::test::eventually(condition, timeout, 200ms);
}

// One side: its namespace, login key, user, overlay addresses, folder and process.
struct Side {
  const NetNs* ns = nullptr;
  std::string name;  // "a" or "b"
  std::string loginKey;
  std::string user;
  std::string ipv4;
  std::string ipv6;
  std::unique_ptr<ServiceFixture> fixture;
  std::unique_ptr<ChildProcess> process;
};

class TwoServicesFixture : public ::testing::Test {
 protected:
  using Underlay = RoutedNamespaces::Options::Underlay;

  // The namespaces' tag and subnets: a test file of its own gives other ones.
  virtual RoutedNamespaces::Options networkOptions() const { return namespaces("lme", 71, 72); }

  static RoutedNamespaces::Options namespaces(const std::string& tag, int subnetA, int subnetB) {
    RoutedNamespaces::Options options;
    options.tag = tag;
    options.subnetA = subnetA;
    options.subnetB = subnetB;
    return options;
  }

  // A name for the middle's addresses (controller, broker and relay) that the test makes the
  // ends resolve; empty: the services are given the middle's address itself.
  virtual std::string controllerName() const { return ""; }

  // The controller's host as URLs and server texts write it: its name, or its address
  // ("[address]" for IPv6).
  std::string controllerHost() const {
    if (!controllerName().empty()) return controllerName();
    return controllerAddress_.find(':') == std::string::npos ? controllerAddress_
                                                             : "[" + controllerAddress_ + "]";
  }

  bool underlayHasIpv6() const { return net_->options().underlay != Underlay::Ipv4; }

  void SetUp() override {
    RoutedNamespaces::Options options = networkOptions();
    options.forward = true;
    options.ipv6 = false;
    net_ = std::make_unique<RoutedNamespaces>(options);
    // An IPv6-only underlay reaches the middle at its IPv6 address; the others at its IPv4 one.
    controllerAddress_ =
        options.underlay == Underlay::Ipv6 ? net_->middleAddress6A() : net_->middleAddressA();
    std::vector<std::string> sans;
    if (options.underlay != Underlay::Ipv6) {
      sans = {"IP:" + net_->middleAddressA(), "IP:" + net_->middleAddressB()};
    }
    if (underlayHasIpv6()) {
      sans.push_back("IP:" + net_->middleAddress6A());
      sans.push_back("IP:" + net_->middleAddress6B());
    }
    if (!controllerName().empty()) sans.push_back("DNS:" + controllerName());
    controller_ = std::make_unique<TestController>(net_->middle(), sans,
                                                   underlayHasIpv6() ? "::" : "0.0.0.0");
    startBroker();

    // The key's name holds "monitor": the service starts without its watchdog copy.
    sides_[0] = {&net_->a(), "a", "key-monitor-a", "user-a", "100.64.1.1", "fd00::a1", {}, {}};
    sides_[1] = {&net_->b(), "b", "key-monitor-b", "user-b", "100.64.2.2", "fd00::b2", {}, {}};

    const TestCa& ca = controller_->ca();
    Json::Value state(Json::objectValue);
    for (const Side& side : sides_) {
      state["login_keys"][side.loginKey] = side.user;
      state["users"][side.user]["email"] = side.name + "@example.test";
      Json::Value topology =
          LinkManagerHarness::topology(side.ipv4, {{"172.31.9.0", "172.31.9.255"}});
      topology["vexoIpV6"] = side.ipv6;
      state["user_topologies"][side.user] = topology;
      state["discovery"][side.ipv4]["user"] = side.user;
      state["discovery"][side.ipv4]["answer"] = discoveryAnswer(side);
    }
    state["push_config"]["serverUri"] =
        "ssl://" + controllerHost() + ":" + std::to_string(kBrokerPort);
    state["push_config"]["deviceTopic"] = "dev/{device}";
    state["push_config"]["userTopic"] = "user";
    state["push_config"]["orgTopics"].append("org");
    state["push_cert"]["trustCert"] = TestCa::readFile(ca.caCert);
    state["push_cert"]["cert"] = TestCa::readFile(ca.clientCert);
    state["push_cert"]["privateKeyPksc8"] = TestCa::readFile(ca.clientKey);
    state["push_relay"]["host"] = "127.0.0.1";
    state["push_relay"]["port"] = kBrokerPort;
    state["push_relay"]["cafile"] = ca.caCert;
    state["push_relay"]["cert"] = ca.clientCert;
    state["push_relay"]["key"] = ca.clientKey;
    controller_->setState(state);
  }

  void TearDown() override {
    for (Side& side : sides_) {
      if (!side.process) continue;
      side.process->signal(SIGTERM);
      if (side.process->wait(30s) == -1)
        ADD_FAILURE() << "service " << side.name << " did not stop";
      side.process.reset();
    }
    broker_.reset();
    turn_.reset();
    controller_.reset();
    net_.reset();
  }

  // A device that runs no service, known to the controller's discovery at its own overlay
  // addresses as a device of `user`.
  void knowDevice(const std::string& ipv4, const std::string& ipv6, const std::string& user) {
    Side device;
    device.ipv4 = ipv4;
    device.ipv6 = ipv6;
    Json::Value state(Json::objectValue);
    state["discovery"] = controller_->state()["discovery"];
    state["discovery"][ipv4]["user"] = user;
    state["discovery"][ipv4]["answer"] = discoveryAnswer(device);
    controller_->setState(state);
  }

  static Json::Value discoveryAnswer(const Side& peer) {
    Json::Value a(Json::objectValue);
    a["vexoIp"]["v4"] = peer.ipv4;
    a["vexoIp"]["v6"] = peer.ipv6;
    a["v2lan"]["v2lanId"] = kV2lanId;
    a["v2lan"]["name"] = "office";
    a["v2lan"]["mesh"] = true;
    a["v2lan"]["sameUserBypass"] = false;
    a["v2lan"]["settings"]["keepConnected"] = false;
    a["v2lan"]["settings"]["forceRelay"] = false;
    a["v2lanTopic"] = std::string("v2lans/") + kV2lanId;
    a["routes"]["stunServers"] = Json::Value(Json::arrayValue);
    a["routes"]["turnServers"] = Json::Value(Json::arrayValue);
    a["routes"]["turnServerId"] = "";
    a["routes"]["override"] = false;
    a["address"]["externalIp"]["v4"] = "192.0.2.7";
    a["gatewayIps"] = Json::Value(Json::arrayValue);
    return a;
  }

  void startBroker() {
    const TestCa& ca = controller_->ca();
    const std::string conf = brokerDir_.file("mosquitto.conf");
    std::ofstream out(conf);
    out << "user root\npersistence false\nlog_dest file " << brokerDir_.file("mosquitto.log")
        << "\nlog_type all\nconnection_messages true\n"
        // A flood to one device is delivered whole, not cut at the default 1,000 waiting.
        << "max_queued_messages 20000\n"
        << "allow_anonymous true\n";
    // The TLS settings belong to the listener above them.
    std::vector<std::string> listeners = {"0.0.0.0"};
    if (underlayHasIpv6()) listeners.push_back("::");
    for (const std::string& address : listeners) {
      out << "listener " << kBrokerPort << " " << address << "\n"
          << "cafile " << ca.caCert << "\ncertfile " << ca.serverCert << "\nkeyfile "
          << ca.serverKey << "\ntls_version tlsv1.2\nrequire_certificate true\n";
    }
    out.close();
    ChildProcess::Options options;
    options.logFile = brokerDir_.file("mosquitto.out");
    // The log is appended to at each start: this start has logged its line once the count
    // grows. The broker logs "running" once its listener takes connections.
    const std::size_t started = brokerStarts();
    broker_ = net_->middle().start({"/usr/sbin/mosquitto", "-c", conf}, options);
    ASSERT_TRUE(orvane::test::eventually([&] { return brokerStarts() > started; }, 20s,
                                         orvane::test::kSlowPoll))
        << readFile(brokerDir_.file("mosquitto.out")) << readFile(brokerDir_.file("mosquitto.log"));
  }

  // The broker's starts so far, as its log says ("mosquitto version <v> running").
  std::size_t brokerStarts() const {
    const std::string log = readFile(brokerDir_.file("mosquitto.log"));
    std::size_t count = 0;
    for (std::size_t at = log.find(" running\n"); at != std::string::npos;
         at = log.find(" running\n", at + 1)) {
      ++count;
    }
    return count;
  }

  virtual Json::Value sections(const Side& side) const {
    Json::Value s(Json::objectValue);
    pointAtController(s, *controller_, 5000);
    const std::string base =
        "https://" + controllerHost() + ":" + std::to_string(controller_->port());
    s["ServerConnection"]["ServerAddress"] = base;
    s["ServerConnection"]["ServerEventAddress"] = base;
    s["ServerConnection"]["IpService"] = base + "/ip";
    s["ServerConnection"]["HttpsDnsServer"] = base + "/dns-query";
    s["Core"]["TimerInterval"] = 1;
    s["PushNotification"]["ConnectTimeout"] = 5;
    s["LinkManager"]["Stun"] = Json::Value(Json::arrayValue);
    // Core asks for link statistics every second here: with the default 2 OFFLINE answers
    // allowed, a link still being set up after 3 s on a loaded machine would be ended.
    s["LinkManager"]["LinkStatusRetry"] = 60;
    s["LinkManager"]["ntp"] = "";
    s["Dns"]["ResolverBackend"] = "none";
    s["Logger"]["LogLevel"] = "DEBUG";
    (void)side;
    moreSections(s);
    return s;
  }

  void startService(Side& side) {
    side.fixture = std::make_unique<ServiceFixture>();
    const Json::Value config = sections(side);
    side.fixture->writeConfig(config);
    launch(side);
  }

  // The service of `side` stopped and started again in the same folder.
  void restart(Side& side) {
    side.process->signal(SIGTERM);
    ASSERT_NE(side.process->wait(30s), -1) << "service " << side.name << " did not stop";
    launch(side);
  }

  // What a test file adds to the start of the service of `side` (its environment, say).
  virtual void launchOptions(const Side& side, ChildProcess::Options& options) const {
    (void)side;
    (void)options;
  }

  // Starts the service program of `side` in its folder, output to "out.log".
  void launch(Side& side) {
    ChildProcess::Options options;
    options.workDir = side.fixture->dir();
    options.logFile = side.fixture->file("out.log");
    launchOptions(side, options);
    side.process =
        side.ns->start({ServiceFixture::serviceProgram(), "--loginKey=" + side.loginKey}, options);
  }

  // Waits for the tunnel of `side` to carry its overlay address.
  void waitForTunnel(const Side& side) {
    std::string addresses;
    ASSERT_TRUE(waitFor(
        [&] {
          return side.ns->run({NetNs::ipTool(), "-o", "addr", "show", "dev", kTunnel},
                              &addresses) == 0 &&
                 addresses.find(side.ipv4 + "/10") != std::string::npos;
        },
        60s))
        << "no tunnel on " << side.name << ": " << addresses << logs();
  }

  // The service of `side` started and logged in, with its tunnel up.
  void startOne(Side& side) {
    Json::Value metadata(Json::objectValue);
    metadata["metadata"] = sections(side);
    controller_->setState(metadata);
    startService(side);
    ASSERT_NO_FATAL_FAILURE(waitForTunnel(side));
  }

  // Each end drops UDP to and from the other end; the middle, where the relay listens, stays
  // reachable. allowUdpBetweenEnds() takes the rules away.
  void dropUdpBetweenEnds() const {
    const RoutedNamespaces::Options options = networkOptions();
    struct End {
      const NetNs* ns;
      std::string other;   // the other end's subnet, IPv4
      std::string other6;  // and IPv6
    };
    const End ends[] = {
        {&net_->a(), "192.168." + std::to_string(options.subnetB) + ".1", net_->address6B()},
        {&net_->b(), "192.168." + std::to_string(options.subnetA) + ".1", net_->address6A()}};
    for (const End& end : ends) {
      end.ns->check({"/usr/sbin/nft", "add", "table", "inet", "lme"});
      end.ns->check({"/usr/sbin/nft", "add", "chain", "inet", "lme", "out",
                     "{ type filter hook output priority 0 ; }"});
      end.ns->check({"/usr/sbin/nft", "add", "chain", "inet", "lme", "in",
                     "{ type filter hook input priority 0 ; }"});
      std::vector<std::pair<std::string, std::string>> others = {{"ip", end.other}};
      if (underlayHasIpv6()) others.emplace_back("ip6", end.other6);
      for (const auto& other : others) {
        end.ns->check({"/usr/sbin/nft", "add", "rule", "inet", "lme", "out", other.first, "daddr",
                       other.second, "meta", "l4proto", "udp", "drop"});
        end.ns->check({"/usr/sbin/nft", "add", "rule", "inet", "lme", "in", other.first, "saddr",
                       other.second, "meta", "l4proto", "udp", "drop"});
      }
    }
  }

  void allowUdpBetweenEnds() const {
    for (const NetNs* end : {&net_->a(), &net_->b()}) {
      end->check({"/usr/sbin/nft", "delete", "table", "inet", "lme"});
    }
  }

  // Coturn in the middle namespace, named in every discovery answer as the relay of
  // `transport` ("udp": the relayed UDP link; "tcp": the TCP link).
  void useRelay(const std::string& transport) {
    testsupport::Coturn::Options options;
    options.listenAddress = net_->options().underlay == Underlay::Ipv6 ? net_->middleAddress6A()
                                                                       : net_->middleAddressA();
    // A dual-stack middle relays on both families.
    if (net_->options().underlay == Underlay::DualStack) {
      options.moreAddresses.push_back(net_->middleAddress6A());
    }
    // A client that asks for no family is given an IPv4 relayed address (TURN's default, and
    // all that libnice asks for): a relay reached over IPv6 relays on an IPv4 address of its
    // own, which the IPv6-only ends never reach but through it.
    if (net_->options().underlay == Underlay::Ipv6) {
      options.relayAddress = "198.51.100.254";
      net_->middle().check(
          {NetNs::ipTool(), "addr", "add", options.relayAddress + "/32", "dev", "lo"});
    }
    options.allowTcpRelay = transport == "tcp";
    options.netns = &net_->middle();
    options.verbose = true;  // its log shows the allocations
    turn_ = std::make_unique<testsupport::Coturn>(options);
    Json::Value server(Json::objectValue);
    server["host"] = controllerName().empty()
                         ? turn_->address()
                         : controllerName() + ":" + std::to_string(turn_->options().port);
    server["cred"]["user"] = turn_->options().user;
    server["cred"]["token"] = turn_->options().password;
    server["isSecure"] = false;
    server["transport"] = transport;
    Json::Value discovery = controller_->state()["discovery"];
    for (const std::string& address : discovery.getMemberNames()) {
      discovery[address]["answer"]["routes"]["turnServers"].append(server);
    }
    Json::Value state(Json::objectValue);
    state["discovery"] = discovery;
    controller_->setState(state);
  }

  // The network's links forced through the relays of the discovery answers (useRelay).
  void forceRelay() {
    Json::Value discovery = controller_->state()["discovery"];
    for (const std::string& address : discovery.getMemberNames()) {
      discovery[address]["answer"]["v2lan"]["settings"]["forceRelay"] = true;
    }
    Json::Value state(Json::objectValue);
    state["discovery"] = discovery;
    controller_->setState(state);
  }

  // A ping from a to b every 100 ms in the background, each line stamped with the wall clock
  // (ping -D), for at most `seconds`.
  std::unique_ptr<ChildProcess> startStampedPing(const std::string& file, int seconds) const {
    ChildProcess::Options options;
    options.logFile = file;
    return net_->a().start({"/usr/bin/ping", "-n", "-D", "-O", "-i", "0.1", "-W", "1", "-w",
                            std::to_string(seconds), "-I", sides_[0].ipv4, sides_[1].ipv4},
                           options);
  }

  // The stamp (wall clock, seconds) of the first echo reply that startStampedPing logged at or
  // after `since`; 0 when there is none.
  static double replyAtOrAfter(const std::string& file, double since) {
    std::istringstream lines(readFile(file));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] != '[' || line.find("bytes from") == std::string::npos) continue;
      const double stamp = std::strtod(line.c_str() + 1, nullptr);
      if (stamp >= since) return stamp;
    }
    return 0;
  }

  // Waits at most `timeout` for replyAtOrAfter (`file`, `since`): the stamp, or 0 without one.
  static double waitForReplyAtOrAfter(const std::string& file, double since,
                                      std::chrono::seconds timeout) {
    double reply = 0;
    waitFor(
        [&] {
          reply = replyAtOrAfter(file, since);
          return reply > 0;
        },
        timeout);
    return reply;
  }

  // Both services started and logged in, each with its tunnel up and its push connection made.
  void startBoth() {
    // The controller's configuration replaces the saved one after login: the metadata carries
    // the same sections (they are the same for both but the controller address, reachable
    // from both sides at the middle's address on a's side).
    Json::Value metadata(Json::objectValue);
    metadata["metadata"] = sections(sides_[0]);
    controller_->setState(metadata);
    for (Side& side : sides_) startService(side);
    for (const Side& side : sides_) ASSERT_NO_FATAL_FAILURE(waitForTunnel(side));
    ASSERT_TRUE(waitFor([&] { return subscribedDevices() >= 2; }, 60s))
        << "the services did not both subscribe their device topics" << logs();
  }

  // Subscriptions to device topics as the broker logs them ("<time>: \tdev/<uuid> (QoS 1)").
  int subscribedDevices() const {
    const std::string log = readFile(brokerDir_.file("mosquitto.log"));
    int count = 0;
    for (std::size_t at = log.find("\tdev/"); at != std::string::npos;
         at = log.find("\tdev/", at + 1)) {
      ++count;
    }
    return count;
  }

  // Both services up with a's ping to b passing over an up link; the ping runs on for
  // `seconds` into `pings`.
  void pingingOverUpLink(const std::string& pings, int seconds,
                         std::unique_ptr<ChildProcess>* pinger) {
    ASSERT_NO_FATAL_FAILURE(startBoth());
    *pinger = startStampedPing(pings, seconds);
    ASSERT_GT(waitForReplyAtOrAfter(pings, 0, 90s), 0) << readFile(pings) << logs();
    ASSERT_TRUE(waitFor([&] { return !linkKind(sides_[0], sides_[1]).empty(); }, 30s)) << logs();
    // Some replies over the up link before the change.
    const double now = wallSecondsNow();
    ASSERT_GT(waitForReplyAtOrAfter(pings, now + 1, 10s), 0) << readFile(pings) << logs();
  }

  // ping from a's overlay address to `target` (b's by default): the exit code and the output.
  int ping(int count, std::string* output, const std::string& target = "") const {
    constexpr int kWaitSeconds = 3;
    return net_->a().run(
        {"/usr/bin/ping", "-n", "-c", std::to_string(count), "-W", std::to_string(kWaitSeconds),
         "-I", sides_[0].ipv4, target.empty() ? sides_[1].ipv4 : target},
        output, std::chrono::seconds(count * (kWaitSeconds + 2) + 10));
  }

  // The kind of the link from `side` to `peer` as its "is up" status line says ("direct",
  // "relayed through ...", "relayed over TCP through ..."); empty while there is none.
  std::string linkKind(const Side& side, const Side& peer) const {
    const std::string text = output(side);
    const std::string head = "Link to " + peer.ipv4 + " is up (";
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return "";
    const std::size_t end = text.find(')', at);
    return text.substr(at + head.size(), end == std::string::npos ? end : end - at - head.size());
  }

  // The kind of the link from `side` to `peer` as its service last told: its "is up" line or
  // a later "now runs" line, whichever came last; empty while there is none.
  std::string currentKind(const Side& side, const Side& peer) const {
    const std::string text = output(side);
    const std::string up = "Link to " + peer.ipv4 + " is up (";
    const std::string now = "Link to " + peer.ipv4 + " now runs ";
    const std::size_t atUp = text.rfind(up);
    const std::size_t atNow = text.rfind(now);
    if (atUp == std::string::npos && atNow == std::string::npos) return "";
    if (atNow == std::string::npos || (atUp != std::string::npos && atUp > atNow)) {
      const std::size_t end = text.find(')', atUp);
      return text.substr(atUp + up.size(), end == std::string::npos ? end : end - atUp - up.size());
    }
    const std::size_t end = text.find('\n', atNow);
    return text.substr(atNow + now.size(),
                       end == std::string::npos ? end : end - atNow - now.size());
  }

  // Waits up to `setup` for a's first ping to pass, checks three more, then waits for a's
  // "is up" line for b and gives its link kind (empty when it never came).
  void expectTrafficThenLinkKind(std::chrono::seconds setup, std::string* kind) {
    std::string out;
    ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, setup)) << out << logs();
    EXPECT_EQ(ping(3, &out), 0) << out << logs();
    EXPECT_TRUE(waitFor(
        [&] {
          *kind = linkKind(sides_[0], sides_[1]);
          return !kind->empty();
        },
        30s))
        << logs();
  }

  // orvane-cli with `option` in the namespace of `side`, against that service's local API.
  int cli(const Side& side, const std::string& option, std::string* text) const {
    return cli(side, std::vector<std::string>{option}, text);
  }

  // The same with several arguments and a time bound. The test's configuration names an API
  // key; once the controller's configuration replaces it, the service writes the key file the
  // tool reads: the call waits for that file.
  int cli(const Side& side, const std::vector<std::string>& options, std::string* text,
          std::chrono::seconds timeout = 30s) const {
    const std::string keyFile = side.fixture->file("ui_auth.key");
    if (!waitFor([&] { return std::ifstream(keyFile).good(); }, 30s)) {
      *text = "the service wrote no API key file " + keyFile;
      return -1;
    }
    std::vector<std::string> argv = {"/usr/bin/env", "ORVANE_STATE_DIR=" + side.fixture->dir(),
                                     "ORVANE_UI_PORT=" + std::to_string(side.fixture->uiPort()),
                                     std::string(ORVANE_BINARY_DIR) + "/orvane-cli"};
    argv.insert(argv.end(), options.begin(), options.end());
    return side.ns->run(argv, text, timeout);
  }

  std::string output(const Side& side) const {
    return side.fixture ? readFile(side.fixture->file("out.log")) : std::string();
  }

  // The pushes the controller took from one device for the other.
  int pushesBetween(const std::string& fromUser, const std::string& toUser) {
    const Json::Value state = controller_->state();
    std::string from, to;
    for (const std::string& id : state["devices"].getMemberNames()) {
      if (state["devices"][id]["userId"].asString() == fromUser) from = id;
      if (state["devices"][id]["userId"].asString() == toUser) to = id;
    }
    int count = 0;
    for (const Json::Value& push : state["pushes"]) {
      count += push["from"].asString() == from && push["to"].asString() == to ? 1 : 0;
    }
    return count;
  }

  int eventsOfType(const std::string& type) {
    int count = 0;
    const Json::Value state = controller_->state();
    for (const Json::Value& event : state["events"]) {
      count += event["type"].asString() == type ? 1 : 0;
    }
    return count;
  }

  std::string eventTypes() {
    std::string out = "controller events:";
    const Json::Value state = controller_->state();
    for (const Json::Value& event : state["events"]) {
      out += " " + event["type"].asString();
    }
    return out + "\n";
  }

  std::string logs() const {
    std::string out = "\ncontroller requests:\n";
    for (const auto& r : controller_->requests()) {
      out += r["method"].asString() + " " + r["path"].asString() + "\n";
    }
    const Json::Value state = controller_->state();
    out += "relay errors: " + state["relay_errors"].toStyledString();
    out += "pushes: " + std::to_string(state["pushes"].size()) + "\n";
    for (const Side& side : sides_) {
      if (!side.fixture) continue;
      out += "---- service " + side.name + " output:\n" + readFile(side.fixture->file("out.log")) +
             "\n---- service " + side.name + " log:\n" +
             readFile(side.fixture->file("logs/orvane.log"));
    }
    out += "---- broker log:\n" + readFile(brokerDir_.file("mosquitto.log"));
    out += "---- controller log:\n" + controller_->log();
    return out;
  }

  std::unique_ptr<RoutedNamespaces> net_;
  std::string controllerAddress_;
  std::unique_ptr<TestController> controller_;
  testsupport::TempDir brokerDir_;
  std::unique_ptr<ChildProcess> broker_;
  std::unique_ptr<testsupport::Coturn> turn_;
  Side sides_[2];

 protected:
  // Settings a test file adds to both services' configuration (and the controller's copy).
  virtual void moreSections(Json::Value& sections) const { (void)sections; }
};

}  // namespace orvane::test
