/*
 * Tests a STUN header alone; the body may be cut short.
 */
#include "engine/links/coalesced_read.h"

namespace skiffen {

bool CoalescedRead::LooksLikeStun(const char* data, size_t length) {
  if (length < stun::kHeaderSize) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  // Byte 3 ends the body length: 0x14 passes, 0x15 fails.
  if ((bytes[0] & 0xC0) != 0 || (bytes[3] & 0x03) != 0) return false;
  return ReadBigEndian(bytes + 4, 4) == stun::kMagicCookie;
}

}  // namespace skiffen
