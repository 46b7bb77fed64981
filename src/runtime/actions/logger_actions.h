// Actions of the logging module (module 1, "Logger"). The numbers travel in CBTs and are stored
// in the offline event store and the statistics answers: they never change.
#pragma once

#include <cstdint>

namespace core::logger_action {
// Write one line at the level of the action's number (the values of core::log_level).
inline constexpr std::int32_t kLogDebug = 1;
inline constexpr std::int32_t kLogInfo = 2;
inline constexpr std::int32_t kLogWarn = 3;
inline constexpr std::int32_t kLogError = 4;
inline constexpr std::int32_t kGetLogs = 5;
inline constexpr std::int32_t kClearLogs = 6;
inline constexpr std::int32_t kConfigure = 7;
inline constexpr std::int32_t kNamedEvent = 8;
inline constexpr std::int32_t kAcknowledge = 9;
inline constexpr std::int32_t kActionStats = 10;
// Sent by the module to itself: the upload asked for during the pause after the last one.
inline constexpr std::int32_t kFollowUpUpload = 11;
}  // namespace core::logger_action
