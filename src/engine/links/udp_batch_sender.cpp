#include "engine/links/udp_batch_sender.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#include "engine/engine_log.h"

namespace skiffen {

namespace {

constexpr size_t kControlWords = CMSG_SPACE(sizeof(uint16_t)) / sizeof(uint64_t) + 1;

}  // namespace

UdpBatchSender::UdpBatchSender(std::string nameIn, std::atomic<uint64_t>& bytesSentIn)
    : name(std::move(nameIn)), bytesSent(bytesSentIn) {
  // Sized once: sending a batch allocates nothing. The held bytes (a quarter of a MiB) are
  // taken with the first datagram held, and given back by Release while the link is idle.
  heldLengths.reserve(kMaxHeld);
  messageFirst.resize(kMaxHeld + 1);
  sendMessages.resize(kMaxHeld);
  sendVectors.resize(kMaxHeld);
  controlBuffers.resize(kMaxHeld * kControlWords * sizeof(uint64_t));
}

void UdpBatchSender::Clear() {
  heldData.clear();
  heldLengths.clear();
}

void UdpBatchSender::Release() {
  if (!heldLengths.empty()) return;
  std::vector<uint8_t>().swap(heldData);
}

size_t UdpBatchSender::BuildMessages(size_t first, bool segment) {
  size_t offset = 0;
  for (size_t i = 0; i < first; ++i) offset += heldLengths[i];
  const size_t held = heldLengths.size();
  auto* control = reinterpret_cast<uint64_t*>(controlBuffers.data());
  size_t count = 0;
  size_t i = first;
  while (i < held) {
    // Equal-sized datagrams (the last of a run may be shorter) go as one segmented send.
    const size_t size = heldLengths[i];
    size_t end = i + 1;
    size_t bytes = size;
    if (segment && size <= segmentLimit.load(std::memory_order_relaxed)) {
      while (end < held && end - i < kMaxSegments && heldLengths[end] == size &&
             bytes + size <= kMaxSegmentedBytes) {
        bytes += size;
        ++end;
      }
      if (end < held && end - i < kMaxSegments && heldLengths[end] < size &&
          bytes + heldLengths[end] <= kMaxSegmentedBytes) {
        bytes += heldLengths[end];
        ++end;
      }
    }
    sendVectors[count].iov_base = heldData.data() + offset;
    sendVectors[count].iov_len = bytes;
    mmsghdr& message = sendMessages[count];
    message = mmsghdr();
    message.msg_hdr.msg_iov = &sendVectors[count];
    message.msg_hdr.msg_iovlen = 1;
    if (end - i > 1) {
      message.msg_hdr.msg_control = control + count * kControlWords;
      message.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
      header->cmsg_level = IPPROTO_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto segmentSize = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(header), &segmentSize, sizeof(segmentSize));
    }
    messageFirst[count] = i;
    ++count;
    offset += bytes;
    i = end;
  }
  messageFirst[count] = held;
  return count;
}

void UdpBatchSender::SendHeld(UdpRoute route) {
  const size_t held = heldLengths.size();
  size_t first = 0;
  if (route.fd < 0) {
    // The direct pair went away (link closing, or a relayed pair now): what it held is lost.
    sendDrops.fetch_add(held, std::memory_order_relaxed);
    first = held;
  }
  uint64_t failed = 0;
  int lastError = 0;
  while (first < held) {
    const bool segment = !gsoRefused.load(std::memory_order_relaxed);
    const size_t count = BuildMessages(first, segment);
    for (size_t m = 0; m < count; ++m) {
      sendMessages[m].msg_hdr.msg_name = &route.to;
      sendMessages[m].msg_hdr.msg_namelen = route.length;
    }
    const int sent = ::sendmmsg(route.fd, sendMessages.data(), static_cast<unsigned>(count),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      uint64_t bytes = 0;
      for (int m = 0; m < sent; ++m) bytes += sendVectors[m].iov_len;
      bytesSent.fetch_add(bytes, std::memory_order_relaxed);
      const size_t next = messageFirst[sent];
      if (segment) {
        for (int m = 0; m < sent; ++m) {
          const size_t datagrams = messageFirst[m + 1] - messageFirst[m];
          if (datagrams > 1) segmentedDatagrams.fetch_add(datagrams, std::memory_order_relaxed);
        }
      }
      first = next;
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    const bool segmented = messageFirst[1] - messageFirst[0] > 1;
    if (segmented && (error == EIO || error == EINVAL)) {
      // The kernel cannot segment here (no checksum offload, a segment above the path's
      // MTU): one datagram per message from now on.
      if (!gsoRefused.exchange(true)) {
        SKIFFEN_LOG(spdlog::level::info, "skiffen::UdpBatchSender::SendHeld",
                    "Nice-{} segmentation offload refused ({}): sending datagrams one by one", name,
                    std::strerror(error));
      }
      continue;
    }
    if (segmented && error == EMSGSIZE) {
      // Segments above the path's MTU: that size and larger go one datagram per message
      // (the kernel fragments those), smaller ones stay segmented.
      const size_t size = heldLengths[messageFirst[0]];
      if (size <= segmentLimit.load()) {
        segmentLimit = size - 1;
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::UdpBatchSender::SendHeld",
                    "Nice-{} datagrams of {} bytes are sent unsegmented", name, size);
      }
      continue;
    }
    lastError = error;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      // The socket buffer is full: the rest is dropped, as single sends would be.
      failed += held - first;
      break;
    }
    // This message's datagrams are lost; the others still go.
    failed += messageFirst[1] - messageFirst[0];
    first = messageFirst[1];
  }
  if (failed > 0) {
    sendDrops.fetch_add(failed, std::memory_order_relaxed);
    const uint64_t failures = CountFailure();
    if (LogPacketFailure(failures)) {
      // Datagrams above the path's MTU with don't-fragment set are what the path-MTU search
      // sends on purpose: the kernel refusing them is its answer, not a fault.
      SKIFFEN_LOG(lastError == EMSGSIZE ? spdlog::level::debug : spdlog::level::info,
                  "skiffen::UdpBatchSender::SendHeld",
                  "Nice-{} sending failed: {}: {} datagrams dropped ({} failed sends so far)", name,
                  std::strerror(lastError), failed, failures);
    }
  }
  heldData.clear();
  heldLengths.clear();
}

void UdpBatchSender::SendOne(const UdpRoute& route, const void* data, size_t length) {
  const ssize_t n = ::sendto(route.fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&route.to), route.length);
  if (n > 0) {
    bytesSent.fetch_add(length, std::memory_order_relaxed);
    return;
  }
  const int error = errno;
  sendDrops.fetch_add(1, std::memory_order_relaxed);
  const uint64_t failures = CountFailure();
  if (LogPacketFailure(failures)) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::UdpBatchSender::SendOne",
                "Nice-{} sending a datagram of {} bytes failed: {} ({} failed sends so far)", name,
                length, std::strerror(error), failures);
  }
}

}  // namespace skiffen
