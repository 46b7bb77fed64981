// Keys made ahead for link channels: one owner per key, no wait on an empty pool, prompt stop.
#include "engine/links/dtls_certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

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

TEST(KeyPool, ChannelsMadeTogetherNeverShareAKey) {
  std::shared_ptr<KeyPool> pool = HoldKeyPool();
  ASSERT_EQ(HoldKeyPool(), pool) << "one pool per process while it is held";
  ASSERT_TRUE(orvane::test::eventually([&] { return pool->Ready() >= 3; }, 120s))
      << "the pool fills in the background";
  // More channels than ready keys, all at once: some take pooled keys, the rest make their own.
  constexpr int kChannels = 8;
  std::vector<CertificateInfo> made(kChannels);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChannels; ++i) {
    threads.emplace_back([&made, i] { made[i] = GenerateCertificate("P2P"); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> fingerprints;
  std::set<EVP_PKEY*> keys;
  std::set<std::string> publicKeys;
  for (const CertificateInfo& info : made) {
    ASSERT_TRUE(info.x509 && info.key);
    EXPECT_EQ(X509_verify(info.x509.get(), info.key.get()), 1) << "signed by its own key";
    EXPECT_EQ(EVP_PKEY_get_bits(info.key.get()), 2048);
    fingerprints.insert(info.fingerprint);
    keys.insert(info.key.get());
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(info.key.get(), &der);
    ASSERT_GT(length, 0);
    publicKeys.emplace(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
  }
  EXPECT_EQ(fingerprints.size(), made.size());
  EXPECT_EQ(keys.size(), made.size());
  EXPECT_EQ(publicKeys.size(), made.size()) << "every channel has a key of its own";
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
