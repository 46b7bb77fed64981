// skiffen::VirtualLinkNice: the virtual link that reaches the peer with ICE over UDP through a
// libnice agent running on the link's own GLib main context and thread, with DTLS on top.
#pragma once

#include <glib.h>
#include <nice/agent.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/links/virtual_link.h"

namespace skiffen {

// Threads: every agent call except nice_agent_send runs on the loop thread (callers on other
// threads hand it over and wait), so no agent socket is opened, closed or read by two threads
// at once. nice_agent_send is thread-safe in libnice and runs on the sending threads; the
// channel is stopped before the sockets go, so no sender is left when they close.
// Lock order: candidatesMutex, then pairMutex; sendMutex, then pairMutex; loopMutex and closeMutex
// are never held with another lock and never while foreign code runs.
class VirtualLinkNice : public VirtualLink {
 public:
  // Until the first DTLS record of the peer arrives, the nonce is sent again this often, so
  // that one lost datagram cannot leave the link connecting for ever.
  static constexpr unsigned kNonceRepeatMs = 500;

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
  void GetStats(Json::Value& out) override;
  void AddRemoteCandidates(const std::string& candidates) override;
  bool IsWritable() override { return true; }

  // Datagrams from the peer that were dropped as repeated nonces.
  uint64_t RepeatedNonces() const { return repeatedNonces.load(); }
  // Whether the selected pair goes through a relay; false without a pair.
  bool IsRelayed() const;
  // Datagrams that left in segmentation-offload sends; whether the kernel refused such a
  // send on this link (it then sends one datagram per message).
  uint64_t SegmentedDatagrams() const { return segmentedDatagrams.load(); }
  bool SegmentationRefused() const { return gsoRefused.load(); }
  // Datagrams of the selected direct pair that the kernel did not take (buffer full, error).
  uint64_t SendDrops() const { return sendDrops.load(); }

 private:
  struct AgentDeleter {
    void operator()(NiceAgent* p) const { g_object_unref(p); }
  };
  struct LoopDeleter {
    void operator()(GMainLoop* p) const { g_main_loop_unref(p); }
  };
  struct ContextDeleter {
    void operator()(GMainContext* p) const { g_main_context_unref(p); }
  };
  // One piece of work handed to the loop thread by another thread; kept by the caller.
  struct LoopCall {
    enum State { Pending, Done, Cancelled };
    const std::function<void()>* work = nullptr;  // the waiting caller's
    State state = Pending;
    std::exception_ptr error;
  };
  // The selected candidate pair as last read on the loop thread, for the other threads.
  struct SelectedPair {
    bool valid = false;
    NiceCandidateType localType = NICE_CANDIDATE_TYPE_HOST;
    NiceCandidateType remoteType = NICE_CANDIDATE_TYPE_HOST;
    NiceCandidateTransport localTransport = NICE_CANDIDATE_TRANSPORT_UDP;
    NiceCandidateTransport remoteTransport = NICE_CANDIDATE_TRANSPORT_UDP;
    NiceAddress localAddress{};
    NiceAddress remoteAddress{};
  };

  // Where a direct UDP pair's datagrams go; fd -1: through the agent.
  struct DirectRoute {
    int fd = -1;
    sockaddr_storage to{};
    socklen_t length = 0;
  };

  [[noreturn]] void Fail(const std::string& text, bool clearConnecting);
  void ConfigureAgent();
  void ConfigureServers();
  void SetupLocalIceOnLoop();
  void SetupRemoteIceOnLoop();
  bool SetPmtuOnLoop(bool enable);

  // Runs `work` on the loop thread and waits for it; its exception is rethrown here. Throws
  // when the loop no longer runs.
  void RunOnLoop(const char* what, const std::function<void()>& work);
  bool OnLoopThread() const;
  static gboolean LoopCallThunk(gpointer call);
  // Ends the loop and, unless called on the loop thread, joins it and frees the agent.
  void StopLoop();
  // On the loop thread: closes the agent (TURN allocations freed) and removes its stream.
  void StopAgent();
  void ReleaseAfterLoop();
  static void CloseDoneThunk(GObject*, GAsyncResult*, gpointer self);

