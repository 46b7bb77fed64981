#include "engine/links/dtls_wrapper.h"

#include <openssl/err.h>

#include <cstdlib>
#include <system_error>

#include "engine/engine_log.h"
#include "engine/frame_type.h"
#include "engine/links/coalesced_read.h"
#include "engine/links/packet_flow.h"
#include "engine/links/process_limits.h"
#include "engine/ping_trace.h"
#include "engine/process_memory.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"

namespace skiffendtls {

using skiffen::TapFrame;

namespace {

constexpr const char* kCipherList = "HIGH:!aNULL:!kRSA:!PSK:!SRP:!MD5:!RC4:@STRENGTH";
constexpr long kDtlsMtu = 1232;
constexpr uint32_t kDtlsRecordHeader = skiffen::CoalescedRead::kDtlsHeader;
constexpr uint32_t kChunkSize = TapFrame::kFrameSize;

std::string ErrorText(unsigned long code) {
  char text[256] = {0};
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// The index under which every session keeps a pointer to its wrapper, made once.
int WrapperIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

bool check_openssl(int ok, const std::string& what) {
  if (ok != 0) return true;
  const std::string text = ErrorText(ERR_get_error());
  // The failure goes up in the exception; its reader says what it meant.
  SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::check_openssl", "{}: {}", what, text);
  throw SKIFFEN_EXCEPTION_NOERR(what + ": " + text);
}

bool check_openssl_ret(SSL* ssl, int result, const std::string& what) {
  const int code = SSL_get_error(ssl, result);
  switch (code) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return true;
    case SSL_ERROR_ZERO_RETURN:
      SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::check_openssl_ret",
                  "DTLS connection cleanly closed");
      return false;
    default: {
      // The queued OpenSSL error says more than the bare SSL_get_error code.
      const unsigned long queued = ERR_peek_error();
      const auto* self = static_cast<const DTLSWrapper*>(SSL_get_ex_data(ssl, WrapperIndex()));
      SKIFFEN_LOG(spdlog::level::info, "skiffendtls::check_openssl_ret",
                  "{}: the encrypted channel failed: {}", self != nullptr ? self->Name() : "",
                  ErrorText(queued != 0 ? queued : static_cast<unsigned long>(code)));
      SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::check_openssl_ret", "{} failed", what);
      return false;
    }
  }
}

DTLSWrapper::DTLSWrapper(const std::string& name)
    : name(name), certificate(GenerateCertificate(name)) {}

DTLSWrapper::~DTLSWrapper() {
  RequireForeignThread("destroyed");
  Stop(false);
}

void DTLSWrapper::RequireForeignThread(const char* what) {
  const std::thread::id self = std::this_thread::get_id();
  bool own;
  {
    core::MutexLock threadLock(threadMutex);
    own = decryptThread.joinable() && decryptThread.get_id() == self;
  }
  {
    core::MutexLock lock(queueMutex);
    own = own || (decrypting && decryptingThread == self);
  }
  if (!own) return;
  // Going on would free the session under the receive path that is running it, or wait for
  // this very thread: a use after free or a hang, found only much later. Stop here instead.
  SKIFFEN_LOG(spdlog::level::critical, "skiffendtls::DTLSWrapper::RequireForeignThread",
              "{}: {} on a thread running the channel's own callback", name, what);
  spdlog::default_logger_raw()->flush();
  std::abort();
}

std::string DTLSWrapper::StateName(DTLSState state) {
  switch (state) {
    case Disconnected:
      return "Disconnected";
    case Connecting:
      return "Connecting";
    case Connected:
      return "Connected";
    case Failed:
      return "Failed";
  }
  return "unknown";
}

void DTLSWrapper::SetPeerFingerprint(const std::string& fingerprint) {
  core::MutexLock lock(fingerprintMutex);
  peerFingerprint = fingerprint;
}

std::string DTLSWrapper::PeerFingerprint() const {
  core::MutexLock lock(fingerprintMutex);
  return peerFingerprint;
}

bool DTLSWrapper::InitContext() {
  core::MutexLock lock(sslMutex);
  if (ctx != nullptr || ssl != nullptr) return true;
  ctx.reset(SSL_CTX_new(useDtls ? DTLS_method() : TLS_method()));
  if (ctx == nullptr) return false;
  SSL_CTX* context = ctx.get();
  check_openssl(SSL_CTX_set_cipher_list(context, kCipherList), "SSL_CTX_set_cipher_list failed");
  SSL_CTX_set_read_ahead(context, 1);
  if (useDtls) {
    check_openssl(SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION),
                  "SSL_CTX_set_min_proto_version dtls failed");
  } else {
    check_openssl(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION),
                  "SSL_CTX_set_min_proto_version tls failed");
  }
  SSL_CTX_set_options(context, SSL_OP_NO_SSLv3 | SSL_OP_NO_QUERY_MTU);
  // Our own records keep the keys of the first handshake: a renegotiation would change
  // them under us, so the session refuses one (no peer of ours asks for it).
  if (useDtls && ownRecords) SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_info_callback(context, &DTLSWrapper::InfoCallback);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     &DTLSWrapper::CertificateCallback);
  SSL_CTX_set_verify_depth(context, 1);
  check_openssl(SSL_CTX_use_PrivateKey(context, certificate.key.get()),
                "SSL_CTX_use_PrivateKey failed");
  check_openssl(SSL_CTX_use_certificate(context, certificate.x509.get()),
                "SSL_CTX_use_certificate failed");
  check_openssl(SSL_CTX_check_private_key(context), "SSL_CTX_check_private_key failed");

  ssl.reset(SSL_new(context));
  if (ssl == nullptr) return false;
  core::Owned<BIO, BIO_free> reading(BIO_new(BIO_s_mem()));
  core::Owned<BIO, BIO_free> writing(BIO_new(BIO_s_mem()));
  if (reading == nullptr || writing == nullptr) return false;
  // An empty BIO means "retry later", not end of stream.
  BIO_set_mem_eof_return(reading.get(), -1);
  BIO_set_mem_eof_return(writing.get(), -1);
  // The session takes both over.
  readBio = reading.release();
  writeBio = writing.release();
  SSL_set_bio(ssl.get(), readBio, writeBio);
  if (useDtls) SSL_set_mtu(ssl.get(), kDtlsMtu);
  check_openssl(SSL_set1_groups_list(ssl.get(), "P-256"), "SSL_set1_groups_list failed");
  SSL_set_ex_data(ssl.get(), WrapperIndex(), this);
  return true;
}

