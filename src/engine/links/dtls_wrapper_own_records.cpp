// DTLSWrapper, its own record layer: once the handshake is done with an AES-GCM suite, the
// channel seals and opens application-data records itself with keys derived from the session
// (tunable DtlsOwnRecords), and goes back to OpenSSL's records for good should OpenSSL open a
// record that its own keys refused.
#include <cstring>

#include "engine/engine_log.h"
#include "engine/links/dtls_wrapper.h"

namespace skiffendtls {

using skiffen::TapFrame;

void DTLSWrapper::ArmOwnRecords() {
  if (!useDtls || !ownRecords) return;
  std::string why;
  if (sslWriteEpoch == 0) {
    why = "the session wrote no record of a keyed epoch";
  } else if (records.Arm(ssl.get(), isServer, sslWriteEpoch,
                         sslWriteSequence + DtlsRecordCipher::kWriteSequenceGap, &why)) {
    readingOwn = true;
    SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::ArmOwnRecords",
                "{} application data in epoch {} is sealed and opened by the link itself", name,
                sslWriteEpoch);
    return;
  }
  SKIFFEN_LOG(spdlog::level::debug, "skiffendtls::DTLSWrapper::ArmOwnRecords",
              "{} application data stays with OpenSSL's records: {}", name, why);
}

DTLSWrapper::OwnInput DTLSWrapper::OpenOwn(std::unique_ptr<TapFrame>& frame,
                                           std::vector<std::unique_ptr<TapFrame>>& decrypted) {
  uint8_t* record = frame->ioBuffer;
  const size_t length = frame->bytesToTransfer;
  // Until a record has opened, the keys are unproven: a copy lets OpenSSL have the record
  // as it came if ours fails it.
  if (!ownProven) openScratch.assign(record, record + length);
  size_t plain = 0;
  switch (records.Open(record, length, &plain)) {
    case DtlsRecordCipher::Opened::Plaintext:
      if (record != frame->data) std::memmove(frame->data, record, plain);
      frame->ioBuffer = frame->data;
      frame->bytesToTransfer = frame->bytesTransferred = static_cast<uint32_t>(plain);
      frame->payloadLength = plain > TapFrame::kHeaderSize ? plain - TapFrame::kHeaderSize : 0;
      decrypted.push_back(std::move(frame));
      ownOpened.fetch_add(1, std::memory_order_relaxed);
      if (!ownProven) {
        ownProven = true;
        openScratch.clear();
        openScratch.shrink_to_fit();
        StartSealingOwn();
      }
      return OwnInput::Handled;
    case DtlsRecordCipher::Opened::NotOurs:
      return OwnInput::ForSsl;
    case DtlsRecordCipher::Opened::Replayed:
      // Counted in the link's statistics; a path that delivers datagrams twice is no fault
      // anyone can mend here.
      replayedRecords.fetch_add(1, std::memory_order_relaxed);
      return OwnInput::Handled;
    case DtlsRecordCipher::Opened::Late:
      lateRecords.fetch_add(1, std::memory_order_relaxed);
      return OwnInput::Handled;
    case DtlsRecordCipher::Opened::Forged:
      break;
  }
  if (!ownProven) {
    // OpenSSL judges it. Should it open what ours refused, our keys are wrong: the channel
    // goes back to OpenSSL's records for good.
    std::memcpy(record, openScratch.data(), length);
    std::vector<std::unique_ptr<TapFrame>> viaSsl;
    bool ok;
    {
      core::MutexLock lock(sslMutex);
      if (ssl == nullptr) return OwnInput::Handled;
      ok = ProcessInput(std::move(frame), viaSsl);
      DrainWriteBio(nullptr);
    }
    FlushStates();
    if (!viaSsl.empty()) {
      readingOwn = false;
      SKIFFEN_LOG(spdlog::level::info, "skiffendtls::DTLSWrapper::OpenOwn",
                  "{} OpenSSL opened a record that the link's own keys refused: application "
                  "data stays with OpenSSL's records",
                  name);
      for (auto& plainFrame : viaSsl) decrypted.push_back(std::move(plainFrame));
      return OwnInput::Handled;
    }
    if (!ok) return OwnInput::Failed;
  }
  const uint64_t count = forgedRecords.fetch_add(1, std::memory_order_relaxed) + 1;
  if (skiffen::LogPacketFailure(count)) {
    SKIFFEN_LOG(spdlog::level::info, "skiffendtls::DTLSWrapper::OpenOwn",
                "{} dropped a record that failed authentication ({} so far)", name, count);
  }
  return OwnInput::Handled;
}

void DTLSWrapper::StartSealingOwn() {
  core::MutexLock sslLock(sslMutex);
  core::MutexLock sealLock(sealMutex);
  if (stopped || ssl == nullptr) return;
  // OpenSSL may have written records of the epoch since the keys were derived: ours begin
  // past them.
  records.SkipWriteSequenceTo(sslWriteSequence + DtlsRecordCipher::kWriteSequenceGap);
  writingOwn.store(true, std::memory_order_release);
}

void DTLSWrapper::SealOwn(const void* data, uint32_t length) {
  // One buffer per sending thread, not per link: a few threads seal for hundreds of links.
  // A seal from inside the encrypted callback (a channel wired back to back with its peer)
  // takes a buffer of its own, since the outer record is still in this one.
  thread_local std::vector<uint8_t> threadBuffer;
  thread_local bool threadBufferBusy = false;
  std::vector<uint8_t> nestedBuffer;
  std::vector<uint8_t>& sealBuffer = threadBufferBusy ? nestedBuffer : threadBuffer;
  core::MutexLock lock(sealMutex);
  if (stopped || !writingOwn.load(std::memory_order_relaxed)) return;
  if (sealBuffer.empty()) sealBuffer.resize(TapFrame::kFrameSize + DtlsRecordCipher::kOverhead);
  const size_t sealed =
      length <= TapFrame::kFrameSize
          ? records.Seal(DtlsRecordCipher::kApplicationData, data, length, sealBuffer.data())
          : 0;
  if (sealed == 0) {
    const uint64_t count = unsealed.fetch_add(1, std::memory_order_relaxed) + 1;
    if (skiffen::LogPacketFailure(count)) {
      SKIFFEN_LOG(spdlog::level::err, "skiffendtls::DTLSWrapper::SealOwn",
                  "{} could not seal {} bytes: dropped ({} so far)", name, length, count);
    }
    return;
  }
  ownSealed.fetch_add(1, std::memory_order_relaxed);
  struct Busy {
    bool& flag;
    const bool was;
    explicit Busy(bool& f) : flag(f), was(f) { flag = true; }
    ~Busy() { flag = was; }
  } busy(threadBufferBusy);
  encryptedCallback(sealBuffer.data(), sealed);
}

}  // namespace skiffendtls
