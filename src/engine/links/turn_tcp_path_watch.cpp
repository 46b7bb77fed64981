#include "engine/links/turn_tcp_path_watch.h"

// The kernel's own tcp_info, with the byte counters that the C library's copy lacks.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace skiffen {

bool ReadTcpPathSample(int fd, TcpPathSample& sample) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // An older kernel fills less: without the acknowledged bytes there is no progress to see.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return false;
  const bool haveNotSent =
      length >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof(info.tcpi_notsent_bytes);
  sample.acked = info.tcpi_bytes_acked;
  sample.inFlight = info.tcpi_unacked > 0;
  sample.queued = haveNotSent && info.tcpi_notsent_bytes > 0;
  sample.sinceAckMs = info.tcpi_last_ack_recv;
  sample.sinceReceivedMs = info.tcpi_last_data_recv;
  sample.sinceSentMs = info.tcpi_last_data_sent;
  return true;
}

int64_t TcpPathWatch::LookIntervalMs(int64_t windowMs) {
  return std::max(kMinLookMs, windowMs / 4);
}

int64_t TcpPathWatch::UntilNextLookMs(int64_t nowMs, int64_t lastDataMs, int64_t windowMs) const {
  if (windowMs <= 0) return -1;
  const bool busy = lastDataMs > 0 && nowMs - lastDataMs <= windowMs;
  // A stall that began while the link carried data is judged even once the data stopped.
  const bool stalled = stallFrom >= 0 && lastDataMs > 0 && lastDataMs >= stallFrom - windowMs;
  if (!busy && !stalled) return -1;
  if (lastLook < 0) return 0;
  int64_t due = lastLook + LookIntervalMs(windowMs);
  // The look that may end the window comes at its end, unless that moment has passed (the
  // relay was heard meanwhile): then at the usual pace.
  if (stallFrom >= 0 && stallFrom + windowMs > lastLook) due = std::min(due, stallFrom + windowMs);
  return std::max<int64_t>(0, due - nowMs);
}

TcpPathWatch::Verdict TcpPathWatch::Look(int64_t nowMs, const TcpPathSample& sample,
                                         int64_t lastDataMs, int64_t lastHeardMs, int64_t windowMs,
                                         const std::function<bool()>& othersHeard) {
  if (windowMs <= 0) {
    Reset();
    return Verdict::kNone;
  }
  // A stall is measured across looks that follow each other: after a gap (the link was idle)
  // nothing is known of what happened between them.
  if (lastLook < 0 || nowMs - lastLook > 2 * LookIntervalMs(windowMs)) stallFrom = -1;
  lastLook = nowMs;
  const int64_t ackAt = nowMs - sample.sinceAckMs;
  lastAckMs.store(ackAt, std::memory_order_relaxed);
  const int64_t heardAt = std::max({lastHeardMs, nowMs - sample.sinceReceivedMs, ackAt});
  quietMs = nowMs - heardAt;
  if (!sample.inFlight) {
    stallFrom = -1;
  } else if (stallFrom < 0 || sample.acked != stallAcked) {
    // The data waiting now was sent by now; an ACK of anything later shows that it moves.
    stallFrom = nowMs;
    stallAcked = sample.acked;
  }
  stalledMs = stallFrom < 0 ? 0 : nowMs - stallFrom;
  const bool carried = lastDataMs > 0 && stallFrom >= 0 && lastDataMs >= stallFrom - windowMs;
  if (carried && stalledMs >= windowMs && quietMs >= windowMs) {
    return othersHeard && othersHeard() ? Verdict::kDown : Verdict::kSilent;
  }
  const bool busy = lastDataMs > 0 && nowMs - lastDataMs <= windowMs;
  // Only receiving: its last data came a whole window after anything left (a stream from the
  // peer, not the answer to a request, whose pause is no news).
  const bool onlyReceives = sample.sinceSentMs - (nowMs - lastDataMs) >= windowMs;
  if (busy && onlyReceives && !sample.inFlight && !sample.queued && quietMs >= windowMs / 2 &&
      (lastProbe < 0 || nowMs - lastProbe >= windowMs / 2)) {
    lastProbe = nowMs;
    return Verdict::kProbe;
  }
  return Verdict::kNone;
}

void TcpPathWatch::Reset() {
  lastLook = -1;
  stallFrom = -1;
  stallAcked = 0;
  lastProbe = -1;
  stalledMs = 0;
  quietMs = 0;
}

}  // namespace skiffen
