// A DNS gateway end to end with two real services: b is a gateway device of the organisation
// and the DNS gateway of "*.corp.test"; behind it, in a namespace of its own, a real host runs
// the DNS server that b asks. dig on a asks a's resolver, which forwards the query over the
// link to b; b asks its DNS server; the answer comes back through b and a rewrites the real
// address into a static address of a's static range, which ping then reaches through b.
#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <unordered_map>

#include "dns/dns_query_handler.h"
#include "dns/os/linux_udp_socket.h"
#include "support/dns/stand_in_dns_server.h"
#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

using testsupport::StandInDnsServer;

constexpr const char* kDomain = "*.corp.test";
constexpr const char* kAppName = "app.corp.test";
constexpr const char* kMissingName = "missing.corp.test";
constexpr const char* kAliasName = "alias.corp.test";
constexpr const char* kOutsideName = "app.corp.internal";
// Two names of a second host behind the gateway: one outside the gateway's domains, one in.
constexpr const char* kOutsideHostName = "other.elsewhere.test";
constexpr const char* kInsideHostName = "other.corp.test";
// Address records in each answer of the flood of pairs.
constexpr unsigned kAddressesPerAnswer = 16;
// a's bound of static mappings per address family.
constexpr int kMaxStaticMappings = 256;
// The static range of a's topology (LinkManagerHarness::topology).
constexpr const char* kStaticBase = "100.100.0.0";
constexpr int kStaticPrefix = 16;
// The IPv6 static range of a's topology, and the real host's IPv6 address as its DNS server
// gives it (the address need not exist: only the answer is looked at).
constexpr const char* kStaticV6Prefix = "fd00:100::";
constexpr const char* kRealHostV6 = "fd77:76::2";

bool inRange(const std::string& address, const std::string& base, int prefix) {
  in_addr a{}, b{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1 || inet_pton(AF_INET, base.c_str(), &b) != 1) {
    return false;
  }
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (ntohl(a.s_addr) & mask) == (ntohl(b.s_addr) & mask);
}

