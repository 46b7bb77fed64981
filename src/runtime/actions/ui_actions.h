// Actions of the local API module (module 6, "UI"). The numbers travel in CBTs: they never
// change.
#pragma once

#include <cstdint>

namespace core::ui_action {
inline constexpr std::int32_t kNotification = 600;
inline constexpr std::int32_t kHeadless = 601;
inline constexpr std::int32_t kVersionAvailable = 602;
inline constexpr std::int32_t kCbtTimes = 603;
}  // namespace core::ui_action
