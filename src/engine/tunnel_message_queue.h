// skiffen::MessageQueue: the threads through which a tunnel sends every frame that leaves it
// over a link (or, when nothing waits, the caller in their place), the bundles spread over
// them; adapter packets go through a bounded ring that never allocates, the few control and
// test frames through an unbounded list.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/tap_frame.h"
#include "engine/wake_burst.h"
#include "runtime/annotated_mutex.h"

namespace skiffen {

class V2LANLink;

struct QueuedMessage {
  // How the message leaves (the numbers appear in log lines).
  enum Kind : uint32_t {
    // A packet of the device: on the reliable or active link; its frame returns to the adapter.
    kDevicePacket = 0,
    kOnActiveLink = 1,   // on the active link
    kOnLinkAtIndex = 5,  // on the link at linkIndex
  };
  uint32_t kind = kDevicePacket;
  std::shared_ptr<V2LANLink> bundle;
  std::unique_ptr<TapFrame> frame;
  bool preferReliable = false;
  uint32_t linkIndex = 0;
  // A packet of a group after its first: the group counts once against the bound.
  bool groupTail = false;
};

class MessageQueue {
 public:
  using Handler = std::function<void(QueuedMessage&)>;

  // What the adapter lane admits besides its bound on messages: at most `frames` frames at
  // once (the lane's memory: every frame is a whole TapFrame), and how long a sender waits
  // for room in a full lane before the message is refused (0: refused at once).
  struct Admission {
    size_t frames = SIZE_MAX;
    std::chrono::microseconds wait{0};
    // Set true when the messages did not fit at once (waited for room, or refused).
    bool* full = nullptr;
  };

  // Messages held without a wake-up before the worker is woken anyway.
  static constexpr size_t kWakeEvery = HeldWakes::kWakeEvery;

  // `ringCapacity` bounds each adapter lane whatever the bound given to Send says. With
  // several `workers`, the messages of one bundle always go to the same worker (its thread,
  // its lanes, its order), and the bundles are spread over the workers: packets for several
  // peers are encrypted and sent on several threads, one peer's packets never on two at once.
  explicit MessageQueue(size_t ringCapacity, size_t workers = 1);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Sets the handler and starts the threads.
  void Start(Handler handler);
  // Unbounded lane; false (and the message destroyed) when stopped.
  bool Send(QueuedMessage&& message);
  // Unbounded lane, the messages in order and all at once: each worker is woken once for its
  // share, not once per message (a link test's plan). False (and every message destroyed)
  // when stopped; `messages` is left empty.
  bool SendAll(std::vector<QueuedMessage>& messages);
  // Bounded lane: refused when stopped or when `maximum` messages wait already.
  bool Send(QueuedMessage&& message, uint32_t maximum);
  // Bounded lane, but when `mayRunHere` and nothing is queued or being handled for the
  // message's worker, the handler runs on the calling thread at once: no wake-up of the
  // worker's thread, and the order of messages stays the order of the calls. Inside the
  // calling thread's WakeBurst (a device reader's burst) a queued message wakes the worker's
  // thread only once kWakeEvery of them wait; the rest is taken in one go when the burst
  // ends, instead of one wake-up (and one short batch) per message.
  bool SendOrHandle(QueuedMessage&& message, uint32_t maximum, bool mayRunHere,
                    const Admission& admission);
  bool SendOrHandle(QueuedMessage&& message, uint32_t maximum, bool mayRunHere) {
    return SendOrHandle(std::move(message), maximum, mayRunHere, Admission());
  }
  // Bounded lane for messages admitted or refused together (the packets one large segment
  // from the adapter was split into): admitted when not stopped and fewer than `maximum`
  // wait, and then counted as one, so a group is never cut and the bound stays a bound on
  // what the adapter's reader handed over. Returns how many were refused (none or all; a
  // group whose messages belong to different workers is admitted per worker); `messages` is
  // left empty.
  size_t SendGroup(std::vector<QueuedMessage>& messages, uint32_t maximum,
                   const Admission& admission);
  size_t SendGroup(std::vector<QueuedMessage>& messages, uint32_t maximum) {
    return SendGroup(messages, maximum, Admission());
  }
  // Stops the threads, joins them, waits for a handler running on a caller's thread (unless
  // that is this thread) and destroys what is still queued; idempotent.
  void Stop();

