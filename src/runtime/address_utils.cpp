/*
 * Parses address texts into numbers, does the masking and comparing on those numbers, and formats
 * results back to text. IPv4 arithmetic runs in host byte order, where numeric order is address
 * order; network order appears only at the conversion edges. Subnet tests share one masking
 * helper, range cutting builds Cidr records, and the exclusion functions edit the caller's list in
 * place. Nothing is kept between calls.
 */
#include "runtime/address_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

namespace core {

namespace {

// Host-order value of a dotted IPv4 text; false when it does not parse.
bool parseIpv4(const std::string& text, uint32_t& hostOrder) {
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  // inet_pton stores network byte order; without the swap, masks, ordering and the +1 and -1 steps
  // further down would act on the wrong bytes on little-endian machines.
  hostOrder = ntohl(addr.s_addr);
  return true;
}

bool contains(uint32_t ip, int prefixLength, uint32_t network) {
  if (prefixLength <= 0) return true;
  const uint32_t mask = AddressUtils::netmask(prefixLength);
  return (ip & mask) == (network & mask);
}

}  // namespace

bool Cidr::contains(const std::string& ip) const {
  uint32_t value = 0;
  return valid && parseIpv4(ip, value) && contains(value);
}

bool Cidr::contains(uint32_t ip) const {
  if (!valid) return false;
  if (prefixLength <= 0) return true;
  uint32_t network = 0;
  // The core:: qualifier is needed because the member functions named contains hide the helper of
  // that name.
  return parseIpv4(address, network) && core::contains(ip, prefixLength, network);
}

uint32_t AddressUtils::netmask(int prefixLength) {
  if (prefixLength <= 0) return 0;
  if (prefixLength >= 32) return 0xffffffffu;
  // Shifting a 32-bit value by 32 is undefined, which is why length 0 returns earlier. Length 20
  // shifts by 12 and gives 0xfffff000.
  return ~uint32_t{0} << (32 - prefixLength);
}

std::string AddressUtils::ipv4ToString(uint32_t ip, bool hostOrder) {
  in_addr addr{};
  addr.s_addr = hostOrder ? htonl(ip) : ip;
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &addr, text, sizeof text) ? std::string(text) : std::string();
}

uint32_t AddressUtils::ipv4FromString(const std::string& ip, bool hostOrder) {
  uint32_t value = 0;
  if (!parseIpv4(ip, value)) return 0;
  return hostOrder ? value : htonl(value);
}

std::array<uint8_t, 16> AddressUtils::ipv6FromString(const std::string& ip) {
  std::array<uint8_t, 16> bytes{};
  in6_addr addr{};
  if (inet_pton(AF_INET6, ip.c_str(), &addr) == 1) std::memcpy(bytes.data(), &addr, 16);
  return bytes;
}

bool AddressUtils::isIpv4(const std::string& ip) {
  in_addr addr{};
  return inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

bool AddressUtils::isIpv6(const std::string& ip) {
  in6_addr addr{};
  return inet_pton(AF_INET6, ip.c_str(), &addr) == 1;
}

std::string AddressUtils::escapeIpv6(const std::string& ip) {
  in6_addr addr{};
  char text[65] = {};
  // Parsing and printing again makes different spellings of one address equal as text:
  // 2001:DB8:0:0::1 comes out as 2001:db8::1.
  if (inet_pton(AF_INET6, ip.c_str(), &addr) != 1 ||
      !inet_ntop(AF_INET6, &addr, text, sizeof text) || text[0] == '\0') {
    spdlog::error("failed to escape ipv6 address: {}", ip);
    return {};
  }
  return text;
}

std::string AddressUtils::resolveHostIpv4(const std::string& host) {
  // Without a colon, find returns npos and substr keeps the whole text. A text that starts with a
  // colon leaves an empty name.
  const std::string name = host.substr(0, host.find(':'));
  if (name.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type keeps the resolver from listing the same address once per protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), "http", &hints, &found) != 0) return {};
  std::string result;
  for (const addrinfo* it = found; it && result.empty(); it = it->ai_next) {
    if (it->ai_family != AF_INET) continue;
    const auto* addr = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    // sin_addr is already in network order, hence false.
    result = ipv4ToString(addr->sin_addr.s_addr, false);
  }
  freeaddrinfo(found);
  return result;
}

bool AddressUtils::isInSubnet(uint32_t ip, int prefixLength, const std::string& network) {
  return Cidr(network, prefixLength, true).contains(ip);
}

bool AddressUtils::isInRange(const std::string& first, const std::string& last,
                             const std::string& ip) {
  uint32_t lo = 0, hi = 0, value = 0;
  if (!parseIpv4(first, lo) || !parseIpv4(last, hi) || !parseIpv4(ip, value)) return false;
  return lo <= value && value <= hi;
}

bool AddressUtils::isPrivateIp(const std::string& ip) {
  uint32_t value = 0;
  if (!parseIpv4(ip, value)) return false;
  return core::contains(value, 8, 0x0a000000u) || core::contains(value, 12, 0xac100000u) ||
         core::contains(value, 16, 0xc0a80000u);
}