void DTLSWrapper::Start() {
  {
    core::MutexLock lock(sslMutex);
    if (started.exchange(true)) return;
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::Start",
                "Start(): Starting handshake {}", isServer);
    if (ssl == nullptr) {
      SetState(Failed);
    } else {
      if (isServer) {
        SSL_set_accept_state(ssl.get());
      } else {
        SSL_set_connect_state(ssl.get());
      }
      SetState(Connecting);
      ERR_clear_error();
      const int result = SSL_do_handshake(ssl.get());
      if (result <= 0 && !check_openssl_ret(ssl.get(), result, "SSL_do_handshake")) {
        SetState(Failed);
      } else {
        DrainWriteBio("Start(): Sending handshake bytes {}");
        stopped = false;
        core::MutexLock threadLock(threadMutex);
        try {
          decryptThread = std::thread(&DTLSWrapper::RunDecrypt, this);
        } catch (const std::system_error& e) {
          SKIFFEN_LOG(spdlog::level::err, "skiffendtls::DTLSWrapper::Start", "{} {}", name,
                      skiffen::ProcessLimits::ThreadFailure(e.what()));
          SetState(Failed);
        }
      }
    }
  }
  FlushStates();
}

bool DTLSWrapper::Arrive() {
  const bool follows = followerDue.load(std::memory_order_relaxed) &&
                       followerDue.exchange(false, std::memory_order_relaxed);
  return arrivals.Arrive(skiffen::Tunables::InlineIdleMicros.Get(),
                         skiffen::Tunables::InlineBusyMicros.Get(),
                         skiffen::Tunables::InlineBurstPackets.Get(), skiffen::PingTrace::Enabled(),
                         follows, sentDatagrams.load(std::memory_order_relaxed));
}

bool DTLSWrapper::EndsDatagram(const void* frame, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(frame);
  return length <= TapFrame::kHeaderSize ||
         skiffen::ReadFrameType(bytes) != skiffen::kFrameIpPacket ||
         !skiffen::MoreFragmentsFollow(bytes + TapFrame::kHeaderSize,
                                       length - TapFrame::kHeaderSize);
}

