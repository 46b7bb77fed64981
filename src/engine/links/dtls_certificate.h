// Self-signed certificates of the encrypted link channels and their SHA-256 fingerprint texts.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace skiffendtls {

// A channel's own certificate, its key pair and the fingerprint text the peer pins.
struct CertificateInfo {
  std::shared_ptr<X509> x509;
  std::shared_ptr<EVP_PKEY> key;
  std::string fingerprint;
};

// A fresh 2048-bit RSA key and a self-signed certificate for `commonName`. The key comes from
// the running key pool when it has one ready, else it is generated here.
// Throws std::runtime_error when a step fails.
CertificateInfo GenerateCertificate(const std::string& commonName);

// A self-signed certificate for `commonName` on `key` (see GenerateX509), with its fingerprint.
// Throws std::runtime_error when a step fails.
CertificateInfo MakeCertificate(std::shared_ptr<EVP_PKEY> key, const std::string& commonName);

// A fresh 2048-bit RSA key with exponent 65537. Generation gives up (and throws) as soon as
// `abandon` is set, when given. Throws std::runtime_error when a step fails.
std::shared_ptr<EVP_PKEY> GenerateKey(const std::atomic<bool>* abandon = nullptr);

// Keys made ahead of need: one background thread keeps fresh keys ready, so a new channel does
// not wait for a key generation on its set-up path. At start it makes `atStart` keys only (a
// device that never makes a link spends no more); once a key has been taken it keeps up to
// `capacity` ready. The thread runs at the lowest nice level (19), so its work does not delay
// the data path, the login or other programs.
// A key taken from the pool may serve further channels for a bounded time: for `reuseFor`
// after it was first handed out and for at most `maxUses` channels in all. Each channel still
// gets a certificate of its own (fresh serial and validity), so every channel's fingerprint
// is its own; what a rebuilt link saves is the RSA generation, which is the whole cost.
// With `maxUses` 1 (the default) every key goes to one caller only. The destructor abandons a
// generation under way, joins the thread and frees the keys left.
class KeyPool {
 public:
  // Makes a key, giving up when its argument becomes true; throws on failure.
  using KeyMaker = std::function<std::shared_ptr<EVP_PKEY>(const std::atomic<bool>*)>;

  explicit KeyPool(std::size_t capacity, KeyMaker make = GenerateKey, std::size_t atStart = 1,
                   std::chrono::steady_clock::duration reuseFor = {}, unsigned maxUses = 1);
  ~KeyPool();
  KeyPool(const KeyPool&) = delete;
  KeyPool& operator=(const KeyPool&) = delete;

  // The key in use while it may still serve, else a ready key at once, or one generated on
  // the calling thread when none is ready. Throws what the key maker throws.
  std::shared_ptr<EVP_PKEY> Take();

  // Keys ready now.
  std::size_t Ready() const;
  // Keys the thread keeps ready now: `atStart` until the first take, then `capacity`.
  std::size_t Target() const;

 private:
  void Fill();

  const std::size_t capacity;
  const KeyMaker make;
  const std::chrono::steady_clock::duration reuseFor;
  const unsigned maxUses;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<EVP_PKEY>> ready;
  std::size_t target;  // guarded by mutex
  // The key handed out last, until when and how many more times it may serve; guarded by mutex.
  std::shared_ptr<EVP_PKEY> inUse;
  std::chrono::steady_clock::time_point inUseUntil;
  unsigned inUseLeft = 0;
  std::thread filler;
};

// The process's key pool, started on first use and stopped when the last holder lets it go
// (the engine holds it while it runs). `GenerateCertificate` draws from it while it is held.
std::shared_ptr<KeyPool> HoldKeyPool();

// A version-1 certificate with subject and issuer CN=`commonName`, valid for 365 days,
// signed by `key` with SHA-256. Null when a step fails.
std::shared_ptr<X509> GenerateX509(EVP_PKEY* key, const std::string& commonName);

// SHA-256 of the certificate's DER form as 32 upper-case hex pairs joined by ':'.
// Throws std::runtime_error when the digest cannot be made.
std::string GenerateFingerprint(X509* certificate);

}  // namespace skiffendtls
