#include "engine/os/tap_dev_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/idle_gate.h"
#include "engine/ip_offsets.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen::os {

namespace {

// Frames taken from the send queue per lock; segments of one flow merge within a batch.
constexpr std::size_t kSendBatch = 64;
// Merged writes are a header, the first packet and the data of every other packet.
constexpr std::size_t kMaxWriteParts = kSendBatch + 1;
const VnetHeader kPlainPacket{};

// The device this thread reads (the receive thread's, or a writer's reading answers):
// writes that its deliveries make do not read again.
thread_local const TapDevLinux* tlsReader = nullptr;

}  // namespace

// A lease of the device's reading; see LendReader.
class TapDevLinux::Lease final : public TapReadLease {
 public:
  Lease(std::shared_ptr<LendState> state, int fd) : state_(std::move(state)), fd_(fd) {}
  ~Lease() override {
    Release();
    ::close(fd_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  int Fd() const override { return fd_; }
  int ReadBurst(std::uint32_t limit) override {
    core::MutexLock lock(state_->mutex);
    if (released_ || state_->device == nullptr) return kStopped;
    return state_->device->ReadLent(this, limit);
  }
  int Resume() override {
    core::MutexLock lock(state_->mutex);
    if (released_ || state_->device == nullptr) return kStopped;
    return state_->device->ResumeLent(this);
  }
  void Release() override {
    core::MutexLock lock(state_->mutex);
    if (released_) return;
    released_ = true;
    if (state_->device != nullptr) state_->device->ReturnReader(this);
  }
  void LetOthersTake() override { yields_ = true; }
  // Read under the lend state's mutex, while this lease is the one lent.
  bool Yields() const { return yields_.load(); }

 private:
  const std::shared_ptr<LendState> state_;
  const int fd_;
  std::atomic<bool> yields_{false};
  bool released_ = false;  // guarded by the state's mutex
};

std::string TapDevLinux::ErrnoText(int error) {
  char buffer[256] = {0};
  return strerror_r(error, buffer, sizeof(buffer));
}

TapDevLinux::TapDevLinux() : TapDevLinux(Settings{}) {}

TapDevLinux::TapDevLinux(Settings settings)
    : settings_(settings),
      sendQueue_(settings.sendQueueLimit),
      sendWake_(std::make_shared<OwnedWakeTarget>([this] { ReleaseSendWake(); })) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw SKIFFEN_EXCEPTION("Failed to create the adapter's wake-up event");
}

TapDevLinux::~TapDevLinux() {
  sendWake_->Forget();
  core::MutexLock lock(deviceMutex_);
  StopThreads();
  // Closing the descriptor removes the (non-persistent) device with its routes.
  if (tunFd_ >= 0) ::close(tunFd_);
  if (netnsFd_ >= 0) ::close(netnsFd_);
  ::close(wakeFd_);
}

std::string TapDevLinux::KernelName(const std::string& tapName) {
  return tapName.substr(0, kMaxNameLength);
}

std::string TapDevLinux::Name() const {
  core::MutexLock lock(deviceMutex_);
  return name_;
}

void TapDevLinux::Open(const TapDescriptor& descriptor) {
  core::MutexLock lock(deviceMutex_);
  try {
    // A gateway tunnel is an ordinary TUN device: the kernel forwards between it and the
    // networks behind the gateway, which route the overlay back through this host. Address
    // translation towards an outside interface is not built.
    if (descriptor.isGateway && !descriptor.natDisabled) {
      throw SKIFFEN_EXCEPTION_NOERR(kGatewayNatUnsupported);
    }
    if (tunFd_ >= 0) throw SKIFFEN_EXCEPTION_NOERR("The adapter " + name_ + " is already open");
    descriptor_ = descriptor;
    name_ = KernelName(descriptor.tapName);
    if (name_.size() < descriptor.tapName.size()) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::Open",
                  "Adapter name {} is longer than {} characters; using {}", descriptor.tapName,
                  kMaxNameLength, name_);
    }
    // A tunnel without a usable address would run on 0.0.0.0: refuse it instead.
    if (inet_pton(AF_INET, descriptor.ip4.c_str(), &ip4_) != 1) {
      throw SKIFFEN_EXCEPTION_NOERR("Failed to convert IP4 string in Tap Descriptor=" +
                                    descriptor.ip4 + " for TAP device " + name_);
    }
    if (descriptor.ip4PrefixLen > 32) {
      throw SKIFFEN_EXCEPTION_NOERR("Invalid IPv4 prefix length " +
                                    std::to_string(descriptor.ip4PrefixLen) + " for TAP device " +
                                    name_);
    }
    if (descriptor.mtu4 > TapDescriptor::kMaxMtu) {
      throw SKIFFEN_EXCEPTION_NOERR("The requested mtu is larger than max allowed");
    }
    mtu_ = static_cast<std::uint16_t>(descriptor.mtu4);
    ipv6Configured_ = !descriptor.ip6.empty();
    if (ipv6Configured_) {
      if (inet_pton(AF_INET6, descriptor.ip6.c_str(), ip6_) != 1) {
        throw SKIFFEN_EXCEPTION_NOERR("Failed to convert IP6 string in Tap Descriptor=" +
                                      descriptor.ip6 + " for TAP device " + name_);
      }
      if (descriptor.ip6PrefixLen > 128) {
        throw SKIFFEN_EXCEPTION_NOERR("Invalid IPv6 prefix length " +
                                      std::to_string(descriptor.ip6PrefixLen) + " for TAP device " +
                                      name_);
      }
    }

