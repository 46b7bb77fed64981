// VirtualLinkNice, the ICE negotiation: the agent's set-up, the session descriptions and
// candidates of both sides, the connectivity checks and their failure, the component's state,
// and the selected pair, with the direct route that the link's senders write to.
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "engine/engine_log.h"
#include "engine/links/nice_agent_setup.h"
#include "engine/links/nice_session_text.h"
#include "engine/links/virtual_link_nice.h"
#include "engine/tunables.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

constexpr const char* kStreamName = "application";
// Buffer floors of the selected pair's socket (the kernel doubles what is set, for its own
// accounting). Sending: about 2,000 full-size datagrams. Receiving: more than the
// bandwidth-delay product of a fast long path, since the receive thread stops reading while the
// channel's decrypt queue is full and the socket then holds the burst: a TCP flow at 1.5 Gbit/s
// over 100 ms of round trip keeps up to two round trips' worth in flight (some 40 MB, about
// 28,000 datagrams at 2.3 KiB of kernel memory each). Both are ceilings, not allocations: a
// link at rest holds nothing in them.
constexpr gint kDataSendBuffer = 4 * 1024 * 1024;
constexpr gint kDataReceiveBuffer = 32 * 1024 * 1024;
// Connectivity checks of an attempt: each pair is checked at 0, 0.5 and 1.5 s and given up
// 0.5 s after the last check (the agent's own defaults, set here so that the attempt's length
// does not move with the library). Once no pair is left to check, the agent waits this long
// before it reports the attempt failed: long enough for a nomination the peer is still
// sending, short enough that a path that comes back is tried by the next attempt within a
// second or two instead of after the agent's default 5 s of listening.
constexpr guint kCheckFirstTimeoutMs = 500;
constexpr guint kCheckTransmissions = 3;
constexpr guint kCheckIdleTimeoutMs = 400;
// An attempt whose checks fail sooner than their schedule plus the idle time-out (its pairs
// failed on the peer's errors: the peer had not yet taken this side's description) is reported
// failed only then, unless the peer's own checks brought it back meanwhile.
constexpr int64_t kChecksTimeMs = 4 * kCheckFirstTimeoutMs + kCheckIdleTimeoutMs;

}  // namespace

void VirtualLinkNice::ConfigureAgent() {
  g_object_set(agent.get(), "upnp", FALSE, "controlling-mode", controlling ? TRUE : FALSE,
               "ice-udp", TRUE, "ice-tcp", FALSE, "ice-trickle", TRUE, nullptr);
  if (descriptor->turnOnly) g_object_set(agent.get(), "force-relay", TRUE, nullptr);
  g_object_set(agent.get(), "stun-initial-timeout", kCheckFirstTimeoutMs,
               "stun-max-retransmissions", kCheckTransmissions, "idle-timeout", kCheckIdleTimeoutMs,
               nullptr);

  streamId = nice_agent_add_stream(agent.get(), 1);
  if (streamId == 0) Fail(" Failed to add stream", false);
  if (!nice_agent_set_stream_name(agent.get(), streamId, kStreamName)) {
    Fail(" Failed to set stream name", false);
  }
  nice_agent_set_port_range(agent.get(), streamId, kComponent, Tunables::MinIcePort.Get(),
                            Tunables::MaxIcePort.Get());
  UseLocalAddressesExceptExcluded();
  ConfigureServers();

  g_signal_connect(agent.get(), "candidate-gathering-done",
                   G_CALLBACK(&VirtualLinkNice::OnGatheringDoneThunk), this);
  g_signal_connect(agent.get(), "component-state-changed",
                   G_CALLBACK(&VirtualLinkNice::OnStateChangeThunk), this);
  g_signal_connect(agent.get(), "new-candidate-full",
                   G_CALLBACK(&VirtualLinkNice::OnCandidateThunk), this);
  g_signal_connect(agent.get(), "new-selected-pair",
                   G_CALLBACK(&VirtualLinkNice::OnSelectedPairThunk), this);
  if (!nice_agent_attach_recv(agent.get(), streamId, kComponent, loop.Context(),
                              &VirtualLinkNice::OnReceiveThunk, this)) {
    Fail(" Failed to attach recv callback", true);
  }

  if (!dtls.InitContext()) Fail(" DTLS failure", true);

  if (!controlling) SetupRemoteIceOnLoop();
  SetupLocalIceOnLoop();
  gatheringStarted = true;
  if (!nice_agent_gather_candidates(agent.get(), streamId)) {
    Fail(" Error gathering candidates!", true);
  }
}

