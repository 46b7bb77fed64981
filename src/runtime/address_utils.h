// IPv4 networks as text: the network record core::Cidr and the address conversions,
// containment tests, range-to-CIDR cutting and range exclusion every module shares.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace core {

// An IPv4 network given as text. An invalid record takes part in no test and is carried
// along unchanged by the clean-up.
struct Cidr {
  Cidr(std::string address, int32_t prefixLength, bool valid)
      : address(std::move(address)), prefixLength(prefixLength), valid(valid) {}

  // False for an invalid record or a text that is not dotted IPv4; true for length 0.
  bool contains(const std::string& ip) const;
  // ip is in host byte order.
  bool contains(uint32_t ip) const;

  bool operator==(const Cidr& other) const {
    return address == other.address && prefixLength == other.prefixLength && valid == other.valid;
  }

  std::string address;
  int32_t prefixLength;
  bool valid;
};

class AddressUtils {
 public:
  AddressUtils() = delete;

  // A range of IPv4 addresses as (first, last) dotted texts, both inclusive.
  using IpRange = std::pair<std::string, std::string>;

  // The netmask of a prefix length (top bits set); lengths outside 0..32 are clamped.
  static uint32_t netmask(int prefixLength);

  // hostOrder tells whether the number is in host byte order (else network byte order).
  static std::string ipv4ToString(uint32_t ip, bool hostOrder);
  // 0 when the text is not dotted IPv4.
  static uint32_t ipv4FromString(const std::string& ip, bool hostOrder);
  // All zero when the text is not IPv6.
  static std::array<uint8_t, 16> ipv6FromString(const std::string& ip);
  static bool isIpv4(const std::string& ip);
  static bool isIpv6(const std::string& ip);
  // The canonical text of an IPv6 address, or the empty text (logged) when it does not parse.
  static std::string escapeIpv6(const std::string& ip);
  // First IPv4 address of host (a ":port" suffix is ignored), or the empty text. Blocks for
  // as long as the system resolver takes.
  static std::string resolveHostIpv4(const std::string& host);

  // ip in host order; the network text's host bits are ignored.
  static bool isInSubnet(uint32_t ip, int prefixLength, const std::string& network);
  // first <= ip <= last as unsigned numbers.
  static bool isInRange(const std::string& first, const std::string& last, const std::string& ip);
  // 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
  static bool isPrivateIp(const std::string& ip);
  // An IPv4 or IPv6 address text that names one host another party can be reached at: false
  // for the unspecified addresses (0.0.0.0/8, ::), loopback (127.0.0.0/8, ::1), multicast
  // (224.0.0.0/4, ff00::/8), the reserved block with the broadcast address (240.0.0.0/4) and
  // an IPv4-mapped IPv6 form of any of them; false for a text that is no address (a name).
  static bool isUnicast(const std::string& ip);

  // The shortest ascending list of aligned blocks that covers first..last exactly; empty
  // (logged) when a text does not parse, empty when first is above last.
  static std::vector<Cidr> IpRange2Cidr(const std::string& first, const std::string& last);

  // Removes one address from every range holding it, splitting ranges as needed.
  static void excludeIpFromRanges(std::list<IpRange>& ranges, const std::string& ip);
  // Removes from..to from every range it overlaps, splitting ranges as needed.
  static void excludeRangeFromRanges(std::list<IpRange>& ranges, const std::string& from,
                                     const std::string& to);
};

}  // namespace core
