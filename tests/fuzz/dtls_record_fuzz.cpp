// libFuzzer target: a datagram opened as a DTLS record by the link's own record layer, both
// as it came and as the header of a record the peer really sealed (lengths and sequence
// numbers that lie on an otherwise authentic record).
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/links/dtls_record_cipher.h"
#include "fuzz_progress.h"

namespace {

struct Pair {
  skiffendtls::DtlsRecordCipher client;
  skiffendtls::DtlsRecordCipher server;
  Pair() {
    uint8_t master[48];
    uint8_t clientRandom[32];
    uint8_t serverRandom[32];
    for (size_t i = 0; i < sizeof(master); ++i) master[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < 32; ++i) {
      clientRandom[i] = static_cast<uint8_t>(i);
      serverRandom[i] = static_cast<uint8_t>(255 - i);
    }
    std::string why;
    client.ArmWith(master, sizeof(master), clientRandom, serverRandom, EVP_sha384(),
                   EVP_aes_256_gcm(), false, 1, 0, &why);
    server.ArmWith(master, sizeof(master), clientRandom, serverRandom, EVP_sha384(),
                   EVP_aes_256_gcm(), true, 1, 0, &why);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Pair pair;
  size_t plain = 0;
  std::vector<uint8_t> record(data, data + size);
  if (pair.server.Open(record.data(), record.size(), &plain) !=
      skiffendtls::DtlsRecordCipher::Opened::NotOurs) {
    fuzzprogress::parsed();
  }
  if (size == 0 || size > 9000) return 0;
  std::vector<uint8_t> sealed(size + skiffendtls::DtlsRecordCipher::kOverhead);
  const size_t length =
      pair.client.Seal(skiffendtls::DtlsRecordCipher::kApplicationData, data, size, sealed.data());
  if (length == 0) return 0;
  const size_t header = std::min(size, skiffendtls::DtlsRecordCipher::kHeaderSize);
  std::memcpy(sealed.data(), data, header);
  pair.server.Open(sealed.data(), length, &plain);
  return 0;
}
