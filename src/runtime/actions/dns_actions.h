// Actions of the DNS module (module 9, "Dns"). The numbers travel in CBTs: they never change.
#pragma once

#include <cstdint>

namespace core::dns_action {
inline constexpr std::int32_t kApplyConfiguration = 900;
inline constexpr std::int32_t kDisable = 901;
inline constexpr std::int32_t kDnsMapping = 902;
// Records the host names of the service's own servers ({"url": text or array}).
inline constexpr std::int32_t kRecordServerNames = 903;
inline constexpr std::int32_t kDnsMapOfNetwork = 904;
inline constexpr std::int32_t kStatus = 905;
inline constexpr std::int32_t kRefresh = 906;
inline constexpr std::int32_t kBlockedGatewayTick = 907;
inline constexpr std::int32_t kActionStats = 908;
// The effective configuration changed: the resolver back end takes the Dns settings again.
inline constexpr std::int32_t kSettingsChanged = 909;
}  // namespace core::dns_action
