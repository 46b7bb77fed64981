// VirtualLinkNice, the pings of a direct pair: a pair whose consent the agent declares lost is
// kept while the peer answers the pings inside the session, and a pair that carries nothing
// but pings gives back its receive thread and its batched sends' hold.
#include "engine/engine_log.h"
#include "engine/links/virtual_link_nice.h"
#include "engine/tunables.h"

namespace skiffen {

bool VirtualLinkNice::HasDirectRoute() const {
  std::lock_guard<std::mutex> lock(pairMutex);
  return directRoute.fd >= 0;
}

bool VirtualLinkNice::KeepPairOnConsentLoss() {
  // Only a direct pair can be kept: its datagrams leave on the pair's socket, not through the
  // agent, which refuses to send once it has given up on consent.
  if (!up || Tunables::ConsentPingMilli.Get() == 0 || !HasDirectRoute()) return false;
  const bool wasKept = consent.Kept();
  if (!consent.KeepOnConsentLoss(Tunables::ConsentProofMilli.Get())) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnStateChange",
                "Nice-{} consent lost and no answer from the peer for {} ms: link down", Name(),
                consent.SinceProof());
    return false;
  }
  if (!wasKept) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnStateChange",
                "Nice-{} consent lost under load, link kept up: the peer answered {} ms ago",
                Name(), consent.SinceProof());
  }
  return true;
}

void VirtualLinkNice::StartConsentTimer() {
  const unsigned interval = ConsentKeeper::PingInterval(Tunables::ConsentPingMilli.Get(),
                                                        Tunables::ConsentProofMilli.Get());
  if (consentTimer != nullptr || interval == 0 || disconnecting) return;
  consentTimer = g_timeout_source_new(interval);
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
  static_cast<VirtualLinkNice*>(self)->OnConsentTick();
  return G_SOURCE_CONTINUE;
}

void VirtualLinkNice::OnConsentTick() {
  if (!up || disconnecting) return;
  CheckReceiveIdle();
  if (consent.Lapsed(Tunables::ConsentProofMilli.Get())) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnConsentTick",
                "Nice-{} kept pair: no answer from the peer for {} ms: link down", Name(),
                consent.SinceProof());
    RefreshSelectedPair();
    connecting = false;
    if (up.exchange(false)) SignalLinkDown.emit(Name());
    return;
  }
  // Relayed pairs are never kept: they need no pings.
  if (!HasDirectRoute()) return;
  const uint8_t ping = ConsentKeeper::OwnPing(controlling);
  dtls.Encrypt(&ping, 1);
}

void VirtualLinkNice::CheckReceiveIdle() {
  // The busy count of the loop's reads starts again with each ping interval.
  loopDatagrams = 0;
  const auto now = std::chrono::steady_clock::now();
  const uint64_t handed = directlyReceived.load(std::memory_order_relaxed);
  const uint64_t since = handed - idleMark;
  idleMark = handed;
  const uint32_t idleMs = Tunables::DirectReceiveIdleMilli.Get();
  if (!directReader.Running() || idleMs == 0 || since > kIdleDatagramsPerPing) {
    quietSince = now;
    return;
  }
  if (now - quietSince < std::chrono::milliseconds(idleMs)) return;
  // Nothing but pings for that long: the loop reads them, and the thread (with its frame
  // cache and descriptors) goes until the traffic comes back.
  receiveIdle = true;
  {
    // The batched sends' hold goes too; the next batch takes it again.
    std::lock_guard<std::mutex> lock(sendMutex);
    sender.Release();
  }
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::CheckReceiveIdle",
              "Nice-{} pair idle for {} ms: its receive thread ends", Name(), idleMs);
  ScheduleReceiveModeUpdate();
}

}  // namespace skiffen
