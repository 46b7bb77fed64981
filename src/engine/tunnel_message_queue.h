// skiffen::MessageQueue: the single thread through which a tunnel sends every frame that
// leaves it over a link (or, when nothing waits, the caller in its place); adapter packets go
// through a bounded ring that never allocates, the few control and test frames through an
// unbounded list.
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

namespace skiffen {

class V2LANLink;

struct QueuedMessage {
  // 0: the packet goes on the reliable or active link and the frame returns to the adapter;
  // 1: on the active link; 5: on the link at linkIndex.
  uint32_t kind = 0;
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

  // `ringCapacity` bounds the adapter lane whatever the bound given to Send says.
  explicit MessageQueue(size_t ringCapacity);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Sets the handler and starts the thread.
  void Start(Handler handler);
  // Unbounded lane; false (and the message destroyed) when stopped.
  bool Send(QueuedMessage&& message);
  // Bounded lane: refused when stopped or when `maximum` messages wait already.
  bool Send(QueuedMessage&& message, uint32_t maximum);
  // Bounded lane, but when `mayRunHere` and nothing is queued or being handled, the handler
  // runs on the calling thread at once: no wake-up of the queue's thread, and the order of
  // messages stays the order of the calls.
  bool SendOrHandle(QueuedMessage&& message, uint32_t maximum, bool mayRunHere,
                    const Admission& admission);
  bool SendOrHandle(QueuedMessage&& message, uint32_t maximum, bool mayRunHere) {
    return SendOrHandle(std::move(message), maximum, mayRunHere, Admission());
  }
  // Bounded lane for messages admitted or refused together (the packets one large segment
  // from the adapter was split into): admitted when not stopped and fewer than `maximum`
  // wait, and then counted as one, so a group is never cut and the bound stays a bound on
  // what the adapter's reader handed over. Returns how many were refused (none or all);
  // `messages` is left empty.
  size_t SendGroup(std::vector<QueuedMessage>& messages, uint32_t maximum,
                   const Admission& admission);
  size_t SendGroup(std::vector<QueuedMessage>& messages, uint32_t maximum) {
    return SendGroup(messages, maximum, Admission());
  }
  // Stops the thread, joins it, waits for a handler running on a caller's thread (unless
  // that is this thread) and destroys what is still queued; idempotent.
  void Stop();

  uint64_t Dropped() const;
  size_t Queued() const;
  // Senders waiting for room in the adapter lane (tests wait for them).
  size_t SendersWaiting() const;
  // Messages whose handler ran on the sending thread.
  uint64_t HandledInPlace() const { return handledInPlace.load(std::memory_order_relaxed); }

 private:
  // Messages taken out and handled per wake-up at most.
  static constexpr size_t kBatch = 64;

  void Run();
  // Whether `frames` more messages fit the adapter lane; with a wait, the caller sleeps until
  // they do, the queue stops or the wait is over. The lock is held.
  bool Admit(std::unique_lock<std::mutex>& lock, size_t frames, uint32_t maximum,
             const Admission& admission);

  Handler handler;
  mutable std::mutex mutex;  // guards everything below; never held while the handler runs
  std::condition_variable wake;
  std::vector<QueuedMessage> ring;
  size_t head = 0;
  size_t count = 0;
  size_t bounded = 0;  // what counts against the bound: messages, a group as one
  std::deque<QueuedMessage> control;
  bool stopped = true;
  // A handler runs (on the queue's thread or a caller's): nobody else starts one meanwhile.
  bool handling = false;
  std::thread::id handlingThread;   // a caller's thread while it runs the handler
  std::condition_variable handled;  // `handling` went false
  std::condition_variable room;     // the thread took messages out of the adapter lane
  size_t roomWaiters = 0;           // senders waiting on `room`
  uint64_t dropped = 0;
  std::atomic<uint64_t> handledInPlace{0};
  // Set first by Stop, read without the lock: the rest of a batch is dropped, not sent.
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace skiffen
