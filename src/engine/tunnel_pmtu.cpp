// TunnelLinkQuality: path-MTU discovery. For every bundle it finds the largest frame that passes
// unfragmented over the bundle's active link, by probe frames of chosen sizes that the peer
// answers, keeps it as that peer's path MTU and sets the adapter MTU to the largest result
// (never above the configured MTU); a peer's narrower path limits only its own packets.
#include <algorithm>

#include "engine/engine_log.h"
#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "engine/tunnel_link_quality.h"
#include "runtime/sys_exception.h"

namespace skiffen {
namespace {

// The kind index of `link` in its bundle, -1 when it is none of the bundle's links.
int KindOf(const V2LANLink& bundle, const VirtualLink* link) {
  for (int kind = 0; kind < kLinkKinds; ++kind) {
    if (link != nullptr && bundle.Links()[kind].get() == link) return kind;
  }
  return -1;
}

struct Prepared {
  std::shared_ptr<V2LANLink> bundle;
  std::shared_ptr<VirtualLink> link;  // the active link when the run began
  int kind = 0;
};

}  // namespace

void TunnelLinkQuality::RequestPmtu() {
  if (tunnel.shutDown || !tunnel.adapter.SupportsPmtu()) return;
  pmtuWorker.Request();
  pmtuWorker.StartOnce([this] { RunVLinkPmtu(); });
}

void TunnelLinkQuality::RunVLinkPmtu() {
  uint32_t runs = 0;
  while (!pmtuWorker.Stopping() && !tunnel.shutDown) {
    // Requests during a run cause the next one at once, but only a few in a row.
    if (pmtuWorker.Requested() && runs < Tunables::kPmtuConsecutiveRuns) {
      ++runs;
    } else {
      runs = 0;
      pmtuWorker.WaitIdle(std::chrono::milliseconds(Tunables::PmtuIntervalMilli.Get()));
    }
    pmtuWorker.TakeRequest();
    if (pmtuWorker.Stopping() || tunnel.shutDown) return;
    try {
      PmtuRun();
    } catch (const std::exception& e) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::TunnelLinkQuality::RunVLinkPmtu",
                  "path MTU discovery failed, tried again at its next run: {}", ReasonText(e));
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TunnelLinkQuality::RunVLinkPmtu",
                  "PMTU Exception {}", OneLineText(e));
    }
  }
}

