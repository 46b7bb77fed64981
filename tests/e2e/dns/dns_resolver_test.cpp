// The local DNS resolver in a network namespace: its listen address on a TUN interface,
// stand-in DNS gateways and a stand-in upstream resolver on namespace addresses, and dig as
// the client.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_data.h"
#include "dns/dns_query_handler.h"
#include "dns/os/linux_udp_socket.h"
#include "runtime/text_utils.h"
#include "support/dns/recording_dns_configuration.h"
#include "support/dns/stand_in_dns_server.h"
#include "support/eventually.h"
#include "support/netns.h"

namespace {

using testsupport::StandInDnsServer;
using Replies = std::vector<StandInDnsServer::Reply>;

constexpr const char* kListen = "100.64.0.1";
constexpr const char* kTunnelGateway = "100.64.0.2";
constexpr const char* kResolver = "100.64.0.3";
constexpr const char* kPlainGateway = "100.64.0.4";
constexpr const char* kForeignClient = "100.64.0.5";
// Has an address and a name pattern but no socket and no link, so a name under *.down matches a
// gateway that cannot be asked.
constexpr const char* kUnlinkedGateway = "100.64.0.6";
constexpr const char* kForger = "100.64.0.9";
// Used with prefix length 24, so IPv4 static addresses come out as 100.96.0.x. The tests check
// that text prefix and not an exact address.
constexpr const char* kStaticBase = "100.96.0.0";

// One call of the handler's mapping callback, kept in the order of arrival so that tests can check
// what was announced and how often.
struct Mapping {
  std::string gateway, staticIp, real;
  uint32_t prefix;
  bool ipv4;
};

struct DigResult {
  std::string status;                // "NOERROR", "NXDOMAIN", ...; empty without an answer
  std::vector<std::string> answers;  // "name ttl class type data" with single blanks
  std::string output;
};

// Answers of the stand-in gateway behind a tunnel.
void tunnelGateway(const dns::Message& query, Replies& replies, core::IUdpSocket* forger,
                   core::IUdpSocket* otherPort) {
  // Lower-cased because a test asks for APP.corp. The records below are built from this name too,
  // so their owner is lower-case whatever the client typed.
  const std::string name = core::TextUtils::toLower(query.questions[0].name);
  const uint32_t type = query.questions[0].type;
  // The reply starts as an answer to this query and is queued only at the end of the function. The
  // branches below just fill it in, and a name matching none of them gets the reply without
  // records.
  StandInDnsServer::Reply reply{StandInDnsServer::answerTo(query)};
  auto& answers = reply.message.answers;
  if (name == "app.corp" && type == dns::kTypeA) {
    answers.push_back(StandInDnsServer::a(name, "10.1.0.10"));
  } else if (name == "app.corp" && type == dns::kTypeAAAA) {
    answers.push_back(StandInDnsServer::aaaa(name, "fd10::10"));
  } else if (name == "routed.corp") {
    answers.push_back(StandInDnsServer::a(name, "10.50.0.7"));
  } else if (name == "alias.corp") {
    // Alias and target both fall under *.corp, so the handler may learn lb.corp as a name of this
    // gateway. The MX and SRV branches give the same kind of target through other record types.
    answers.push_back(StandInDnsServer::cname(name, "lb.corp"));
    answers.push_back(StandInDnsServer::a("lb.corp", "10.1.0.20"));
  } else if (name == "mail.corp") {
    answers.push_back(StandInDnsServer::mx(name, 10, "mx1.corp"));
    answers.push_back(StandInDnsServer::a("mx1.corp", "10.1.0.30"));
  } else if (name == "_sip._tcp.corp") {
    answers.push_back(StandInDnsServer::srv(name, 5060, "sip1.corp"));
    answers.push_back(StandInDnsServer::a("sip1.corp", "10.1.0.40"));
  } else if (name == "outside.corp") {
    answers.push_back(StandInDnsServer::cname(name, "www.evil.example"));
    answers.push_back(StandInDnsServer::a("www.evil.example", "10.1.0.50"));
  } else if (name == "missing.corp") {
    // Response code 3 is NXDOMAIN, which dig prints as its status.
    reply.message.rcode = 3;
  } else if (name == "10.0.1.10.in-addr.arpa") {
    // The reverse name of the real address 10.1.0.10. It is asked only if the handler translates a
    // PTR query for the static address back to the real one.
    answers.push_back(StandInDnsServer::ptr(name, "app.corp"));
  } else if (name == "forge.corp") {
    // Three forgeries before the real answer: a wrong id, the right id from another host and
    // the right id from another port of the gateway.
    StandInDnsServer::Reply wrongId{StandInDnsServer::answerTo(query)};
    // The mask keeps the id within 16 bits: 65535 + 1 becomes 0 and is still different from the
    // query's id.
    wrongId.message.id = (query.id + 1) & 0xFFFF;
    wrongId.message.answers.push_back(StandInDnsServer::a(name, "6.6.6.1"));
    replies.push_back(std::move(wrongId));
    StandInDnsServer::Reply otherHost{StandInDnsServer::answerTo(query)};
    otherHost.message.answers.push_back(StandInDnsServer::a(name, "6.6.6.2"));
    // via selects the socket a reply leaves from. Here that is port 53 on kForger, so port and id
    // are right and only the source address is wrong.
    otherHost.via = forger;
    replies.push_back(std::move(otherHost));
    StandInDnsServer::Reply samePortLess{StandInDnsServer::answerTo(query)};
    samePortLess.message.answers.push_back(StandInDnsServer::a(name, "6.6.6.3"));
    samePortLess.via = otherPort;
    replies.push_back(std::move(samePortLess));
    // The real answer is queued after the three forgeries, so a handler that took the first packet
    // to arrive would record one of the 6.6.6.x addresses.
    answers.push_back(StandInDnsServer::a(name, "10.1.0.60"));
  } else if (name == "slow.corp") {
    answers.push_back(StandInDnsServer::a(name, "10.1.0.80"));
    // Later than the pending timeout of 1000 ms but earlier than the 6 s dig waits in that test,
    // so the answer arrives while the client still listens and the query has already expired.
    reply.delayMs = 2500;
  } else if (name == "void.corp") {
    return;  // never answered
  } else if (name == "both.corp") {
    answers.push_back(StandInDnsServer::a(name, "10.1.0.70"));
    // Long enough for a second client's query to arrive while the first is outstanding, and well
    // below the pending timeout of 1000 ms.
    reply.delayMs = 300;
  }
  replies.push_back(std::move(reply));
}

class DnsResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<testsupport::NetNs>("dns");
    const std::string& ip = testsupport::NetNs::ipTool();
    ns_->check({ip, "tuntap", "add", "dev", "dns0", "mode", "tun"});
    for (const char* address : {kListen, kTunnelGateway, kResolver, kPlainGateway, kForeignClient,
                                kUnlinkedGateway, kForger}) {
      ns_->check({ip, "addr", "add", std::string(address) + "/32", "dev", "dns0"});
    }
    ns_->check({ip, "link", "set", "dns0", "up"});

