/*
 * Decides whether a push may be accepted on the topic it came on, by matching that topic against
 * MQTT filters. The filters come from two sources: the registration's device, user and
 * organisation topics, replaced as a set, and a table counting how often each topic was
 * registered. One mutex guards both, so a check sees a registration whole, never half replaced.
 */
#include "controller/push_topics.h"

#include <algorithm>

namespace core {

namespace {

// Empty levels are kept: "a/" gives "a" and "", and an empty topic gives one empty level.
std::vector<std::string> levelsOf(const std::string& topic) {
  std::vector<std::string> levels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = topic.find('/', start);
    levels.push_back(topic.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) return levels;
    start = slash + 1;
  }
}

}  // namespace

// Copies in the body, not in an initializer list, so that the other object's lock is held for
// every read; the copy has its own mutex.
PushTopics::PushTopics(const PushTopics& other) {
  std::lock_guard<std::mutex> lock(other.mutex_);
  deviceTopic_ = other.deviceTopic_;
  userTopic_ = other.userTopic_;
  orgTopics_ = other.orgTopics_;
  registered_ = other.registered_;
}

void PushTopics::setRegistration(const std::string& deviceTopic, const std::string& userTopic,
                                 const std::vector<std::string>& orgTopics) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceTopic_ = deviceTopic;
  userTopic_ = userTopic;
  orgTopics_ = orgTopics;
}

// Takes no lock itself: setRegistration does, and std::mutex is not recursive.
void PushTopics::clearRegistration() { setRegistration("", "", {}); }

// True only for the first registration of a topic; later ones just raise its count.
bool PushTopics::registerTopic(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++registered_[topic] == 1;
}

// Removed comes only with the last release: after two registrations, the first call returns Kept,
// the second Removed, a third Unknown.
PushTopics::Release PushTopics::unregisterTopic(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = registered_.find(topic);
  if (found == registered_.end()) return Release::Unknown;
  if (--found->second > 0) return Release::Kept;
  registered_.erase(found);
  return Release::Removed;
}

void PushTopics::clearRegistered() {
  std::lock_guard<std::mutex> lock(mutex_);
  registered_.clear();
}

std::vector<std::string> PushTopics::registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> topics;
  for (const auto& entry : registered_) topics.push_back(entry.first);
  std::sort(topics.begin(), topics.end());
  return topics;
}

int PushTopics::registrations(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = registered_.find(topic);
  return found == registered_.end() ? 0 : found->second;
}

// An empty filter must not reach matches, where it would equal an empty topic.
bool PushTopics::admits(const std::string& topic, PushType kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (+kind) {
    case PushType::SIP:
    case PushType::LINK_ERROR:
    case PushType::devices:
      return !deviceTopic_.empty() && matches(deviceTopic_, topic);
    case PushType::users:
      return !userTopic_.empty() && matches(userTopic_, topic);
    case PushType::orgs:
      return matchesAny(orgTopics_, topic);
    case PushType::v2lans:
    case PushType::dnsv2lans: {
      for (const auto& entry : registered_) {
        if (matches(entry.first, topic)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool PushTopics::matchesAny(const std::vector<std::string>& filters, const std::string& topic) {
  for (const std::string& filter : filters) {
    if (!filter.empty() && matches(filter, topic)) return true;
  }
  return false;
}

bool PushTopics::matches(const std::string& filter, const std::string& topic) {
  if (filter == topic) return true;
  if (filter.find_first_of("+#") == std::string::npos) return false;
  const std::vector<std::string> want = levelsOf(filter);
  const std::vector<std::string> have = levelsOf(topic);
  // Testing "#" before the topic's length lets "a/#" match "a", while "a/+" does not.
  for (std::size_t i = 0; i < want.size(); ++i) {
    // "#" is valid only as the last level; it also matches the parent level itself.
    if (want[i] == "#") return i + 1 == want.size();
    if (i >= have.size()) return false;
    if (want[i] != "+" && want[i] != have[i]) return false;
  }
  // Refuses a longer topic: "a/+" does not match "a/b/c".
  return want.size() == have.size();
}

}  // namespace core