    netlink_ = std::make_unique<RouteNetlink>();
    // Kept to make the device again in the same namespace (Reopen).
    if (netnsFd_ >= 0) ::close(netnsFd_);
    netnsFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    MakeDevice();
  } catch (const std::exception& e) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::Open",
                "The tunnel device could not be opened: {}", ReasonText(e));
    throw;
  }
}

void TapDevLinux::Up() {
  core::MutexLock lock(deviceMutex_);
  if (tunFd_ < 0) throw SKIFFEN_EXCEPTION_NOERR("The adapter is not open");
  if (running_) return;
  StartThreads();
  for (const RouteDescriptor& route : descriptor_.routes) {
    if (!UpdateRoute(route.vip, static_cast<std::uint8_t>(route.prefixLen), descriptor_, route.ipv4,
                     true)) {
      throw SKIFFEN_EXCEPTION_NOERR("failed to add route " + route.vip + " " +
                                    std::to_string(route.prefixLen));
    }
  }
}

void TapDevLinux::Down() {
  core::MutexLock lock(deviceMutex_);
  StopThreads();
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::os::TapDevLinux::Down",
              "Adapter {} down; frames dropped: {} send queue full, {} write errors, {} bad large "
              "segments; {} segments merged into {} writes ({} UDP datagrams, UDP offload {}), {} "
              "large segments split into {}; {} written in place, {} read right after, {} read by "
              "a lease ({} handed back as busy)",
              name_, droppedWrites_.load(), writeErrors_.load(), badSegments_.load(),
              mergedSegments_.load(), mergedWrites_.load(), mergedDatagrams_.load(),
              mergeUdp_.load() ? "on" : "off", splitReadCount_.load(), splitSegments_.load(),
              writtenInPlace_.load(), readsAfterWrite_.load(), lentReads_.load(),
              busyHandBacks_.load());
}

void TapDevLinux::StartThreads() {
  // Threads that ended on their own (the device went away) are joined before new ones.
  JoinThreads();
  DrainWakeEvent();
  {
    core::MutexLock sendLock(sendMutex_);
    running_ = true;
  }
  lendState_ = std::make_shared<LendState>();
  {
    // No lease exists yet; the lock is for the analysis.
    core::MutexLock lendLock(lendState_->mutex);
    lendState_->device = this;
  }
  try {
    recvThread_ = std::thread(&TapDevLinux::DoRecv, this);
    sendThread_ = std::thread(&TapDevLinux::DoSend, this);
  } catch (const std::system_error&) {
    StopThreads();
    throw;
  }
}

void TapDevLinux::ClearRunning() {
  {
    core::MutexLock sendLock(sendMutex_);
    running_ = false;
  }
  sendSignal_.notify_all();
  roomSignal_.notify_all();
}

void TapDevLinux::StopThreads() {
  ClearRunning();
  WakeReceiveThread();
  JoinThreads();
  if (lendState_) {
    // Waits for a lease's burst; after this no lease reaches the device.
    core::MutexLock lendLock(lendState_->mutex);
    lendState_->device = nullptr;
  }
  lendState_.reset();
  lentTo_ = nullptr;
  DrainWakeEvent();
  core::UniqueLock sendLock(sendMutex_);
  // A caller may still be writing a frame: the device must outlive that write.
  writeDone_.wait(sendLock.native(), [this] {
    sendMutex_.AssertHeld();
    return !writing_ || writingThread_ == std::this_thread::get_id();
  });
  // Frames queued for a stopped adapter are dropped here.
  sendQueue_.Clear();
}

