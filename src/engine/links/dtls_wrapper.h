// skiffendtls::DTLSWrapper: the encrypted channel of one virtual link, DTLS over datagrams or
// TLS over a stream, run on memory BIOs so that the owning link does all network I/O.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/idle_gate.h"
#include "engine/links/data_watch.h"
#include "engine/links/dtls_certificate.h"
#include "engine/links/dtls_record_cipher.h"
#include "engine/tap_frame.h"
#include "engine/tunables.h"
#include "runtime/annotated_mutex.h"
#include "runtime/owned.h"

namespace skiffendtls {

// Throws SysException ("what: <OpenSSL error>") when ok is 0; true otherwise.
bool check_openssl(int ok, const std::string& what);
// Classifies the result of an SSL call: true for no error or "wants more I/O", false for a
// closed connection or a real error (logged).
bool check_openssl_ret(SSL* ssl, int result, const std::string& what);

class DTLSWrapper {
 public:
  enum DTLSState { Disconnected = 0, Connecting = 1, Connected = 2, Failed = 3 };

  using DecryptedCallback = std::function<void(std::unique_ptr<skiffen::TapFrame>)>;
  using EncryptedCallback = std::function<void(const void* data, size_t length)>;
  using StateCallback = std::function<void(DTLSState)>;

  // Received inputs waiting for the decrypt thread at most. A stream's reader waits for
  // room, since a lost chunk would break it; so does a datagram's, on a thread that may wait
  // (WaitForRoomOnThisThread): the datagrams behind it then stay in the socket's buffer,
  // which holds a burst in far less memory than frames do, until the decrypt thread catches
  // up. Elsewhere, or once a wait ran out without the decrypt thread taking anything, a
  // datagram that finds the queue full is dropped (counted).
  static constexpr size_t kDefaultQueueLimit = 1024;
  // How long a datagram's reader waits for room at most before it drops again.
  static constexpr std::chrono::milliseconds kRoomWait{200};

  // Generates the channel's own certificate for `name`; throws std::runtime_error on failure.
  explicit DTLSWrapper(const std::string& name);
  // Stops the channel (as Stop). The decrypted and state callbacks only report: no callback
  // destroys or stops its own channel. Destroying it, or calling Stop, on the decrypt thread
  // or on a thread decrypting in place (the receive path that runs the callbacks) would free
  // the session under that path or wait for the thread itself; either aborts the process
  // with a log line instead. The encrypted callback runs under the session lock and must not
  // destroy the wrapper either, nor may callbacks run by Start, Encrypt or Stop (their caller
  // holds the wrapper).
  virtual ~DTLSWrapper();
  DTLSWrapper(const DTLSWrapper&) = delete;
  DTLSWrapper& operator=(const DTLSWrapper&) = delete;

  static std::string StateName(DTLSState state);

  void SetEncryptedCallback(EncryptedCallback callback) { encryptedCallback = std::move(callback); }
  void SetDecryptedCallback(DecryptedCallback callback) { decryptedCallback = std::move(callback); }
  void SetStateCallback(StateCallback callback) { stateCallback = std::move(callback); }

