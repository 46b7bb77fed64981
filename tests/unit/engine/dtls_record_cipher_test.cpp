// The channel's own DTLS 1.2 AES-GCM records: two ciphers keyed from the same secrets, one
// as the client and one as the server, seal and open each other's records. (That OpenSSL
// opens ours and we open OpenSSL's is shown with real sessions in dtls_wrapper_test.)
#include "engine/links/dtls_record_cipher.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace skiffendtls {
namespace {

using Opened = DtlsRecordCipher::Opened;

// Key material that both ends share, in the sizes TLS uses: a 48-byte master secret and two
// 32-byte randoms. Each object draws its own values, so no test may rely on particular keys.
struct Secrets {
  uint8_t master[48];
  uint8_t clientRandom[32];
  uint8_t serverRandom[32];
  Secrets() {
    RAND_bytes(master, sizeof(master));
    RAND_bytes(clientRandom, sizeof(clientRandom));
    RAND_bytes(serverRandom, sizeof(serverRandom));
  }
};

// Two ciphers armed from the same secrets, one per role. The parameter picks the suite: true is
// AES-256-GCM with SHA-384 for the key derivation, false is AES-128-GCM with SHA-256. gtest builds
// a new fixture for each test, so sequence numbers and replay windows start afresh.
class DtlsRecordCipherTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const EVP_CIPHER* cipher = GetParam() ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    const EVP_MD* prf = GetParam() ? EVP_sha384() : EVP_sha256();
    std::string why;
    // After the suite come the role (false for the client), the epoch and the first sequence
    // number to write. The ends must agree on the secrets, suite and epoch, but each has its own
    // write counter: the client starts at 0, the server at 5000.
    ASSERT_TRUE(client.ArmWith(secrets.master, sizeof(secrets.master), secrets.clientRandom,
                               secrets.serverRandom, prf, cipher, false, 1, 0, &why))
        << why;
    ASSERT_TRUE(server.ArmWith(secrets.master, sizeof(secrets.master), secrets.clientRandom,
                               secrets.serverRandom, prf, cipher, true, 1, 5000, &why))
        << why;
  }

  // Seals text into a buffer of exactly its length plus kOverhead and expects Seal to report that
  // it filled it. A one-byte text gives 38 bytes: a 13-byte header, an 8-byte explicit nonce, one
  // byte of ciphertext and a 16-byte tag.
  std::vector<uint8_t> seal(DtlsRecordCipher& from, const std::string& text,
                            uint8_t type = DtlsRecordCipher::kApplicationData) {
    std::vector<uint8_t> out(text.size() + DtlsRecordCipher::kOverhead);
    const size_t n = from.Seal(type, text.data(), text.size(), out.data());
    EXPECT_EQ(n, out.size());
    return out;
  }
  // Opens a copy of `record`; the plaintext, or the outcome's name when it is not one.
  std::string open(DtlsRecordCipher& to, std::vector<uint8_t> record) {
    // Open decrypts in place and leaves the plaintext at the start of the buffer. That is why
    // record is taken by value: the caller's sealed bytes stay usable for a second delivery.
    size_t plain = 0;
    switch (to.Open(record.data(), record.size(), &plain)) {
      case Opened::Plaintext:
        return std::string(reinterpret_cast<const char*>(record.data()), plain);
      case Opened::NotOurs:
        return "<not ours>";
      case Opened::Replayed:
        return "<replayed>";
      case Opened::Late:
        return "<late>";
      case Opened::Forged:
        return "<forged>";
    }
    // Reached only if Open returns an outcome not listed above; no test expects this text, so the
    // comparison fails.
    return "<?>";
  }

  Secrets secrets;
  DtlsRecordCipher client;
  DtlsRecordCipher server;
};

TEST_P(DtlsRecordCipherTest, EachSideOpensWhatTheOtherSealsAndNotItsOwn) {
  // The empty text has no ciphertext, only header, nonce and tag, and must still authenticate and
  // open as an empty string.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1400}, size_t{9216}}) {
    std::string text(n, '\0');
    if (n > 0) RAND_bytes(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(n));
    const auto toServer = seal(client, text);
    const auto toClient = seal(server, text);
    EXPECT_EQ(open(server, toServer), text) << n << " bytes";
    EXPECT_EQ(open(client, toClient), text) << n << " bytes";
  }
  // Each direction has its own key and salt: a record sent back to a side like its sender
  // fails.
  DtlsRecordCipher mirror;
  std::string why;
  // Armed in the client role, so it opens with the server's write key. A record from client has
  // the right type, version and epoch, so it gets past the header and fails only at
  // authentication: forged, not NotOurs.
  ASSERT_TRUE(mirror.ArmWith(secrets.master, sizeof(secrets.master), secrets.clientRandom,
                             secrets.serverRandom, GetParam() ? EVP_sha384() : EVP_sha256(),
                             GetParam() ? EVP_aes_256_gcm() : EVP_aes_128_gcm(), false, 1, 0,
                             &why));
  EXPECT_EQ(open(mirror, seal(client, "back")), "<forged>");
}

