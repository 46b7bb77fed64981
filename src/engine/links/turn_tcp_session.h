// skiffen::TurnTcpSession: the TURN exchanges over TCP (RFC 5766 with RFC 6062 connections)
// of one ATCP link: the control connection with its allocation, permission, Connect or
// CONNECTION-ATTEMPT, refresh and deallocation, and the data connection bound to the peer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/descriptors.h"
#include "engine/links/skiffen_socket.h"
#include "engine/links/stun_message.h"
#include "engine/tunables.h"

namespace skiffen {

class TurnTcpSession {
 public:
  static constexpr const char* kSoftware = "Orvane-Turn-Client";
  // How long a TURN answer may take, on either connection.
  static constexpr int kAnswerTimeoutMs = 10000;
  // The deallocation at disconnect waits this long for each send and answer.
  static constexpr int kDeallocTimeoutMs = 3000;
  static constexpr int kConnectAttempts = 6;
  static constexpr int kConnectRetryMs = 1000;
  // The allocation is refreshed once fewer than Tunables::TurnRefreshMarginMilli remain, so
  // that tests can see refreshes of the servers' default lifetime soon.
  static inline Tunable<uint32_t>& RefreshMarginMilli = Tunables::TurnRefreshMarginMilli;
  // REQUESTED-TRANSPORT: protocol 6 (TCP) and three reserved bytes.
  static constexpr uint32_t kTransportTcp = 0x06000000;

  using Appender = std::function<bool(StunMessage&)>;

  // `name` starts the log lines; a rung `stop` ends every wait of the session at once.
  TurnTcpSession(std::string name, const WakeEvent& stop);
  ~TurnTcpSession();
  TurnTcpSession(const TurnTcpSession&) = delete;
  TurnTcpSession& operator=(const TurnTcpSession&) = delete;

  // Opens the control connection to address:port and obtains a TCP allocation with the
  // server's long-term credential. False (logged) when it cannot.
  bool AllocateConnection(const std::string& address, int port, const TurnDescriptor& server);
  bool SendAllocRequest(StunMessage& message, const TurnDescriptor* server);
  bool RecvAllocResponse(StunMessage& message, bool first);

  // Permission for the peer's relayed address, the peer connection (Connect when
  // controlling, else the CONNECTION-ATTEMPT), then the data connection and its binding.
  bool CreateDataConnection(StunMessage& message, bool controlling);
  bool SendCreatePermissionRequest(StunMessage& message);
  bool RecvCreatePermissionResponse(StunMessage& message);
  bool SendConnectRequest(StunMessage& message);
  // 1: connection id taken; 0: error 447, try again; -1: failure.
  int RecvConnectResponse(StunMessage& message);
  bool SendConnectionBindRequest(StunMessage& message);
  bool RecvConnectionBindResponse(StunMessage& message);

  // Refreshes the allocation when it is due; throws SysException when it cannot.
  void RefreshTurnBind(StunMessage& message);
  bool SendRefreshRequest(StunMessage& message);
  bool HandleRefreshResponse(StunMessage& message);
  // Releases the allocation (Refresh with LIFETIME 0); failures are only logged.
  void SendDisconnectRequest(StunMessage& message);
  // The same once no thread uses the session any more, whether or not stop has rung; does
  // nothing when no allocation is held or it was released already.
  void ReleaseAllocation();
  bool AllocationHeld() const {
    return controlSocket >= 0 && relayedAddress.ss_family != 0 && !released;
  }

  // Builds an authenticated request (SOFTWARE, USERNAME, REALM, NONCE, the appender's
  // attributes, MESSAGE-INTEGRITY) and sends it.
  bool SendStunMessage(StunMessage& message, uint16_t method, int socket, const Appender& appender,
                       const TransactionId& id);
  // Reads one whole STUN message, checked against its length before use.
  bool RecvStunMsg(int socket, StunMessage& message, int timeoutMs = kAnswerTimeoutMs);
  bool CheckMessageIntegrity(const StunMessage& message) const;
  bool CheckTransactionIdEquality(const StunMessage& message, const TransactionId& id) const;
  static void MessageDebug(const StunMessage& message, const std::string& label);
  static void AddrDebug(const StunMessage& message, uint16_t attribute, const std::string& label);

  void SetPeerRelayedAddress(const sockaddr_in& address) { peerRelayedAddress = address; }
  const sockaddr_in& PeerRelayedAddress() const { return peerRelayedAddress; }
  const sockaddr_storage& RelayedAddress() const { return relayedAddress; }
  const sockaddr_storage& MappedAddress() const { return mappedAddress; }
  // Dotted text of the relayed IPv4 address, empty when there is none.
  std::string RelayedAddressText() const;
  // Why the last allocation or data connection failed, in words; empty after a success.
  const std::string& Failure() const { return failure; }
  uint16_t RelayedPort() const;
  uint32_t Lifetime() const { return lifetime; }
  int64_t AllocationExpiryMs() const { return allocationExpiry; }
  const std::string& Realm() const { return realm; }
  const std::string& Nonce() const { return nonce; }
  uint32_t ConnectionId() const { return connectionId; }
  int ControlSocket() const { return controlSocket; }
  int DataSocket() const { return dataSocket; }

  // Only once no thread uses the sockets any more.
  void CloseControlSocket();
  void CloseSockets();

  // Steady-clock milliseconds, the time base of the allocation expiry.
  static int64_t NowMs();

 private:
  TransactionId NewTransactionId();
  bool SleepUnlessStopped(int ms) const;
  // Sends a whole built message; false after logging "<what> doSend <errno>".
  bool SendWhole(int socket, const StunMessage& message, const char* what, int timeoutMs);

  std::string name;
  const WakeEvent& stop;
  std::string failure;

  int controlSocket = -1;
  int dataSocket = -1;
  TransactionId transactionId{};
  LongTermKey longTermKey{};
  std::string realm;
  std::string nonce;
  uint32_t lifetime = 0;
  int64_t allocationExpiry = 0;
  std::string turnUserName;
  sockaddr_storage mappedAddress{};
  sockaddr_storage relayedAddress{};
  sockaddr_in peerRelayedAddress{};
  uint32_t connectionId = 0;
  sockaddr_storage turnServerAddress{};  // IPv4 or IPv6
  // Answers to wait for during the deallocation: shorter than in normal operation.
  int answerTimeoutMs = kAnswerTimeoutMs;
  bool released = false;
  bool ignoreStop = false;  // only for ReleaseAllocation
  const WakeEvent* Wake() const { return ignoreStop ? nullptr : &stop; }
};

}  // namespace skiffen
