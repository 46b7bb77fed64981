// Where the names outside the organisation go when the system resolver sends every name of the
// machine to ours (a plain resolv.conf): to the name servers the machine had, in their order,
// a failing or silent one handing over to the next; to the public resolver only when it had
// none. On loopback, without root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dns/loopback_resolver_fixture.h"

namespace {

using testsupport::StandInDnsServer;
using Replies = std::vector<StandInDnsServer::Reply>;

// An A answer with the given address, or a bare answer with the response code.
void answer(const dns::Message& query, Replies& replies, const std::string& address,
            uint32_t rcode = 0) {
  StandInDnsServer::Reply reply{StandInDnsServer::answerTo(query, rcode)};
  if (!address.empty()) {
    reply.message.answers.push_back(StandInDnsServer::a(query.questions[0].name, address));
  }
  replies.push_back(std::move(reply));
}

class DnsOriginalServersTest : public testsupport::LoopbackResolverFixture {
 protected:
  void SetUp() override {
    LoopbackResolverFixture::SetUp();
    if (HasFatalFailure()) return;
    settings_.pendingTimeoutMs = 300;
    first_ = &serve(kOriginal1, [](const dns::Message& q, Replies& r) {
      const std::string& name = q.questions[0].name;
      if (name == "fail.example") return answer(q, r, "", 2);
      if (name == "refused.example") return answer(q, r, "", 5);
      if (name == "nx.example") return answer(q, r, "", 3);
      if (name == "silent.example") return;
      answer(q, r, "192.0.2.4");
    });
    second_ =
        &serve(kOriginal2, [](const dns::Message& q, Replies& r) { answer(q, r, "192.0.2.5"); });
    public_ =
        &serve(kResolver, [](const dns::Message& q, Replies& r) { answer(q, r, "192.0.2.3"); });
    configuration_.everyQuery = true;
    configuration_.setOriginalServers({address(kOriginal1), address(kOriginal2)});
  }

  static std::string firstAddress(const std::optional<dns::Message>& message) {
    const std::vector<std::string> all =
        message ? addressesOf(*message) : std::vector<std::string>();
    return all.empty() ? "" : all.front();
  }

  StandInDnsServer* first_ = nullptr;
  StandInDnsServer* second_ = nullptr;
  StandInDnsServer* public_ = nullptr;
};

TEST_F(DnsOriginalServersTest, OutsideNamesGoToTheMachinesServersInOrder) {
  startHandler();
  struct Case {
    const char* name;
    const char* address;  // expected; "" for none
    uint32_t rcode;
  };
  for (const Case& c : {Case{"ok.example", "192.0.2.4", 0}, Case{"fail.example", "192.0.2.5", 0},
                        Case{"refused.example", "192.0.2.5", 0},
                        Case{"silent.example", "192.0.2.5", 0}, Case{"nx.example", "", 3}}) {
    const auto result = ask(c.name, dns::kTypeA);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->rcode, c.rcode) << c.name;
    EXPECT_EQ(firstAddress(result), c.address) << c.name;
  }
  // NXDOMAIN is a definite answer: the next server is not asked.
  for (const auto& query : second_->queries()) EXPECT_NE(query.name, "nx.example");
  EXPECT_EQ(public_->queryCount(), 0u) << "the public resolver is never asked";
}

TEST_F(DnsOriginalServersTest, WithoutOriginalServersThePublicResolverAnswers) {
  configuration_.setOriginalServers({});
  startHandler();
  EXPECT_EQ(firstAddress(ask("ok.example", dns::kTypeA)), "192.0.2.3");
  EXPECT_EQ(first_->queryCount(), 0u);
}

TEST_F(DnsOriginalServersTest, WithPerDomainRoutingNothingChanges) {
  // A system resolver that sends us only the organisation's names (systemd-resolved): a
  // stray outside name gets the empty answer, and no server is asked.
  configuration_.everyQuery = false;
  startHandler();
  const auto result = ask("ok.example", dns::kTypeA);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->answers.empty());
  EXPECT_EQ(first_->queryCount() + second_->queryCount() + public_->queryCount(), 0u);
}

}  // namespace