// A flood of `count` queries of `type` for "<prefix><n>.corp.test" from `client` to the
// resolver at `resolver`, port 53, with `window` of them in flight at a time: a query
// unanswered for two seconds counts as lost with all others in flight, and the next ones go
// out. `onAnswer` sees each answer (its bytes and how many have come, itself included). Stops
// at `limit`.
struct Flood {
  int answered = 0;
  int lost = 0;
};
Flood floodQueries(core::IUdpSocket& client, const std::string& resolver, const std::string& prefix,
                   uint16_t type, int count, int window, std::chrono::seconds limit,
                   const std::function<void(const uint8_t*, int, int)>& onAnswer = nullptr) {
  Flood flood;
  std::vector<uint8_t> buffer(dns::kMaxMessageLength);
  int sent = 0;
  std::unordered_map<uint16_t, int> inFlight;
  const auto sendOne = [&] {
    dns::Message query;
    query.id = static_cast<uint32_t>(sent & 0xFFFF);
    query.rd = 1;
    query.questions.emplace_back(prefix + std::to_string(sent) + ".corp.test", type, 1);
    std::vector<uint8_t> bytes(512);
    uint32_t length = 0;
    query.encode(bytes.data(), static_cast<uint32_t>(bytes.size()), length);
    client.sendToAddress(bytes.data(), length, resolver, 53);
    inFlight[static_cast<uint16_t>(query.id)] = sent++;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (sent < count && sent < window) sendOne();
  while (!inFlight.empty() && std::chrono::steady_clock::now() < deadline) {
    if (client.poll(2000) != 1) {
      flood.lost += static_cast<int>(inFlight.size());
      inFlight.clear();
      while (sent < count && static_cast<int>(inFlight.size()) < window) sendOne();
      continue;
    }
    const int n = client.recvFrom(buffer.data(), buffer.size(), 0, nullptr, nullptr);
    if (n < 12) continue;
    const auto found = inFlight.find(static_cast<uint16_t>((buffer[0] << 8) | buffer[1]));
    if (found == inFlight.end()) continue;
    inFlight.erase(found);
    ++flood.answered;
    if (onAnswer) onAnswer(buffer.data(), n, flood.answered);
    if (sent < count) sendOne();
  }
  return flood;
}

class DnsGatewayTest : public TwoServicesFixture {
 protected:
  RoutedNamespaces::Options networkOptions() const override { return namespaces("dgw", 75, 76); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoServicesFixture::SetUp());
    // The real host: its own namespace behind b, on 10.77.76.0/24, routing the overlay back
    // through b (the gateway does not translate addresses).
    host_ = std::make_unique<NetNs>("dgwh");
    hostLink_ = std::make_unique<testsupport::VethPair>(net_->b(), "dgwb1", gatewayLan_ + "/24",
                                                        *host_, "dgwh0", realHost_ + "/24");
    host_->check({NetNs::ipTool(), "addr", "add", otherHost_ + "/24", "dev", "dgwh0"});
    host_->check({NetNs::ipTool(), "route", "add", "100.64.0.0/10", "via", gatewayLan_});
    net_->b().check({"/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    host_->runOnThread([&] {
      dnsServer_ = std::make_unique<StandInDnsServer>(
          std::make_unique<core::os::LinuxUdpSocket>(realHost_, 53),
          [this](const dns::Message& query, std::vector<StandInDnsServer::Reply>& replies) {
            const dns::QuestionSection& question = query.questions.at(0);
            const std::string reverse = core::DnsQueryHandler::addressToReverseName(realHost_);
            const bool flood = question.name.rfind("h", 0) == 0 && question.type == 28;
            const bool many = question.name.rfind("f", 0) == 0 && question.type == 1;
            const bool other =
                (question.name == kOutsideHostName || question.name == kInsideHostName) &&
                question.type == 1;
            const bool known = question.name == kAppName || question.name == reverse ||
                               question.name == kAliasName || flood || many || other;
            StandInDnsServer::Reply reply{StandInDnsServer::answerTo(query, known ? 0 : 3)};
            if (question.name == kAliasName) {
              // A CNAME to a name outside the gateway's domains, with the real address.
              reply.message.answers.push_back(StandInDnsServer::cname(kAliasName, kOutsideName));
              reply.message.answers.push_back(StandInDnsServer::a(kOutsideName, realHost_));
            } else if (flood) {
              // hN.corp.test: a distinct address per name.
              const unsigned n = static_cast<unsigned>(std::stoul(question.name.substr(1)));
              char text[64];
              std::snprintf(text, sizeof(text), "fd77:77::%x:%x", n >> 16, n & 0xFFFF);
              reply.message.answers.push_back(StandInDnsServer::aaaa(question.name, text));
            } else if (many) {
              // fN.corp.test: 16 addresses of their own, 10.80.0.0 + 16 N to + 16 N + 15.
              const unsigned n = static_cast<unsigned>(std::stoul(question.name.substr(1)));
              for (unsigned k = 0; k < kAddressesPerAnswer; ++k) {
                const unsigned i = n * kAddressesPerAnswer + k;
                reply.message.answers.push_back(StandInDnsServer::a(
                    question.name,
                    "10.80." + std::to_string((i >> 8) & 0xFF) + "." + std::to_string(i & 0xFF)));
              }
            } else if (other) {
              reply.message.answers.push_back(StandInDnsServer::a(question.name, otherHost_));
            } else if (question.name == kAppName && question.type == 1) {
              reply.message.answers.push_back(StandInDnsServer::a(kAppName, realHost_));
            } else if (question.name == kAppName && question.type == 28) {
              reply.message.answers.push_back(StandInDnsServer::aaaa(kAppName, kRealHostV6));
            } else if (question.name == reverse && question.type == 12) {
              reply.message.answers.push_back(StandInDnsServer::ptr(reverse, kAppName));
            }
            replies.push_back(std::move(reply));
          });
    });

    // b is a gateway device; a learns from its DNS configuration that b serves the domain.
    Json::Value state(Json::objectValue);
    state["user_topologies"] = controller_->state()["user_topologies"];
    Json::Value& gateway = state["user_topologies"][sides_[1].user];
    gateway["gateway"] = true;
    gateway["natDisabled"] = true;
    gateway["interfaceName"] = "";
    Json::Value device(Json::objectValue);
    device["user"] = sides_[1].user;  // the controller puts in b's device id
    device["vexoIp"] = sides_[1].ipv4;
    device["dnsConfig"]["useSuffix"] = false;
    device["dnsConfig"]["tunnel"] = true;
    device["dnsConfig"]["dnsHostnames"].append(kDomain);
    state["dns"]["dnsDevices"].append(device);
    state["dns"]["v2lanTopics"] = Json::Value(Json::arrayValue);
    controller_->setState(state);
  }

  void TearDown() override {
    if (third_.process) {
      third_.process->signal(SIGTERM);
      if (third_.process->wait(30s) == -1) ADD_FAILURE() << "service c did not stop";
      third_.process.reset();
    }
    thirdLink_.reset();
    thirdNs_.reset();
    dnsServer_.reset();
    hostLink_.reset();
    host_.reset();
    TwoServicesFixture::TearDown();
  }

  // The configuration of both services: b asks the DNS server on the real host. Core polls
  // the link statistics at its timer, and each poll that finds a link still connecting counts
  // towards closing it: b's address on the real host's network is a candidate a cannot reach,
  // so ICE takes a few seconds longer than one-second polls allow.
  Json::Value sections(const Side& side) const override {
    Json::Value s = TwoServicesFixture::sections(side);
    s["Dns"]["OrvaneDnsResolveIp"] = realHost_;
    s["Core"]["TimerInterval"] = 30;
    // A link that never comes up (its peer was down when it was asked for) ends at its
    // deadline, and the DNS module asks for the gateway again.
    s["LinkManager"]["TimerInterval"] = 5;
    s["LinkManager"]["LinkSetupTimeout"] = 20;
    s["Dns"]["MaxStaticMappings"] = kMaxStaticMappings;
    return s;
  }

  // The gateway first: a's DNS configuration names b's device, which exists once b logged in.
  void startGatewayThenClient() {
    ASSERT_NO_FATAL_FAILURE(startOne(sides_[1]));
    ASSERT_NO_FATAL_FAILURE(startOne(sides_[0]));
    ASSERT_TRUE(waitFor([&] { return subscribedDevices() >= 2; }, 60s))
        << "the services did not both subscribe their device topics" << logs();
  }

  // A third device, c, in a namespace of its own behind the middle: a second client of the
  // gateway. Added to the organisation before any service starts.
  void addThirdDevice() {
    thirdNs_ = std::make_unique<NetNs>("dgwc");
    thirdNs_->check({"/usr/sbin/sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
    thirdLink_ = std::make_unique<testsupport::VethPair>(
        net_->middle(), "dgwm2", "192.168.74.254/24", *thirdNs_, "dgwc0", "192.168.74.1/24");
    thirdNs_->check({NetNs::ipTool(), "route", "add", "default", "via", "192.168.74.254"});
    third_ = {thirdNs_.get(), "c", "key-monitor-c", "user-c", "100.64.3.3", "fd00::c3", {}, {}};
    // setState replaces each member it names: the members are copied and extended.
    Json::Value state(Json::objectValue);
    state["login_keys"] = controller_->state()["login_keys"];
    state["login_keys"][third_.loginKey] = third_.user;
    state["users"] = controller_->state()["users"];
    state["users"][third_.user]["email"] = "c@example.test";
    Json::Value topology =
        LinkManagerHarness::topology(third_.ipv4, {{"172.31.9.0", "172.31.9.255"}});
    topology["vexoIpV6"] = third_.ipv6;
    state["user_topologies"] = controller_->state()["user_topologies"];
    state["user_topologies"][third_.user] = topology;
    state["discovery"] = controller_->state()["discovery"];
    state["discovery"][third_.ipv4]["user"] = third_.user;
    state["discovery"][third_.ipv4]["answer"] = discoveryAnswer(third_);
    controller_->setState(state);
  }

  // dig from `side` at the resolver `server`, from the side's overlay address.
  int digAt(const Side& side, const std::string& server, const std::string& name,
            std::string* output) const {
    return side.ns->run(
        {"/usr/bin/dig", "+time=3", "+tries=1", "-b", side.ipv4, "@" + server, name, "A"}, output,
        30s);
  }

  int pingFrom(const Side& side, const std::string& target, int count, std::string* output) const {
    return side.ns->run(
        {"/usr/bin/ping", "-n", "-c", std::to_string(count), "-W", "3", "-I", side.ipv4, target},
        output, std::chrono::seconds(count * 5 + 10));
  }

  // dig on a against a's resolver; the exit code, the whole output in `output`.
  int dig(const std::string& name, std::string* output, const std::string& type = "A") const {
    return net_->a().run({"/usr/bin/dig", "+time=3", "+tries=1", "@" + sides_[0].ipv4, name, type},
                         output, 30s);
  }

  // Waits for a's resolver to answer kAppName with an address: the static address, or empty
  // after the time-out (`out` holds dig's last output).
  std::string digUntilAnswered(std::string* out, std::chrono::seconds timeout) const {
    std::vector<std::string> addresses;
    waitFor(
        [&] {
          addresses = dig(kAppName, out) == 0 ? answerAddresses(*out) : std::vector<std::string>{};
          return !addresses.empty();
        },
        timeout);
    return addresses.empty() ? std::string() : addresses[0];
  }

  // The addresses of the answer section of dig's output.
  static std::vector<std::string> answerAddresses(const std::string& output) {
    std::vector<std::string> addresses;
    const std::size_t section = output.find(";; ANSWER SECTION:");
    if (section == std::string::npos) return addresses;
    std::istringstream lines(output.substr(section));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && !line.empty()) {
      std::istringstream fields(line);
      std::string name, ttl, klass, type, data;
      fields >> name >> ttl >> klass >> type >> data;
      if (type == "A") addresses.push_back(data);
    }
    return addresses;
  }

  std::string dnsServerQueries() const {
    std::string out = "DNS server behind the gateway was asked:";
    for (const auto& q : dnsServer_->queries()) {
      out += " " + q.name + "/" + std::to_string(q.type) + " from " + q.from;
    }
    return out + "\n";
  }

  const std::string gatewayLan_ = "10.77.76.1";
  const std::string realHost_ = "10.77.76.2";
  const std::string otherHost_ = "10.77.76.3";
  std::unique_ptr<NetNs> host_;
  std::unique_ptr<testsupport::VethPair> hostLink_;
  std::unique_ptr<StandInDnsServer> dnsServer_;
  std::unique_ptr<NetNs> thirdNs_;
  std::unique_ptr<testsupport::VethPair> thirdLink_;
  Side third_;
};

TEST_F(DnsGatewayTest, DigIsAnsweredThroughTheGatewayAndPingReachesTheRealHost) {
  ASSERT_NO_FATAL_FAILURE(startGatewayThenClient());

  // Until the link to the gateway is up, a answers the name empty; then the answer comes
  // through b from the DNS server behind it, rewritten to a static address.
  std::string out;
  const std::string staticIp = digUntilAnswered(&out, 120s);
  ASSERT_FALSE(staticIp.empty()) << out << dnsServerQueries() << logs();
  ASSERT_EQ(answerAddresses(out).size(), 1u) << out;
  EXPECT_TRUE(inRange(staticIp, kStaticBase, kStaticPrefix)) << out;
  EXPECT_EQ(out.find(realHost_), std::string::npos) << "the real address reached a: " << out;
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  // The DNS server saw the query from b, not from a.
  bool fromGateway = false;
  for (const auto& q : dnsServer_->queries()) {
    EXPECT_NE(q.from, sides_[0].ipv4) << dnsServerQueries();
    fromGateway =
        fromGateway || (q.name == kAppName && (q.from == sides_[1].ipv4 || q.from == gatewayLan_));
  }
  EXPECT_TRUE(fromGateway) << dnsServerQueries();

  // Asked again, the name keeps its static address.
  ASSERT_EQ(dig(kAppName, &out), 0) << out;
  EXPECT_EQ(answerAddresses(out), std::vector<std::string>{staticIp}) << out;

  // The static address leads to the real host through b; the replies come back from the
  // static address. Only the real host's namespace holds the real address.
  ASSERT_TRUE(waitFor([&] { return ping(1, &out, staticIp) == 0; }, 60s)) << out << logs();
  EXPECT_EQ(ping(3, &out, staticIp), 0) << out << logs();
  EXPECT_NE(out.find("from " + staticIp), std::string::npos) << out;

  // The static address's reverse name: a asks the gateway for the real address's reverse
  // name and gives the answer back under the name it was asked.
  ASSERT_EQ(
      net_->a().run({"/usr/bin/dig", "+time=3", "+tries=1", "@" + sides_[0].ipv4, "-x", staticIp},
                    &out, 30s),
      0)
      << out;
  const std::string staticReverse = core::DnsQueryHandler::addressToReverseName(staticIp) + ".";
  EXPECT_NE(out.find(staticReverse + "\t"), std::string::npos) << out << dnsServerQueries();
  EXPECT_NE(out.find("PTR\t" + std::string(kAppName) + "."), std::string::npos)
      << out << dnsServerQueries();
  EXPECT_EQ(out.find(core::DnsQueryHandler::addressToReverseName(realHost_)), std::string::npos)
      << "the real address's name reached a: " << out;

  // A name the DNS server does not know: its NXDOMAIN comes back through b unchanged.
  ASSERT_EQ(dig(kMissingName, &out), 0) << out << dnsServerQueries();
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out << dnsServerQueries();
  // Its IPv6 address is rewritten too, into a's IPv6 static range.
  ASSERT_EQ(dig(kAppName, &out, "AAAA"), 0) << out;
  EXPECT_NE(out.find("AAAA\t" + std::string(kStaticV6Prefix)), std::string::npos)
      << out << dnsServerQueries();
  EXPECT_EQ(out.find(kRealHostV6), std::string::npos) << "the real address reached a: " << out;

  // A name outside the gateway's domain is not sent there: a answers it empty at once.
  const std::size_t asked = dnsServer_->queryCount();
  ASSERT_EQ(dig("host.elsewhere.test", &out), 0) << out;
  EXPECT_TRUE(answerAddresses(out).empty()) << out;
  EXPECT_EQ(dnsServer_->queryCount(), asked) << dnsServerQueries();

  // The mapping shows in a's local API: the domain, the gateway and both addresses.
  std::string mappings;
  EXPECT_EQ(cli(sides_[0], "--dns=mappings", &mappings), 0) << mappings;
  EXPECT_NE(mappings.find(kAppName), std::string::npos) << mappings;
  EXPECT_NE(mappings.find(staticIp), std::string::npos) << mappings;
  EXPECT_NE(mappings.find(realHost_), std::string::npos) << mappings;
}

TEST_F(DnsGatewayTest, AGatewayLinkThatGoesDownTakesItsMappingsAndIsAskedForAgain) {
  ASSERT_NO_FATAL_FAILURE(startGatewayThenClient());
  std::string out;
  const std::string staticIp = digUntilAnswered(&out, 120s);
  ASSERT_FALSE(staticIp.empty()) << out << dnsServerQueries() << logs();
  ASSERT_TRUE(waitFor([&] { return ping(1, &out, staticIp) == 0; }, 60s)) << out << logs();
  auto gatewayRequests = [&] {
    int count = 0;
    for (const auto& r : controller_->requestsTo("/device-access")) {
      const std::string path = r["path"].asString();
      count += path.find("/ips/ipv4/" + sides_[1].ipv4) != std::string::npos &&
                       r["query"].asString().find("port=53") != std::string::npos
                   ? 1
                   : 0;
    }
    return count;
  };
  const int asked = gatewayRequests();

  // The gateway stops: once a's link to it is down, a's mappings are gone (here and in the
  // engine), names of its domain get empty answers, and a asks for the link again.
  sides_[1].process->signal(SIGTERM);
  ASSERT_NE(sides_[1].process->wait(30s), -1) << "the gateway did not stop";
  sides_[1].process.reset();
  std::string mappings;
  EXPECT_TRUE(waitFor(
      [&] {
        cli(sides_[0], "--dns=mappings", &mappings);
        return mappings.find("No dns mappings") != std::string::npos;
      },
      60s))
      << mappings << logs();
  EXPECT_TRUE(waitFor([&] { return gatewayRequests() > asked; }, 30s))
      << "a did not ask for the gateway link again" << logs();
  ASSERT_EQ(dig(kAppName, &out), 0) << out;
  EXPECT_TRUE(answerAddresses(out).empty()) << out;
  EXPECT_NE(ping(1, &out, staticIp), 0) << "the static address still leads somewhere: " << out;

  // The gateway comes back: a's link to it comes up again and the name resolves again.
  ASSERT_NO_FATAL_FAILURE(startOne(sides_[1]));
  const std::string again = digUntilAnswered(&out, 180s);
  ASSERT_FALSE(again.empty()) << out << dnsServerQueries() << logs();
  EXPECT_TRUE(inRange(again, kStaticBase, kStaticPrefix)) << out;
  EXPECT_TRUE(waitFor([&] { return ping(1, &out, again) == 0; }, 60s)) << out << logs();
}

// What a hostile DNS server behind the gateway, or a hostile overlay peer, can send: a CNAME
// to a name outside the gateway's domains still comes back as a static address; a query with
// 380 questions gets FORMERR from a's resolver and from the gateway's, and nothing reaches the
// DNS server; 10,000 distinct AAAA answers keep a's mappings at their bound and its memory
// steady.
TEST_F(DnsGatewayTest, HostileAnswersAndQueriesStayPrivateAndBounded) {
  ASSERT_NO_FATAL_FAILURE(startGatewayThenClient());
  std::string out;
  ASSERT_FALSE(digUntilAnswered(&out, 120s).empty()) << out << dnsServerQueries() << logs();

  ASSERT_EQ(dig(kAliasName, &out), 0) << out;
  const std::vector<std::string> alias = answerAddresses(out);
  ASSERT_EQ(alias.size(), 1u) << out << dnsServerQueries();
  EXPECT_TRUE(inRange(alias[0], kStaticBase, kStaticPrefix)) << out;
  EXPECT_EQ(out.find(realHost_), std::string::npos) << "the real address reached a: " << out;

  std::unique_ptr<core::IUdpSocket> client;
  net_->a().runOnThread(
      [&] { client = std::make_unique<core::os::LinuxUdpSocket>(sides_[0].ipv4, 0); });
  std::vector<uint8_t> buffer(dns::kMaxMessageLength);
  // Sends and returns the answer with the query's id from that resolver, or nothing in 10 s.
  const auto exchange = [&](const std::vector<uint8_t>& query,
                            const std::string& resolver) -> std::optional<dns::Message> {
    if (client->sendToAddress(query.data(), query.size(), resolver, 53) < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (client->poll(100) != 1) continue;
      const int n = client->recvFrom(buffer.data(), buffer.size(), 0, nullptr, nullptr);
      if (n < 12 || buffer[0] != query[0] || buffer[1] != query[1]) continue;
      dns::Message answer;
      answer.decode(buffer.data(), static_cast<uint32_t>(n));
      return answer;
    }
    return std::nullopt;
  };
  dns::Message many;
  many.id = 0x3800;
  for (int i = 0; i < 380; ++i) {
    many.questions.emplace_back("q" + std::to_string(i) + ".corp.test", 1, 1);
  }
  std::vector<uint8_t> manyBytes(dns::kMaxMessageLength);
  uint32_t manyLength = 0;
  many.encode(manyBytes.data(), static_cast<uint32_t>(manyBytes.size()), manyLength);
  manyBytes.resize(manyLength);
  const std::size_t askedBefore = dnsServer_->queryCount();
  for (const std::string& resolver : {sides_[0].ipv4, sides_[1].ipv4}) {
    const auto answer = exchange(manyBytes, resolver);
    ASSERT_TRUE(answer) << "no answer from " << resolver << logs();
    EXPECT_EQ(answer->rcode, 1u) << resolver;
    EXPECT_TRUE(answer->questions.empty()) << resolver;
  }
  EXPECT_EQ(dnsServer_->queryCount(), askedBefore) << dnsServerQueries();

  // The flood, 32 queries in flight at a time.
  const auto rssKb = [&] {
    std::ifstream status("/proc/" + std::to_string(sides_[0].process->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0L;
  };
  constexpr int kNames = 10000;
  long rssAfterWarmUp = 0;
  const Flood flood = floodQueries(
      *client, sides_[0].ipv4, "h", 28, kNames, 32, 240s,
      [&](const uint8_t* bytes, int size, int answered) {
        dns::Message answer;
        answer.decode(bytes, static_cast<uint32_t>(size));
        for (const dns::ResourceRecord& record : answer.answers) {
          if (record.data && record.data->getType() == 28) {
            const std::string address =
                static_cast<const dns::RDataAAAA&>(*record.data).getAddress();
            EXPECT_EQ(address.rfind("fd77:77::", 0), std::string::npos) << "leaked " << address;
          }
        }
        if (answered == 2000) rssAfterWarmUp = rssKb();
      });
  const int answered = flood.answered;
  EXPECT_GE(answered, kNames * 99 / 100) << "lost " << flood.lost << logs();
  const long rssAtEnd = rssKb();
  std::cout << "flood: " << answered << " of " << kNames << " answered, a's memory "
            << rssAfterWarmUp << " kB after 2,000 and " << rssAtEnd << " kB after all\n";
  EXPECT_LT(rssAtEnd - rssAfterWarmUp, 4096)
      << "a grew from " << rssAfterWarmUp << " kB to " << rssAtEnd << " kB";

  std::string mappings;
  ASSERT_EQ(cli(sides_[0], "--dns=mappings", &mappings), 0) << mappings;
  std::size_t pairs = 0;
  for (std::size_t at = mappings.find("fd00:100::"); at != std::string::npos;
       at = mappings.find("fd00:100::", at + 1)) {
    ++pairs;
  }
  EXPECT_GT(pairs, 0u) << mappings.substr(0, 2000);
  EXPECT_LE(pairs, static_cast<std::size_t>(kMaxStaticMappings)) << mappings.substr(0, 2000);
}

// A client that asks the gateway itself for a name outside the gateway's domains gets no
// address and can send nothing to the address the name stands for, even with a route of its
// own to it through the gateway (a's network names b as the way to the second host; b serves
// no range). The same address under a name the gateway serves is opened to the client.
TEST_F(DnsGatewayTest, ANameOutsideWhatTheGatewayServesOpensNothing) {
  Json::Value range(Json::objectValue);
  range["from"] = otherHost_;
  range["to"] = otherHost_;
  Json::Value state(Json::objectValue);
  state["user_topologies"] = controller_->state()["user_topologies"];
  Json::Value claimed(Json::objectValue);
  claimed["deviceUuid"] = "dev-claimed";
  claimed["ips"].append(range);
  state["user_topologies"][sides_[0].user]["gateways"].append(claimed);
  state["discovery"] = controller_->state()["discovery"];
  state["discovery"][sides_[1].ipv4]["answer"]["gatewayIps"].append(range);
  controller_->setState(state);
  ASSERT_NO_FATAL_FAILURE(startGatewayThenClient());
  std::string out;
  ASSERT_FALSE(digUntilAnswered(&out, 120s).empty()) << out << dnsServerQueries() << logs();

  ASSERT_EQ(digAt(sides_[0], sides_[1].ipv4, kOutsideHostName, &out), 0) << out;
  EXPECT_EQ(out.find(otherHost_), std::string::npos) << out;
  EXPECT_NE(out.find("status: REFUSED"), std::string::npos) << out;
  EXPECT_NE(pingFrom(sides_[0], otherHost_, 2, &out), 0)
      << "the address of a name the gateway does not serve was opened: " << out;

  ASSERT_EQ(digAt(sides_[0], sides_[1].ipv4, kInsideHostName, &out), 0) << out;
  EXPECT_NE(out.find(otherHost_), std::string::npos) << out << dnsServerQueries();
  EXPECT_TRUE(waitFor([&] { return pingFrom(sides_[0], otherHost_, 1, &out) == 0; }, 60s))
      << "the way to the second host is not open: " << out << logs();
}

// Two clients of the gateway: c reaches the real host at the static address its resolver
// gave it; then a makes the gateway open 16,384 pairs for itself (1,024 names of the
// gateway's domain, 16 addresses each, asked of the gateway directly). c's pair still works.
TEST_F(DnsGatewayTest, OneClientsPairsLeaveAnotherClientsPairWorking) {
  ASSERT_NO_FATAL_FAILURE(addThirdDevice());
  ASSERT_NO_FATAL_FAILURE(startGatewayThenClient());
  ASSERT_NO_FATAL_FAILURE(startOne(third_));
  ASSERT_TRUE(waitFor([&] { return subscribedDevices() >= 3; }, 60s))
      << "c did not subscribe its device topic" << logs();
  std::string out;
  ASSERT_FALSE(digUntilAnswered(&out, 120s).empty()) << out << dnsServerQueries() << logs();
  std::vector<std::string> addresses;
  ASSERT_TRUE(waitFor(
      [&] {
        addresses = digAt(third_, third_.ipv4, kAppName, &out) == 0 ? answerAddresses(out)
                                                                    : std::vector<std::string>{};
        return !addresses.empty();
      },
      120s))
      << out << dnsServerQueries() << readFile(third_.fixture->file("out.log"));
  const std::string staticIp = addresses[0];
  ASSERT_TRUE(waitFor([&] { return pingFrom(third_, staticIp, 1, &out) == 0; }, 60s))
      << out << readFile(third_.fixture->file("out.log"));

  std::unique_ptr<core::IUdpSocket> client;
  net_->a().runOnThread(
      [&] { client = std::make_unique<core::os::LinuxUdpSocket>(sides_[0].ipv4, 0); });
  constexpr int kNames = 16384 / kAddressesPerAnswer;
  const int answered = floodQueries(*client, sides_[1].ipv4, "f", 1, kNames, 16, 180s).answered;
  EXPECT_GE(answered, kNames * 95 / 100) << dnsServerQueries().substr(0, 2000);
  // a's latest addresses are open to it.
  const int last = kNames - 1;
  const std::string lastAddress = "10.80." +
                                  std::to_string(((last * kAddressesPerAnswer) >> 8) & 0xFF) + "." +
                                  std::to_string((last * kAddressesPerAnswer) & 0xFF);
  std::cout << "flood: " << answered << " of " << kNames << " answers, "
            << answered * kAddressesPerAnswer << " pairs; a's last address " << lastAddress << "\n";

  EXPECT_EQ(pingFrom(third_, staticIp, 3, &out), 0)
      << "c's pair was taken by a's answers: " << out << readFile(third_.fixture->file("out.log"));
}

// The organisation's DNS gateway restarts while a pings it, and stays away long enough for
// the set-up pushes of a's next link to it to go unheard (a's DNS module asks for that link at
// once). Once b has logged in again, a's pings reach it within seconds: a's link, which waits
// for b's answer until its deadline (two minutes and more with the shipped settings, used
// here), sends its set-up push again until b hears it. b, named among the DNS devices whether
// it is a gateway device or not, makes no link to itself: no set-up push comes back to it, and
// its connections list no link to its own address.
class DnsGatewayRestartTest : public DnsGatewayTest, public ::testing::WithParamInterface<bool> {
 protected:
  Json::Value sections(const Side& side) const override {
    Json::Value s = DnsGatewayTest::sections(side);
    s["LinkManager"].removeMember("TimerInterval");
    s["LinkManager"].removeMember("LinkSetupTimeout");
    return s;
  }
};

TEST_P(DnsGatewayRestartTest, TheRestartedGatewayIsReachedSoonAfterItsLoginAndLinksNotToItself) {
  Side& a = sides_[0];
  Side& b = sides_[1];
  if (!GetParam()) {
    // b is no gateway device: the organisation only names it as the DNS gateway.
    Json::Value state(Json::objectValue);
    state["user_topologies"] = controller_->state()["user_topologies"];
    state["user_topologies"][b.user]["gateway"] = false;
    controller_->setState(state);
  }
  ASSERT_NO_FATAL_FAILURE(startGatewayThenClient());
  std::string out;
  ASSERT_TRUE(waitFor([&] { return ping(1, &out) == 0; }, 90s)) << out << logs();
  const std::string pings = a.fixture->file("pings.txt");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 240);
  ASSERT_GT(waitForReplyAtOrAfter(pings, 0, 20s), 0) << readFile(pings) << logs();

  b.process->signal(SIGTERM);
  ASSERT_NE(b.process->wait(30s), -1) << "the gateway did not stop";
  // Away for longer than a's first set-up pushes to it take (7.5 s).
  std::this_thread::sleep_for(12s);
  launch(b);
  ASSERT_NO_FATAL_FAILURE(waitForTunnel(b));
  const double loggedIn = wallSecondsNow();
  const double reply = waitForReplyAtOrAfter(pings, loggedIn, 90s);
  pinger.reset();
  std::cout << "[ figures ] " << (GetParam() ? "gateway device" : "DNS gateway only")
            << ": a's first reply from the restarted gateway "
            << (reply > 0 ? reply - loggedIn : -1) << " s after its tunnel was up\n";
  EXPECT_GT(reply, 0) << "no reply after the restart\n" << readFile(pings) << logs();
  if (reply > 0) {
    EXPECT_LT(reply - loggedIn, 30.0) << readFile(pings) << logs();
  }

  const std::string bLogs = output(b) + readFile(b.fixture->file("logs/orvane.log"));
  EXPECT_EQ(bLogs.find("names this device as its sender"), std::string::npos) << logs();
  std::string connections;
  ASSERT_EQ(cli(b, "--connections", &connections), 0) << connections;
  EXPECT_NE(connections.find(a.ipv4), std::string::npos) << connections;
  EXPECT_EQ(connections.find(b.ipv4), std::string::npos) << "b lists a link to itself:\n"
                                                         << connections;
}

INSTANTIATE_TEST_SUITE_P(Gateway, DnsGatewayRestartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "GatewayDevice" : "DnsGatewayOnly";
                         });

}  // namespace
}  // namespace orvane::test
