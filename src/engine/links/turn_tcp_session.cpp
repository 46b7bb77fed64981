/*
 * Obtains a TURN allocation over a TCP control connection and gives the class its steps for
 * sending signed STUN requests and receiving checked messages. AllocateConnection runs two rounds
 * on one socket: a bare request, whose 401 answer brings the realm and nonce, then the same
 * request signed with a key made from them. That realm, nonce and key stay in the session together
 * with the user name, and SendStunMessage signs later requests with them, so it needs a successful
 * allocation first. Failures come back as false, with a reason left in `failure` where there is
 * one to tell, while a failed random draw throws.
 */
#include "engine/links/turn_tcp_session.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/tap_frame.h"
#include "runtime/clock.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

std::string Hex(const uint8_t* bytes, size_t count) { return toHexString(bytes, count, 0, false); }

// Gives a literal for log lines, or nullptr for a type it does not know, so a caller must check
// before making a string of it. Where one number goes by several names the text lists them all, as
// for 18.
const char* AttributeName(uint16_t type) {
  switch (type) {
    case 1:
      return "STUN_ATTRIBUTE_MAPPED_ADDRESS";
    case 2:
      return "STUN_ATTRIBUTE_RESPONSE_ADDRESS";
    case 3:
      return "STUN_ATTRIBUTE_CHANGE_REQUEST";
    case 4:
      return "STUN_ATTRIBUTE_SOURCE_ADDRESS";
    case 5:
      return "STUN_ATTRIBUTE_CHANGED_ADDRESS";
    case 6:
      return "STUN_ATTRIBUTE_USERNAME";
    case 7:
      return "STUN_ATTRIBUTE_PASSWORD";
    case 8:
      return "STUN_ATTRIBUTE_MESSAGE_INTEGRITY";
    case 9:
      return "STUN_ATTRIBUTE_ERROR_CODE";
    case 10:
      return "STUN_ATTRIBUTE_UNKNOWN_ATTRIBUTES";
    case 11:
      return "STUN_ATTRIBUTE_REFLECTED_FROM";
    case 12:
      return "STUN_ATTRIBUTE_CHANNEL_NUMBER";
    case 13:
      return "STUN_ATTRIBUTE_LIFETIME";
    case 14:
      return "STUN_ATTRIBUTE_MS_ALTERNATE_SERVER";
    case 15:
      return "STUN_ATTRIBUTE_MAGIC_COOKIE";
    case 16:
      return "STUN_ATTRIBUTE_BANDWIDTH";
    case 17:
      return "STUN_ATTRIBUTE_DESTINATION_ADDRESS";
    case 18:
      return "STUN_ATTRIBUTE_REMOTE_ADDRESS / STUN_ATTRIBUTE_PEER_ADDRESS / "
             "STUN_ATTRIBUTE_XOR_PEER_ADDRESS";
    case 19:
      return "STUN_ATTRIBUTE_DATA";
    case 20:
      return "STUN_ATTRIBUTE_REALM";
    case 21:
      return "STUN_ATTRIBUTE_NONCE";
    case 22:
      return "STUN_ATTRIBUTE_RELAY_ADDRESS / STUN_ATTRIBUTE_RELAYED_ADDRESS / "
             "STUN_ATTRIBUTE_XOR_RELAYED_ADDRESS";
    case 23:
      return "STUN_ATTRIBUTE_REQUESTED_ADDRESS_TYPE";
    case 24:
      return "STUN_ATTRIBUTE_REQUESTED_PORT_PROPS / STUN_ATTRIBUTE_REQUESTED_PROPS / "
             "STUN_ATTRIBUTE_EVEN_PORT";
    case 25:
      return "STUN_ATTRIBUTE_REQUESTED_TRANSPORT";
    case 26:
      return "STUN_ATTRIBUTE_DONT_FRAGMENT";
    case 32:
      return "STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS";
    case 33:
      return "STUN_ATTRIBUTE_TIMER_VAL";
    case 34:
      return "STUN_ATTRIBUTE_REQUESTED_IP / STUN_ATTRIBUTE_RESERVATION_TOKEN";
    case 35:
      return "STUN_ATTRIBUTE_CONNECT_STAT";
    case 36:
      return "STUN_ATTRIBUTE_PRIORITY";
    case 37:
      return "STUN_ATTRIBUTE_USE_CANDIDATE";
    case 42:
      return "STUN_ATTRIBUTE_CONNECTION_ID";
    case 32769:
      return "STUN_ATTRIBUTE_OPTIONS";
    case 32776:
      return "STUN_ATTRIBUTE_MS_VERSION";
    case 32800:
      return "STUN_ATTRIBUTE_MS_XOR_MAPPED_ADDRESS";
    case 32802:
      return "STUN_ATTRIBUTE_SOFTWARE";
    case 32803:
      return "STUN_ATTRIBUTE_ALTERNATE_SERVER";
    case 32808:
      return "STUN_ATTRIBUTE_FINGERPRINT";
    case 32809:
      return "STUN_ATTRIBUTE_ICE_CONTROLLED";
    case 32810:
      return "STUN_ATTRIBUTE_ICE_CONTROLLING";
    case 32848:
      return "STUN_ATTRIBUTE_MS_SEQUENCE_NUMBER";
    case 32852:
      return "STUN_ATTRIBUTE_CANDIDATE_IDENTIFIER";
    case 32880:
      return "STUN_ATTRIBUTE_MS_IMPLEMENTATION_VERSION";
    case 49153:
      return "STUN_ATTRIBUTE_NOMINATION";
    default:
      return nullptr;
  }
}

