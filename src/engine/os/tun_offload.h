// skiffen::os::TunOffload: the TCP and UDP segmentation and coalescing that a TUN device
// opened with a virtio-net header allows, as pure byte work on packets (no system calls): large
// segments the kernel hands over are split into packets of the tunnel's size, and consecutive
// segments (TCP) or equal-sized datagrams (UDP) of one flow going to the kernel are merged into
// one large segment, like the kernel's own GRO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skiffen::os {

// The header in front of every packet read from or written to a TUN device opened with
// IFF_VNET_HDR; its fields are in host byte order.
struct VnetHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcp4 = 1;
  static constexpr std::uint8_t kGsoTcp6 = 4;
  static constexpr std::uint8_t kGsoUdpL4 = 5;  // UDP datagrams of one size (IPv4 or IPv6)
  static constexpr std::uint8_t kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gsoType = kGsoNone;
  std::uint16_t headerLength = 0;  // IP and TCP headers of a large segment (a hint)
  std::uint16_t gsoSize = 0;       // payload bytes of each segment but the last
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10, "the kernel's virtio_net_hdr is 10 bytes");

class TunOffload {
 public:
  // Largest IP packet a merged or split segment may be (16-bit length fields).
  static constexpr std::uint32_t kMaxIpPacket = 65535;

  // Finishes the transport checksum of a packet that the kernel left partial (kNeedsChecksum):
  // the sum from checksumStart to the end goes into the field at checksumStart +
  // checksumOffset. False when those offsets do not lie inside the packet.
  static bool CompleteChecksum(const VnetHeader& header, std::uint8_t* packet, std::size_t length);

  // Most datagrams in one merged UDP write: the kernel refuses more (UDP_MAX_SEGMENTS).
  static constexpr std::uint32_t kMaxUdpSegments = 64;

  // Splits one large TCP segment (gsoType TCPv4 or TCPv6) into packets of gsoSize payload
  // bytes: IP lengths, IPv4 identification (one more per packet) and header checksum, TCP
  // sequence numbers, PSH and FIN on the last packet only, CWR on the first only, and every
  // TCP checksum computed whole. A large UDP datagram (gsoType UDP_L4, a sender's UDP_SEGMENT)
  // is split the same way into datagrams of gsoSize payload bytes, each with its UDP length
  // and checksum.
  class Splitter {
   public:
    // False (and Count() 0) when the header and packet are not a TCP segment or UDP datagram
    // that can be split into packets of at most `maxPacket` bytes.
    bool Start(const VnetHeader& header, const std::uint8_t* packet, std::size_t length,
               std::size_t maxPacket);
    std::size_t Count() const { return count_; }
    // Writes packet `index` (below Count()) to `out`, which has room for the maxPacket given
    // to Start; returns its length.
    std::size_t Write(std::size_t index, std::uint8_t* out) const;

   private:
    const std::uint8_t* packet_ = nullptr;
    std::size_t headerLength_ = 0;  // IP and TCP (or UDP) headers
    std::size_t ipHeaderLength_ = 0;
    std::size_t payloadLength_ = 0;
    std::size_t segmentSize_ = 0;
    std::size_t count_ = 0;
    bool v6_ = false;
    bool udp_ = false;
  };

  // Plans the writes of a batch of packets bound for the kernel: runs of TCP segments of one
  // flow that the kernel's receive path would merge become one write of a large segment, and
  // (when `udp` is set: the device takes UDP segmentation offload) runs of a UDP flow's
  // datagrams of one size (the last may be shorter) become one write of a large datagram;
  // everything else is written as it is. Writes come in the order of their first packet, so a
  // packet is never written before one given ahead of it in its flow, and a packet that is
  // not merged is written after every write that holds a packet given ahead of it.
  class Coalescer {
   public:
    struct Write {
      VnetHeader header;    // all zero for a packet written as it is
      std::uint32_t first;  // index of the packet that starts the write (its headers lead)
      std::uint32_t count;  // packets in the write
      // Bytes of IP and TCP (or UDP) header to skip in every packet of the write but the
      // first.
      std::uint32_t skip;
      // A merged UDP write: the first packet's IP and UDP length and checksum fields as they
      // were, for Restore.
      std::uint8_t udpFields[8];
    };

    // Plans the writes of `count` packets; the headers of the first packet of each merged
    // write are rewritten for the merged segment (lengths, checksums, PSH of the last).
    void Plan(std::uint8_t* const* packets, const std::uint32_t* lengths, std::size_t count,
              bool udp = false);
    const std::vector<Write>& Writes() const { return writes_; }
    // The packet after `index` in its write, or -1 after the last.
    std::int32_t NextMember(std::uint32_t index) const { return next_[index]; }
    // Gives the first packet of a merged UDP write its own headers back (a kernel that
    // refused the write gets its datagrams one by one); false for any other write.
    bool Restore(const Write& write, std::uint8_t* const* packets) const;

   private:
    struct Open {
      std::uint32_t write;  // index in writes_
      std::uint32_t last;   // the write's last packet
      std::uint32_t nextSequence;
      std::uint32_t ipLength;  // of the merged packet so far
      std::uint16_t gsoSize;
      std::uint32_t flowHash;
      std::uint32_t ipHeader;
      std::uint32_t tcpHeader;  // 8 for UDP
      bool v6;
      bool udp;
    };
    struct Segment;  // what Plan reads of a packet

    static bool SameFlow(const Open& open, const std::uint8_t* first, const Segment& segment,
                         const std::uint8_t* packet);
    static bool Mergeable(const Open& open, const std::uint8_t* first, const Segment& segment,
                          const std::uint8_t* packet);
    static bool SameIpHeader(bool v6, std::uint32_t ipHeader, const std::uint8_t* first,
                             const std::uint8_t* packet);
    // Rewrites the first packet's headers for the merged segment and fills the write's header.
    void Finish(const Open& open, std::uint8_t* const* packets, bool push);

    std::vector<Write> writes_;
    std::vector<std::int32_t> next_;
    std::vector<Open> open_;  // writes that a later packet of their flow may still join
  };
};

}  // namespace skiffen::os
