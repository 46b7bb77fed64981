// skiffen::VirtualLink: what every transport to one peer has (descriptors, candidate exchange,
// nonce, encrypted channel, counters, state flags, signals) and the operations by which the
// link bundle, the tests and path-MTU discovery drive it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "engine/descriptors.h"
#include "engine/links/dtls_wrapper.h"
#include "engine/sigslot.h"
#include "engine/tap_dev_inf.h"
#include "engine/tap_frame.h"
#include "runtime/annotated_mutex.h"

namespace skiffen {

// Raised by a link's Initialize when its kind has nothing to work with (a TCP-relayed link
// where the organisation configured no TCP relay): an expected state, not a failure, so the
// bundle says it at debug and goes on with its other kinds.
class LinkKindUnavailable : public SysException {
 public:
  using SysException::SysException;
};

class VirtualLink : public sigslot::has_slots<sigslot::single_threaded>,
                    public std::enable_shared_from_this<VirtualLink> {
 public:
  // Marks the creating thread as sending a batch of frames: while it lives, links owned by a
  // shared_ptr may hold the datagrams this thread gives them and send them together (fewer
  // system calls per packet) when it ends. Scopes do not nest: an inner one does nothing.
  class SendBatch {
   public:
    SendBatch();
    ~SendBatch();  // sends what the links held, in order
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;
    // Whether the calling thread is inside a batch (its datagrams may be held).
    static bool Open();

   private:
    bool outer = false;
  };

  static constexpr size_t kNonceSize = 128;

  using FrameCallback = std::function<void(std::unique_ptr<TapFrame>, VirtualLink&)>;

  // Emitted from the link's own threads while the bundle may connect from another one, so
  // each signal guards its connections with its own lock.
  // (name, direct, peer address: the relay's when relayed)
  sigslot::locked_signal<const std::string&, bool, const std::string&> SignalLinkUp;
  // (name)
  sigslot::locked_signal<const std::string&> SignalLinkDown;
  // (name, candidates as JSON text, local session description, done)
  sigslot::locked_signal<const std::string&, const std::string&, const std::string&, bool>
      SignalLocalCas;
  // Receives every decrypted frame with the link it came from; set before Initialize.
  FrameCallback frameReceivedCallback;
  // Lends the reading of the tunnel's device to a link thread (nullptr when it cannot); set
  // before Initialize, may be empty.
  using DeviceReader = std::function<std::unique_ptr<TapReadLease>()>;
  DeviceReader deviceReader;
  // Whether another link of the same bundle carries the peer's traffic now (set before
  // Initialize; empty: none). A busy link that stops hearing its peer goes down at once only
  // when none does: otherwise the bundle's link tests move the traffic and keep it for later.
  std::function<bool()> othersConnected;

  ~VirtualLink() override;
  VirtualLink(const VirtualLink&) = delete;
  VirtualLink& operator=(const VirtualLink&) = delete;

  // Base part: flags, excluded addresses, nonce, start time. Concrete links call it first.
  virtual void Initialize(bool controlling, const std::vector<std::string>& excludedAddresses);
  // Stops the channel and the transport; idempotent.
  virtual void Disconnect() = 0;
  virtual void SetupLocalICE() = 0;
  // Consumes the peer's session description from the peer descriptor, once.
  virtual void SetupRemoteICE() = 0;
  virtual void RemoteCasCollectionDone() = 0;
  // Switches path-MTU probing (don't fragment) on the link's sockets.
  virtual bool SetPmtu(bool enable);
  virtual bool SupportsPmtu();
  // Sends one frame (ioBuffer, bytesToTransfer) to the peer while the link is up; the frame
  // stays the caller's.
  void Transmit(TapFrame& frame);
  virtual void GetStats(Json::Value& out);
  // Hands the peer's candidates to AddRemoteCandidates; throws when there are none.
  void StartConnections();
  virtual void AddRemoteCandidates(const std::string& candidates) = 0;
  // False while the link cannot take another frame.
  virtual bool IsWritable();

  std::string Name() const { return descriptor->uid; }

  // An address of `host` as text (per-thread buffer, valid until the next call on the
  // thread), or null: its first IPv4 address that the machine has a route to, else its first
  // such IPv6 address, else (no route to any) its first IPv4 address, else its first IPv6 one.
  // A name with both keeps to IPv4 while IPv4 works (a STUN server reached over IPv6 would
  // give no IPv4 reflexive candidate) and goes on over IPv6 when it does not.
  static const char* GetIpByHostname(const char* host);
  // Whether `remote` lies in the on-link prefix of the usable local interface address equal
  // to `local` (both IPv4 or both IPv6).
  static bool SameSubnet(const sockaddr& local, const sockaddr& remote);

  bool IsUp() const { return up.load(); }
  // Whether the peer was heard on this link within the last `ms`; links that cannot tell
  // answer true.
  virtual bool HeardWithin(int64_t ms) const {
    (void)ms;
    return true;
  }
  // Milliseconds since the peer was last heard on this up link; -1 when the link is down or
  // cannot tell.
  virtual int64_t SinceHeardMs() const { return -1; }
  // Whether the link's last down was its peer falling silent right after traffic (nothing
  // heard on it or any other kind of its bundle for the short window), and not a closed port
  // or a close. Read once: the next call answers false until the next such down.
  bool TakeWentSilent() { return wentSilent.exchange(false); }
  bool IsConnecting() const { return connecting.load(); }
  bool IsInitialized() const { return initialized.load(); }
  bool IsGatheringDone() const { return gatheringDone.load(); }
  bool IsControlling() const { return controlling; }
  bool IsSameVlan() const { return sameVlan.load(); }
  // When the link was made or last restarted: core::steadyMs.
  int64_t StartTime() const { return startTime.load(); }
  std::string LocalSdp() const;
  Json::Value LocalCandidates() const;
  const std::shared_ptr<VlinkDescriptor>& Descriptor() const { return descriptor; }
  const std::shared_ptr<PeerDescriptor>& GetPeerDescriptor() const { return peerDescriptor; }
  uint64_t BytesSent() const { return bytesSent.load(std::memory_order_relaxed); }
  uint64_t BytesReceived() const { return bytesReceived.load(std::memory_order_relaxed); }
  skiffendtls::DTLSWrapper& Channel() { return dtls; }

 protected:
  VirtualLink(std::shared_ptr<VlinkDescriptor> descriptor,
              std::shared_ptr<PeerDescriptor> peerDescriptor);

  static int64_t NowMs();

  // Writes the one line that says this link's encrypted channel to the peer is set up: the
  // peer's overlay address, the kind of path and the protocol and cipher agreed.
  void LogChannelUp();
  // The peer as log lines name it: its overlay IPv4 address, else its id.
  std::string PeerText() const;

  // True when the calling thread is inside a SendBatch and this link is owned by a
  // shared_ptr: the link may then hold datagrams, and FlushSendBatch runs when the batch
  // ends (the batch keeps the link alive until then).
  bool JoinSendBatch();
  // Sends what the link held for the ending batch.
  virtual void FlushSendBatch() {}

  std::shared_ptr<VlinkDescriptor> descriptor;
  std::shared_ptr<PeerDescriptor> peerDescriptor;
  std::vector<std::string> excludedAddresses;
  // Held while SignalLocalCas is emitted (the bundle's slot takes its casMutex after it).
  mutable core::Mutex candidatesMutex;
  Json::Value localCandidates ABSL_GUARDED_BY(candidatesMutex);
  std::string localSdp ABSL_GUARDED_BY(candidatesMutex);
  bool remoteSdpDone = false;
  bool controlling = false;
  // Written on the link's threads, read by the bundle on its own: atomic.
  std::atomic<bool> gatheringDone{false};
  std::atomic<bool> up{false};
  std::atomic<bool> initialized{false};
  std::atomic<bool> connecting{true};
  std::atomic<int64_t> startTime;
  std::atomic<bool> disconnecting{false};
  std::atomic<uint64_t> bytesSent{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<bool> wentSilent{false};  // see TakeWentSilent
  uint8_t nonce[kNonceSize] = {0};
  bool nonceSent = false;
  bool firstPacketReceived = false;
  std::atomic<bool> sameVlan{false};
  // Last member: destroyed (and so stopped) first.
  skiffendtls::DTLSWrapper dtls;
};

}  // namespace skiffen