  uint64_t Dropped() const;
  size_t Queued() const;
  // Senders waiting for room in an adapter lane (tests wait for them).
  size_t SendersWaiting() const;
  // Messages whose handler ran on the sending thread.
  uint64_t HandledInPlace() const { return handledInPlace.load(std::memory_order_relaxed); }
  size_t Workers() const { return workers.size(); }

 private:
  // Messages taken out and handled per wake-up at most.
  static constexpr size_t kBatch = 64;

  // One thread with its lanes: the adapter lane (a ring) and the control lane (a list).
  struct Worker {
    explicit Worker(size_t ringCapacity) : ring(ringCapacity > 0 ? ringCapacity : 1) {}
    // Guards the lanes and the state below; never held while the handler runs. A leaf: no
    // other lock is taken under it (refused messages are destroyed after it is released).
    mutable core::Mutex mutex;
    std::condition_variable wake;
    std::vector<QueuedMessage> ring ABSL_GUARDED_BY(mutex);
    size_t head ABSL_GUARDED_BY(mutex) = 0;
    size_t count ABSL_GUARDED_BY(mutex) = 0;
    // What counts against the bound: messages, a group as one.
    size_t bounded ABSL_GUARDED_BY(mutex) = 0;
    std::deque<QueuedMessage> control ABSL_GUARDED_BY(mutex);
    bool stopped ABSL_GUARDED_BY(mutex) = true;
    // A handler runs (on the worker's thread or a caller's): nobody else starts one
    // meanwhile.
    bool handling ABSL_GUARDED_BY(mutex) = false;
    // A caller's thread while it runs the handler.
    std::thread::id handlingThread ABSL_GUARDED_BY(mutex);
    std::condition_variable handled;  // `handling` went false
    std::condition_variable room;     // the thread took messages out of the adapter lane
    size_t roomWaiters ABSL_GUARDED_BY(mutex) = 0;  // senders waiting on `room`
    // Messages queued since the thread last took any, with their wake-up held.
    HeldWakes heldWakes ABSL_GUARDED_BY(mutex);
    uint64_t dropped ABSL_GUARDED_BY(mutex) = 0;
    // Started by Start, joined by Stop (the queue's owner's threads).
    std::thread thread;
  };

  Worker& WorkerOf(const QueuedMessage& message);
  size_t WorkerIndex(const QueuedMessage& message) const;
  void Run(Worker& worker);
  // Whether `frames` more messages fit the worker's adapter lane; with a wait, the caller
  // sleeps until they do, the queue stops or the wait is over. The worker's lock is held.
  bool Admit(Worker& worker, core::UniqueLock& lock, size_t frames, uint32_t maximum,
             const Admission& admission) ABSL_EXCLUSIVE_LOCKS_REQUIRED(worker.mutex);
  // Admits the group (all of one worker) into that worker's adapter lane; how many were
  // refused (none or all).
  size_t AdmitGroup(Worker& worker, std::vector<QueuedMessage>& messages, uint32_t maximum,
                    const Admission& admission) ABSL_LOCKS_EXCLUDED(worker.mutex);

  // At a burst's end: every worker with messages waiting for a wake-up is woken. Cheap when
  // none wait.
  void ReleaseHeldWakes();

  Handler handler;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<uint64_t> handledInPlace{0};
  // What a sender's burst defers when it holds a wake-up; forgotten first when the queue
  // goes, so that a burst that outlives it reaches nothing of it.
  std::shared_ptr<OwnedWakeTarget> wakeTarget;
  // Set first by Stop, read without the lock: the rest of a batch is dropped, not sent.
  std::atomic<bool> stopping{false};
};

}  // namespace skiffen