TEST_P(DtlsRecordCipherTest, RecordsCarryTheEpochAndSequenceTheyWereArmedWith) {
  const auto record = seal(server, "x");
  ASSERT_EQ(record.size(), 1 + DtlsRecordCipher::kOverhead);
  EXPECT_EQ(record[0], DtlsRecordCipher::kApplicationData);
  EXPECT_EQ(record[1], 0xFE);
  EXPECT_EQ(record[2], 0xFD);
  EXPECT_EQ((record[3] << 8) | record[4], 1);  // epoch
  uint64_t sequence = 0;
  // The sequence number is six bytes, most significant first, right after the two epoch bytes.
  for (int i = 5; i < 11; ++i) sequence = (sequence << 8) | record[i];
  EXPECT_EQ(sequence, 5000u);
  // The length field counts what follows the 13-byte header, here 8 + 1 + 16 = 25.
  EXPECT_EQ(size_t((record[11] << 8) | record[12]), record.size() - 13);
  EXPECT_EQ(server.NextWriteSequence(), 5001u);
  server.SkipWriteSequenceTo(100);  // never backwards
  EXPECT_EQ(server.NextWriteSequence(), 5001u);
  server.SkipWriteSequenceTo(7000);
  EXPECT_EQ(server.NextWriteSequence(), 7000u);
  // The client has opened nothing yet, so its window must accept a first record numbered 5000.
  EXPECT_EQ(open(client, record), "x");
  // Each record's explicit nonce is its own epoch and sequence number, also across a skip
  // (the nonce never repeats under one key), and each opens.
  for (uint64_t expect : {7000u, 7001u}) {
    const auto next = seal(server, "y");
    // Bytes 3 to 10 hold the epoch and sequence number, bytes 13 to 20 the explicit nonce.
    const std::vector<uint8_t> header(next.begin() + 3, next.begin() + 11);
    const std::vector<uint8_t> nonce(next.begin() + 13, next.begin() + 21);
    EXPECT_EQ(nonce, header) << expect;
    uint64_t carried = 0;
    for (int i = 5; i < 11; ++i) carried = (carried << 8) | next[i];
    EXPECT_EQ(carried, expect);
    EXPECT_EQ(open(client, next), "y") << expect;
  }
}

// The replay window: a record opens once; records that arrive out of order open while
// within the window of the highest one seen, never twice, and older ones are refused as late.
// (The window's own arithmetic is in replay_window_test.)
TEST_P(DtlsRecordCipherTest, ReplayWindowTakesReorderedRecordsOnceAndRefusesLateOnes) {
  constexpr int kWindow = static_cast<int>(ReplayWindow::kRecords);
  const int top = kWindow + 100;
  std::vector<std::vector<uint8_t>> sent;
  // The client writes from 0, so an index into sent is also that record's sequence number. All are
  // sealed up front so that the steps can deliver them in any order.
  for (int i = 0; i <= top + 1; ++i) sent.push_back(seal(client, "r" + std::to_string(i)));
  // The steps run in order against one window, whose lowest accepted number is the highest seen
  // minus kWindow plus 1. Record 36 after 100 therefore needs a window of at least 65. Once top,
  // which is kWindow + 100, has opened, the lowest is 101: record 100 is late although it opened
  // before, since its mark has left the window, and 101 still opens once. Opening top + 1 must
  // keep the marks of top - 1 and top, so both are replays.
  const struct {
    int index;
    const char* expect;  // null: the record's own text
  } steps[] = {
      {5, nullptr},
      {5, "<replayed>"},
      {3, nullptr},
      {3, "<replayed>"},
      {4, nullptr},
      {100, nullptr},
      {36, nullptr},
      {36, "<replayed>"},
      {top, nullptr},
      {top - kWindow, "<late>"},
      {4, "<late>"},
      {top - kWindow + 1, nullptr},
      {top - kWindow + 1, "<replayed>"},
      {top - 1, nullptr},
      {top + 1, nullptr},
      {top - 1, "<replayed>"},
      {top, "<replayed>"},
  };
  for (const auto& step : steps) {
    const std::string expect = step.expect ? step.expect : "r" + std::to_string(step.index);
    EXPECT_EQ(open(server, sent[step.index]), expect) << "record " << step.index;
  }
}