void DTLSWrapper::NoteDecryptedHere(const TapFrame& plain) {
  const uint32_t length = plain.bytesToTransfer;
  const bool more = length > TapFrame::kHeaderSize &&
                    skiffen::ReadFrameType(plain) == skiffen::kFrameIpPacket &&
                    skiffen::MoreFragmentsFollow(plain.Payload(), length - TapFrame::kHeaderSize);
  if (more || followerDue.load(std::memory_order_relaxed)) {
    followerDue.store(more, std::memory_order_relaxed);
  }
}

void DTLSWrapper::QueueReceived(const char* data, uint32_t length) {
  Arrive();
  if (parkedHint.load(std::memory_order_relaxed)) {
    const Datagram datagram{data, length};
    if (DecryptInPlace(&datagram, 1, true)) return;
  }
  Enqueue(data, length);
}

std::unique_ptr<TapFrame> DTLSWrapper::FrameOf(const char* data, uint32_t length) {
  if (length == 0 || length > TapFrame::kFrameSize || (useDtls && length < kDtlsRecordHeader)) {
    DropInput();
    return nullptr;
  }
  return std::make_unique<TapFrame>(TapFrame::kWholeFrame, reinterpret_cast<const uint8_t*>(data),
                                    length);
}

void DTLSWrapper::QueueReceivedMany(const Datagram* datagrams, size_t count, bool noted) {
  if (count == 0) return;
  if (!noted) Arrive();
  if (!useDtls) {
    // Each chunk of a stream waits for room by itself.
    for (size_t i = 0; i < count; ++i) Enqueue(datagrams[i].data, datagrams[i].length);
    return;
  }
  if (stopped) return;
  if (parkedHint.load(std::memory_order_relaxed) && DecryptInPlace(datagrams, count, true)) return;
  // The copies are made before the lock: the decrypt thread waits for nothing but the moves.
  std::vector<std::unique_ptr<TapFrame>> frames;
  frames.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (auto frame = FrameOf(datagrams[i].data, datagrams[i].length)) {
      frames.push_back(std::move(frame));
    }
  }
  uint64_t full = 0;
  bool wake;
  bool restart;
  {
    core::UniqueLock lock(queueMutex);
    if (quit) return;
    // The decrypt thread waits only while the queue is empty (or while a caller decrypts in
    // place, which wakes it when done): a queue that already held inputs needs no wake-up.
    wake = queue.empty();
    bool waited = false;
    for (auto& frame : frames) {
      if (!RoomFor(lock, waited)) {
        if (quit) return;
        ++full;
        continue;
      }
      queue.push_back(std::move(frame));
    }
    // While this reader waited for room the decrypt thread may have emptied the queue and
    // gone to wait itself.
    wake = (wake || waited) && !queue.empty();
    restart = wake && Unpark();
  }
  if (restart) {
    RestartDecrypt();
  } else if (wake) {
    queueCv.notify_one();
  }
  if (full > 0) DropQueued(full);
}

void DTLSWrapper::Enqueue(const char* data, uint32_t length) {
  if (stopped) return;
  auto frame = FrameOf(data, length);
  if (!frame) return;
  bool restart;
  {
    core::UniqueLock lock(queueMutex);
    bool waited = false;
    if (!RoomFor(lock, waited)) {
      if (quit) return;
      lock.unlock();
      DropQueued();
      return;
    }
    queue.push_back(std::move(frame));
    restart = Unpark();
  }
  if (restart) {
    RestartDecrypt();
  } else {
    queueCv.notify_one();
  }
}

namespace {
// Whether this thread's datagrams wait for room in a full queue (WaitForRoomOnThisThread).
thread_local bool tlsWaitsForRoom = false;
}  // namespace

void DTLSWrapper::WaitForRoomOnThisThread() { tlsWaitsForRoom = true; }