// Copies the value by its length, so it needs no terminating NUL and outlives the message buffer,
// which the next request overwrites. `found` tells an attribute that is present but empty from one
// that is absent, since both return an empty string.
std::string AttributeString(const StunMessage& message, uint16_t type, bool* found) {
  uint16_t length = 0;
  const uint8_t* value = message.Find(type, &length);
  *found = value != nullptr;
  return value != nullptr ? std::string(reinterpret_cast<const char*>(value), length) : "";
}

}  // namespace

TurnTcpSession::TurnTcpSession(std::string nameIn, const WakeEvent& stopIn)
    : name(std::move(nameIn)), stop(stopIn) {}

TurnTcpSession::~TurnTcpSession() { CloseSockets(); }

// Steady milliseconds, the clock that allocationExpiry is kept in; a wall clock time cannot be
// compared with it.
int64_t TurnTcpSession::NowMs() { return core::steadyMs(); }

// The -1 marks that no socket is held, which makes a repeated call harmless. Without it a second
// call could close a descriptor number that the process had meanwhile given to something else.
void TurnTcpSession::CloseControlSocket() {
  if (controlSocket >= 0) close(controlSocket);
  controlSocket = -1;
}

void TurnTcpSession::CloseSockets() {
  CloseControlSocket();
  if (dataSocket >= 0) close(dataSocket);
  dataSocket = -1;
}

// Empty unless an IPv4 relayed address is held. AllocateConnection zeroes the address at its
// start, so the text is empty from then until a new allocation succeeds.
std::string TurnTcpSession::RelayedAddressText() const {
  if (relayedAddress.ss_family != AF_INET) return "";
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(relayedAddress).sin_addr, text,
            sizeof(text));
  return text;
}

// The port in host byte order, or 0 under the same condition that leaves RelayedAddressText empty.
// Wire bytes C0 00, for example, give 49152.
uint16_t TurnTcpSession::RelayedPort() const {
  if (relayedAddress.ss_family != AF_INET) return 0;
  return ntohs(reinterpret_cast<const sockaddr_in&>(relayedAddress).sin_port);
}

// Replaces the id kept in the session, and RecvAllocResponse compares the answer with that kept
// id. Drawing another id between an allocation request and its answer would therefore make a good
// success answer fail.
TransactionId TurnTcpSession::NewTransactionId() {
  if (RAND_bytes(transactionId.data(), static_cast<int>(transactionId.size())) != 1) {
    throw SKIFFEN_EXCEPTION_NOERR(name + " RAND_bytes failed for a transaction id");
  }
  return transactionId;
}

