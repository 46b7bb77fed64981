#include "engine/links/dtls_certificate.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "runtime/owned.h"
#include "runtime/thread_name.h"

namespace skiffendtls {

namespace {

constexpr int kKeyBits = 2048;
constexpr unsigned long kExponent = 65537;
constexpr long kValiditySeconds = 31536000;  // 365 days
constexpr int kSerialBits = 64;

using BnPtr = core::Owned<BIGNUM, BN_free>;
using PkeyCtxPtr = core::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using NamePtr = core::Owned<X509_NAME, X509_NAME_free>;

// Called by OpenSSL at every step of a key generation; 0 makes it give up.
int KeyGenerationGoesOn(EVP_PKEY_CTX* ctx) {
  const auto* abandon = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(ctx));
  return abandon != nullptr && abandon->load(std::memory_order_relaxed) ? 0 : 1;
}

// Keys kept ready once links are being made: the key for when the one in use retires (the
// three links of a bundle, and bundles rebuilt together, share the key in use).
constexpr std::size_t kPooledKeys = 1;
// How long and for how many channels one key serves. A TCP-relayed link tries to move to UDP
// every couple of minutes, each try with three new channels per side; without reuse each try
// cost three RSA-2048 generations. The channels' session keys come from ECDHE in any case, so
// a shared signing key gives up no forward secrecy, and it is still replaced regularly.
constexpr auto kKeyReuseWindow = std::chrono::minutes(15);
constexpr unsigned kKeyMaxUses = 64;
// Keys made at start: the first link of a freshly started device finds its key ready.
constexpr std::size_t kKeysAtStart = 1;
// The nice level of the thread that makes the keys: the lowest there is.
constexpr int kFillerNice = 19;
// After a failed generation the filler waits this long before it tries again.
constexpr auto kRetryPause = std::chrono::seconds(1);

std::mutex gPoolMutex;
std::weak_ptr<KeyPool> gPool;

// Puts the calling thread at the lowest nice level: any thread of normal priority runs first,
// yet the keys still get their share beside other background work (a build, a backup).
void RunNicedToTheLowestPriority() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kFillerNice);
}

}  // namespace

std::shared_ptr<EVP_PKEY> GenerateKey(const std::atomic<bool>* abandon) {
  PkeyCtxPtr keyCtx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  BnPtr exponent(BN_new());
  if (!keyCtx || !exponent) {
    throw std::runtime_error("GenerateCertificate: !pkey || !rsa || !exponent");
  }
  if (abandon != nullptr) {
    EVP_PKEY_CTX_set_app_data(keyCtx.get(), const_cast<std::atomic<bool>*>(abandon));
    EVP_PKEY_CTX_set_cb(keyCtx.get(), KeyGenerationGoesOn);
  }
  EVP_PKEY* rawKey = nullptr;
  if (BN_set_word(exponent.get(), kExponent) != 1 || EVP_PKEY_keygen_init(keyCtx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(keyCtx.get(), kKeyBits) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(keyCtx.get(), exponent.get()) <= 0 ||
      EVP_PKEY_keygen(keyCtx.get(), &rawKey) <= 0 || rawKey == nullptr) {
    EVP_PKEY_free(rawKey);
    throw std::runtime_error("GenerateCertificate: Error generating key");
  }
  return std::shared_ptr<EVP_PKEY>(rawKey, EVP_PKEY_free);
}

CertificateInfo GenerateCertificate(const std::string& commonName) {
  std::shared_ptr<KeyPool> pool;
  {
    std::lock_guard<std::mutex> lock(gPoolMutex);
    pool = gPool.lock();
  }
  return MakeCertificate(pool ? pool->Take() : GenerateKey(), commonName);
}

CertificateInfo MakeCertificate(std::shared_ptr<EVP_PKEY> key, const std::string& commonName) {
  CertificateInfo info;
  info.x509 = GenerateX509(key.get(), commonName);
  if (!info.x509) {
    throw std::runtime_error("GenerateCertificate: Error in GenerateX509");
  }
  info.key = std::move(key);
  info.fingerprint = GenerateFingerprint(info.x509.get());
  return info;
}

KeyPool::KeyPool(std::size_t capacity, KeyMaker make, std::size_t atStart,
                 std::chrono::steady_clock::duration reuseFor, unsigned maxUses)
    : capacity(capacity),
      make(std::move(make)),
      reuseFor(reuseFor),
      maxUses(std::max(1u, maxUses)),
      target(std::min(atStart, capacity)),
      filler(&KeyPool::Fill, this) {}

KeyPool::~KeyPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  filler.join();
}