bool DTLSWrapper::RoomFor(core::UniqueLock& lock, bool& waited) {
  if (quit) return false;
  if (HasRoom()) return true;
  const auto room = [this] {
    queueMutex.AssertHeld();
    return quit || HasRoom();
  };
  if (!useDtls) {
    // A stream cannot lose a chunk: its reader waits, and the peer's sending slows down.
    waited = true;
    roomCv.wait(lock.native(), room);
    return !quit;
  }
  // A datagram's reader that waits leaves the rest of the burst in the socket's buffer. The
  // decrypt thread makes room within a batch's time; one that takes nothing for kRoomWait
  // (stopped, or not started again) has the datagrams dropped instead, so that the reader
  // goes on with its other work.
  if (!tlsWaitsForRoom || roomStalled) return false;
  waited = true;
  roomWaits.fetch_add(1, std::memory_order_relaxed);
  ++roomWaiters;
  const bool got = roomCv.wait_for(lock.native(), kRoomWait, room);
  --roomWaiters;
  if (!got) roomStalled = true;
  return got && !quit;
}

bool DTLSWrapper::Unpark() {
  if (!parked || quit) return false;
  parked = false;
  parkedHint.store(false, std::memory_order_relaxed);
  return true;
}

void DTLSWrapper::RestartDecrypt() {
  core::MutexLock threadLock(threadMutex);
  {
    // Stop sets quit before it joins (under threadMutex): a thread started after that would
    // never be joined.
    core::MutexLock lock(queueMutex);
    if (quit) return;
  }
  // The parked thread has returned or is about to: it takes no lock on its way out.
  if (decryptThread.joinable()) decryptThread.join();
  try {
    decryptThread = std::thread(&DTLSWrapper::RunDecrypt, this);
  } catch (const std::system_error& e) {
    // The inputs wait in the queue (up to its limit); the next one tries again.
    core::MutexLock lock(queueMutex);
    parked = true;
    parkedHint.store(true, std::memory_order_relaxed);
    const uint64_t failures = ++restartFailures;
    if (skiffen::LogPacketFailure(failures)) {
      SKIFFEN_LOG(spdlog::level::err, "skiffendtls::DTLSWrapper::RestartDecrypt",
                  "{} {} ({} times so far)", name, skiffen::ProcessLimits::ThreadFailure(e.what()),
                  failures);
    }
  }
}

void DTLSWrapper::SetQueueLimit(size_t limit) {
  {
    core::MutexLock lock(queueMutex);
    queueLimit = limit > 0 ? limit : 1;
  }
  roomCv.notify_all();
}

void DTLSWrapper::DropQueued(uint64_t dropped) {
  const uint64_t count = queueDrops.fetch_add(dropped, std::memory_order_relaxed) + dropped;
  if (skiffen::LogPacketFailuresIn(count - dropped, count)) {
    size_t limit;
    {
      // SetQueueLimit may change it meanwhile.
      core::MutexLock lock(queueMutex);
      limit = queueLimit;
    }
    SKIFFEN_LOG(spdlog::level::info, "skiffendtls::DTLSWrapper::DropQueued",
                "{} receive queue full ({} datagrams): {} dropped so far", name, limit, count);
  }
}

void DTLSWrapper::DropInput() {
  const uint64_t count = droppedInputs.fetch_add(1, std::memory_order_relaxed) + 1;
  if (skiffen::LogPacketFailure(count)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::DropInput",
                "{} dropped input that cannot be a record ({} so far)", name, count);
  }
}

void DTLSWrapper::Encrypt(const void* data, uint32_t length) {
  if (length == 0) return;
  traffic.Note(data, length);
  if (EndsDatagram(data, length)) sentDatagrams.fetch_add(1, std::memory_order_relaxed);
  if (writingOwn.load(std::memory_order_acquire)) {
    SealOwn(data, length);
    return;
  }
  {
    core::MutexLock lock(sslMutex);
    if (stopped || !started || ssl == nullptr) return;
    if (writingOwn.load(std::memory_order_relaxed)) {
      // The channel took over its records since the check above (sslMutex before sealMutex).
      SealOwn(data, length);
      return;
    }
    ReadySessionBuffers();
    ERR_clear_error();
    const int result = SSL_write(ssl.get(), data, static_cast<int>(length));
    if (result <= 0 && !check_openssl_ret(ssl.get(), result, "SSL_write")) SetState(Failed);
    // Also after a failure: the alert that OpenSSL wrote tells the peer.
    DrainWriteBio(nullptr);
  }
  FlushStates();
}

