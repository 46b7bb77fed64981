// core::ErrorEventQueue: the error events the Core module forwards to the controller while
// logged in. They go one at a time (the next when the controller has answered the last), so
// that a flood of them holds at most one of the Server module's workers and never queues in
// front of link set-up requests; at most `capacity` wait, and events beyond that are counted
// by error id and summed up in one event once the queue has drained to half.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace core {

class ErrorEventQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // An event in flight longer than this is taken as answered: a lost answer must not stop
  // error events for good.
  static constexpr std::chrono::minutes kAnswerTimeout{2};
  static constexpr std::size_t kDefaultCapacity = 100;

  explicit ErrorEventQueue(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Queues an event, or counts it when the queue is full.
  void push(Json::Value event);
  // Counts an event that was not kept elsewhere (a full store while logged out).
  void countDropped(const Json::Value& event);
  // The event to send now, when none is in flight (or the one in flight timed out) and one
  // waits; it is then in flight.
  std::optional<Json::Value> next(Clock::time_point now = Clock::now());
  // The event in flight was answered.
  void answered() { inFlight_.reset(); }
  // The text of the summary of dropped events, when some were dropped and the queue has room
  // again; the count starts afresh.
  std::optional<std::string> takeDroppedSummary();
  // Every waiting event, oldest first; the queue is left empty (logged out: kept for later).
  std::deque<Json::Value> takeWaiting();

  std::size_t waiting() const { return waiting_.size(); }
  bool inFlight() const { return inFlight_.has_value(); }

  // The error id of the summary event.
  static constexpr const char* kDroppedErrorId = "error events dropped";

 private:
  std::size_t capacity_;
  std::deque<Json::Value> waiting_;
  std::optional<Clock::time_point> inFlight_;
  std::map<std::string, std::size_t> dropped_;
  std::size_t droppedTotal_ = 0;
};

}  // namespace core
