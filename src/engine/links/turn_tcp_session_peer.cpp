// The exchanges of skiffen::TurnTcpSession after the allocation: the peer connection and
// its data connection, the refresh of the allocation and its release.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/engine_log.h"
#include "engine/links/turn_tcp_session.h"
#include "runtime/sys_exception.h"

namespace skiffen {

// Reuses one message object for each request and its answer, so whatever a later step needs must
// already be in a member. The control connection, its allocation, the server address and the
// peer's relayed address must be set beforehand. The permission comes first because the relay
// turns away connections from a peer without one, and the bind comes last because it needs the
// connection id.
bool TurnTcpSession::CreateDataConnection(StunMessage& message, bool controlling) {
  // Set before the first step, so that each early return leaves a reason for Failure(). A failed
  // connect replaces it and full success clears it.
  failure = "the relay did not open a connection to the peer's relayed address";
  if (!SendCreatePermissionRequest(message)) return false;
  if (!RecvCreatePermissionResponse(message)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CreateDataConnection",
                "{} Error: RecvCreatePermissionResponse", name);
    return false;
  }
  bool connected = false;
  if (controlling) {
    // Error 447 gives 0 and leads to another Connect after a second, with at most six requests in
    // all. A hard failure, a failed send or a stop during the pause ends the loop at once.
    for (int attempt = 1; attempt <= kConnectAttempts && !connected; ++attempt) {
      if (!SendConnectRequest(message)) break;
      const int result = RecvConnectResponse(message);
      if (result == 1) {
        connected = true;
      } else if (result < 0) {
        break;
      } else if (!SleepUnlessStopped(kConnectRetryMs)) {
        break;
      }
    }
  } else {
    // The controlled end sends no request but waits for the relay to report the peer's connection.
    // There is no retry, so a result of 0 counts as failure here too.
    connected = RecvConnectResponse(message) == 1;
  }
  if (!connected) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CreateDataConnection",
                "{} Error: failed to receive connection request", name);
    return false;
  }
  // Zero is the member's initial value and stands for no id.
  if (connectionId == 0) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CreateDataConnection",
                "{} Error: failed to receive connection id", name);
    return false;
  }
  // A socket left by an earlier call, successful or not, would otherwise leak its descriptor.
  if (dataSocket >= 0) close(dataSocket);
  dataSocket = socket(turnServerAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (dataSocket < 0 || !tcpConnect(dataSocket, turnServerAddress, &stop)) {
    // Saved first, since logging may change errno before the failure text is made.
    const int error = errno;
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CreateDataConnection",
                "{} Error: connect {}", name, error);
    failure = std::string("the data connection to the relay failed: ") + std::strerror(error);
    return false;
  }
  // The data connection carries the tunnel's packets, pings and TCP acknowledgements among
  // them: each write goes out at once instead of waiting for the previous one's ACK.
  const int one = 1;
  if (setsockopt(dataSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CreateDataConnection",
                "{} TCP_NODELAY not set: {}", name, errno);
  }
  if (!SendConnectionBindRequest(message)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CreateDataConnection",
                "{} Error: SendConnectionBindRequest", name);
    return false;
  }
  if (!RecvConnectionBindResponse(message)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::CreateDataConnection",
                "{} Error: RecvConnectionBindResponse", name);
    return false;
  }
  failure.clear();
  return true;
}

bool TurnTcpSession::SendCreatePermissionRequest(StunMessage& message) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendCreatePermissionRequest",
              "SendCreatePermissionRequest");
  sockaddr_storage peer{};
  // AppendXorAddress is given generic socket storage, so the IPv4 address is copied into a zeroed
  // one. The family field sits at the same offset in both types.
  std::memcpy(&peer, &peerRelayedAddress, sizeof(peerRelayedAddress));
  return SendStunMessage(
      message, stun::CreatePermission, controlSocket,
      [&](StunMessage& m) { return m.AppendXorAddress(stun::XorPeerAddress, peer); },
      NewTransactionId());
}

bool TurnTcpSession::RecvCreatePermissionResponse(StunMessage& message) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvCreatePermissionResponse",
              "RecvCreatePermissionResponse");
  if (!RecvStunMsg(controlSocket, message)) return false;
  const int messageClass = message.GetClass();
  if (messageClass == stun::SuccessResponse) {
    // Both checks must pass: integrity shows that the sender knows the credential, the id that it
    // answers the latest request.
    return CheckMessageIntegrity(message) && CheckTransactionIdEquality(message, transactionId);
  }
  MessageDebug(message, "RecvCreatePermissionResponse");
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvCreatePermissionResponse",
              "RecvCreatePermissionResponse invalid class {}", messageClass);
  return false;
}

bool TurnTcpSession::SendConnectRequest(StunMessage& message) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendConnectRequest",
              "SendConnectRequest");
  sockaddr_storage peer{};
  std::memcpy(&peer, &peerRelayedAddress, sizeof(peerRelayedAddress));
  return SendStunMessage(
      message, stun::Connect, controlSocket,
      [&](StunMessage& m) { return m.AppendXorAddress(stun::XorPeerAddress, peer); },
      NewTransactionId());
}

