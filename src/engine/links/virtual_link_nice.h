// skiffen::VirtualLinkNice: the virtual link that reaches the peer with ICE over UDP through a
// libnice agent running on the link's own GLib main context and thread, with DTLS on top.
#pragma once

#include <glib.h>
#include <nice/agent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/links/consent_keeper.h"
#include "engine/links/nice_agent_setup.h"
#include "engine/links/nice_device_watch.h"
#include "engine/links/nice_direct_reader.h"
#include "engine/links/nice_loop.h"
#include "engine/links/nice_pair_watch.h"
#include "engine/links/nice_receive_path.h"
#include "engine/links/nice_selected_pair.h"
#include "engine/links/nonce_exchange.h"
#include "engine/links/receive_idle_watch.h"
#include "engine/links/udp_batch_sender.h"
#include "engine/links/virtual_link.h"
#include "runtime/owned.h"

namespace skiffen {

// Threads: every agent call except nice_agent_send runs on the loop thread (callers on other
// threads hand it over and wait), so no agent socket is opened, closed or read by two threads
// at once. nice_agent_send is thread-safe in libnice and runs on the sending threads; the
// channel is stopped before the sockets go, so no sender is left when they close. While the
// selected pair is a direct UDP pair, the agent reads the component's sockets on the receive
// thread instead (its own context, given to the agent with nice_agent_attach_recv): the loop
// thread starts it and joins it before the sockets go back to the loop or close. The frame
// and link callbacks may run on it, and like the channel's thread it must not be where the
// last owner lets go of the link.
// Lock order: candidatesMutex, then pairMutex; sendMutex, then pairMutex; the loop's own lock
// and closeMutex are never held with another lock and never while foreign code runs.
class VirtualLinkNice : public VirtualLink {
 public:
  // Until the first DTLS record of the peer arrives, the nonce is sent again this often, so
  // that one lost datagram cannot leave the link connecting for ever.
  static constexpr unsigned kNonceRepeatMs = 500;
  // A ping to a sender whose record authenticated leaves at most this often, and its answer
  // moves the pair only within kStrangerProbeWindowMs of it.
  static constexpr int64_t kStrangerProbeEveryMs = 100;
  static constexpr int64_t kStrangerProbeWindowMs = 2000;
  // Descriptors a link opens at most with one network interface: its loop's and its receive
  // thread's wake-up descriptors, and a socket per local address and family with room.
  static constexpr size_t kLinkDescriptors = 8;
  // A busy pair that heard nothing from the peer for at least this long, as seen at its ticks,
  // asks the peer's host whether the pair's port is still open (ConsentRefusedProofMilli).
  static constexpr std::chrono::milliseconds kPortProbeQuiet{250};
  // The first probe leaves this long after the ping (a running peer's answer is in by then on
  // most paths), the next ones this often.
  static constexpr uint32_t kPortProbeFirstMs = 100;
  static constexpr uint32_t kPortProbeEveryMs = 25;
  VirtualLinkNice(std::shared_ptr<VlinkDescriptor> descriptor,
                  std::shared_ptr<PeerDescriptor> peerDescriptor);
  ~VirtualLinkNice() override;

  void Initialize(bool controlling, const std::vector<std::string>& excludedAddresses) override;
  void Disconnect() override;
  void SetupLocalICE() override;
  void SetupRemoteICE() override;
  void RemoteCasCollectionDone() override;
  // Waits for the loop thread: never call it holding a lock that the link's slots take.
  bool SetPmtu(bool enable) override;
  bool SupportsPmtu() override { return true; }
  // Calls `apply` (index, enable) for each of `count` sockets, and answers whether every one
  // took the setting. Switching on is all or nothing: when one refuses, those that took it
  // are switched off again. Switching off goes on past a refusal.
  static bool SwitchEverySocket(size_t count, bool enable,
                                const std::function<bool(size_t, bool)>& apply) {
    return skiffen::SwitchEverySocket(count, enable, apply);
  }
  void GetStats(Json::Value& out) override;
  void AddRemoteCandidates(const std::string& candidates) override;
  bool IsWritable() override { return true; }