std::shared_ptr<EVP_PKEY> KeyPool::Take() {
  std::shared_ptr<EVP_PKEY> key;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (inUse && inUseLeft > 0 && std::chrono::steady_clock::now() < inUseUntil) {
      --inUseLeft;
      return inUse;
    }
    inUse.reset();
    if (!ready.empty()) {
      key = std::move(ready.front());
      ready.pop_front();
    }
    // Links are being made: from now on keep the whole pool ready.
    target = capacity;
    wake.notify_all();
  }
  if (!key) key = make(nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  // A taker that made its key meanwhile may have put its own in use: either serves.
  if (!inUse && maxUses > 1) {
    inUse = key;
    inUseUntil = std::chrono::steady_clock::now() + reuseFor;
    inUseLeft = maxUses - 1;
  }
  return key;
}

std::size_t KeyPool::Ready() const {
  std::lock_guard<std::mutex> lock(mutex);
  return ready.size();
}

std::size_t KeyPool::Target() const {
  std::lock_guard<std::mutex> lock(mutex);
  return target;
}

void KeyPool::Fill() {
  core::nameThisThread("dtls-keys");
  RunNicedToTheLowestPriority();
  std::unique_lock<std::mutex> lock(mutex);
  while (true) {
    wake.wait(lock, [this] { return stopping.load() || ready.size() < target; });
    if (stopping) return;
    lock.unlock();
    std::shared_ptr<EVP_PKEY> key;
    try {
      key = make(&stopping);
    } catch (const std::exception&) {
      // Left empty: a channel then generates its own key as it would without the pool.
    }
    lock.lock();
    if (stopping) return;
    if (key) {
      ready.push_back(std::move(key));
    } else {
      wake.wait_for(lock, kRetryPause, [this] { return stopping.load(); });
    }
  }
}

std::shared_ptr<KeyPool> HoldKeyPool() {
  std::lock_guard<std::mutex> lock(gPoolMutex);
  std::shared_ptr<KeyPool> pool = gPool.lock();
  if (!pool) {
    pool = std::make_shared<KeyPool>(kPooledKeys, GenerateKey, kKeysAtStart, kKeyReuseWindow,
                                     kKeyMaxUses);
    gPool = pool;
  }
  return pool;
}

std::shared_ptr<X509> GenerateX509(EVP_PKEY* key, const std::string& commonName) {
  std::shared_ptr<X509> x509(X509_new(), X509_free);
  BnPtr serial(BN_new());
  NamePtr name(X509_NAME_new());
  if (!x509 || !serial || !name || key == nullptr) return nullptr;
  if (X509_set_pubkey(x509.get(), key) != 1) return nullptr;
  // Top bit set so the serial always has its full 64 bits.
  if (BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) {
    return nullptr;
  }
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x509.get())) == nullptr) {
    return nullptr;
  }
  if (X509_set_version(x509.get(), 0) != 1) return nullptr;
  if (X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                                 0) != 1) {
    return nullptr;
  }
  if (X509_set_subject_name(x509.get(), name.get()) != 1 ||
      X509_set_issuer_name(x509.get(), name.get()) != 1) {
    return nullptr;
  }
  if (X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x509.get()), kValiditySeconds) == nullptr) {
    return nullptr;
  }
  // SHA-256: peers only compare fingerprints, but OpenSSL 3 refuses SHA-1 signatures at its
  // default security level, which would fail every handshake.
  if (X509_sign(x509.get(), key, EVP_sha256()) <= 0) return nullptr;
  return x509;
}

std::string GenerateFingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
    throw std::runtime_error("GenerateFingerprint(): X509_digest error");
  }
  if (length != 32) {
    throw std::runtime_error("GenerateFingerprint(): unexpected fingerprint size");
  }
  std::string text;
  text.reserve(3 * length);
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof(hex), "%02X", digest[i]);
    if (i != 0) text += ':';
    text += hex;
  }
  return text;
}

}  // namespace skiffendtls