// Serves both roles: the controlling end reads the answer to its Connect, the controlled end a
// CONNECTION-ATTEMPT. Either way the id is stored in connectionId, where SendConnectionBindRequest
// picks it up.
int TurnTcpSession::RecvConnectResponse(StunMessage& message) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvConnectResponse",
              "RecvConnectResponse");
  if (!RecvStunMsg(controlSocket, message)) return -1;
  const int messageClass = message.GetClass();
  const auto takeConnectionId = [&] {
    const stun::FindResult found = message.Find32(stun::ConnectionId, &connectionId);
    if (found == stun::Success) return 1;
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvConnectResponse",
                "RecvConnectResponse failed to get connection-id {}", static_cast<int>(found));
    return -1;
  };
  switch (messageClass) {
    case stun::SuccessResponse:
      if (!CheckMessageIntegrity(message) || !CheckTransactionIdEquality(message, transactionId)) {
        return -1;
      }
      return takeConnectionId();
    case stun::Indication:  // the CONNECTION-ATTEMPT: indications carry no integrity
      // The transaction id is not compared either: the relay starts this exchange and chooses the
      // id itself.
      return takeConnectionId();
    case stun::ErrorResponse: {
      MessageDebug(message, "RecvConnectResponse error");
      int code = 0;
      const stun::FindResult found = message.FindError(&code);
      if (found != stun::Success) {
        SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvConnectResponse",
                    "RecvConnectResponse stun_message_find_error {}", static_cast<int>(found));
        return -1;
      }
      // 447 means that the relay's connection to the peer failed or timed out, which may pass once
      // the peer is ready. Another code, such as 403, gives -1 and ends the attempts.
      if (code == 447) return 0;
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvConnectResponse",
                  "RecvConnectResponse invalid error {} {}", stun::ErrorText(code), code);
      return -1;
    }
    default:
      MessageDebug(message, "RecvConnectResponse invalid class");
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvConnectResponse",
                  "RecvConnectResponse invalid class {}", messageClass);
      return -1;
  }
}

bool TurnTcpSession::SendConnectionBindRequest(StunMessage& message) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendConnectionBindRequest",
              "SendConnectionBindRequest");
  const uint32_t id = connectionId;
  // Goes out on the new data connection, which is how the relay learns which TCP stream to join to
  // the peer connection with this id.
  return SendStunMessage(
      message, stun::ConnectionBind, dataSocket,
      [id](StunMessage& m) { return m.Append32(stun::ConnectionId, id); }, NewTransactionId());
}

bool TurnTcpSession::RecvConnectionBindResponse(StunMessage& message) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvConnectionBindResponse",
              "RecvConnectionBindResponse");
  // After a successful answer this stream carries the peer's bytes, so just one STUN message may
  // be taken from it here.
  if (!RecvStunMsg(dataSocket, message)) return false;
  const int messageClass = message.GetClass();
  if (messageClass == stun::SuccessResponse) {
    return CheckMessageIntegrity(message) && CheckTransactionIdEquality(message, transactionId);
  }
  if (messageClass == stun::Indication) return true;
  MessageDebug(message, "RecvConnectionBindResponse");
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RecvConnectionBindResponse",
              "RecvConnectionBindResponse invalid class {}", messageClass);
  return false;
}

// Returns at once until the refresh is due. From then on it blocks the calling thread until the
// refresh is confirmed, the session stops or an exception is thrown.
void TurnTcpSession::RefreshTurnBind(StunMessage& message) {
  // With a margin of 60000 and an expiry at 600000, a call at 530000 has 70000 left and returns,
  // while one at 541000 has 59000 left and refreshes. An expiry already past gives a negative
  // difference and refreshes too.
  if (allocationExpiry - NowMs() >= static_cast<int64_t>(RefreshMarginMilli.Get())) return;
  SendRefreshRequest(message);
  for (;;) {
    if (stop.IsSet() || controlSocket < 0) return;
    if (!RecvStunMsg(controlSocket, message)) {
      // A stop also makes the read fail; this check keeps a normal shutdown from being reported as
      // an error.
      if (stop.IsSet()) return;
      throw SKIFFEN_EXCEPTION("RecvStunMsg failed");
    }
    // The control connection can deliver other messages, such as a further CONNECTION-ATTEMPT.
    // They are skipped while the wait for the Refresh answer goes on.
    if (message.GetMethod() != stun::Refresh) {
      MessageDebug(message, "RefreshTurnBind");
      continue;
    }
    if (HandleRefreshResponse(message)) return;
    int code = 0;
    if (message.GetClass() == stun::ErrorResponse && message.FindError(&code) == stun::Success) {
      // 438 means a stale nonce: the server refuses the request but supplies a fresh nonce to
      // repeat it with. Without that attribute there is nothing to retry with.
      if (code == 438) {
        uint16_t length = 0;
        const uint8_t* value = message.Find(stun::Nonce, &length);
        if (value == nullptr) {
          SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::RefreshTurnBind",
                      "HandleRefreshResponse missing nonce");
          throw SKIFFEN_EXCEPTION_NOERR("failed to refresh allocation");
        }
        // Copied with its explicit length, as the attribute has no terminator, and before the same
        // message object is reused for the next request.
        nonce.assign(reinterpret_cast<const char*>(value), length);
        SendRefreshRequest(message);
        continue;
      }
      throw SKIFFEN_EXCEPTION_NOERR("failed to refresh allocation " + std::to_string(code));
    }
    // Reached without a usable error code, for example when a success answer failed its checks or
    // had no LIFETIME.
    throw SKIFFEN_EXCEPTION_NOERR("failed to refresh allocation");
  }
}

