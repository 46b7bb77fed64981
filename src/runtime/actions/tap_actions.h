// Actions of the engine interface module (module 4, "Tap"): one engine command each, and the
// publications of the engine's notifications. The numbers travel in CBTs: they never change.
#pragma once

#include <cstdint>

namespace core::tap_action {
inline constexpr std::int32_t kCreateTunnel = 102;
inline constexpr std::int32_t kRemoveTunnel = 104;
inline constexpr std::int32_t kNotification = 105;  // publication of the engine's notifications
inline constexpr std::int32_t kCreateLink = 106;
inline constexpr std::int32_t kRemoveLink = 107;
inline constexpr std::int32_t kQueryLinkStats = 108;
inline constexpr std::int32_t kBlockLink = 109;
inline constexpr std::int32_t kUpdateRules = 110;
inline constexpr std::int32_t kSendData = 111;
inline constexpr std::int32_t kUpdateStaticRoute = 113;
inline constexpr std::int32_t kUpdateMetadata = 114;
inline constexpr std::int32_t kTurnTest = 115;
inline constexpr std::int32_t kUpdateLinkRoutes = 116;
inline constexpr std::int32_t kUpdateGwInterface = 117;
inline constexpr std::int32_t kSetDnsMapping = 118;
inline constexpr std::int32_t kNatTest = 119;
inline constexpr std::int32_t kGetDnsMapping = 120;
inline constexpr std::int32_t kCancelTurnTest = 121;
inline constexpr std::int32_t kSetDnsAddress = 122;
inline constexpr std::int32_t kStatus = 123;
inline constexpr std::int32_t kClearDnsMapping = 124;
inline constexpr std::int32_t kInjectIcmpResponse = 125;
inline constexpr std::int32_t kActionStats = 126;
// Publication of the engine's TunnelState notifications alone (the tunnel device lost or made
// again), for modules that follow the device without every other notification.
inline constexpr std::int32_t kTunnelState = 127;
// The organisation's device addresses for the engine's route requests (SetNamedDestinations):
// packets without a link to them ask ahead of unknown addresses.
inline constexpr std::int32_t kSetNamedDestinations = 128;
}  // namespace core::tap_action
