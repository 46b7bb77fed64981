/*
 * Checks the address helpers on literal inputs: IPv4 and IPv6 parsing, host lookup, containment in
 * subnets and ranges, splitting a range into CIDR blocks, and cutting addresses out of range
 * lists. Larger tests walk a local table of cases and stream the failing input into the message,
 * so a new case is one more row. The describe overloads turn results into text for those messages.
 * Tests share no state, and the exclusion tests copy a row's ranges first because the functions
 * under test edit the list in place.
 */
#include "runtime/address_utils.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace core {
namespace {

using Ranges = std::list<AddressUtils::IpRange>;

std::string describe(const std::vector<Cidr>& blocks) {
  std::string text;
  for (const auto& b : blocks) text += b.address + "/" + std::to_string(b.prefixLength) + " ";
  return text;
}

std::string describe(const Ranges& ranges) {
  std::string text;
  for (const auto& [first, last] : ranges) text += "(" + first + "," + last + ") ";
  return text;
}

TEST(AddressUtils, Ipv4ConversionsRoundTripInBothByteOrders) {
  // With true the first octet lands in the top byte whatever the machine: 10, 1, 2, 3 become 0x0a,
  // 0x01, 0x02, 0x03.
  EXPECT_EQ(AddressUtils::ipv4FromString("10.1.2.3", true), 0x0a010203u);
  EXPECT_EQ(AddressUtils::ipv4ToString(0x0a010203u, true), "10.1.2.3");
  // With false the number itself depends on the machine's byte order, so the test looks at the
  // first byte in memory instead of comparing with a constant.
  const uint32_t network = AddressUtils::ipv4FromString("10.1.2.3", false);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&network)[0], 10);  // first byte first in memory
  EXPECT_EQ(AddressUtils::ipv4ToString(network, false), "10.1.2.3");
  EXPECT_EQ(AddressUtils::ipv4FromString("not an address", true), 0u);
}

