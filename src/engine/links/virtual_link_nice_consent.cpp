// VirtualLinkNice, the pings of a direct or relayed pair: a direct pair whose consent the agent
// declares lost is kept while the peer answers the pings inside the session, a busy pair from
// whose peer nothing at all comes goes down on a short window, a pair that carries nothing but
// pings gives back its receive thread and its batched sends' hold, an idle link pings seldom,
// and a busy direct pair that hears nothing asks the peer's host whether its port is open.
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/engine_log.h"
#include "engine/links/virtual_link_nice.h"
#include "engine/tunables.h"

namespace skiffen {

void VirtualLinkNice::SendPing() {
  const uint8_t ping = ConsentKeeper::OwnPing(controlling);
  consent.Sent();
  dtls.Encrypt(&ping, 1);
}

bool VirtualLinkNice::HasDirectRoute() const {
  core::MutexLock lock(pairMutex);
  return directRoute.fd >= 0;
}

ConsentKeeper::Pacing VirtualLinkNice::PingPacing() {
  return {ConsentKeeper::PingInterval(Tunables::ConsentPingMilli.Get(),
                                      Tunables::ConsentProofMilli.Get()),
          Tunables::ConsentIdlePingMilli.Get(), Tunables::ConsentIdleAfterMilli.Get()};
}

bool VirtualLinkNice::KeepPairOnConsentLoss() {
  // Only a direct pair can be kept: its datagrams leave on the pair's socket, not through the
  // agent, which refuses to send once it has given up on consent.
  if (!up || Tunables::ConsentPingMilli.Get() == 0 || !HasDirectRoute()) return false;
  const bool wasKept = consent.Kept();
  const bool wasIdle = consent.Idle();
  // An idle link's last answer may be older than the window although the peer answered every
  // ping: it gets three busy pings' time to answer again.
  const int64_t probeMs = 3 * static_cast<int64_t>(PingPacing().busyMs);
  if (!consent.KeepOnConsentLoss(Tunables::ConsentProofMilli.Get(), probeMs)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::KeepPairOnConsentLoss",
                "Nice-{} consent lost and no answer from the peer for {} ms: link down", Name(),
                consent.SinceProof());
    return false;
  }
  if (!wasKept) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::KeepPairOnConsentLoss",
                "Nice-{} consent lost{}, link kept up: the peer answered {} ms ago", Name(),
                wasIdle ? " while idle" : " under load", consent.SinceProof());
  }
  if (wasIdle && consentTimer != nullptr) {
    // Ask at once rather than at the idle pace.
    StopConsentTimer();
    OnConsentTick();
  }
  return true;
}

void VirtualLinkNice::StartConsentTimer() {
  if (consentTimer != nullptr || disconnecting) return;
  const uint32_t interval = PingPacing().busyMs;
  if (interval == 0) return;
  ArmConsentTimer(interval);
}

void VirtualLinkNice::ArmConsentTimer(uint32_t ms) {
  // An idle link's whole seconds: the loop wakes once for all such timers of its links that
  // fall due within the same second, so the idle links of a loop thread share their wake-ups.
  // Such a timer may run up to a second late: a busy link's ticks, which judge its short
  // window, keep their milliseconds.
  consentTimer = ms % 1000 == 0 && consent.Idle() ? g_timeout_source_new_seconds(ms / 1000)
                                                  : g_timeout_source_new(ms);
  g_source_set_callback(consentTimer, &VirtualLinkNice::ConsentTickThunk, this, nullptr);
  g_source_attach(consentTimer, loop.Context());
}

void VirtualLinkNice::StopConsentTimer() { DestroyHeldSource(consentTimer); }

gboolean VirtualLinkNice::ConsentTickThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  link->pingTimerRuns.fetch_add(1, std::memory_order_relaxed);
  // The source ends with this call: the tick sets the next one.
  g_source_unref(link->consentTimer);
  link->consentTimer = nullptr;
  link->OnConsentTick();
  return G_SOURCE_REMOVE;
}

void VirtualLinkNice::OnDataAfterQuiet() {
  if (consentTimer == nullptr || !consent.Idle() || disconnecting) return;
  StopConsentTimer();
  OnConsentTick();
}

void VirtualLinkNice::OnIdlePong() {
  if (!loop.OnLoopThread() || consentTimer == nullptr || consentCheckTick || disconnecting) {
    return;
  }
  const ConsentKeeper::Pacing pacing = PingPacing();
  const int64_t untilNext = consent.AnsweredIdlePing(pacing);
  if (untilNext < 0) return;
  // The answer check would find the answer and only set the next ping: set it now and sleep
  // until then, in whole seconds where the idle pings keep whole seconds.
  StopConsentTimer();
  ArmConsentTimer(static_cast<uint32_t>(pacing.idleMs % 1000 == 0 ? (untilNext + 999) / 1000 * 1000
                                                                  : untilNext));
}