  // Agent events, all on loopThread.
  static void OnGatheringDoneThunk(NiceAgent*, guint, gpointer self);
  static void OnStateChangeThunk(NiceAgent*, guint stream, guint component, guint state,
                                 gpointer self);
  static void OnCandidateThunk(NiceAgent*, NiceCandidate* candidate, gpointer self);
  static void OnSelectedPairThunk(NiceAgent*, guint, guint, gpointer, gpointer, gpointer self);
  static void OnReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self);
  static gboolean NonceTimerThunk(gpointer self);
  static void LogMessageThunk(const gchar* domain, GLogLevelFlags level, const gchar* message,
                              gpointer);

  void OnGatheringDone();
  void OnStateChange(guint stream, guint component, guint state);
  void OnCandidate(NiceCandidate* candidate);
  void OnSelectedPair();
  void OnReceive(const char* data, guint length);
  void EncryptedCallback(const void* data, size_t length);
  void DTLSStateCallback(skiffendtls::DTLSWrapper::DTLSState state);
  static void LogMessage(const std::string& name, GLogLevelFlags level, const gchar* message);

  void FlushSendBatch() override;
  // Sends the held datagrams to the direct route; sendMutex is held.
  void SendHeld();
  // Builds the messages for held datagrams [first, end) into sendMessages; returns how many.
  size_t BuildMessages(size_t first, bool segment);
  void SendNonce();
  void StartNonceRepeat();
  void RaiseSocketBuffers();
  void RefreshSelectedPair();
  SelectedPair GetSelectedPair() const;
  bool IsExcluded(const NiceCandidate& candidate) const;
  bool IsExcludedAddress(const NiceAddress& address) const;
  // On the loop thread, before gathering.
  void UseLocalAddressesExceptExcluded();

  std::unique_ptr<NiceAgent, AgentDeleter> agent;
  std::unique_ptr<GMainLoop, LoopDeleter> mainLoop;
  std::unique_ptr<GMainContext, ContextDeleter> mainContext;
  guint streamId = static_cast<guint>(-1);
  std::thread loopThread;
  std::atomic<int> componentState{NICE_COMPONENT_STATE_LAST};

  std::mutex loopMutex;  // guards loopOpen and pendingCalls
  std::condition_variable loopDone;
  bool loopOpen = false;               // the loop takes work
  std::deque<LoopCall*> pendingCalls;  // the waiting callers' records

  std::mutex closeMutex;  // guards closeDone
  std::condition_variable closeCv;
  bool closeDone = false;

  mutable std::mutex pairMutex;  // guards selectedPair and directRoute
  SelectedPair selectedPair;
  DirectRoute directRoute;

  // Datagrams held for the sending thread's batch, back to back, with their lengths. Sends
  // to the direct route happen under sendMutex, and the route is cleared under it before
  // the agent's sockets close.
  std::mutex sendMutex;
  std::vector<uint8_t> heldData;
  std::vector<uint32_t> heldLengths;
  std::vector<size_t> messageFirst;  // per built message: its first held datagram
  std::vector<struct mmsghdr> sendMessages;
  std::vector<struct iovec> sendVectors;
  std::vector<uint8_t> controlBuffers;
  std::atomic<bool> gsoRefused{false};
  // Largest datagram still sent segmented: lowered when the kernel finds a size above the
  // path's MTU.
  std::atomic<size_t> segmentLimit{TapFrame::kFrameSize + 1024};
  std::atomic<uint64_t> segmentedDatagrams{0};
  std::atomic<uint64_t> sendDrops{0};
  // Failed sends (system calls or agent sends), for the rate limit of their log lines.
  std::atomic<uint64_t> sendFailures{0};

  // Loop-thread state.
  bool gatheringStarted = false;  // Initialize has asked the agent to gather
  GSource* nonceTimer = nullptr;
  bool peerRecordSeen = false;  // a DTLS record of the peer has arrived
  std::atomic<uint64_t> repeatedNonces{0};
};

}  // namespace skiffen