  // Datagrams from the peer that were dropped as repeated nonces.
  uint64_t RepeatedNonces() const { return receivePath.RepeatedNonces(); }
  // Whether the selected pair goes through a relay; false without a pair.
  bool IsRelayed() const;
  // Datagrams that left in segmentation-offload sends; whether the kernel refused such a
  // send on this link (it then sends one datagram per message).
  uint64_t SegmentedDatagrams() const { return sender.SegmentedDatagrams(); }
  bool SegmentationRefused() const { return sender.SegmentationRefused(); }
  // Datagrams of the selected direct pair that the kernel did not take (buffer full, error).
  uint64_t SendDrops() const { return sender.SendDrops(); }
  // Whether the link's own receive thread reads the selected direct pair (engine tunable
  // DirectReceive), and the datagrams it has handed on so far.
  bool DirectReceiving() const { return directReceiving.load(); }
  uint64_t DirectlyReceived() const { return directlyReceived.load(std::memory_order_relaxed); }
  // The receive path's reads: those that held several datagrams (receive offload), and the
  // STUN messages and faults met in them.
  const NiceReceivePath& ReceivePath() const { return receivePath; }
  // Datagrams of the direct pair that the loop read itself (tunable LoopReadsPair), and the
  // times it left the head of the socket to the agent.
  uint64_t LoopPairTaken() const { return pairWatch.Taken(); }
  uint64_t LoopPairLeft() const { return pairWatch.LeftToAgent(); }
  // Times the link moved its direct pair's sends to a new address of the peer (a NAT before
  // the peer mapped its flow anew), and records of other senders it judged so far.
  uint64_t PeerMoves() const { return peerMoves.load(std::memory_order_relaxed); }
  // Times the link started looking for its peer because it heard nothing from it.
  uint64_t PeerSeeks() const { return peerSeeks.load(std::memory_order_relaxed); }
  uint64_t StrangersJudged() const { return pairWatch.StrangersTaken(); }
  // Up, and the peer heard within the last `ms` (as seen at the link's ticks; a relayed pair
  // at each datagram).
  bool HeardWithin(int64_t ms) const override;
  int64_t SinceHeardMs() const override;
  // Whether the link keeps its direct pair on the peer's answers to its pings after the agent
  // declared consent lost; the periods in which it did so far; the answers received so far.
  bool ConsentKept() const { return consent.Kept(); }
  uint64_t ConsentKeptPeriods() const { return consent.KeptPeriods(); }
  uint64_t Pongs() const { return pongs.load(std::memory_order_relaxed); }
  // Whether the link pings at its idle pace (tunable ConsentIdlePingMilli) now.
  bool PingsIdle() const { return consent.Idle(); }
  // How often the ping timer has fired so far: each time the loop woke for it, unless another
  // event of the loop fell due at the same moment.
  uint64_t PingTimerRuns() const { return pingTimerRuns.load(std::memory_order_relaxed); }

 private:
  // The stream's one component, the only one the link opens.
  static constexpr guint kComponent = 1;
  [[noreturn]] void Fail(const std::string& text, bool clearConnecting);
  void ConfigureAgent();
  void ConfigureServers();
  void SetupLocalIceOnLoop();
  void SetupRemoteIceOnLoop();
  bool SetPmtuOnLoop(bool enable);

  // Ends the loop and, unless called on the loop thread, joins it and frees the agent.
  void StopLoop();
  // On the loop thread: closes the agent (TURN allocations freed) and removes its stream.
  void StopAgent();
  void ReleaseAfterLoop();
  // Not on the loop thread: ends the link's part of the loop (its own thread joined, or its
  // work on a shared thread run or cancelled) and frees the agent.
  void FinishLoop();
  // On the loop thread: stops every source of this link on the loop (a shared loop goes on
  // without it) and disconnects the agent's signals.
  void ReleaseOnLoop();
  static void CloseDoneThunk(GObject*, GAsyncResult*, gpointer self);

  // Agent events, all on the loop thread.
  static void OnGatheringDoneThunk(NiceAgent*, guint, gpointer self);
  static void OnStateChangeThunk(NiceAgent*, guint stream, guint component, guint state,
                                 gpointer self);
  static void OnCandidateThunk(NiceAgent*, NiceCandidate* candidate, gpointer self);
  static void OnSelectedPairThunk(NiceAgent*, guint, guint, gpointer, gpointer, gpointer self);
  static void OnReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self);
  static void LogMessageThunk(const gchar* domain, GLogLevelFlags level, const gchar* message,
                              gpointer);