void TapDevLinux::JoinThreads() {
  if (recvThread_.joinable()) recvThread_.join();
  if (sendThread_.joinable()) sendThread_.join();
}

void TapDevLinux::WakeReceiveThread() {
  const std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof(one)) < 0 && errno != EAGAIN) {
    SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::WakeReceiveThread",
                "Failed to wake the receive thread: {}", ErrnoText(errno));
  }
}

std::unique_ptr<TapReadLease> TapDevLinux::LendReader() {
  core::MutexLock lock(deviceMutex_);
  if (!running_ || tunFd_ < 0 || !lendState_) return nullptr;
  {
    core::MutexLock lendLock(lendState_->mutex);
    if (!MayLend()) return nullptr;
  }
  const int fd = ::fcntl(tunFd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::LendReader",
                "Adapter {}: no descriptor to lend its reading ({}): its thread keeps reading",
                name_, ErrnoText(errno));
    return nullptr;
  }
  auto lease = std::make_unique<Lease>(lendState_, fd);
  {
    // Lent and handed back under the lend state's mutex only.
    core::MutexLock lendLock(lendState_->mutex);
    if (!MayLend()) return nullptr;  // the lease closes its descriptor
    // A holder that lets others take the reading finds it gone at its next burst.
    if (lentTo_.load() != nullptr) takenOver_.fetch_add(1, std::memory_order_relaxed);
    lentTo_ = lease.get();
  }
  WakeReceiveThread();
  return lease;
}

bool TapDevLinux::MayLend() const {
  const Lease* holder = lentTo_.load();
  return holder == nullptr || holder->Yields();
}

void TapDevLinux::ReturnReader(const Lease* lease) {
  if (lentTo_.load() != lease) return;  // handed back after heavy traffic already
  lentTo_ = nullptr;
  WakeReceiveThread();
}

void TapDevLinux::ReadRate::Roll(std::int64_t now) {
  if (now - windowStart < kWindowNs) return;
  previous = now - windowStart < 2 * kWindowNs ? current : 0;
  current = 0;
  windowStart = now;
}

bool TapDevLinux::ReadingBusy() {
  const std::uint64_t mbps = Tunables::LinkReadsDeviceMaxMbps.Get();
  // Megabits per second to bytes per window of 10 ms.
  return mbps != 0 && readRate_.Above(IdleGate::NowNs(), mbps * 1250);
}

int TapDevLinux::ResumeLent(const Lease* lease) {
  if (!running_) return TapReadLease::kStopped;
  if (lentTo_.load() == lease) return 1;
  if (lentTo_.load() != nullptr) return TapReadLease::kTaken;  // another holder reads
  {
    // The device's thread holds the read lock through a burst: while it reads, traffic is
    // not light, and the holder's thread must not wait for it.
    if (!readMutex_.try_lock()) return 0;
    core::MutexLock reading(readMutex_, std::adopt_lock);
    if (ReadingBusy()) return 0;
  }
  if (IdleGate::NowNs() - backPressureNs_.load() < kBackPressureQuietNs) return 0;
  lentTo_ = lease;
  WakeReceiveThread();
  return 1;
}