void VirtualLinkNice::OnIdlePeerPing() {
  if (!loop.OnLoopThread() || consentTimer == nullptr || consentCheckTick || disconnecting || !up) {
    return;
  }
  if (!consent.PingWithPeer(PingPacing())) return;
  // The tick runs now, so that the ping leaves right behind the echo and the peer reads both
  // in one wake-up: it pings and sets its answer check as at its own time. An idle link whose
  // peer was just heard neither lapses nor probes the peer's port here, so the tick signals
  // nothing from within the channel's callback.
  StopConsentTimer();
  OnConsentTick();
}

void VirtualLinkNice::OnConsentTick() {
  if (disconnecting) return;
  const ConsentKeeper::Pacing pacing = PingPacing();
  if (pacing.busyMs == 0) return;
  if (!up) {
    // Not up (yet, or any more): nothing to ping; look again at the busy pace.
    EndPortProbe();
    StopQuietWatch();
    portRefused = false;
    dtls.Traffic().Disarm();
    ArmConsentTimer(pacing.busyMs);
    return;
  }
  CheckReceiveIdle();
  // A ping unanswered for a while, and no record of the peer opened for as long: the peer may
  // send from elsewhere now. The records count, not the datagrams: anyone can send those from
  // the pair's address, and a forger's spray must not keep the link from looking.
  consent.Opened(peerRecords.load(std::memory_order_relaxed));
  if (consent.Unanswered(kPortProbeQuiet.count()) &&
      consent.SinceOpened() >= kPortProbeQuiet.count()) {
    SeekPeer();
  }
  UpdateQuietWatch();
  // Every datagram of the peer counts, whichever thread read it: the receive thread, the loop,
  // or the agent's relay.
  const uint64_t received = bytesReceived.load(std::memory_order_acquire);
  consent.Heard(received, lastFromPeerMs.load(std::memory_order_relaxed));
  if (consent.Lapsed(Tunables::ConsentProofMilli.Get())) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnConsentTick",
                "Nice-{} kept pair: no answer from the peer for {} ms: link down", Name(),
                consent.SinceProof());
    RefreshSelectedPair();
    connecting = false;
    ArmConsentTimer(pacing.busyMs);
    if (up.exchange(false)) SignalLinkDown.emit(Name());
    return;
  }
  if (!agentConsent && consent.Silent(Tunables::ConsentProofMilli.Get())) {
    // The agent does not check consent: the pings are the only proof that the peer still
    // receives, and none has been answered for the whole window.
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnConsentTick",
                "Nice-{} no answer from the peer to its pings for {} ms: link down", Name(),
                consent.SinceProof());
    pairDropped = true;
    RefreshSelectedPair();
    connecting = false;
    ArmConsentTimer(pacing.busyMs);
    if (up.exchange(false)) {
      // After traffic, and no other kind of the bundle heard either: the way to the peer may
      // have lost its state (see TakeWentSilent).
      wentSilent = consent.CarriedDataWithin(Tunables::ConsentProofMilli.Get()) &&
                   !(othersConnected && othersConnected());
      SignalLinkDown.emit(Name());
    }
    return;
  }
  const uint32_t busyProofMs = Tunables::ConsentBusyProofMilli.Get();
  const uint32_t checkMs =
      busyProofMs == 0 ? 0 : std::max(ConsentKeeper::kMinPingMs, busyProofMs / 4);
  // A relayed pair pings too, through the agent's TURN framing, whether or not the agent checks
  // consent: a TURN server that restarted has lost the allocation and relays nothing any more,
  // and the agent's own checks take many seconds to notice.
  const bool relayed = IsRelayed();
  relayedPair = relayed;
  const bool shortWindow = !agentConsent || relayed;
  const bool portClosed = shortWindow && PeerPortClosed(received, relayed);
  const bool gone = shortWindow && busyProofMs > 0 && consent.Gone(busyProofMs);
  if ((portClosed || gone) && !(othersConnected && othersConnected())) {
    // Data leaves, nothing at all came from the peer (for the short window, or since its host
    // said that its port is closed), and no other link of the bundle reaches the peer: the
    // peer is gone (its process died, say); a new link reaches it sooner than the full window.
    if (portClosed) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnConsentTick",
                  "Nice-{} carries data, the peer's port is closed and nothing came from the "
                  "peer for {} ms since the link pinged it: link down",
                  Name(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - portProbedAt)
                      .count());
    } else {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnConsentTick",
                  "Nice-{} carries data and nothing came from the peer for {} ms, no answer to "
                  "its pings for {} ms: link down",
                  Name(), consent.SinceHeard(), consent.SinceProof());
    }
    EndPortProbe();
    portRefused = false;
    pairDropped = true;
    RefreshSelectedPair();
    connecting = false;
    consentCheckTick = false;
    ArmConsentTimer(pacing.busyMs);
    if (up.exchange(false)) {
      // Silent right after traffic, on every kind; a closed port is the peer's host answering.
      wentSilent = !portClosed;
      SignalLinkDown.emit(Name());
    }
    return;
  }
  if (consentCheckTick) {
    // The look for the answer to the last ping of a busy link: answered, the next ping
    // follows at the busy pace; unanswered, another goes now.
    consentCheckTick = false;
    if (!consent.Unanswered(0)) {
      ArmConsentTimer(
          UntilShortWindowEnds(pacing.busyMs > checkMs ? pacing.busyMs - checkMs : pacing.busyMs));
      return;
    }
  }
  const bool data = dtls.Traffic().Take();
  const ConsentKeeper::Step step = consent.Tick(data, pacing);
  // Only a direct pair is ever kept on the answers (KeepPairOnConsentLoss); a relayed one pings
  // for the short window only.
  const bool pinged = step.ping && (HasDirectRoute() || relayed);
  if (pinged) {
    SendPing();
  }
  if (consent.Idle()) {
    dtls.Traffic().Arm();
  } else {
    dtls.Traffic().Disarm();
  }
  if (pinged && data && shortWindow && checkMs > 0 && checkMs < step.nextMs && !consent.Idle()) {
    consentCheckTick = true;
    ArmConsentTimer(UntilShortWindowEnds(checkMs));
    return;
  }
  ArmConsentTimer(UntilShortWindowEnds(step.nextMs));
}

