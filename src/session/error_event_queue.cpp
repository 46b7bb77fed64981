/*
 * Hands events from push to next in arrival order, through a bounded deque and one in-flight
 * timestamp that answered or a timeout clears. Overflow goes into a tally by id, which
 * takeDroppedSummary turns into text and resets. Nothing here locks, so calls from several threads
 * must be serialized by the caller.
 */
#include "session/error_event_queue.h"

#include <utility>

namespace core {

namespace {

// Error ids named in a summary at most; the rest are only counted.
constexpr std::size_t kNamedErrorIds = 20;

}  // namespace

void ErrorEventQueue::push(Json::Value event) {
  if (waiting_.size() >= capacity_) {
    countDropped(event);
    return;
  }
  waiting_.push_back(std::move(event));
}

void ErrorEventQueue::countDropped(const Json::Value& event) {
  const Json::Value& id = event.isObject() ? event["errorId"] : Json::Value::nullSingleton();
  const std::string name = id.isString() ? id.asString().substr(0, 100) : std::string("?");
  // Once 20 names are tallied, a new one counts under "other", so the map never exceeds 21
  // entries.
  if (dropped_.size() < kNamedErrorIds || dropped_.count(name) != 0) {
    ++dropped_[name];
  } else {
    ++dropped_["other"];
  }
  ++droppedTotal_;
}

std::optional<Json::Value> ErrorEventQueue::next(Clock::time_point now) {
  if (inFlight_ && now - *inFlight_ < kAnswerTimeout) return std::nullopt;
  inFlight_.reset();
  if (waiting_.empty()) return std::nullopt;
  Json::Value event = std::move(waiting_.front());
  waiting_.pop_front();
  inFlight_ = now;
  return event;
}

std::optional<std::string> ErrorEventQueue::takeDroppedSummary() {
  // With a capacity of 100, the summary is held back until 50 or fewer events wait.
  if (droppedTotal_ == 0 || waiting_.size() > capacity_ / 2) return std::nullopt;
  std::string ids;
  for (const auto& [name, count] : dropped_) {
    ids += (ids.empty() ? "" : ", ") + name + " " + std::to_string(count);
  }
  std::string text = std::to_string(droppedTotal_) + " error events not sent: more than " +
                     std::to_string(capacity_) + " were waiting (" + ids + ")";
  dropped_.clear();
  droppedTotal_ = 0;
  return text;
}

std::deque<Json::Value> ErrorEventQueue::takeWaiting() {
  std::deque<Json::Value> taken;
  taken.swap(waiting_);
  return taken;
}

}  // namespace core
