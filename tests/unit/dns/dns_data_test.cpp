// The organisation's DNS view: the host-name grammar, the gateway maps with their lock order,
// and the answers of the "dns_mapping" request built from them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dns/dns_data.h"
#include "dns/host_name.h"
#include "support/eventually.h"

namespace {

using core::DnsData;
using core::GwInfo;
using core::HostInfo;
using core::HostName;

// The wildcard flag only matters for a leading "*": the same "*.corp" passes with it and fails
// without it, while a star deeper in the name or glued to a label fails even when wildcards are
// allowed.
TEST(HostNameTest, AcceptsHostNamesAndLeadingWildcardsOnly) {
  struct Case {
    std::string name;
    bool allowWildcard;
    bool valid;
  };
  // These sit exactly on the length limits. longName is 3 * 63 characters plus 3 dots plus 61, so
  // 253; one more "b" makes 254 while its last label is still only 62, so the total length alone
  // refuses it. label63 + "a" breaks the label limit instead.
  const std::string label63(63, 'a');
  const std::string longName = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // The case with a zero byte is built with an explicit length of 3, as a plain literal would end
  // at the zero and test the valid name "a". One trailing dot is accepted after a name, but not
  // after a bare star or on its own.
  const Case cases[] = {
      {"corp", true, true},
      {"host.corp.example", true, true},
      {"Host-1.Corp.example.", true, true},
      {"0.example", true, true},
      {"*", true, true},
      {"*.corp", true, true},
      {"*", false, false},
      {"*.corp", false, false},
      {"a.*.corp", true, false},
      {"*corp", true, false},
      {"*.", true, false},
      {"", true, false},
      {".", true, false},
      {"a..b", true, false},
      {".corp", true, false},
      {"-a.corp", true, false},
      {"a-.corp", true, false},
      {"a_b.corp", true, false},
      {label63 + ".corp", true, true},
      {label63 + "a.corp", true, false},
      {longName, true, true},
      {longName + "b", true, false},
      {"a\";touch /tmp/x;\"", true, false},
      {"a b.corp", true, false},
      {"a.corp\nnameserver 1.2.3.4", true, false},
      {"a.corp\t", true, false},
      {std::string("a\0b", 3), true, false},
      {"~.", true, false},
      {"é.corp", true, false},
  };
  for (const Case& c : cases) {
    // The message goes through printable because several names hold newlines, tabs or a zero byte
    // that would garble the test output.
    EXPECT_EQ(HostName::isValid(c.name, c.allowWildcard), c.valid)
        << "name \"" << HostName::printable(c.name) << "\" wildcard " << c.allowWildcard;
  }
}

TEST(HostNameTest, PrintableEscapesControlBytes) {
  // The newline turns into the four visible characters \x0A, while the quote is left as it is:
  // only control bytes are escaped here.
  EXPECT_EQ(HostName::printable("a\nb\"c"), "a\\x0Ab\"c");
  // 400 characters come out as 303, so a hostile name cannot flood a log line.
  EXPECT_EQ(HostName::printable(std::string(400, 'x')).size(), 303u);
}

// Both flags default to true. The third argument comes back as "isTunnel" in the settings JSON and
// the fourth as "isSuffixed", or useSuffix in collectDomains, so a test that checks either passes
// them explicitly.
HostInfo gw(const std::string& ip, const std::string& id, bool tunnel = true, bool suffix = true) {
  return HostInfo{ip, id, tunnel, suffix};
}

TEST(DnsDataTest, GatewayNamesAreListedPerGatewayAndPerName) {
  DnsData data;
  const HostInfo a = gw("100.64.0.2", "dev-a");
  const HostInfo b = gw("100.64.0.3", "dev-b", false, false);
  EXPECT_TRUE(data.addGatewayName(a, "corp"));
  EXPECT_TRUE(data.addGatewayName(a, "corp"));  // duplicates are kept
  EXPECT_TRUE(data.addGatewayName(b, "corp"));
  EXPECT_TRUE(data.addGatewayName(b, "*.lab"));
  // The per-gateway list repeats "corp" because it was added twice, and the per-name list below
  // then holds three hosts: two entries for a and one for b.
  EXPECT_EQ(data.gatewayDomainNames(a.gwInfo()), (std::vector<std::string>{"corp", "corp"}));
  EXPECT_EQ(data.hostsForPattern("corp").size(), 3u);
  EXPECT_TRUE(data.isKnownGateway(GwInfo{"100.64.0.3", "dev-b"}));
  // The address alone does not identify a gateway; the id has to match too.
  EXPECT_FALSE(data.isKnownGateway(GwInfo{"100.64.0.3", "dev-x"}));

  // Removing a gateway keeps a name that another gateway serves; a name left without
  // gateways stays as an empty entry or goes, as asked.
  EXPECT_TRUE(data.removeGateway(a.gwInfo(), false));
  // Removing a took out both of its duplicate entries, so the count falls from 3 to 1 and not to
  // 2.
  EXPECT_EQ(data.hostsForPattern("corp").size(), 1u);
  EXPECT_TRUE(data.removeGateway(b.gwInfo(), false));
  // With false as second argument the name outlives its last gateway, so a known pattern may have
  // no hosts. Callers must not take hasHostnamePattern as proof that somebody serves the name.
  EXPECT_TRUE(data.hasHostnamePattern("corp"));
  EXPECT_TRUE(data.hostsForPattern("corp").empty());
  // The result tells whether there was anything to remove; a second removal is harmless and
  // answers false.
  EXPECT_FALSE(data.removeGateway(b.gwInfo(), false));

  data.addGatewayName(a, "x.corp");
  EXPECT_TRUE(data.removeGateway(a.gwInfo(), true));
  EXPECT_FALSE(data.hasHostnamePattern("x.corp"));
}

TEST(DnsDataTest, RefusesNamesOutsideTheGrammarEverywhere) {
  DnsData data;
  const HostInfo a = gw("100.64.0.2", "dev-a");
  for (const std::string bad : {"a\";touch /tmp/x;\"", "a b", "corp\nnameserver 6.6.6.6", ""}) {
    // Configured and learnt names come in by separate calls, so each must apply the grammar
    // itself.
    EXPECT_FALSE(data.addGatewayName(a, bad)) << HostName::printable(bad);
    EXPECT_FALSE(data.learnGatewayName(a, bad)) << HostName::printable(bad);
  }
  // One bad entry does not reject the whole set: the valid neighbour is stored and the bad name is
  // left out.
  data.setServerHostnames({{"api.orvane.io", {"1.2.3.4", ""}}, {"bad name", {"1.2.3.5", ""}}});
  // A refused name must not leave an empty gateway entry behind, or the gateway would count as
  // known without serving anything.
  EXPECT_FALSE(data.isKnownGateway(a.gwInfo()));
  EXPECT_TRUE(data.hostnameGatewaysEmpty());
  const auto domains = data.collectDomains();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].name, "api.orvane.io");
  EXPECT_FALSE(domains[0].useSuffix);
}

