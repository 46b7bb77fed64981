#include "engine/os/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "engine/byte_order.h"
#include "engine/ip_checksum.h"

namespace skiffen::os {

namespace {

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kIp6Header = 40;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kUdpLengthOffset = 4;
constexpr std::size_t kUdpChecksumOffset = 6;

// Sum of the TCP (or UDP) pseudo-header: addresses, protocol and the transport length.
std::uint64_t PseudoSum(const std::uint8_t* ip, bool v6, std::uint32_t tcpLength,
                        std::uint8_t protocol = kProtoTcp) {
  std::uint64_t sum = v6 ? ChecksumAdd(0, ip + 8, 32) : ChecksumAdd(0, ip + 12, 8);
  const std::uint8_t rest[8] = {static_cast<std::uint8_t>(tcpLength >> 24),
                                static_cast<std::uint8_t>(tcpLength >> 16),
                                static_cast<std::uint8_t>(tcpLength >> 8),
                                static_cast<std::uint8_t>(tcpLength),
                                0,
                                0,
                                0,
                                protocol};
  return ChecksumAdd(sum, rest, sizeof(rest));
}

void StoreFolded(std::uint8_t* field, std::uint16_t value) { std::memcpy(field, &value, 2); }

std::uint32_t Read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(ReadBigEndian(p, 4));
}
std::uint16_t Read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(ReadBigEndian(p, 2));
}

void SetIpv4HeaderChecksum(std::uint8_t* ip, std::size_t headerLength) {
  ip[10] = ip[11] = 0;
  StoreFolded(ip + 10, IpChecksum(ip, headerLength));
}

}  // namespace

bool TunOffload::CompleteChecksum(const VnetHeader& header, std::uint8_t* packet,
                                  std::size_t length) {
  const std::size_t start = header.checksumStart;
  const std::size_t field = start + header.checksumOffset;
  if (field + 2 > length) return false;
  std::uint16_t checksum =
      static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, packet + start, length - start)));
  // A UDP checksum of zero means "none": a computed zero is sent as all ones.
  if (checksum == 0 && header.checksumOffset == kUdpChecksumOffset) checksum = 0xFFFF;
  StoreFolded(packet + field, checksum);
  return true;
}

bool TunOffload::Splitter::Start(const VnetHeader& header, const std::uint8_t* packet,
                                 std::size_t length, std::size_t maxPacket) {
  count_ = 0;
  const std::uint8_t type = header.gsoType & static_cast<std::uint8_t>(~VnetHeader::kGsoEcn);
  if (length < 20) return false;
  const unsigned version = packet[0] >> 4;
  udp_ = type == VnetHeader::kGsoUdpL4;
  const std::uint8_t protocol = udp_ ? kProtoUdp : kProtoTcp;
  if ((type == VnetHeader::kGsoTcp4 || udp_) && version == 4) {
    v6_ = false;
    ipHeaderLength_ = (packet[0] & 0x0Fu) * 4u;
    if (ipHeaderLength_ < 20 || packet[9] != protocol) return false;
  } else if ((type == VnetHeader::kGsoTcp6 || udp_) && version == 6) {
    v6_ = true;
    ipHeaderLength_ = kIp6Header;
    if (packet[6] != protocol) return false;
  } else {
    return false;
  }
  if (length < ipHeaderLength_ + (udp_ ? kUdpHeader : 20)) return false;
  const std::size_t transportHeader = udp_ ? kUdpHeader : (packet[ipHeaderLength_ + 12] >> 4) * 4u;
  headerLength_ = ipHeaderLength_ + transportHeader;
  if (transportHeader < (udp_ ? kUdpHeader : 20) || headerLength_ > length ||
      length > kMaxIpPacket) {
    return false;
  }
  segmentSize_ = header.gsoSize;
  if (segmentSize_ == 0 || headerLength_ + segmentSize_ > maxPacket) return false;
  packet_ = packet;
  payloadLength_ = length - headerLength_;
  count_ = payloadLength_ == 0 ? 1 : (payloadLength_ + segmentSize_ - 1) / segmentSize_;
  return true;
}