// Waits on the stop event's descriptor, so setting the event ends the sleep early. The result
// comes from the event itself after the wait and not from poll, so a stop that arrives during the
// sleep returns false. An event already set skips the wait; a negative `ms` waits without limit.
bool TurnTcpSession::SleepUnlessStopped(int ms) const {
  pollfd fd{stop.Fd(), POLLIN, 0};
  if (!stop.IsSet()) poll(&fd, 1, ms);
  return !stop.IsSet();
}

// The message must be complete, integrity attribute included, since its bytes go out as they
// stand. `what` serves only the log. A result of zero counts as a failure just as a negative one
// does.
bool TurnTcpSession::SendWhole(int socket, const StunMessage& message, const char* what,
                               int timeoutMs) {
  const ssize_t sent = sendAll(socket, message.Data(), message.Length(), timeoutMs, Wake());
  if (sent <= 0) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendWhole", "{} doSend {}", what,
                errno);
    return false;
  }
  return true;
}

// Replaces the control connection and leaves the data socket alone. On failure the control socket
// is not closed here: the session still owns it until the next call, CloseControlSocket or
// CloseSockets.
bool TurnTcpSession::AllocateConnection(const std::string& address, int port,
                                        const TurnDescriptor& server) {
  // One buffer serves both requests and both answers. Each answer overwrites the request it
  // belongs to, which is why the id to compare with is kept in the session.
  StunMessage message;
  CloseControlSocket();
  released = false;
  failure.clear();
  // A zeroed family is not AF_INET, so the old allocation's address and port are no longer
  // reported while this attempt runs or after it fails.
  relayedAddress = sockaddr_storage{};
  // The server may be reached over IPv4 or IPv6; the relayed address it gives stays IPv4.
  const std::optional<sockaddr_storage> turn =
      ipSocketAddress(address, static_cast<uint16_t>(port));
  if (!turn) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::AllocateConnection",
                "{} Error at inet_pton() {}: not an IP address", name, address);
    failure = "the relay's address " + address + " is not an IP address";
    return false;
  }
  turnServerAddress = *turn;
  controlSocket = socket(turnServerAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (controlSocket < 0) {
    // Kept before logging, because calls made by the logger may change errno before the reason
    // text is built.
    const int error = errno;
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::AllocateConnection",
                "{} Error at socket() {}", name, error);
    failure = std::string("no socket for the relay: ") + std::strerror(error);
    return false;
  }
  if (!tcpConnect(controlSocket, turnServerAddress, &stop)) {
    // One relay of a link's list out of reach: the link's failure is told where it is known.
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::AllocateConnection",
                "{} Error at tcpConnect()", name);
    failure = "the relay " + address + " could not be reached over TCP";
    return false;
  }
  if (!SendAllocRequest(message, nullptr)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::AllocateConnection",
                "{} Error: SendAllocRequest", name);
    if (failure.empty()) failure = "the relay " + address + " did not take the allocation request";
    return false;
  }
  if (!RecvAllocResponse(message, true)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::AllocateConnection",
                "{} Error: RecvAllocResponse", name);
    // RecvAllocResponse sets `failure` when the relay answers with an error code that ends the
    // attempt. This general text only fills in for the other cases, such as a timeout, a malformed
    // message or a missing realm, and must not replace the more exact one.
    if (failure.empty()) failure = "the relay " + address + " did not grant an allocation";
    return false;
  }
  // Must stand between the two rounds: the realm is known only from the first answer, and the key
  // both signs the second request and checks the integrity of its success answer.
  longTermKey = ComputeLongTermKey(server.user, realm, server.password);
  if (!SendAllocRequest(message, &server)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::AllocateConnection",
                "{} Error: SendAllocRequest", name);
    if (failure.empty()) failure = "the relay " + address + " did not take the allocation request";
    return false;
  }
  if (!RecvAllocResponse(message, false)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::AllocateConnection",
                "{} Error: RecvAllocResponse", name);
    if (failure.empty()) failure = "the relay " + address + " did not grant an allocation";
    return false;
  }
  // Set only once the relay has accepted the user, for the requests that SendStunMessage builds
  // later.
  turnUserName = server.user;
  return true;
}

