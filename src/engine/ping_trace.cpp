#include "engine/ping_trace.h"

#include <array>
#include <mutex>
#include <unordered_map>

#include "engine/engine_log.h"
#include "engine/idle_gate.h"
#include "engine/ip_offsets.h"
#include "engine/tunables.h"

namespace skiffen {
namespace {

// Packets whose last stage never came (dropped on the way) are forgotten past this many.
constexpr size_t kMaxOpen = 1024;

template <size_t N>
using Stamps = std::array<int64_t, N>;

// Open records of both sides, keyed by type, identifier and sequence.
struct Records {
  std::mutex mutex;  // guards both maps; no other lock is taken under it
  std::unordered_map<uint64_t, Stamps<PingTrace::kSendStages>> send;
  std::unordered_map<uint64_t, Stamps<PingTrace::kReceiveStages>> receive;
};

Records& Open() {
  static Records records;
  return records;
}

thread_local int64_t tlsArrivedNs = 0;
thread_local int64_t tlsDecryptingNs = 0;

uint64_t KeyOf(const PingTrace::Echo& echo) {
  return static_cast<uint64_t>(echo.type) << 32 | static_cast<uint64_t>(echo.id) << 16 |
         echo.sequence;
}

bool EchoOf(const TapFrame& frame, PingTrace::Echo& echo) {
  return PingTrace::FindEcho(frame.Payload(), frame.PayloadLength(), echo);
}

// Stores `stamp` at `stage` of the record for `key`; a record is opened at `first` (an
// earlier record of the same packet is replaced) and must exist for the later stages.
// Returns the record once `stage` is its last, and removes it.
template <size_t N>
bool Store(std::unordered_map<uint64_t, Stamps<N>>& open, uint64_t key, size_t stage, size_t first,
           int64_t stamp, Stamps<N>& done) {
  auto it = open.find(key);
  if (stage == first) {
    if (it == open.end()) {
      if (open.size() >= kMaxOpen) open.clear();
      it = open.emplace(key, Stamps<N>{}).first;
    }
    it->second.fill(0);
  } else if (it == open.end()) {
    return false;
  }
  it->second[stage] = stamp;
  if (stage + 1 < N) return false;
  done = it->second;
  open.erase(it);
  return true;
}

}  // namespace

bool PingTrace::Enabled() { return Tunables::TracePings.Get() != 0; }

int64_t PingTrace::NowNs() { return IdleGate::NowNs(); }

bool PingTrace::FindEcho(const uint8_t* packet, size_t length, Echo& echo) {
  if (length < 20) return false;
  size_t header;
  if (IpVersion(packet) == 4) {
    header = (packet[0] & 0x0F) * 4u;
    if (packet[9] != kProtoIcmp || header < 20) return false;
    // Fragments other than the first carry no ICMP header.
    if (((packet[6] & 0x1F) | packet[7]) != 0) return false;
  } else if (IpVersion(packet) == 6) {
    header = 40;
    if (packet[6] != kProtoIcmp6) return false;
  } else {
    return false;
  }
  if (length < header + 8) return false;
  const uint8_t* icmp = packet + header;
  const uint8_t type = icmp[0];
  if (type != 0 && type != 8 && type != 128 && type != 129) return false;
  echo.type = type;
  echo.id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
  echo.sequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
  return true;
}

namespace {

// Records `stage` of the frame's echo on one side of the trace; `before` runs first, under
// the lock, with the side's records and the key; `log` gets the side's stamps once its last
// stage is in.
template <size_t N, typename Before, typename Log>
void Trace(const TapFrame& frame, std::unordered_map<uint64_t, Stamps<N>> Records::*side,
           size_t stage, Before before, Log log) {
  if (!PingTrace::Enabled()) return;
  PingTrace::Echo echo;
  if (!EchoOf(frame, echo)) return;
  const int64_t now = PingTrace::NowNs();
  Stamps<N> done{};
  {
    Records& records = Open();
    std::lock_guard<std::mutex> lock(records.mutex);
    auto& open = records.*side;
    const uint64_t key = KeyOf(echo);
    before(open, key, done);
    if (!Store(open, key, stage, 0, now, done)) return;
  }
  log(echo, done);
}

}  // namespace

void PingTrace::Send(const TapFrame& frame, SendStage stage) {
  Trace(
      frame, &Records::send, stage, [](auto&, uint64_t, auto&) {},
      [](const Echo& echo, const Stamps<kSendStages>& done) {
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::PingTrace::Send",
                    "Ping trace send {} {} {} {} {} {}", echo.type, echo.id, echo.sequence,
                    done[kRead], done[kDequeued], done[kSent]);
      });
}

void PingTrace::Receive(const TapFrame& frame, ReceiveStage stage) {
  Trace(
      frame, &Records::receive, stage,
      [stage](auto& open, uint64_t key, auto& done) {
        if (stage != kDecrypted) return;
        // The channel's times of this datagram, recorded on this thread before it came here.
        Store(open, key, kArrived, kArrived, tlsArrivedNs, done);
        Store(open, key, kDecrypting, kArrived, tlsDecryptingNs, done);
      },
      [](const Echo& echo, const Stamps<kReceiveStages>& done) {
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::PingTrace::Receive",
                    "Ping trace receive {} {} {} {} {} {} {} {}", echo.type, echo.id, echo.sequence,
                    done[kArrived], done[kDecrypting], done[kDecrypted], done[kWriting],
                    done[kWritten]);
      });
}

void PingTrace::SetDecryptTimes(int64_t arrivedNs, int64_t decryptingNs) {
  tlsArrivedNs = arrivedNs;
  tlsDecryptingNs = decryptingNs;
}

void PingTrace::DecryptTimes(int64_t& arrivedNs, int64_t& decryptingNs) {
  arrivedNs = tlsArrivedNs;
  decryptingNs = tlsDecryptingNs;
}

}  // namespace skiffen
