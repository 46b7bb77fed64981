#include "engine/links/coalesced_read.h"

namespace skiffen {

bool CoalescedRead::LooksLikeStun(const char* data, size_t length) {
  if (length < kStunHeader) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if ((bytes[0] & 0xC0) != 0 || (bytes[3] & 0x03) != 0) return false;
  const uint32_t cookie = (static_cast<uint32_t>(bytes[4]) << 24) |
                          (static_cast<uint32_t>(bytes[5]) << 16) |
                          (static_cast<uint32_t>(bytes[6]) << 8) | bytes[7];
  return cookie == kStunMagicCookie;
}

}  // namespace skiffen