  // Builds the OpenSSL context and session; false when OpenSSL gives no object, throws on
  // other OpenSSL failures.
  bool InitContext();
  // Begins the handshake (client's first flight leaves here) and starts the decrypt thread.
  // Runs once; never after Stop.
  void Start();
  // One datagram (DTLS) or chunk of the stream (TLS) from the peer. Input that cannot be a
  // record (empty, shorter than a DTLS record header, larger than a frame) is dropped and
  // counted, and so is a datagram that finds the queue full; a chunk of the stream that
  // finds it full waits until the decrypt thread makes room or the channel stops. While the
  // decrypt thread is parked, a connected DTLS channel decrypts up to tunable
  // ParkedDecryptRecords datagrams per DecryptIdleMilli on the calling thread instead of
  // starting it (as DecryptHereIfIdle does); the next one beyond them starts it.
  void QueueReceived(const char* data, uint32_t length);
  // One received datagram, as QueueReceivedMany takes it.
  struct Datagram {
    const char* data;
    uint32_t length;
  };
  // Datagrams that came together (one read of the socket), in order: as QueueReceived of
  // each, with one lock of the queue and at most one wake-up of the decrypt thread; while it
  // is parked, decrypted here together when all of them fit the parked budget. `noted`:
  // their arrival was noted already (one that TryDecryptHere did not take), so that a
  // datagram counts once toward the channel's bursts and an exchange's turns.
  void QueueReceivedMany(const Datagram* datagrams, size_t count, bool noted = false);
  // Like QueueReceived, but once the handshake is done a datagram that finds nothing queued
  // or being decrypted is decrypted on the calling thread and its frames handed to the
  // decrypted callback there, which spares the wake-up of the decrypt thread. With tunable
  // InlineIdleMicros above 0, only when it finds the channel idle (IdleGate, with
  // InlineBusyMicros and InlineBurstPackets), or while the thread is parked within
  // ParkedDecryptRecords: a datagram that finds the channel idle is not charged to that
  // budget. The order of the frames stays the order of the calls.
  void DecryptHereIfIdle(const char* data, uint32_t length);
  // DecryptHereIfIdle without the queueing: false when the datagram was not taken here (the
  // caller queues it, alone or with others).
  bool TryDecryptHere(const char* data, uint32_t length);
  // Whether this thread is decrypting datagrams that it received itself (in place), in the
  // callbacks that take their frames: the packet has come its whole way on this thread.
  static bool DecryptingHere();
  // The last datagram decrypted on a receiving thread carried a fragment of a larger datagram
  // with more of it to follow: the next datagram to arrive is taken as its next piece, which
  // goes the first one's way (IdleGate's `follows`) instead of counting as a close packet.
  bool FollowerDue() const { return followerDue.load(std::memory_order_relaxed); }
  // The next datagram to arrive would be an exchange's next turn: exactly one datagram went
  // to the peer since the last one came (IdleGate's `otherWay`).
  bool TurnDue() const { return arrivals.TurnDue(sentDatagrams.load(std::memory_order_relaxed)); }
  // One datagram from a sender other than the peer's address as the link knows it: decrypted
  // on the calling thread, its frames handed to the decrypted callback there, when the
  // handshake is done and nothing else is queued or being decrypted (else it is dropped, not
  // judged). Answers the records in it that authenticated under the session and passed the
  // replay check (0: none, or not judged).
  size_t DecryptFromElsewhere(const char* data, uint32_t length);
  // Changes the queue limit (at least 1); meant for set-up, before traffic.
  void SetQueueLimit(size_t limit);
  // The calling thread reads one link's socket and nothing depends on it reading on while a
  // channel's queue is full (a link's own receive thread): from now on, a datagram it queues
  // into a full queue waits for room (up to kRoomWait) instead of being dropped.
  static void WaitForRoomOnThisThread();
  // Times a datagram's reader waited for room in the queue.
  uint64_t RoomWaits() const { return roomWaits.load(std::memory_order_relaxed); }
  // Encrypts application data; the ciphertext leaves through the encrypted callback, one
  // record per call in DTLS mode.
  void Encrypt(const void* data, uint32_t length);
  // Ends the decrypt thread, waits for a decryption running on a caller's thread and frees
  // the session; harmless when repeated. Never on a thread running one of this channel's
  // callbacks (see the destructor): that aborts.
  void Stop(bool wasUp);

  // Application data (more than one-byte pings) that this channel encrypted; the owner
  // notes what it receives there too.
  skiffen::DataWatch& Traffic() { return traffic; }

