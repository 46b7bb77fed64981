/*
 * Fans a publication out from a copy of the subscriber list taken under the mutex, so sendCBT runs
 * without that lock and a concurrent addSubscriber only affects later publications.
 */
#include "runtime/cfx_subscription.h"

#include "runtime/controller_module.h"

namespace core {

void CFxSubscription::addSubscriber(ControllerModule* subscriber) {
  std::lock_guard<std::mutex> lock(mutex_);
  subscribers_.push_back(subscriber);
}

std::vector<ControllerModule*> CFxSubscription::subscribers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscribers_;
}

void CFxSubscription::publish(const Json::Value& params) {
  for (ControllerModule* subscriber : subscribers()) {
    publisher_->sendCBT(subscriber->getModuleType(), action_, params);
  }
}

}  // namespace core