void VirtualLinkNice::ConfigureServers() {
  ConfigureNiceServers(
      agent.get(), streamId, kComponent, *descriptor,
      [this](const std::string& text, bool clearConnecting) { Fail(text, clearConnecting); });
}

void VirtualLinkNice::SetupLocalICE() {
  loop.RunOnLoop("SetupLocalICE", [this] { SetupLocalIceOnLoop(); });
}

void VirtualLinkNice::SetupLocalIceOnLoop() {
  gchar* generated = nice_agent_generate_local_sdp(agent.get());
  const std::string sdp = nicetext::LocalSdp(generated, dtls.Fingerprint());
  g_free(generated);
  {
    core::MutexLock lock(candidatesMutex);
    localSdp = sdp;
  }
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::SetupLocalIceOnLoop",
              "Nice-{} local session description ready ({})", Name(),
              nicetext::DescriptionSummary(sdp));
}

void VirtualLinkNice::SetupRemoteICE() {
  if (peerDescriptor->fingerprint.empty()) return;
  loop.RunOnLoop("SetupRemoteICE", [this] { SetupRemoteIceOnLoop(); });
}

void VirtualLinkNice::SetupRemoteIceOnLoop() {
  const std::string remote = peerDescriptor->fingerprint;
  if (remoteSdpDone || remote.empty()) return;
  remoteSdpDone = true;
  const int parsed = nice_agent_parse_remote_sdp(agent.get(), nicetext::ForParsing(remote).c_str());
  if (parsed < 0) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " ParseRemoteSDP: " + std::to_string(parsed));
  }
  std::string fingerprint;
  if (nicetext::PeerFingerprint(remote, fingerprint)) dtls.SetPeerFingerprint(fingerprint);
  // Inside Initialize (controlled side) gathering waits for SetupLocalICE: a candidate found
  // before the local session description exists would leave with an empty one.
  if (gatheringStarted && !nice_agent_gather_candidates(agent.get(), streamId)) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " ParseRemoteSDP: Error gathering candidates!");
  }
}

void VirtualLinkNice::AddRemoteCandidates(const std::string& candidates) {
  Json::Value root;
  std::string errors;
  if (!core::readJson(candidates, root, errors) || !root.isObject()) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " the peer's candidate list is not JSON");
  }
  const Json::Value& list = root["Candidates"];
  if (!list.isArray() || list.empty()) return;
  std::vector<std::string> texts;
  for (const Json::Value& entry : list) {
    const Json::Value& candidate =
        entry.isObject() ? entry["candidate"] : Json::Value::nullSingleton();
    texts.push_back(candidate.isString() ? candidate.asString() : std::string());
  }
  loop.RunOnLoop("AddRemoteCandidates", [this, &texts] {
    GSList* parsed = nullptr;
    for (const std::string& text : texts) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                  "Nice-{} the peer offered a {} candidate", Name(), nicetext::CandidateKind(text));
      NiceCandidate* c =
          nice_agent_parse_remote_candidate_sdp(agent.get(), streamId, ("a=" + text).c_str());
      if (c == nullptr) {
        SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                    "Nice-{} an address the peer offered is unreadable: left out", Name());
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                    "Nice-{} failed to parse a {} candidate of the peer ({} characters)", Name(),
                    nicetext::CandidateKind(text), text.size());
        continue;
      }
      parsed = g_slist_append(parsed, c);
    }
    if (parsed == nullptr) return;
    const int added = nice_agent_set_remote_candidates(agent.get(), streamId, kComponent, parsed);
    g_slist_free_full(parsed, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    if (added <= 0) {
      SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                  "Nice-{} none of the addresses the peer offered could be used", Name());
    }
  });
}

