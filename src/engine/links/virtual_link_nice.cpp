#include "engine/links/virtual_link_nice.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>

#include "engine/engine_log.h"
#include "engine/links/nice_agent_setup.h"
#include "engine/links/nice_session_text.h"
#include "engine/links/process_limits.h"
#include "engine/tunables.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

constexpr const char* kStreamName = "application";
constexpr const char* kLogDomain = "libnice";
constexpr int kCloseRounds = 1000;
// Socket buffer floor of the selected pair's socket: about 2,000 full-size datagrams.
constexpr gint kDataSocketBuffer = 4 * 1024 * 1024;
constexpr auto kCloseRoundSleep = std::chrono::milliseconds(10);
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

// One handler for the whole process, installed once and never removed: a handler per link
// would be called by GLib after its link was freed when another thread logs meanwhile.
void InstallLogHandler(GLogFunc handler) {
  static const guint id =
      g_log_set_handler(kLogDomain,
                        static_cast<GLogLevelFlags>(G_LOG_FLAG_RECURSION | G_LOG_FLAG_FATAL |
                                                    G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL),
                        handler, nullptr);
  (void)id;
}

}  // namespace

VirtualLinkNice::VirtualLinkNice(std::shared_ptr<VlinkDescriptor> descriptorIn,
                                 std::shared_ptr<PeerDescriptor> peerDescriptorIn)
    : VirtualLink(std::move(descriptorIn), std::move(peerDescriptorIn)),
      loop(Name(), "nice-loop", Tunables::NiceLoopThreads.Get(), Tunables::NiceLinksPerLoop.Get()),
      sender(Name(), bytesSent),
      receivePath(dtls),
      nonces(
          kNonceRepeatMs, [this] { SendNonce(); },
          [this] { return receivePath.PeerRecordSeen() || disconnecting; }),
      directReader(Name()),
      loopDevice(Name()),
      pairWatch(Name(), &VirtualLinkNice::OnPairWatchThunk, this) {
  pairWatch.SetStrangers(&VirtualLinkNice::WantStrangersThunk, &VirtualLinkNice::OnStrangerThunk);
}

VirtualLinkNice::~VirtualLinkNice() {
  Disconnect();
  if (loop.Joinable()) {
    if (loop.OnLoopThread()) {
      // The last owner let go on the loop thread itself: it cannot join itself, so it is
      // left to end on its own with the loop, context and agent it still uses. Nothing of
      // the agent calls into this link any more.
      SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::~VirtualLinkNice",
                  "Nice-{} destroyed on its own loop thread", Name());
      if (agent) g_signal_handlers_disconnect_by_data(agent.get(), this);
      if (loop.Shared()) {
        // The thread goes on for other links: nothing of this link may stay on it, and the
        // agent is freed there once the event that let go of the link has returned.
        ReleaseOnLoop();
        if (NiceAgent* last = agent.release()) {
          GSource* release = g_idle_source_new();
          g_source_set_callback(
              release,
              [](gpointer a) -> gboolean {
                g_object_unref(a);
                return G_SOURCE_REMOVE;
              },
              last, nullptr);
          g_source_attach(release, loop.Context());
          g_source_unref(release);
        }
        loop.ReleaseLoop();
        return;
      }
      (void)agent.release();
      loop.Detach();
      return;
    }
    // Disconnect ran on the loop thread earlier: the loop has been told to end.
    FinishLoop();
  }
}

void VirtualLinkNice::Fail(const std::string& text, bool clearConnecting) {
  if (clearConnecting) connecting = false;
  throw SKIFFEN_EXCEPTION(Name() + text);
}

