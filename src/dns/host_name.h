// core::HostName: the one check of domain names against the host-name grammar, applied to
// every name from the controller or from a DNS answer before it reaches any configuration.
#pragma once

#include <string>
#include <string_view>

namespace core {

class HostName {
 public:
  HostName() = delete;

  // The longest name accepted, in characters, without a trailing dot.
  static constexpr std::size_t kMaxLength = 253;
  static constexpr std::size_t kMaxLabelLength = 63;

  // True when name is dot-separated LDH labels (letters, digits and hyphens, 1 to 63
  // characters, no hyphen at either end of a label), at most 253 characters, optionally
  // ending in one dot. With allowWildcard, "*" alone and "*." followed by such a name are
  // accepted too. Anything else (blanks, quotes, control characters, empty labels, a "*"
  // elsewhere) is refused.
  static bool isValid(std::string_view name, bool allowWildcard = true);

  // The name in a form fit for a log line: printable ASCII kept, every other byte as \xNN,
  // cut after 300 characters.
  static std::string printable(std::string_view name);
};

}  // namespace core