    // Both extra sockets are made before the gateway server, whose callback hands out their raw
    // pointers for each query. They have to outlive that server, and TearDown keeps to this order.
    forger_ = socketIn(kForger, 53);
    otherPort_ = socketIn(kTunnelGateway, 5353);
    tunnelGateway_ = std::make_unique<StandInDnsServer>(
        socketIn(kTunnelGateway, 53), [this](const dns::Message& q, Replies& r) {
          tunnelGateway(q, r, forger_.get(), otherPort_.get());
        });
    plainGateway_ = std::make_unique<StandInDnsServer>(
        socketIn(kPlainGateway, 53), [](const dns::Message& q, Replies& r) {
          StandInDnsServer::Reply reply{StandInDnsServer::answerTo(q)};
          reply.message.answers.push_back(StandInDnsServer::a(q.questions[0].name, "10.2.0.1"));
          r.push_back(std::move(reply));
        });
    resolver_ = std::make_unique<StandInDnsServer>(
        socketIn(kResolver, 53), [](const dns::Message& q, Replies& r) {
          const std::string& name = q.questions[0].name;
          // Any name outside this list gets response code 3. The tests use that for nxlogin.corp
          // and exact.example: an NXDOMAIN for them shows that this resolver was really asked.
          const bool known = name == "login.corp" || name == "www.elsewhere.example" ||
                             name == "7.100.51.198.in-addr.arpa";
          StandInDnsServer::Reply reply{StandInDnsServer::answerTo(q, known ? 0 : 3)};
          if (name == "login.corp") {
            reply.message.answers.push_back(StandInDnsServer::a(name, "203.0.113.5"));
          } else if (name == "www.elsewhere.example") {
            reply.message.answers.push_back(StandInDnsServer::a(name, "198.51.100.9"));
          } else if (name == "7.100.51.198.in-addr.arpa") {
            // A reverse answer that carries an address record of another name besides.
            reply.message.answers.push_back(StandInDnsServer::ptr(name, "host.lan"));
            reply.message.answers.push_back(StandInDnsServer::a("host.lan", "198.51.100.66"));
            reply.message.additional.push_back(StandInDnsServer::a("extra.lan", "198.51.100.67"));
          }
          r.push_back(std::move(reply));
        });

