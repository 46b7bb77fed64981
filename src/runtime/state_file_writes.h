// core::StateFileWrites: tells the administrator when a state file cannot be written (its path
// and the system's reason, one warning per file until the reason changes) and when it can be
// written again, so that a full or read-only state folder is a few clear lines, not a line per
// write from each owner of a file.
#pragma once

#include <cstddef>
#include <string>

namespace core {

class StateFileWrites {
 public:
  StateFileWrites() = delete;

  // The outcome of one write of the file at path: 0 when it was written, else the system's
  // error number of the failure.
  static void note(const std::string& path, int error);
  // How many files cannot be written at present.
  static std::size_t failing();
  // Forgets every failure (tests).
  static void clear();
};

}  // namespace core
