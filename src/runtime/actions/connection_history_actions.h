// Actions of the connection-history module (module 8, "ConnectionHistory"). The numbers travel
// in CBTs: they never change.
#pragma once

#include <cstdint>

namespace core::connection_history_action {
inline constexpr std::int32_t kAppend = 800;
inline constexpr std::int32_t kFetchAll = 801;
inline constexpr std::int32_t kFetchSince = 802;
inline constexpr std::int32_t kLastUpdate = 803;
inline constexpr std::int32_t kStatus = 804;
inline constexpr std::int32_t kActionStats = 805;
}  // namespace core::connection_history_action