    data_.setServerHostnames({{"api.orvane.test", {"10.200.0.1", "fd00::1"}},
                              {"v4only.orvane.test", {"10.200.0.2", ""}}});
    const core::HostInfo tunnel{kTunnelGateway, "gw-tunnel", true, true};
    const core::HostInfo plain{kPlainGateway, "gw-plain", false, false};
    const core::HostInfo unlinked{kUnlinkedGateway, "gw-unlinked", true, false};
    ASSERT_TRUE(data_.addGatewayName(tunnel, "*.corp"));
    ASSERT_TRUE(data_.addGatewayName(plain, "*.plain"));
    ASSERT_TRUE(data_.addGatewayName(unlinked, "*.down"));
    // Only two of the three gateways get a link. Without one for kUnlinkedGateway, a query for
    // host.down ends as an empty NOERROR answer.
    data_.setGatewayLink("link-tunnel", kTunnelGateway);
    data_.setGatewayLink("link-plain", kPlainGateway);
    data_.setStaticRoutes({core::Cidr("10.50.0.0", 16, true)});

    settings_.resolverIp = kResolver;
    // Has to stay between the two reply delays of the tunnel gateway: both.corp at 300 ms must be
    // answered in time, slow.corp at 2500 ms must come too late.
    settings_.pendingTimeoutMs = 1000;
    settings_.pollTimeoutMs = 500;
    // Few attempts with short pauses let the busy-port test reach the point where the handler
    // gives up quickly.
    settings_.listenRetries = 3;
    settings_.listenRetryDelayMs = 100;
  }

  // The handler goes first because its callbacks use this fixture's mutex, list and namespace. The
  // servers follow, then the two sockets the gateway callback borrows, and the namespace they were
  // all created in goes last.
  void TearDown() override {
    handler_.reset();
    tunnelGateway_.reset();
    plainGateway_.reset();
    resolver_.reset();
    forger_.reset();
    otherPort_.reset();
    ns_.reset();
  }

  std::unique_ptr<core::IUdpSocket> socketIn(const std::string& address, uint16_t port) {
    std::unique_ptr<core::IUdpSocket> socket;
    // A socket belongs to the network namespace of the thread that creates it and stays there.
    // Creating it on a namespace thread is enough, and the test may then use it from its own
    // thread.
    ns_->runOnThread([&] { socket = std::make_unique<core::os::LinuxUdpSocket>(address, port); });
    return socket;
  }

  // Makes and starts the handler and waits until it answers from its host table.
  void startHandler(bool gatewayMode = false) {
    handler_ = std::make_unique<core::DnsQueryHandler>(
        data_, configuration_, [](const Json::Value&) {},
        [this](const std::string& gw, const std::string& staticIp, const std::string& real,
               uint32_t prefix, bool ipv4) {
          // The callback may run on a thread of the handler while the test reads the list, so both
          // sides take the lock.
          std::lock_guard<std::mutex> lock(mappingsMutex_);
          mappings_.push_back(Mapping{gw, staticIp, real, prefix, ipv4});
        },
        settings_,
        [this](const std::string& address, uint16_t port) { return socketIn(address, port); });
    handler_->setLocalAddress(kListen, "255.255.255.255", "100.100.100.101");
    handler_->setGatewayMode(gatewayMode);
    // Prefix 24 leaves the last octet for IPv4 static addresses, and prefix 112 leaves the last 16
    // bits for IPv6 ones.
    handler_->setStaticRanges(kStaticBase, 24, "fd7a:115c::", 112);
    // Given as a whole URL, while the next entry is a bare name. Both hosts also match *.corp, so
    // the allow list has to win over the gateway pattern for them to reach the upstream resolver.
    handler_->addAllowedHost("https://login.corp/oauth");
    handler_->addAllowedHost("nxlogin.corp");
    handler_->startResolver();
    handler_->start();
    waitAnswering();
  }

  void waitAnswering() {
    ASSERT_TRUE(orvane::test::eventually(
        [this] { return dig("api.orvane.test", "A", {"+time=1"}).status == "NOERROR"; },
        std::chrono::seconds(30), orvane::test::kSlowPoll))
        << "the resolver did not answer within 30 s";
  }

  DigResult dig(const std::string& name, const std::string& type,
                std::vector<std::string> extra = {}) const {
    // A single try means one query per call, which the exact query counts rely on. The comments
    // option keeps the header line that holds the status.
    std::vector<std::string> argv = {
        "dig",      std::string("@") + kListen, "+tries=1", "+time=10", "+noall", "+answer",
        "+comments"};
    // Extra options come after the defaults, so a caller's +time=1 overrides +time=10, as dig
    // takes the last value given.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(name);
    argv.push_back(type);
    DigResult result;
    ns_->run(argv, &result.output, std::chrono::seconds(60));
    std::smatch match;
    // dig prints a status only for a reply it received. After a timeout nothing matches and status
    // stays empty, which is how tests tell silence from a REFUSED or an empty answer.
    if (std::regex_search(result.output, match, std::regex("status: ([A-Z]+)"))) {
      result.status = match[1];
    }
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
      // dig starts its own remarks with a semicolon, so what remains are records. With +additional
      // that includes the records of the additional section, not just the answers.
      if (line.empty() || line[0] == ';') continue;
      result.answers.push_back(std::regex_replace(line, std::regex("[ \t]+"), " "));
    }
    return result;
  }

  // Returns a copy, so a test can walk through it without holding the lock while the handler may
  // still add entries.
  std::vector<Mapping> mappings() {
    std::lock_guard<std::mutex> lock(mappingsMutex_);
    return mappings_;
  }

  // The data field of the only answer line of the given type.
  static std::string field(const DigResult& result, const std::string& type) {
    for (const std::string& line : result.answers) {
      std::istringstream in(line);
      std::string name, ttl, klass, recordType, data;
      in >> name >> ttl >> klass >> recordType;
      // Takes the rest of the line, not one word, because some data has several parts: "mail.corp.
      // 60 IN MX 10 mx1.corp." gives "10 mx1.corp.". The blank left before it is cut off below.
      std::getline(in, data);
      if (recordType == type) return data.substr(data.find_first_not_of(' '));
    }
    return "";
  }
  static std::string ttl(const DigResult& result, const std::string& type) {
    for (const std::string& line : result.answers) {
      std::istringstream in(line);
      std::string name, value, klass, recordType;
      in >> name >> value >> klass >> recordType;
      if (recordType == type) return value;
    }
    return "";
  }

  std::unique_ptr<testsupport::NetNs> ns_;
  std::unique_ptr<core::IUdpSocket> forger_, otherPort_;
  std::unique_ptr<StandInDnsServer> tunnelGateway_, plainGateway_, resolver_;
  core::DnsData data_;
  testsupport::RecordingDnsConfiguration configuration_;
  // Filled by SetUp. A test that needs other limits changes them before startHandler, since the
  // handler receives them when it is constructed.
  core::DnsQueryHandler::Settings settings_;
  std::unique_ptr<core::DnsQueryHandler> handler_;
  std::mutex mappingsMutex_;
  std::vector<Mapping> mappings_;
};