int TapDevLinux::ReadLent(const Lease* lease, std::uint32_t limit) {
  if (!running_) return TapReadLease::kStopped;
  if (lentTo_.load() != lease) {
    // Handed back after heavy traffic, or taken by another holder since.
    return lentTo_.load() == nullptr ? TapReadLease::kBusy : TapReadLease::kTaken;
  }
  core::MutexLock reading(readMutex_);
  tlsReader = this;
  bool dry = false;
  bool pressed = false;
  bool alone = false;
  std::uint32_t delivered = 0;
  const std::uint32_t idleMicros = Tunables::InlineIdleMicros.Get();
  const std::uint32_t busyMicros = Tunables::InlineBusyMicros.Get();
  TapReadLease::TakeBackPressure();
  while (delivered < limit && running_) {
    if (ReadAndDeliver() >= 0) {
      ++delivered;
      // The taker had to wait for room: the device's own thread waits from here on.
      pressed = TapReadLease::TakeBackPressure();
      if (pressed) break;
      // A packet after a quiet spell (a ping, a request) is read alone: the holder's poll
      // brings the next one. Close packets (a flow) are read on to the end of the burst.
      alone = lentArrivals_.ArriveAlone(idleMicros, busyMicros);
      if (alone) break;
      continue;
    }
    // Anything but an empty device goes back to the receive thread, which logs the error and
    // backs off.
    dry = errno == EAGAIN || errno == EINTR;
    break;
  }
  // Work held for the burst ends with it, as it does on the receive thread.
  if (readIdle) readIdle();
  tlsReader = nullptr;
  lentReads_.fetch_add(delivered, std::memory_order_relaxed);
  if (!running_ || !(dry || pressed || alone || delivered == limit)) {
    return TapReadLease::kStopped;
  }
  if (pressed) backPressureNs_ = IdleGate::NowNs();
  if (pressed || ReadingBusy()) {
    // A flow this heavy goes faster with the device's own thread reading beside the holder.
    lentTo_ = nullptr;
    busyHandBacks_.fetch_add(1, std::memory_order_relaxed);
    WakeReceiveThread();
    return TapReadLease::kBusy;
  }
  return static_cast<int>(delivered);
}

void TapDevLinux::DrainWakeEvent() {
  std::uint64_t count = 0;
  while (::read(wakeFd_, &count, sizeof(count)) > 0) {
  }
}

int TapDevLinux::Read(std::unique_ptr<TapFrame> frame) {
  // The reader takes a new frame for each packet; the frame given here goes back to the
  // frame pool, whose per-thread caches hand it out again without a lock per packet.
  frame.reset();
  return running_ ? 0 : 1;
}

int TapDevLinux::Write(std::unique_ptr<TapFrame> frame) { return Submit(std::move(frame), false); }

int TapDevLinux::WriteHereIfIdle(std::unique_ptr<TapFrame> frame) {
  return Submit(std::move(frame), true);
}

int TapDevLinux::Submit(std::unique_ptr<TapFrame> frame, bool mayWriteHere) {
  if (!running_) return 1;
  if (mayWriteHere && TakeWriting()) {
    WriteHere(std::move(frame));
    return 0;
  }
  return Enqueue(std::move(frame));
}

bool TapDevLinux::TakeWriting() {
  core::MutexLock lock(sendMutex_);
  // Nothing waits and nothing is being written: a frame written now is next in any case.
  if (!running_ || writing_ || !sendQueue_.Empty()) return false;
  writing_ = true;
  writingThread_ = std::this_thread::get_id();
  return true;
}

void TapDevLinux::WriteHere(std::unique_ptr<TapFrame> frame) {
  writtenInPlace_.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t answers = AnswersToRead(*frame, Tunables::ReadAfterWrite.Get());
  WriteFrame(std::move(frame));
  // Still marked as writing, so that a stop waits for these reads too.
  ReadAnswers(answers);
  bool more;
  {
    core::MutexLock lock(sendMutex_);
    writing_ = false;
    writingThread_ = std::thread::id();
    more = !sendQueue_.Empty();
  }
  writeDone_.notify_all();
  // Frames that came meanwhile waited for this one: the send thread writes them now.
  if (more) sendSignal_.notify_one();
}

int TapDevLinux::Enqueue(std::unique_ptr<TapFrame> frame) {
  bool hold = false;
  {
    core::UniqueLock lock(sendMutex_);
    if (!running_) return 1;
    if (!WaitForRoom(lock) || !sendQueue_.Push(frame)) {
      const std::uint64_t dropped = ++droppedWrites_;
      if (LogPacketFailure(dropped)) {
        SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::Enqueue",
                    "Adapter send queue full ({} frames); {} frames dropped so far",
                    sendQueue_.Capacity(), dropped);
      }
      return 1;
    }
    // A send thread still writing an earlier batch takes this frame when it is done, without
    // a wake-up; a sleeping one is woken by the burst's end, or now every kWakeEvery frames.
    hold = WakeBurst::Open() && sendHeld_.Hold();
    if (!hold) sendHeld_.Taken();
  }
  if (hold) {
    WakeBurst::Defer(sendWake_);
    return 0;
  }
  sendSignal_.notify_one();
  return 0;
}

