// core::CFxSubscription: one publication (publisher module and action) with its subscribers,
// to each of which a publication is sent as a request of the publisher's own.
#pragma once

#include <json/json.h>

#include <mutex>
#include <vector>

namespace core {

class ControllerModule;

class CFxSubscription {
 public:
  CFxSubscription(ControllerModule* publisher, int moduleType, int action)
      : publisher_(publisher), moduleType_(moduleType), action_(action) {}

  int getModuleType() const { return moduleType_; }
  int getAction() const { return action_; }
  ControllerModule* getPublisher() const { return publisher_; }

  // Subscribing twice adds the subscriber twice (and doubles its deliveries).
  void addSubscriber(ControllerModule* subscriber);
  std::vector<ControllerModule*> subscribers() const;

  // One CBT per subscriber, in subscription order, each with a copy of the params.
  void publish(const Json::Value& params);

 private:
  ControllerModule* publisher_;
  int moduleType_;
  int action_;
  mutable std::mutex mutex_;  // guards subscribers_: modules subscribe while others publish
  std::vector<ControllerModule*> subscribers_;
};

}  // namespace core
