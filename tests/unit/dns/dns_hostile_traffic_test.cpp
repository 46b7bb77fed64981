// The local resolver against what a hostile gateway or client can send: answers that decode
// but could not be written again, answers that would leak a real address from behind a
// tunnel gateway, queries with other than one question, and floods of distinct answers that
// must not grow its tables. On loopback, without root; also run under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "runtime/text_utils.h"
#include "support/dns/loopback_resolver_fixture.h"

namespace {

using testsupport::StandInDnsServer;
using Replies = std::vector<StandInDnsServer::Reply>;

// Standard DNS response codes: the first is expected when an upstream answer cannot be passed on,
// the second when the client's query itself is unacceptable.
constexpr uint32_t kServFail = 2;
constexpr uint32_t kFormErr = 1;

// DNS numbers go high byte first, so 0x8180 is written as 0x81, 0x80. Bits above the low 16 are
// lost.
void put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// Writes what follows the owner name in a record, so the caller must have written that name
// already. The fields take 10 bytes: type, class 1 (Internet), a 32-bit lifetime of 300 seconds as
// the halves 0 and 300, and the data length.
void putRecordTail(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& data) {
  put16(out, type);
  put16(out, 1);
  put16(out, 0);
  put16(out, 300);
  put16(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// An answer header and the question "<label>.corp" type A, as the query asked it.
std::vector<uint8_t> answerStart(const dns::Message& query, uint32_t answerCount) {
  // Bytes are put together by hand because the messages needed here are ones a normal encoder
  // would not produce. answerCount must equal the number of records the caller appends afterwards.
  std::vector<uint8_t> out;
  put16(out, query.id);
  // Marks a response with recursion desired and available, and response code 0, so nothing in the
  // header gives the resolver a reason to reject the message.
  put16(out, 0x8180);
  put16(out, 1);
  put16(out, answerCount);
  put16(out, 0);
  put16(out, 0);
  // Each label is written behind its length, with a zero byte at the end: "dot.corp" becomes 3 dot
  // 4 corp 0. The name starts at offset 12, right after the header, and the pointers used below
  // rely on that.
  for (const std::string& label : core::TextUtils::split(query.questions[0].name, '.')) {
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  put16(out, query.questions[0].type);
  put16(out, 1);
  return out;
}

// An A record for the question (a pointer to offset 12) that the resolver must rewrite.
void putQuestionA(std::vector<uint8_t>& out, const std::vector<uint8_t>& address) {
  // The two top bits of 0xC0 mark a compression pointer; the remaining 14 bits are the offset.
  out.push_back(0xC0);
  out.push_back(12);
  putRecordTail(out, dns::kTypeA, address);
}

// Answers of the hostile gateway.
void hostileGateway(const dns::Message& query, Replies& replies) {
  // DNS names compare without regard to case, so the branches below match the lower-case form.
  const std::string name = core::TextUtils::toLower(query.questions[0].name);
  const uint32_t type = query.questions[0].type;
  // message refers into reply, so records added to it travel with the reply. The two hand-made
  // branches set raw bytes instead.
  StandInDnsServer::Reply reply{StandInDnsServer::answerTo(query)};
  auto& message = reply.message;
  if (name == "dot.corp") {
    // An owner name whose label holds a dot: legal on the wire; as text "x..corp" it could
    // never be written again.
    std::vector<uint8_t> out = answerStart(query, 2);
    // Without an address to replace, the resolver might relay the bytes unchanged; this record
    // forces it to write the message again.
    putQuestionA(out, {10, 1, 0, 9});
    // The first label is two bytes long, "x" and a dot. The pointer goes to 12 + 4 = 16, past the
    // length byte and the three letters of "dot", where "corp" begins.
    const std::vector<uint8_t> owner = {2, 'x', '.', 0xC0, 12 + 4};
    out.insert(out.end(), owner.begin(), owner.end());
    putRecordTail(out, dns::kTypeA, {10, 1, 0, 8});
    reply.raw = out;
  } else if (name == "grow.corp") {
    // 4,090 bytes whose names point at a name that itself ends in a pointer: written again
    // with our compression the message passes 4,096 bytes.
    constexpr uint32_t kChained = 288;
    std::vector<uint8_t> out = answerStart(query, 2 + kChained);
    putQuestionA(out, {10, 1, 0, 9});
    // The offset is 43: 12 bytes of header, 15 of question and 16 of first record. The name stored
    // there is "x" plus a pointer to the question, so each later owner is a pointer to a pointer.
    const size_t chainOffset = out.size();
    const std::vector<uint8_t> owner = {1, 'x', 0xC0, 12};
    out.insert(out.end(), owner.begin(), owner.end());
    putRecordTail(out, dns::kTypeTXT, {1, 'a'});
    for (uint32_t i = 0; i < kChained; ++i) {
      // Each of these records takes 14 bytes, only 2 of them for the name, so even slightly longer
      // names on rewriting add up over 288 records.
      out.push_back(static_cast<uint8_t>(0xC0 | (chainOffset >> 8)));
      out.push_back(static_cast<uint8_t>(chainOffset));
      putRecordTail(out, dns::kTypeTXT, {1, 'a'});
    }
    reply.raw = out;
  } else if (name == "outside.corp") {
    // Both address families are sent although only one was asked for, so an address the client did
    // not request has to be replaced as well.
    message.answers.push_back(StandInDnsServer::cname(name, "app.corp.internal"));
    message.answers.push_back(StandInDnsServer::a("app.corp.internal", "10.1.0.50"));
    message.answers.push_back(StandInDnsServer::aaaa("app.corp.internal", "fd10::50"));
  } else if (name == "alias.corp") {
    // This exact name must be matched before the "alias" prefix further down, which would
    // otherwise catch it and answer with the target "t.corp".
    message.answers.push_back(StandInDnsServer::cname(name, "lb.corp"));
    message.answers.push_back(StandInDnsServer::a("lb.corp", "10.1.0.20"));
    message.answers.push_back(StandInDnsServer::aaaa("lb.corp", "fd10::20"));
  } else if (name == "mail.corp") {
    // The addresses stand in the additional section, which a rewrite of the answers alone would
    // miss.
    message.answers.push_back(StandInDnsServer::mx(name, 10, "mx1.corp"));
    message.additional.push_back(StandInDnsServer::a("mx1.corp", "10.1.0.31"));
    message.additional.push_back(StandInDnsServer::aaaa("mx1.corp", "fd10::31"));
  } else if (name == "auth.corp") {
    // An address in the authority section is unusual but legal to decode, and would reveal a real
    // address just the same.
    message.authorities.push_back(StandInDnsServer::a("ns.corp", "10.1.0.53"));
    message.answers.push_back(StandInDnsServer::a(name, "10.1.0.54"));
  } else if (name.rfind("alias", 0) == 0) {
    // aliasN.corp -> tN.corp
    const std::string target = "t" + name.substr(5);
    // substr(5) cuts off "alias", so alias3.corp leads to t3.corp. Every number gives a new
    // target, which is what fills the table of learnt names.
    message.answers.push_back(StandInDnsServer::cname(name, target));
    message.answers.push_back(StandInDnsServer::a(target, "10.1.1.1"));
  } else if (type == dns::kTypeAAAA) {
    // hN.corp: a distinct address per name.
    const std::string number = name.substr(1, name.find('.') - 1);
    char text[64];
    std::snprintf(text, sizeof(text), "fd10::1:%x", static_cast<unsigned>(std::stoul(number)));
    message.answers.push_back(StandInDnsServer::aaaa(name, text));
  } else {
    message.answers.push_back(StandInDnsServer::a(name, "10.1.0.10"));
  }
  replies.push_back(std::move(reply));
}

class DnsHostileTrafficTest : public testsupport::LoopbackResolverFixture {
 protected:
  // The handler is not started here: each test calls startHandler itself, so that it can change
  // the settings first.
  void SetUp() override {
    LoopbackResolverFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // set-up would go on with a broken fixture.
    if (HasFatalFailure()) return;
    addTunnelGateway();
    gateway_ = &serve(kGateway, hostileGateway);
    resolver_ = &serve(kResolver, [](const dns::Message& q, Replies& r) {
      r.push_back(StandInDnsServer::Reply{StandInDnsServer::answerTo(q, 3)});
    });
  }

  // Tells the substitute addresses from the real ones by text prefix. The hostile gateway's
  // addresses start with 10. or fd10::, so none of them can pass by accident.
  static bool isStatic(const std::string& address) {
    return address.rfind("100.96.0.", 0) == 0 || address.rfind("fd7a:115c::", 0) == 0;
  }

  StandInDnsServer* gateway_ = nullptr;
  StandInDnsServer* resolver_ = nullptr;
};

TEST_F(DnsHostileTrafficTest, AnswersThatCannotBeRelayedGetServfail) {
  startHandler();
  for (const char* name : {"dot.corp", "grow.corp"}) {
    const auto answer = ask(name, dns::kTypeA);
    ASSERT_TRUE(answer) << name << ": the client must not be left waiting";
    EXPECT_EQ(answer->rcode, kServFail) << name;
    EXPECT_TRUE(answer->answers.empty()) << name;
    // The question has to be repeated even in a failure, as clients match an answer by it.
    ASSERT_EQ(answer->questions.size(), 1u) << name;
    EXPECT_EQ(answer->questions[0].name, name);
  }
  // A failed relay must also release its waiting entry, or such answers would pile up entries one
  // by one.
  EXPECT_EQ(handler_->pendingCount(), 0u);
  // The resolver goes on: the next answer is relayed and rewritten.
  const auto next = ask("app.corp", dns::kTypeA);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rcode, 0u);
  const std::vector<std::string> addresses = addressesOf(*next);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_TRUE(isStatic(addresses[0])) << addresses[0];
}

TEST_F(DnsHostileTrafficTest, NoRealAddressFromATunnelGatewayReachesTheClient) {
  startHandler();
  struct Case {
    const char* name;
    uint32_t type;
    size_t addresses;
    const char* mappedUnder;  // a domain the mapping JSON must list
  };
  // Where the target lies inside the gateway's domains, the mapping is filed under the target, as
  // for lb.corp and mx1.corp. For outside.corp it is filed under the name asked. The two addresses
  // of auth.corp come from different sections.
  for (const Case& c : {Case{"outside.corp", dns::kTypeA, 2, "outside.corp"},
                        Case{"alias.corp", dns::kTypeA, 2, "lb.corp"},
                        Case{"mail.corp", dns::kTypeMX, 2, "mx1.corp"},
                        Case{"auth.corp", dns::kTypeA, 2, "auth.corp"}}) {
    const auto answer = ask(c.name, c.type);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->rcode, 0u) << c.name;
    const std::vector<std::string> addresses = addressesOf(*answer);
    // The count matters as much as the prefix: dropping the records would also leak nothing, but
    // the client would then miss addresses.
    EXPECT_EQ(addresses.size(), c.addresses) << c.name;
    for (const std::string& address : addresses) {
      EXPECT_TRUE(isStatic(address)) << c.name << " leaked " << address;
    }
    Json::Value json;
    handler_->mappingsJson(json);
    std::set<std::string> domains;
    for (const Json::Value& entry : json["mappings"]) domains.insert(entry["domain"].asString());
    EXPECT_EQ(domains.count(c.mappedUnder), 1u) << c.name << json.toStyledString();
  }
  // A target outside the gateway's domains is still not learnt as one of its names.
  EXPECT_FALSE(data_.hasHostnamePattern("app.corp.internal"));
  EXPECT_TRUE(data_.hasHostnamePattern("lb.corp"));
}

TEST_F(DnsHostileTrafficTest, QueriesWithOtherThanOneQuestionGetFormerr) {
  startHandler();
  // The id differs per query, and encode reports the bytes used through length, so the buffer is
  // cut to that size before sending.
  const auto queryWith = [](size_t questions) {
    dns::Message query;
    query.id = static_cast<uint32_t>(4000 + questions);
    for (size_t i = 0; i < questions; ++i) {
      query.questions.emplace_back("q" + std::to_string(i) + ".corp", dns::kTypeA, 1);
    }
    std::vector<uint8_t> bytes(dns::kMaxMessageLength);
    uint32_t length = 0;
    query.encode(bytes.data(), static_cast<uint32_t>(bytes.size()), length);
    bytes.resize(length);
    return bytes;
  };
  std::vector<std::vector<uint8_t>> queries = {queryWith(0), queryWith(2), queryWith(380)};
  // And one that does not decode (its question is cut short).
  std::vector<uint8_t> cut = queryWith(1);
  // A question ends with two bytes of type and two of class. Taking off three leaves a single byte
  // of the type, while the header still promises one question.
  cut.resize(cut.size() - 3);
  queries.push_back(cut);
  for (const std::vector<uint8_t>& query : queries) {
    const auto bytes = askBytes(query);
    ASSERT_TRUE(bytes) << query.size() << " bytes: no answer";
    dns::Message answer;
    answer.decode(bytes->data(), static_cast<uint32_t>(bytes->size()));
    EXPECT_EQ(answer.qr, 1u);
    EXPECT_EQ(answer.rcode, kFormErr) << query.size() << " bytes";
    EXPECT_TRUE(answer.questions.empty()) << "nothing of the query is echoed";
    // 12 bytes are a bare DNS header. A large query thus gets a small answer and cannot be used to
    // amplify traffic.
    EXPECT_LE(bytes->size(), 12u);
  }
  // Both upstream counters are checked, since a refusal sent only after forwarding would look the
  // same to the client.
  EXPECT_EQ(gateway_->queryCount(), 0u) << "nothing was sent upstream";
  EXPECT_EQ(resolver_->queryCount(), 0u);
  EXPECT_EQ(handler_->pendingCount(), 0u);
}

TEST_F(DnsHostileTrafficTest, StaticMappingsStayWithinTheirBound) {
  // Has to be set before startHandler for the handler to run with the small limit.
  settings_.maxStaticMappings = 16;
  startHandler();
  std::string last;
  for (int i = 0; i < 200; ++i) {
    // Each name resolves to its own real address and so needs its own mapping: 200 are requested
    // where 16 fit, and 184 have to make room.
    const auto answer = ask("h" + std::to_string(i) + ".corp", dns::kTypeAAAA);
    ASSERT_TRUE(answer) << i;
    const std::vector<std::string> addresses = addressesOf(*answer);
    ASSERT_EQ(addresses.size(), 1u) << i;
    EXPECT_TRUE(isStatic(addresses[0])) << addresses[0];
    last = addresses[0];
  }
  EXPECT_EQ(handler_->staticMappingCount(), 16u);
  Json::Value json;
  handler_->mappingsJson(json);
  size_t pairs = 0;
  std::set<std::string> statics;
  for (const Json::Value& entry : json["mappings"]) {
    // The JSON groups pairs by domain, so they are counted across all the groups.
    for (const Json::Value& pair : entry["mappings"]) {
      ++pairs;
      statics.insert(pair["static"].asString());
    }
  }
  EXPECT_EQ(pairs, 16u);
  // Replaced mappings free their static addresses for reuse, and the set would be smaller than 16
  // if one were handed out while still in use.
  EXPECT_EQ(statics.size(), 16u) << "no static address names two real ones";
  EXPECT_EQ(statics.count(last), 1u) << "the most recent mapping is kept";
}

TEST_F(DnsHostileTrafficTest, LearntNamesAreBoundedAndAppliedWithoutHoldingTheResolver) {
  settings_.maxLearntNames = 3;
  // This holds every update of the system resolver until the test lets go. The future is shared
  // because the callback may run more than once, and each run has to wait on the same signal.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  configuration_.onUpdate = [released] { released.wait(); };
  startHandler();
  for (int i = 0; i < 6; ++i) {
    // The six answers must arrive while an update is blocked, which only works if updates run
    // apart from the thread that answers.
    const auto answer = ask("alias" + std::to_string(i) + ".corp", dns::kTypeA);
    ASSERT_TRUE(answer) << i << ": the resolver waited for the system resolver";
  }
  // While the system resolver's configuration is stuck, the resolver still answers.
  EXPECT_TRUE(ask("api.orvane.test", dns::kTypeA));
  // The release has to come before the drain, as the pending update cannot finish until then.
  release.set_value();
  handler_->drainLearntNames();

  EXPECT_EQ(data_.learntNameCount(), 3u);
  for (int i = 0; i < 6; ++i) {
    // Six targets were learnt with room for three, so t0 to t2 were given up and t3 to t5 remain.
    EXPECT_EQ(data_.hasHostnamePattern("t" + std::to_string(i) + ".corp"), i >= 3) << i;
  }
  std::set<std::string> applied;
  // The system resolver must end with the same names as the data: a name that was given up has to
  // disappear there too, not just stop being counted.
  for (const core::DnsDomain& domain : configuration_.domains()) applied.insert(domain.name);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(applied.count("t" + std::to_string(i) + ".corp"), i >= 3 ? 1u : 0u) << i;
  }
  EXPECT_LE(configuration_.updates(), 3) << "names learnt meanwhile are applied together";
}

}  // namespace