void VirtualLinkNice::Initialize(bool controllingIn,
                                 const std::vector<std::string>& excludedAddressesIn) {
  VirtualLink::Initialize(controllingIn, excludedAddressesIn);
  InstallLogHandler(&VirtualLinkNice::LogMessageThunk);
  std::string why;
  if (!ProcessLimits::DescriptorsLeft(kLinkDescriptors, why)) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::Initialize",
                "Nice-{} not started: {}", Name(), why);
    Fail(" not started: " + why, true);
  }

  if (!loop.CreateContext()) Fail(" Failed to initialize GMainContext", true);
  if (!loop.CreateLoop()) Fail(" Failed to initialize GMainLoop", true);
  // The agent checks consent itself only when told to, or when no ping could: its checks cost
  // each idle link several wake-ups every few seconds (through a relay, a request, its answer
  // and the agent's retransmission ticks each way), and the pings inside the session prove
  // more: that the peer's session, not only its agent, still receives. A relayed pair pings
  // through the agent's TURN framing, whose sends also renew the relay's permission for the
  // peer, so an idle relay-only link needs no checks of the agent to keep its relay open.
  agentConsent = Tunables::NiceConsentChecks.Get() != 0 || PingPacing().busyMs == 0;
  const int consentOption = agentConsent ? NICE_AGENT_OPTION_CONSENT_FRESHNESS : 0;
  agent.reset(nice_agent_new_full(
      loop.Context(), NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION |
                                   NICE_AGENT_OPTION_ICE_TRICKLE | consentOption)));
  if (!agent) Fail(" Failed to initialize nice agent", true);

  dtls.SetEncryptedCallback(
      [this](const void* data, size_t length) { EncryptedCallback(data, length); });
  dtls.SetDecryptedCallback(
      [this](std::unique_ptr<TapFrame> frame) { OnDecrypted(std::move(frame)); });
  dtls.SetStateCallback([this](skiffendtls::DTLSWrapper::DTLSState s) { DTLSStateCallback(s); });
  // The first data after the pings slowed down brings them back to their busy pace at once.
  dtls.Traffic().SetOnData([this] { loop.Post([this] { OnDataAfterQuiet(); }); });
  dtls.isServer = controlling;

  loop.Start();
  // From here on the agent is used on its loop thread only.
  loop.RunOnLoop("Initialize", [this] { ConfigureAgent(); });
}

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
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::SetupLocalIceOnLoop",
              "Nice-{} SDP\n{}", Name(), nicetext::MaskCredentials(sdp));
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
    throw SKIFFEN_EXCEPTION_NOERR(Name() + " AddRemoteCandidates json parse error");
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
      SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                  "Nice-{} AddRemoteCandidates {}", Name(), text);
      NiceCandidate* c =
          nice_agent_parse_remote_candidate_sdp(agent.get(), streamId, ("a=" + text).c_str());
      if (c == nullptr) {
        SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                    "Nice-{} failed to parse remote candidate {}", Name(), text);
        continue;
      }
      parsed = g_slist_append(parsed, c);
    }
    if (parsed == nullptr) return;
    const int added = nice_agent_set_remote_candidates(agent.get(), streamId, kComponent, parsed);
    g_slist_free_full(parsed, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    if (added <= 0) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::AddRemoteCandidates",
                  "Nice-{} failed to set remote candidate", Name());
    }
  });
}

void VirtualLinkNice::RemoteCasCollectionDone() {
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::RemoteCasCollectionDone",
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
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnCandidate",
                "Nice-{} OnCandidate collected from orvane interface {}", Name(), text);
    return;
  }
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnCandidate",
              "Nice-{} OnCandidate {}", Name(), text);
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
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnGatheringDone",
              "Nice-{} OnGatheringDone", Name());
  gatheringDone = true;
  if (!localCandidates.isMember("Candidates") || localCandidates["Candidates"].empty()) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnGatheringDone",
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
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnStateChange",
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
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnStateChange",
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
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::ReportChecksFailed",
              "skiffen::VirtualLinkNice::OnStateChange",
              "Nice-{} connectivity checks failed before the link came up", Name());
  SignalLinkDown.emit(Name());
}

