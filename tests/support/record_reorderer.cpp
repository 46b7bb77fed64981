/*
 * Bridges two devices with one Direction per way, each having its own reading socket, sending
 * socket and thread. Run receives a frame and hands it to OnFrame, which passes it on at once or,
 * for a record frame after Meddle, may store it in held or copy it for later; Release sends what
 * has come due. Waiting is measured mainly in record frames, counted by records, with a time limit
 * for held frames. The forwarding state is used only by the direction's thread, and counts are
 * read from outside under a mutex.
 */
#include "support/record_reorderer.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
// The kernel's offload header (struct virtio_net_hdr, whose header cannot be included in C++):
// flags, GSO type, header length, GSO size, checksum start and offset.
constexpr size_t kVnetHeader = 10;
constexpr size_t kMaxFrame = 65536;

// A packet socket on `device`: for reading every frame that arrives there, or for sending.
// Both carry the kernel's offload header in front of each frame, so that a frame whose
// checksum the sender left to the device goes on with that still to do.
int OpenDevice(const std::string& device, bool forReading) {
  const int index = static_cast<int>(if_nametoindex(device.c_str()));
  if (index == 0) throw std::runtime_error("no device " + device);
  const uint16_t protocol = forReading ? htons(ETH_P_ALL) : 0;
  const int fd = socket(AF_PACKET, SOCK_RAW, protocol);
  if (fd < 0) throw std::runtime_error("packet socket: " + std::string(strerror(errno)));
  const int one = 1;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = index;
  address.sll_protocol = protocol;
  const int big = 16 << 20;
  // PACKET_IGNORE_OUTGOING keeps frames leaving through the device out of the reading socket;
  // otherwise the bridge could take them for arrivals and send them back. The chain stops at the
  // first failure, so errno below belongs to it.
  const bool ok =
      setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one)) == 0 &&
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      (!forReading || setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one)) == 0) &&
      (forReading || setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one)) == 0);
  if (!ok) {
    const std::string why = strerror(errno);
    close(fd);
    throw std::runtime_error("packet socket on " + device + ": " + why);
  }
  setsockopt(fd, SOL_SOCKET, forReading ? SO_RCVBUFFORCE : SO_SNDBUFFORCE, &big, sizeof(big));
  return fd;
}

// Whether the frame (after the offload header) is a UDP datagram over IPv4 or IPv6 (without
// extension headers) holding exactly one DTLS application-data record.
bool CarriesOneRecord(const uint8_t* frame, size_t length) {
  constexpr size_t kEthernet = 14;
  if (length < kEthernet + 40) return false;
  const uint8_t* ip = frame + kEthernet;
  size_t udpStart;
  if (frame[12] == 0x08 && frame[13] == 0x00 && (ip[0] >> 4) == 4) {
    const size_t ipHeader = (ip[0] & 0x0F) * 4u;
    if (ip[9] != IPPROTO_UDP || ipHeader < 20) return false;
    // The mask drops the don't-fragment bit and keeps more-fragments and the offset: 0x40 0x00
    // passes, 0x20 0x00 is a first fragment.
    if ((((ip[6] & 0x3F) << 8) | ip[7]) != 0) return false;  // a fragment
    udpStart = kEthernet + ipHeader;
  } else if (frame[12] == 0x86 && frame[13] == 0xDD && (ip[0] >> 4) == 6) {
    if (ip[6] != IPPROTO_UDP) return false;
    udpStart = kEthernet + 40;
  } else {
    return false;
  }
  if (length < udpStart + 8 + 13) return false;
  const uint8_t* payload = frame + udpStart + 8;
  // The length comes from the UDP header, not the frame, because short Ethernet frames can carry
  // padding after the datagram.
  const size_t udpLength = (frame[udpStart + 4] << 8) | frame[udpStart + 5];
  if (udpLength < 8 + 13 || udpStart + udpLength > length) return false;
  const size_t payloadLength = udpLength - 8;
  // 23 is the application-data type and 0xFE the first version byte of DTLS; bytes 11 and 12 hold
  // the record's length after its 13-byte header. A 113-byte payload with length 100 matches, two
  // records in one datagram do not.
  return payload[0] == 23 && payload[1] == 0xFE &&
         13u + ((payload[11] << 8) | payload[12]) == payloadLength;
}

}  // namespace

struct RecordReorderer::Direction {
  Direction(int rxFd, int txFd, const Options& options, uint32_t seed,
            const std::atomic<bool>& meddling)
      : rx(rxFd), tx(txFd), options(options), random(seed), meddling(meddling) {}
  ~Direction() {
    close(rx);
    close(tx);
  }

  struct Held {
    std::vector<uint8_t> bytes;  // offload header and frame
    uint64_t releaseAt;          // once this many record frames have passed
    Clock::time_point deadline;
  };

  void Send(const std::vector<uint8_t>& bytes) { Send(bytes.data(), bytes.size()); }
  void Send(const uint8_t* bytes, size_t length) {
    // A full device queue is a path's loss; nothing to retry for.
    (void)send(tx, bytes, length, 0);
  }