uint32_t VirtualLinkNice::UntilShortWindowEnds(uint32_t ms) const {
  const int64_t windowMs = Tunables::ConsentBusyProofMilli.Get();
  const bool shortWindow = relayedPair || !agentConsent;
  if (!shortWindow || windowMs == 0 || consent.Idle()) return ms;
  // Heard less than a tick ago, the window ends after the next tick; a window already over
  // without the pair going down (the data stopped, say) changes nothing either.
  const int64_t left = windowMs - consent.SinceHeard();
  if (left >= static_cast<int64_t>(ms) || left <= 0) return ms;
  return static_cast<uint32_t>(std::max<int64_t>(left, ConsentKeeper::kMinPingMs / 4));
}

bool VirtualLinkNice::PeerPortClosed(uint64_t received, bool relayed) {
  const auto now = std::chrono::steady_clock::now();
  // Nothing came since a look long enough ago (ticks may also follow each other at once).
  const bool quiet = received == tickReceived && now - tickAt >= kPortProbeQuiet;
  if (received != tickReceived || now - tickAt >= kPortProbeQuiet) {
    tickReceived = received;
    tickAt = now;
  }
  const uint32_t windowMs = Tunables::ConsentRefusedProofMilli.Get();
  const uint32_t busyProofMs = Tunables::ConsentBusyProofMilli.Get();
  if (windowMs == 0 || busyProofMs == 0 || relayed || !HasDirectRoute()) {
    EndPortProbe();
    portRefused = false;
    return false;
  }
  if (received != portProbeReceived) {
    // The peer is heard: whatever the probe found, the link stays.
    if (portRefused) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::PeerPortClosed",
                  "Nice-{} the peer's host said that its port is closed, but the peer is heard: "
                  "link kept",
                  Name());
    }
    portRefused = false;
    EndPortProbe();
  }
  if (portRefused) return now - portProbedAt >= std::chrono::milliseconds(windowMs);
  if (quiet && portProbeFd < 0 && consent.CarriedDataWithin(busyProofMs)) StartPortProbe(received);
  return false;
}

void VirtualLinkNice::StartPortProbe(uint64_t received) {
  UdpRoute route;
  NiceAddress local{};
  {
    core::MutexLock lock(pairMutex);
    route = directRoute;
    local = selectedPair.localAddress;
  }
  if (route.fd < 0) return;
  const int fd = socket(route.to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // From the pair's own address, so that it takes the pair's way to the peer.
  sockaddr_storage mine{};
  nice_address_set_port(&local, 0);
  nice_address_copy_to_sockaddr(&local, reinterpret_cast<sockaddr*>(&mine));
  if (mine.ss_family == route.to.ss_family) {
    bind(fd, reinterpret_cast<sockaddr*>(&mine), route.length);
  }
  // A connected socket learns of the host's "port unreachable" as ECONNREFUSED.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&route.to), route.length) != 0) {
    close(fd);
    return;
  }
  portProbeFd = fd;
  portProbeReceived = received;
  portProbedAt = std::chrono::steady_clock::now();
  portProbesLeft = Tunables::ConsentBusyProofMilli.Get() / kPortProbeEveryMs;
  portProbeFirst = true;
  portProbeSource = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR));
  g_source_set_callback(
      portProbeSource,
      reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&VirtualLinkNice::PortProbeThunk)),
      this, nullptr);
  g_source_attach(portProbeSource, loop.Context());
  portProbeTimer = g_timeout_source_new(kPortProbeFirstMs);
  g_source_set_callback(portProbeTimer, &VirtualLinkNice::PortProbeTimerThunk, this, nullptr);
  g_source_attach(portProbeTimer, loop.Context());
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::StartPortProbe",
              "Nice-{} carries data and heard nothing from the peer lately: pings it and asks "
              "whether its port is open",
              Name());
  // A running peer answers this ping at once, and no probe leaves.
  SendPing();
}