void VirtualLinkNice::RaiseSocketBuffers() {
  GSocket* socket = nice_agent_get_selected_socket(agent.get(), streamId, kComponent);
  if (socket == nullptr) return;
  // A burst of a fast TCP flow overruns a buffer of a few hundred datagrams before the loop
  // thread is scheduled again, and every datagram lost there costs the flow a retransmission.
  const gint wanted = std::max<gint>(Tunables::SocketBufferSize.Get(), kDataSocketBuffer);
  const struct {
    int option;
    int force;  // beyond net.core.[rw]mem_max; needs CAP_NET_ADMIN
  } buffers[] = {{SO_SNDBUF, SO_SNDBUFFORCE}, {SO_RCVBUF, SO_RCVBUFFORCE}};
  for (const auto& buffer : buffers) {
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

void VirtualLinkNice::OnReceive(const char* data, guint length) {
  const uint64_t received = bytesReceived.fetch_add(length, std::memory_order_relaxed) + length;
  if (relayedPair) consent.Heard(received);
  // The peer is heard where the link expects it.
  if (seeking || seekStoppedReader) PeerFound();
  if (firstPacketReceived) {
    receivePath.Receive(data, length);
    if (receiveIdle && LoopDatagramsBusy()) {
      // Traffic again: the receive thread takes the pair back.
      receiveIdle = false;
      ScheduleReceiveModeUpdate();
    }
    return;
  }
  firstPacketReceived = true;
  if (!controlling && componentState == NICE_COMPONENT_STATE_READY && !nonceSent) {
    nonceSent = true;
    nonces.Begin(loop.Context());
  }
  if (nonceSent) dtls.Start();
  receivePath.ReceiveFirst(data, length);
  ScheduleReceiveModeUpdate();
}

void VirtualLinkNice::SendNonce() { EncryptedCallback(nonce, kNonceSize); }

void VirtualLinkNice::EncryptedCallback(const void* data, size_t length) {
  if (SendsToProbe(data, length)) return;
  bool direct;
  {
    core::MutexLock lock(pairMutex);
    direct = directRoute.fd >= 0;
  }
  if (direct) {
    const bool batching = JoinSendBatch();
    core::MutexLock lock(sendMutex);
    if (batching) {
      // Held until the batch ends (or the hold is full): one system call for many.
      if (sender.Hold(data, length)) SendHeld();
      return;
    }
    // Whatever an ending batch still holds leaves first: the order stays.
    if (sender.HasHeld()) SendHeld();
    UdpRoute route;
    {
      core::MutexLock pairLock(pairMutex);
      route = directRoute;
    }
    if (route.fd >= 0) {
      sender.SendOne(route, data, length);
      return;
    }
  }
  NiceAgent* a = agent.get();
  const gint sent = a == nullptr
                        ? -1
                        : nice_agent_send(a, streamId, kComponent, static_cast<guint>(length),
                                          static_cast<const gchar*>(data));
  if (sent > 0) {
    bytesSent.fetch_add(length, std::memory_order_relaxed);
  } else {
    const uint64_t failures = sender.CountFailure();
    if (LogPacketFailure(failures)) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::EncryptedCallback",
                  "Nice-{} nice_agent_send error {} {} ({} failed sends so far)", Name(), sent,
                  length, failures);
    }
  }
}

void VirtualLinkNice::FlushSendBatch() {
  core::MutexLock lock(sendMutex);
  if (sender.HasHeld()) SendHeld();
}

void VirtualLinkNice::SendHeld() {
  UdpRoute route;
  {
    core::MutexLock lock(pairMutex);
    route = directRoute;
  }
  sender.SendHeld(route);
}

void VirtualLinkNice::DTLSStateCallback(skiffendtls::DTLSWrapper::DTLSState state) {
  SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::DTLSStateCallback",
              "Nice-{} DTLSStateCallback {}", Name(), skiffendtls::DTLSWrapper::StateName(state));
  if (state == skiffendtls::DTLSWrapper::Disconnected ||
      state == skiffendtls::DTLSWrapper::Failed) {
    connecting = false;
    if (up.exchange(false)) {
      // The channel ended while up (the peer's close notify, an alert): a pair kept after the
      // agent gave up on consent has nothing more to carry, and the loop lets it go. Without
      // the agent's checks nothing else would end the pair: it goes as well.
      OnLoop([](VirtualLinkNice& link) {
        // A link that is down reads no device.
        link.ScheduleReceiveModeUpdate();
        if (!link.agentConsent) link.pairDropped = true;
        if (!link.consent.Kept() && !link.pairDropped) return;
        link.consent.Release();
        link.RefreshSelectedPair();
      });
      SignalLinkDown.emit(Name());
    }
    return;
  }
  if (state != skiffendtls::DTLSWrapper::Connected) return;
  if (!up) {
    consent.Start();
    // A link that reads on its loop may read the device from now on.
    OnLoop([](VirtualLinkNice& link) { link.ScheduleReceiveModeUpdate(); });
  }
  up = true;
  connecting = false;
  std::string address;
  bool direct = false;
  // The pair as the loop thread last saw it: ICE is ready before the channel can connect.
  const NiceSelectedPair pair = GetSelectedPair();
  if (pair.valid) {
    if (pair.localType == NICE_CANDIDATE_TYPE_RELAYED) {
      address = AddressText(pair.localAddress);
    } else {
      address = AddressText(pair.remoteAddress);
      direct = true;
      if (pair.localType == NICE_CANDIDATE_TYPE_HOST) {
        sockaddr_storage mine{}, theirs{};
        nice_address_copy_to_sockaddr(&pair.localAddress, reinterpret_cast<sockaddr*>(&mine));
        nice_address_copy_to_sockaddr(&pair.remoteAddress, reinterpret_cast<sockaddr*>(&theirs));
        sameVlan = SameSubnet(*reinterpret_cast<const sockaddr*>(&mine),
                              *reinterpret_cast<const sockaddr*>(&theirs));
      }
    }
  }
  SignalLinkUp.emit(Name(), direct, address);
}