void TapDevLinux::ReleaseSendWake() {
  bool wake;
  {
    core::MutexLock lock(sendMutex_);
    wake = sendHeld_.Release();
  }
  if (wake) sendSignal_.notify_one();
}

bool TapDevLinux::WaitForRoom(core::UniqueLock& lock) {
  const std::uint32_t micros = Tunables::AdapterWriteWaitMicros.Get();
  // A thread that holds the device as its writer would wait for itself.
  if (sendQueue_.Size() < sendQueue_.Capacity() || micros == 0 ||
      (writing_ && writingThread_ == std::this_thread::get_id())) {
    return running_;
  }
  // Room comes only from the send thread: a wake-up held for this burst is given now.
  if (sendHeld_.Release()) sendSignal_.notify_one();
  roomSignal_.wait_for(lock.native(), std::chrono::microseconds(micros), [this] {
    sendMutex_.AssertHeld();
    return !running_ || sendQueue_.Size() < sendQueue_.Capacity();
  });
  return running_;
}

std::unique_ptr<TapFrame> TapDevLinux::TakeReceiveFrame() {
  auto frame = std::make_unique<TapFrame>();
  frame->ArmForReceive();
  return frame;
}

bool TapDevLinux::BackOff(std::chrono::milliseconds wait) {
  pollfd wake{wakeFd_, POLLIN, 0};
  // A wake-up may also mean that the reading was lent or handed back: only a stop ends it.
  if (::poll(&wake, 1, static_cast<int>(wait.count())) > 0) DrainWakeEvent();
  return running_;
}

void TapDevLinux::DoRecv() {
  core::nameThisThread("tap-recv");
  tlsReader = this;
  struct IdleOnExit {
    const std::function<void()>& idle;
    ~IdleOnExit() {
      if (idle) idle();
    }
  } idleOnExit{readIdle};
  pollfd fds[2] = {{tunFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  bool lost = false;  // the device is gone (deleted from outside): the adapter stops
  struct LostOnExit {
    TapDevLinux& adapter;
    const bool& lost;
    ~LostOnExit() {
      if (!lost) return;
      // The tunnel's keeper says it for people, once.
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::os::TapDevLinux::DoRecv",
                  "Packet read error, adapter {} is down", adapter.name_);
      adapter.lost_ = true;
      adapter.ClearRunning();
      if (adapter.deviceLost) adapter.deviceLost();
    }
  } lostOnExit{*this, lost};
  std::chrono::milliseconds backoff{0};
  std::uint64_t errors = 0;
  // After a packet, read again at once: the device is polled only when it ran dry, which
  // saves a system call per packet in a burst. Down is still seen between two reads. The
  // read lock is held through a burst and let go before the wait.
  bool mayHaveMore = false;
  core::UniqueLock reading(readMutex_, std::defer_lock);
  while (running_) {
    fds[0].revents = fds[1].revents = 0;
    // While the reading is lent, only the wake-up event is watched (a negative descriptor is
    // skipped by poll).
    const bool lent = lentTo_.load() != nullptr;
    fds[0].fd = lent ? -1 : tunFd_;
    if (lent) mayHaveMore = false;
    if (!mayHaveMore) {
      if (readIdle) readIdle();  // the device ran dry: a burst ended
      if (reading.owns_lock()) reading.unlock();
    }
    if (mayHaveMore) {
      fds[0].revents = POLLIN;
    } else if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::DoRecv", "Packet poll error {} {}",
                  errno, ErrnoText(errno));
      backoff =
          std::min(std::max(backoff * 2, settings_.errorBackoffMin), settings_.errorBackoffMax);
      if (!BackOff(backoff)) break;
      continue;
    }
    if (fds[1].revents != 0) {
      // A stop, or the reading lent or handed back.
      DrainWakeEvent();
      continue;
    }
    if (!running_) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      lost = true;
      break;
    }
    if (!reading.owns_lock()) reading.lock();
    const ssize_t length = ReadAndDeliver();
    if (TapReadLease::TakeBackPressure()) backPressureNs_ = IdleGate::NowNs();
    mayHaveMore = length >= 0;
    if (length >= 0) {
      backoff = std::chrono::milliseconds{0};
      errors = 0;
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EINTR) continue;
    if (error == EBADFD || error == ENODEV) {
      lost = true;
      break;
    }
    if (LogPacketFailure(++errors)) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::DoRecv", "Packet read error {} {}",
                  error, ErrnoText(error));
    }
    // The burst ends before the wait: what the deliveries began (a held send batch, packets
    // queued for the links) goes out now, not after the back-off.
    if (readIdle) readIdle();
    // Repeated errors wait longer each time instead of spinning on the device.
    reading.unlock();
    backoff = std::min(std::max(backoff * 2, settings_.errorBackoffMin), settings_.errorBackoffMax);
    if (!BackOff(backoff)) break;
  }
}

