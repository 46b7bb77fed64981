// skiffen::os::TapDevLinux: the tunnel's virtual adapter on Linux, a TUN device
// (IFF_TUN | IFF_NO_PI, with a virtio-net header and TCP offloads when the kernel has them)
// with its addresses, MTU and routes set through rtnetlink, and one thread that receives
// packets into frames and one that writes frames out (or the caller, for WriteHereIfIdle
// when nothing waits; that caller then also reads what the kernel answered at once).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "engine/frame_queue.h"
#include "engine/idle_gate.h"
#include "engine/os/route_netlink.h"
#include "engine/os/tun_offload.h"
#include "engine/tap_dev_inf.h"
#include "engine/wake_burst.h"
#include "runtime/annotated_mutex.h"

namespace skiffen::os {

class TapDevLinux : public TapDevInf {
 public:
  // Interface names are limited by the kernel (IFNAMSIZ - 1).
  static constexpr std::size_t kMaxNameLength = 15;
  static constexpr std::uint16_t kMinMtu = 1280;
  static constexpr const char* kGatewayNatUnsupported =
      "gateway address translation not supported: a gateway tunnel needs natDisabled";

  struct Settings {
    std::size_t sendQueueLimit = 1024;       // frames waiting for the send thread
    std::size_t transmitQueueLength = 2048;  // packets the kernel holds for the receive thread
    std::chrono::milliseconds createRetryDelay{2000};
    // Waits of the receive thread after read errors, doubled per repeated error.
    std::chrono::milliseconds errorBackoffMin{10};
    std::chrono::milliseconds errorBackoffMax{1000};
    // Open the device with a virtio-net header: TCP segments queued for the device are
    // merged into large ones, and the kernel hands over large segments that are split here.
    bool offload = true;
    // With the header, also UDP segmentation offload where the kernel has it (6.2 and later):
    // a sender's large UDP datagrams (UDP_SEGMENT) are read whole and split here, and (with
    // engine tunable TunMergeUdp) equal-sized datagrams of one flow queued for the device are
    // merged into one write. Without it (or on an older kernel) datagrams are written and read
    // one by one.
    bool udpOffload = true;
  };

  TapDevLinux();
  explicit TapDevLinux(Settings settings);
  ~TapDevLinux() override;
  TapDevLinux(const TapDevLinux&) = delete;
  TapDevLinux& operator=(const TapDevLinux&) = delete;

  // Creates the device in the calling thread's network namespace; later operations act in
  // that namespace whatever thread calls them. Throws SysException.
  void Open(const TapDescriptor& descriptor) override;
  void Close() override;
  void Up() override;
  void Down() override;
  int Read(std::unique_ptr<TapFrame> frame) override;
  int Write(std::unique_ptr<TapFrame> frame) override;
  int WriteHereIfIdle(std::unique_ptr<TapFrame> frame) override;
  std::uint32_t Ip4() const override { return ip4_; }
  std::uint16_t SetMtu(const TapDescriptor& descriptor, std::uint16_t mtu) override;
  std::uint16_t Mtu() const override { return mtu_; }
  bool SupportsPmtu() const override { return true; }
  // A gateway without address translation needs nothing from the adapter; translation is
  // not supported on Linux.
  bool UpdateGwInterface(const std::string& interfaceName, bool natDisabled) override;
  bool UpdateRoute(const std::string& route, std::uint8_t prefixLength,
                   const TapDescriptor& descriptor, bool ipv4, bool add) override;
  // While lent, the receive thread waits for the lease's end (or a stop) instead of reading;
  // the lease polls a duplicate of the device's descriptor, so that a number closed and taken
  // again elsewhere never reaches its poll. A Down ends every lease. A lease that lets others
  // take the reading (TapReadLease::LetOthersTake) is no obstacle: the new lease takes it.
  std::unique_ptr<TapReadLease> LendReader() override;
  // The device anew after it was lost, and the threads started again (not the routes).
  void Reopen() override;