  DTLSState GetState() const { return state.load(); }
  // The owning link's name, for log lines.
  const std::string& Name() const { return name; }
  const CertificateInfo& Certificate() const { return certificate; }
  const std::string& Fingerprint() const { return certificate.fingerprint; }
  void SetPeerFingerprint(const std::string& fingerprint);
  std::string PeerFingerprint() const;
  // The protocol and cipher of the finished handshake ("DTLSv1.2, ECDHE-ECDSA-AES256-GCM-SHA384")
  // for the line that says the channel is up; empty before the handshake is done.
  std::string SessionText();
  // Received inputs dropped because their length cannot be a record.
  uint64_t DroppedInputs() const { return droppedInputs.load(std::memory_order_relaxed); }
  // Received datagrams dropped because the queue was full.
  uint64_t QueueDrops() const { return queueDrops.load(std::memory_order_relaxed); }
  // Datagrams decrypted on the caller's thread: by DecryptHereIfIdle, or by any way in
  // while the decrypt thread was parked.
  uint64_t DecryptedInPlace() const { return decryptedInPlace.load(std::memory_order_relaxed); }
  // Times the decrypt thread ended for lack of input (tunable DecryptIdleMilli), and whether
  // it is parked now.
  uint64_t DecryptParks() const { return parks.load(std::memory_order_relaxed); }
  bool DecryptParked() ABSL_LOCKS_EXCLUDED(queueMutex) {
    core::MutexLock lock(queueMutex);
    return parked;
  }
  // Application-data records this channel opened and sealed itself (DtlsOwnRecords), and
  // the received ones it dropped: seen before (within the replay window), too far behind
  // the highest one seen to judge (late), or failing authentication.
  uint64_t OwnRecordsOpened() const { return ownOpened.load(std::memory_order_relaxed); }
  uint64_t OwnRecordsSealed() const { return ownSealed.load(std::memory_order_relaxed); }
  uint64_t ReplayedRecords() const { return replayedRecords.load(std::memory_order_relaxed); }
  uint64_t LateRecords() const { return lateRecords.load(std::memory_order_relaxed); }
  uint64_t ForgedRecords() const { return forgedRecords.load(std::memory_order_relaxed); }
  // Whether application data is sealed by the channel itself now (after the handshake and
  // the first record it opened).
  bool SealsOwnRecords() const { return writingOwn.load(std::memory_order_acquire); }

  bool isServer = false;
  bool useDtls = true;
  // DTLS only: after the handshake, application-data records are sealed and opened by the
  // channel itself where the suite allows (DtlsRecordCipher). Set before Start.
  bool ownRecords = skiffen::Tunables::DtlsOwnRecords.Get() != 0;

 private:
  static int CertificateCallback(int preverify, X509_STORE_CTX* store);
  static void InfoCallback(const SSL* ssl, int where, int value);
  static DTLSWrapper* FromSsl(const SSL* ssl);