// Record first stays unopened until the end. Flipping the low bit of the sequence number in second
// turns 1 into 0, the number of first; as 0 has not been seen, the failure must come from
// authentication and not from the replay check.
TEST_P(DtlsRecordCipherTest, AnAlteredRecordFailsAndDoesNotMoveTheWindow) {
  const auto first = seal(client, "first");
  const auto second = seal(client, "second");
  // Each offset hits another part of the record: 10 is the last sequence byte, 13 the first nonce
  // byte, 22 the second ciphertext byte, as the ciphertext starts at 21, and the last byte belongs
  // to the tag.
  const struct {
    const char* what;
    size_t offset;
  } changes[] = {{"sequence number (additional data)", 10},
                 {"explicit nonce", 13},
                 {"ciphertext", 22},
                 {"tag", second.size() - 1}};
  for (const auto& change : changes) {
    auto altered = second;
    altered[change.offset] ^= 0x01;
    EXPECT_EQ(open(server, altered), "<forged>") << change.what;
  }
  // A forged record claiming a far sequence number does not push real records out.
  auto far = seal(client, "far");
  // Raises the top sequence byte, so the record claims 0x7F0000000002 instead of 2. If the window
  // moved before authentication, records 0 and 1 would now be late.
  far[5] = 0x7F;
  EXPECT_EQ(open(server, far), "<forged>");
  EXPECT_EQ(open(server, second), "second");
  EXPECT_EQ(open(server, first), "first");
}

// Each case copies a record that would open and changes something visible without decrypting:
// type, version, epoch or length. Such input must give NotOurs, not Forged, and the buffer must
// stay as it was, so that the caller still holds the bytes it received.
TEST_P(DtlsRecordCipherTest, RecordsThatAreNotOursAreLeftAsTheyCame) {
  const auto good = seal(client, "payload");
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
  };
  std::vector<Case> cases;
  cases.push_back({"handshake type", good});
  // 22 is the TLS content type for handshake records.
  cases.back().record[0] = 22;
  cases.push_back({"alert type", good});
  cases.back().record[0] = DtlsRecordCipher::kAlert;
  cases.push_back({"other version", good});
  // The version becomes 0xFEFF, which stands for DTLS 1.0.
  cases.back().record[2] = 0xFF;
  cases.push_back({"next epoch", good});
  cases.back().record[4] = 2;
  cases.push_back({"two records in one input", good});
  // The length field still covers the first record alone, so it no longer matches the input size:
  // one Open call takes exactly one record.
  cases.back().record.insert(cases.back().record.end(), good.begin(), good.end());
  cases.push_back({"cut short", good});
  cases.back().record.pop_back();
  // 30 bytes hold the header, but not the 37 bytes that even an empty record needs.
  cases.push_back(
      {"shorter than the overhead", std::vector<uint8_t>(good.begin(), good.begin() + 30)});
  for (auto& c : cases) {
    auto copy = c.record;
    size_t plain = 0;
    EXPECT_EQ(server.Open(copy.data(), copy.size(), &plain), Opened::NotOurs) << c.what;
    EXPECT_EQ(copy, c.record) << c.what << ": changed";
  }
  // The refused copies carried this record's sequence number, and none of them may have marked it
  // as seen.
  EXPECT_EQ(open(server, good), "payload");
}

// An unarmed cipher reports 0 bytes from Seal and NotOurs from Open, so neither call needs a check
// beforehand.
TEST_P(DtlsRecordCipherTest, AnUnarmedCipherSealsNothingAndOpensNothing) {
  DtlsRecordCipher idle;
  uint8_t out[64];
  EXPECT_EQ(idle.Seal(DtlsRecordCipher::kApplicationData, "x", 1, out), 0u);
  auto record = seal(client, "x");
  size_t plain = 0;
  EXPECT_EQ(idle.Open(record.data(), record.size(), &plain), Opened::NotOurs);
  std::string why;
  // SetUp has already armed client. Arming it again at sequence 0 with the same secrets and suite
  // would repeat nonces under one key, so the second call must be refused and say why.
  EXPECT_FALSE(client.ArmWith(secrets.master, sizeof(secrets.master), secrets.clientRandom,
                              secrets.serverRandom, EVP_sha256(), EVP_aes_128_gcm(), false, 1, 0,
                              &why));
  EXPECT_EQ(why, "already armed");
}

INSTANTIATE_TEST_SUITE_P(Suites, DtlsRecordCipherTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Aes256GcmSha384" : "Aes128GcmSha256");
                         });

