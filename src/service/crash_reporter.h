// core::CrashReporter: on a fatal signal writes the signal and a backtrace to a file in the
// "crashes/" folder, using async-signal-safe calls only, then lets the signal end the process.
#pragma once

#include <string>

namespace core {

class CrashReporter {
 public:
  // Creates the folder (mode 0700) and installs the handlers for SIGSEGV, SIGBUS, SIGFPE,
  // SIGILL and SIGABRT on an alternate stack. False (with a log line) when it cannot.
  static bool install(const std::string& folder);
  // Restores the default handlers and closes the folder.
  static void uninstall();
};

}  // namespace core
