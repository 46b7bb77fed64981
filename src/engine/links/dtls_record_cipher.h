// skiffendtls::DtlsRecordCipher: the application-data records of an established DTLS 1.2
// session with an AES-GCM suite, sealed and opened without going through the SSL object.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/links/replay_window.h"
#include "runtime/owned.h"

namespace skiffendtls {

// OpenSSL's SSL_read and SSL_write carry a record through a memory BIO (two copies), the
// error queue, a lock of the session, and provider parameter lookups for every record's IV
// and tag: on our links that cost more than the AES-GCM itself. Once the handshake is done,
// the record keys are fixed for the session, so they are derived here once (the TLS 1.2 key
// block from the session's master secret and randoms) and each record is one AEAD call.
// That call is the cipher's TLS record mode: the record's additional data is the only
// parameter handed over per record, and one call seals or opens the explicit nonce, payload
// and tag in place. (The general AEAD calls would look up the nonce length, the nonce and the
// tag through provider parameters for every record, which cost more than a small record's
// encryption.)
// The records are the ones the session itself would make (header, 8-byte explicit nonce,
// ciphertext, 16-byte tag), so a peer that still reads them through OpenSSL sees no change.
//
// Everything else stays with the SSL object: handshake and alert records, other epochs,
// suites other than AES-GCM, TLS over streams.
//
// Not thread-safe: the reading side (Open) and the writing side (Seal) each need one caller at
// a time, and the two sides may run at once.
class DtlsRecordCipher {
 public:
  static constexpr size_t kHeaderSize = 13;        // type, version, epoch, sequence, length
  static constexpr size_t kExplicitNonceSize = 8;  // the record's part of the GCM nonce
  static constexpr size_t kTagSize = 16;
  static constexpr size_t kOverhead = kHeaderSize + kExplicitNonceSize + kTagSize;
  static constexpr uint8_t kApplicationData = 23;
  static constexpr uint8_t kAlert = 21;
  // How far our first record's sequence number lies past the last record OpenSSL wrote in
  // the epoch, so that a record it may still write (a handshake retransmission) never
  // shares a sequence number, and so a nonce, with ours.
  static constexpr uint64_t kWriteSequenceGap = uint64_t{1} << 20;
  static constexpr uint64_t kMaxSequence = (uint64_t{1} << 48) - 1;

  DtlsRecordCipher();
  ~DtlsRecordCipher();
  DtlsRecordCipher(const DtlsRecordCipher&) = delete;
  DtlsRecordCipher& operator=(const DtlsRecordCipher&) = delete;

  // Derives both directions' keys of `ssl`, an established DTLS 1.2 session; our records
  // will carry `epoch`, starting at sequence number `firstWriteSequence`. False (and the
  // reason in `why`) when the session is not one this class can carry: then nothing is set.
  bool Arm(SSL* ssl, bool isServer, uint16_t epoch, uint64_t firstWriteSequence, std::string* why);
  // Derives from given secrets (TLS 1.2 PRF with `prfDigest`), for sessions and tests alike.
  bool ArmWith(const uint8_t* masterSecret, size_t masterLength, const uint8_t clientRandom[32],
               const uint8_t serverRandom[32], const EVP_MD* prfDigest, const EVP_CIPHER* cipher,
               bool isServer, uint16_t epoch, uint64_t firstWriteSequence, std::string* why);
  bool Armed() const { return armed; }
  uint16_t Epoch() const { return epoch; }

  enum class Opened {
    Plaintext,  // authenticated: the plaintext now starts at the record's first byte
    NotOurs,    // not an application-data record of our epoch, or not exactly one record:
                // for the SSL object
    Replayed,   // a sequence number seen before (within the replay window): dropped
    Late,       // a sequence number too far behind the highest one seen to judge: dropped
    Forged,     // failed authentication: dropped (the record is left garbled)
  };
  // Opens one whole record of `length` bytes in place. On Plaintext, `plainLength` is set
  // and the plaintext has been moved to the front of `record`.
  Opened Open(uint8_t* record, size_t length, size_t* plainLength);

  // Seals `length` bytes of `type` into `out` (room for length + kOverhead) and returns the
  // record's length, or 0 when the epoch's sequence numbers have run out (never in practice).
  // `plain` may already be at out + kHeaderSize + kExplicitNonceSize: nothing is copied then.
  size_t Seal(uint8_t type, const void* plain, size_t length, uint8_t* out);
  uint64_t NextWriteSequence() const { return writeSequence; }
  // Our next record will carry at least `sequence`.
  void SkipWriteSequenceTo(uint64_t sequence) {
    if (sequence > writeSequence) writeSequence = sequence;
  }

 private:
  bool Fail(std::string* why, const char* text);
  // Sets the writing cipher's counter so that the next record's explicit nonce is `epoch`
  // and `sequence`.
  bool SetWriteCounter(uint64_t sequence, uint16_t recordEpoch);

  bool armed = false;
  uint16_t epoch = 0;
  core::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> readCtx;
  core::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> writeCtx;
  uint8_t writeSalt[4] = {};
  uint64_t writeSequence = 0;
  // The sequence number that the writing cipher's counter will put in the next record's
  // explicit nonce; kCounterUnknown: to be set before the next record.
  static constexpr uint64_t kCounterUnknown = ~uint64_t{0};
  uint64_t writeCounter = kCounterUnknown;
  // The replay check over the authenticated records' sequence numbers.
  ReplayWindow readWindow;
};

}  // namespace skiffendtls