// With no `server` the request goes out without credentials, to draw the 401 that carries realm
// and nonce. With one, realm, nonce and longTermKey must already be set for that server. Each call
// draws a new transaction id, so the second round does not reuse the first one's.
bool TurnTcpSession::SendAllocRequest(StunMessage& message, const TurnDescriptor* server) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendAllocRequest",
              "SendAllocRequest");
  message.Init(stun::Request, stun::Allocate, NewTransactionId());
  bool ok = message.Append32(stun::RequestedTransport, kTransportTcp) &&
            message.AppendString(stun::Software, kSoftware);
  if (server != nullptr) {
    // The integrity attribute comes last because its HMAC covers only what stands before it. The
    // chain stops at the first attribute that does not fit, and then nothing is sent.
    ok = ok && message.AppendString(stun::Username, server->user) &&
         message.AppendString(stun::Realm, realm) && message.AppendString(stun::Nonce, nonce) &&
         message.AppendMessageIntegrity(longTermKey.data(), longTermKey.size());
  }
  if (!ok) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendAllocRequest",
                "SendAllocRequest message too long");
    return false;
  }
  return SendWhole(controlSocket, message, "SendAllocRequest", kAnswerTimeoutMs);
}

// `first` says which round is being answered. In the first, a 401 with realm and nonce is the good
// outcome and returns true without any allocation; in the second, only a success answer that
// passes its checks does.
bool TurnTcpSession::RecvAllocResponse(StunMessage& message, bool first) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvAllocResponse",
              "RecvAllocResponse");
  if (!RecvStunMsg(controlSocket, message)) return false;
  const int messageClass = message.GetClass();
  if (messageClass == stun::ErrorResponse) {
    int code = 0;
    const stun::FindResult found = message.FindError(&code);
    if (found != stun::Success) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvAllocResponse",
                  "RecvAllocResponse stun_message_find_error {}", static_cast<int>(found));
      return false;
    }
    // Any other code ends the attempt in either round, and its text becomes the reason told to the
    // user of the session.
    if (code != 401) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvAllocResponse",
                  "RecvAllocResponse unexpected error response {}", stun::ErrorText(code));
      failure = "the relay refused the allocation: " + stun::ErrorText(code);
      return false;
    }
    // A 401 to the request that already carried credentials is final: no third round is tried.
    if (!first) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvAllocResponse",
                  "RecvAllocResponse error response {}", stun::ErrorText(code));
      failure = "the relay refused the allocation: " + stun::ErrorText(code);
      return false;
    }
    bool present = false;
    std::string value = AttributeString(message, stun::Realm, &present);
    if (!present) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvAllocResponse",
                  "RecvAllocResponse missing realm");
      return false;
    }
    realm = value;
    value = AttributeString(message, stun::Nonce, &present);
    if (!present) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvAllocResponse",
                  "RecvAllocResponse missing nonce");
      return false;
    }
    nonce = value;
    return true;
  }
  if (messageClass == stun::SuccessResponse) {
    // Nothing is taken from a success answer until its HMAC matches under longTermKey and its id
    // is that of the latest allocation request. An answer without MESSAGE-INTEGRITY fails here as
    // well.
    if (!CheckMessageIntegrity(message) || !CheckTransactionIdEquality(message, transactionId)) {
      return false;
    }
    message.Find32(stun::Lifetime, &lifetime);
    // The lifetime is in seconds and is widened before the multiplication: 600 becomes 600000 ms,
    // while a 32-bit product would wrap from 4294968 seconds on.
    allocationExpiry = NowMs() + static_cast<int64_t>(lifetime) * 1000;
    sockaddr_storage address{};
    // The mapped address is optional: when it is missing or unreadable, the earlier value stays.
    if (message.FindXorAddress(stun::XorMappedAddress, &address) == stun::Success) {
      mappedAddress = address;
    }
    // The relayed address is required, since an allocation is of no use without it. It is stored
    // only after it decoded, so a failure leaves the zeroed one in place.
    const stun::FindResult found = message.FindXorAddress(stun::XorRelayedAddress, &address);
    if (found != stun::Success) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvAllocResponse",
                  "RecvAllocResponse stun_message_find_xor_addr {}", static_cast<int>(found));
      return false;
    }
    relayedAddress = address;
    return true;
  }
  // Only a request or an indication gets here. It is logged whole and ends the attempt; it is not
  // skipped to wait for the real answer.
  MessageDebug(message, "RecvAllocResponse");
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvAllocResponse",
              "RecvAllocResponse unexpected class {}", messageClass);
  return false;
}

