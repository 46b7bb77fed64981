#include "runtime/log_flusher.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "runtime/thread_name.h"

namespace core {

// Shared by the flusher's thread and the sink. The sink marks a line with one atomic exchange;
// only the first line after a flush, and only when the thread sleeps for good, takes the mutex
// to wake it.
struct LogFlusher::State {
  std::mutex mutex;  // guards interval and stopping; held by the thread while it waits
  std::condition_variable wake;
  std::chrono::milliseconds interval{0};  // 0: no timed flush
  bool stopping = false;
  std::atomic<bool> written{false};     // a line came since the last flush
  std::atomic<bool> sleeping{false};    // the thread waits for a line
  std::atomic<bool> threadGone{false};  // nothing to wake any more

  void noteLine() {
    if (written.exchange(true) || !sleeping.load() || threadGone.load()) return;
    // The thread has seen written clear and is in its wait, or about to wait: taking the mutex
    // makes sure it is waiting when the signal comes.
    { std::lock_guard<std::mutex> lock(mutex); }
    wake.notify_one();
  }
};

class LogFlusher::LineSink : public spdlog::sinks::sink {
 public:
  explicit LineSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void log(const spdlog::details::log_msg&) override { state_->noteLine(); }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<State> state_;
};

LogFlusher::LogFlusher(std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()), sink_(std::make_shared<LineSink>(state_)) {
  state_->interval = std::max(interval, std::chrono::milliseconds(0));
  thread_ = std::thread([state = state_] { run(state); });
}

LogFlusher::~LogFlusher() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LogFlusher::setInterval(std::chrono::milliseconds interval) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->interval = std::max(interval, std::chrono::milliseconds(0));
  }
  state_->wake.notify_all();
}

spdlog::sink_ptr LogFlusher::sink() const { return sink_; }

bool LogFlusher::waitingForLines() const { return state_->sleeping.load(); }

void LogFlusher::run(const std::shared_ptr<State>& state) {
  nameThisThread("log-flush");
  const auto flushAll = [] {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  };
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stopping) {
    // Sleep until a line comes. sleeping is set before written is read, and a line sets
    // written before it reads sleeping: one of the two sees the other.
    state->sleeping = true;
    state->wake.wait(lock, [&] {
      return state->stopping || (state->interval.count() > 0 && state->written.load());
    });
    state->sleeping = false;
    if (state->stopping) break;
    // The line waits one interval, with the lines that follow it.
    state->wake.wait_for(lock, state->interval, [&] { return state->stopping; });
    state->written = false;  // lines from here on are for the next round
    lock.unlock();
    flushAll();
    lock.lock();
  }
  state->threadGone = true;
  lock.unlock();
  if (state->written.exchange(false)) flushAll();
}

}  // namespace core