// Records made from fixed secrets, byte for byte as the channel has always sealed them: a
// change in how records are built that a peer of an earlier build would not read shows here.
struct KnownRecord {
  const char* suite;
  bool aes256;
  const char* hex;  // the record sealed by the client at epoch 1, sequence 5000
};

// Two lower-case digits per byte, high half first, the form in which the known records are
// written.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

TEST(DtlsRecordCipherKnownRecords, SealedRecordsAreTheOnesEarlierBuildsMakeAndRead) {
  uint8_t master[48], clientRandom[32], serverRandom[32];
  // The three inputs are plain counting patterns: 00 to 2f, 40 to 5f and 80 to 9f. The expected
  // records depend on each of these bytes, on the text and on the starting sequence number.
  for (size_t i = 0; i < 48; ++i) master[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 32; ++i) clientRandom[i] = static_cast<uint8_t>(0x40 + i);
  for (size_t i = 0; i < 32; ++i) serverRandom[i] = static_cast<uint8_t>(0x80 + i);
  // The start can be read by hand: type 17, version fefd, epoch 0001, sequence 000000001388
  // (5000), length 0025. That length is 37: 8 bytes of nonce, 13 of text and 16 of tag. The nonce
  // that follows repeats the epoch and sequence number.
  const KnownRecord known[] = {
      {"AES-128-GCM", false,
       "17fefd0001000000001388002500010000000013887df0e64c341911c4c38f393a79a2ce60bfd21ffebb5280b73"
       "c"
       "752ebfc4"},
      {"AES-256-GCM", true,
       "17fefd0001000000001388002500010000000013886d80fe645d3d436365023d052ae4643ff5ea07c5d56d67126"
       "3"
       "5bc33fe7"},
  };
  const std::string text = "orvane record";
  for (const auto& k : known) {
    const EVP_CIPHER* cipher = k.aes256 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    const EVP_MD* prf = k.aes256 ? EVP_sha384() : EVP_sha256();
    DtlsRecordCipher client;
    DtlsRecordCipher server;
    std::string why;
    ASSERT_TRUE(
        client.ArmWith(master, 48, clientRandom, serverRandom, prf, cipher, false, 1, 5000, &why))
        << why;
    // The server's 0 is where its own writing starts; it puts no limit on the client's numbers, so
    // record 5000 opens.
    ASSERT_TRUE(
        server.ArmWith(master, 48, clientRandom, serverRandom, prf, cipher, true, 1, 0, &why))
        << why;
    std::vector<uint8_t> record(text.size() + DtlsRecordCipher::kOverhead);
    ASSERT_EQ(
        client.Seal(DtlsRecordCipher::kApplicationData, text.data(), text.size(), record.data()),
        record.size());
    // An exact comparison is possible because nothing in a record is random: the explicit nonce
    // comes from the epoch and sequence number.
    EXPECT_EQ(Hex(record), k.hex) << k.suite;
    // The known record opens, once.
    std::vector<uint8_t> copy = record;
    size_t plain = 0;
    ASSERT_EQ(server.Open(copy.data(), copy.size(), &plain), Opened::Plaintext) << k.suite;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.data()), plain), text) << k.suite;
    // The first Open decrypted the copy in place, so the sealed bytes must be restored; otherwise
    // the second call would not be given the same record.
    copy = record;
    EXPECT_EQ(server.Open(copy.data(), copy.size(), &plain), Opened::Replayed) << k.suite;
  }
}

// A DTLS sequence number has 48 bits. Going past the last one would wrap to numbers already used
// and repeat nonces under the same key, so the cipher stops sealing instead.
TEST(DtlsRecordCipherSequence, TheLastSequenceNumberIsUsedOnceAndThenNothingIsSealed) {
  Secrets secrets;
  DtlsRecordCipher cipher;
  std::string why;
  ASSERT_TRUE(cipher.ArmWith(secrets.master, 48, secrets.clientRandom, secrets.serverRandom,
                             EVP_sha256(), EVP_aes_128_gcm(), false, 1,
                             DtlsRecordCipher::kMaxSequence, &why))
      << why;
  uint8_t out[64];
  EXPECT_EQ(cipher.Seal(DtlsRecordCipher::kApplicationData, "x", 1, out),
            1 + DtlsRecordCipher::kOverhead);
  // A return of 0 tells the caller that no record was made.
  EXPECT_EQ(cipher.Seal(DtlsRecordCipher::kApplicationData, "x", 1, out), 0u);
}

}  // namespace
}  // namespace skiffendtls