void VirtualLinkNice::EndPortProbe() {
  DestroyHeldSource(portProbeSource);
  DestroyHeldSource(portProbeTimer);
  if (portProbeFd >= 0) {
    close(portProbeFd);
    portProbeFd = -1;
  }
}

gboolean VirtualLinkNice::PortProbeThunk(gint, GIOCondition, gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  char byte = 0;
  const ssize_t n = recv(link->portProbeFd, &byte, 1, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return G_SOURCE_CONTINUE;
  }
  link->OnPortProbeAnswer(n < 0 && errno == ECONNREFUSED);
  return G_SOURCE_CONTINUE;  // ended by OnPortProbeAnswer
}

gboolean VirtualLinkNice::PortProbeTimerThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  if (link->bytesReceived.load(std::memory_order_relaxed) != link->portProbeReceived ||
      link->portProbesLeft == 0) {
    // The peer is heard (or the short window judges from here): no more probes.
    link->EndPortProbe();
    return G_SOURCE_CONTINUE;
  }
  --link->portProbesLeft;
  // An empty datagram: its host answers "port unreachable" when nothing listens there any
  // more. The host answers only so many a second; the link's own datagrams take their share.
  if (send(link->portProbeFd, "", 0, 0) < 0 && errno == ECONNREFUSED) {
    link->OnPortProbeAnswer(true);
    return G_SOURCE_CONTINUE;  // ended by OnPortProbeAnswer
  }
  if (!link->portProbeFirst) return G_SOURCE_CONTINUE;
  // After the first probe, the next ones follow at the shorter pace.
  link->portProbeFirst = false;
  g_source_unref(link->portProbeTimer);
  link->portProbeTimer = g_timeout_source_new(kPortProbeEveryMs);
  g_source_set_callback(link->portProbeTimer, &VirtualLinkNice::PortProbeTimerThunk, link, nullptr);
  g_source_attach(link->portProbeTimer, link->loop.Context());
  return G_SOURCE_REMOVE;
}

void VirtualLinkNice::OnPortProbeAnswer(bool refused) {
  EndPortProbe();
  if (!refused || !up || disconnecting ||
      bytesReceived.load(std::memory_order_relaxed) != portProbeReceived) {
    return;
  }
  portRefused = true;
  const uint32_t windowMs = Tunables::ConsentRefusedProofMilli.Get();
  const auto sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - portProbedAt)
                           .count();
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnPortProbeAnswer",
              "Nice-{} the peer's host says that its port is closed: the link goes down unless "
              "the peer is heard within {} ms of its ping",
              Name(), windowMs);
  // The next tick judges, once the ping has had its time.
  StopConsentTimer();
  consentCheckTick = false;
  ArmConsentTimer(static_cast<uint32_t>(std::max<int64_t>(1, windowMs - sinceMs)));
}

bool VirtualLinkNice::LoopDatagramsBusy() {
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  return loopBusy.Note(nowMs, Tunables::DirectReceiveBusyDatagrams.Get(), PingPacing().busyMs);
}

void VirtualLinkNice::CheckReceiveIdle() {
  if (!directReader.Running()) return;
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  const uint32_t idleMs = Tunables::DirectReceiveIdleMilli.Get();
  if (!receiveIdleWatch.Look(directlyReceived.load(std::memory_order_relaxed), nowMs,
                             Tunables::DirectReceiveBusyDatagrams.Get(),
                             std::max<uint32_t>(1, PingPacing().busyMs), idleMs)) {
    return;
  }
  // Below the rate that starts the thread for that long: the loop reads the pair, which
  // costs less per datagram, and the thread (with its frame cache and descriptors) goes
  // until the pair is busy again.
  receiveIdle = true;
  {
    // The batched sends' hold goes too; the next batch takes it again.
    core::MutexLock lock(sendMutex);
    sender.Release();
  }
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::CheckReceiveIdle",
              "Nice-{} pair quiet for {} ms: its receive thread ends", Name(), idleMs);
  ScheduleReceiveModeUpdate();
}

int64_t VirtualLinkNice::SinceHeardMs() const { return up ? consent.SinceHeard() : -1; }

}  // namespace skiffen