  // Runs an agent event on the loop thread: at once there, else handed over.
  void OnLoop(std::function<void(VirtualLinkNice&)> event);
  void OnGatheringDone();
  void OnStateChange(guint stream, guint component, guint state);
  void OnCandidate(NiceCandidate* candidate);
  void OnSelectedPair();
  void OnReceive(const char* data, guint length);
  // A datagram of the receive thread (the peer's first one has come before).
  void OnDirectReceive(const char* data, uint32_t length);
  static void OnDirectReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data,
                                   gpointer self);
  void EncryptedCallback(const void* data, size_t length);
  void DTLSStateCallback(skiffendtls::DTLSWrapper::DTLSState state);
  // A decrypted frame: pings and pongs end here, the rest goes to frameReceivedCallback.
  void OnDecrypted(std::unique_ptr<TapFrame> frame);
  // On the loop thread: the pings of a direct pair, and the end of a kept pair whose peer
  // stopped answering.
  // The timer ticks at the pace that the consent keeper chooses (tunables ConsentPingMilli,
  // ConsentIdlePingMilli, ConsentIdleAfterMilli); each tick sets the next one.
  static ConsentKeeper::Pacing PingPacing();
  void StartConsentTimer();
  void ArmConsentTimer(uint32_t ms);
  // `ms`, or less on a pair judged by the short window (a relayed one, or any while the agent
  // does not check consent) that carries data: the moment its short window would run out, so
  // that a path that lost the pair is noticed then and not up to a tick later.
  uint32_t UntilShortWindowEnds(uint32_t ms) const;
  void StopConsentTimer();
  static gboolean ConsentTickThunk(gpointer self);
  void OnConsentTick();
  // On the loop thread: data came while the pings were slow; the next tick runs now.
  void OnDataAfterQuiet();
  // On whichever thread decrypts: the pong of an idle ping ends its answer check at once, and
  // the peer's ping brings an idle link's own next ping forward to go with the echo (only on
  // the loop thread, which owns the timer: elsewhere the timer runs as it was set).
  void OnIdlePong();
  void OnIdlePeerPing();
  // On the loop thread, with each tick and each look of the quiet watch: ends the receive
  // thread of a pair that has carried fewer datagrams than the rate that starts it
  // (DirectReceiveBusyDatagrams per busy ping interval) for tunable DirectReceiveIdleMilli.
  void CheckReceiveIdle();
  // On the loop thread, for each datagram it reads while the pair is idle: whether the pair
  // carried DirectReceiveBusyDatagrams datagrams within one busy ping interval.
  bool LoopDatagramsBusy();
  // On the loop thread, at each tick of a direct pair (tunable ConsentRefusedProofMilli):
  // whether the peer's host said that the pair's port is closed and nothing came from the peer
  // for the window since the link pinged it (the link then goes down). A pair that carries
  // data and heard nothing since a look kPortProbeQuiet ago pings the peer and, until the peer
  // is heard, sends an empty datagram kPortProbeFirstMs later and then every kPortProbeEveryMs
  // from a socket connected to the
  // peer's address, whose host answers "port unreachable" (ECONNREFUSED) when nothing listens
  // there any more.
  bool PeerPortClosed(uint64_t received, bool relayed);
  void StartPortProbe(uint64_t received);
  void EndPortProbe();
  static gboolean PortProbeThunk(gint fd, GIOCondition condition, gpointer self);
  static gboolean PortProbeTimerThunk(gpointer self);
  void OnPortProbeAnswer(bool refused);
  // On the loop thread, when the agent reports the component failed while the link is up:
  // whether the direct pair stays in use on the strength of the pongs.
  bool KeepPairOnConsentLoss();
  bool HasDirectRoute() const;
  // Pings the peer inside the session (the peer echoes it).
  void SendPing();
  static void LogMessage(const std::string& name, GLogLevelFlags level, const gchar* message);

  void FlushSendBatch() override;
  // Sends the held datagrams to the direct route; sendMutex is held.
  void SendHeld() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMutex);
  void SendNonce();
  // The checks failed on a link that never came up: tells the bundle the attempt is over, once
  // the attempt's checks have had their time (the agent takes up a peer that starts its checks
  // late, after its own pairs failed on the peer's early errors).
  void ChecksFailed();
  void ReportChecksFailed();
  static gboolean ChecksFailedThunk(gpointer self);
  void CancelChecksFailed();
  void RaiseSocketBuffers();
  // Datagrams the kernel dropped at the direct pair's socket (its receive buffer full); 0
  // without a direct pair. Any thread.
  uint64_t SocketDrops() ABSL_LOCKS_EXCLUDED(pairMutex);
  void RefreshSelectedPair();
  // On the loop thread: has UpdateReceiveMode run from the loop soon (not from inside an
  // agent signal or receive callback, which must not change the agent's receive set-up).
  void ScheduleReceiveModeUpdate();
  void CancelReceiveModeUpdate();
  static gboolean ReceiveModeThunk(gpointer self);
  // On the loop thread: the receive thread reads a direct UDP pair once the peer's first
  // datagram is in; any other pair, state or a stopping link is read by the loop.
  void UpdateReceiveMode();
  void UpdateReceiveThread();
  // On the loop thread: while the loop reads the pair of a link that is up, the loop thread
  // also reads the tunnel's device when no other thread does (tunable LoopReadsDevice).
  void UpdateLoopDeviceReading();
  void StopDirectReceive();
  // On the loop thread: while the loop reads a direct pair, it reads the peer's records from
  // the pair's socket itself (tunable LoopReadsPair); stopped before anyone else reads it.
  void UpdatePairWatch();
  static void OnPairWatchThunk(void* self, const char* data, uint32_t length);
  // A NAT before the peer that lost its mapping sends the peer's datagrams from a new port,
  // and the link's own go to the dead one. While the link looks for its peer (it heard
  // nothing from the pair's address for kPortProbeQuiet), the loop's watch hands it the
  // application-data records of other senders: one that authenticates under the session and
  // passes the replay check makes the link ping that sender's address (a peer-reflexive
  // candidate), and the peer's answer from there, authenticated too, moves the pair's sends
  // to it. A forged or replayed record, or a sender that cannot answer inside the session,
  // moves nothing; at most one ping per kStrangerProbeEveryMs leaves for a sender.
  static bool WantStrangersThunk(void* self);
  static void OnStrangerThunk(void* self, const char* data, uint32_t length,
                              const sockaddr_storage& from);
  void OnStranger(const char* data, uint32_t length, const sockaddr_storage& from);
  void SendStrangerProbe(const sockaddr_storage& to);
  // Inside SendStrangerProbe's sealing on this thread: sends the record to the pinged sender
  // and answers true.
  bool SendsToProbe(const void* data, size_t length);
  void MovePeer(const sockaddr_storage& to);
  // The link heard nothing from the pair's address lately: it pings the peer and looks for it
  // elsewhere (the loop reads the pair, so that other senders' records reach the watch).
  // Seeking ends the receive thread's reading, so it is only for a peer that sends nothing
  // the session opens: under a flood the answers to the pings may be dropped in front of the
  // decryption while the peer's data still arrives.
  void SeekPeer();
  // The peer is heard again (or found elsewhere): the search ends, and a receive thread that it
  // ended starts again.
  void PeerFound();
  // While a direct pair is up and not idle: a look every kPortProbeQuiet whether anything
  // came from the peer since the last one; after a quiet look the link pings the peer, and a
  // ping unanswered for kPortProbeQuiet makes it look for the peer (SeekPeer).
  void UpdateQuietWatch();
  void StartQuietWatch();
  void StopQuietWatch();
  static gboolean QuietWatchThunk(gpointer self);
  // The loop reads the pair's sockets again (after the receive thread ended or never started).
  void ReadOnLoop();
  NiceSelectedPair GetSelectedPair() const;
  // On the loop thread, before gathering.
  void UseLocalAddressesExceptExcluded();

  core::Owned<NiceAgent, g_object_unref> agent;
  NiceLoop loop;
  guint streamId = static_cast<guint>(-1);
  std::atomic<int> componentState{NICE_COMPONENT_STATE_LAST};

  // The end of the agent's close (TURN allocations freed), shared with its callback.
  struct CloseWait {
    core::Mutex mutex;
    std::condition_variable cv;
    bool done ABSL_GUARDED_BY(mutex) = false;
  };
  std::shared_ptr<CloseWait> closeWait = std::make_shared<CloseWait>();

  mutable core::Mutex pairMutex ABSL_ACQUIRED_AFTER(sendMutex, candidatesMutex);
  // The selected candidate pair as last read on the loop thread, for the other threads.
  NiceSelectedPair selectedPair ABSL_GUARDED_BY(pairMutex);
  // Where a direct UDP pair's datagrams go; fd -1: through the agent.
  UdpRoute directRoute ABSL_GUARDED_BY(pairMutex);

  // Sends to the direct route happen under sendMutex (which guards the sender's hold), and
  // the route is cleared under it before the agent's sockets close. It is taken in the
  // channel's encrypted callback, under the channel's sslMutex or sealMutex. The sender is not
  // marked guarded: its counters are atomics read without the lock.
  core::Mutex sendMutex;
  UdpBatchSender sender;

  // Whether the receive thread runs, and the datagrams it has handed on.
  std::atomic<bool> directReceiving{false};
  std::atomic<uint64_t> directlyReceived{0};
  // Counts a datagram of the peer, on whichever path it came, and stamps its arrival
  // (ConsentKeeper::CoarseSteadyMs; the stamp first, so that a look that sees the new count
  // finds a stamp at least as new). Answers the new count.
  uint64_t NoteFromPeer(size_t length) {
    lastFromPeerMs.store(ConsentKeeper::CoarseSteadyMs(), std::memory_order_relaxed);
    return bytesReceived.fetch_add(length, std::memory_order_release) + length;
  }
  std::atomic<int64_t> lastFromPeerMs{0};  // when the peer's last datagram came; 0: none yet

  // Whether the pair is kept after the agent declared consent lost, and the proof for it.
  ConsentKeeper consent;
  std::atomic<uint64_t> pongs{0};
  std::atomic<uint64_t> pingTimerRuns{0};

  // Whether the agent checks consent (tunable NiceConsentChecks); set by Initialize before the
  // agent runs. Without, the pings of every pair are the check.
  std::atomic<bool> agentConsent{true};

  // Loop-thread state.
  bool gatheringStarted = false;  // Initialize has asked the agent to gather
  // Without the agent's consent checks: the link went down (pings unanswered, the channel
  // ended), and its pair is no longer used, although the agent would go on with it.
  bool pairDropped = false;
  GSource* receiveModeSource = nullptr;  // a pending UpdateReceiveMode
  GSource* consentTimer = nullptr;       // pings and the watch of a kept pair
  // The next consent tick only looks for the answer to the last ping of a busy link.
  bool consentCheckTick = false;
  // The probe of the peer's port (PeerPortClosed): its socket, watch and timer, when it began
  // (with the ping), the probes it may still send, the receive count then and at the last
  // look, and whether the peer's host said that the port is closed.
  int portProbeFd = -1;
  GSource* portProbeSource = nullptr;
  GSource* portProbeTimer = nullptr;
  std::chrono::steady_clock::time_point portProbedAt;
  uint32_t portProbesLeft = 0;
  bool portProbeFirst = false;  // the timer still waits for the first probe
  uint64_t portProbeReceived = 0;
  uint64_t tickReceived = 0;
  std::chrono::steady_clock::time_point tickAt;
  bool portRefused = false;
  // The agent relays the selected pair: what the peer sends arrives on the loop (OnReceive),
  // which stamps it at once rather than at the next consent tick.
  bool relayedPair = false;
  // When the attempt's checks began (steady milliseconds; 0: not yet), and the pending report
  // of checks that failed sooner than their time.
  int64_t checksSinceMs = 0;
  GSource* checksFailedSource = nullptr;
  NiceReceivePath receivePath;
  // Until the first DTLS record of the peer arrives.
  NonceExchange nonces;
  // While the pair is direct: the receive thread (tunable DirectReceive), which may also read
  // the tunnel's device (tunable LinkReadsDevice). After the receive path, so that it is gone
  // first.
  NiceDirectReader directReader;
  // While the loop reads the pair: the loop thread's reading of the tunnel's device, which
  // any receive thread may take over.
  NiceDeviceWatch loopDevice;
  // While the loop reads a direct pair: its own reading of the peer's records.
  NicePairWatch pairWatch;
  // Loop thread: the link looks for its peer at other addresses; the sender it pinged, when,
  // and whether one is pinged; a pong came in the stranger's record being judged. The pair's
  // sends go to `movedTo` instead of the agent's `movedFrom`.
  bool seeking = false;
  bool seekStoppedReader = false;  // the search ended the receive thread
  bool strangerProbing = false;
  sockaddr_storage strangerProbeTo{};
  int64_t strangerProbeSentMs = 0;
  bool strangerPong = false;
  // Set while this thread decrypts a stranger's record: what it opens is not the pair's.
  static thread_local bool judgingStranger;
  // Records of the pair's peer that the session opened, on any thread (ConsentKeeper::Opened).
  std::atomic<uint64_t> peerRecords{0};
  bool peerMoved = false;
  sockaddr_storage movedFrom{};
  sockaddr_storage movedTo{};
  std::atomic<uint64_t> peerMoves{0};
  std::atomic<uint64_t> peerSeeks{0};
  GSource* quietTimer = nullptr;
  uint64_t quietMark = 0;
  bool quietPinged = false;
  // Loop thread: the receive thread ended for an idle pair (the loop reads it until traffic
  // comes back); the datagrams the loop read within the current busy ping interval and when
  // that began; the receive thread's rate since it started.
  bool receiveIdle = false;
  ReceiveBusyCount loopBusy;
  ReceiveIdleWatch receiveIdleWatch;
};

}  // namespace skiffen
