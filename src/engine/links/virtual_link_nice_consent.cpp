// VirtualLinkNice, the pings of a direct or relayed pair: a direct pair whose consent the agent
// declares lost is kept while the peer answers the pings inside the session, a busy pair from
// whose peer nothing at all comes goes down on a short window, a pair that carries nothing but
// pings gives back its receive thread and its batched sends' hold, and an idle link pings
// seldom.
#include <algorithm>

#include "engine/engine_log.h"
#include "engine/links/virtual_link_nice.h"
#include "engine/tunables.h"

namespace skiffen {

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
    SKIFFEN_LOG(spdlog::level::info,
                "Nice-{} consent lost and no answer from the peer for {} ms: link down", Name(),
                consent.SinceProof());
    return false;
  }
  if (!wasKept) {
    SKIFFEN_LOG(spdlog::level::info,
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
  // Whole seconds: the loop wakes once for all such timers of its links that fall due within
  // the same second, so the idle links of a loop thread share their wake-ups.
  consentTimer =
      ms % 1000 == 0 ? g_timeout_source_new_seconds(ms / 1000) : g_timeout_source_new(ms);
  g_source_set_callback(consentTimer, &VirtualLinkNice::ConsentTickThunk, this, nullptr);
  g_source_attach(consentTimer, loop.Context());
}

void VirtualLinkNice::StopConsentTimer() {
  if (consentTimer == nullptr) return;
  g_source_destroy(consentTimer);
  g_source_unref(consentTimer);
  consentTimer = nullptr;
}

gboolean VirtualLinkNice::ConsentTickThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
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

void VirtualLinkNice::OnConsentTick() {
  if (disconnecting) return;
  const ConsentKeeper::Pacing pacing = PingPacing();
  if (pacing.busyMs == 0) return;
  if (!up) {
    // Not up (yet, or any more): nothing to ping; look again at the busy pace.
    dtls.Traffic().Disarm();
    ArmConsentTimer(pacing.busyMs);
    return;
  }
  CheckReceiveIdle();
  // Every datagram of the peer counts, whichever thread read it: the receive thread, the loop,
  // or the agent's relay.
  consent.Heard(bytesReceived.load(std::memory_order_relaxed));
  if (consent.Lapsed(Tunables::ConsentProofMilli.Get())) {
    SKIFFEN_LOG(spdlog::level::info,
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
    SKIFFEN_LOG(spdlog::level::info,
                "Nice-{} no answer from the peer to its pings for {} ms: link down", Name(),
                consent.SinceProof());
    pairDropped = true;
    RefreshSelectedPair();
    connecting = false;
    ArmConsentTimer(pacing.busyMs);
    if (up.exchange(false)) SignalLinkDown.emit(Name());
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
  if (shortWindow && busyProofMs > 0 && consent.Gone(busyProofMs) &&
      !(othersConnected && othersConnected())) {
    // Data leaves, nothing at all came from the peer, none of the pings sent meanwhile came
    // back, and no other link of the bundle reaches the peer: the peer is gone (its process
    // died, say); a new link reaches it sooner than the full window.
    SKIFFEN_LOG(spdlog::level::info,
                "Nice-{} carries data and nothing came from the peer for {} ms, no answer to "
                "its pings for {} ms: link down",
                Name(), consent.SinceHeard(), consent.SinceProof());
    pairDropped = true;
    RefreshSelectedPair();
    connecting = false;
    consentCheckTick = false;
    ArmConsentTimer(pacing.busyMs);
    if (up.exchange(false)) SignalLinkDown.emit(Name());
    return;
  }
  if (consentCheckTick) {
    // The look for the answer to the last ping of a busy link: answered, the next ping
    // follows at the busy pace; unanswered, another goes now.
    consentCheckTick = false;
    if (!consent.Unanswered(0)) {
      ArmConsentTimer(
          UntilRelayWindowEnds(pacing.busyMs > checkMs ? pacing.busyMs - checkMs : pacing.busyMs));
      return;
    }
  }
  const bool data = dtls.Traffic().Take();
  const ConsentKeeper::Step step = consent.Tick(data, pacing);
  // Only a direct pair is ever kept on the answers (KeepPairOnConsentLoss); a relayed one pings
  // for the short window only.
  const bool pinged = step.ping && (HasDirectRoute() || relayed);
  if (pinged) {
    const uint8_t ping = ConsentKeeper::OwnPing(controlling);
    consent.Sent();
    dtls.Encrypt(&ping, 1);
  }
  if (consent.Idle()) {
    dtls.Traffic().Arm();
  } else {
    dtls.Traffic().Disarm();
  }
  if (pinged && data && shortWindow && checkMs > 0 && checkMs < step.nextMs && !consent.Idle()) {
    consentCheckTick = true;
    ArmConsentTimer(UntilRelayWindowEnds(checkMs));
    return;
  }
  ArmConsentTimer(UntilRelayWindowEnds(step.nextMs));
}

uint32_t VirtualLinkNice::UntilRelayWindowEnds(uint32_t ms) const {
  const int64_t windowMs = Tunables::ConsentBusyProofMilli.Get();
  if (!relayedPair || windowMs == 0 || consent.Idle()) return ms;
  // Heard less than a tick ago, the window ends after the next tick; a window already over
  // without the pair going down (the data stopped, say) changes nothing either.
  const int64_t left = windowMs - consent.SinceHeard();
  if (left >= static_cast<int64_t>(ms) || left <= 0) return ms;
  return static_cast<uint32_t>(std::max<int64_t>(left, ConsentKeeper::kMinPingMs / 4));
}

bool VirtualLinkNice::LoopDatagramsBusy() {
  const auto now = std::chrono::steady_clock::now();
  if (now - loopWindowStart > std::chrono::milliseconds(PingPacing().busyMs)) {
    loopWindowStart = now;
    loopDatagrams = 0;
  }
  return ++loopDatagrams >= Tunables::DirectReceiveBusyDatagrams.Get();
}

void VirtualLinkNice::CheckReceiveIdle() {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t handed = directlyReceived.load(std::memory_order_relaxed);
  const uint64_t since = handed - idleMark;
  // A link's pings and their answers, for each busy ping interval since the last look: the
  // ticks of an idle link are further apart, and the peer may ping at its own pace.
  const uint32_t busyMs = std::max<uint32_t>(1, PingPacing().busyMs);
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - idleMarkTime).count();
  const uint64_t allowed =
      kIdleDatagramsPerPing * static_cast<uint64_t>(std::max<int64_t>(1, elapsedMs / busyMs));
  idleMark = handed;
  idleMarkTime = now;
  const uint32_t idleMs = Tunables::DirectReceiveIdleMilli.Get();
  if (!directReader.Running() || idleMs == 0 || since > allowed) {
    quietSince = now;
    return;
  }
  if (now - quietSince < std::chrono::milliseconds(idleMs)) return;
  // Nothing but pings for that long: the loop reads them, and the thread (with its frame
  // cache and descriptors) goes until the traffic comes back.
  receiveIdle = true;
  {
    // The batched sends' hold goes too; the next batch takes it again.
    core::MutexLock lock(sendMutex);
    sender.Release();
  }
  SKIFFEN_LOG(spdlog::level::info, "Nice-{} pair idle for {} ms: its receive thread ends", Name(),
              idleMs);
  ScheduleReceiveModeUpdate();
}

}  // namespace skiffen