  // Sends what waits for the record count or its time.
  void Release(Clock::time_point now) {
    for (size_t i = 0; i < held.size();) {
      if (held[i].releaseAt <= records || held[i].deadline <= now) {
        Send(held[i].bytes);
        // Order within held has no meaning, so the last entry fills the gap; i stays, as that
        // entry has not been checked yet.
        held[i] = std::move(held.back());
        held.pop_back();
      } else {
        ++i;
      }
    }
    // Each queue adds a fixed distance to a growing count, so its front is the earliest due and
    // the search can stop there. The deadline of a copy is not looked at.
    const auto sendCopies = [this](std::deque<Held>& copies, uint64_t& sent) {
      while (!copies.empty() && copies.front().releaseAt <= records) {
        Send(copies.front().bytes);
        copies.pop_front();
        std::lock_guard<std::mutex> lock(mutex);
        ++sent;
      }
    };
    sendCopies(nearCopies, counts.nearCopies);
    sendCopies(farCopies, counts.farCopies);
  }

  void OnFrame(const uint8_t* bytes, size_t length, Clock::time_point now) {
    const bool record = meddling.load(std::memory_order_relaxed) && length > kVnetHeader &&
                        CarriesOneRecord(bytes + kVnetHeader, length - kVnetHeader);
    if (!record) {
      Send(bytes, length);
      std::lock_guard<std::mutex> lock(mutex);
      ++counts.frames;
      return;
    }
    ++records;
    const std::vector<uint8_t> copy(bytes, bytes + length);
    // With nearCopyEvery 10 and nearCopyAfter 50, record 10 is sent again once the count reaches
    // 60.
    if (options.nearCopyEvery > 0 && records % options.nearCopyEvery == 0) {
      nearCopies.push_back({copy, records + options.nearCopyAfter, now});
    }
    // Half a period off: with a period of 1000 the far copies are of records 500, 1500 and so on,
    // whereas near copies with that period take 1000 and 2000.
    if (options.farCopyEvery > 0 && records % options.farCopyEvery == options.farCopyEvery / 2) {
      farCopies.push_back({copy, records + options.farCopyAfter, now});
    }
    const bool hold = std::uniform_real_distribution<double>(0, 1)(random) < options.holdShare;
    if (hold) {
      // records already includes this frame: held as number 200 with 100 to pass, it leaves when
      // the count reaches 300, unless its time limit comes first. holdMin must not exceed holdMax.
      const uint32_t passing =
          std::uniform_int_distribution<uint32_t>(options.holdMin, options.holdMax)(random);
      held.push_back({copy, records + passing, now + options.holdLimit});
    } else {
      Send(bytes, length);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++counts.frames;
      ++counts.records;
      if (hold) ++counts.held;
    }
    // Comes after the current frame was handled, so a frame due at this count leaves behind the
    // one that made it due.
    Release(now);
  }

  void Run(const std::atomic<bool>& stop) {
    std::vector<uint8_t> buffer(kVnetHeader + kMaxFrame);
    while (!stop.load()) {
      pollfd fd{rx, POLLIN, 0};
      // The 5 ms limit lets stop and the hold deadlines be noticed when no frame comes.
      poll(&fd, 1, 5);
      for (int i = 0; i < 256; ++i) {
        const ssize_t got = recv(rx, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) break;
        OnFrame(buffer.data(), static_cast<size_t>(got), Clock::now());
      }
      Release(Clock::now());
    }
  }

  Counts Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return counts;
  }

  const int rx;
  const int tx;
  const Options options;
  std::mt19937 random;
  const std::atomic<bool>& meddling;
  uint64_t records = 0;  // record frames seen so far (the forwarding thread's)
  std::vector<Held> held;
  std::deque<Held> nearCopies, farCopies;
  std::mutex mutex;  // guards counts
  Counts counts;
};

RecordReorderer::RecordReorderer(const NetNs& ns, const std::string& x, const std::string& y,
                                 Options options) {
  int fds[4] = {-1, -1, -1, -1};
  // Device names are looked up in, and sockets belong to, the namespace of the thread that opens
  // them. Once open they work from any thread, so the forwarding threads need not enter it.
  ns.runOnThread([&] {
    try {
      fds[0] = OpenDevice(x, true);
      fds[1] = OpenDevice(y, false);
      fds[2] = OpenDevice(y, true);
      fds[3] = OpenDevice(x, false);
    } catch (...) {
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
      throw;
    }
  });
  forward = std::make_unique<Direction>(fds[0], fds[1], options, options.seed, meddling);
  backward = std::make_unique<Direction>(fds[2], fds[3], options, options.seed + 1, meddling);
  forwardThread = std::thread([this] { forward->Run(stop); });
  backwardThread = std::thread([this] { backward->Run(stop); });
}

RecordReorderer::~RecordReorderer() {
  stop = true;
  forwardThread.join();
  backwardThread.join();
}

RecordReorderer::Counts RecordReorderer::xToY() const { return forward->Snapshot(); }

RecordReorderer::Counts RecordReorderer::yToX() const { return backward->Snapshot(); }

}  // namespace testsupport
