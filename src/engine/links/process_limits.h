// skiffen::ProcessLimits: how close the process is to its descriptor limit, and the clear
// failure of a link that cannot get a descriptor or a thread. A GLib context that cannot make
// its wake-up descriptor ends the process, and a thread that cannot be made throws from deep
// inside a callback: a link checks first, and refuses to start with a line that names the
// limit, so that the links already up go on and the administrator learns what to raise.
#pragma once

#include <cstddef>
#include <string>

namespace skiffen {

class ProcessLimits {
 public:
  // Descriptors kept free for everything else of the process (API, log files, DNS, new
  // sockets of links that are up) when a link asks for descriptors of its own.
  static constexpr std::size_t kDescriptorReserve = 32;

  struct Descriptors {
    std::size_t open = 0;   // descriptors open now
    std::size_t limit = 0;  // the soft limit (RLIMIT_NOFILE)
  };
  static Descriptors CountDescriptors();
  // Whether `wanted` more descriptors fit below the limit with the reserve left free; when
  // not, `why` says so with the figures ("descriptor limit reached: 1010 of 1024 open").
  static bool DescriptorsLeft(std::size_t wanted, std::string& why);
  // The text of a thread that could not be made (`what` the failure's text).
  static std::string ThreadFailure(const std::string& what);
};

}  // namespace skiffen
