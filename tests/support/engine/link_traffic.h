// Test traffic for one link: frames that carry their direction and sequence number and are
// checked byte by byte on arrival, and the names of the process's threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tap_frame.h"

namespace testsupport {

// Fills `length` payload bytes that tell their direction and sequence number.
void FillSequencedPayload(uint8_t* p, uint32_t length, uint32_t seq, uint8_t direction);

// Builds, in `frame`, the link frame numbered `seq` of a stream towards `direction`.
void BuildSequencedFrame(skiffen::TapFrame& frame, uint32_t length, uint32_t seq,
                         uint8_t direction);

// Checks a received frame of such a stream: its length, direction, every byte and that it is
// number `expectedSeq`. `seq` receives the number it carries (0 when unreadable).
bool CheckSequencedFrame(const skiffen::TapFrame& frame, uint32_t length, uint8_t direction,
                         uint32_t expectedSeq, uint32_t& seq);

// The names of the process's threads (from /proc/self/task).
std::vector<std::string> ThreadNames();

}  // namespace testsupport