TEST(DnsDataTest, FindGatewayNeedsAnUpLinkAndTakesTheLastMatch) {
  DnsData data;
  const HostInfo a = gw("100.64.0.2", "dev-a");
  const HostInfo b = gw("100.64.0.3", "dev-b");
  data.addGatewayName(a, "corp");
  data.addGatewayName(b, "corp");
  HostInfo found;
  // Both gateways serve "corp", but neither has a link yet, so there is no usable match and the
  // call answers false.
  EXPECT_FALSE(data.findGateway("corp", found));
  // A link is tied to a gateway by address only. From here a is the one candidate that is up,
  // although b was added later.
  data.setGatewayLink("link-a", a.ip);
  ASSERT_TRUE(data.findGateway("corp", found));
  EXPECT_EQ(found.id, "dev-a");
  data.setGatewayLink("link-b", b.ip);
  ASSERT_TRUE(data.findGateway("corp", found));
  // With both up, b wins: it was added after a. Lookup therefore depends on the order in which
  // names were added.
  EXPECT_EQ(found.id, "dev-b");
  EXPECT_FALSE(data.findGateway("other", found));
  EXPECT_TRUE(data.isLinkedGateway(b.ip));
  EXPECT_EQ(data.linksToGateway(a.ip), std::vector<std::string>{"link-a"});
  // The predicate says which addresses to keep. It is false for a's address, so link-a goes and
  // link-b stays.
  data.pruneGatewayLinks([&](const std::string& address) { return address == b.ip; });
  EXPECT_FALSE(data.hasGatewayLink("link-a"));
  EXPECT_TRUE(data.hasGatewayLink("link-b"));
}