void VirtualLinkNice::RemoteCasCollectionDone() {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::RemoteCasCollectionDone",
              "Nice-{} RemoteCasCollectionDone", Name());
  bool done = false;
  loop.RunOnLoop("RemoteCasCollectionDone",
                 [&] { done = nice_agent_peer_candidate_gathering_done(agent.get(), streamId); });
  if (!done) {
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " nice_agent_peer_candidate_gathering_done failed");
  }
}

void VirtualLinkNice::UseLocalAddressesExceptExcluded() {
  UseLocalAddressesExcept(agent.get(), excludedAddresses);
}

void VirtualLinkNice::OnCandidate(NiceCandidate* candidate) {
  gchar* line = nice_agent_generate_local_candidate_sdp(agent.get(), candidate);
  const std::string text = nicetext::WithoutAttributePrefix(line != nullptr ? line : "");
  g_free(line);
  core::MutexLock lock(candidatesMutex);
  if (IsExcludedCandidate(excludedAddresses, *candidate)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnCandidate",
                "Nice-{} a {} candidate on the service's own tunnel is left out", Name(),
                nicetext::CandidateKind(text));
    return;
  }
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnCandidate",
              "Nice-{} found a {} candidate", Name(), nicetext::CandidateKind(text));
  Json::Value entry;
  entry["candidate"] = text;
  entry["sdpMid"] = 0;
  entry["sdpMLineIndex"] = 0;
  localCandidates["Candidates"].append(entry);
  if (!gatheringDone) {
    Json::Value one;
    one["Candidates"].append(entry);
    const std::string sdp = localSdp;
    SignalLocalCas.emit(Name(), one.toStyledString(), sdp, false);
  }
}

void VirtualLinkNice::OnGatheringDone() {
  core::MutexLock lock(candidatesMutex);
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnGatheringDone",
              "Nice-{} OnGatheringDone", Name());
  gatheringDone = true;
  if (!localCandidates.isMember("Candidates") || localCandidates["Candidates"].empty()) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnGatheringDone",
                "Nice-{} OnGatheringDone no candidates", Name());
    connecting = false;
    up = false;
    SignalLinkDown.emit(Name());
    return;
  }
  const std::string sdp = localSdp;
  SignalLocalCas.emit(Name(), localCandidates.toStyledString(), sdp, true);
}

void VirtualLinkNice::OnStateChange(guint, guint, guint state) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnStateChange",
              "Nice-{} OnStateChange {}", Name(),
              nice_component_state_to_string(static_cast<NiceComponentState>(state)));
  componentState = static_cast<int>(state);
  // Decided before the pair is read again: a kept pair keeps its direct route.
  const bool kept = state == NICE_COMPONENT_STATE_FAILED && KeepPairOnConsentLoss();
  // Ready (again): the agent took a pair, which may be used even if an earlier one was dropped.
  if (state == NICE_COMPONENT_STATE_READY) pairDropped = false;
  RefreshSelectedPair();
  if (state == NICE_COMPONENT_STATE_DISCONNECTED || state == NICE_COMPONENT_STATE_FAILED) {
    if (kept && HasDirectRoute()) return;
    if (consent.Kept()) {
      // The agent no longer names the pair: nothing is left to send on.
      consent.Release();
      RefreshSelectedPair();
    }
    if (up.exchange(false)) {
      connecting = false;
      SignalLinkDown.emit(Name());
    } else if (state == NICE_COMPONENT_STATE_FAILED && connecting && !disconnecting) {
      ChecksFailed();
    } else {
      connecting = false;
    }
    return;
  }
  if (state == NICE_COMPONENT_STATE_CONNECTING && checksSinceMs == 0)
    checksSinceMs = core::steadyMs();
  if (state != NICE_COMPONENT_STATE_READY) return;
  CancelChecksFailed();
  if (consent.Kept()) {
    consent.Release();
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnStateChange",
                "Nice-{} consent regained: the agent uses the pair again", Name());
  }
  StartConsentTimer();
  RaiseSocketBuffers();
  if (controlling) {
    if (!nonceSent) {
      nonceSent = true;
      nonces.Begin(loop.Context());
      return;
    }
  } else if (firstPacketReceived && !nonceSent) {
    nonceSent = true;
    nonces.Begin(loop.Context());
    dtls.Start();
    return;
  }
  if (!up && dtls.GetState() == skiffendtls::DTLSWrapper::Connected) {
    DTLSStateCallback(skiffendtls::DTLSWrapper::Connected);
  }
}