ssize_t TapDevLinux::ReadAndDeliver() {
  std::unique_ptr<TapFrame> frame = TakeReceiveFrame();
  frame->ioGood = false;
  const std::size_t room =
      static_cast<std::size_t>(frame->data + TapFrame::kFrameSize - frame->ioBuffer);
  const std::size_t capacity = std::min<std::size_t>(frame->bytesToTransfer, room);
  const ssize_t length = ReadPacket(frame, capacity);
  if (length > 0) readRate_.Add(IdleGate::NowNs(), static_cast<std::uint64_t>(length));
  if (!frame) return length;      // a large segment, delivered in pieces
  if (length < 0) return length;  // the frame goes back to the pool; errno stays
  if (static_cast<std::size_t>(length) > TapFrame::kMaxAdapterPacket) {
    SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::ReadAndDeliver",
                "A packet of {} bytes read from the tunnel device is too large: dropped", length);
    frame->bytesTransferred = 0;
  } else {
    frame->bytesTransferred = static_cast<std::uint32_t>(length);
    frame->ioGood = true;
  }
  Deliver(std::move(frame));
  return length;
}

std::uint32_t TapDevLinux::AnswersToRead(const TapFrame& frame, std::uint32_t limit) {
  switch (frame.echo) {
    case TapFrame::Echo::kReply:
      return 0;
    case TapFrame::Echo::kRequest:
      return std::min<std::uint32_t>(limit, 1);
    case TapFrame::Echo::kNone:
      return limit;
    case TapFrame::Echo::kUnread:
      break;
  }
  return AnswersToRead(frame.ioBuffer, frame.bytesToTransfer, limit);
}

std::uint32_t TapDevLinux::AnswersToRead(const std::uint8_t* packet, std::size_t length,
                                         std::uint32_t limit) {
  std::uint8_t type;
  if (length >= 20 && IpVersion(packet) == 4) {
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    // Only a whole, unfragmented ICMP message shows its type.
    const bool wholeMessage = (packet[6] & 0x3F) == 0 && packet[7] == 0;
    if (headerLength < 20 || length <= headerLength || packet[9] != kIcmpProtocol ||
        !wholeMessage) {
      return limit;
    }
    type = packet[headerLength];
    if (type == kIcmpEchoReply) return 0;
    return type == kIcmpEchoRequest ? std::min<std::uint32_t>(limit, 1) : limit;
  }
  if (length > 40 && IpVersion(packet) == 6 && packet[6] == kIcmp6NextHeader) {
    type = packet[40];
    if (type == kIcmp6EchoReply) return 0;
    return type == kIcmp6EchoRequest ? std::min<std::uint32_t>(limit, 1) : limit;
  }
  return limit;
}

void TapDevLinux::ReadAnswers(std::uint32_t limit) {
  // The device's receive thread, or a writer whose delivery wrote again, already reads.
  if (limit == 0 || tlsReader == this || !running_) return;
  // The receive thread is awake and takes what came.
  if (!readMutex_.try_lock()) return;
  core::MutexLock reading(readMutex_, std::adopt_lock);
  tlsReader = this;
  std::uint32_t delivered = 0;
  while (delivered < limit && running_ && ReadAndDeliver() >= 0) ++delivered;
  // Whatever the deliveries began on this thread (held datagrams) ends with them.
  if (delivered > 0 && readIdle) readIdle();
  tlsReader = nullptr;
  readsAfterWrite_.fetch_add(delivered, std::memory_order_relaxed);
}

void TapDevLinux::Deliver(std::unique_ptr<TapFrame> frame) {
  // Without a taker the packet is dropped.
  if (readCompletion) readCompletion(std::move(frame));
}

