// The 3-byte header of every frame between peers: the frame type (little-endian on the wire)
// and a constant byte 2. Shared by the tunnel, which writes and dispatches frames, and the
// links, which tell the tunnel's own upkeep (link tests, path-MTU probes) from traffic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/tap_frame.h"

namespace skiffen {

enum FrameType : uint16_t {
  kFrameTestRequest = 0x0102,
  kFrameTestReply = 0x0103,
  kFramePmtuProbe = 0x0104,
  kFramePmtuReply = 0x0105,
  kFrameIpPacket = 0x010A,
  kFrameIcc = 0x010C,
};

inline uint16_t ReadFrameType(const uint8_t* header) {
  return static_cast<uint16_t>(header[0] | header[1] << 8);
}
inline uint16_t ReadFrameType(const TapFrame& frame) { return ReadFrameType(frame.data); }
inline void WriteFrameHeader(uint8_t* header, uint16_t type) {
  header[0] = static_cast<uint8_t>(type & 0xFF);
  header[1] = static_cast<uint8_t>(type >> 8);
  header[2] = 2;
}
inline void WriteFrameHeader(TapFrame& frame, uint16_t type) { WriteFrameHeader(frame.data, type); }

// Whether a frame of `length` bytes is the tunnel's upkeep of its links, a link test or a
// path-MTU probe or the answer to one, rather than traffic of the device or the core.
inline bool IsUpkeepFrame(const uint8_t* frame, size_t length) {
  if (length < 3) return false;
  switch (ReadFrameType(frame)) {
    case kFrameTestRequest:
    case kFrameTestReply:
    case kFramePmtuProbe:
    case kFramePmtuReply:
      return true;
    default:
      return false;
  }
}

}  // namespace skiffen
