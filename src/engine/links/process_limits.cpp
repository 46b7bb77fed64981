/*
 * Counts the process's open descriptors through /proc/self/fd and turns a shortage of descriptors
 * or threads into a readable message.
 */
#include "engine/links/process_limits.h"

#include <dirent.h>
#include <sys/resource.h>

namespace skiffen {

ProcessLimits::Descriptors ProcessLimits::CountDescriptors() {
  Descriptors out;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // No limit becomes the largest size_t, which the check in DescriptorsLeft then stays below.
    out.limit = limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1)
                                                : static_cast<std::size_t>(limit.rlim_cur);
  }
  // The folder's own descriptor is one of them while it is read: not counted.
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      // Skips "." and ".."; the other entries are one per descriptor.
      if (entry->d_name[0] != '.') ++out.open;
    }
    closedir(dir);
    if (out.open > 0) --out.open;
  }
  return out;
}

bool ProcessLimits::DescriptorsLeft(std::size_t wanted, std::string& why) {
  const Descriptors now = CountDescriptors();
  if (now.limit == 0) return true;  // unknown: nothing to judge by
  // With a limit of 1024 and 980 open, 12 more just fit (980 + 12 + 32 = 1024) and 13 are refused.
  if (now.open + wanted + kDescriptorReserve <= now.limit) return true;
  why = "descriptor limit reached: " + std::to_string(now.open) + " of " +
        std::to_string(now.limit) + " open (raise LimitNOFILE of the service)";
  return false;
}

std::string ProcessLimits::ThreadFailure(const std::string& what) {
  return "cannot start a thread (" + what +
         "): the process's thread or memory limit is reached (see TasksMax of the service)";
}

}  // namespace skiffen
