// skiffen::VirtualLinkNice: the virtual link that reaches the peer with ICE over UDP through a
// libnice agent running on the link's own GLib main context and thread, with DTLS on top.
#pragma once

#include <glib.h>
#include <nice/agent.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/links/virtual_link.h"

namespace skiffen {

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
  bool SetPmtu(bool enable) override;
  bool SupportsPmtu() override { return true; }
  void GetStats(Json::Value& out) override;
  void AddRemoteCandidates(const std::string& candidates) override;
  bool IsWritable() override { return true; }

  // Datagrams from the peer that were dropped as repeated nonces.
  uint64_t RepeatedNonces() const { return repeatedNonces.load(); }
  // Whether the selected pair goes through a relay; false without a pair.
  bool IsRelayed();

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

  [[noreturn]] void Fail(const std::string& text, bool clearConnecting);
  void ConfigureServers();

  // Agent events, all on loopThread.
  static void OnGatheringDoneThunk(NiceAgent*, guint, gpointer self);
  static void OnStateChangeThunk(NiceAgent*, guint stream, guint component, guint state,
                                 gpointer self);
  static void OnCandidateThunk(NiceAgent*, NiceCandidate* candidate, gpointer self);
  static void OnSelectedPairThunk(NiceAgent*, guint, guint, gpointer, gpointer, gpointer self);
  static void OnReceiveThunk(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self);
  static gboolean NonceTimerThunk(gpointer self);
  static void LogMessageThunk(const gchar* domain, GLogLevelFlags level, const gchar* message,
                              gpointer self);

  void OnGatheringDone();
  void OnStateChange(guint stream, guint component, guint state);
  void OnCandidate(NiceCandidate* candidate);
  void OnSelectedPair();
  void OnReceive(const char* data, guint length);
  void EncryptedCallback(const void* data, size_t length);
  void DTLSStateCallback(skiffendtls::DTLSWrapper::DTLSState state);
  void LogMessage(GLogLevelFlags level, const gchar* message);

  void SendNonce();
  void StartNonceRepeat();
  bool IsExcluded(const NiceCandidate& candidate) const;

  std::unique_ptr<NiceAgent, AgentDeleter> agent;
  std::unique_ptr<GMainLoop, LoopDeleter> mainLoop;
  std::unique_ptr<GMainContext, ContextDeleter> mainContext;
  guint streamId = static_cast<guint>(-1);
  guint logHandlerId = 0;
  std::thread loopThread;
  std::atomic<int> componentState{NICE_COMPONENT_STATE_LAST};
  bool gatheringStarted = false;  // Initialize has asked the agent to gather
  // Loop-thread state of the nonce exchange.
  GSource* nonceTimer = nullptr;
  bool peerRecordSeen = false;  // a DTLS record of the peer has arrived
  std::atomic<uint64_t> repeatedNonces{0};
};

}  // namespace skiffen