TEST(DnsDataTest, LearntTargetsJoinTheGatewayOnlyOnce) {
  DnsData data;
  const HostInfo a = gw("100.64.0.2", "dev-a", true, false);
  data.addGatewayName(a, "*.corp");
  // "cdn.example" lies outside "*.corp" and is still accepted: this class checks grammar and
  // duplicates, so whether a gateway may claim a target has to be decided by the caller.
  EXPECT_TRUE(data.learnGatewayName(a, "cdn.example"));
  EXPECT_FALSE(data.learnGatewayName(a, "cdn.example"));
  // A configured name counts as present as well. This differs from addGatewayName, which keeps
  // duplicates.
  EXPECT_FALSE(data.learnGatewayName(a, "*.corp"));
  EXPECT_EQ(data.gatewayDomainNames(a.gwInfo()),
            (std::vector<std::string>{"*.corp", "cdn.example"}));
  EXPECT_TRUE(data.patternServedBy("cdn.example", a.gwInfo()));
  EXPECT_FALSE(data.patternServedBy("cdn.example", GwInfo{a.ip, "other"}));
  // A learnt target of a new gateway makes its entry with the gateway's flags.
  const HostInfo b = gw("100.64.0.9", "dev-b", false, true);
  EXPECT_TRUE(data.learnGatewayName(b, "mx.example"));
  const auto domains = data.collectDomains();
  // The list also holds the names of gateway a, so the entry is searched by name. Its suffix flag
  // must be b's true, not a's false.
  bool sawMx = false;
  for (const auto& d : domains) {
    if (d.name == "mx.example") {
      sawMx = true;
      EXPECT_TRUE(d.useSuffix);
    }
  }
  EXPECT_TRUE(sawMx);
}

TEST(DnsDataTest, LearntNamesAreBoundedOldestFirst) {
  DnsData data;
  // The limit of 2 covers learnt names only; "*.corp" below is configured and takes no place.
  data.setMaxLearntNames(2);
  const HostInfo a = gw("100.64.0.2", "dev-a", true, false);
  data.addGatewayName(a, "*.corp");
  std::vector<std::string> dropped;
  EXPECT_TRUE(data.learnGatewayName(a, "one.corp", &dropped));
  EXPECT_TRUE(data.learnGatewayName(a, "two.corp", &dropped));
  // Learnt again: in use, so given up last.
  EXPECT_FALSE(data.learnGatewayName(a, "one.corp", &dropped));
  // The order by last use is now two, one. A third name exceeds the limit, so two.corp is dropped
  // and reported through the last argument, which lets the caller undo whatever it set up for that
  // name.
  EXPECT_TRUE(data.learnGatewayName(a, "three.corp", &dropped));
  EXPECT_EQ(dropped, std::vector<std::string>{"two.corp"});
  EXPECT_EQ(data.learntNameCount(), 2u);
  EXPECT_FALSE(data.hasHostnamePattern("two.corp"));
  EXPECT_TRUE(data.hasHostnamePattern("one.corp"));
  // Learning one.corp again moved it in the order of dropping but not in this list, which keeps
  // the order of adding.
  EXPECT_EQ(data.gatewayDomainNames(a.gwInfo()),
            (std::vector<std::string>{"*.corp", "one.corp", "three.corp"}));
  // A name the controller hands out is never given up as a learnt one; a configured name is
  // never counted.
  EXPECT_TRUE(data.addGatewayName(a, "three.corp"));
  // Adding three.corp as configured takes it out of the learnt count, leaving one.corp alone.
  EXPECT_EQ(data.learntNameCount(), 1u);
  dropped.clear();
  // four.corp fills the second place and drops nothing; five.corp then pushes out one.corp, the
  // oldest. Clearing the vector first keeps two.corp from the earlier step out of the comparison.
  EXPECT_TRUE(data.learnGatewayName(a, "four.corp", &dropped));
  EXPECT_TRUE(data.learnGatewayName(a, "five.corp", &dropped));
  EXPECT_EQ(dropped, std::vector<std::string>{"one.corp"});
  EXPECT_TRUE(data.hasHostnamePattern("three.corp"));
  // A removed gateway's learnt names stop counting.
  EXPECT_TRUE(data.removeGateway(a.gwInfo(), true));
  EXPECT_EQ(data.learntNameCount(), 0u);
}

TEST(DnsDataTest, MappingAnswers) {
  DnsData data;
  // Without gateways the whole settings answer is null, whereas the compatibility answer is an
  // object whose key is there with a null value. isMember is needed to see this, since reading a
  // missing key also gives null.
  EXPECT_TRUE(data.settingsJson().isNull());
  EXPECT_TRUE(data.compatibilityJson().isMember("compatibility"));
  EXPECT_TRUE(data.compatibilityJson()["compatibility"].isNull());
  EXPECT_TRUE(data.connectedGatewaysJson()["connected_gw"].isNull());

  const HostInfo a = gw("100.64.0.2", "dev-a", true, false);
  data.addGatewayName(a, "corp");
  data.addGatewayName(a, "*.lab");
  data.setServerHostnames({{"api.orvane.io", {"1.2.3.4", "::1"}}});
  data.setGatewayLink("link-1", a.ip);

  const Json::Value settings = data.settingsJson();
  // The gateway's two names are grouped under one entry, in the order they were added. The server
  // host name does not appear here; it belongs to the compatibility answer.
  ASSERT_EQ(settings["settings"].size(), 1u);
  EXPECT_EQ(settings["settings"][0]["ip"].asString(), "100.64.0.2");
  ASSERT_EQ(settings["settings"][0]["domains"].size(), 2u);
  EXPECT_EQ(settings["settings"][0]["domains"][0]["hostname"].asString(), "corp");
  EXPECT_TRUE(settings["settings"][0]["domains"][0]["isTunnel"].asBool());
  EXPECT_FALSE(settings["settings"][0]["domains"][0]["isSuffixed"].asBool());

  const Json::Value compatibility = data.compatibilityJson()["compatibility"];
  ASSERT_EQ(compatibility.size(), 1u);
  EXPECT_EQ(compatibility[0]["name"].asString(), "api.orvane.io");
  EXPECT_EQ(compatibility[0]["ip"].asString(), "1.2.3.4");
  EXPECT_EQ(compatibility[0]["ipv6"].asString(), "::1");

  const Json::Value connected = data.connectedGatewaysJson()["connected_gw"];
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["link"].asString(), "link-1");
  EXPECT_EQ(connected[0]["gw"].asString(), "100.64.0.2");
}

