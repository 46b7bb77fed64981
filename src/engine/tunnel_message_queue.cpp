#include "engine/tunnel_message_queue.h"

#include <algorithm>

#include "engine/links/link_bundle.h"
#include "engine/links/virtual_link.h"
#include "runtime/thread_name.h"

namespace skiffen {
namespace {

// A ring index past the end at most once more (the head is inside the ring and at most its
// size is counted from it): wrapped without a division per packet.
size_t Wrap(size_t index, size_t size) { return index < size ? index : index - size; }

}  // namespace

MessageQueue::MessageQueue(size_t ringCapacity, size_t workerCount)
    : wakeTarget(std::make_shared<OwnedWakeTarget>([this] { ReleaseHeldWakes(); })) {
  const size_t count = std::max<size_t>(workerCount, 1);
  workers.reserve(count);
  for (size_t i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>(ringCapacity));
}

MessageQueue::~MessageQueue() {
  wakeTarget->Forget();
  Stop();
}

size_t MessageQueue::WorkerIndex(const QueuedMessage& message) const {
  if (workers.size() == 1) return 0;
  // A bundle lives at one address for its whole life: its messages always meet the same
  // worker. The address is mixed, since heap addresses share their low bits.
  const auto address = reinterpret_cast<uintptr_t>(message.bundle.get());
  const uint64_t mixed = static_cast<uint64_t>(address >> 4) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>((mixed >> 32) % workers.size());
}

MessageQueue::Worker& MessageQueue::WorkerOf(const QueuedMessage& message) {
  return *workers[WorkerIndex(message)];
}

void MessageQueue::Start(Handler h) {
  if (workers.front()->thread.joinable()) return;
  handler = std::move(h);
  stopping = false;
  for (auto& worker : workers) {
    core::MutexLock lock(worker->mutex);
    worker->stopped = false;
  }
  try {
    for (auto& worker : workers) {
      Worker& w = *worker;
      w.thread = std::thread([this, &w] { Run(w); });
    }
  } catch (const std::system_error&) {
    // What was started is stopped again: the caller sees the failure, nothing runs half.
    Stop();
    throw;
  }
}

bool MessageQueue::Send(QueuedMessage&& message) {
  Worker& worker = WorkerOf(message);
  {
    core::MutexLock lock(worker.mutex);
    if (worker.stopped) {
      ++worker.dropped;
      return false;
    }
    worker.control.push_back(std::move(message));
  }
  worker.wake.notify_one();
  return true;
}

bool MessageQueue::SendAll(std::vector<QueuedMessage>& messages) {
  bool sent = true;
  std::vector<size_t> owner(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) owner[i] = WorkerIndex(messages[i]);
  for (size_t w = 0; w < workers.size(); ++w) {
    Worker& worker = *workers[w];
    bool queued = false;
    {
      // The worker's whole share goes in under one hold of its lock: a worker that woke for
      // the first message would otherwise sleep again between the later ones.
      core::MutexLock lock(worker.mutex);
      for (size_t i = 0; i < messages.size(); ++i) {
        if (owner[i] != w) continue;
        if (worker.stopped) {
          ++worker.dropped;
          sent = false;
          continue;
        }
        worker.control.push_back(std::move(messages[i]));
        queued = true;
      }
    }
    if (queued) worker.wake.notify_one();
  }
  // Messages refused are destroyed outside the locks: the release may take other locks.
  messages.clear();
  return sent;
}

bool MessageQueue::Send(QueuedMessage&& message, uint32_t maximum) {
  return SendOrHandle(std::move(message), maximum, false);
}

bool MessageQueue::Admit(Worker& worker, core::UniqueLock& lock, size_t frames, uint32_t maximum,
                         const Admission& admission) {
  const size_t capacity = std::min(worker.ring.size(), admission.frames);
  const auto fits = [&] {
    worker.mutex.AssertHeld();
    return worker.stopped || (worker.bounded < maximum && worker.count + frames <= capacity);
  };
  if (fits()) return !worker.stopped;
  if (admission.full != nullptr) *admission.full = true;
  // What can never fit is refused without waiting.
  if (frames > capacity || maximum == 0 || admission.wait.count() <= 0) return false;
  // Room comes only from the thread: a wake-up held for this burst is given now.
  if (worker.heldWakes.Release()) worker.wake.notify_one();
  ++worker.roomWaiters;
  worker.room.wait_for(lock.native(), admission.wait, fits);
  --worker.roomWaiters;
  return !worker.stopped && worker.bounded < maximum && worker.count + frames <= capacity;
}

bool MessageQueue::SendOrHandle(QueuedMessage&& message, uint32_t maximum, bool mayRunHere,
                                const Admission& admission) {
  Worker& worker = WorkerOf(message);
  QueuedMessage refused;
  bool admitted = true;
  bool here = false;
  bool hold = false;
  {
    core::UniqueLock lock(worker.mutex);
    if (mayRunHere && !worker.stopped && !worker.handling && worker.count == 0 &&
        worker.control.empty() && maximum > 0 && admission.frames > 0) {
      // Nothing waits and nothing is being sent: this message is next in any case. It never
      // enters the lane, so the lane's bounds (which it would fit) need no reckoning.
      worker.handling = true;
      worker.handlingThread = std::this_thread::get_id();
      here = true;
    } else if (!Admit(worker, lock, 1, maximum, admission)) {
      admitted = false;
      ++worker.dropped;
      // Destroyed outside the lock: the frame and bundle release may take other locks.
      refused = std::move(message);
    } else {
      worker.ring[Wrap(worker.head + worker.count, worker.ring.size())] = std::move(message);
      ++worker.count;
      ++worker.bounded;
      // Within a sender's burst the thread is woken for every kWakeEvery messages at once,
      // or when the burst ends; a thread still handling an earlier batch takes them when it
      // is done, without a wake-up.
      hold = WakeBurst::Open() && worker.heldWakes.Hold();
      // This message's wake-up is given now: it covers the ones held before it.
      if (!hold) worker.heldWakes.Taken();
    }
  }
  if (!admitted) return false;
  if (hold) {
    WakeBurst::Defer(wakeTarget);
    return true;
  }
  if (!here) {
    worker.wake.notify_one();
    return true;
  }
  struct Done {
    Worker& worker;
    ~Done() {
      bool more;
      bool stopped;
      {
        core::MutexLock lock(worker.mutex);
        worker.handling = false;
        worker.handlingThread = std::thread::id();
        more = worker.count > 0 || !worker.control.empty();
        stopped = worker.stopped;
      }
      // Only Stop waits for a handler to end, and it marks the worker stopped before it
      // waits: a handler that ended before that mark is not waited for.
      if (stopped) worker.handled.notify_all();
      // Messages that came meanwhile waited for this one: the thread sends them now.
      if (more) worker.wake.notify_one();
    }
  } done{worker};
  handledInPlace.fetch_add(1, std::memory_order_relaxed);
  handler(message);
  return true;
}

size_t MessageQueue::AdmitGroup(Worker& worker, std::vector<QueuedMessage>& messages,
                                uint32_t maximum, const Admission& admission) {
  size_t refused = 0;
  {
    core::UniqueLock lock(worker.mutex);
    if (!Admit(worker, lock, messages.size(), maximum, admission)) {
      worker.dropped += messages.size();
      refused = messages.size();
    } else {
      for (size_t i = 0; i < messages.size(); ++i) {
        messages[i].groupTail = i > 0;
        worker.ring[Wrap(worker.head + worker.count, worker.ring.size())] = std::move(messages[i]);
        ++worker.count;
      }
      ++worker.bounded;
    }
  }
  // Refused frames and bundles are released outside the lock: that may take other locks.
  messages.clear();
  if (refused == 0) worker.wake.notify_one();
  return refused;
}

size_t MessageQueue::SendGroup(std::vector<QueuedMessage>& messages, uint32_t maximum,
                               const Admission& admission) {
  if (messages.empty()) return 0;
  std::vector<size_t> owner(messages.size());
  bool oneWorker = true;
  for (size_t i = 0; i < messages.size(); ++i) {
    owner[i] = WorkerIndex(messages[i]);
    oneWorker = oneWorker && owner[i] == owner[0];
  }
  // The pieces of one segment are one flow's, for one bundle: the usual case.
  if (oneWorker) return AdmitGroup(*workers[owner[0]], messages, maximum, admission);
  size_t refused = 0;
  std::vector<QueuedMessage> part;
  for (size_t w = 0; w < workers.size(); ++w) {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (owner[i] == w) part.push_back(std::move(messages[i]));
    }
    if (!part.empty()) refused += AdmitGroup(*workers[w], part, maximum, admission);
  }
  messages.clear();
  return refused;
}