void VirtualLinkNice::OnDecrypted(std::unique_ptr<TapFrame> frame) {
  if (!judgingStranger) peerRecords.fetch_add(1, std::memory_order_relaxed);
  switch (ConsentKeeper::Classify(frame->ioBuffer, frame->bytesToTransfer, controlling)) {
    case ConsentKeeper::Record::Pong:
      pongs.fetch_add(1, std::memory_order_relaxed);
      if (judgingStranger) strangerPong = true;
      consent.Proof();
      OnIdlePong();
      return;
    case ConsentKeeper::Record::PeerPing:
      // The peer's ping goes back unchanged. No lock is held while the channel calls here.
      if (up) dtls.Encrypt(frame->ioBuffer, 1);
      OnIdlePeerPing();
      return;
    case ConsentKeeper::Record::NotPing:
      dtls.Traffic().Note(frame->ioBuffer, frame->bytesToTransfer);
      break;
  }
  if (frameReceivedCallback) frameReceivedCallback(std::move(frame), *this);
}

void VirtualLinkNice::OnSelectedPair() {
  RefreshSelectedPair();
  const NiceSelectedPair pair = GetSelectedPair();
  if (pair.valid) {
    const char* type = pair.localType == NICE_CANDIDATE_TYPE_RELAYED
                           ? "relay"
                           : CandidateTypeName(pair.remoteType);
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnSelectedPair",
                "Nice-{} OnSelectedPair {} {} {}", Name(), type, AddressText(pair.localAddress),
                AddressText(pair.remoteAddress));
  } else {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::OnSelectedPair",
                "Nice-{} OnSelectedPair", Name());
  }
}

bool VirtualLinkNice::IsRelayed() const { return GetSelectedPair().Relayed(); }

void VirtualLinkNice::LogMessage(const std::string& name, GLogLevelFlags level,
                                 const gchar* message) {
  if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::LogMessage", "Nice-{} error: {}",
                name, message);
  } else if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::VirtualLinkNice::LogMessage", "Nice-{} warning: {}",
                name, message);
  } else if (level & G_LOG_LEVEL_INFO) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::VirtualLinkNice::LogMessage", "Nice-{} info: {}",
                name, message);
  }
}

bool VirtualLinkNice::SetPmtu(bool enable) {
  bool ok = false;
  try {
    loop.RunOnLoop("SetPmtu", [&] { ok = SetPmtuOnLoop(enable); });
  } catch (const SysException& e) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::SetPmtu", "{}", e.what());
    return false;
  }
  return ok;
}

bool VirtualLinkNice::SetPmtuOnLoop(bool enable) {
  return SetPathMtuProbing(agent.get(), streamId, kComponent, enable, Name());
}

void VirtualLinkNice::GetStats(Json::Value& out) {
  VirtualLink::GetStats(out);
  out["NiceState"] =
      nice_component_state_to_string(static_cast<NiceComponentState>(componentState.load()));
  const NiceSelectedPair pair = GetSelectedPair();
  if (pair.valid) {
    const bool relayed = pair.localType == NICE_CANDIDATE_TYPE_RELAYED;
    out["ip"] = AddressText(relayed ? pair.localAddress : pair.remoteAddress);
    out["candidateType"] = CandidateTypeName(relayed ? pair.localType : pair.remoteType);
    out["protocol"] = TransportName(relayed ? pair.localTransport : pair.remoteTransport);
  }
  if (consent.Kept()) out["consentKept"] = true;
}

void VirtualLinkNice::Disconnect() {
  if (disconnecting.exchange(true)) return;
  // The channel first: once it is stopped (its decrypt thread joined, no encryption running
  // or to come) the loop thread is the agent's only user, and its sockets may close.
  dtls.Stop(up.exchange(false));
  if (loop.IsOpen()) {
    try {
      StopAgent();
    } catch (const std::exception& e) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::VirtualLinkNice::Disconnect",
                  "VirtualLinkNice::Disconnect exception: {}", e.what());
    }
  }
  StopLoop();
}

