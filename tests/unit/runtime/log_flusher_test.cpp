// The log flusher: a line is flushed one interval after it was written, a quiet logger is not
// flushed (the flusher then waits for a line with nothing due), and the stop flushes what waits
// at once instead of waiting for the interval.
#include "runtime/log_flusher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

// Counts the lines it is given and the flushes.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<int> lines{0};
  std::atomic<int> flushes{0};

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { ++lines; }
  void flush_() override { ++flushes; }
};

// A registered logger over the counting sink and the flusher's, dropped at the end.
struct FlushedLogger {
  explicit FlushedLogger(core::LogFlusher& flusher, const char* name)
      : counting(std::make_shared<CountingSink>()) {
    spdlog::sinks_init_list sinks{counting, flusher.sink()};
    logger = std::make_shared<spdlog::logger>(name, sinks);
    spdlog::register_logger(logger);
  }
  ~FlushedLogger() { spdlog::drop(logger->name()); }
  std::shared_ptr<CountingSink> counting;
  std::shared_ptr<spdlog::logger> logger;
};

TEST(LogFlusher, LinesAreFlushedAfterTheIntervalAndAQuietLoggerIsLeftAlone) {
  core::LogFlusher flusher(50ms);
  FlushedLogger log(flusher, "flusher-lines");
  ASSERT_TRUE(orvane::test::eventually([&] { return flusher.waitingForLines(); }));
  EXPECT_EQ(log.counting->flushes, 0) << "nothing written, nothing flushed";

  const auto begin = std::chrono::steady_clock::now();
  log.logger->info("one");
  log.logger->info("two");
  ASSERT_TRUE(orvane::test::eventually([&] { return log.counting->flushes >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 50ms) << "not before the interval";
  // Both lines went out with one flush, and the flusher sleeps again with nothing due.
  ASSERT_TRUE(orvane::test::eventually([&] { return flusher.waitingForLines(); }));
  EXPECT_EQ(log.counting->flushes, 1);

  // A line after the quiet spell wakes it again.
  log.logger->info("three");
  EXPECT_TRUE(orvane::test::eventually([&] { return log.counting->flushes >= 2; }));
  EXPECT_EQ(log.counting->lines, 3);
}

TEST(LogFlusher, TheStopFlushesWhatWaitsWithoutWaitingForTheInterval) {
  for (const auto interval :
       {std::chrono::milliseconds(3600 * 1000), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(interval.count() == 0 ? "no timed flush" : "an hour");
    auto flusher = std::make_unique<core::LogFlusher>(interval);
    FlushedLogger log(*flusher, "flusher-stop");
    log.logger->info("waits");
    flusher.reset();  // a hang here is the fault
    EXPECT_EQ(log.counting->flushes, 1);
    log.logger->info("after the flusher is gone");  // its sink stays harmless
    EXPECT_EQ(log.counting->lines, 2);
  }
}

TEST(LogFlusher, ANewIntervalCountsFromTheNextLine) {
  core::LogFlusher flusher(0ms);
  FlushedLogger log(flusher, "flusher-interval");
  log.logger->info("no timed flush yet");
  flusher.setInterval(20ms);
  // The line written before the interval was set is flushed once there is one.
  EXPECT_TRUE(orvane::test::eventually([&] { return log.counting->flushes >= 1; }));
}

}  // namespace
