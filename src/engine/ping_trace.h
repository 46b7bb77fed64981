// skiffen::PingTrace: a debug trace that time-stamps ICMP echo packets at each stage of the
// data path (adapter read, send queue, encryption and send; arrival, decryption, adapter
// queue and write) and logs one line per packet and side, so that a tool can join both
// engines' lines and show where a ping's round trip goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/tap_frame.h"

namespace skiffen {

class PingTrace {
 public:
  // An echo request or reply: ICMP type (8/0, or 128/129 for IPv6), identifier, sequence.
  struct Echo {
    uint8_t type = 0;
    uint16_t id = 0;
    uint16_t sequence = 0;
  };

  // Stages of the side that reads the packet from the adapter and sends it.
  enum SendStage { kRead = 0, kDequeued, kSent, kSendStages };
  // Stages of the side that receives it from a link and writes it to the adapter.
  enum ReceiveStage { kArrived = 0, kDecrypting, kDecrypted, kWriting, kWritten, kReceiveStages };

  // Whether the trace is on (tunable TracePings); read at each use.
  static bool Enabled();
  // Monotonic nanoseconds, the same clock in every process of the machine.
  static int64_t NowNs();
  // Finds the echo in an IP packet (IPv4 or IPv6 without extension headers).
  static bool FindEcho(const uint8_t* packet, size_t length, Echo& echo);

  // Records a stage of the frame's packet when it is an echo and the trace is on; the
  // payload is the IP packet. The last stage of a side logs the side's line.
  static void Send(const TapFrame& frame, SendStage stage);
  static void Receive(const TapFrame& frame, ReceiveStage stage);

  // The channel that decrypts a datagram sets when it arrived and when its decryption began
  // before it hands the frames on; the tunnel reads them on the same thread.
  static void SetDecryptTimes(int64_t arrivedNs, int64_t decryptingNs);
  static void DecryptTimes(int64_t& arrivedNs, int64_t& decryptingNs);
};

}  // namespace skiffen