void VirtualLinkNice::ChecksFailed() {
  const int64_t left = checksSinceMs == 0 ? 0 : checksSinceMs + kChecksTimeMs - core::steadyMs();
  if (left <= 0) {
    connecting = false;
    ReportChecksFailed();
    return;
  }
  if (checksFailedSource != nullptr) return;
  checksFailedSource = g_timeout_source_new(static_cast<guint>(left));
  g_source_set_callback(checksFailedSource, &VirtualLinkNice::ChecksFailedThunk, this, nullptr);
  g_source_attach(checksFailedSource, loop.Context());
}

gboolean VirtualLinkNice::ChecksFailedThunk(gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  g_source_unref(link->checksFailedSource);
  link->checksFailedSource = nullptr;
  // Still failed, still not up: the attempt is over.
  if (link->componentState == NICE_COMPONENT_STATE_FAILED && !link->up && !link->disconnecting &&
      link->connecting.exchange(false)) {
    link->ReportChecksFailed();
  }
  return G_SOURCE_REMOVE;
}

void VirtualLinkNice::CancelChecksFailed() { DestroyHeldSource(checksFailedSource); }

void VirtualLinkNice::ReportChecksFailed() {
  // No candidate pair worked before the link ever came up: this attempt is over. Its bundle
  // hears so now (and reports itself down when none of its links is left trying), so that the
  // peer's next packet can ask again instead of waiting for the set-up's deadline.
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::ReportChecksFailed",
              "Nice-{} connectivity checks failed before the link came up", Name());
  SignalLinkDown.emit(Name());
}

void VirtualLinkNice::RaiseSocketBuffers() {
  GSocket* socket = nice_agent_get_selected_socket(agent.get(), streamId, kComponent);
  if (socket == nullptr) return;
  // A burst of a fast TCP flow overruns a buffer of a few hundred datagrams before the loop
  // thread is scheduled again, and every datagram lost there costs the flow a retransmission.
  const struct {
    int option;
    int force;  // beyond net.core.[rw]mem_max; needs CAP_NET_ADMIN
    gint floor;
  } buffers[] = {{SO_SNDBUF, SO_SNDBUFFORCE, kDataSendBuffer},
                 {SO_RCVBUF, SO_RCVBUFFORCE, kDataReceiveBuffer}};
  for (const auto& buffer : buffers) {
    const gint wanted = std::max<gint>(Tunables::SocketBufferSize.Get(), buffer.floor);
    gint size = 0;
    if (!g_socket_get_option(socket, SOL_SOCKET, buffer.option, &size, nullptr) || size >= wanted) {
      continue;
    }
    if (!g_socket_set_option(socket, SOL_SOCKET, buffer.force, wanted, nullptr)) {
      g_socket_set_option(socket, SOL_SOCKET, buffer.option, wanted, nullptr);
    }
  }
  g_object_unref(socket);
}

