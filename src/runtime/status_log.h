// Tells the person at the console what the service is doing (started, controller reached or
// not, login state, tunnels and links) at info level, whatever level the log file keeps.
#pragma once

#include <fmt/format.h>

#include <string>

namespace core {

class StatusLog {
 public:
  // Writes one status line. When the default logger writes info lines it takes the line (to
  // the console and the file alike); otherwise the line goes to the console alone, so a file
  // kept at ERROR stays as configured.
  static void say(const std::string& line);

  template <typename... Args>
  static void say(fmt::format_string<Args...> format, Args&&... args) {
    say(fmt::format(format, std::forward<Args>(args)...));
  }

  // Writes one line at notice: at information level in the log file and at the journal's notice
  // priority (5), so that `journalctl -p notice` shows it. Run by systemd, the journal gets the
  // line whatever the configured device and level.
  static void notice(const std::string& line);

  template <typename... Args>
  static void notice(fmt::format_string<Args...> format, Args&&... args) {
    notice(fmt::format(format, std::forward<Args>(args)...));
  }

  // Whether the service has a console (the logger's device is not "File"); set by the Logger
  // module when it builds its sinks. On by default so that start-up lines are seen.
  static void setConsole(bool enabled);
};

}  // namespace core
