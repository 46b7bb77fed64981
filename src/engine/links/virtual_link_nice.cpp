// VirtualLinkNice, its life: the agent and its loop made, the link's stop (the channel, the
// agent's close with its relays, the loop and the threads of the pair), the agent's events
// handed to the loop, its statistics and the library's log.
#include "engine/links/virtual_link_nice.h"

#include <chrono>
#include <system_error>

#include "engine/engine_log.h"
#include "engine/links/nice_agent_setup.h"
#include "engine/links/process_limits.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

constexpr const char* kLogDomain = "libnice";
constexpr int kCloseRounds = 1000;
constexpr auto kCloseRoundSleep = std::chrono::milliseconds(10);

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

void VirtualLinkNice::LogMessage(const std::string& name, GLogLevelFlags level,
                                 const gchar* message) {
  // The library's own texts tell its insides: only a failure of the library itself (a broken
  // assertion) is said above debug.
  if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::VirtualLinkNice::LogMessage",
                "Nice-{}: the ICE library failed: {}", name, message);
  } else if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::LogMessage", "Nice-{} warning: {}",
                name, message);
  } else if (level & G_LOG_LEVEL_INFO) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::LogMessage", "Nice-{} info: {}",
                name, message);
  }
}

bool VirtualLinkNice::SetPmtu(bool enable) {
  bool ok = false;
  try {
    loop.RunOnLoop("SetPmtu", [&] { ok = SetPmtuOnLoop(enable); });
  } catch (const SysException& e) {
    // Mostly a link stopped meanwhile (its peer went away): the caller decides how much that
    // matters; the reason at information, the place of the throw at debug.
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::SetPmtu",
                "{}: path MTU probing not switched {}: {}", Name(), enable ? "on" : "off",
                e.reason());
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::SetPmtu", "{}", OneLineText(e));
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
  if (const uint64_t drops = SocketDrops()) out["socketDrops"] = Json::UInt64(drops);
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
                  "{}: the link's relays and sockets were not closed in order: {}", Name(),
                  ReasonText(e));
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::Disconnect",
                  "VirtualLinkNice::Disconnect exception: {}", OneLineText(e));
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
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::VirtualLinkNice::StopLoop",
                "VirtualLinkNice::Disconnect exception: {}", ReasonText(e));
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

void VirtualLinkNice::LogMessageThunk(const gchar*, GLogLevelFlags level, const gchar* message,
                                      gpointer) {
  LogMessage(NiceLoop::ThreadName(), level, message);
}

}  // namespace skiffen
