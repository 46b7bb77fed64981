// core::PathCheck: paces the checks of the controller connections that the links' evidence
// asks for. When every kind of a link falls silent at once right after traffic, the way out
// may have lost its state (a NAT that forgot its mappings): the push connection and the kept
// HTTPS connections are then dead too, without a sign. A check asks the broker for one round
// trip and gives up the kept connections; it is cheap, but a flapping peer must not make one
// a second: one at a time, and at most one per interval.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace core {

class PathCheck {
 public:
  // At most one check begins per this many milliseconds.
  static constexpr std::int64_t kMinIntervalMs = 15000;
  // A check whose answer has not come after this long no longer holds the next one back.
  static constexpr std::int64_t kLongestMs = 30000;
  // Links noted per check at most.
  static constexpr std::size_t kMaxNoted = 64;

  // The link (tunnel id, link id) fell silent: noted for the check under way or the one that
  // begins. Answers whether a check begins now.
  bool silent(const std::string& tunnelId, const std::string& linkId, std::int64_t nowMs);
  // The check's answer came: the links noted since it began (and just before).
  std::vector<std::pair<std::string, std::string>> ended();
  bool underWay(std::int64_t nowMs) const;
  // Milliseconds since the last check began; -1 when none did.
  std::int64_t sinceLast(std::int64_t nowMs) const;

 private:
  std::int64_t began_ = 0;  // 0: none yet
  bool underWay_ = false;
  std::vector<std::pair<std::string, std::string>> noted_;
};

}  // namespace core
