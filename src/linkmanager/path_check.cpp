/*
 * Holds one start time and one list of links. When silent() answers true the caller runs the check
 * and reports its answer through ended(), which hands over the list and empties it.
 */
#include "linkmanager/path_check.h"

#include <algorithm>

namespace core {

bool PathCheck::silent(const std::string& tunnelId, const std::string& linkId, std::int64_t nowMs) {
  const std::pair<std::string, std::string> link(tunnelId, linkId);
  if (std::find(noted_.begin(), noted_.end(), link) == noted_.end() && noted_.size() < kMaxNoted) {
    noted_.push_back(link);
  }
  // After 30000 ms without ended() a new check may begin, and it inherits the links already noted.
  if (underWay(nowMs)) return false;
  if (began_ != 0 && nowMs - began_ < kMinIntervalMs) {
    // Paced: what was noted goes with no check.
    noted_.clear();
    return false;
  }
  began_ = nowMs;
  underWay_ = true;
  return true;
}

std::vector<std::pair<std::string, std::string>> PathCheck::ended() {
  underWay_ = false;
  std::vector<std::pair<std::string, std::string>> links;
  links.swap(noted_);
  return links;
}

bool PathCheck::underWay(std::int64_t nowMs) const {
  return underWay_ && nowMs - began_ < kLongestMs;
}

std::int64_t PathCheck::sinceLast(std::int64_t nowMs) const {
  return began_ == 0 ? -1 : nowMs - began_;
}

}  // namespace core