TEST(AddressUtils, TextClassificationAndIpv6) {
  struct Case {
    const char* text;
    bool ipv4;
    bool ipv6;
  };
  // The refused rows each break one rule: an octet above 255, three parts instead of four, empty
  // text, a trailing space, and "g", which is no hex digit.
  const Case cases[] = {{"192.168.1.1", true, false}, {"256.1.1.1", false, false},
                        {"1.2.3", false, false},      {"::1", false, true},
                        {"fe80::1:2", false, true},   {"", false, false},
                        {"10.0.0.1 ", false, false},  {"2001:db8::g", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(AddressUtils::isIpv4(c.text), c.ipv4) << c.text;
    EXPECT_EQ(AddressUtils::isIpv6(c.text), c.ipv6) << c.text;
  }
  // The short form drops leading zeros and folds the run of five zero groups into "::". Text that
  // is no IPv6 address gives an empty string, not the input.
  EXPECT_EQ(AddressUtils::escapeIpv6("2001:0db8:0000:0000:0000:0000:0000:0001"), "2001:db8::1");
  EXPECT_EQ(AddressUtils::escapeIpv6("nonsense"), "");
  // Bytes come in network order: the group 2001 fills bytes 0 and 1 as 0x20 and 0x01, and the
  // final 1 ends up in byte 15.
  const auto bytes = AddressUtils::ipv6FromString("2001:db8::1");
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(bytes[15], 0x01);
}

// The port is cut off before the lookup, so ":80" leaves no host at all. Names under .invalid are
// reserved and do not resolve, which makes the failing case independent of the network. Failure is
// an empty string, not an exception.
TEST(AddressUtils, ResolveHostIgnoresPortAndFailsQuietly) {
  EXPECT_EQ(AddressUtils::resolveHostIpv4("127.0.0.1:8443"), "127.0.0.1");
  EXPECT_EQ(AddressUtils::resolveHostIpv4("localhost:80"), "127.0.0.1");
  EXPECT_EQ(AddressUtils::resolveHostIpv4("no-such-host.invalid"), "");
  EXPECT_EQ(AddressUtils::resolveHostIpv4(":80"), "");
}

TEST(AddressUtils, Containment) {
  struct Case {
    Cidr cidr;
    const char* ip;
    bool expected;
  };
  const Case cases[] = {
      {{"10.0.0.0", 8, true}, "10.255.1.1", true},
      {{"10.0.0.0", 8, true}, "11.0.0.1", false},
      {{"10.1.2.3", 24, true}, "10.1.2.200", true},  // network text need not be aligned
      {{"10.1.2.3", 32, true}, "10.1.2.3", true},
      {{"10.1.2.3", 32, true}, "10.1.2.4", false},
      {{"1.2.3.4", 0, true}, "200.1.1.1", true},
      {{"10.0.0.0", 8, false}, "10.0.0.1", false},  // invalid record contains nothing
      {{"10.0.0.0", 0, false}, "10.0.0.1", false},
      {{"10.0.0.0", 8, true}, "not-an-ip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cidr.contains(c.ip), c.expected)
        << c.cidr.address << "/" << c.cidr.prefixLength << " " << c.ip;
    // isInSubnet takes a number and has no valid flag, so only rows with a valid record and a
    // readable address can be held against the same expectation.
    if (c.cidr.valid && AddressUtils::isIpv4(c.ip)) {
      EXPECT_EQ(AddressUtils::isInSubnet(AddressUtils::ipv4FromString(c.ip, true),
                                         c.cidr.prefixLength, c.cidr.address),
                c.expected)
          << c.ip;
    }
  }
  EXPECT_TRUE(Cidr("172.16.0.0", 12, true).contains(0xac1fffffu));
}

TEST(AddressUtils, RangeAndPrivateTests) {
  EXPECT_TRUE(AddressUtils::isInRange("10.0.0.1", "10.0.0.10", "10.0.0.1"));
  EXPECT_TRUE(AddressUtils::isInRange("10.0.0.1", "10.0.0.10", "10.0.0.10"));
  EXPECT_FALSE(AddressUtils::isInRange("10.0.0.1", "10.0.0.10", "10.0.0.11"));
  EXPECT_TRUE(AddressUtils::isInRange("1.0.0.0", "200.0.0.0", "128.0.0.0"));  // unsigned
  const std::pair<const char*, bool> cases[] = {{"10.0.0.1", true},     {"9.255.255.255", false},
                                                {"172.16.0.1", true},   {"172.31.255.255", true},
                                                {"172.32.0.0", false},  {"192.168.255.1", true},
                                                {"192.169.0.1", false}, {"8.8.8.8", false}};
  for (const auto& [ip, expected] : cases) EXPECT_EQ(AddressUtils::isPrivateIp(ip), expected) << ip;
}

TEST(AddressUtils, RangeToCidr) {
  struct Case {
    const char* first;
    const char* last;
    std::vector<Cidr> expected;
  };
  const Case cases[] = {
      {"10.0.0.1",
       "10.0.0.6",
       {{"10.0.0.1", 32, true},
        {"10.0.0.2", 31, true},
        {"10.0.0.4", 31, true},
        {"10.0.0.6", 32, true}}},
      {"0.0.0.0", "255.255.255.255", {{"0.0.0.0", 0, true}}},
      {"10.0.0.7", "10.0.0.7", {{"10.0.0.7", 32, true}}},
      {"255.255.255.255", "255.255.255.255", {{"255.255.255.255", 32, true}}},
      {"10.0.0.0", "10.0.1.255", {{"10.0.0.0", 23, true}}},
      {"192.168.0.255",
       "192.168.2.0",
       {{"192.168.0.255", 32, true}, {"192.168.1.0", 24, true}, {"192.168.2.0", 32, true}}},
      {"128.0.0.0", "255.255.255.255", {{"128.0.0.0", 1, true}}},
      {"10.0.0.9", "10.0.0.1", {}},  // reversed range: nothing, and no endless loop
      {"10.0.0.x", "10.0.0.9", {}},
      {"10.0.0.1", "", {}},
  };
  for (const auto& c : cases) {
    const auto blocks = AddressUtils::IpRange2Cidr(c.first, c.last);
    EXPECT_EQ(blocks, c.expected) << c.first << " - " << c.last << " gave " << describe(blocks);
  }
}

TEST(AddressUtils, ExcludeIpFromRanges) {
  struct Case {
    Ranges ranges;
    const char* ip;
    Ranges expected;
  };
  const Case cases[] = {
      {{{"10.0.0.1", "10.0.0.10"}},
       "10.0.0.5",
       {{"10.0.0.1", "10.0.0.4"}, {"10.0.0.6", "10.0.0.10"}}},
      {{{"10.0.0.1", "10.0.0.10"}}, "10.0.0.1", {{"10.0.0.2", "10.0.0.10"}}},
      {{{"10.0.0.1", "10.0.0.10"}}, "10.0.0.10", {{"10.0.0.1", "10.0.0.9"}}},
      {{{"10.0.0.1", "10.0.0.1"}}, "10.0.0.1", {}},
      {{{"10.0.0.1", "10.0.0.10"}}, "10.0.0.11", {{"10.0.0.1", "10.0.0.10"}}},
      // Every range holding the address is split; untouched ranges keep their place.
      {{{"10.0.0.0", "10.0.0.255"}, {"1.1.1.1", "1.1.1.2"}, {"10.0.0.9", "10.0.0.20"}},
       "10.0.0.9",
       {{"1.1.1.1", "1.1.1.2"},
        {"10.0.0.0", "10.0.0.8"},
        {"10.0.0.10", "10.0.0.255"},
        {"10.0.0.10", "10.0.0.20"}}},
      {{{"0.0.0.0", "255.255.255.255"}}, "0.0.0.0", {{"0.0.0.1", "255.255.255.255"}}},
      {{{"0.0.0.0", "255.255.255.255"}}, "255.255.255.255", {{"0.0.0.0", "255.255.255.254"}}},
      {{{"10.0.0.1", "10.0.0.10"}}, "garbage", {{"10.0.0.1", "10.0.0.10"}}},
  };
  for (const auto& c : cases) {
    Ranges ranges = c.ranges;
    AddressUtils::excludeIpFromRanges(ranges, c.ip);
    EXPECT_EQ(ranges, c.expected) << "removing " << c.ip << " gave " << describe(ranges);
  }
}

TEST(AddressUtils, ExcludeRangeFromRanges) {
  struct Case {
    Ranges ranges;
    const char* from;
    const char* to;
    Ranges expected;
  };
  const Ranges one = {{"10.0.0.1", "10.0.0.10"}};
  // Both ends of the removed range are inclusive, so cutting .4 to .6 leaves .1-.3 and .7-.10.
  // Over several ranges, .5 to .45 trims the first to .4, drops the middle one and starts the
  // third at .46. Without overlap, or with an unreadable end, the list stays as it was.
  const Case cases[] = {
      {one, "10.0.0.5", "10.0.0.20", {{"10.0.0.1", "10.0.0.4"}}},
      {one, "10.0.0.0", "10.0.0.10", {}},
      {one, "10.0.0.1", "10.0.0.20", {}},
      {one, "10.0.0.1", "10.0.0.10", {}},
      {one, "10.0.0.0", "10.0.0.4", {{"10.0.0.5", "10.0.0.10"}}},
      {one, "10.0.0.4", "10.0.0.6", {{"10.0.0.1", "10.0.0.3"}, {"10.0.0.7", "10.0.0.10"}}},
      {one, "10.0.0.1", "10.0.0.6", {{"10.0.0.7", "10.0.0.10"}}},
      {one, "10.0.0.4", "10.0.0.10", {{"10.0.0.1", "10.0.0.3"}}},
      {one, "10.0.0.11", "10.0.0.20", one},
      {one, "9.0.0.0", "10.0.0.0", one},
      {{{"10.0.0.1", "10.0.0.10"}, {"10.0.0.20", "10.0.0.30"}, {"10.0.0.40", "10.0.0.50"}},
       "10.0.0.5",
       "10.0.0.45",
       {{"10.0.0.1", "10.0.0.4"}, {"10.0.0.46", "10.0.0.50"}}},
      {one, "10.0.0.x", "10.0.0.4", one},
  };
  for (const auto& c : cases) {
    Ranges ranges = c.ranges;
    AddressUtils::excludeRangeFromRanges(ranges, c.from, c.to);
    EXPECT_EQ(ranges, c.expected) << "removing " << c.from << "-" << c.to << " gave "
                                  << describe(ranges);
  }
}

TEST(AddressUtils, UnicastAddressesAreTellApartFromEveryOtherKind) {
  struct Case {
    const char* text;
    bool unicast;
  };
  const Case cases[] = {
      {"100.64.0.6", true},
      {"198.51.100.7", true},
      {"1.0.0.0", true},
      {"223.255.255.255", true},
      {"2001:db8::7", true},
      {"fd00::6", true},
      {"::ffff:192.0.2.1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"FF05::2", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:224.0.0.1", false},
      {"::ffff:0.0.0.0", false},
      {"localhost", false},
      {"127.1", false},
      {"", false},
      {"100.64.0.6 ", false},
      {"1.2.3.4/32", false},
  };
  for (const Case& c : cases) {
    // The quotes make an empty text or a trailing space visible in the failure message.
    EXPECT_EQ(AddressUtils::isUnicast(c.text), c.unicast) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace core