TEST_F(DnsResolverTest, HostTableAnswersAndEmptyAnswers) {
  startHandler();
  DigResult a = dig("api.orvane.test", "A");
  EXPECT_EQ(a.status, "NOERROR") << a.output;
  EXPECT_EQ(field(a, "A"), "10.200.0.1") << a.output;
  EXPECT_EQ(ttl(a, "A"), "600");
  EXPECT_EQ(field(dig("api.orvane.test", "AAAA"), "AAAA"), "fd00::1");

  // No IPv6 address in the table and another type: an empty answer, nothing forwarded.
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, std::string>>{{"v4only.orvane.test", "AAAA"},
                                                        {"api.orvane.test", "MX"},
                                                        {"unknown.example", "A"},
                                                        {"host.down", "A"}}) {
    const DigResult empty = dig(name, type);
    EXPECT_EQ(empty.status, "NOERROR") << name << " " << empty.output;
    EXPECT_TRUE(empty.answers.empty()) << name << " " << empty.output;
  }
  // Zero on both servers shows that the four empty answers came from the handler itself and were
  // not relayed.
  EXPECT_EQ(resolver_->queryCount(), 0u);
  EXPECT_EQ(tunnelGateway_->queryCount(), 0u);
  EXPECT_TRUE(handler_->isRunning());
}