void MessageQueue::Run(Worker& worker) {
  core::nameThisThread("tunnel-queue");
  // Messages are taken out in batches: one lock and at most one wake-up per batch instead
  // of per packet, and the ring has room again for the next burst while this one is sent.
  std::vector<QueuedMessage> batch;
  batch.reserve(kBatch);
  core::UniqueLock lock(worker.mutex);
  while (true) {
    // A message being handled on a sender's thread goes before the ones queued after it.
    worker.wake.wait(lock.native(), [&] {
      worker.mutex.AssertHeld();
      return worker.stopped || (!worker.handling && (worker.count > 0 || !worker.control.empty()));
    });
    if (worker.stopped) break;
    worker.handling = true;
    worker.handlingThread = std::this_thread::get_id();
    // Control and test frames keep their precedence over adapter packets.
    while (!worker.control.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(worker.control.front()));
      worker.control.pop_front();
    }
    const size_t before = worker.count;
    // Held wake-ups are for messages this thread now takes (or will take before it waits).
    worker.heldWakes.Taken();
    while (worker.count > 0 && batch.size() < kBatch) {
      if (!worker.ring[worker.head].groupTail) --worker.bounded;
      batch.push_back(std::move(worker.ring[worker.head]));
      worker.head = Wrap(worker.head + 1, worker.ring.size());
      --worker.count;
    }
    const bool wakeSenders = worker.roomWaiters > 0 && worker.count < before;
    lock.unlock();
    if (wakeSenders) worker.room.notify_all();
    {
      // The links may hold this batch's datagrams and send them together at its end.
      VirtualLink::SendBatch sending;
      for (QueuedMessage& message : batch) {
        if (stopping.load(std::memory_order_relaxed)) break;
        handler(message);
      }
    }
    // Frames and bundles are released outside the lock: that may take other locks.
    batch.clear();
    lock.lock();
    worker.handling = false;
    worker.handlingThread = std::thread::id();
    worker.handled.notify_all();
  }
}