TEST(DnsDataTest, StaticRoutesContainment) {
  DnsData data;
  data.setStaticRoutes({core::StaticRoute("10.0.0.0", 24, true)});
  EXPECT_TRUE(data.staticRoutesContain("10.0.0.200"));
  EXPECT_FALSE(data.staticRoutesContain("10.0.1.1"));
  EXPECT_FALSE(data.staticRoutesContain("not an address"));
  data.clearStaticRoutes();
  EXPECT_FALSE(data.staticRoutesContain("10.0.0.200"));
}

// Readers on other threads (as the query handler's) while the worker replaces gateways: every
// operation keeps the one lock order, so this ends (a deadlock would hang until the time-out);
// each reader sees only whole entries of the one gateway written, and the end state is the
// writer's. The ThreadSanitizer build (scripts/test.sh) runs it too and sees no race.
TEST(DnsDataTest, ConcurrentReadersAndWriterKeepTheLockOrder) {
  DnsData data;
  const HostInfo a = gw("100.64.0.2", "dev-a");
  std::atomic<bool> stop{false};
  std::atomic<int> readersStarted{0};
  std::atomic<int> badViews{0};
  std::atomic<uint64_t> gatewaysSeen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      HostInfo out;
      bool counted = false;
      while (!stop) {
        // The result is read only after a true answer, because out is reused between rounds and
        // could still hold an older one.
        if (data.findGateway("corp", out)) {
          ++gatewaysSeen;
          if (out.ip != a.ip || out.id != a.id) ++badViews;
        }
        data.collectDomains();
        data.settingsJson();
        data.patternServedBy("corp", a.gwInfo());
        // This call writes, so the readers compete for the locks as writers too, and may bring the
        // gateway back under "learnt.example" right after it was removed.
        data.learnGatewayName(a, "learnt.example");
        data.forEachGatewayLink([&](const std::string& link, const std::string& address) {
          // The writer uses only the link names l0 to l6, so any other length, first letter or
          // address would be a torn or foreign entry.
          if (link.size() != 2 || link[0] != 'l' || address != a.ip) ++badViews;
        });
        // A reader reports itself once, and only after a full round through all the calls above.
        if (!counted) {
          counted = true;
          ++readersStarted;
        }
      }
    });
  }
  // The writer starts once every reader runs, so that they overlap.
  ASSERT_TRUE(orvane::test::eventually([&] { return readersStarted == 3; }));
  for (int i = 0; i < 2000; ++i) {
    data.addGatewayName(a, "corp");
    data.setGatewayLink("l" + std::to_string(i % 7), a.ip);
    // Alternating the flag exercises both ways of removal: even rounds drop names left empty, odd
    // rounds keep them.
    data.removeGateway(a.gwInfo(), i % 2 == 0);
    if (i % 100 == 0) data.clearGateways();
  }
  stop = true;
  // The joins must come before the checks, as a reader may still be in a round when stop is set.
  for (auto& t : readers) t.join();
  EXPECT_EQ(badViews.load(), 0) << "a reader saw an entry the writer never wrote";
  HostInfo out;
  // The last round is 1999, an odd one, so "corp" may remain as a pattern but without hosts. A
  // reader can only have re-added the other name, which does not affect this lookup.
  EXPECT_FALSE(data.findGateway("corp", out)) << "the writer's last step removed the gateway";
  const auto links = data.gatewayLinks();
  // Removing a gateway leaves its links alone. The last clearGateways runs in round 1900, and the
  // 99 rounds after it set all seven links again.
  EXPECT_EQ(links.size(), 7u);
  for (const auto& [link, address] : links) EXPECT_EQ(address, a.ip) << link;
}

}  // namespace