TEST_F(DnsResolverTest, GatewayAnswersAreRewrittenIntoTheStaticRange) {
  startHandler();
  const DigResult first = dig("app.corp", "A");
  const std::string staticIp = field(first, "A");
  // rfind with position 0 tests whether the text starts with the prefix. The host part is left
  // open because the handler chooses it.
  EXPECT_EQ(staticIp.rfind("100.96.0.", 0), 0u) << first.output;
  EXPECT_EQ(ttl(first, "A"), "60") << "the rewritten TTL is capped";
  EXPECT_EQ(field(dig("app.corp", "A"), "A"), staticIp) << "the same static address again";
  const DigResult v6 = dig("APP.corp", "AAAA");
  EXPECT_EQ(field(v6, "AAAA").rfind("fd7a:115c::", 0), 0u) << v6.output;

  // The queries reached the gateway from the tunnel address, each from a port of its own.
  const auto asked = tunnelGateway_->queries();
  // Two A queries and one AAAA query. The repeated A query is forwarded again, so the equal static
  // address comes from the mapping and not from a cached answer.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].from, kListen);
  EXPECT_NE(asked[0].port, 53);

  const std::vector<Mapping> recorded = mappings();
  ASSERT_EQ(recorded.size(), 2u) << "asking again announces nothing";
  EXPECT_EQ(recorded[0].gateway, kTunnelGateway);
  EXPECT_EQ(recorded[0].staticIp, staticIp);
  EXPECT_EQ(recorded[0].real, "10.1.0.10");
  EXPECT_EQ(recorded[0].prefix, 24u);
  EXPECT_TRUE(recorded[0].ipv4);
  EXPECT_EQ(recorded[1].real, "fd10::10");
  EXPECT_EQ(recorded[1].prefix, 112u);
  EXPECT_FALSE(recorded[1].ipv4);

  // Inside a static route, and behind a gateway without tunnel: unchanged.
  EXPECT_EQ(field(dig("routed.corp", "A"), "A"), "10.50.0.7");
  EXPECT_EQ(field(dig("host.plain", "A"), "A"), "10.2.0.1");
  EXPECT_EQ(mappings().size(), 2u);

  Json::Value json;
  handler_->mappingsJson(json);
  // The callback announced two mappings, but the IPv4 and IPv6 addresses of app.corp share one
  // entry, listed under its name.
  ASSERT_EQ(json["mappings"].size(), 1u) << json.toStyledString();
  EXPECT_EQ(json["mappings"][0]["domain"], "app.corp");
  EXPECT_EQ(json["mappings"][0]["gw"], kTunnelGateway);

  // PTR of the static address goes to the gateway as the real address's reverse name and
  // comes back under the name asked.
  const std::string reverse = [&] {
    std::vector<std::string> parts;
    std::istringstream in(staticIp);
    std::string part;
    while (std::getline(in, part, '.')) parts.push_back(part);
    return parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0] + ".in-addr.arpa";
  }();
  // dig() appends its two parameters as the last arguments, so "-x" and the address together form
  // a reverse lookup here rather than a name and a type.
  const DigResult ptr = dig("-x", staticIp);
  EXPECT_EQ(field(ptr, "PTR"), "app.corp.") << ptr.output;
  EXPECT_EQ(ptr.answers.at(0).rfind(reverse + ". ", 0), 0u) << ptr.output;
  EXPECT_EQ(tunnelGateway_->queries().back().name, "10.0.1.10.in-addr.arpa");
  // A static address nobody holds: an empty answer.
  EXPECT_TRUE(dig("-x", "100.96.0.200").answers.empty());

  // The same ranges again keep the mappings; forgetting the gateway drops them.
  handler_->setStaticRanges(kStaticBase, 24, "fd7a:115c::", 112);
  handler_->mappingsJson(json);
  EXPECT_EQ(json["mappings"].size(), 1u);
  // A base with only three octets is rejected with an exception.
  EXPECT_THROW(handler_->setStaticRanges("100.96.0", 24, "fd7a:115c::", 112),
               std::invalid_argument);
  handler_->forgetGateway(core::GwInfo{kTunnelGateway, "gw-tunnel"});
  handler_->mappingsJson(json);
  // json still held the earlier list before this call, so a null value also shows that
  // mappingsJson replaces old content.
  EXPECT_TRUE(json["mappings"].isNull()) << json.toStyledString();
  EXPECT_TRUE(dig("-x", staticIp).answers.empty()) << "no mapping, no PTR";
  // Earlier steps may have flushed already, so only the difference counts. One more flush is
  // expected even though forgetting the gateway left no mapping to clear.
  const int flushes = configuration_.flushes();
  handler_->clearMappings();
  EXPECT_EQ(configuration_.flushes(), flushes + 1);
}