void VirtualLinkNice::StopAgent() {
  if (!loop.OnLoopThread()) {
    // Free relay allocations on the TURN servers while the stream's sockets still read the
    // answers; the loop thread runs the close, this thread waits for its end.
    loop.RunOnLoop("Disconnect", [this] {
      // The loop reads the sockets again: the relays' answers to the close come there.
      CancelReceiveModeUpdate();
      CancelChecksFailed();
      StopDirectReceive();
      pairWatch.Stop();
      loopDevice.Stop();
      // The wait's state outlives this link: a close that ends after the wait gave up (and the
      // link went) finds it still there, on a loop that may go on for other links.
      nice_agent_close_async(agent.get(), &VirtualLinkNice::CloseDoneThunk,
                             new std::shared_ptr<CloseWait>(closeWait));
    });
    core::UniqueLock lock(closeWait->mutex);
    closeWait->cv.wait_for(lock.native(), kCloseRounds * kCloseRoundSleep, [this] {
      closeWait->mutex.AssertHeld();
      return closeWait->done;
    });
  }
  loop.RunOnLoop("Disconnect", [this] {
    CancelReceiveModeUpdate();
    CancelChecksFailed();
    StopDirectReceive();
    pairWatch.Stop();
    loopDevice.Stop();
    nonces.Stop();
    StopConsentTimer();
    StopQuietWatch();
    EndPortProbe();
    {
      // A sender holding sendMutex finishes first; after this none uses the socket.
      core::MutexLock sendLock(sendMutex);
      sender.Clear();
      core::MutexLock lock(pairMutex);
      directRoute = UdpRoute();
    }
    if (streamId != 0 && streamId != static_cast<guint>(-1)) {
      nice_agent_remove_stream(agent.get(), streamId);
    }
    g_signal_handlers_disconnect_by_data(agent.get(), this);
  });
}

void VirtualLinkNice::CloseDoneThunk(GObject*, GAsyncResult*, gpointer data) {
  auto* wait = static_cast<std::shared_ptr<CloseWait>*>(data);
  {
    core::MutexLock lock((*wait)->mutex);
    (*wait)->done = true;
  }
  (*wait)->cv.notify_all();
  delete wait;
}

void VirtualLinkNice::StopLoop() {
  loop.Quit();
  if (!loop.Joinable()) {
    ReleaseAfterLoop();
    return;
  }
  if (loop.OnLoopThread()) {
    // A slot running on the loop thread let go of the link: the loop ends when that slot
    // returns, and the destructor finishes the rest.
    const std::system_error e(std::make_error_code(std::errc::resource_deadlock_would_occur));
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::VirtualLinkNice::StopLoop",
                "VirtualLinkNice::Disconnect exception: {}", e.what());
    return;
  }
  FinishLoop();
}

void VirtualLinkNice::FinishLoop() {
  if (loop.Shared()) {
    // The thread goes on for other links: what is left of this link is released there.
    loop.RunFinal([this] {
      ReleaseOnLoop();
      agent.reset();
    });
    loop.ReleaseLoop();
    return;
  }
  loop.Join();
  ReleaseAfterLoop();
}

void VirtualLinkNice::ReleaseOnLoop() {
  loop.CancelPending();
  nonces.Stop();
  StopConsentTimer();
  StopQuietWatch();
  EndPortProbe();
  CancelReceiveModeUpdate();
  CancelChecksFailed();
  if (directReader.Running()) {
    directReader.Stop();
    directReader.Release();
    directReceiving = false;
  }
  pairWatch.Stop();
  loopDevice.Stop();
  if (agent) g_signal_handlers_disconnect_by_data(agent.get(), this);
}

void VirtualLinkNice::ReleaseAfterLoop() {
  // Only when the loop thread ended without the stop's work does this find a receive thread
  // still running. The loop thread has ended: this thread is the agent's only user now.
  ReleaseOnLoop();
  agent.reset();
  loop.ReleaseLoop();
}

// The agent emits its events on the thread that made them happen: the loop, or the receive
// thread when a datagram it read did (a connectivity check that selects another pair). Events
// from there are handed to the loop, where all the link's agent events run; one that finds
// the link gone by then is dropped.
void VirtualLinkNice::OnLoop(std::function<void(VirtualLinkNice&)> event) {
  if (loop.OnLoopThread()) {
    event(*this);
    return;
  }
  std::weak_ptr<VirtualLink> weak = weak_from_this();
  loop.Post([weak, event = std::move(event)] {
    if (const std::shared_ptr<VirtualLink> link = weak.lock()) {
      event(static_cast<VirtualLinkNice&>(*link));
    }
  });
}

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

void VirtualLinkNice::OnReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data,
                                     gpointer self) {
  static_cast<VirtualLinkNice*>(self)->OnReceive(data, length);
}

void VirtualLinkNice::LogMessageThunk(const gchar*, GLogLevelFlags level, const gchar* message,
                                      gpointer) {
  LogMessage(NiceLoop::ThreadName(), level, message);
}

}  // namespace skiffen