std::size_t TunOffload::Splitter::Write(std::size_t index, std::uint8_t* out) const {
  const std::size_t offset = index * segmentSize_;
  const std::size_t chunk =
      std::min(segmentSize_, payloadLength_ - std::min(offset, payloadLength_));
  const std::size_t total = headerLength_ + chunk;
  std::memcpy(out, packet_, headerLength_);
  // The payload is summed while it is copied: one pass over its bytes.
  const std::uint64_t payloadSum =
      ChecksumCopy(0, out + headerLength_, packet_ + headerLength_ + offset, chunk);
  if (v6_) {
    WriteBigEndian(out + 4, static_cast<std::uint16_t>(total - kIp6Header), 2);
  } else {
    WriteBigEndian(out + 2, static_cast<std::uint16_t>(total), 2);
    WriteBigEndian(out + 4, static_cast<std::uint16_t>(Read16(packet_ + 4) + index), 2);
    SetIpv4HeaderChecksum(out, ipHeaderLength_);
  }
  if (udp_) {
    std::uint8_t* udp = out + ipHeaderLength_;
    const auto udpLength = static_cast<std::uint32_t>(total - ipHeaderLength_);
    WriteBigEndian(udp + kUdpLengthOffset, static_cast<std::uint16_t>(udpLength), 2);
    udp[kUdpChecksumOffset] = udp[kUdpChecksumOffset + 1] = 0;
    const std::uint64_t sum =
        ChecksumAdd(std::uint64_t{ChecksumFold(payloadSum)} +
                        ChecksumFold(PseudoSum(out, v6_, udpLength, kProtoUdp)),
                    udp, kUdpHeader);
    auto checksum = static_cast<std::uint16_t>(~ChecksumFold(sum));
    // A UDP checksum of zero means "none": a computed zero is sent as all ones.
    if (checksum == 0) checksum = 0xFFFF;
    StoreFolded(udp + kUdpChecksumOffset, checksum);
    return total;
  }
  std::uint8_t* tcp = out + ipHeaderLength_;
  WriteBigEndian(tcp + 4, Read32(tcp + 4) + static_cast<std::uint32_t>(offset), 4);
  if (index + 1 < count_) tcp[13] &= static_cast<std::uint8_t>(~(kTcpPsh | kTcpFin));
  if (index > 0) tcp[13] &= static_cast<std::uint8_t>(~kTcpCwr);
  tcp[16] = tcp[17] = 0;
  const std::uint32_t tcpLength = static_cast<std::uint32_t>(total - ipHeaderLength_);
  // The TCP header's length is a multiple of 4: the payload starts at an even offset.
  const std::uint64_t sum = ChecksumAdd(
      std::uint64_t{ChecksumFold(payloadSum)} + ChecksumFold(PseudoSum(out, v6_, tcpLength)), tcp,
      headerLength_ - ipHeaderLength_);
  StoreFolded(tcp + kTcpChecksumOffset, static_cast<std::uint16_t>(~ChecksumFold(sum)));
  return total;
}

struct TunOffload::Coalescer::Segment {
  bool v6 = false;
  bool tcp = false;        // a TCP packet whose addresses and ports can be read
  bool udp = false;        // the same for a UDP datagram
  bool candidate = false;  // may start or join a merged write
  std::uint32_t ipHeader = 0;
  std::uint32_t tcpHeader = 0;  // the UDP header's 8 for a datagram
  std::uint32_t payload = 0;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
  std::uint32_t flowHash = 0;

  // Reads what merging needs of a packet.
  Segment(const std::uint8_t* p, std::uint32_t length) {
    if (length < 20) return;
    const unsigned version = p[0] >> 4;
    std::uint8_t protocol = 0;
    if (version == 4) {
      ipHeader = (p[0] & 0x0Fu) * 4u;
      // Fragments other than the first carry no TCP or UDP header.
      const bool laterFragment = (Read16(p + 6) & 0x1FFF) != 0;
      if (ipHeader >= 20 && !laterFragment && length >= ipHeader + 4) protocol = p[9];
      // No fragment at all (MF clear), and the length field tells the truth.
      candidate = Read16(p + 2) == length && (p[6] & 0x20) == 0;
    } else if (version == 6 && length >= kIp6Header + 4) {
      v6 = true;
      ipHeader = kIp6Header;
      protocol = p[6];
      candidate = Read16(p + 4) + kIp6Header == length;
    }
    tcp = protocol == kProtoTcp;
    udp = protocol == kProtoUdp;
    if (!tcp && !udp) {
      candidate = false;
      return;
    }
    flowHash = FlowHash(p);
    if (udp) {
      // A datagram whose UDP length tells the truth, with a payload: an empty one is no
      // segment of a large datagram.
      tcpHeader = kUdpHeader;
      candidate = candidate && length > ipHeader + kUdpHeader &&
                  Read16(p + ipHeader + kUdpLengthOffset) == length - ipHeader;
      payload = length - ipHeader - kUdpHeader;
      return;
    }
    if (!candidate || length < ipHeader + 20) {
      candidate = false;
      return;
    }
    const std::uint8_t* th = p + ipHeader;
    tcpHeader = (th[12] >> 4) * 4u;
    flags = th[13];
    // Only plain data segments merge: ACK, with PSH allowed (it then ends the write); the
    // reserved bits and every other flag keep a segment apart.
    candidate = tcpHeader >= 20 && ipHeader + tcpHeader < length && (th[12] & 0x0F) == 0 &&
                (flags == kTcpAck || flags == (kTcpAck | kTcpPsh));
    payload = length - ipHeader - tcpHeader;
    sequence = Read32(th + 4);
  }

