#include "engine/links/nice_receive_path.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>

#include "engine/engine_log.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace skiffen {

NiceReceivePath::NiceReceivePath(skiffendtls::DTLSWrapper& channel)
    : channel(channel), passEnd(std::make_shared<OwnedWakeTarget>([this] { EndPass(); })) {}

NiceReceivePath::~NiceReceivePath() {
  passEnd->Forget();
  ClearReceiveOffload();
}

void NiceReceivePath::Gather(const char* data, uint32_t length) {
  if (passRecords.size() == kPassRecords || passBytes.size() + length > kPassBytes) FlushPass();
  if (passBytes.capacity() == 0) passBytes.reserve(kPassBytes);
  if (length > kPassBytes) {
    channel.QueueReceived(data, length);
    return;
  }
  passBytes.insert(passBytes.end(), data, data + length);
  passRecords.push_back(static_cast<uint32_t>(passBytes.size()));
  if (passRecords.size() == 1) WakeBurst::Defer(passEnd);
}

void NiceReceivePath::FlushPass() {
  if (passRecords.empty()) return;
  passDatagrams.clear();
  uint32_t start = 0;
  for (const uint32_t end : passRecords) {
    passDatagrams.push_back({passBytes.data() + start, end - start});
    start = end;
  }
  passHandOffs.fetch_add(1, std::memory_order_relaxed);
  passRecordCount.fetch_add(passRecords.size(), std::memory_order_relaxed);
  // A pass of one record that the channel did not take at once was noted by it then.
  channel.QueueReceivedMany(passDatagrams.data(), passDatagrams.size(),
                            passRecords.size() == 1 && passFirstNoted);
  passFirstNoted = false;
  passRecords.clear();
  passBytes.clear();
}

void NiceReceivePath::ReleasePass() {
  EndPass();
  std::vector<char>().swap(passBytes);
  std::vector<uint32_t>().swap(passRecords);
  std::vector<skiffendtls::DTLSWrapper::Datagram>().swap(passDatagrams);
}

void NiceReceivePath::ReceiveFirst(const char* data, uint32_t length) {
  FlushPass();
  const bool dtlsRecord = CoalescedRead::LooksLikeDtls(data, length);
  if (length == VirtualLink::kNonceSize && !dtlsRecord) return;
  if (dtlsRecord) peerRecordSeen = true;
  channel.QueueReceived(data, length);
}

void NiceReceivePath::ReceiveOther(const char* data, uint32_t length) {
  const bool dtlsRecord = CoalescedRead::LooksLikeDtls(data, length);
  if (!dtlsRecord && !CoalescedRead::LooksLikeStun(data, length)) {
    if (length == VirtualLink::kNonceSize) {
      // The peer sent its nonce again: it has not seen our DTLS yet. (Nothing to keep in order
      // with the pass's records: it is dropped.)
      repeatedNonces++;
      return;
    }
    // Not ours to judge: the channel drops and counts what cannot be a record.
    ReceiveRecord(data, length);
    return;
  }
  // Several datagrams in one read (or one whose record length is wrong): each record goes
  // on by itself, in order. Records that came together are a burst, not a quiet spell's
  // packet: they are queued at once for the channel's thread.
  const bool gather = WakeBurst::Open();
  if (!gather) records.clear();
  const CoalescedRead::Summary summary =
      CoalescedRead::Split(data, length, VirtualLink::kNonceSize,
                           [this, gather](const char* record, uint32_t recordLength) {
                             if (gather) {
                               Gather(record, recordLength);
                             } else {
                               records.push_back({record, recordLength});
                             }
                           });
  if (gather) {
    // Handed on with the rest of the pass.
  } else if (records.size() == 1) {
    ReceiveRecord(records[0].data, records[0].length);
  } else {
    channel.QueueReceivedMany(records.data(), records.size());
  }
  if (summary.records > 0) peerRecordSeen.store(true, std::memory_order_relaxed);
  coalescedReads.fetch_add(1, std::memory_order_relaxed);
  coalescedRecords.fetch_add(summary.records, std::memory_order_relaxed);
  if (summary.stunMessages > 0) {
    // The agent reads STUN only from reads that hold nothing else: a consent check (or the
    // answer to one) that the kernel joined to our datagrams never reaches it. The agents
    // check again every few seconds; consent is lost only when none gets through for 30 s.
    const uint64_t count = stunInReads.fetch_add(summary.stunMessages, std::memory_order_relaxed) +
                           summary.stunMessages;
    if (LogPacketFailuresIn(count - summary.stunMessages, count)) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::NiceReceivePath::ReceiveOther",
                  "{} a STUN message came joined to datagrams in one read; the agent does not "
                  "see it ({} so far)",
                  channel.Name(), count);
    }
  }
  switch (summary.end) {
    case CoalescedRead::End::Whole:
      return;
    case CoalescedRead::End::Nonce:
      repeatedNonces++;
      return;
    case CoalescedRead::End::Truncated:
    case CoalescedRead::End::NotDtls: {
      const uint64_t count = splitFaults.fetch_add(1, std::memory_order_relaxed) + 1;
      if (LogPacketFailure(count)) {
        SKIFFEN_LOG(spdlog::level::info, "skiffen::NiceReceivePath::ReceiveOther",
                    "{} read of {} bytes: {} from byte {}, the rest dropped ({} such reads so far)",
                    channel.Name(), length,
                    summary.end == CoalescedRead::End::Truncated ? "a record runs past its end"
                                                                 : "no DTLS record",
                    summary.restOffset, count);
      }
      return;
    }
  }
}

bool NiceReceivePath::SetReceiveOffload(GSocket* socket) {
  ClearReceiveOffload();
  if (socket == nullptr || Tunables::DirectReceiveGro.Get() == 0) return false;
  const int on = 1;
  if (setsockopt(g_socket_get_fd(socket), SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::NiceReceivePath::SetReceiveOffload",
                "{} the kernel refused UDP receive offload: one datagram per read", channel.Name());
    return false;
  }
  offloadSocket = G_SOCKET(g_object_ref(socket));
  offloadOn = true;
  return true;
}

void NiceReceivePath::ClearReceiveOffload() {
  if (offloadSocket == nullptr) return;
  offloadOn = false;
  // Reads the kernel already joined stay joined; the loop cuts them like the receive thread.
  const int off = 0;
  if (!g_socket_is_closed(offloadSocket) &&
      setsockopt(g_socket_get_fd(offloadSocket), SOL_UDP, UDP_GRO, &off, sizeof(off)) != 0) {
    // Harmless for reading (the loop cuts joined reads too): only said.
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::NiceReceivePath::ClearReceiveOffload",
                "{} switching UDP receive offload off failed (errno {})", channel.Name(), errno);
  }
  g_object_unref(offloadSocket);
  offloadSocket = nullptr;
}

}  // namespace skiffen
