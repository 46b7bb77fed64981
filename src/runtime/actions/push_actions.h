// Actions of the push module (module 2, "Push"). The numbers travel in CBTs: they never change.
#pragma once

#include <cstdint>

namespace core::push_action {
inline constexpr std::int32_t kConnect = 300;
// Member of a failed kConnect answer, true when the broker could not be reached (refused or
// unanswered connection, the connection lost during the connect, the broker unavailable) rather
// than refusing the registration: the same registration may work once the broker is back.
inline constexpr const char* kBrokerNotReached = "brokerNotReached";
inline constexpr std::int32_t kRegisterTopic = 301;
inline constexpr std::int32_t kUnregisterTopic = 302;
// Publication of every push message ({"topic", "message"}) to the subscribed modules.
inline constexpr std::int32_t kPushMessage = 303;
inline constexpr std::int32_t kStatus = 304;
inline constexpr std::int32_t kDisconnect = 305;
inline constexpr std::int32_t kActionStats = 306;
// Whether the broker still answers over the push connection, asked when the links' evidence
// says that the way out may have lost its state (a NAT that forgot its mappings): one round
// trip within a short deadline; without an answer the connection is made anew at once with
// the registration of the last connect. Params {"timeoutMs": int} (optional: from the
// connection's round-trip time). Answer data {"alive": bool, "renewed": bool}; both false when
// there was no connection to check or making it anew failed (then Core is told of the loss as
// for any other).
inline constexpr std::int32_t kCheckConnection = 307;
inline constexpr const char* kAlive = "alive";
inline constexpr const char* kRenewed = "renewed";
}  // namespace core::push_action