  // How many packets the writer in place of this IP packet reads from the device right after
  // the write, at most `limit` (tunable ReadAfterWrite): what the kernel answered during the
  // write (an echo reply, a reset, an unreachable port). An echo reply (ICMP or ICMPv6) is never
  // answered: none. An echo request has one reply: one, so that the writer does not read
  // again in vain once it has it. Whatever else waits is read by the device's reader.
  static std::uint32_t AnswersToRead(const std::uint8_t* packet, std::size_t length,
                                     std::uint32_t limit);
  // The same for a frame armed for the device: from the echo mark its parse left
  // (TapFrame::echo), reading the packet only when nobody parsed it.
  static std::uint32_t AnswersToRead(const TapFrame& frame, std::uint32_t limit);
  // The device name: the descriptor's name cut to its first kMaxNameLength characters.
  static std::string KernelName(const std::string& tapName);
  // The name the kernel gave the device (empty before Open). Takes the device lock, so
  // never call it from the completions.
  std::string Name() const;
  bool Running() const { return running_.load(); }
  // The device was found gone and is not made again yet (see Reopen).
  bool Lost() const { return lost_.load(); }
  // Frames refused by Write because the send queue was full.
  std::uint64_t DroppedWrites() const { return droppedWrites_.load(); }
  // Frames that WriteHereIfIdle wrote on the caller's thread.
  std::uint64_t WrittenInPlace() const { return writtenInPlace_.load(); }
  // Packets that a caller of WriteHereIfIdle read right after its write (an answer the
  // kernel queued during the write, such as an echo reply).
  std::uint64_t ReadsAfterWrite() const { return readsAfterWrite_.load(); }
  // Packets read by the holder of a lease, and whether the reading is lent right now.
  std::uint64_t LentReads() const { return lentReads_.load(); }
  bool Lent() const { return lentTo_.load() != nullptr; }
  // Times a lease's holder handed the reading back because traffic was heavy.
  std::uint64_t BusyHandBacks() const { return busyHandBacks_.load(); }
  // Times a new lease took the reading from one that lets others take it.
  std::uint64_t TakenOver() const { return takenOver_.load(); }
  // Which offloads the device runs with (known after Open): merged writes of TCP segments,
  // and large TCP segments read and split.
  bool MergesWrites() const { return mergeWrites_.load(); }
  bool SplitsReads() const { return splitReads_; }
  // Whether UDP datagrams may be merged on their way into the kernel (with TunMergeUdp) and
  // large ones from it split: the kernel took UDP segmentation offload and has not refused a
  // merged write.
  bool MergesUdp() const { return mergeUdp_.load(); }
  // Writes that carried several segments, and the segments they carried (UDP datagrams
  // included; MergedDatagrams counts those alone).
  std::uint64_t MergedWrites() const { return mergedWrites_.load(); }
  std::uint64_t MergedSegments() const { return mergedSegments_.load(); }
  std::uint64_t MergedDatagrams() const { return mergedDatagrams_.load(); }
  // Reads of a large segment, and the packets they were split into.
  std::uint64_t SplitReads() const { return splitReads_ ? splitReadCount_.load() : 0; }
  std::uint64_t SplitSegments() const { return splitSegments_.load(); }

