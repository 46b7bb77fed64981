// Actions of the link management module (module 5, "LinkManager"). The numbers travel in CBTs:
// they never change.
#pragma once

#include <cstdint>

namespace core::link_manager_action {
inline constexpr std::int32_t kCreateTunnel = 400;
inline constexpr std::int32_t kSendPosture = 401;
// Publication of every link event to the subscribed modules.
inline constexpr std::int32_t kLinkEvent = 402;
inline constexpr std::int32_t kCloseTunnel = 403;
inline constexpr std::int32_t kLinkStats = 405;
inline constexpr std::int32_t kTunnelAddress = 406;
inline constexpr std::int32_t kRemoveAllLinks = 500;
inline constexpr std::int32_t kLoadLruConnections = 501;
inline constexpr std::int32_t kDeleteLink = 502;
inline constexpr std::int32_t kReDiscoverInitiatedLinks = 503;
inline constexpr std::int32_t kResetLinks = 504;
inline constexpr std::int32_t kCreateLink = 505;
inline constexpr std::int32_t kSetDnsMapping = 506;
inline constexpr std::int32_t kDnsStaticRoutes = 507;
inline constexpr std::int32_t kNatTest = 508;
inline constexpr std::int32_t kListLinks = 509;
inline constexpr std::int32_t kGetDnsMapping = 510;
inline constexpr std::int32_t kPosture = 511;
inline constexpr std::int32_t kStatus = 512;
// Posted by the module's timer thread to itself, so that the tick runs on the worker.
inline constexpr std::int32_t kTick = 513;
inline constexpr std::int32_t kActionStats = 514;
// The machine's network changed (Core, on the network watcher's report): links whose local
// address went are made anew, and peers being retried are tried at once.
inline constexpr std::int32_t kNetworkChanged = 520;
// Sent by the module to itself only (delayed): a link without UDP is checked, or the wait of a
// link made to bring UDP back ends.
inline constexpr std::int32_t kUdpRebuild = 515;
// Sent by the module to itself only (delayed): a link still waiting for its peer's answer after
// the push connection came back sends its set-up push again.
inline constexpr std::int32_t kResendSetup = 516;
// Sent by the module to itself only (delayed): pushes said the organisation's devices changed
// while the device list had been asked for moments before; it is asked for now.
inline constexpr std::int32_t kAskOrganisationDevices = 517;
// Sent by the module to itself only (delayed): a link's set-up deadline is due.
inline constexpr std::int32_t kLinkDeadline = 518;
}  // namespace core::link_manager_action
