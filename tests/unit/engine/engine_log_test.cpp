// Engine log lines carry the function name written at the call (or given at run time), the
// text formatted from their arguments and their level.
#include "engine/engine_log.h"

#include <gtest/gtest.h>

#include <string>

#include "support/engine/recording_facade.h"

namespace {

struct Logger {
  void Member() { SKIFFEN_LOG(spdlog::level::info, "Logger::Member", "member {}", 1); }
  void FromLambda() {
    auto inner = [] { SKIFFEN_LOG(spdlog::level::warn, "Logger::FromLambda", "lambda"); };
    inner();
  }
};

TEST(EngineLog, LinesCarryTheNameOfTheFunctionThatWritesThem) {
  skiffen::test::LogCapture log;
  Logger logger;
  logger.Member();
  logger.FromLambda();
  const std::string command = "skiffen::ControlDispatch::BlockLink";
  SKIFFEN_LOG_AS(spdlog::level::err, command.c_str(), "as {}", "given");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << log.All();
  EXPECT_EQ(lines[0].function, "Logger::Member");
  EXPECT_EQ(lines[0].text, "member 1");
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[1].function, "Logger::FromLambda");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
  EXPECT_EQ(lines[2].function, "skiffen::ControlDispatch::BlockLink");
  EXPECT_EQ(lines[2].text, "as given");
}

}  // namespace
