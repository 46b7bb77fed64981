// DTLSWrapper, its receiving side: the decrypt thread, which takes queued datagrams in
// batches and parks while the link is idle, and the decryption of a datagram in place on the
// thread that received it while the channel is idle.
#include <chrono>

#include "engine/engine_log.h"
#include "engine/links/dtls_wrapper.h"
#include "engine/ping_trace.h"
#include "engine/tunables.h"
#include "engine/wake_burst.h"
#include "runtime/thread_name.h"

namespace skiffendtls {

using skiffen::TapFrame;

namespace {

// Received inputs the decrypt thread takes out of the queue at once at most.
constexpr size_t kDecryptBatch = 64;

// Set while this thread decrypts datagrams it received itself (DecryptHere).
thread_local bool tlsDecryptingHere = false;

}  // namespace

bool DTLSWrapper::DecryptingHere() { return tlsDecryptingHere; }

void DTLSWrapper::RunDecrypt() {
  core::nameThisThread("dtls-decrypt");
  SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::RunDecrypt", "RunDecrypt() {}",
              parks.load() == 0 ? "starts" : "starts again after parking");
  // Inputs are taken out in batches: one lock and at most one wake-up per batch.
  std::vector<std::unique_ptr<TapFrame>> inputs;
  inputs.reserve(kDecryptBatch);
  std::vector<std::unique_ptr<TapFrame>> decrypted;
  bool parking = false;
  while (!stopped && !parking) {
    skiffen::WakeBurst burst;  // a batch's packets wake the device's writer once
    // Only handshake flights are retransmitted on a timer: once the handshake is done the
    // session lock is not taken for it on every record.
    const long delayMs = handshakeDone ? -1 : RetransmitDelayMs();
    {
      core::UniqueLock lock(queueMutex);
      // Inputs queued while a caller decrypts in place wait until it is done: they came
      // after its datagram.
      const auto ready = [this] {
        queueMutex.AssertHeld();
        return quit || failedInPlace || (!decrypting && !queue.empty());
      };
      const uint32_t idleMs = skiffen::Tunables::DecryptIdleMilli.Get();
      if (delayMs < 0 && idleMs == 0) {
        queueCv.wait(lock.native(), ready);
      } else if (delayMs < 0) {
        while (!queueCv.wait_for(lock.native(), std::chrono::milliseconds(idleMs), ready)) {
          // Idle for that long (and no caller decrypting in place, who would wake it): the
          // thread ends, and its frame cache with it; the next input starts another.
          if (!decrypting) {
            parked = true;
            parkedHint.store(true, std::memory_order_relaxed);
            parks.fetch_add(1, std::memory_order_relaxed);
            parking = true;
            break;
          }
        }
        if (parking) break;
      } else {
        queueCv.wait_for(lock.native(), std::chrono::milliseconds(delayMs), ready);
      }
      if (quit || failedInPlace) break;
      if (!decrypting) {
        while (!queue.empty() && inputs.size() < kDecryptBatch) {
          inputs.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      if (!inputs.empty()) {
        decrypting = true;
        decryptingThread = std::this_thread::get_id();
        inBatch = inputs.size();
      }
    }
    if (inputs.empty()) {  // the retransmission timer ran out
      if (stopped) break;
      HandleRetransmitTimer();
      FlushStates();
      continue;
    }
    const bool ok = DecryptBatch(inputs, decrypted, true);
    inputs.clear();
    bool readerWaits;
    {
      core::MutexLock lock(queueMutex);
      decrypting = false;
      decryptingThread = std::thread::id();
      inBatch = 0;
      // The queue moves again: full datagram queues wait for room again.
      roomStalled = false;
      readerWaits = roomWaiters > 0;
    }
    decryptDone.notify_all();
    if (!useDtls || readerWaits) roomCv.notify_all();
    if (!ok) break;
  }
  if (parking) {
    // What the channel holds only while records flow goes back with the thread; the input
    // that starts the next thread waits for this one's return (RestartDecrypt joins it).
    ReleaseIdleMemory();
    return;
  }
  {
    // Nothing reads the queue any more: refuse further input instead of piling it up.
    core::MutexLock lock(queueMutex);
    quit = true;
    queue.clear();
  }
  roomCv.notify_all();
  SetState(state.load() == Connected || peerClosed ? Disconnected : Failed);
  FlushStates();
}

bool DTLSWrapper::DecryptBatch(std::vector<std::unique_ptr<TapFrame>>& inputs,
                               std::vector<std::unique_ptr<TapFrame>>& decrypted, bool queued,
                               size_t* opened) {
  for (auto& input : inputs) {
    if (stopped) return true;
    bool ok = false;
    bool justFinished = false;
    decrypted.clear();
    if (skiffen::PingTrace::Enabled()) {
      skiffen::PingTrace::SetDecryptTimes(arrivals.LastNs(), skiffen::PingTrace::NowNs());
    }
    const OwnInput own = readingOwn ? OpenOwn(input, decrypted) : OwnInput::ForSsl;
    if (own != OwnInput::ForSsl) {
      if (queued) TakenInputDone();
      if (own == OwnInput::Failed) return false;
      if (opened != nullptr) *opened += decrypted.size();
      for (auto& plain : decrypted) {
        if (stopped) break;
        if (!queued) NoteDecryptedHere(*plain);
        decryptedCallback(std::move(plain));
      }
      decrypted.clear();
      continue;
    }
    {
      core::MutexLock lock(sslMutex);
      if (ssl == nullptr) return false;
      ok = ProcessInput(std::move(input), decrypted);
      // Handshake flights, retransmissions the peer asked for and alerts all leave here.
      DrainWriteBio(handshakeDone ? nullptr : "RunDecrypt(): Sending handshake bytes {}");
      if (ok && !handshakeDone && SSL_is_init_finished(ssl.get())) {
        handshakeDone = true;
        justFinished = true;
        ArmOwnRecords();
      }
    }
    if (queued) TakenInputDone();
    FlushStates();
    if (!ok) return false;
    if (opened != nullptr) *opened += decrypted.size();
    // The first record was decrypted into the frame that carried it.
    for (auto& plain : decrypted) {
      if (stopped) break;
      if (!queued) NoteDecryptedHere(*plain);
      decryptedCallback(std::move(plain));
    }
    decrypted.clear();
    if (justFinished) {
      DTLSState expected = Connecting;
      if (state.compare_exchange_strong(expected, Connected)) {
        core::MutexLock lock(pendingMutex);
        pendingStates.push_back(Connected);
      }
      FlushStates();
    }
  }
  return true;
}

void DTLSWrapper::TakenInputDone() {
  if (useDtls) {
    // Datagrams never wait for room: nobody to wake.
    inBatch.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  {
    core::MutexLock lock(queueMutex);
    inBatch.fetch_sub(1, std::memory_order_relaxed);
  }
  roomCv.notify_all();
}

void DTLSWrapper::DecryptHereIfIdle(const char* data, uint32_t length) {
  if (!TryDecryptHere(data, length)) Enqueue(data, length);
}

bool DTLSWrapper::TryDecryptHere(const char* data, uint32_t length) {
  // While datagrams keep coming close together, the decrypt thread's pipeline carries them
  // faster than the receiving thread would: only a datagram that finds the channel idle is
  // decrypted here. One that finds it idle while the decrypt thread is parked is decrypted
  // here too, without touching the parked budget: a ping every few milliseconds never
  // starts the thread. While the thread is parked, datagrams that come close together (a
  // ping and the answer to ours, a link test's echoes) are decrypted here within the budget
  // instead of starting it.
  const bool idle = Arrive();
  const Datagram datagram{data, length};
  return (idle || parkedHint.load(std::memory_order_relaxed)) &&
         DecryptHere(&datagram, 1, false, false, nullptr, !idle);
}

bool DTLSWrapper::TakeParkedBudget(size_t count) {
  // The window is the idle time that parks the thread: at most that many records per such
  // spell are decrypted by the receiving thread, however long the burst.
  const int64_t now = skiffen::IdleGate::NowNs();
  const int64_t window = static_cast<int64_t>(skiffen::Tunables::DecryptIdleMilli.Get()) * 1000000;
  if (now - burstStartNs >= window) {
    burstStartNs = now;
    burstRecords = 0;
  }
  if (burstRecords + count > skiffen::Tunables::ParkedDecryptRecords.Get()) return false;
  burstRecords += count;
  return true;
}

size_t DTLSWrapper::DecryptFromElsewhere(const char* data, uint32_t length) {
  const Datagram datagram{data, length};
  size_t opened = 0;
  DecryptHere(&datagram, 1, false, true, &opened);
  return opened;
}

bool DTLSWrapper::DecryptInPlace(const Datagram* datagrams, size_t count, bool onlyParked) {
  return DecryptHere(datagrams, count, onlyParked, false, nullptr);
}

bool DTLSWrapper::DecryptHere(const Datagram* datagrams, size_t count, bool onlyParked, bool any,
                              size_t* opened, bool charged) {
  if (count == 0 || !useDtls || !handshakeDone || stopped) return false;
  {
    core::MutexLock lock(queueMutex);
    // Others are ahead of these datagrams: they wait their turn on the decrypt thread.
    if (quit || decrypting || !queue.empty()) return false;
    if (!any && (parked ? charged && !TakeParkedBudget(count) : onlyParked)) return false;
    decrypting = true;
    decryptingThread = std::this_thread::get_id();
  }
  for (size_t i = 0; i < count; ++i) {
    if (auto frame = FrameOf(datagrams[i].data, datagrams[i].length)) {
      inPlaceInputs.push_back(std::move(frame));
    }
  }
  decryptedInPlace.fetch_add(inPlaceInputs.size(), std::memory_order_relaxed);
  const bool wasHere = tlsDecryptingHere;
  tlsDecryptingHere = true;
  const bool ok = DecryptBatch(inPlaceInputs, inPlaceDecrypted, false, opened);
  tlsDecryptingHere = wasHere;
  inPlaceInputs.clear();
  bool wake;
  bool restart;
  {
    core::MutexLock lock(queueMutex);
    decrypting = false;
    decryptingThread = std::thread::id();
    // A real error ends the channel on the decrypt thread, as if it had met it there.
    if (!ok) failedInPlace = true;
    wake = !ok || !queue.empty();
    restart = wake && Unpark();
  }
  decryptDone.notify_all();
  if (restart) {
    RestartDecrypt();
  } else if (wake) {
    queueCv.notify_one();
  }
  return true;
}

}  // namespace skiffendtls
