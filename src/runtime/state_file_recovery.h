// core::StateFileRecovery: what happens to a state file that cannot be read. It is set aside
// (renamed with a suffix, never deleted) so that nothing is lost and it can be examined, and one
// error line in the log file says which file, why, and what was done instead. Lines written
// before the log file is open (the configuration is read first) are kept and written to the
// file as soon as the Logger module opens it.
#pragma once

#include <spdlog/common.h>

#include <memory>
#include <string>

namespace spdlog::sinks {
class sink;
}

namespace core {

class StateFileRecovery {
 public:
  // Suffix of a file set aside: "<name>.damaged-<UTC time>".
  static constexpr const char* kSuffix = ".damaged-";

  StateFileRecovery() = delete;

  // Renames the file at path to "<path>.damaged-YYYYmmddTHHMMSSZ" (with "-<n>" added when that
  // name is taken). The new path, or "" when the file could not be renamed (it stays as it is).
  static std::string setAside(const std::string& path);
  // The "what was done" part of a line: "set aside as <file name>; <action>", or "could not be
  // set aside (<reason>); <action>" when asidePath is empty.
  static std::string outcome(const std::string& asidePath, const std::string& action);
  // Writes the line at error level through the default logger; until the log file is open the
  // line is also kept (at most kMaxHeldLines) for it.
  static void report(const std::string& line, spdlog::source_loc where = {});
  // setAside(path) and report("State file <name> cannot be read (<reason>): <outcome>").
  // Returns the path set aside ("" when none).
  static std::string setAsideAndReport(const std::string& path, const std::string& reason,
                                       const std::string& action, spdlog::source_loc where = {});
  // The line "State file <name> cannot be read (<reason>): <outcome>" for a file already set
  // aside at asidePath ("" when it could not be), written by report().
  static void reportUnreadable(const std::string& path, const std::string& reason,
                               const std::string& asidePath, const std::string& action,
                               spdlog::source_loc where = {});

  // Called by the Logger module with its file sink: the kept lines are written to it, and from
  // now on report() writes through the default logger alone. A null sink changes nothing.
  static void logFileOpened(const std::shared_ptr<spdlog::sinks::sink>& fileSink);
  // Back to the state before any log file was opened (tests).
  static void resetForTests();

  static constexpr std::size_t kMaxHeldLines = 64;
};

}  // namespace core
