// Actions of the version-updater module (module 10, "VersionUpdater"). The numbers travel in
// CBTs: they never change.
#pragma once

#include <cstdint>

namespace core::version_updater_action {
inline constexpr std::int32_t kVersionAvailable = 1000;
inline constexpr std::int32_t kEnable = 1001;
inline constexpr std::int32_t kLogin = 1002;
inline constexpr std::int32_t kStatus = 1003;
inline constexpr std::int32_t kActionStats = 1004;
// Posted by the module's own timer to its worker: run a version check.
inline constexpr std::int32_t kCheck = 1005;
}  // namespace core::version_updater_action
