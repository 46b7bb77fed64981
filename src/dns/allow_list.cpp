/*
 * Tells whether a host is held, from a configured set and a learnt list ordered by last naming.
 * learntIndex_ maps each learnt host to its list node, so list and index must change together. A
 * host is in one group at most, which keeps hosts() free of duplicates.
 */
#include "dns/allow_list.h"

namespace core {

bool AllowList::addConfigured(const std::string& host) {
  if (!acceptable(host)) return false;
  configured_.insert(host);
  // Held for good now: no longer among the learnt ones.
  const auto it = learntIndex_.find(host);
  if (it != learntIndex_.end()) {
    learnt_.erase(it->second);
    learntIndex_.erase(it);
  }
  return true;
}

AllowList::Learnt AllowList::learn(const std::string& host) {
  Learnt result;
  if (!acceptable(host)) return result;
  result.kept = true;
  if (configured_.count(host) != 0) return result;
  const auto it = learntIndex_.find(host);
  if (it != learntIndex_.end()) {
    // splice moves the node itself, so the iterator stored in learntIndex_ stays valid.
    learnt_.splice(learnt_.end(), learnt_, it->second);
    return result;
  }
  if (learnt_.size() >= kMaxLearnt) {
    result.givenUp = std::move(learnt_.front());
    // The front node's text was moved out above, so the index entry is found through givenUp.
    learntIndex_.erase(*result.givenUp);
    learnt_.pop_front();
  }
  learnt_.push_back(host);
  learntIndex_.emplace(host, std::prev(learnt_.end()));
  return result;
}

bool AllowList::contains(const std::string& host) const {
  return configured_.count(host) != 0 || learntIndex_.count(host) != 0;
}

std::vector<std::string> AllowList::hosts() const {
  std::vector<std::string> all(configured_.begin(), configured_.end());
  all.insert(all.end(), learnt_.begin(), learnt_.end());
  return all;
}

void AllowList::clear() {
  configured_.clear();
  learnt_.clear();
  learntIndex_.clear();
}

}  // namespace core