  std::uint32_t FlowHash(const std::uint8_t* p) const {
    const std::uint8_t* addresses = p + (v6 ? 8 : 12);
    const std::size_t size = v6 ? 32 : 8;
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ addresses[i]) * 16777619u;
    for (std::size_t i = 0; i < 4; ++i) hash = (hash ^ p[ipHeader + i]) * 16777619u;
    return hash;
  }
};

bool TunOffload::Coalescer::SameFlow(const Open& open, const std::uint8_t* first,
                                     const Segment& segment, const std::uint8_t* p) {
  if (open.flowHash != segment.flowHash || open.v6 != segment.v6 || open.udp != segment.udp) {
    return false;
  }
  const bool addresses =
      segment.v6 ? std::memcmp(first + 8, p + 8, 32) == 0 : std::memcmp(first + 12, p + 12, 8) == 0;
  return addresses && std::memcmp(first + open.ipHeader, p + segment.ipHeader, 4) == 0;
}

bool TunOffload::Coalescer::SameIpHeader(bool v6, std::uint32_t ipHeader, const std::uint8_t* first,
                                         const std::uint8_t* p) {
  // IPv6: version, traffic class and flow label; hop limit.
  if (v6) return std::memcmp(first, p, 4) == 0 && first[7] == p[7];
  // IPv4: type of service; flags and fragment offset (DF); time to live; options.
  return first[1] == p[1] && std::memcmp(first + 6, p + 6, 3) == 0 &&
         std::memcmp(first + 20, p + 20, ipHeader - 20) == 0;
}

bool TunOffload::Coalescer::Mergeable(const Open& open, const std::uint8_t* first,
                                      const Segment& segment, const std::uint8_t* p) {
  if (!segment.candidate || segment.ipHeader != open.ipHeader || segment.payload > open.gsoSize ||
      open.ipLength + segment.payload > kMaxIpPacket ||
      !SameIpHeader(segment.v6, open.ipHeader, first, p)) {
    return false;
  }
  // Datagrams of one size (the last may be shorter) are all a large datagram needs (Plan ends
  // the write at kMaxUdpSegments).
  if (segment.udp) return true;
  if (segment.tcpHeader != open.tcpHeader || segment.sequence != open.nextSequence) return false;
  const std::uint8_t* a = first + open.ipHeader;
  const std::uint8_t* b = p + segment.ipHeader;
  // Acknowledgment number, window and options.
  return std::memcmp(a + 8, b + 8, 4) == 0 && std::memcmp(a + 14, b + 14, 2) == 0 &&
         std::memcmp(a + 20, b + 20, open.tcpHeader - 20) == 0;
}

