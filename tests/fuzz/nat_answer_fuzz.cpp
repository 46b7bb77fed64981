// libFuzzer target: a datagram taken as the answer to a NAT-check binding request.
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "engine/links/nat_check.h"
#include "fuzz_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skiffen::StunMessage message;
  const size_t n = std::min(size, skiffen::nat::kMaxAnswer);
  std::memcpy(message.Data(), data, n);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  skiffen::nat::Expectation expect;
  // Take the id from the input so that the checks after the id are reached too.
  if (n >= 20) std::memcpy(expect.id.data(), data + 4, 16);
  std::string why;
  if (skiffen::nat::AcceptAnswer(message, n, from, expect, &why)) {
    fuzzprogress::parsed();
    skiffen::nat::FindAddress(message, skiffen::nat::kAttrMappedAddress);
    skiffen::nat::FindAddress(message, skiffen::nat::kAttrChangedAddress);
  }
  return 0;
}
