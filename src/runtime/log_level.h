// core::log_level: the levels of the module log (core::ControllerModule::log), of the Logger's
// write actions 1 to 4 and of the "level" of error events: 1 debug, 2 information, 3 warning,
// 4 error. They are plain numbers because error events carry them to the controller as such.
#pragma once

namespace core::log_level {
inline constexpr int kDebug = 1;
inline constexpr int kInfo = 2;
inline constexpr int kWarning = 3;
inline constexpr int kError = 4;
}  // namespace core::log_level