void TunOffload::Coalescer::Plan(std::uint8_t* const* packets, const std::uint32_t* lengths,
                                 std::size_t count, bool udp) {
  writes_.clear();
  open_.clear();
  next_.assign(count, -1);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* p = packets[i];
    const Segment segment(p, lengths[i]);
    const bool merging = segment.tcp || (udp && segment.udp);
    if (merging) {
      auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& open) {
        return SameFlow(open, packets[writes_[open.write].first], segment, p);
      });
      if (it != open_.end()) {
        Write& write = writes_[it->write];
        if (Mergeable(*it, packets[write.first], segment, p)) {
          next_[it->last] = static_cast<std::int32_t>(i);
          it->last = i;
          it->nextSequence += segment.payload;
          it->ipLength += segment.payload;
          ++write.count;
          // A short segment or PSH ends the write, as it ends a merge in the kernel.
          if ((segment.flags & kTcpPsh) != 0 || segment.payload < it->gsoSize ||
              (segment.udp && write.count == kMaxUdpSegments)) {
            Finish(*it, packets, (segment.flags & kTcpPsh) != 0);
            open_.erase(it);
          }
          continue;
        }
        // This packet of the flow goes after the write so far: nothing later may join it.
        Finish(*it, packets, false);
        open_.erase(it);
      }
    }
    writes_.push_back(Write{VnetHeader{}, i, 1, 0, {}});
    if (merging && segment.candidate && (segment.flags & kTcpPsh) == 0) {
      Open open;
      open.write = static_cast<std::uint32_t>(writes_.size() - 1);
      open.last = i;
      open.nextSequence = segment.sequence + segment.payload;
      open.ipLength = lengths[i];
      open.gsoSize = segment.payload;
      open.flowHash = segment.flowHash;
      open.ipHeader = segment.ipHeader;
      open.tcpHeader = segment.tcpHeader;
      open.v6 = segment.v6;
      open.udp = segment.udp;
      open_.push_back(open);
    }
  }
  for (const Open& open : open_) Finish(open, packets, false);
  open_.clear();
}

void TunOffload::Coalescer::Finish(const Open& open, std::uint8_t* const* packets, bool push) {
  Write& write = writes_[open.write];
  if (write.count < 2) return;
  std::uint8_t* ip = packets[write.first];
  std::uint8_t* tcp = ip + open.ipHeader;
  if (open.udp) {
    // Kept for Restore: the IP length (and IPv4 header checksum), the UDP length and checksum.
    std::memcpy(write.udpFields, ip + (open.v6 ? 4 : 2), 2);
    std::memcpy(write.udpFields + 2, ip + 10, 2);
    std::memcpy(write.udpFields + 4, tcp + kUdpLengthOffset, 4);
  }
  if (open.v6) {
    WriteBigEndian(ip + 4, static_cast<std::uint16_t>(open.ipLength - kIp6Header), 2);
  } else {
    WriteBigEndian(ip + 2, static_cast<std::uint16_t>(open.ipLength), 2);
    SetIpv4HeaderChecksum(ip, open.ipHeader);
  }
  const std::uint32_t transportLength = open.ipLength - open.ipHeader;
  write.skip = open.ipHeader + open.tcpHeader;
  write.header.flags = VnetHeader::kNeedsChecksum;
  write.header.headerLength = static_cast<std::uint16_t>(write.skip);
  write.header.gsoSize = open.gsoSize;
  write.header.checksumStart = static_cast<std::uint16_t>(open.ipHeader);
  // The kernel finishes the checksum from the pseudo-header sum over the merged length, and
  // cuts a large datagram into datagrams of gsoSize again, each with its own checksum.
  if (open.udp) {
    WriteBigEndian(tcp + kUdpLengthOffset, static_cast<std::uint16_t>(transportLength), 2);
    StoreFolded(tcp + kUdpChecksumOffset,
                ChecksumFold(PseudoSum(ip, open.v6, transportLength, kProtoUdp)));
    write.header.gsoType = VnetHeader::kGsoUdpL4;
    write.header.checksumOffset = kUdpChecksumOffset;
    return;
  }
  if (push) tcp[13] |= kTcpPsh;
  StoreFolded(tcp + kTcpChecksumOffset, ChecksumFold(PseudoSum(ip, open.v6, transportLength)));
  write.header.gsoType = open.v6 ? VnetHeader::kGsoTcp6 : VnetHeader::kGsoTcp4;
  write.header.checksumOffset = kTcpChecksumOffset;
}

bool TunOffload::Coalescer::Restore(const Write& write, std::uint8_t* const* packets) const {
  if (write.count < 2 || write.header.gsoType != VnetHeader::kGsoUdpL4) return false;
  std::uint8_t* ip = packets[write.first];
  const bool v6 = (ip[0] >> 4) == 6;
  std::memcpy(ip + (v6 ? 4 : 2), write.udpFields, 2);
  if (!v6) std::memcpy(ip + 10, write.udpFields + 2, 2);
  std::memcpy(ip + write.header.checksumStart + kUdpLengthOffset, write.udpFields + 4, 4);
  return true;
}

}  // namespace skiffen::os