namespace {

bool isUnicastIpv4(uint32_t value) {
  // Takes host order. Length 4 on 0xe0000000 covers first octets 224 to 239, and on 0xf0000000
  // covers 240 to 255.
  return !core::contains(value, 8, 0x00000000u) && !core::contains(value, 8, 0x7f000000u) &&
         !core::contains(value, 4, 0xe0000000u) && !core::contains(value, 4, 0xf0000000u);
}

}  // namespace

bool AddressUtils::isUnicast(const std::string& ip) {
  uint32_t value = 0;
  if (parseIpv4(ip, value)) return isUnicastIpv4(value);
  in6_addr addr{};
  if (inet_pton(AF_INET6, ip.c_str(), &addr) != 1) return false;
  const uint8_t* b = addr.s6_addr;
  if (b[0] == 0xff) return false;  // multicast
  bool zeroHead = true;            // the first ten bytes
  for (int i = 0; i < 10; ++i) zeroHead = zeroHead && b[i] == 0;
  if (zeroHead && b[10] == 0xff && b[11] == 0xff) {
    // ::ffff:a.b.c.d reaches the IPv4 address.
    return isUnicastIpv4((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) |
                         (uint32_t(b[14]) << 8) | uint32_t(b[15]));
  }
  if (zeroHead && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 &&
      b[15] <= 1) {
    return false;  // :: and ::1
  }
  return true;
}

std::vector<Cidr> AddressUtils::IpRange2Cidr(const std::string& first, const std::string& last) {
  uint32_t start = 0, end = 0;
  for (const auto& [text, value] : {std::pair{&first, &start}, std::pair{&last, &end}}) {
    errno = 0;  // inet_pton reports a bad text by its result alone
    if (!parseIpv4(*text, *value)) {
      spdlog::error("IpRange2Cidr InetPton failed {} {}", *text, errno);
      return {};
    }
  }
  std::vector<Cidr> blocks;
  if (start > end) return blocks;  // no block fits a reversed range
  for (;;) {
    // The largest aligned block at start that does not pass end; length 32 always fits.
    int length = 0;
    uint32_t blockEnd = start;
    for (; length <= 32; ++length) {
      const uint32_t mask = netmask(length);
      blockEnd = start | ~mask;
      // The first half demands that start has no host bits at this length, the second that the
      // block does not overshoot. Lengths grow from 0, so the first hit is the largest block.
      if ((start & ~mask) == 0 && blockEnd <= end) break;
    }
    blocks.emplace_back(ipv4ToString(start, true), length, true);
    if (blockEnd == 0xffffffffu || blockEnd + 1 > end) break;
    start = blockEnd + 1;
  }
  return blocks;
}

// Equality of addresses is decided on the numbers, so a non-canonical text (such as
// "010.0.0.1") can never produce a range whose first address lies above its last.
void AddressUtils::excludeIpFromRanges(std::list<IpRange>& ranges, const std::string& ip) {
  uint32_t value = 0;
  if (!parseIpv4(ip, value)) return;  // an unparsable address lies in no range
  for (auto it = ranges.begin(); it != ranges.end();) {
    uint32_t first = 0, last = 0;
    if (!parseIpv4(it->first, first) || !parseIpv4(it->second, last) || value < first ||
        value > last) {
      ++it;
      continue;
    }
    const std::string firstText = it->first, lastText = it->second;
    if (value != first) ranges.emplace_back(firstText, ipv4ToString(value - 1, true));
    if (value != last) ranges.emplace_back(ipv4ToString(value + 1, true), lastText);
    it = ranges.erase(it);
  }
}

void AddressUtils::excludeRangeFromRanges(std::list<IpRange>& ranges, const std::string& from,
                                          const std::string& to) {
  uint32_t low = 0, high = 0;
  if (!parseIpv4(from, low) || !parseIpv4(to, high)) return;
  // Pieces are appended behind the iterator's position, so the order of the list may change.
  for (auto it = ranges.begin(); it != ranges.end();) {
    uint32_t first = 0, last = 0;
    if (!parseIpv4(it->first, first) || !parseIpv4(it->second, last)) {
      ++it;
      continue;
    }
    const bool fromInside = first <= low && low <= last;
    const bool toInside = first <= high && high <= last;
    const std::string firstText = it->first, lastText = it->second;
    if (low == first && high == last) {
      // exactly the removed range
    } else if (fromInside || toInside) {
      // Each end of the removed span that falls inside the range leaves a remainder on its outer
      // side. Removing .5 to .7 from .1 to .9 leaves .1 to .4 and .8 to .9; removing .5 to .20
      // leaves only .1 to .4.
      if (fromInside && low != first) ranges.emplace_back(firstText, ipv4ToString(low - 1, true));
      if (toInside && high != last) ranges.emplace_back(ipv4ToString(high + 1, true), lastText);
    } else if (first < low || first > high) {
      ++it;  // no overlap
      continue;
    }
    // Also reached when the range lies wholly within the removed span, such as .5 to .6 within .1
    // to .9: neither end of the span is inside it, so it goes without a remainder.
    it = ranges.erase(it);
  }
}

}  // namespace core