ssize_t TapDevLinux::ReadPacket(std::unique_ptr<TapFrame>& frame, std::size_t capacity) {
  if (!vnetHeader_) return ::read(tunFd_, frame->ioBuffer, capacity);
  VnetHeader header;
  // A packet that does not fit the frame runs on into the large buffer, where the start is
  // copied in front of it when it is a large segment.
  iovec parts[3] = {{&header, sizeof(header)}, {frame->ioBuffer, capacity}, {nullptr, 0}};
  int count = 2;
  if (splitReads_) {
    parts[2] = {readBuffer_.data() + capacity, readBuffer_.size() - capacity};
    count = 3;
  }
  const ssize_t read = ::readv(tunFd_, parts, count);
  if (read < 0) return read;
  if (static_cast<std::size_t>(read) < sizeof(header)) return 0;
  const std::size_t length = static_cast<std::size_t>(read) - sizeof(header);
  if (header.gsoType != VnetHeader::kGsoNone) {
    DeliverSegments(std::move(frame), header, length, capacity);
    return static_cast<ssize_t>(length);
  }
  if ((header.flags & VnetHeader::kNeedsChecksum) != 0 && length <= capacity &&
      !TunOffload::CompleteChecksum(header, frame->ioBuffer, length)) {
    // Offsets outside the packet: the packet is refused like one that is too large.
    return static_cast<ssize_t>(TapFrame::kMaxAdapterPacket) + 1;
  }
  return static_cast<ssize_t>(length);
}

void TapDevLinux::DeliverSegments(std::unique_ptr<TapFrame> frame, const VnetHeader& header,
                                  std::size_t length, std::size_t capacity) {
  std::uint8_t* segment = readBuffer_.data();
  std::memcpy(segment, frame->ioBuffer, std::min(capacity, length));
  if (length > readBuffer_.size() ||
      !splitter_.Start(header, segment, length,
                       std::min<std::size_t>(capacity, TapFrame::kMaxAdapterPacket))) {
    const std::uint64_t bad = ++badSegments_;
    if (LogPacketFailure(bad)) {
      SKIFFEN_LOG(spdlog::level::warn, "skiffen::os::TapDevLinux::DeliverSegments",
                  "Large segment of {} bytes (type {}, segment size {}) dropped; {} so far", length,
                  header.gsoType, header.gsoSize, bad);
    }
    return;
  }
  ++splitReadCount_;
  splitSegments_ += splitter_.Count();
  // The packets of one segment reach the tunnel as one group.
  if (readGroup) readGroup(true);
  for (std::size_t i = 0; i < splitter_.Count(); ++i) {
    std::unique_ptr<TapFrame> piece = i == 0 ? std::move(frame) : TakeReceiveFrame();
    if (i > 0) piece->ArmForReceive();  // room for a whole packet, as the first had
    piece->bytesTransferred = static_cast<std::uint32_t>(splitter_.Write(i, piece->ioBuffer));
    piece->ioGood = true;
    Deliver(std::move(piece));
  }
  if (readGroup) readGroup(false);
}

void TapDevLinux::WriteFrame(std::unique_ptr<TapFrame> frame) {
  ssize_t written;
  if (vnetHeader_) {
    const iovec parts[2] = {{const_cast<VnetHeader*>(&kPlainPacket), sizeof(kPlainPacket)},
                            {frame->ioBuffer, frame->bytesToTransfer}};
    written = ::writev(tunFd_, parts, 2);
  } else {
    written = ::write(tunFd_, frame->ioBuffer, frame->bytesToTransfer);
  }
  if (written < 0) {
    const int error = errno;
    frame->ioGood = false;
    if (LogPacketFailure(++writeErrors_)) {
      SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::WriteFrame",
                  "Packet write failed {} {}", error, ErrnoText(error));
    }
  } else {
    frame->ioGood = true;
    frame->bytesTransferred = frame->bytesToTransfer;
  }
  if (writeCompletion) writeCompletion(std::move(frame));
}

void TapDevLinux::DoSend() {
  core::nameThisThread("tap-send");
  // Frames are taken out in batches: one lock per batch, and the queue has room for the
  // next burst while this one is written.
  constexpr std::size_t kBatch = kSendBatch;
  std::unique_ptr<TapFrame> batch[kBatch];
  core::UniqueLock lock(sendMutex_);
  while (true) {
    // A frame being written on a caller's thread goes before the ones queued after it.
    sendSignal_.wait(lock.native(), [this] {
      sendMutex_.AssertHeld();
      return !running_ || (!writing_ && !sendQueue_.Empty());
    });
    if (!running_) break;
    std::size_t taken = 0;
    // Held wake-ups are for frames this thread now takes (or takes before it waits again).
    sendHeld_.Taken();
    while (taken < kBatch && !sendQueue_.Empty()) batch[taken++] = sendQueue_.Pop();
    roomSignal_.notify_all();
    writing_ = true;
    writingThread_ = std::this_thread::get_id();
    lock.unlock();
    WriteBatch(batch, taken);
    lock.lock();
    writing_ = false;
    writingThread_ = std::thread::id();
    writeDone_.notify_all();
  }
}

