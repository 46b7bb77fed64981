// spdlog::sinks::LoggerSink: the in-memory log sink that keeps the most recent log lines for the
// local API, trimmed to a settable number of lines.
#pragma once

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>

namespace spdlog {
namespace sinks {

template <typename Mutex>
class LoggerSink : public base_sink<Mutex> {
 public:
  struct Line {
    std::string msg;   // the message text alone
    std::string time;  // local time "%F %T", whole seconds
    int level = 0;     // spdlog level number
  };

  explicit LoggerSink(std::uint64_t maxLines) : maxLines_(maxLines) {}
  ~LoggerSink() override = default;

  // Sets the limit and drops the oldest lines beyond it at once.
  void setMaxLines(std::uint64_t maxLines) {
    std::lock_guard<std::mutex> lock(linesMutex_);
    maxLines_ = maxLines;
    trimLocked();
  }

  // A copy of the kept lines, oldest first; the caller formats them outside the lock.
  std::list<Line> copyLines() const {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return lines_;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    lines_.clear();
    count_ = 0;
  }

 protected:
  void sink_it_(const details::log_msg& msg) override {
    Line line;
    line.msg.assign(msg.payload.data(), msg.payload.size());
    const std::time_t seconds = log_clock::to_time_t(msg.time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    line.time.assign(text, std::strftime(text, sizeof(text), "%F %T", &local));
    line.level = static_cast<int>(msg.level);
    std::lock_guard<std::mutex> lock(linesMutex_);
    lines_.push_back(std::move(line));
    ++count_;
    trimLocked();
  }

  void flush_() override {}

 private:
  void trimLocked() {
    while (count_ > maxLines_ && !lines_.empty()) {
      lines_.pop_front();
      --count_;
    }
  }

  // linesMutex_ guards lines_, count_ and maxLines_; no other lock is taken while it is held.
  mutable std::mutex linesMutex_;
  std::list<Line> lines_;
  std::uint64_t count_ = 0;
  std::uint64_t maxLines_;
};

using logger_sink_mt = LoggerSink<std::mutex>;

}  // namespace sinks
}  // namespace spdlog