 private:
  static constexpr std::uint8_t kIcmpProtocol = 1;
  static constexpr std::uint8_t kIcmpEchoReply = 0;
  static constexpr std::uint8_t kIcmpEchoRequest = 8;
  static constexpr std::uint8_t kIcmp6NextHeader = 58;
  static constexpr std::uint8_t kIcmp6EchoRequest = 128;
  static constexpr std::uint8_t kIcmp6EchoReply = 129;
  static std::string ErrnoText(int error);
  // Creates the device with its addresses, brings it up and sets its MTU (device lock held).
  void MakeDevice() ABSL_EXCLUSIVE_LOCKS_REQUIRED(deviceMutex_);
  void CreateDevice() ABSL_EXCLUSIVE_LOCKS_REQUIRED(deviceMutex_);
  int TryCreateDevice() ABSL_EXCLUSIVE_LOCKS_REQUIRED(deviceMutex_);
  void SetTransmitQueueLength() ABSL_EXCLUSIVE_LOCKS_REQUIRED(deviceMutex_);
  // Asks for the virtio-net header's offloads on the new device; what the kernel refuses is
  // left off, with one log line.
  void EnableOffloads(int fd);
  bool SetIpAddress() ABSL_EXCLUSIVE_LOCKS_REQUIRED(deviceMutex_);
  class Lease;
  // What a lease reaches the device through: cleared when the threads stop, so that a lease
  // outliving them (or the adapter) reads nothing. Lock order: deviceMutex_, then mutex, then
  // readMutex_.
  struct LendState {
    core::Mutex mutex;
    TapDevLinux* device ABSL_GUARDED_BY(mutex) = nullptr;
  };
  // Bytes read from the device per window of 10 ms, by whoever reads (readMutex_ held).
  struct ReadRate {
    static constexpr std::int64_t kWindowNs = 10000000;
    std::int64_t windowStart = 0;
    std::uint64_t current = 0;
    std::uint64_t previous = 0;
    void Roll(std::int64_t now);
    void Add(std::int64_t now, std::uint64_t bytes) {
      Roll(now);
      current += bytes;
    }
    // The current or the last whole window carried more than `bytes`.
    bool Above(std::int64_t now, std::uint64_t bytes) {
      Roll(now);
      return current > bytes || previous > bytes;
    }
  };
  // With the lend state's mutex held: a lease's burst, its return after heavy traffic, and
  // its end.
  int ReadLent(const Lease* lease, std::uint32_t limit) ABSL_LOCKS_EXCLUDED(readMutex_);
  int ResumeLent(const Lease* lease);
  void ReturnReader(const Lease* lease);
  // Nobody holds the reading, or its holder lets others take it.
  bool MayLend() const;
  // Whether the reading rate is above LinkReadsDeviceMaxMbps (readMutex_ held).
  bool ReadingBusy() ABSL_EXCLUSIVE_LOCKS_REQUIRED(readMutex_);
  // Ends the receive thread's wait: it then checks whether it still runs and may read.
  void WakeReceiveThread();
  void StartThreads();
  // Stops and joins both threads; the device lock is held.
  void StopThreads() ABSL_LOCKS_EXCLUDED(sendMutex_);
  void JoinThreads();
  void ClearRunning();
  // Holds readMutex_ through a burst of reads and lets it go before it waits: the analysis
  // cannot follow a lock held on some turns of a loop, so this one is not checked.
  void DoRecv() ABSL_NO_THREAD_SAFETY_ANALYSIS;
  void DoSend();
  // Reads one packet into a frame of the pool and delivers it; readMutex_ is held. Returns
  // what ReadPacket returns (with errno), the frame back in the pool on an error.
  ssize_t ReadAndDeliver() ABSL_EXCLUSIVE_LOCKS_REQUIRED(readMutex_);
  // After a write in place: up to `limit` packets that are already waiting are read and
  // delivered on this thread, unless another thread is reading the device. The answer to
  // the written packet then needs no wake-up of the receive thread.
  void ReadAnswers(std::uint32_t limit) ABSL_LOCKS_EXCLUDED(readMutex_);
  // Writes the frame here when `mayWriteHere` and nothing waits, else queues it.
  int Submit(std::unique_ptr<TapFrame> frame, bool mayWriteHere);
  // Makes this thread the device's writer when nothing waits and nothing is being written.
  bool TakeWriting() ABSL_LOCKS_EXCLUDED(sendMutex_);
  // As the writer (TakeWriting): writes the frame, reads what the kernel answered, and hands
  // the writing back (to the send thread when frames came meanwhile).
  void WriteHere(std::unique_ptr<TapFrame> frame) ABSL_LOCKS_EXCLUDED(sendMutex_);
  // Queues the frame for the send thread, waiting a while for room; 1 when refused. Inside
  // the calling thread's WakeBurst the send thread's wake-up is held (HeldWakes) and given
  // when the burst ends, so that it takes the burst's frames in one batch.
  int Enqueue(std::unique_ptr<TapFrame> frame) ABSL_LOCKS_EXCLUDED(sendMutex_);
  // The release of wake-ups held by bursts; see sendWake_.
  void ReleaseSendWake() ABSL_LOCKS_EXCLUDED(sendMutex_);
  // With sendMutex_ held (by `lock`): while the send queue is full, waits up to
  // AdapterWriteWaitMicros for the send thread to take frames out. False once the device
  // stops.
  bool WaitForRoom(core::UniqueLock& lock) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sendMutex_);
  // Writes one frame to the device and hands it to the write completion.
  void WriteFrame(std::unique_ptr<TapFrame> frame);
  // Writes frames taken from the send queue, merging TCP segments where it can, and hands
  // each to the write completion. Send thread only.
  void WriteBatch(std::unique_ptr<TapFrame>* batch, std::size_t count);
  // Reads one packet into the frame (the device's header, when it has one, is handled);
  // returns the packet's length, or -1 with errno. A large segment is split and delivered
  // here, and the result is then 0 with the frame gone.
  ssize_t ReadPacket(std::unique_ptr<TapFrame>& frame, std::size_t capacity)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(readMutex_);
  void DeliverSegments(std::unique_ptr<TapFrame> frame, const VnetHeader& header,
                       std::size_t length, std::size_t capacity)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(readMutex_);
  void Deliver(std::unique_ptr<TapFrame> frame);
  // A new frame ready to receive a packet (from the frame pool).
  std::unique_ptr<TapFrame> TakeReceiveFrame();
  // Sleeps for the back-off time unless the thread is woken; false when the device stopped.
  bool BackOff(std::chrono::milliseconds wait);
  void DrainWakeEvent();

  const Settings settings_;

