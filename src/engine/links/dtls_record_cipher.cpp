#include "engine/links/dtls_record_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <cstring>
#include <utility>
#include <vector>

#include "engine/byte_order.h"

namespace skiffendtls {

namespace {

constexpr uint8_t kVersionMajor = 0xFE;  // DTLS 1.2 on the wire
constexpr uint8_t kVersionMinor = 0xFD;
constexpr size_t kRandomSize = 32;
constexpr size_t kFixedIvSize = 4;  // the salt half of the GCM nonce, from the key block
constexpr size_t kNonceSize = kFixedIvSize + DtlsRecordCipher::kExplicitNonceSize;
constexpr size_t kPayloadOffset =
    DtlsRecordCipher::kHeaderSize + DtlsRecordCipher::kExplicitNonceSize;
constexpr size_t kAadSize = 13;  // epoch and sequence number, type, version, length

// The ciphers and the key-block function, each looked up in the provider once for the
// process rather than at every keying (they live as long as the process).
const EVP_CIPHER* FetchedGcm(int nid) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (nid) {
    case NID_aes_128_gcm:
      return aes128;
    case NID_aes_256_gcm:
      return aes256;
    default:
      return nullptr;
  }
}

EVP_KDF* FetchedTls1Prf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  return kdf;
}

// The additional data of a record whose header is in place: its epoch and sequence number,
// type, version, and the length the cipher expects (it takes the explicit nonce, and when
// opening the tag, off it itself).
void RecordAad(const uint8_t* record, size_t cipherLength, uint8_t aad[kAadSize]) {
  std::memcpy(aad, record + 3, 8);
  aad[8] = record[0];
  aad[9] = record[1];
  aad[10] = record[2];
  skiffen::WriteBigEndian(aad + 11, cipherLength, 2);
}

OSSL_PARAM AadParam(uint8_t aad[kAadSize]) {
  return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, aad, kAadSize);
}

}  // namespace

DtlsRecordCipher::DtlsRecordCipher() = default;

DtlsRecordCipher::~DtlsRecordCipher() = default;

bool DtlsRecordCipher::Fail(std::string* why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

bool DtlsRecordCipher::Arm(SSL* ssl, bool isServer, uint16_t recordEpoch,
                           uint64_t firstWriteSequence, std::string* why) {
  if (ssl == nullptr) return Fail(why, "no session");
  if (SSL_version(ssl) != DTLS1_2_VERSION) return Fail(why, "not DTLS 1.2");
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  if (suite == nullptr) return Fail(why, "no cipher suite");
  // Any suite but AES-GCM is refused by ArmWith.
  const EVP_CIPHER* cipher = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(suite));
  const EVP_MD* prfDigest = SSL_CIPHER_get_handshake_digest(suite);
  SSL_SESSION* session = SSL_get_session(ssl);
  if (prfDigest == nullptr || session == nullptr) return Fail(why, "no session secrets");
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  uint8_t clientRandom[kRandomSize];
  uint8_t serverRandom[kRandomSize];
  const size_t masterLength = SSL_SESSION_get_master_key(session, master, sizeof(master));
  const bool randoms = SSL_get_client_random(ssl, clientRandom, kRandomSize) == kRandomSize &&
                       SSL_get_server_random(ssl, serverRandom, kRandomSize) == kRandomSize;
  const bool ok = masterLength > 0 && randoms &&
                  ArmWith(master, masterLength, clientRandom, serverRandom, prfDigest, cipher,
                          isServer, recordEpoch, firstWriteSequence, why);
  OPENSSL_cleanse(master, sizeof(master));
  if (!ok && why != nullptr && why->empty()) *why = "no session secrets";
  return ok;
}

