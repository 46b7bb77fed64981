/*
 * Validates a name by stripping an allowed wildcard prefix and one final dot, then testing each
 * label in turn, and separately escapes names for logging.
 */
#include "dns/host_name.h"

#include <cstdio>

namespace core {

namespace {

bool isLdh(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool HostName::isValid(std::string_view name, bool allowWildcard) {
  if (allowWildcard) {
    if (name == "*") return true;
    // A bare "*." is too short to match, so its "*" stays and fails the label check.
    if (name.size() > 2 && name.substr(0, 2) == "*.") name.remove_prefix(2);
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxLength) return false;
  std::size_t labelStart = 0;
  // With <=, the empty label after a leftover final dot is still tested: "a.." becomes "a.", and
  // labelStart 2 equals the size.
  while (labelStart <= name.size()) {
    std::size_t end = name.find('.', labelStart);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(labelStart, end - labelStart);
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLdh(c)) return false;
    }
    labelStart = end + 1;
  }
  return true;
}

std::string HostName::printable(std::string_view name) {
  constexpr std::size_t kMaxShown = 300;
  std::string out;
  for (unsigned char c : name.substr(0, kMaxShown)) {
    // The backslash is escaped too, so a literal "\x0A" cannot pass for an escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof(buf), "\\x%02X", c);
      out += buf;
    }
  }
  if (name.size() > kMaxShown) out += "...";
  return out;
}

}  // namespace core
