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

// The GCM nonce (the salt, then the record's explicit nonce) and the additional data (epoch
// and sequence number, type, version, plaintext length) of a record whose header and
// explicit nonce are in place.
struct RecordAead {
  uint8_t nonce[kNonceSize];
  uint8_t aad[13];
  RecordAead(const uint8_t salt[kFixedIvSize], const uint8_t* record, uint8_t type, size_t length) {
    std::memcpy(nonce, salt, kFixedIvSize);
    std::memcpy(nonce + kFixedIvSize, record + DtlsRecordCipher::kHeaderSize,
                DtlsRecordCipher::kExplicitNonceSize);
    std::memcpy(aad, record + 3, 8);
    aad[8] = type;
    aad[9] = kVersionMajor;
    aad[10] = kVersionMinor;
    skiffen::WriteBigEndian(aad + 11, length, 2);
  }
};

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
  const EVP_CIPHER* cipher = nullptr;
  switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm:
      cipher = EVP_aes_128_gcm();
      break;
    case NID_aes_256_gcm:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return Fail(why, "the suite is not AES-GCM");
  }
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
  const auto keyLength = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
  // The key block of an AEAD suite: no MAC keys; client key, server key, client salt,
  // server salt.
  std::vector<uint8_t> keyBlock(2 * keyLength + 2 * kFixedIvSize);
  std::vector<uint8_t> seed;
  static const char kLabel[] = "key expansion";
  seed.insert(seed.end(), kLabel, kLabel + sizeof(kLabel) - 1);
  seed.insert(seed.end(), serverRandom, serverRandom + kRandomSize);
  seed.insert(seed.end(), clientRandom, clientRandom + kRandomSize);
  const core::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr));
  const core::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kdfCtx(
      kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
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
  core::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> reading(EVP_CIPHER_CTX_new());
  core::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> writing(EVP_CIPHER_CTX_new());
  const bool keyed = reading != nullptr && writing != nullptr &&
                     EVP_DecryptInit_ex(reading.get(), cipher, nullptr,
                                        isServer ? clientKey : serverKey, nullptr) == 1 &&
                     EVP_EncryptInit_ex(writing.get(), cipher, nullptr,
                                        isServer ? serverKey : clientKey, nullptr) == 1;
  if (keyed) {
    std::memcpy(readSalt, isServer ? clientSalt : serverSalt, kFixedIvSize);
    std::memcpy(writeSalt, isServer ? serverSalt : clientSalt, kFixedIvSize);
  }
  OPENSSL_cleanse(keyBlock.data(), keyBlock.size());
  if (!keyed) return Fail(why, "the cipher could not be keyed");
  readCtx = std::move(reading);
  writeCtx = std::move(writing);
  epoch = recordEpoch;
  writeSequence = firstWriteSequence;
  anyRead = false;
  readTop = readSeen = 0;
  armed = true;
  return true;
}

DtlsRecordCipher::Opened DtlsRecordCipher::Open(uint8_t* record, size_t length,
                                                size_t* plainLength) {
  if (!armed || length < kOverhead || record[0] != kApplicationData || record[1] != kVersionMajor ||
      record[2] != kVersionMinor || skiffen::ReadBigEndian(record + 3, 2) != epoch ||
      kHeaderSize + skiffen::ReadBigEndian(record + 11, 2) != length) {
    return Opened::NotOurs;
  }
  const uint64_t sequence = skiffen::ReadBigEndian(record + 5, 6);
  if (anyRead && sequence <= readTop) {
    const uint64_t behind = readTop - sequence;
    if (behind >= kReplayWindow || ((readSeen >> behind) & 1) != 0) return Opened::Replayed;
  }
  const size_t plain = length - kOverhead;
  const RecordAead aead(readSalt, record, kApplicationData, plain);
  uint8_t* payload = record + kPayloadOffset;
  int produced = 0;
  int last = 0;
  const bool authentic =
      EVP_DecryptInit_ex(readCtx.get(), nullptr, nullptr, nullptr, aead.nonce) == 1 &&
      EVP_DecryptUpdate(readCtx.get(), nullptr, &produced, aead.aad, sizeof(aead.aad)) == 1 &&
      EVP_DecryptUpdate(readCtx.get(), payload, &produced, payload, static_cast<int>(plain)) == 1 &&
      EVP_CIPHER_CTX_ctrl(readCtx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, payload + plain) == 1 &&
      EVP_DecryptFinal_ex(readCtx.get(), payload + produced, &last) == 1;
  if (!authentic) return Opened::Forged;
  // Only an authentic record moves the window: a forged one cannot push real ones out.
  if (!anyRead || sequence > readTop) {
    const uint64_t ahead = anyRead ? sequence - readTop : kReplayWindow;
    readSeen = ahead >= kReplayWindow ? 1 : (readSeen << ahead) | 1;
    readTop = sequence;
    anyRead = true;
  } else {
    readSeen |= uint64_t{1} << (readTop - sequence);
  }
  std::memmove(record, payload, plain);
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
  // The explicit nonce is the record's own epoch and sequence number: unique per key.
  std::memcpy(out + kHeaderSize, out + 3, kExplicitNonceSize);
  const RecordAead aead(writeSalt, out, type, length);
  uint8_t* payload = out + kPayloadOffset;
  int produced = 0;
  int last = 0;
  const bool sealed =
      EVP_EncryptInit_ex(writeCtx.get(), nullptr, nullptr, nullptr, aead.nonce) == 1 &&
      EVP_EncryptUpdate(writeCtx.get(), nullptr, &produced, aead.aad, sizeof(aead.aad)) == 1 &&
      EVP_EncryptUpdate(writeCtx.get(), payload, &produced, static_cast<const uint8_t*>(plain),
                        static_cast<int>(length)) == 1 &&
      EVP_EncryptFinal_ex(writeCtx.get(), payload + produced, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(writeCtx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, payload + length) == 1;
  return sealed ? kOverhead + length : 0;
}

}  // namespace skiffendtls
