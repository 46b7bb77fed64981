#include "engine/tunnel_message_queue.h"

#include <pthread.h>

#include <algorithm>

#include "engine/links/link_bundle.h"
#include "engine/links/virtual_link.h"

namespace skiffen {

MessageQueue::MessageQueue(size_t ringCapacity) : ring(ringCapacity > 0 ? ringCapacity : 1) {}

MessageQueue::~MessageQueue() { Stop(); }

void MessageQueue::Start(Handler h) {
  std::lock_guard<std::mutex> lock(mutex);
  if (thread.joinable()) return;
  handler = std::move(h);
  stopped = false;
  stopping = false;
  thread = std::thread(&MessageQueue::Run, this);
}

bool MessageQueue::Send(QueuedMessage&& message) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) {
      ++dropped;
      return false;
    }
    control.push_back(std::move(message));
  }
  wake.notify_one();
  return true;
}

bool MessageQueue::Send(QueuedMessage&& message, uint32_t maximum) {
  return SendOrHandle(std::move(message), maximum, false);
}

bool MessageQueue::Admit(std::unique_lock<std::mutex>& lock, size_t frames, uint32_t maximum,
                         const Admission& admission) {
  const size_t capacity = std::min(ring.size(), admission.frames);
  const auto fits = [&] { return stopped || (bounded < maximum && count + frames <= capacity); };
  if (fits()) return !stopped;
  if (admission.full != nullptr) *admission.full = true;
  // What can never fit is refused without waiting.
  if (frames > capacity || maximum == 0 || admission.wait.count() <= 0) return false;
  ++roomWaiters;
  room.wait_for(lock, admission.wait, fits);
  --roomWaiters;
  return !stopped && bounded < maximum && count + frames <= capacity;
}

bool MessageQueue::SendOrHandle(QueuedMessage&& message, uint32_t maximum, bool mayRunHere,
                                const Admission& admission) {
  QueuedMessage refused;
  bool admitted = true;
  bool here = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!Admit(lock, 1, maximum, admission)) {
      admitted = false;
      ++dropped;
      // Destroyed outside the lock: the frame and bundle release may take other locks.
      refused = std::move(message);
    } else if (mayRunHere && !handling && count == 0 && control.empty()) {
      // Nothing waits and nothing is being sent: this message is next in any case.
      handling = true;
      handlingThread = std::this_thread::get_id();
      here = true;
    } else {
      ring[(head + count) % ring.size()] = std::move(message);
      ++count;
      ++bounded;
    }
  }
  if (!admitted) return false;
  if (!here) {
    wake.notify_one();
    return true;
  }
  struct Done {
    MessageQueue& queue;
    ~Done() {
      bool more;
      {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.handling = false;
        queue.handlingThread = std::thread::id();
        more = queue.count > 0 || !queue.control.empty();
      }
      queue.handled.notify_all();
      // Messages that came meanwhile waited for this one: the thread sends them now.
      if (more) queue.wake.notify_one();
    }
  } done{*this};
  handledInPlace.fetch_add(1, std::memory_order_relaxed);
  handler(message);
  return true;
}

size_t MessageQueue::SendGroup(std::vector<QueuedMessage>& messages, uint32_t maximum,
                               const Admission& admission) {
  size_t refused = 0;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!Admit(lock, messages.size(), maximum, admission)) {
      dropped += messages.size();
      refused = messages.size();
    } else {
      for (size_t i = 0; i < messages.size(); ++i) {
        messages[i].groupTail = i > 0;
        ring[(head + count) % ring.size()] = std::move(messages[i]);
        ++count;
      }
      ++bounded;
    }
  }
  // Refused frames and bundles are released outside the lock: that may take other locks.
  messages.clear();
  if (refused == 0) wake.notify_one();
  return refused;
}

void MessageQueue::Run() {
  pthread_setname_np(pthread_self(), "tunnel-queue");
  // Messages are taken out in batches: one lock and at most one wake-up per batch instead
  // of per packet, and the ring has room again for the next burst while this one is sent.
  std::vector<QueuedMessage> batch;
  batch.reserve(kBatch);
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    // A message being handled on a sender's thread goes before the ones queued after it.
    wake.wait(lock, [this] { return stopped || (!handling && (count > 0 || !control.empty())); });
    if (stopped) break;
    handling = true;
    handlingThread = std::this_thread::get_id();
    // Control and test frames keep their precedence over adapter packets.
    while (!control.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(control.front()));
      control.pop_front();
    }
    const size_t before = count;
    while (count > 0 && batch.size() < kBatch) {
      if (!ring[head].groupTail) --bounded;
      batch.push_back(std::move(ring[head]));
      head = (head + 1) % ring.size();
      --count;
    }
    const bool wakeSenders = roomWaiters > 0 && count < before;
    lock.unlock();
    if (wakeSenders) room.notify_all();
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
    handling = false;
    handlingThread = std::thread::id();
    handled.notify_all();
  }
}

void MessageQueue::Stop() {
  stopping = true;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
  }
  wake.notify_all();
  room.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  std::unique_lock<std::mutex> lock(mutex);
  // A sender's thread may still be handling a message: the links it uses must outlive that.
  handled.wait(lock, [this] { return !handling || handlingThread == std::this_thread::get_id(); });
  control.clear();
  for (auto& slot : ring) slot = QueuedMessage();
  count = 0;
  bounded = 0;
  head = 0;
}

uint64_t MessageQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex);
  return dropped;
}

size_t MessageQueue::Queued() const {
  std::lock_guard<std::mutex> lock(mutex);
  return count + control.size();
}

size_t MessageQueue::SendersWaiting() const {
  std::lock_guard<std::mutex> lock(mutex);
  return roomWaiters;
}

}  // namespace skiffen