bool DtlsRecordCipher::ArmWith(const uint8_t* masterSecret, size_t masterLength,
                               const uint8_t clientRandom[32], const uint8_t serverRandom[32],
                               const EVP_MD* prfDigest, const EVP_CIPHER* cipher, bool isServer,
                               uint16_t recordEpoch, uint64_t firstWriteSequence,
                               std::string* why) {
  if (armed) return Fail(why, "already armed");
  if (firstWriteSequence > kMaxSequence) return Fail(why, "no sequence numbers left");
  const int nid = cipher != nullptr ? EVP_CIPHER_get_nid(cipher) : NID_undef;
  if (nid != NID_aes_128_gcm && nid != NID_aes_256_gcm)
    return Fail(why, "the suite is not AES-GCM");
  cipher = FetchedGcm(nid);
  if (cipher == nullptr) return Fail(why, "AES-GCM is not available");
  const auto keyLength = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
  // The key block of an AEAD suite: no MAC keys; client key, server key, client salt,
  // server salt.
  std::vector<uint8_t> keyBlock(2 * keyLength + 2 * kFixedIvSize);
  std::vector<uint8_t> seed;
  static const char kLabel[] = "key expansion";
  seed.insert(seed.end(), kLabel, kLabel + sizeof(kLabel) - 1);
  seed.insert(seed.end(), serverRandom, serverRandom + kRandomSize);
  seed.insert(seed.end(), clientRandom, clientRandom + kRandomSize);
  EVP_KDF* kdf = FetchedTls1Prf();
  const core::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kdfCtx(kdf != nullptr ? EVP_KDF_CTX_new(kdf)
                                                                         : nullptr);
  bool derived = false;
  if (kdfCtx != nullptr) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(prfDigest)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(masterSecret),
                                          masterLength),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end()};
    derived = EVP_KDF_derive(kdfCtx.get(), keyBlock.data(), keyBlock.size(), params) == 1;
  }
  if (!derived) {
    OPENSSL_cleanse(keyBlock.data(), keyBlock.size());
    return Fail(why, "the key block could not be derived");
  }
  const uint8_t* clientKey = keyBlock.data();
  const uint8_t* serverKey = clientKey + keyLength;
  const uint8_t* clientSalt = serverKey + keyLength;
  const uint8_t* serverSalt = clientSalt + kFixedIvSize;
  // Both contexts work in the cipher's record mode: given a record's additional data, one
  // call seals or opens the explicit nonce, payload and tag in place. The reading side takes
  // each record's explicit nonce from the record after the salt set here; the writing side
  // counts its own, set to our epoch and sequence number (SetWriteCounter).
  core::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> reading(EVP_CIPHER_CTX_new());
  core::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> writing(EVP_CIPHER_CTX_new());
  uint8_t readSalt[kFixedIvSize];
  std::memcpy(readSalt, isServer ? clientSalt : serverSalt, kFixedIvSize);
  std::memcpy(writeSalt, isServer ? serverSalt : clientSalt, kFixedIvSize);
  OSSL_PARAM saltParams[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                                               readSalt, kFixedIvSize),
                             OSSL_PARAM_construct_end()};
  const bool keyed = reading != nullptr && writing != nullptr &&
                     EVP_DecryptInit_ex(reading.get(), cipher, nullptr,
                                        isServer ? clientKey : serverKey, nullptr) == 1 &&
                     EVP_CIPHER_CTX_set_params(reading.get(), saltParams) == 1 &&
                     EVP_EncryptInit_ex(writing.get(), cipher, nullptr,
                                        isServer ? serverKey : clientKey, nullptr) == 1;
  OPENSSL_cleanse(keyBlock.data(), keyBlock.size());
  if (!keyed) return Fail(why, "the cipher could not be keyed");
  readCtx = std::move(reading);
  writeCtx = std::move(writing);
  if (!SetWriteCounter(firstWriteSequence, recordEpoch)) {
    readCtx.reset();
    writeCtx.reset();
    return Fail(why, "the cipher's record counter could not be set");
  }
  epoch = recordEpoch;
  writeSequence = firstWriteSequence;
  readWindow.Reset();
  armed = true;
  return true;
}