TEST_F(DnsResolverTest, TargetsAreLearntOnlyUnderTheGatewaysDomains) {
  startHandler();
  const DigResult alias = dig("alias.corp", "A");
  EXPECT_EQ(field(alias, "CNAME"), "lb.corp.") << alias.output;
  EXPECT_EQ(field(alias, "A").rfind("100.96.0.", 0), 0u) << alias.output;
  const DigResult mail = dig("mail.corp", "MX");
  EXPECT_EQ(field(mail, "A").rfind("100.96.0.", 0), 0u) << mail.output;
  const DigResult sip = dig("_sip._tcp.corp", "SRV");
  EXPECT_EQ(field(sip, "A").rfind("100.96.0.", 0), 0u) << sip.output;
  // A target outside *.corp is not learnt, but the address behind the gateway is still
  // mapped (under the name asked): it may be another host on this device's own network.
  const DigResult outside = dig("outside.corp", "A");
  EXPECT_EQ(field(outside, "CNAME"), "www.evil.example.") << outside.output;
  EXPECT_EQ(field(outside, "A").rfind("100.96.0.", 0), 0u) << outside.output;
  // The real address must not appear anywhere in the output, in whichever record or section.
  EXPECT_EQ(outside.output.find("10.1.0.50"), std::string::npos) << outside.output;

  EXPECT_TRUE(data_.hasHostnamePattern("lb.corp"));
  EXPECT_TRUE(data_.hasHostnamePattern("mx1.corp"));
  EXPECT_TRUE(data_.hasHostnamePattern("sip1.corp"));
  EXPECT_FALSE(data_.hasHostnamePattern("www.evil.example"));
  // The system resolver hears of learnt names from a thread of their own.
  handler_->drainLearntNames();
  const std::vector<std::string> added = configuration_.added();
  EXPECT_EQ(added, (std::vector<std::string>{"lb.corp", "mx1.corp", "sip1.corp"}));

  Json::Value json;
  handler_->mappingsJson(json);
  std::vector<std::string> domains;
  for (const Json::Value& entry : json["mappings"]) domains.push_back(entry["domain"].asString());
  // The entries come in alphabetical order, not in the order asked: outside.corp was queried last
  // but stands before sip1.corp. Learnt targets are listed under their own name, so alias.corp,
  // mail.corp and _sip._tcp.corp do not appear.
  EXPECT_EQ(domains,
            (std::vector<std::string>{"lb.corp", "mx1.corp", "outside.corp", "sip1.corp"}));
}

TEST_F(DnsResolverTest, AllowListUpstreamAndNegativeAnswersRelayed) {
  startHandler();
  const DigResult login = dig("login.corp", "A");
  EXPECT_EQ(field(login, "A"), "203.0.113.5") << login.output;
  ASSERT_EQ(resolver_->queryCount(), 1u);
  EXPECT_EQ(tunnelGateway_->queryCount(), 0u) << "allow-listed names never go to the gateway";
  EXPECT_NE(resolver_->queries()[0].port, 53);

  // This NXDOMAIN comes from the upstream resolver through the allow list, while the one for
  // missing.corp below comes from the tunnel gateway. Both paths have to pass the code on.
  EXPECT_EQ(dig("nxlogin.corp", "A").status, "NXDOMAIN");
  const DigResult missing = dig("missing.corp", "A");
  EXPECT_EQ(missing.status, "NXDOMAIN") << missing.output;
  EXPECT_TRUE(missing.answers.empty());
  // A negative answer has to remove its waiting query just as a positive one does.
  EXPECT_EQ(handler_->pendingCount(), 0u);
}