void MessageQueue::ReleaseHeldWakes() {
  // Deferred only by a burst that held a wake-up: a few uncontended locks once per burst.
  for (auto& worker : workers) {
    bool wake = false;
    {
      core::MutexLock lock(worker->mutex);
      wake = worker->heldWakes.Release();
    }
    if (wake) worker->wake.notify_one();
  }
}

void MessageQueue::Stop() {
  stopping = true;
  for (auto& worker : workers) {
    {
      core::MutexLock lock(worker->mutex);
      worker->stopped = true;
    }
    worker->wake.notify_all();
    worker->room.notify_all();
  }
  for (auto& worker : workers) {
    if (worker->thread.joinable() && worker->thread.get_id() != std::this_thread::get_id()) {
      worker->thread.join();
    }
  }
  for (auto& worker : workers) {
    core::UniqueLock lock(worker->mutex);
    // A sender's thread may still be handling a message: the links it uses must outlive that.
    worker->handled.wait(lock.native(), [&] {
      worker->mutex.AssertHeld();
      return !worker->handling || worker->handlingThread == std::this_thread::get_id();
    });
    worker->control.clear();
    for (auto& slot : worker->ring) slot = QueuedMessage();
    worker->count = 0;
    worker->bounded = 0;
    worker->head = 0;
  }
}

uint64_t MessageQueue::Dropped() const {
  uint64_t dropped = 0;
  for (const auto& worker : workers) {
    core::MutexLock lock(worker->mutex);
    dropped += worker->dropped;
  }
  return dropped;
}

size_t MessageQueue::Queued() const {
  size_t queued = 0;
  for (const auto& worker : workers) {
    core::MutexLock lock(worker->mutex);
    queued += worker->count + worker->control.size();
  }
  return queued;
}

size_t MessageQueue::SendersWaiting() const {
  size_t waiting = 0;
  for (const auto& worker : workers) {
    core::MutexLock lock(worker->mutex);
    waiting += worker->roomWaiters;
  }
  return waiting;
}

}  // namespace skiffen
