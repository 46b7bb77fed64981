#include "engine/links/nice_pair_watch.h"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/links/coalesced_read.h"
#include "engine/links/nice_receive_path.h"
#include "engine/tap_frame.h"
#include "engine/tunables.h"

namespace skiffen {

namespace {

// The largest datagram the watch takes: one record of a whole frame. Anything longer is the
// agent's to judge.
constexpr size_t kPairWatchDatagram = TapFrame::kFrameSize + 2 * NiceReceivePath::kRecordOverhead;
// The content type of a DTLS application-data record.
constexpr uint8_t kApplicationDataRecord = 23;

// One buffer per loop thread, made at its first datagram and shared by the watches of the
// links whose loop runs there (every other thread keeps only the pointer). A watch that is
// dispatched again while the buffer is handed on (a nested iteration of the context in the
// receive call) leaves its datagram to the agent instead.
struct PairWatchBuffer {
  char data[kPairWatchDatagram];
  bool inUse = false;
};
thread_local std::unique_ptr<PairWatchBuffer> pairWatchBuffer;

}  // namespace

bool NicePairWatch::SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
           // The agent's address of a link-local peer may leave its interface unnamed.
           (x.sin6_scope_id == y.sin6_scope_id || x.sin6_scope_id == 0 || y.sin6_scope_id == 0);
  }
  return false;
}

void NicePairWatch::Start(GMainContext* on, const UdpRoute& pair) {
  Stop();
  if (on == nullptr || pair.fd < 0) return;
  context = on;
  route = pair;
  stalledRounds = 0;
  Watch();
}

void NicePairWatch::Stop() {
  watch.Stop();
  context = nullptr;
  route = UdpRoute();
}

bool NicePairWatch::Watches(const UdpRoute& pair) const {
  return Active() && pair.fd == route.fd && SameAddress(pair.to, route.to);
}

void NicePairWatch::Watch() {
  watch.Watch(context, route.fd, kPriority, &NicePairWatch::ReadableThunk, this);
}

void NicePairWatch::Pause() {
  leftToAgent.fetch_add(1, std::memory_order_relaxed);
  // An idle source at the lowest priority runs only once no source above it is ready: by
  // then the agent's socket source has read what the watch left at the head of the socket.
  watch.Pause(context, stalledRounds >= kStalledRounds ? kStalledResumeMs : 0, G_PRIORITY_LOW,
              &NicePairWatch::ResumeThunk, this);
}

gboolean NicePairWatch::ResumeThunk(gpointer self) {
  auto* watch = static_cast<NicePairWatch*>(self);
  watch->watch.ResumeEnded();
  watch->resumedAtMicros = g_get_monotonic_time();
  watch->Watch();
  return G_SOURCE_REMOVE;
}

gboolean NicePairWatch::ReadableThunk(gint, GIOCondition, gpointer self) {
  return static_cast<NicePairWatch*>(self)->OnReadable();
}

bool NicePairWatch::FromPeer(const sockaddr_storage& from, socklen_t fromLength) const {
  return fromLength >= sizeof(sa_family_t) && SameAddress(from, route.to);
}

NicePairWatch::Head NicePairWatch::Peek(uint32_t& length) {
  // The DTLS header and the sender first: what is not a record from the peer stays where it
  // is, for the agent.
  char header[CoalescedRead::kDtlsHeader];
  sockaddr_storage from{};
  iovec part{header, sizeof header};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t got;
  do {
    // MSG_TRUNC: the datagram's whole length, not what fitted.
    got = recvmsg(route.fd, &message, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Head::Empty : Head::Agents;
  if (static_cast<size_t>(got) > kPairWatchDatagram ||
      !CoalescedRead::LooksLikeDtls(header, static_cast<size_t>(got)) ||
      CoalescedRead::DtlsRecordLength(header) != static_cast<size_t>(got)) {
    return Head::Agents;
  }
  length = static_cast<uint32_t>(got);
  if (FromPeer(from, message.msg_namelen)) return Head::Ours;
  // Only application data of another sender, and only while the owner looks for the peer:
  // handshake records and alerts stay the agent's (which drops them), whoever sends them.
  const bool wanted = stranger != nullptr && wantStrangers != nullptr && wantStrangers(owner) &&
                      static_cast<uint8_t>(header[0]) == kApplicationDataRecord &&
                      message.msg_namelen >= sizeof(sa_family_t);
  return wanted ? Head::Stranger : Head::Agents;
}

gboolean NicePairWatch::OnReadable() {
  if (!pairWatchBuffer) pairWatchBuffer = std::make_unique<PairWatchBuffer>();
  PairWatchBuffer& buffer = *pairWatchBuffer;
  if (buffer.inUse) {
    Pause();
    return G_SOURCE_REMOVE;
  }
  const GSource* const self = watch.Source();
  for (uint32_t n = 0; n < kBurst; ++n) {
    uint32_t length = 0;
    switch (Peek(length)) {
      case Head::Empty:
        foundEmpty.fetch_add(1, std::memory_order_relaxed);
        stalledRounds = 0;
        return G_SOURCE_CONTINUE;
      case Head::Agents:
        if (n == 0 && g_get_monotonic_time() - resumedAtMicros < kStalledMicros) {
          ++stalledRounds;
        } else {
          stalledRounds = 0;
        }
        Pause();
        return G_SOURCE_REMOVE;
      case Head::Ours:
      case Head::Stranger:
        break;
    }
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t got;
    do {
      got = recvfrom(route.fd, buffer.data, length, MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &fromLength);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(length)) {
      // Gone meanwhile (the socket is read on this thread only, so not expected): the agent
      // judges what follows.
      Pause();
      return G_SOURCE_REMOVE;
    }
    stalledRounds = 0;
    // A datagram after a quiet spell (a ping, a request) is read alone: the next one wakes
    // the context. Close ones (a flow) are read on to the end of the burst.
    const bool alone = arrivals.ArriveAlone(Tunables::InlineIdleMicros.Get(),
                                            Tunables::InlineBusyMicros.Get());
    buffer.inUse = true;
    if (FromPeer(from, fromLength)) {
      taken.fetch_add(1, std::memory_order_relaxed);
      receive(owner, buffer.data, length);
    } else if (stranger != nullptr) {
      strangersTaken.fetch_add(1, std::memory_order_relaxed);
      stranger(owner, buffer.data, length, from);
    }
    buffer.inUse = false;
    // The receive call stopped or restarted the watch: this source is gone.
    if (watch.Source() != self) return G_SOURCE_REMOVE;
    if (alone) return G_SOURCE_CONTINUE;
  }
  // A long burst: the agent and the context's timers have their turn first.
  Pause();
  return G_SOURCE_REMOVE;
}

}  // namespace skiffen
