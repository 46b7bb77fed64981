// libFuzzer target: a DNS message from the network is decoded, encoded again and decoded
// once more. Whatever decodes must encode (the only excuse: our compression differs from the
// sender's and the message grows past the limit, so it must then encode into a larger buffer)
// into something that decodes, and encoding that second message must give the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns/dns_message.h"
#include "fuzz_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > dns::kMaxMessageLength) return 0;
  dns::Message first;
  try {
    first.decode(data, static_cast<uint32_t>(size));
  } catch (const dns::Exception&) {
    return 0;
  }
  fuzzprogress::parsed();
  (void)first.asString();

  std::vector<uint8_t> encoded(dns::kMaxMessageLength);
  uint32_t length = 0;
  try {
    first.encode(encoded.data(), dns::kMaxMessageLength, length);
  } catch (const dns::Exception&) {
    // Grown past the limit: without the limit it must encode.
    std::vector<uint8_t> larger(16 * dns::kMaxMessageLength);
    uint32_t largerLength = 0;
    try {
      first.encode(larger.data(), static_cast<uint32_t>(larger.size()), largerLength);
    } catch (const dns::Exception&) {
      std::abort();  // decoded but cannot be written again
    }
    if (largerLength <= dns::kMaxMessageLength) std::abort();
    return 0;
  }

  dns::Message second;
  second.decode(encoded.data(), length);  // must not throw: our own output
  std::vector<uint8_t> again(dns::kMaxMessageLength);
  uint32_t againLength = 0;
  second.encode(again.data(), dns::kMaxMessageLength, againLength);
  if (againLength != length || std::memcmp(again.data(), encoded.data(), length) != 0) {
    std::abort();
  }
  if (second.questions.size() != first.questions.size() ||
      second.answers.size() != first.answers.size() ||
      second.authorities.size() != first.authorities.size() ||
      second.additional.size() != first.additional.size()) {
    std::abort();
  }
  return 0;
}
