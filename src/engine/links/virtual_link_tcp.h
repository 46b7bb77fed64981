// skiffen::VirtualLinkTcp: the ATCP link, which reaches the peer through a TCP allocation on a
// TURN server (RFC 6062 connections), exchanges a nonce, runs TLS over length-framed chunks
// and keeps the pipe alive with one-byte pings inside TLS.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/links/chunk_assembler.h"
#include "engine/links/consent_keeper.h"
#include "engine/links/skiffen_socket.h"
#include "engine/links/turn_tcp_path_watch.h"
#include "engine/links/turn_tcp_session.h"
#include "engine/links/virtual_link.h"

namespace skiffen {

class VirtualLinkTcp : public VirtualLink {
 public:
  // libnice component states, which this link reports as its own.
  enum LinkState : int { kGathering = 1, kReady = 4, kFailed = 5, kInvalid = 6 };

  static constexpr size_t kRecvBufferSize = 65552;
  static constexpr int kPollSliceMs = 2000;
  static constexpr int kNonceTimeoutMs = 10000;
  // Most bytes of queued chunks joined into one write to the data connection.
  static constexpr size_t kSendBatchBytes = 65536;
  // Most bytes (buffer capacity) of written chunks kept for the next ones: two batches. A
  // burst queues as many chunks as the relay is behind; the surplus is freed once written,
  // so that the link does not hold its busiest moment's backlog for the rest of its life.
  static constexpr size_t kFreeBufferBytes = 2 * kSendBatchBytes;
  static constexpr auto kDisconnectWait = std::chrono::seconds(10);
  // Used when a TURN server address names no port.
  static constexpr int kDefaultTurnPort = 3478;

  VirtualLinkTcp(std::shared_ptr<VlinkDescriptor> descriptor,
                 std::shared_ptr<PeerDescriptor> peerDescriptor);
  ~VirtualLinkTcp() override;

  void Initialize(bool controlling, const std::vector<std::string>& excludedAddresses) override;
  // Releases the allocation of a connected link, stops every thread, then closes the sockets.
  // Must not be called from the link's own threads or callbacks.
  void Disconnect() override;
  void SetupLocalICE() override {}
  void SetupRemoteICE() override;
  void RemoteCasCollectionDone() override {}
  bool SetPmtu(bool) override { return true; }
  bool SupportsPmtu() override { return true; }
  void GetStats(Json::Value& stats) override;
  void AddRemoteCandidates(const std::string&) override {}
  bool IsWritable() override;
  // Heard: bytes or any TCP ACK from the relay (which only a live way out lets through).
  bool HeardWithin(int64_t ms) const override;
  int64_t SinceHeardMs() const override;

  int State() const { return state.load(); }
  // Bytes (capacity) of the written chunks' buffers kept for reuse: at most kFreeBufferBytes,
  // or the one buffer kept when it alone is larger.
  size_t FreeBufferBytes() const;
  const TurnTcpSession& Turn() const { return turn; }

 private:
  void SetupRemoteICELocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(lifecycleMutex);
  void GenerateSDP();
  void RecvThread();
  void SendThread();
  bool SendNoncePingPong();
  // Reads what the data connection holds and hands each complete chunk to the channel. False
  // when the link is stopping; throws on a broken pipe or a bad chunk.
  bool ReadChunks(ChunkAssembler& chunks);
  void CheckKeepAlive();
  // Takes the link down at the end of the short window (ConsentBusyProofMilli) when it carries
  // data and its connection shows that the way to the relay died (TcpPathWatch); false then.
  bool WatchPath();
  // How long the receive thread may wait for data before CheckKeepAlive or the allocation's
  // refresh has something to do (at least 1 ms). Until the link is up it waits kPollSliceMs
  // at most: the keep-alive pings begin once the channel connects on another thread.
  int UntilKeepAliveDueMs() const;
  void EncryptedCallback(const void* data, size_t length);
  // Writes a framed keep-alive record on the encrypting thread, without waking the send thread;
  // what the socket does not take at once is left to the send thread.
  void WriteKeepAliveNow(std::vector<uint8_t> buffer);
  // Keeps a written chunk's buffer for reuse while the kept ones stay within kFreeBufferBytes;
  // else leaves it with the caller, who frees it outside the lock.
  void KeepFreeBuffer(std::vector<uint8_t>& buffer) ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMutex);
  // Sends this side's own pings, and counts them as the last ones sent at `sentAt`.
  void SendOwnPings(double sentAt);
  // Seconds from this side's last ping to its next one on its own time.
  double OwnPingIntervalSeconds() const;
  static double PingAlongMarginSeconds();
  void DecryptedCallback(std::unique_ptr<TapFrame> frame);
  void DTLSStateCallback(skiffendtls::DTLSWrapper::DTLSState dtlsState);
  // State failed, no longer connecting, and down once if it was up.
  void MarkFailed();
  void FinishRecvThread();
  uint8_t OwnPing() const { return ConsentKeeper::OwnPing(controlling); }
  static double NowSeconds();

  // Declared before `turn`, which waits on it.
  WakeEvent stop;             // rung by Disconnect: every wait of the link ends at once
  WakeEvent disconnectAsked;  // rung by Disconnect: leave the loop and release the allocation
  // Held by Initialize and SetupRemoteICE; Disconnect takes it before it cleans up, so that
  // no socket is closed under a running allocation.
  core::Mutex lifecycleMutex;
  TurnTcpSession turn;
  std::string localUfrag;
  std::string localPwd;
  std::atomic<int> state{kInvalid};

  std::thread recvThread;
  std::thread sendThread;  // started by the receive thread, joined after it
  // Never held during a socket call; taken in the channel's encrypted callback, under the
  // channel's sslMutex or sealMutex.
  mutable core::Mutex queueMutex;
  std::condition_variable sendCondition;
  std::deque<std::vector<uint8_t>> sendQueue ABSL_GUARDED_BY(queueMutex);
  std::deque<std::vector<uint8_t>> freeBuffers ABSL_GUARDED_BY(queueMutex);
  size_t freeBufferBytes ABSL_GUARDED_BY(queueMutex) = 0;  // their capacities
  // A thread writes on the data connection (the send thread, or a keep-alive written on the
  // thread that encrypted it): no other may, so that the chunks leave in order.
  bool writing ABSL_GUARDED_BY(queueMutex) = false;

  // Steady-clock seconds. The receive time belongs to the receive thread; the ping time is
  // also written by the channel's decrypt thread (a ping sent along with the echo of the
  // peer's), and so is the pong time.
  double lastReceiveTime;
  std::atomic<double> lastPingSent;
  std::atomic<double> lastPongTime;

  // The receive thread's looks at the data connection (see WatchPath); the bell wakes it when
  // an idle link carries data again.
  TcpPathWatch pathWatch;
  WakeEvent busyBell;
  int64_t lastDataMs = 0;               // receive thread: steady ms of the last data either way
  std::atomic<int64_t> lastHeardMs{0};  // steady ms of the last bytes read from the relay

  std::atomic<bool> disconnectRequested{false};
  core::Mutex disconnectMutex;
  std::condition_variable disconnectCondition;
  bool recvFinished ABSL_GUARDED_BY(disconnectMutex) = false;
};

}  // namespace skiffen