  // Lock order: deviceMutex_, then sendMutex_. The threads never take deviceMutex_: what
  // they read of the device (its descriptor, name, header setting) is set under it before
  // they start and not changed while they run, which the analysis cannot express.
  mutable core::Mutex deviceMutex_;  // Open, Close, Up, Down, destruction
  TapDescriptor descriptor_ ABSL_GUARDED_BY(deviceMutex_);
  std::string name_;
  // Made once by Open (under deviceMutex_), never replaced; it serialises its own requests, so
  // SetMtu and UpdateRoute use it without the device lock.
  std::unique_ptr<RouteNetlink> netlink_;
  int tunFd_ = -1;
  int wakeFd_ = -1;   // eventfd that ends the receive thread's wait
  int netnsFd_ = -1;  // the network namespace the device was opened in
  std::atomic<int> ifIndex_{0};
  std::uint32_t ip4_ = 0;
  std::uint8_t ip6_[16] = {};
  bool ipv6Configured_ = false;
  std::uint16_t mtu_ = 0;
  // Set by Open before the threads start.
  bool vnetHeader_ = false;
  bool splitReads_ = false;
  std::atomic<bool> mergeWrites_{false};  // cleared when the kernel refuses a merged write
  std::atomic<bool> mergeUdp_{false};     // the same for merged UDP datagrams

  std::atomic<bool> running_{false};
  std::atomic<bool> lost_{false};
  std::thread recvThread_;
  std::thread sendThread_;

  core::Mutex sendMutex_ ABSL_ACQUIRED_AFTER(deviceMutex_, readMutex_);
  std::condition_variable sendSignal_;
  FrameQueue sendQueue_ ABSL_GUARDED_BY(sendMutex_);
  // Frames are being written (by the send thread or a caller): no one else starts meanwhile,
  // so the device gets them in the order they were given.
  bool writing_ ABSL_GUARDED_BY(sendMutex_) = false;
  std::thread::id writingThread_ ABSL_GUARDED_BY(sendMutex_);
  // Frames queued inside bursts whose wake-up of the send thread is held.
  HeldWakes sendHeld_ ABSL_GUARDED_BY(sendMutex_);
  // What a burst releases at its end: it may end after this device is gone, and then reaches
  // only this object, which the destructor has told so (before anything else goes).
  std::shared_ptr<OwnedWakeTarget> sendWake_;
  std::condition_variable writeDone_;   // writing_ went false
  std::condition_variable roomSignal_;  // the send thread took frames out, or a stop
  std::atomic<std::uint64_t> droppedWrites_{0};
  std::atomic<std::uint64_t> writtenInPlace_{0};
  std::atomic<std::uint64_t> writeErrors_{0};

  // Whoever reads the device: the receive thread, or a writer in place reading the answer
  // to its write. Lock order: taken before sendMutex_, never while holding it. Held while
  // the packets read are delivered: the tunnel's whole send path runs under it.
  core::Mutex readMutex_ ABSL_ACQUIRED_AFTER(deviceMutex_);
  std::atomic<std::uint64_t> readsAfterWrite_{0};
  // The lease of the running threads (one at a time; set under deviceMutex_).
  std::shared_ptr<LendState> lendState_;
  std::atomic<const Lease*> lentTo_{nullptr};  // the lease that reads now
  std::atomic<std::uint64_t> lentReads_{0};
  // The spacing of a lease's reads: a packet that finds the reading quiet ends its burst.
  IdleGate lentArrivals_;
  std::atomic<std::uint64_t> busyHandBacks_{0};
  std::atomic<std::uint64_t> takenOver_{0};
  ReadRate readRate_ ABSL_GUARDED_BY(readMutex_);
  // When the taker of read packets last had to wait for room (steady ns): a lease takes the
  // reading back only kBackPressureQuietNs after.
  static constexpr std::int64_t kBackPressureQuietNs = 100000000;
  std::atomic<std::int64_t> backPressureNs_{0};
  // The reader (readMutex_ held): a large segment in one piece, and its splitting.
  std::vector<std::uint8_t> readBuffer_ ABSL_GUARDED_BY(readMutex_);
  TunOffload::Splitter splitter_ ABSL_GUARDED_BY(readMutex_);
  std::atomic<std::uint64_t> splitReadCount_{0};
  std::atomic<std::uint64_t> splitSegments_{0};
  std::atomic<std::uint64_t> badSegments_{0};
  // Whoever writes (writing_ set): the merging of a batch.
  TunOffload::Coalescer coalescer_;
  std::atomic<std::uint64_t> mergedWrites_{0};
  std::atomic<std::uint64_t> mergedSegments_{0};
  std::atomic<std::uint64_t> mergedDatagrams_{0};
};

}  // namespace skiffen::os
