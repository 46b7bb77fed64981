// libFuzzer target: a STUN message read from a TURN-over-TCP stream, header first, then the
// body, then its attributes.
#include <cstring>
#include <string>

#include "engine/links/stun_message.h"
#include "fuzz_progress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace skiffen;
  if (size < stun::kHeaderSize) return 0;
  std::string why;
  if (!StunMessage::ValidateHeader(data, &why)) return 0;
  StunMessage message;
  // Bytes 2 and 3 hold the body length, high byte first: 0x01 0x2C gives 300, so length becomes
  // kHeaderSize + 300.
  const size_t length = stun::kHeaderSize + ((data[2] << 8) | data[3]);
  // An input that ends before its declared body is dropped, and the Capacity check keeps the
  // memcpy inside the message's buffer. Bytes after length are ignored.
  if (length > size || length > message.Capacity()) return 0;
  std::memcpy(message.Data(), data, length);
  if (!message.Validate(&why)) return 0;
  fuzzprogress::parsed();
  uint16_t attrLength = 0;
  // The results of this and the following lookups are dropped: what counts is that reading
  // attributes of a validated message does not crash.
  for (uint16_t type : {stun::Username, stun::Realm, stun::Nonce, stun::Software}) {
    message.Find(type, &attrLength);
  }
  uint32_t value = 0;
  message.Find32(stun::Lifetime, &value);
  message.Find32(stun::ConnectionId, &value);
  sockaddr_storage address{};
  message.FindXorAddress(stun::XorMappedAddress, &address);
  message.FindXorAddress(stun::XorRelayedAddress, &address);
  message.FindXorAddress(stun::XorPeerAddress, &address);
  int code = 0;
  message.FindError(&code);
  message.FindOffset(stun::MessageIntegrity);
  message.GetClass();
  message.GetMethod();
  return 0;
}
