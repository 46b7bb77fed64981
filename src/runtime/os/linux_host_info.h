// What the Linux system reports about itself: its version text, the user of the active
// console session (logind), and its processes by name (/proc/*/comm).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/system_utils.h"

namespace core::os {

class LinuxHostInfo {
 public:
  LinuxHostInfo() = delete;

  // "linux version: <PRETTY_NAME>, kernel: <release>", or the parts that could be read;
  // the empty text when neither can.
  static std::string osVersion(const std::string& osRelease = "/etc/os-release");
  // PRETTY_NAME of an os-release text, unquoted; empty when absent.
  static std::string parsePrettyName(const std::string& osReleaseText);

  // The user of logind's active session on seat0, or none.
  static std::optional<ConsoleUser> consoleUser();

  // Processes whose /proc/<pid>/comm equals name (cut to the kernel's 15 characters);
  // this process is never among them.
  static std::vector<pid_t> findProcesses(const std::string& name,
                                          const std::string& procDir = "/proc");
  // The /proc/<pid>/comm of every process but this one, read in one pass: looking for several
  // names costs one walk over the process table, not one per name.
  static std::set<std::string> processNames(const std::string& procDir = "/proc");
  // A name as comm shows it (the kernel keeps 15 characters).
  static std::string commName(const std::string& name);
  // SIGTERM to every process of that name, SIGKILL to those still running after grace.
  // Pids are held as pidfds, so a reused pid is never hit. Returns how many were found.
  static int killProcesses(const std::string& name, std::chrono::milliseconds grace);
};

}  // namespace core::os