TEST_F(DnsResolverTest, ForgedAnswersAreIgnored) {
  startHandler();
  const DigResult forged = dig("forge.corp", "A");
  EXPECT_EQ(forged.status, "NOERROR") << forged.output;
  EXPECT_EQ(field(forged, "A").rfind("100.96.0.", 0), 0u) << forged.output;
  const std::vector<Mapping> recorded = mappings();
  ASSERT_EQ(recorded.size(), 1u);
  // The client sees only a static address, which does not tell whose answer was used. The recorded
  // real address does.
  EXPECT_EQ(recorded[0].real, "10.1.0.60") << "only the gateway's real answer counts";
}

TEST_F(DnsResolverTest, PendingQueriesExpireAndGetNoLateAnswer) {
  startHandler();
  const DigResult slow = dig("slow.corp", "A", {"+time=6"});
  EXPECT_TRUE(slow.status.empty()) << slow.output;
  EXPECT_NE(slow.output.find("timed out"), std::string::npos) << slow.output;
  // The query was dropped after about 1 s and the gateway replied at 2.5 s, while dig waited for 6
  // s. An empty table, no status and no mapping together show that the late reply had no effect.
  EXPECT_EQ(handler_->pendingCount(), 0u);
  EXPECT_TRUE(mappings().empty());
}

TEST_F(DnsResolverTest, PendingTableIsBounded) {
  settings_.maxPending = 2;
  // Set far beyond the length of the test, so that only the bound of 2, and not expiry, can shrink
  // the table.
  settings_.pendingTimeoutMs = 60000;
  startHandler();
  // Port 0 lets the system pick a free port. The source address is kListen itself, so the handler
  // takes the queries as this device's own and answers outside gateway mode.
  auto client = socketIn(kListen, 0);
  for (uint16_t id = 1; id <= 5; ++id) {
    dns::Message query;
    query.id = id;
    query.questions.emplace_back("void.corp", dns::kTypeA, 1);
    uint8_t bytes[512];
    uint32_t length = 0;
    query.encode(bytes, sizeof(bytes), length);
    ASSERT_GT(client->sendToAddress(bytes, length, kListen, 53), 0);
  }
  // Sending returns before the handler has forwarded anything, so the test waits until all five
  // queries reached the gateway. That also shows a full table does not stop new queries.
  orvane::test::eventually([this] { return tunnelGateway_->queryCount() >= 5; });
  ASSERT_EQ(tunnelGateway_->queryCount(), 5u);
  EXPECT_EQ(handler_->pendingCount(), 2u) << "the oldest waiting queries make room";
}

TEST_F(DnsResolverTest, TwoClientsAskingAtOnceEachGetTheirAnswer) {
  startHandler();
  auto first = std::async(std::launch::async, [&] { return dig("both.corp", "A"); });
  auto second = std::async(std::launch::async, [&] { return dig("both.corp", "A"); });
  const DigResult a = first.get();
  const DigResult b = second.get();
  EXPECT_EQ(a.status, "NOERROR") << a.output;
  EXPECT_EQ(b.status, "NOERROR") << b.output;
  EXPECT_FALSE(field(a, "A").empty());
  EXPECT_EQ(field(a, "A"), field(b, "A"));
  const auto asked = tunnelGateway_->queries();
  ASSERT_EQ(asked.size(), 2u);
  // Both clients ask the same question, so the ids of the forwarded queries have to differ for
  // each reply to find its own client.
  EXPECT_NE(asked[0].id, asked[1].id);
}

TEST_F(DnsResolverTest, OtherHostsAreAnsweredOnlyInGatewayMode) {
  startHandler();
  // The -b option sets dig's source address, which makes the query look as if it came from another
  // host. Outside gateway mode it gets no reply at all, not even a REFUSED.
  const DigResult refused = dig("app.corp", "A", {"-b", kForeignClient, "+time=2"});
  EXPECT_TRUE(refused.status.empty()) << refused.output;
  EXPECT_EQ(tunnelGateway_->queryCount(), 0u);
  EXPECT_EQ(resolver_->queryCount(), 0u);

  handler_->setGatewayMode(true);
  // Upper case on purpose: login.corp has to match whatever the spelling of the pattern.
  handler_->setServedDomains({"*.CORP"});
  const DigResult relayed = dig("login.corp", "A", {"-b", kForeignClient});
  EXPECT_EQ(field(relayed, "A"), "203.0.113.5") << relayed.output;
  EXPECT_EQ(resolver_->queryCount(), 1u);
}

