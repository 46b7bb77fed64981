// Keys made ahead for link channels: one owner per key, no wait on an empty pool, prompt stop.
#include "engine/links/dtls_certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace skiffendtls {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `flag` is set; false when it never was.
bool AwaitFlag(const std::atomic<bool>& flag) {
  return orvane::test::eventually([&] { return flag.load(); }, 30s);
}

// The public key a certificate carries, in DER.
std::string PublicKeyOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return {};
  std::string text(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return text;
}

// Channels made one after the other (the three links of two rebuilt bundles) share the key in
// use, yet each has a certificate and so a fingerprint of its own, signed by that key.
TEST(KeyPool, ChannelsShareTheKeyInUseYetEachHasItsOwnCertificate) {
  std::shared_ptr<KeyPool> pool = HoldKeyPool();
  ASSERT_EQ(HoldKeyPool(), pool) << "one pool per process while it is held";
  ASSERT_TRUE(orvane::test::eventually([&] { return pool->Ready() == 1; }, 60s));
  std::vector<CertificateInfo> made;
  for (int round = 0; round < 2; ++round) {
    for (const char* name : {"P2P", "RELAY", "ATCP"}) made.push_back(GenerateCertificate(name));
  }
  std::set<std::string> fingerprints;
  std::set<std::string> publicKeys;
  for (const CertificateInfo& info : made) {
    ASSERT_TRUE(info.x509 && info.key);
    EXPECT_EQ(X509_verify(info.x509.get(), info.key.get()), 1) << "signed by its own key";
    EXPECT_EQ(EVP_PKEY_get_bits(info.key.get()), 2048);
    EXPECT_EQ(PublicKeyOf(X509_get0_pubkey(info.x509.get())), PublicKeyOf(info.key.get()));
    EXPECT_EQ(info.fingerprint, GenerateFingerprint(info.x509.get()));
    fingerprints.insert(info.fingerprint);
    publicKeys.insert(PublicKeyOf(info.key.get()));
  }
  EXPECT_EQ(fingerprints.size(), made.size()) << "every channel publishes its own fingerprint";
  EXPECT_EQ(publicKeys.size(), 1u) << "no key was generated for the later channels";
}

// Stand-in keys: distinct objects made at once, so the pool's bookkeeping shows without the
// cost of real generations.
struct CountingMaker {
  std::atomic<int> ahead{0};      // made by the pool's thread
  std::atomic<int> onTheSpot{0};  // made on a caller's thread
  std::atomic<int> nice{0};       // nice level of the pool's thread

  KeyPool::KeyMaker maker() {
    return [this](const std::atomic<bool>* abandon) {
      if (abandon == nullptr) {
        ++onTheSpot;
      } else {
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        ++ahead;
      }
      return std::shared_ptr<EVP_PKEY>(EVP_PKEY_new(), EVP_PKEY_free);
    };
  }
};

TEST(KeyPool, StartsWithOneKeyAtTheLowestPriorityAndFillsUpOnlyOnceKeysAreTaken) {
  CountingMaker counts;
  constexpr std::size_t kCapacity = 4;
  KeyPool pool(kCapacity, counts.maker(), 1);
  ASSERT_TRUE(orvane::test::eventually([&] { return pool.Ready() == 1; }, 30s));
  EXPECT_EQ(pool.Target(), 1u) << "a device that makes no link spends one key";
  EXPECT_EQ(counts.ahead.load(), 1);
  EXPECT_EQ(counts.nice.load(), 19) << "keys are made at the lowest priority";

  std::set<EVP_PKEY*> handedOut;
  const std::shared_ptr<EVP_PKEY> first = pool.Take();
  handedOut.insert(first.get());
  EXPECT_EQ(counts.onTheSpot.load(), 0) << "the first link found its key ready";
  EXPECT_EQ(pool.Target(), kCapacity);
  ASSERT_TRUE(orvane::test::eventually([&] { return pool.Ready() == kCapacity; }, 30s))
      << "after a take the pool fills up to its size";
  EXPECT_EQ(counts.ahead.load(), 1 + static_cast<int>(kCapacity));

  // Takers on four threads at once, more than the pool holds: no key goes to two of them.
  std::vector<std::shared_ptr<EVP_PKEY>> taken(12);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&taken, &pool, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < taken.size(); i += 4) {
        taken[i] = pool.Take();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& key : taken) {
    ASSERT_TRUE(key);
    handedOut.insert(key.get());
  }
  // All still held, so no address can come back for another key.
  EXPECT_EQ(handedOut.size(), 1 + taken.size());
}