void TapDevLinux::WriteBatch(std::unique_ptr<TapFrame>* batch, std::size_t count) {
  if (count < 2 || !mergeWrites_.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < count; ++i) WriteFrame(std::move(batch[i]));
    return;
  }
  std::uint8_t* packets[kSendBatch];
  std::uint32_t lengths[kSendBatch];
  for (std::size_t i = 0; i < count; ++i) {
    packets[i] = batch[i]->ioBuffer;
    lengths[i] = batch[i]->bytesToTransfer;
  }
  // Datagrams are merged only when asked for (TunMergeUdp): a merged write fills the
  // receiving program's socket in one step.
  coalescer_.Plan(packets, lengths, count,
                  mergeUdp_.load(std::memory_order_relaxed) && Tunables::TunMergeUdp.Get() != 0);
  for (const TunOffload::Coalescer::Write& write : coalescer_.Writes()) {
    if (write.count == 1) {
      WriteFrame(std::move(batch[write.first]));
      continue;
    }
    const bool udp = write.header.gsoType == VnetHeader::kGsoUdpL4;
    iovec parts[kMaxWriteParts];
    parts[0] = {const_cast<VnetHeader*>(&write.header), sizeof(write.header)};
    parts[1] = {packets[write.first], lengths[write.first]};
    std::size_t used = 2;
    for (std::int32_t m = coalescer_.NextMember(write.first); m >= 0;
         m = coalescer_.NextMember(static_cast<std::uint32_t>(m))) {
      parts[used++] = {packets[m] + write.skip, lengths[m] - write.skip};
    }
    const bool good = ::writev(tunFd_, parts, static_cast<int>(used)) >= 0;
    if (good) {
      mergedSegments_ += write.count;  // before the write count, which readers wait on
      if (udp) mergedDatagrams_ += write.count;
      ++mergedWrites_;
    } else if (udp && errno == EINVAL && coalescer_.Restore(write, packets)) {
      // A kernel that takes the offload's flags but not such a write: these datagrams and
      // later ones go one by one, so that none is lost for it.
      const int error = errno;
      if (mergeUdp_.exchange(false)) {
        SKIFFEN_LOG(spdlog::level::info, "skiffen::os::TapDevLinux::WriteBatch",
                    "Adapter {} refused a merged write of {} datagrams: {}; datagrams are "
                    "written one by one from now on",
                    name_, write.count, ErrnoText(error));
      }
      for (std::int32_t m = static_cast<std::int32_t>(write.first); m >= 0;) {
        const std::int32_t next = coalescer_.NextMember(static_cast<std::uint32_t>(m));
        WriteFrame(std::move(batch[m]));
        m = next;
      }
      continue;
    } else {
      const int error = errno;
      writeErrors_ += write.count;
      if (error == EINVAL && mergeWrites_.exchange(false)) {
        // The segments are lost (their sender sends them again); later ones go one by one.
        SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::WriteBatch",
                    "Adapter {} refused a merged write of {} segments: {}; segments are written "
                    "one by one from now on",
                    name_, write.count, ErrnoText(error));
      } else if (LogPacketFailure(writeErrors_.load())) {
        SKIFFEN_LOG(spdlog::level::err, "skiffen::os::TapDevLinux::WriteBatch",
                    "Packet write failed {} {}", error, ErrnoText(error));
      }
    }
    for (std::int32_t m = static_cast<std::int32_t>(write.first); m >= 0;
         m = coalescer_.NextMember(static_cast<std::uint32_t>(m))) {
      std::unique_ptr<TapFrame>& frame = batch[m];
      frame->ioGood = good;
      if (good) frame->bytesTransferred = frame->bytesToTransfer;
      if (writeCompletion) {
        writeCompletion(std::move(frame));
      } else {
        frame.reset();
      }
    }
  }
}

}  // namespace skiffen::os