// Builds a signed request from the credentials of the last allocation. The caller supplies `id`
// and needs it again to match the answer with CheckTransactionIdEquality.
bool TurnTcpSession::SendStunMessage(StunMessage& message, uint16_t method, int socket,
                                     const Appender& appender, const TransactionId& id) {
  message.Init(stun::Request, method, id);
  // `appender` adds the method's own attributes and may be empty. It runs before the integrity
  // attribute so that the HMAC covers what it adds; if it returns false, nothing is sent.
  const bool ok = message.AppendString(stun::Software, kSoftware) &&
                  message.AppendString(stun::Username, turnUserName) &&
                  message.AppendString(stun::Realm, realm) &&
                  message.AppendString(stun::Nonce, nonce) && (!appender || appender(message)) &&
                  message.AppendMessageIntegrity(longTermKey.data(), longTermKey.size());
  if (!ok) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendStunMessage",
                "SendStunMessage message too long");
    return false;
  }
  return SendWhole(socket, message, "SendStunMessage", answerTimeoutMs);
}

// Reads exactly one message from the stream: the fixed header, then as many bytes as it declares,
// so the next message starts where this one ends. The wait and both reads are each given the full
// `timeoutMs`, not what is left of it. After a false return the buffer may hold part of a message
// and must not be searched.
bool TurnTcpSession::RecvStunMsg(int socket, StunMessage& message, int timeoutMs) {
  if (!pollSocket(socket, POLLIN, timeoutMs, Wake())) return false;
  ssize_t got = recvExact(socket, message.Data(), stun::kHeaderSize, timeoutMs, Wake());
  if (got <= 0) {
    // A read cut short by the stop event is an expected end and is not logged. Without a wake
    // event the stop state had no part in the failure, so it is logged in any case.
    if (Wake() == nullptr || !stop.IsSet()) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvStunMsg",
                  "RecvStunMsg header {}", errno);
    }
    return false;
  }
  // Nothing of the body is read before its declared length is known to fit the buffer.
  std::string why;
  if (!StunMessage::ValidateHeader(message.Data(), &why)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvStunMsg",
                "RecvStunMsg invalid header: {}", why);
    return false;
  }
  // The largest multiple of 4 that fits the 16-bit field is 65532, which with the 20 header bytes
  // makes 65552, the value of kMaxMessageSize.
  const size_t bodyLength = message.LengthField();
  // A message may consist of its header alone, and then there is nothing more to wait for.
  if (bodyLength > 0) {
    got = recvExact(socket, message.Data() + stun::kHeaderSize, bodyLength, timeoutMs, Wake());
    if (got <= 0) {
      if (Wake() == nullptr || !stop.IsSet()) {
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvStunMsg",
                    "RecvStunMsg body {}", errno);
      }
      return false;
    }
  }
  // The header check could not see the attributes. This one makes sure that they fill the body
  // exactly, which the Find calls rely on.
  if (!message.Validate(&why)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvStunMsg",
                "RecvStunMsg malformed message: {}", why);
    return false;
  }
  return true;
}