void TunnelLinkQuality::PmtuRun() {
  const std::unique_ptr<TapDescriptor>& tapDescriptor = tunnel.tapDescriptor;
  if (!tapDescriptor) return;
  const uint16_t header = static_cast<uint16_t>(std::min<uint32_t>(Tunables::PmtuHeader, 1000));
  const uint16_t safe = Tunables::PmtuSafeMtu;
  const uint16_t retries = Tunables::PmtuRetries;
  const uint16_t configured =
      tapDescriptor->mtu4 != 0 ? static_cast<uint16_t>(tapDescriptor->mtu4) : tunnel.adapter.Mtu();
  const std::vector<std::string> ids = tunnel.peers.LinkIds();
  if (ids.empty()) return;
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TunnelLinkQuality::PmtuRun",
              "PMTU Discovery started");

  // Preparation: probing (don't fragment) on each eligible bundle's active link.
  std::vector<Prepared> prepared;
  bool ready = true;
  for (const auto& id : ids) {
    std::shared_ptr<V2LANLink> bundle = tunnel.peers.Find(id);
    if (!bundle) continue;
    const int kind = KindOf(*bundle, bundle->ActiveLink());
    if (kind < 0) continue;
    std::shared_ptr<VirtualLink> link = bundle->Links()[kind];
    if (!link->IsUp() || !link->SupportsPmtu()) continue;
    if (!link->SetPmtu(true)) {
      if (!link->IsUp()) continue;  // gone down meanwhile (its peer went away): not searched
      SKIFFEN_LOG(spdlog::level::info, "skiffen::TunnelLinkQuality::PmtuRun",
                  "Path MTU discovery not run: the link to {} could not switch probing on",
                  bundle->PeerText());
      ready = false;
      break;
    }
    bundle->pmtuSearch.Start(safe);
    bundle->pmtuProbe = 0;
    bundle->pmtuSearching = true;
    prepared.push_back(Prepared{std::move(bundle), std::move(link), kind});
  }

  std::vector<uint16_t> converged;
  bool failed = !ready;
  if (ready && !prepared.empty()) {
    try {
      // The adapter keeps its MTU during the search: a bundle still without a result takes
      // packets of the safe size meanwhile (BasicTunnel::AnswerTooBig), the others theirs.
      bool probing = true;
      while (probing && !tunnel.shutDown && !pmtuWorker.Stopping()) {
        probing = false;
        converged.clear();
        for (auto& p : prepared) {
          if (auto size = p.bundle->pmtuSearch.Converged()) {
            converged.push_back(*size);
            continue;
          }
          probing = true;
          const auto probes = p.bundle->pmtuSearch.NextProbes(static_cast<uint32_t>(p.kind),
                                                              std::max<uint16_t>(retries, 1));
          if (probes.empty()) continue;
          p.bundle->pmtuProbe = static_cast<uint16_t>(probes.front().id);
          for (const auto& probe : probes) {
            QueuedMessage message;
            message.kind = QueuedMessage::kOnLinkAtIndex;
            message.linkIndex = probe.linkIndex;
            message.bundle = p.bundle;
            BasicTunnel::BuildTestFrame(message.frame, 4, probe.id,
                                        static_cast<int32_t>(probe.linkIndex), probe.frameSize);
            tunnel.queue.Send(std::move(message));
          }
        }
        if (!probing) break;
        pmtuWorker.WaitRound(std::chrono::milliseconds(Tunables::PmtuTimeoutMilli.Get()));
        // The round is over: a reply from now on answers no outstanding probe.
        for (auto& p : prepared) p.bundle->pmtuProbe = 0;
      }
    } catch (const std::exception& e) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::TunnelLinkQuality::PmtuRun",
                  "path MTU discovery stopped half-way: {}", ReasonText(e));
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TunnelLinkQuality::PmtuRun", "PMTU Exception {}",
                  OneLineText(e));
      failed = true;
    }
  }

  // Finish: keep each converged result and switch probing off again on every link that
  // had it switched on, also when the run failed half-way.
  for (auto& p : prepared) {
    p.bundle->pmtuSearch.Finish(header);
    p.bundle->pmtu = p.bundle->pmtuSearch.pmtu();
    p.bundle->pmtuSearching = false;
    p.bundle->pmtuProbe = 0;
    if (!tunnel.shutDown) p.link->SetPmtu(false);
  }
  if (!ready) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TunnelLinkQuality::PmtuRun",
                "PMTU Discovery failed");
    return;
  }
  if (tunnel.shutDown || pmtuWorker.Stopping()) return;
  if (failed) converged.clear();
  // A path that took nothing above the safe size leaves the tunnel at the safe size.
  const bool onlySafe =
      !converged.empty() && *std::min_element(converged.begin(), converged.end()) == safe;
  const uint16_t mtu = AdapterMtu(converged, safe, header, configured);
  try {
    const uint16_t set = tunnel.adapter.SetMtu(*tapDescriptor, mtu);
    const bool changed = set != reportedMtu;
    reportedMtu = set;
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TunnelLinkQuality::PmtuRun", "PMTU configured: {}",
                set);
    SKIFFEN_LOG(changed ? spdlog::level::info : spdlog::level::debug,
                "skiffen::TunnelLinkQuality::PmtuRun",
                "Path MTU discovery done{}: the tunnel device's MTU is {} bytes",
                onlySafe ? " (a path took nothing above the safe size)" : "", set);
  } catch (const std::exception& e) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::TunnelLinkQuality::PmtuRun",
                "The tunnel device's MTU could not be set to {} bytes: {}", mtu, ReasonText(e));
  }
}

}  // namespace skiffen