// A gateway answers its peers only the names the organisation routes to it: any other name is
// refused without asking its LAN's server, and a reverse name comes back without the address
// records its answer held (the engine would open them to the peer).
TEST_F(DnsResolverTest, AGatewayAnswersPeersOnlyTheNamesItServes) {
  startHandler(true);
  // The wildcard covers names below corp, while the plain entry covers just itself: exact.example
  // is relayed and sub.exact.example is refused.
  handler_->setServedDomains({"*.corp", "exact.example"});
  struct Case {
    const char* name;
    const char* type;
    const char* status;
    const char* address;  // the A record expected, "" for none
    size_t resolverAsked;
  };
  // A status of NXDOMAIN with one resolver query means the name was served but unknown, and
  // REFUSED with none means it was turned away first. The reverse name asked as type A is refused,
  // while the one asked as PTR is relayed.
  const Case cases[] = {
      {"login.corp", "A", "NOERROR", "203.0.113.5", 1},
      {"www.elsewhere.example", "A", "REFUSED", "", 0},
      {"elsewhere.example", "AAAA", "REFUSED", "", 0},
      {"sub.exact.example", "A", "REFUSED", "", 0},
      {"exact.example", "A", "NXDOMAIN", "", 1},
      {"1.2.3.4.in-addr.arpa", "A", "REFUSED", "", 0},
      {"7.100.51.198.in-addr.arpa", "PTR", "NOERROR", "", 1},
  };
  for (const Case& c : cases) {
    // The resolver's counter runs on through the loop, so each case is measured against its value
    // just before.
    const size_t before = resolver_->queryCount();
    // Without +additional dig would not print that section, and an address record left in it would
    // go unnoticed.
    const DigResult result = dig(c.name, c.type, {"-b", kForeignClient, "+additional"});
    EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.output;
    EXPECT_EQ(field(result, "A"), c.address) << c.name << "\n" << result.output;
    EXPECT_EQ(resolver_->queryCount() - before, c.resolverAsked) << c.name;
  }
  const DigResult reverse =
      dig("7.100.51.198.in-addr.arpa", "PTR", {"-b", kForeignClient, "+additional"});
  EXPECT_EQ(field(reverse, "PTR"), "host.lan.") << reverse.output;
  EXPECT_EQ(reverse.output.find("198.51.100.6"), std::string::npos) << reverse.output;

  // Without a served name (the organisation names none for this gateway) every name is
  // refused; this device's own queries are answered as before.
  handler_->setServedDomains({});
  EXPECT_EQ(dig("login.corp", "A", {"-b", kForeignClient}).status, "REFUSED");
  EXPECT_EQ(dig("api.orvane.test", "A").status, "NOERROR");
}

TEST_F(DnsResolverTest, BusyListenPortIsRetriedThenReportedAndStartTriesAgain) {
  // Takes the listen address and port before the handler does, so each of its attempts to bind
  // fails until the blocker is released.
  auto blocker = socketIn(kListen, 53);
  handler_ = std::make_unique<core::DnsQueryHandler>(
      data_, configuration_, [](const Json::Value&) {},
      [](const std::string&, const std::string&, const std::string&, uint32_t, bool) {}, settings_,
      [this](const std::string& address, uint16_t port) { return socketIn(address, port); });
  handler_->setLocalAddress(kListen, "255.255.255.255", "100.100.100.101");
  handler_->start();
  orvane::test::eventually([this] { return !handler_->isRunning(); });
  EXPECT_FALSE(handler_->isRunning()) << "the handler stops after its attempts";
  // The port has to be free before the second start. That start uses the same handler object, so
  // giving up must not leave it unable to run again.
  blocker.reset();
  handler_->start();
  waitAnswering();
  EXPECT_TRUE(handler_->isRunning());

  // A new address without logout ends the receive thread; start opens the new one.
  handler_->clear();
  // The receive thread ends some time after clear returns, so the test waits for it before setting
  // the address and starting again.
  orvane::test::eventually([this] { return !handler_->isRunning(); });
  EXPECT_FALSE(handler_->isRunning());
  handler_->setLocalAddress(kListen, "255.255.255.255", "100.100.100.101");
  handler_->start();
  waitAnswering();
}

}  // namespace