bool TurnTcpSession::CheckMessageIntegrity(const StunMessage& message) const {
  // Attributes start at offset 20, after the header, so 0 can only mean that there is none.
  const size_t offset = message.FindOffset(stun::MessageIntegrity);
  if (offset == 0) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CheckMessageIntegrity",
                "CheckMessageIntegrity no message integrity");
    return false;
  }
  uint16_t length = 0;
  const uint8_t* received = message.Find(stun::MessageIntegrity, &length);
  uint8_t computed[stun::kIntegritySize];
  // The HMAC is taken with a length field that ends right after MESSAGE-INTEGRITY, whatever
  // follows it. The attribute takes 24 bytes (4 of header, 20 of HMAC) and the field leaves out
  // the 20-byte message header, so it is offset + 24 - 20. At offset 100 that gives 104, even if a
  // FINGERPRINT makes the received field larger.
  ComputeMessageIntegrity(message.Data(), offset, static_cast<uint16_t>(offset + 4), computed,
                          longTermKey);
  // The length is tested first, because the comparison reads 20 bytes of the received value.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (length == stun::kIntegritySize &&
      CRYPTO_memcmp(computed, received, stun::kIntegritySize) == 0) {
    return true;
  }
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CheckMessageIntegrity",
              "CheckMessageIntegrity mismatch: expected {} received {}",
              Hex(computed, sizeof(computed)), Hex(received, length));
  return false;
}

bool TurnTcpSession::CheckTransactionIdEquality(const StunMessage& message,
                                                const TransactionId& id) const {
  // The first 4 bytes of `id` never reach the wire, as Init writes the magic cookie over them. So
  // id[4..15] is compared with message bytes 8 to 19, which Id() points to.
  if (std::memcmp(id.data() + 4, message.Id(), stun::kTransactionIdSize) == 0) return true;
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CheckTransactionIdEquality",
              "CheckTransactionIdEquality - received id {} doesn't equal the one sent {}",
              Hex(message.Id(), stun::kTransactionIdSize),
              Hex(id.data() + 4, stun::kTransactionIdSize));
  return false;
}

void TurnTcpSession::MessageDebug(const StunMessage& message, const std::string& label) {
  auto* logger = spdlog::default_logger_raw();
  // Leaves before any attribute is walked or turned into hex when debug logging is off.
  if (!logger->should_log(spdlog::level::debug)) return;
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::MessageDebug",
              "MessageDebug ({}): Class {} Method {}", label, message.GetClass(),
              message.GetMethod());
  const size_t end = message.Length();
  size_t offset = stun::kHeaderSize;
  const uint8_t* data = message.Data();
  // The condition keeps the 4-byte attribute header inside the message, and so keeps the
  // subtraction below from wrapping under zero.
  while (offset + 4 <= end) {
    const uint16_t type = static_cast<uint16_t>((data[offset] << 8) | data[offset + 1]);
    const size_t length = static_cast<size_t>((data[offset + 2] << 8) | data[offset + 3]);
    // Limits the dump to bytes the message has: with 40 bytes in all and an attribute at 32 that
    // declares 10, only 4 are shown.
    const size_t shown = std::min(length, end - offset - 4);
    const char* attributeName = AttributeName(type);
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::MessageDebug",
                "\t Type: {} Len: {} Value: {}",
                attributeName != nullptr ? std::string(attributeName) : std::to_string(type),
                length, Hex(data + offset + 4, shown));
    // The declared length leaves out the padding, so it is rounded up to a multiple of 4: a value
    // of 5 bytes takes 8, and the next attribute starts 12 bytes on.
    offset += 4 + ((length + 3) & ~size_t{3});
  }
  int code = 0;
  if (message.FindError(&code) == stun::Success) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::MessageDebug",
                "\t Stun Error: {} {}", stun::ErrorText(code), code);
  }
  AddrDebug(message, stun::XorMappedAddress, AttributeName(stun::XorMappedAddress));
  AddrDebug(message, stun::XorRelayedAddress, AttributeName(stun::XorRelayedAddress));
  // Names the attribute directly, as AttributeName would give all three names of number 18.
  AddrDebug(message, stun::XorPeerAddress, "STUN_ATTRIBUTE_XOR_PEER_ADDRESS");
}

// Logs nothing when the attribute is absent, cannot be decoded or is not IPv4, so MessageDebug can
// call it for each address type without looking first.
void TurnTcpSession::AddrDebug(const StunMessage& message, uint16_t attribute,
                               const std::string& label) {
  sockaddr_storage address{};
  if (message.FindXorAddress(attribute, &address) != stun::Success ||
      address.ss_family != AF_INET) {
    return;
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::AddrDebug", "\t {} Addr: {} {}",
              label, text, ntohs(in.sin_port));
}

}  // namespace skiffen
