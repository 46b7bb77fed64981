// skiffen::NiceReceivePath: what an ICE link's loop thread does with each datagram of the
// peer: a repeated nonce is dropped, a DTLS record goes to the channel, decrypted at once on
// the loop thread when it is small and the channel idle, else queued for the channel's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/links/dtls_wrapper.h"
#include "engine/links/virtual_link.h"
#include "engine/tunables.h"

namespace skiffen {

// Used by one receiving thread at a time (the link's loop thread, or its receive thread while
// that reads the pair); the flag and the counter are read from others.
class NiceReceivePath {
 public:
  // What a datagram carries besides its packet: the DTLS record header, explicit nonce and
  // tag, and the frame header, rounded up.
  static constexpr size_t kRecordOverhead = 64;

  explicit NiceReceivePath(skiffendtls::DTLSWrapper& channel) : channel(channel) {}

  // DTLS record header: content type 20..25, then the major version byte 0xFE.
  static bool LooksLikeDtls(const char* data, size_t length) {
    if (length < 13) return false;
    const auto type = static_cast<unsigned char>(data[0]);
    return type >= 20 && type <= 25 && static_cast<unsigned char>(data[1]) == 0xFE;
  }

  // A datagram after the peer's first.
  void Receive(const char* data, uint32_t length) {
    const bool dtlsRecord = LooksLikeDtls(data, length);
    if (length == VirtualLink::kNonceSize && !dtlsRecord) {
      // The peer sent its nonce again: it has not seen our DTLS yet.
      repeatedNonces++;
      return;
    }
    if (dtlsRecord) peerRecordSeen = true;
    if (length <= kRecordOverhead ||
        length - kRecordOverhead <= Tunables::InlineDecryptMaxBytes.Get()) {
      channel.DecryptHereIfIdle(data, length);
    } else {
      channel.QueueReceived(data, length);
    }
  }
  // The peer's first datagram: its nonce, whose content is not used. Anything else means
  // that its nonce was lost and its DTLS came first: the channel takes it.
  void ReceiveFirst(const char* data, uint32_t length);

  // A DTLS record of the peer has arrived.
  bool PeerRecordSeen() const { return peerRecordSeen.load(std::memory_order_relaxed); }
  // Datagrams dropped as repeated nonces.
  uint64_t RepeatedNonces() const { return repeatedNonces.load(); }

 private:
  skiffendtls::DTLSWrapper& channel;
  // Written by the receiving thread, read by the nonce repeats on the loop thread.
  std::atomic<bool> peerRecordSeen{false};
  std::atomic<uint64_t> repeatedNonces{0};
};

}  // namespace skiffen
