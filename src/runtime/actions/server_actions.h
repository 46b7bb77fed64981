// Actions of the controller REST module (module 3, "Server"). The numbers travel in CBTs and are
// kept in the offline event store ("noNetworkEvents.json"): they never change.
#pragma once

#include <cstdint>

namespace core::server_action {
inline constexpr std::int32_t kLogin = 200;
inline constexpr std::int32_t kLogout = 201;
inline constexpr std::int32_t kRegisterPush = 202;
inline constexpr std::int32_t kGetTopology = 203;
inline constexpr std::int32_t kSendPush = 204;
inline constexpr std::int32_t kSendPnsThisIsMe = 205;
inline constexpr std::int32_t kGetFqdn = 206;
inline constexpr std::int32_t kSetFqdn = 207;
inline constexpr std::int32_t kPeerDiscovery = 208;
inline constexpr std::int32_t kGetMetadata = 210;
inline constexpr std::int32_t kSendLinkConnection = 211;
inline constexpr std::int32_t kSendLinkDisconnected = 212;
inline constexpr std::int32_t kSendLinkData = 213;
inline constexpr std::int32_t kSendClientError = 214;
inline constexpr std::int32_t kUploadFile = 217;
// Publication: the device's identity at the controller changed (null params).
inline constexpr std::int32_t kDeviceIdentityReset = 218;
inline constexpr std::int32_t kSendLinkPerfData = 219;
inline constexpr std::int32_t kGetTurnRoutes = 220;
inline constexpr std::int32_t kSendTurnRoutesRes = 221;
inline constexpr std::int32_t kRenewToken = 222;
inline constexpr std::int32_t kRequestFileUpload = 223;
inline constexpr std::int32_t kRequestAvailableDevices = 224;
inline constexpr std::int32_t kRequestRelayLocation = 225;
inline constexpr std::int32_t kGetDnsConfiguration = 226;
inline constexpr std::int32_t kSendIamAlive = 227;
inline constexpr std::int32_t kGetHostnameConfiguration = 228;
inline constexpr std::int32_t kGetExternalIp = 229;
inline constexpr std::int32_t kAck = 230;
inline constexpr std::int32_t kGetClientVersion = 231;
inline constexpr std::int32_t kDownloadVersion = 232;
inline constexpr std::int32_t kActionStats = 233;
inline constexpr std::int32_t kGetProxyConfiguration = 234;
}  // namespace core::server_action
