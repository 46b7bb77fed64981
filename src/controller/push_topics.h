// core::PushTopics: the topics of the push connection (the registration's device, user and
// organisation topics, and the topics other modules registered, counted) and which kinds of
// push each of them may carry. A push whose kind does not fit the topic it came on is not
// the controller's own for this device: another device can post any body to our device topic
// through the controller's device-to-device relay.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/enums.h"

namespace core {

class PushTopics {
 public:
  // What unregister did with a topic.
  enum class Release { Unknown, Kept, Removed };

  PushTopics() = default;
  // A snapshot of another table (taken under its lock).
  PushTopics(const PushTopics& other);
  PushTopics& operator=(const PushTopics&) = delete;

  // The topics of a broker registration; they replace the earlier ones.
  void setRegistration(const std::string& deviceTopic, const std::string& userTopic,
                       const std::vector<std::string>& orgTopics);
  void clearRegistration();

  // Counts one more registration of topic; true when it is new (to be subscribed).
  bool registerTopic(const std::string& topic);
  // Counts one registration less; Removed when none is left (to be unsubscribed).
  Release unregisterTopic(const std::string& topic);
  void clearRegistered();
  // The registered topics (each once) and the count of one of them (0: not registered).
  std::vector<std::string> registered() const;
  int registrations(const std::string& topic) const;

  // True when a push of that kind may arrive on that topic: link set-up messages and device
  // changes on the device topic, user changes on the user topic, organisation changes on an
  // organisation topic, network changes on a registered (network) topic.
  bool admits(const std::string& topic, PushType kind) const;

  // MQTT topic filter matching ("+" one level, "#" the rest), so that a registration topic
  // given as a filter still names the topics it receives.
  static bool matches(const std::string& filter, const std::string& topic);

 private:
  static bool matchesAny(const std::vector<std::string>& filters, const std::string& topic);

  // The worker registers topics while the library's thread checks pushes.
  mutable std::mutex mutex_;
  std::string deviceTopic_;
  std::string userTopic_;
  std::vector<std::string> orgTopics_;
  std::unordered_map<std::string, int> registered_;
};

}  // namespace core