void DTLSWrapper::Stop(bool wasUp) {
  RequireForeignThread("stopped");
  bool threadRuns;
  {
    core::MutexLock threadLock(threadMutex);
    threadRuns = decryptThread.joinable();
  }
  SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::Stop",
              "Stop {} {} {} {} ({} datagrams decrypted in place; own records: {} opened, {} "
              "sealed, {} replayed, {} late and {} forged dropped; decrypt thread parked {} "
              "times)",
              name, wasUp, stopped.load(), threadRuns, decryptedInPlace.load(), ownOpened.load(),
              ownSealed.load(), replayedRecords.load(), lateRecords.load(), forgedRecords.load(),
              parks.load());
  {
    core::MutexLock lock(sslMutex);
    started = true;
    stopped = true;
  }
  {
    // A sealing caller finishes before Stop goes on; none starts after.
    core::MutexLock lock(sealMutex);
    writingOwn = false;
  }
  bool wasParked;
  {
    core::MutexLock lock(queueMutex);
    quit = true;
    queue.clear();
    wasParked = parked;
  }
  // A parked thread is not started again (quit is set): the channel ends here as the thread
  // would have ended it.
  if (wasParked) SetState(state.load() == Connected || peerClosed ? Disconnected : Failed);
  queueCv.notify_all();
  roomCv.notify_all();
  {
    core::MutexLock threadLock(threadMutex);
    if (decryptThread.joinable()) decryptThread.join();
  }
  {
    // A caller still decrypting in place uses the session and the callbacks: wait for it.
    core::UniqueLock lock(queueMutex);
    decryptDone.wait(lock.native(), [this] {
      queueMutex.AssertHeld();
      return !decrypting;
    });
  }
  {
    core::MutexLock lock(sslMutex);
    if (ssl != nullptr) {
      ReadySessionBuffers();
      ERR_clear_error();
      // A channel that was connected tells the peer that it ends (close notify): the peer's
      // link then goes down at once, not when its consent checks run out, and a restarted
      // service's new link takes its place. One that failed, or that the peer ended with its
      // own close notify, has nothing more to say.
      const bool tellPeer = handshakeDone && state.load() != Failed && !peerClosed;
      const int shutdown = SSL_shutdown(ssl.get());
      if (tellPeer) {
        DrainWriteBio("Stop(): close notify of {} bytes sent to the peer");
      }
      if (shutdown == 0) SSL_shutdown(ssl.get());
      ERR_clear_error();
      readBio = writeBio = nullptr;
      ssl.reset();  // frees both BIOs
    }
    ctx.reset();
  }
  FlushStates();
  // A link that ends leaves free heap memory behind (its session, its buffers).
  skiffen::ProcessMemory::ReleaseFree();
}

void DTLSWrapper::ReleaseIdleMemory() {
  {
    core::MutexLock lock(sslMutex);
    // OpenSSL's record buffers (some 35 KB) serve only records that it reads or writes
    // itself, rare once the channel opens and seals its own; they come back at its next use.
    if (ssl != nullptr && !sessionBuffersFreed && SSL_free_buffers(ssl.get()) == 1) {
      sessionBuffersFreed = true;
    }
    std::vector<uint8_t>().swap(drainBuffer);
  }
  skiffen::ProcessMemory::ReleaseFree();
}

void DTLSWrapper::ReadySessionBuffers() {
  if (!sessionBuffersFreed || ssl == nullptr) return;
  // OpenSSL takes them again by itself; asked here so that no path of it meets them missing.
  if (SSL_alloc_buffers(ssl.get()) == 1) sessionBuffersFreed = false;
}

bool DTLSWrapper::ProcessInput(std::unique_ptr<TapFrame> frame,
                               std::vector<std::unique_ptr<TapFrame>>& decrypted) {
  ReadySessionBuffers();
  ERR_clear_error();
  const int written = BIO_write(readBio, frame->ioBuffer, static_cast<int>(frame->bytesToTransfer));
  if (written <= 0 && !check_openssl_ret(ssl.get(), written, "BIO_write")) return false;
  // One input may hold several records (or, with TLS, parts of them): read until OpenSSL
  // wants more input. The first record goes into the frame that carried the ciphertext,
  // each further one into a frame of its own.
  std::unique_ptr<TapFrame> target = std::move(frame);
  for (;;) {
    // A further record's frame is taken only when there is one: most inputs hold one record.
    if (!target) {
      if (SSL_has_pending(ssl.get()) == 0 && BIO_ctrl_pending(readBio) == 0) return true;
      target.reset(new TapFrame());
    }
    ERR_clear_error();
    const int result = SSL_read(ssl.get(), target->data, static_cast<int>(TapFrame::kFrameSize));
    if (result <= 0) return check_openssl_ret(ssl.get(), result, "SSL_read");
    const auto length = static_cast<uint32_t>(result);
    target->ioBuffer = target->data;
    target->bytesToTransfer = length;
    target->bytesTransferred = length;
    target->payloadLength = length > TapFrame::kHeaderSize ? length - TapFrame::kHeaderSize : 0;
    decrypted.push_back(std::move(target));
  }
}

