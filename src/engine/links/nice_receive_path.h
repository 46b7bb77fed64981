// skiffen::NiceReceivePath: what an ICE link's loop thread does with each datagram of the
// peer: a repeated nonce is dropped, a DTLS record goes to the channel, decrypted at once on
// the receiving thread when it finds the channel idle, else queued for the channel's thread.
// A read that carries several datagrams (UDP receive offload) is cut into its records first.
// Inside a WakeBurst (the receive thread's pass between two polls) the records of the pass
// are gathered and handed to the channel together when it ends: one wake-up of the channel's
// thread per pass, not one per read.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/links/coalesced_read.h"
#include "engine/links/dtls_wrapper.h"
#include "engine/links/virtual_link.h"
#include "engine/tunables.h"
#include "engine/wake_burst.h"

namespace skiffen {

// Used by one receiving thread at a time (the link's loop thread, or its receive thread while
// that reads the pair); the flag and the counters are read from others. The receive offload
// calls run on the loop thread.
class NiceReceivePath {
 public:
  // What a datagram carries besides its packet: the DTLS record header, explicit nonce and
  // tag, and the frame header, rounded up.
  static constexpr size_t kRecordOverhead = 64;

  // Records gathered in one pass at most, and their bytes: past either, they go on at once.
  static constexpr size_t kPassRecords = 64;
  static constexpr size_t kPassBytes = 48 * 1024;

  explicit NiceReceivePath(skiffendtls::DTLSWrapper& channel);
  ~NiceReceivePath();
  NiceReceivePath(const NiceReceivePath&) = delete;
  NiceReceivePath& operator=(const NiceReceivePath&) = delete;

  // A datagram, or a read of several, after the peer's first.
  void Receive(const char* data, uint32_t length) {
    if (CoalescedRead::IsOneRecord(data, length)) {
      peerRecordSeen.store(true, std::memory_order_relaxed);
      // The record that starts a pass may be decrypted here at once (a quiet link's ping, of
      // any size), and so may the next pieces of a datagram larger than the MTU that it
      // began, and an exchange's next turn that comes before anything is gathered (the
      // answer to what this thread just sent); the pass gathers the records after them.
      if (!WakeBurst::Open()) {
        ReceiveRecord(data, length);
      } else if ((!passStarted || channel.FollowerDue() || channel.TurnDue()) &&
                 passRecords.empty() && InlineCandidate(length)) {
        // Not taken here (the channel busy): it starts the pass's gathering instead, so that
        // a busy pass still reaches the channel in one hand-off.
        if (!passStarted) WakeBurst::Defer(passEnd);
        passStarted = true;
        if (!channel.TryDecryptHere(data, length)) {
          Gather(data, length);
          passFirstNoted = true;
        }
      } else {
        Gather(data, length);
      }
      return;
    }
    ReceiveOther(data, length);
  }
  // The peer's first datagram: its nonce, whose content is not used. Anything else means
  // that its nonce was lost and its DTLS came first: the channel takes it.
  void ReceiveFirst(const char* data, uint32_t length);

  // Switches UDP receive offload on for `socket` (the pair's socket that the receive thread
  // reads; a reference is kept) when tunable DirectReceiveGro is 1; true when the kernel took
  // it. Switched off again by ClearReceiveOffload, and by the destructor.
  bool SetReceiveOffload(GSocket* socket);
  void ClearReceiveOffload();
  bool ReceiveOffloadOn() const { return offloadOn.load(std::memory_order_relaxed); }

  // A DTLS record of the peer has arrived.
  bool PeerRecordSeen() const { return peerRecordSeen.load(std::memory_order_relaxed); }
  // Datagrams dropped as repeated nonces.
  uint64_t RepeatedNonces() const { return repeatedNonces.load(); }
  // Reads that carried more than one datagram, and the records cut out of them.
  uint64_t CoalescedReads() const { return coalescedReads.load(std::memory_order_relaxed); }
  uint64_t CoalescedRecords() const { return coalescedRecords.load(std::memory_order_relaxed); }
  // STUN messages met inside such reads: the agent never sees them.
  uint64_t StunInReads() const { return stunInReads.load(std::memory_order_relaxed); }
  // Reads whose rest could not be cut into records (dropped from there on).
  uint64_t SplitFaults() const { return splitFaults.load(std::memory_order_relaxed); }
  // Hands the records gathered in this pass to the channel (a burst's end, or a full pass).
  // Receiving thread.
  void FlushPass();
  // The pass ends: what it gathered goes on, and the next record starts a new one.
  void EndPass() {
    FlushPass();
    passStarted = false;
  }
  // Once the receive thread has ended: hands on what it left and frees the pass's memory
  // (a link whose traffic went quiet keeps none of it).
  void ReleasePass();
  // Hand-offs of gathered records to the channel, and the records they carried.
  uint64_t PassHandOffs() const { return passHandOffs.load(std::memory_order_relaxed); }
  uint64_t PassRecords() const { return passRecordCount.load(std::memory_order_relaxed); }

 private:
  static bool InlineCandidate(uint32_t length) {
    return length <= kRecordOverhead ||
           length - kRecordOverhead <= Tunables::InlineDecryptMaxBytes.Get();
  }
  // One DTLS record (or input that the channel judges), after what the pass gathered.
  void ReceiveRecord(const char* data, uint32_t length) {
    FlushPass();
    if (InlineCandidate(length)) {
      channel.DecryptHereIfIdle(data, length);
    } else {
      channel.QueueReceived(data, length);
    }
  }
  // Inside a burst: the record joins the pass (which goes on first when it is full).
  void Gather(const char* data, uint32_t length);
  // Anything but a single record: a nonce, a read of several datagrams, or bytes the channel
  // judges.
  void ReceiveOther(const char* data, uint32_t length);

  skiffendtls::DTLSWrapper& channel;
  // The records of the read being cut; receiving thread only.
  std::vector<skiffendtls::DTLSWrapper::Datagram> records;
  // The pass's records: their bytes back to back, and where each ends. Receiving thread only.
  std::vector<char> passBytes;
  std::vector<uint32_t> passRecords;
  std::vector<skiffendtls::DTLSWrapper::Datagram> passDatagrams;
  // A record of the pass went on by itself (the pass's first). Receiving thread only.
  bool passStarted = false;
  // The first record gathered was offered to the channel at once, which noted its arrival.
  bool passFirstNoted = false;
  // Hands on the pass at the burst's end, unless this path is gone.
  std::shared_ptr<OwnedWakeTarget> passEnd;
  std::atomic<uint64_t> passHandOffs{0};
  std::atomic<uint64_t> passRecordCount{0};
  // Written by the receiving thread, read by the nonce repeats on the loop thread.
  std::atomic<bool> peerRecordSeen{false};
  std::atomic<uint64_t> repeatedNonces{0};
  std::atomic<uint64_t> coalescedReads{0};
  std::atomic<uint64_t> coalescedRecords{0};
  std::atomic<uint64_t> stunInReads{0};
  std::atomic<uint64_t> splitFaults{0};
  // The socket with receive offload on; loop thread only.
  GSocket* offloadSocket = nullptr;
  std::atomic<bool> offloadOn{false};  // for readers on other threads
};

}  // namespace skiffen
