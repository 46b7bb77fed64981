// core::LogFlusher: flushes the process's loggers one interval after a line was written, and
// sleeps while none is. A line waits at most one interval, as with a flush every interval, but
// a quiet service is not woken for nothing.
#pragma once

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace core {

class LogFlusher {
 public:
  // An interval of 0 or less: no timed flush (lines still flushed at the stop).
  explicit LogFlusher(std::chrono::milliseconds interval);
  // Stops the thread and flushes what was written since the last flush.
  ~LogFlusher();

  LogFlusher(const LogFlusher&) = delete;
  LogFlusher& operator=(const LogFlusher&) = delete;

  // Counts from the next flush on; 0 or less: no timed flush.
  void setInterval(std::chrono::milliseconds interval);
  // The sink that tells the flusher of each line: part of every logger it is to flush. It may
  // outlive the flusher (then it does nothing).
  spdlog::sink_ptr sink() const;
  // True while the thread waits for a line, with no flush due.
  bool waitingForLines() const;

 private:
  struct State;
  class LineSink;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  spdlog::sink_ptr sink_;
  std::thread thread_;
};

}  // namespace core