void DTLSWrapper::DrainWriteBio(const char* logText) {
  if (writeBio == nullptr) return;
  for (;;) {
    const size_t pending = BIO_ctrl_pending(writeBio);
    if (pending == 0) return;
    if (useDtls) {
      // The memory BIO keeps no record boundaries: split its contents into records again,
      // one datagram each.
      drainBuffer.resize(pending);
      const int got = BIO_read(writeBio, drainBuffer.data(), static_cast<int>(pending));
      if (got <= 0) return;
      size_t offset = 0;
      const auto total = static_cast<size_t>(got);
      while (offset < total) {
        size_t length = total - offset;
        if (length >= kDtlsRecordHeader) {
          const uint8_t* header = drainBuffer.data() + offset;
          length = std::min(length, skiffen::CoalescedRead::DtlsRecordLength(
                                        reinterpret_cast<const char*>(header)));
          // Where OpenSSL's records stand: the channel's own records continue past them.
          const auto epoch = static_cast<uint16_t>(skiffen::ReadBigEndian(header + 3, 2));
          const uint64_t sequence = skiffen::ReadBigEndian(header + 5, 6);
          if (epoch > sslWriteEpoch || (epoch == sslWriteEpoch && sequence > sslWriteSequence)) {
            sslWriteEpoch = epoch;
            sslWriteSequence = sequence;
          }
        }
        if (logText != nullptr) {
          SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::DrainWriteBio", logText,
                      length);
        }
        encryptedCallback(drainBuffer.data() + offset, length);
        offset += length;
      }
    } else {
      drainBuffer.resize(kChunkSize);
      const int got = BIO_read(writeBio, drainBuffer.data(), static_cast<int>(kChunkSize));
      if (got <= 0) return;
      if (logText != nullptr) {
        SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::DrainWriteBio", logText, got);
      }
      encryptedCallback(drainBuffer.data(), static_cast<size_t>(got));
    }
  }
}

long DTLSWrapper::RetransmitDelayMs() {
  if (!useDtls) return -1;
  core::MutexLock lock(sslMutex);
  if (ssl == nullptr) return -1;
  timeval left{};
  if (DTLSv1_get_timeout(ssl.get(), &left) != 1) return -1;
  return static_cast<long>(left.tv_sec) * 1000 + left.tv_usec / 1000 + 1;
}

void DTLSWrapper::HandleRetransmitTimer() {
  core::MutexLock lock(sslMutex);
  if (ssl == nullptr || !useDtls) return;
  ReadySessionBuffers();
  ERR_clear_error();
  // Resends the last flight when the peer did not answer in time.
  if (DTLSv1_handle_timeout(ssl.get()) < 0) {
    SKIFFEN_LOG(spdlog::level::info, "skiffendtls::DTLSWrapper::HandleRetransmitTimer",
                "{}: the handshake could not be sent again: {}", name, ErrorText(ERR_get_error()));
    SetState(Failed);
  }
  DrainWriteBio(handshakeDone ? nullptr : "RunDecrypt(): Sending handshake bytes {}");
}

void DTLSWrapper::SetState(DTLSState newState) {
  if (state.exchange(newState) == newState) return;
  core::MutexLock lock(pendingMutex);
  pendingStates.push_back(newState);
}

void DTLSWrapper::FlushStates() {
  // One thread at a time delivers, in the order the changes happened; a thread that finds
  // another delivering (or a callback of its own running) leaves its changes to that loop.
  // No lock is held while the callback runs, so it may encrypt or read the state.
  core::UniqueLock lock(pendingMutex);
  if (delivering) return;
  delivering = true;
  while (!pendingStates.empty()) {
    const DTLSState next = pendingStates.front();
    pendingStates.pop_front();
    lock.unlock();
    if (stateCallback) stateCallback(next);
    lock.lock();
  }
  delivering = false;
}

