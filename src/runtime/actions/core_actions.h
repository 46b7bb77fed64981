// Actions of the login and status module (module 7, "Core"). The numbers travel in CBTs: they
// never change.
#pragma once

#include <cstdint>

namespace core::core_action {
inline constexpr std::int32_t kLogin = 700;
inline constexpr std::int32_t kLoginChild = 701;
inline constexpr std::int32_t kLogout = 702;
inline constexpr std::int32_t kLogoutSequence = 703;
inline constexpr std::int32_t kStatus = 704;
inline constexpr std::int32_t kCrashLog = 705;
inline constexpr std::int32_t kPushConnectionLost = 706;
inline constexpr std::int32_t kSleep = 707;
inline constexpr std::int32_t kWakeup = 708;
inline constexpr std::int32_t kWakeupSteps = 709;
inline constexpr std::int32_t kStatistics = 710;
inline constexpr std::int32_t kErrorEvent = 711;
inline constexpr std::int32_t kPushReregistration = 712;
// Posted by the module's timer thread to itself, so that the tick runs on the worker.
inline constexpr std::int32_t kTick = 713;
inline constexpr std::int32_t kSleepSteps = 714;
inline constexpr std::int32_t kLoginTokenExpired = 715;
inline constexpr std::int32_t kPushToken = 716;
inline constexpr std::int32_t kRetriedLogin = 717;
inline constexpr std::int32_t kLoginCredentials = 718;
inline constexpr std::int32_t kRenewToken = 719;
inline constexpr std::int32_t kUiLoginSeen = 720;
inline constexpr std::int32_t kDevices = 721;
inline constexpr std::int32_t kRelayLocation = 722;
inline constexpr std::int32_t kLinkInfo = 723;
inline constexpr std::int32_t kLoginError = 724;
inline constexpr std::int32_t kRules = 725;
inline constexpr std::int32_t kPosture = 726;
inline constexpr std::int32_t kActionStats = 727;
// Posted by the module to itself: a restart for start-only settings is looked at again.
inline constexpr std::int32_t kSettingsRestart = 728;
// The machine's network changed (from the process entry's network watcher; initiator 0).
inline constexpr std::int32_t kNetworkChanged = 730;
}  // namespace core::core_action