uint64_t VirtualLinkNice::SocketDrops() {
  // The direct pair's socket, as the senders use it (the agent's own calls stay on the loop
  // thread); a relayed pair's datagrams are the agent's to count.
  core::MutexLock lock(pairMutex);
  if (directRoute.fd < 0) return 0;
  // The kernel's count of datagrams that found the socket's receive buffer full (or failed
  // its checks) since the socket was made.
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof(meminfo);
  if (getsockopt(directRoute.fd, SOL_SOCKET, SO_MEMINFO, meminfo, &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    return 0;
  }
  return meminfo[SK_MEMINFO_DROPS];
}

void VirtualLinkNice::RefreshSelectedPair() {
  const NiceSelectedPair fresh = NiceSelectedPair::Read(agent.get(), streamId, kComponent);
  UdpRoute route;
  const int state = componentState.load();
  // A direct UDP pair is a plain datagram from the pair's socket to the peer's address:
  // senders write it themselves instead of queueing on the agent's lock behind the loop
  // thread's receive work. Relayed pairs need the agent's TURN framing.
  // A pair kept after the agent declared consent lost stays in use as well.
  if (fresh.DirectUdp() && !pairDropped &&
      (state == NICE_COMPONENT_STATE_READY || state == NICE_COMPONENT_STATE_CONNECTED ||
       consent.Kept())) {
    route = fresh.DirectRoute(agent.get(), streamId, kComponent);
  }
  if (peerMoved) {
    // The peer was found at another address of the same pair: its sends stay there while the
    // agent keeps that pair.
    if (route.fd >= 0 && NicePairWatch::SameAddress(route.to, movedFrom)) {
      route.to = movedTo;
      route.length = movedTo.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    } else {
      peerMoved = false;
    }
  }
  {
    core::MutexLock lock(pairMutex);
    selectedPair = fresh;
    directRoute = route;
  }
  // The watch reads no other pair than the one selected now; the update starts it again.
  if (!pairWatch.Watches(route)) pairWatch.Stop();
  ScheduleReceiveModeUpdate();
}

NiceSelectedPair VirtualLinkNice::GetSelectedPair() const {
  core::MutexLock lock(pairMutex);
  return selectedPair;
}

void VirtualLinkNice::OnSelectedPair() {
  RefreshSelectedPair();
  const NiceSelectedPair pair = GetSelectedPair();
  if (pair.valid) {
    const char* type = pair.localType == NICE_CANDIDATE_TYPE_RELAYED
                           ? "relay"
                           : CandidateTypeName(pair.remoteType);
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnSelectedPair",
                "Nice-{} OnSelectedPair {} {} {}", Name(), type, AddressText(pair.localAddress),
                AddressText(pair.remoteAddress));
  } else {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::OnSelectedPair",
                "Nice-{} OnSelectedPair", Name());
  }
}

bool VirtualLinkNice::IsRelayed() const { return GetSelectedPair().Relayed(); }

void VirtualLinkNice::OnGatheringDoneThunk(NiceAgent*, guint, gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnLoop(
      [](VirtualLinkNice& link) { link.OnGatheringDone(); });
}

void VirtualLinkNice::OnStateChangeThunk(NiceAgent*, guint stream, guint component, guint state,
                                         gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnLoop([stream, component, state](VirtualLinkNice& link) {
    link.OnStateChange(stream, component, state);
  });
}

void VirtualLinkNice::OnCandidateThunk(NiceAgent*, NiceCandidate* candidate, gpointer self) {
  auto* link = static_cast<VirtualLinkNice*>(self);
  if (link->loop.OnLoopThread()) {
    link->OnCandidate(candidate);
    return;
  }
  std::shared_ptr<NiceCandidate> copy(nice_candidate_copy(candidate), nice_candidate_free);
  link->OnLoop([copy](VirtualLinkNice& l) { l.OnCandidate(copy.get()); });
}

void VirtualLinkNice::OnSelectedPairThunk(NiceAgent*, guint, guint, gpointer, gpointer,
                                          gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnLoop([](VirtualLinkNice& link) { link.OnSelectedPair(); });
}

}  // namespace skiffen
