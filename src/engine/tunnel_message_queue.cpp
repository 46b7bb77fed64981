#include "engine/tunnel_message_queue.h"

#include <pthread.h>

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
  QueuedMessage refused;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || count >= maximum || count >= ring.size()) {
      ++dropped;
      // Destroyed outside the lock: the frame and bundle release may take other locks.
      refused = std::move(message);
    } else {
      ring[(head + count) % ring.size()] = std::move(message);
      ++count;
    }
  }
  if (refused.frame || refused.bundle) return false;
  wake.notify_one();
  return true;
}

void MessageQueue::Run() {
  pthread_setname_np(pthread_self(), "tunnel-queue");
  // Messages are taken out in batches: one lock and at most one wake-up per batch instead
  // of per packet, and the ring has room again for the next burst while this one is sent.
  std::vector<QueuedMessage> batch;
  batch.reserve(kBatch);
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    wake.wait(lock, [this] { return stopped || count > 0 || !control.empty(); });
    if (stopped) break;
    // Control and test frames keep their precedence over adapter packets.
    while (!control.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(control.front()));
      control.pop_front();
    }
    while (count > 0 && batch.size() < kBatch) {
      batch.push_back(std::move(ring[head]));
      head = (head + 1) % ring.size();
      --count;
    }
    lock.unlock();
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
  }
}

void MessageQueue::Stop() {
  stopping = true;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
  }
  wake.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  std::lock_guard<std::mutex> lock(mutex);
  control.clear();
  for (auto& slot : ring) slot = QueuedMessage();
  count = 0;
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

}  // namespace skiffen
