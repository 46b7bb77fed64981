// skiffen::CoalescedRead: cuts one read of a UDP socket with receive offload (UDP_GRO) into
// the DTLS records it carries, and recognises the STUN messages and nonces that may share it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/byte_order.h"
#include "engine/links/stun_message.h"

namespace skiffen {

// With UDP_GRO the kernel hands over several datagrams of one flow back to back in a single
// read, and the segment size travels in a control message that libnice drops. Each datagram
// of the peer's data path is one DTLS record, and a record says its own length, so the read
// is cut on record boundaries instead. Stateless: any thread.
class CoalescedRead {
 public:
  static constexpr size_t kDtlsHeader = 13;  // type, version, epoch, sequence, length

  // How the walk through a read ended.
  enum class End {
    Whole,      // every byte belonged to a record or a STUN message
    Nonce,      // a trailing piece of a nonce's size that is not a record: a repeated nonce
    Truncated,  // a record or STUN message whose length runs past the read
    NotDtls,    // bytes that are neither a record, a STUN message nor a trailing nonce
  };

  struct Summary {
    size_t records = 0;       // whole DTLS records handed on
    size_t stunMessages = 0;  // whole STUN messages met (not handed on)
    End end = End::Whole;
    size_t restOffset = 0;  // where the walk stopped (the read's length when Whole)
  };

  // A DTLS record header: content type 20..25, then the major version byte 0xFE.
  static bool LooksLikeDtls(const char* data, size_t length) {
    if (length < kDtlsHeader) return false;
    const auto type = static_cast<unsigned char>(data[0]);
    return type >= 20 && type <= 25 && static_cast<unsigned char>(data[1]) == 0xFE;
  }
  // The whole length (header included) that a DTLS record header declares.
  static size_t DtlsRecordLength(const char* data) {
    return kDtlsHeader + ReadBigEndian(reinterpret_cast<const uint8_t*>(data) + 11, 2);
  }
  // A STUN message header: the two top bits zero, a body length that is a multiple of 4, and
  // the magic cookie at offset 4.
  static bool LooksLikeStun(const char* data, size_t length);
  // The whole length that a STUN header declares.
  static size_t StunMessageLength(const char* data) {
    return stun::kHeaderSize + ReadBigEndian(reinterpret_cast<const uint8_t*>(data) + 2, 2);
  }
  // Whether the read is exactly one DTLS record: the common case, nothing to cut.
  static bool IsOneRecord(const char* data, size_t length) {
    return LooksLikeDtls(data, length) && DtlsRecordLength(data) == length;
  }

  // Walks the read from its start and calls onRecord (data, length) for each whole DTLS
  // record, in order. STUN messages are counted and stepped over; a piece of `nonceSize`
  // bytes that ends the read is a nonce; anything else ends the walk. Never reads past
  // data + length.
  template <typename OnRecord>
  static Summary Split(const char* data, size_t length, size_t nonceSize, OnRecord&& onRecord) {
    Summary summary;
    size_t offset = 0;
    while (offset < length) {
      const char* piece = data + offset;
      const size_t left = length - offset;
      size_t pieceLength = 0;
      const bool dtls = LooksLikeDtls(piece, left);
      if (dtls) {
        pieceLength = DtlsRecordLength(piece);
      } else if (LooksLikeStun(piece, left)) {
        pieceLength = StunMessageLength(piece);
      } else {
        summary.end = left == nonceSize ? End::Nonce : End::NotDtls;
        break;
      }
      if (pieceLength > left) {
        summary.end = End::Truncated;
        break;
      }
      if (dtls) {
        onRecord(piece, static_cast<uint32_t>(pieceLength));
        summary.records++;
      } else {
        summary.stunMessages++;
      }
      offset += pieceLength;
    }
    summary.restOffset = offset;
    return summary;
  }
};

}  // namespace skiffen
