/*
 * Derives payload bytes from a sequence number and a direction, so the receiver can rebuild what
 * it should have got instead of keeping what was sent. Building and checking share one fill
 * function, which keeps them in step.
 */
#include "support/engine/link_traffic.h"

#include <dirent.h>

#include <cstring>
#include <fstream>

namespace testsupport {

// Needs a length of at least 5, as the number and direction are written regardless. With seq 2 and
// direction 1, byte 5 is 62 + 35 + 1 = 98.
void FillSequencedPayload(uint8_t* p, uint32_t length, uint32_t seq, uint8_t direction) {
  std::memcpy(p, &seq, sizeof(seq));
  p[4] = direction;
  for (uint32_t i = 5; i < length; ++i) p[i] = static_cast<uint8_t>(seq * 31 + i * 7 + direction);
}

void BuildSequencedFrame(skiffen::TapFrame& frame, uint32_t length, uint32_t seq,
                         uint8_t direction) {
  FillSequencedPayload(frame.Payload(), length, seq, direction);
  frame.data[0] = direction;  // what the receiver expects in byte 0
  frame.data[1] = frame.data[2] = 0;
  frame.payloadLength = length;
  frame.bytesTransferred = length + skiffen::TapFrame::kHeaderSize;
  frame.ArmForLink();
}

bool CheckSequencedFrame(const skiffen::TapFrame& frame, uint32_t length, uint8_t direction,
                         uint32_t expectedSeq, uint32_t& seq) {
  seq = 0;
  // The size is checked before the payload is read.
  if (frame.bytesToTransfer != length + skiffen::TapFrame::kHeaderSize ||
      frame.ioBuffer[0] != direction) {
    return false;
  }
  const uint8_t* p = frame.ioBuffer + skiffen::TapFrame::kHeaderSize;
  // Filled before the comparison, so a caller can see which number arrived even when the check
  // fails.
  std::memcpy(&seq, p, sizeof(seq));
  std::vector<uint8_t> expected(length);
  FillSequencedPayload(expected.data(), length, seq, p[4]);
  return std::memcmp(expected.data(), p, length) == 0 && seq == expectedSeq;
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      // A thread that ends during the scan may leave an empty name in the list.
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

}  // namespace testsupport
