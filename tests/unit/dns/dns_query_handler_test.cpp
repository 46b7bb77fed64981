// Pieces of the DNS query handler that need no network: the static address pool, the name
// candidates that select a gateway, and the reverse-name and URL helpers.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dns/dns_query_handler.h"
#include "dns/static_address_pool.h"

namespace {

using core::DnsQueryHandler;
using core::StaticAddressPool;

TEST(StaticAddressPool, Ipv4RangeNeverHandsOutOneAddressTwice) {
  StaticAddressPool pool = StaticAddressPool::ipv4("10.64.0.0", 30);
  EXPECT_EQ(pool.acquire("a").address, "10.64.0.0");
  EXPECT_EQ(pool.acquire("b").address, "10.64.0.1");
  EXPECT_EQ(pool.acquire("c").address, "10.64.0.2");
  // The same binding keeps its address and counts as used now.
  const StaticAddressPool::Grant again = pool.acquire("a");
  EXPECT_EQ(again.address, "10.64.0.0");
  EXPECT_FALSE(again.isNew);
  // Full: "b" is the least recently used and gives its address up; the last address is
  // never handed out.
  const StaticAddressPool::Grant d = pool.acquire("d");
  EXPECT_EQ(d.address, "10.64.0.1");
  ASSERT_TRUE(d.evictedKey.has_value());
  EXPECT_EQ(*d.evictedKey, "b");
  EXPECT_FALSE(pool.find("b").has_value());
  EXPECT_EQ(pool.size(), 3u);

  // A released address comes back only after the unused ones.
  pool.reset();
  pool.acquire("x");
  pool.release("x");
  EXPECT_EQ(pool.acquire("y").address, "10.64.0.1");
  EXPECT_EQ(pool.acquire("z").address, "10.64.0.2");
  EXPECT_EQ(pool.acquire("w").address, "10.64.0.0");
}

TEST(StaticAddressPool, CapacityBoundsBindingsInAWideRange) {
  // A /64 holds more addresses than memory: the bound, not the range, limits the bindings,
  // and the least recently used one gives its address to the newcomer.
  StaticAddressPool pool = StaticAddressPool::ipv6("fd7a:115c::", 64);
  pool.setCapacity(3);
  const std::string a = pool.acquire("a").address;
  pool.acquire("b");
  pool.acquire("c");
  pool.acquire("a");  // "b" is now the least recently used
  const StaticAddressPool::Grant d = pool.acquire("d");
  ASSERT_TRUE(d.evictedKey.has_value());
  EXPECT_EQ(*d.evictedKey, "b");
  EXPECT_EQ(pool.size(), 3u);
  for (int i = 0; i < 1000; ++i) pool.acquire("flood" + std::to_string(i));
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_FALSE(pool.find("a").has_value());
  // After a release there is room again without evicting anyone.
  pool.release("flood999");
  EXPECT_FALSE(pool.acquire("e").evictedKey.has_value());
  EXPECT_NE(a, "");
}

TEST(StaticAddressPool, Ipv6RangeIsCountedPerBit) {
  StaticAddressPool pool = StaticAddressPool::ipv6("fd7a:115c::", 120);
  std::set<std::string> handed;
  for (int i = 0; i < 255; ++i) {
    const auto grant = pool.acquire("real" + std::to_string(i));
    EXPECT_FALSE(grant.evictedKey.has_value()) << i;
    handed.insert(grant.address);
  }
  EXPECT_EQ(handed.size(), 255u);
  EXPECT_EQ(*handed.begin(), "fd7a:115c::1");
  EXPECT_TRUE(handed.count("fd7a:115c::ff"));
  EXPECT_TRUE(pool.acquire("one more").evictedKey.has_value());

  StaticAddressPool single = StaticAddressPool::ipv6("fd00::5", 128);
  EXPECT_EQ(single.acquire("a").address, "fd00::5");
  EXPECT_EQ(single.acquire("b").address, "fd00::5");
  EXPECT_FALSE(single.find("a").has_value()) << "one address holds one binding";

  StaticAddressPool wide = StaticAddressPool::ipv6("fd00::", 64);
  EXPECT_EQ(wide.acquire("a").address, "fd00::1");
  EXPECT_EQ(wide.prefixLength(), 64);
}

TEST(StaticAddressPool, BadRangesAreRefusedAndAnUnsetPoolHandsOutNothing) {
  const auto error = [](auto make) {
    try {
      make();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(error([] { StaticAddressPool::ipv4("10.64.0", 24); }),
            "static IPv4 range not valid: \"10.64.0\"/24");
  EXPECT_EQ(error([] { StaticAddressPool::ipv4("10.64.0.0", 33); }),
            "static IPv4 range not valid: \"10.64.0.0\"/33");
  EXPECT_EQ(error([] { StaticAddressPool::ipv6("10.64.0.0", 64); }),
            "static IPv6 range not valid: \"10.64.0.0\"/64");
  StaticAddressPool unset;
  EXPECT_EQ(unset.acquire("a").address, "");
}

TEST(DnsQueryHandlerNames, CandidatesInOrder) {
  std::vector<std::string> seen;
  DnsQueryHandler::forEachNameCandidate("a.b.c", [&seen](const std::string& candidate) {
    seen.push_back(candidate);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"*.a.b.c", "a.b.c", "*.b.c", "*.c", "*"}));
  // The first true ends the walk.
  seen.clear();
  EXPECT_TRUE(DnsQueryHandler::forEachNameCandidate("host.corp", [&seen](const std::string& c) {
    seen.push_back(c);
    return c == "host.corp";
  }));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(DnsQueryHandlerNames, ReverseNamesAndUrls) {
  EXPECT_EQ(DnsQueryHandler::reverseNameToAddress("4.3.2.1.in-addr.arpa"), "1.2.3.4");
  EXPECT_EQ(DnsQueryHandler::reverseNameToAddress("3.2.1.in-addr.arpa"), "");
  EXPECT_EQ(DnsQueryHandler::reverseNameToAddress("x.3.2.1.in-addr.arpa"), "");
  EXPECT_EQ(DnsQueryHandler::addressToReverseName("10.1.0.20"), "20.0.1.10.in-addr.arpa");
  EXPECT_EQ(DnsQueryHandler::hostFromUrl("https://Login.Example.com:443/path"),
            "Login.Example.com");
  EXPECT_EQ(DnsQueryHandler::hostFromUrl("mqtt.example.com:8883"), "mqtt.example.com");
  EXPECT_EQ(DnsQueryHandler::hostFromUrl("plain.example"), "plain.example");
}

TEST(DnsQueryHandlerSettings, ReadFromTheConfigurationWithRangeChecks) {
  Json::Value configuration;
  configuration["Dns"]["OrvaneDnsResolveIp"] = "10.9.9.9";
  configuration["Dns"]["PendingQueryTimeoutMs"] = 1500;
  const auto settings = DnsQueryHandler::Settings::fromConfiguration(configuration);
  EXPECT_EQ(settings.resolverIp, "10.9.9.9");
  EXPECT_EQ(settings.pendingTimeoutMs, 1500);
  EXPECT_EQ(settings.port, 53);
  EXPECT_EQ(settings.mappedAnswerTtl, 60u);
  // A value outside its range, or of another type, gives that setting's default: the
  // resolver still starts, with the other settings as given.
  configuration["Dns"]["MaxPendingQueries"] = 0;
  configuration["Dns"]["DnsPort"] = "5353";
  const auto defaulted = DnsQueryHandler::Settings::fromConfiguration(configuration);
  EXPECT_EQ(defaulted.maxPending, DnsQueryHandler::Settings().maxPending);
  EXPECT_EQ(defaulted.port, 53);
  EXPECT_EQ(defaulted.pendingTimeoutMs, 1500);
}

}  // namespace