// A key serves at most `maxUses` takers and only within `reuseFor` of its first take; then
// the next ready key takes over and the pool makes another in the background.
TEST(KeyPool, AKeyInUseRetiresAfterItsUsesOrItsTime) {
  CountingMaker counts;
  {
    SCOPED_TRACE("bounded by uses");
    KeyPool pool(1, counts.maker(), 1, std::chrono::hours(1), 3);
    const std::shared_ptr<EVP_PKEY> first = pool.Take();
    EXPECT_EQ(pool.Take(), first);
    EXPECT_EQ(pool.Take(), first);
    const std::shared_ptr<EVP_PKEY> fourth = pool.Take();
    ASSERT_TRUE(fourth);
    EXPECT_NE(fourth, first) << "a key serves three takers at most";
    EXPECT_EQ(pool.Take(), fourth);
  }
  {
    SCOPED_TRACE("bounded by time");
    KeyPool pool(1, counts.maker(), 1, 50ms, 100);
    const std::shared_ptr<EVP_PKEY> first = pool.Take();
    std::this_thread::sleep_for(120ms);
    const std::shared_ptr<EVP_PKEY> later = pool.Take();
    ASSERT_TRUE(later);
    EXPECT_NE(later, first) << "a key serves only within its time";
  }
  {
    SCOPED_TRACE("no reuse");
    KeyPool pool(2, counts.maker(), 1);
    const std::shared_ptr<EVP_PKEY> first = pool.Take();
    EXPECT_NE(pool.Take(), first) << "by default every key goes to one taker";
  }
}

TEST(KeyPool, TakingFromAnEmptyPoolMakesAKeyOnTheSpot) {
  std::atomic<bool> fillerStarted{false};
  std::atomic<int> madeOnTheSpot{0};
  {
    // The filler's generation never ends until the pool stops: the pool stays empty.
    KeyPool pool(2, [&](const std::atomic<bool>* abandon) -> std::shared_ptr<EVP_PKEY> {
      if (abandon == nullptr) {
        ++madeOnTheSpot;
        return GenerateKey();
      }
      fillerStarted = true;
      if (!AwaitFlag(*abandon)) ADD_FAILURE() << "the pool never stopped its filler";
      throw std::runtime_error("abandoned");
    });
    ASSERT_TRUE(AwaitFlag(fillerStarted));
    EXPECT_EQ(pool.Ready(), 0u);
    std::shared_ptr<EVP_PKEY> first = pool.Take();
    std::shared_ptr<EVP_PKEY> second = pool.Take();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(madeOnTheSpot.load(), 2);
  }  // stopping ends the stuck generation
}

TEST(KeyPool, StoppingDuringAGenerationAbandonsIt) {
  std::atomic<bool> generating{false};
  std::atomic<bool> abandoned{false};
  std::atomic<bool> finished{false};
  std::unique_ptr<KeyPool> pool =
      std::make_unique<KeyPool>(3, [&](const std::atomic<bool>* abandon) {
        generating = true;
        // Hold the real generation until the stop is asked for, so it is surely under way then.
        if (!AwaitFlag(*abandon)) ADD_FAILURE() << "the pool never stopped its filler";
        try {
          std::shared_ptr<EVP_PKEY> key = GenerateKey(abandon);
          finished = true;
          return key;
        } catch (const std::runtime_error&) {
          abandoned = true;
          throw;
        }
      });
  ASSERT_TRUE(AwaitFlag(generating));
  pool.reset();
  EXPECT_TRUE(abandoned.load()) << "OpenSSL gave up the key it was making";
  EXPECT_FALSE(finished.load());
}

TEST(KeyPool, AKeyGenerationStillRunsWhenNotAbandoned) {
  std::atomic<bool> keepGoing{false};
  std::shared_ptr<EVP_PKEY> key = GenerateKey(&keepGoing);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

}  // namespace
}  // namespace skiffendtls