  void RunDecrypt();
  // Aborts the process, naming `what`, when the calling thread is the decrypt thread or one
  // decrypting in place: one of this channel's own callbacks is running on it.
  void RequireForeignThread(const char* what) ABSL_LOCKS_EXCLUDED(threadMutex, queueMutex);
  // With queueMutex held, where an input was just queued: true when the decrypt thread has
  // parked and must be started again (by RestartDecrypt, after the lock is released).
  bool Unpark() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMutex);
  // Starts the decrypt thread again after it parked, unless the channel stops meanwhile.
  void RestartDecrypt();
  // Decrypts `count` datagrams on the calling thread, in order, when nothing is queued or
  // being decrypted and the handshake is done: while the decrypt thread is parked, only
  // within the parked budget; otherwise only unless `onlyParked`. False: not taken, the
  // caller queues them.
  bool DecryptInPlace(const Datagram* datagrams, size_t count, bool onlyParked);
  // With queueMutex held and the thread parked: takes `count` records of the budget of
  // ParkedDecryptRecords per DecryptIdleMilli; false when they do not fit.
  bool TakeParkedBudget(size_t count) ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMutex);
  // The parking thread gives back what only a busy channel needs: OpenSSL's record buffers,
  // the drain buffer, and free heap memory of the process (ProcessMemory::ReleaseFree).
  void ReleaseIdleMemory();
  // With sslMutex held: OpenSSL's record buffers back before the session is used, when
  // ReleaseIdleMemory freed them.
  void ReadySessionBuffers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sslMutex);
  // Notes the arrival of a datagram; true when it finds the channel idle (IdleGate with
  // InlineIdleMicros, InlineBusyMicros and InlineBurstPackets; always when InlineIdleMicros
  // is 0).
  bool Arrive();
  // A frame decrypted in place is about to be delivered: notes whether it is a fragment with
  // more of its datagram to follow (FollowerDue).
  void NoteDecryptedHere(const skiffen::TapFrame& plain);
  // Whether a record to send ends a datagram: anything but an IP fragment with more to follow.
  static bool EndsDatagram(const void* frame, uint32_t length);
  // QueueReceived without noting the arrival.
  void Enqueue(const char* data, uint32_t length);
  // Decrypts a batch of received inputs and delivers their frames in order; false on a real
  // error, which ends the channel. `queued`: the inputs were taken out of the queue.
  // `opened`, when given, counts the plaintexts that the inputs gave.
  bool DecryptBatch(std::vector<std::unique_ptr<skiffen::TapFrame>>& inputs,
                    std::vector<std::unique_ptr<skiffen::TapFrame>>& decrypted, bool queued,
                    size_t* opened = nullptr);
  // Decrypts `datagrams` on the calling thread when nothing else decrypts; `onlyParked`: only
  // while the decrypt thread is parked (within its budget, unless not `charged`: datagrams
  // that found the channel idle); `any`: whatever the thread does. False when they were not
  // taken.
  bool DecryptHere(const Datagram* datagrams, size_t count, bool onlyParked, bool any,
                   size_t* opened, bool charged = true);
  // One input taken out of the queue has been decrypted: it no longer counts against the
  // queue's limit.
  void TakenInputDone();
  // One received input through OpenSSL; fills `decrypted`. False on a real error.
  bool ProcessInput(std::unique_ptr<skiffen::TapFrame> frame,
                    std::vector<std::unique_ptr<skiffen::TapFrame>>& decrypted)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sslMutex);
  // Hands everything OpenSSL wrote to the encrypted callback; sslMutex is held.
  void DrainWriteBio(const char* logText) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sslMutex);
  // Once the handshake is done: derives the record keys for the channel's own records;
  // sslMutex is held.
  void ArmOwnRecords() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sslMutex);
  // One received input through the channel's own record layer, by the decrypting caller:
  // Handled (its plaintext frame added to `decrypted`, or dropped and counted), ForSsl (the
  // input is as it came, for OpenSSL), or Failed (a real error of the session: the channel
  // ends).
  enum class OwnInput { Handled, ForSsl, Failed };
  OwnInput OpenOwn(std::unique_ptr<skiffen::TapFrame>& frame,
                   std::vector<std::unique_ptr<skiffen::TapFrame>>& decrypted);
  // The first record opened proved the keys: from now on this channel seals its own.
  void StartSealingOwn();
  // Encrypt through the channel's own record layer.
  void SealOwn(const void* data, uint32_t length);
  // Milliseconds until the DTLS retransmission timer fires, or -1 when it does not run.
  long RetransmitDelayMs();
  void HandleRetransmitTimer();
  // Records a state change; the state callback runs later, from FlushStates, outside
  // sslMutex so that it may call Encrypt.
  void SetState(DTLSState newState) ABSL_LOCKS_EXCLUDED(pendingMutex);
  void FlushStates() ABSL_LOCKS_EXCLUDED(pendingMutex);
  void DropInput();
  void DropQueued(uint64_t count = 1) ABSL_LOCKS_EXCLUDED(queueMutex);
  // With queueMutex held by `lock`: whether the queue has room for one more input, after
  // waiting for it where the input's reader may wait (a stream's always, a datagram's on a
  // thread that may; `waited` is set when the lock was let go meanwhile). False also once
  // the channel quits.
  bool RoomFor(core::UniqueLock& lock, bool& waited) ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMutex);
  bool HasRoom() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMutex) {
    return queue.size() + inBatch < queueLimit;
  }
  // A frame holding one received input, or null (dropped and counted) when it cannot be one.
  std::unique_ptr<skiffen::TapFrame> FrameOf(const char* data, uint32_t length);

  std::string name;
  CertificateInfo certificate;
  std::atomic<DTLSState> state{Disconnected};
  std::atomic<bool> stopped{false};

  // Lock order: sslMutex before sealMutex, pendingMutex and threadMutex; threadMutex before
  // queueMutex, which is never held with another lock otherwise. The encrypted callback runs
  // under sslMutex (or sealMutex): the link's send locks come after both. The decrypted and
  // state callbacks run with none of these held.
  // Not expressed to the analysis: the state that belongs to whoever decrypts (`decrypting`
  // set under queueMutex: the decrypt thread or one caller in place): inPlaceInputs,
  // inPlaceDecrypted, readingOwn, ownProven, openScratch and the reading side of `records`.
  core::Mutex queueMutex ABSL_ACQUIRED_AFTER(threadMutex);
  std::deque<std::unique_ptr<skiffen::TapFrame>> queue ABSL_GUARDED_BY(queueMutex);
  std::condition_variable queueCv;
  std::condition_variable roomCv;  // readers wait here for room in the queue
  size_t queueLimit ABSL_GUARDED_BY(queueMutex) = kDefaultQueueLimit;
  // Datagram readers waiting for room now; a wait ran out while the decrypt thread took
  // nothing (datagrams are dropped at once until it takes some again).
  size_t roomWaiters ABSL_GUARDED_BY(queueMutex) = 0;
  bool roomStalled ABSL_GUARDED_BY(queueMutex) = false;
  std::atomic<uint64_t> roomWaits{0};
  bool quit ABSL_GUARDED_BY(queueMutex) = false;
  // Inputs are being decrypted and delivered (by the decrypt thread or a caller): no one
  // else starts meanwhile, so frames leave in the order their datagrams came.
  bool decrypting ABSL_GUARDED_BY(queueMutex) = false;
  // Inputs the decrypt thread took out for its batch and has not decrypted yet: they count
  // against the queue's limit. Set under queueMutex; lowered without it for datagrams.
  std::atomic<size_t> inBatch{0};
  std::thread::id decryptingThread ABSL_GUARDED_BY(queueMutex);
  std::condition_variable decryptDone;  // `decrypting` went false
  // A caller's decryption hit a real error.
  bool failedInPlace ABSL_GUARDED_BY(queueMutex) = false;
  // The in-place decryption's inputs and frames, used only by the `decrypting` caller.
  std::vector<std::unique_ptr<skiffen::TapFrame>> inPlaceInputs;
  std::vector<std::unique_ptr<skiffen::TapFrame>> inPlaceDecrypted;
  std::atomic<uint64_t> decryptedInPlace{0};
  // Arrivals of datagrams: written by the receiving thread, read by the decrypt thread for
  // the trace.
  skiffen::IdleGate arrivals;
  // See FollowerDue: set by whoever decrypts in place, taken by the next arrival.
  std::atomic<bool> followerDue{false};
  // Datagrams this channel sent (the records that end one): the other way of `arrivals`,
  // whose next turn of an exchange is a datagram that came after exactly one of ours.
  std::atomic<uint64_t> sentDatagrams{0};

  // Guards decryptThread (started, restarted after parking, joined by Stop); taken after
  // sslMutex, and before queueMutex when both are held.
  core::Mutex threadMutex ABSL_ACQUIRED_AFTER(sslMutex);
  std::thread decryptThread ABSL_GUARDED_BY(threadMutex);
  // The decrypt thread ended after tunable DecryptIdleMilli without input (under queueMutex);
  // the next queued input starts it again. How often it parked so far.
  bool parked ABSL_GUARDED_BY(queueMutex) = false;
  std::atomic<bool> parkedHint{false};  // `parked`, read without the lock
  std::atomic<uint64_t> parks{0};
  // The parked budget's window (IdleGate clock) and the records taken in it; under queueMutex.
  int64_t burstStartNs ABSL_GUARDED_BY(queueMutex) = INT64_MIN / 2;
  uint64_t burstRecords ABSL_GUARDED_BY(queueMutex) = 0;
  uint64_t restartFailures ABSL_GUARDED_BY(queueMutex) = 0;
  std::atomic<bool> started{false};
  // The first of the channel's locks; see the lock order above.
  core::Mutex sslMutex;
  // The context and the session, freed by Stop under sslMutex (the session after its
  // shutdown). The context is declared first, so that the session goes first; it holds a
  // reference of the context anyway.
  core::Owned<SSL_CTX, SSL_CTX_free> ctx ABSL_GUARDED_BY(sslMutex);
  core::Owned<SSL, SSL_free> ssl ABSL_GUARDED_BY(sslMutex);
  // The session's memory BIOs, owned by the session (SSL_set_bio): borrowed here, and null
  // whenever `ssl` is.
  BIO* readBio ABSL_GUARDED_BY(sslMutex) = nullptr;
  BIO* writeBio ABSL_GUARDED_BY(sslMutex) = nullptr;
  std::atomic<bool> handshakeDone{false};
  // The peer's close notify came: the channel ended in order (Disconnected, not Failed).
  std::atomic<bool> peerClosed{false};
  std::vector<uint8_t> drainBuffer ABSL_GUARDED_BY(sslMutex);  // reused
  // OpenSSL's record buffers given back.
  bool sessionBuffersFreed ABSL_GUARDED_BY(sslMutex) = false;

  // The channel's own record layer. Its reading side belongs to the decrypting caller (as
  // the session's reads do); its writing side is used under sealMutex once writingOwn is set.
  DtlsRecordCipher records;
  bool readingOwn = false;           // by the decrypting caller only
  bool ownProven = false;            // a record was opened with the derived keys
  std::vector<uint8_t> openScratch;  // an input kept until the keys are proven
  std::atomic<bool> writingOwn{false};
  core::Mutex sealMutex ABSL_ACQUIRED_AFTER(sslMutex);
  // The epoch and highest sequence number of the records OpenSSL wrote.
  uint16_t sslWriteEpoch ABSL_GUARDED_BY(sslMutex) = 0;
  uint64_t sslWriteSequence ABSL_GUARDED_BY(sslMutex) = 0;
  std::atomic<uint64_t> ownOpened{0};
  std::atomic<uint64_t> ownSealed{0};
  std::atomic<uint64_t> replayedRecords{0};
  std::atomic<uint64_t> lateRecords{0};
  std::atomic<uint64_t> forgedRecords{0};
  std::atomic<uint64_t> unsealed{0};

  core::Mutex pendingMutex ABSL_ACQUIRED_AFTER(sslMutex);
  // Changes whose callback has not run yet.
  std::deque<DTLSState> pendingStates ABSL_GUARDED_BY(pendingMutex);
  bool delivering ABSL_GUARDED_BY(pendingMutex) = false;  // a FlushStates loop is running

  DecryptedCallback decryptedCallback;
  EncryptedCallback encryptedCallback;
  StateCallback stateCallback;
  mutable core::Mutex fingerprintMutex;
  std::string peerFingerprint ABSL_GUARDED_BY(fingerprintMutex);
  std::atomic<uint64_t> droppedInputs{0};
  std::atomic<uint64_t> queueDrops{0};
  skiffen::DataWatch traffic;
};

}  // namespace skiffendtls
