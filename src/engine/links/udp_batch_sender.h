// skiffen::UdpBatchSender: sends the datagrams a link held for one batch to a UDP socket with
// one sendmmsg, equal-sized runs of them as single segmentation-offload sends.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tap_frame.h"

namespace skiffen {

// Where datagrams go: a UDP socket and the peer's address; fd -1 when there is none.
struct UdpRoute {
  int fd = -1;
  sockaddr_storage to{};
  socklen_t length = 0;
};

// Not thread-safe: its owner serialises every call except the counters' readers with one
// lock, and clears the route under it before the socket closes.
class UdpBatchSender {
 public:
  // Datagrams and bytes held for one batch before they are sent anyway.
  static constexpr size_t kMaxHeld = 128;
  static constexpr size_t kHeldBytes = 256 * 1024;
  // One segmentation-offload send: at most this many datagrams (the kernel's limit) and bytes
  // of payload (below the 64 KiB of one IP packet).
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxSegmentedBytes = 60000;

  // `name` names the link in log lines; sent bytes are added to `bytesSent`.
  UdpBatchSender(std::string name, std::atomic<uint64_t>& bytesSent);

  // Holds a copy of one datagram (at most a frame and 1 KiB) for the batch; true when the
  // hold is full and must be sent now.
  bool Hold(const void* data, size_t length) {
    if (heldData.capacity() == 0) heldData.reserve(kHeldBytes + TapFrame::kFrameSize + 1024);
    const size_t offset = heldData.size();
    heldData.resize(offset + length);
    std::memcpy(heldData.data() + offset, data, length);
    heldLengths.push_back(static_cast<uint32_t>(length));
    return heldLengths.size() >= kMaxHeld || heldData.size() >= kHeldBytes;
  }
  bool HasHeld() const { return !heldLengths.empty(); }
  // Sends what is held, in order, and empties the hold. Without a socket it is dropped;
  // datagrams the kernel does not take are dropped, counted and logged (rate-limited).
  void SendHeld(UdpRoute route);
  // Sends one datagram at once (the route has a socket); a failure is counted and logged.
  void SendOne(const UdpRoute& route, const void* data, size_t length);
  // Forgets what is held.
  void Clear();
  // Gives the memory of the hold back while nothing is held (an idle link); the next Hold
  // takes it again.
  void Release();
  // Bytes the hold keeps room for now.
  size_t HeldCapacity() const { return heldData.capacity(); }
  // Counts a failed send of the owner's other paths together with this sender's, for one
  // rate limit of their log lines; returns the count so far.
  uint64_t CountFailure() { return sendFailures.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Datagrams that left in segmentation-offload sends; whether the kernel refused such a
  // send (one datagram per message since).
  uint64_t SegmentedDatagrams() const { return segmentedDatagrams.load(); }
  bool SegmentationRefused() const { return gsoRefused.load(); }
  // Datagrams the kernel did not take (buffer full, error) or that found no socket.
  uint64_t SendDrops() const { return sendDrops.load(); }

 private:
  // Builds the messages for held datagrams [first, end) into sendMessages; returns how many.
  size_t BuildMessages(size_t first, bool segment);

  const std::string name;
  std::atomic<uint64_t>& bytesSent;
  // Held datagrams back to back, with their lengths.
  std::vector<uint8_t> heldData;
  std::vector<uint32_t> heldLengths;
  std::vector<size_t> messageFirst;  // per built message: its first held datagram
  std::vector<struct mmsghdr> sendMessages;
  std::vector<struct iovec> sendVectors;
  std::vector<uint8_t> controlBuffers;
  std::atomic<bool> gsoRefused{false};
  // Largest datagram still sent segmented: lowered when the kernel finds a size above the
  // path's MTU.
  std::atomic<size_t> segmentLimit{TapFrame::kFrameSize + 1024};
  std::atomic<uint64_t> segmentedDatagrams{0};
  std::atomic<uint64_t> sendDrops{0};
  // Failed sends, for the rate limit of their log lines.
  std::atomic<uint64_t> sendFailures{0};
};

}  // namespace skiffen