std::string DTLSWrapper::SessionText() {
  core::MutexLock lock(sslMutex);
  if (ssl == nullptr || !handshakeDone) return "";
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl.get());
  return std::string(SSL_get_version(ssl.get())) + ", " +
         (cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "no cipher");
}

DTLSWrapper* DTLSWrapper::FromSsl(const SSL* ssl) {
  return static_cast<DTLSWrapper*>(SSL_get_ex_data(ssl, WrapperIndex()));
}

int DTLSWrapper::CertificateCallback(int preverify, X509_STORE_CTX* store) {
  try {
    auto* session =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    DTLSWrapper* self = session != nullptr ? FromSsl(session) : nullptr;
    X509* presented = X509_STORE_CTX_get_current_cert(store);
    if (self == nullptr || presented == nullptr) return 0;
    const std::string fingerprint = GenerateFingerprint(presented);
    const std::string expected = self->PeerFingerprint();
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::CertificateCallback",
                "CertificateCallback {} {} {}", preverify, fingerprint, expected);
    // Peers trust no authority: the certificate is accepted when, and only when, its
    // fingerprint is the one the peer published. An empty pin never matches.
    if (!expected.empty() && fingerprint == expected) return 1;
    SKIFFEN_LOG(spdlog::level::info, "skiffendtls::DTLSWrapper::CertificateCallback",
                "{}: the peer's certificate is not the one it published: the handshake is refused",
                self->name);
    return 0;
  } catch (const std::exception& e) {
    SKIFFEN_LOG(spdlog::level::info, "skiffendtls::DTLSWrapper::CertificateCallback",
                "The peer's certificate could not be checked: {}", skiffen::ReasonText(e));
    return 0;
  }
}

void DTLSWrapper::InfoCallback(const SSL* ssl, int where, int value) {
  DTLSWrapper* self = FromSsl(ssl);
  const char* role = (where & SSL_ST_CONNECT)  ? "connect"
                     : (where & SSL_ST_ACCEPT) ? "accept"
                                               : "undef";
  const char* direction = (where & SSL_CB_READ) ? "read" : "write";
  bool fail = false;
  if (where & SSL_CB_LOOP) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::InfoCallback",
                "SSL state {}:{}:{}", role, SSL_state_string_long(ssl),
                cipher ? SSL_CIPHER_get_name(cipher) : "(NONE)");
    fail = (where & SSL_CB_ALERT) != 0;
  } else if (where & SSL_CB_EXIT) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::InfoCallback", "SSL {}:{}", role,
                SSL_state_string_long(ssl));
    fail = (where & SSL_CB_ALERT) != 0;
  } else if (where & SSL_CB_ALERT) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::InfoCallback",
                "SSL alert {}:{}:{}", direction, SSL_alert_type_string_long(value),
                SSL_alert_desc_string_long(value));
    fail = true;
    if ((where & SSL_CB_READ) != 0 && (value & 0xFF) == SSL_AD_CLOSE_NOTIFY && self != nullptr) {
      // The peer ended the channel in order (its link stopped): an end, not a failure.
      self->peerClosed = true;
      self->SetState(Disconnected);
      return;
    }
  } else if (where & SSL_CB_HANDSHAKE_START) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::InfoCallback",
                "SSL handshake started {}:{}:{}", direction, SSL_alert_type_string_long(value),
                SSL_alert_desc_string_long(value));
  } else if (where & SSL_CB_HANDSHAKE_DONE) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::InfoCallback",
                "SSL handshake done {}:{}:{}", direction, SSL_alert_type_string_long(value),
                SSL_alert_desc_string_long(value));
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::InfoCallback",
                "SSL certificate verification: {}", SSL_get_verify_result(ssl));
  } else {
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::InfoCallback",
                "SSL state {}:{}:{}", SSL_state_string_long(ssl), SSL_alert_type_string_long(value),
                SSL_alert_desc_string_long(value));
  }
  if (fail && self != nullptr) self->SetState(Failed);
}

}  // namespace skiffendtls