// No LIFETIME is requested, so the server chooses the duration and reports it in its answer.
bool TurnTcpSession::SendRefreshRequest(StunMessage& message) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendRefreshRequest",
              "SendRefreshRequest");
  return SendStunMessage(message, stun::Refresh, controlSocket, nullptr, NewTransactionId());
}

// Shared by the periodic refresh and the release. The lifetime and expiry change only after the
// checks have passed, so a rejected answer leaves the old expiry in force.
bool TurnTcpSession::HandleRefreshResponse(StunMessage& message) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::HandleRefreshResponse",
              "HandleRefreshResponse");
  const int messageClass = message.GetClass();
  if (messageClass != stun::SuccessResponse) {
    MessageDebug(message, "HandleRefreshResponse");
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::HandleRefreshResponse",
                "HandleRefreshResponse invalid class {}", messageClass);
    return false;
  }
  // Either proof that the answer is ours suffices here.
  if (!CheckMessageIntegrity(message) && !CheckTransactionIdEquality(message, transactionId)) {
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::HandleRefreshResponse",
                "HandleRefreshResponse failed message integrity or transaction id");
    return false;
  }
  uint32_t value = 0;
  if (message.Find32(stun::Lifetime, &value) != stun::Success) {
    MessageDebug(message, "HandleRefreshResponse no lifetime");
    SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::HandleRefreshResponse",
                "HandleRefreshResponse failed to get lifetime");
    return false;
  }
  lifetime = value;
  // LIFETIME is in seconds, the clock in milliseconds: 600 gives now plus 600000, and 0 gives an
  // expiry of now. Widening before the multiplication avoids 32-bit overflow above 4294967
  // seconds.
  allocationExpiry = NowMs() + static_cast<int64_t>(lifetime) * 1000;
  return true;
}

void TurnTcpSession::ReleaseAllocation() {
  if (!AllocationHeld()) return;
  // Every thread has stopped: the stop doorbell has rung, and this last exchange must not
  // be cut short by it. Its own time-outs bound it.
  ignoreStop = true;
  StunMessage message;
  SendDisconnectRequest(message);
  ignoreStop = false;
}

void TurnTcpSession::SendDisconnectRequest(StunMessage& message) {
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendDisconnectRequest",
              "SendDisconnectRequest");
  // Set before the outcome is known, so ReleaseAllocation does nothing afterwards even if this
  // exchange fails.
  released = true;
  answerTimeoutMs = kDeallocTimeoutMs;
  // LIFETIME 0 asks the server to delete the allocation. Each call takes a new transaction id and
  // the current nonce, so calling it again is all that the retry needs.
  const auto sendRelease = [&] {
    return SendStunMessage(
        message, stun::Refresh, controlSocket,
        [](StunMessage& m) { return m.Append32(stun::Lifetime, 0); }, NewTransactionId());
  };
  // A nonce that went stale while the link ran is renewed once, so that the release is not
  // refused for it and the allocation really ends now.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!sendRelease()) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendDisconnectRequest",
                  "{} Error: SendDisconnectRequest", name);
      return;
    }
    // The short limit is passed explicitly because the parameter's default is the constant
    // kAnswerTimeoutMs, not the member answerTimeoutMs.
    if (!RecvStunMsg(controlSocket, message, kDeallocTimeoutMs)) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendDisconnectRequest",
                  "{} Error: no valid response to disconnect request", name);
      return;
    }
    int code = 0;
    uint16_t length = 0;
    const uint8_t* fresh = message.Find(stun::Nonce, &length);
    // Limited to the first attempt: a second 438 goes on to HandleRefreshResponse, which rejects
    // it, and the method returns.
    if (attempt == 0 && message.GetClass() == stun::ErrorResponse &&
        message.FindError(&code) == stun::Success && code == 438 && fresh != nullptr) {
      nonce.assign(reinterpret_cast<const char*>(fresh), length);
      continue;
    }
    if (!HandleRefreshResponse(message)) {
      SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTcpSession::SendDisconnectRequest",
                  "{} Error: HandleRefreshResponse", name);
    }
    return;
  }
}

}  // namespace skiffen