bool DtlsRecordCipher::SetWriteCounter(uint64_t sequence, uint16_t recordEpoch) {
  // The whole nonce: the salt, then the explicit nonce of the next record, which the cipher
  // writes into each record and then counts up by one.
  uint8_t nonce[kNonceSize];
  std::memcpy(nonce, writeSalt, kFixedIvSize);
  skiffen::WriteBigEndian(nonce + kFixedIvSize, recordEpoch, 2);
  skiffen::WriteBigEndian(nonce + kFixedIvSize + 2, sequence, 6);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce, kNonceSize),
      OSSL_PARAM_construct_end()};
  // A fixed part of length -1 sets the whole nonce (any other length has the cipher draw
  // the explicit part at random).
  params[0].data_size = static_cast<size_t>(-1);
  const bool set = EVP_CIPHER_CTX_set_params(writeCtx.get(), params) == 1;
  writeCounter = set ? sequence : kCounterUnknown;
  return set;
}

DtlsRecordCipher::Opened DtlsRecordCipher::Open(uint8_t* record, size_t length,
                                                size_t* plainLength) {
  if (!armed || length < kOverhead || record[0] != kApplicationData || record[1] != kVersionMajor ||
      record[2] != kVersionMinor || skiffen::ReadBigEndian(record + 3, 2) != epoch ||
      kHeaderSize + skiffen::ReadBigEndian(record + 11, 2) != length) {
    return Opened::NotOurs;
  }
  const uint64_t sequence = skiffen::ReadBigEndian(record + 5, 6);
  switch (readWindow.Check(sequence)) {
    case ReplayWindow::Verdict::Fresh:
      break;
    case ReplayWindow::Verdict::Replayed:
      return Opened::Replayed;
    case ReplayWindow::Verdict::Late:
      return Opened::Late;
  }
  const size_t plain = length - kOverhead;
  uint8_t aad[kAadSize];
  RecordAad(record, length - kHeaderSize, aad);
  OSSL_PARAM params[] = {AadParam(aad), OSSL_PARAM_construct_end()};
  uint8_t* sealed = record + kHeaderSize;
  const bool authentic =
      EVP_CIPHER_CTX_set_params(readCtx.get(), params) == 1 &&
      EVP_Cipher(readCtx.get(), sealed, sealed, static_cast<unsigned>(length - kHeaderSize)) > 0;
  if (!authentic) return Opened::Forged;
  // Only an authentic record moves the window: a forged one cannot push real ones out.
  readWindow.Take(sequence);
  std::memmove(record, record + kPayloadOffset, plain);
  *plainLength = plain;
  return Opened::Plaintext;
}

size_t DtlsRecordCipher::Seal(uint8_t type, const void* plain, size_t length, uint8_t* out) {
  if (!armed || writeSequence > kMaxSequence) return 0;
  const uint64_t sequence = writeSequence++;
  out[0] = type;
  out[1] = kVersionMajor;
  out[2] = kVersionMinor;
  skiffen::WriteBigEndian(out + 3, epoch, 2);
  skiffen::WriteBigEndian(out + 5, sequence, 6);
  skiffen::WriteBigEndian(out + 11, kExplicitNonceSize + length + kTagSize, 2);
  uint8_t* sealed = out + kHeaderSize;
  if (out + kPayloadOffset != plain) std::memmove(out + kPayloadOffset, plain, length);
  // The explicit nonce is the record's own epoch and sequence number, unique per key: the
  // cipher's counter writes it, and is set again should it not stand at this record.
  if (writeCounter != sequence && !SetWriteCounter(sequence, epoch)) return 0;
  uint8_t aad[kAadSize];
  RecordAad(out, kExplicitNonceSize + length, aad);
  OSSL_PARAM params[] = {AadParam(aad), OSSL_PARAM_construct_end()};
  const bool ok = EVP_CIPHER_CTX_set_params(writeCtx.get(), params) == 1 &&
                  EVP_Cipher(writeCtx.get(), sealed, sealed,
                             static_cast<unsigned>(kExplicitNonceSize + length + kTagSize)) > 0 &&
                  std::memcmp(sealed, out + 3, kExplicitNonceSize) == 0;
  writeCounter = ok ? sequence + 1 : kCounterUnknown;
  return ok ? kOverhead + length : 0;
}

}  // namespace skiffendtls
