// Runs a program by absolute path with an argument vector (posix_spawn, never a shell)
// and collects its standard output.
#pragma once

#include <string>
#include <vector>

#include "runtime/system_utils.h"

namespace core::os {

class LinuxProcessRunner {
 public:
  LinuxProcessRunner() = delete;

  // argv[0] must be an absolute path. Standard input is /dev/null, standard error is the
  // service's own. Blocks until the program has ended (or the time-out has passed).
  static ExecResult run(const std::vector<std::string>& argv, const ExecOptions& options = {});
};

}  // namespace core::os
