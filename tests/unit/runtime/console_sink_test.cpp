// The console sink run by systemd: lines to the journal stream carry their priority as an
// sd-daemon prefix and no time of their own, and the stream is recognised by JOURNAL_STREAM.
#include "runtime/console_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using core::ConsoleSink;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    ::close(read);
    ::close(write);
  }
  std::string drain() const {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(read, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    return text;
  }
  std::string streamId() const {
    struct stat st {};
    ::fstat(write, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
};

TEST(ConsoleSinkTest, JournalTextCarriesThePriorityOnEveryLineAndNoTime) {
  struct Case {
    spdlog::level::level_enum level;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {spdlog::level::err, "login refused", "<3>login refused\n"},
      {spdlog::level::critical, "out of memory", "<2>out of memory\n"},
      {spdlog::level::warn, "slow answer", "<4>slow answer\n"},
      {spdlog::level::info, "started", "<6>started\n"},
      {spdlog::level::debug, "detail", "<7>detail\n"},
      {spdlog::level::trace, "more detail", "<7>more detail\n"},
      {spdlog::level::err, "first\nsecond", "<3>first\n<3>second\n"},
      {spdlog::level::info, "help\n\n  --x\n", "<6>help\n<6>\n<6>  --x\n"},
      {spdlog::level::warn, "", "<4>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleSink::journalText(c.level, c.text), c.expected) << c.text;
  }
}

TEST(ConsoleSinkTest, JournalStreamIsTheDescriptorThatJournalStreamNames) {
  Pipe a;
  Pipe b;
  ASSERT_GE(a.write, 0);
  ASSERT_GE(b.write, 0);
  EXPECT_EQ(ConsoleSink::journalDescriptor(b.streamId().c_str(), {a.write, b.write}), b.write);
  EXPECT_EQ(ConsoleSink::journalDescriptor(a.streamId().c_str(), {a.write, b.write}), a.write);
  for (const char* bad : {"", "12", "12:", ":34", "x:y", "1:2:3", "99999:1"}) {
    EXPECT_EQ(ConsoleSink::journalDescriptor(bad, {a.write, b.write}), -1) << bad;
  }
  EXPECT_EQ(ConsoleSink::journalDescriptor(nullptr, {a.write}), -1);
}

TEST(ConsoleSinkTest, ALoggerPatternDoesNotAddTimeOrLevelToTheJournal) {
  Pipe pipe;
  auto sink = std::make_shared<core::journal_stream_sink_mt>(pipe.write);
  spdlog::logger log("journal", sink);
  log.set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
  log.set_level(spdlog::level::debug);
  log.error("cannot reach {}", "controller");
  log.info("started");
  EXPECT_EQ(pipe.drain(), "<3>cannot reach controller\n<6>started\n");
}

// The journal's warning level is for people: the program's insides go at debug, and a cause
// repeated within the window goes at debug until the window has passed, then once with its
// count. Information and debug lines pass as they are.
TEST(ConsoleSinkTest, JournalWarningsDemoteInsidesAndRepeatsAndCountThem) {
  Pipe pipe;
  auto sink = std::make_shared<core::journal_stream_sink_mt>(pipe.write, std::chrono::hours(1));
  spdlog::logger log("journal", sink);
  log.set_level(spdlog::level::debug);
  const struct {
    spdlog::level::level_enum level;
    std::string text;
    std::string journal;  // what the journal receives
  } cases[] = {
      {spdlog::level::warn, "handleGetTurnRoutesResponse empty turn list CBT<tag=7, action=220>",
       "<7>handleGetTurnRoutesResponse empty turn list CBT<tag=7, action=220>\n"},
      {spdlog::level::err, "answer {\"ControlType\" : \"SkiffenRequest\"}",
       "<7>answer {\"ControlType\" : \"SkiffenRequest\"}\n"},
      {spdlog::level::err, "Exception@ ../src/engine/links/virtual_link_tcp.cpp (160) ATCP failed",
       "<7>Exception@ ../src/engine/links/virtual_link_tcp.cpp (160) ATCP failed\n"},
      {spdlog::level::err, "tcpConnect Async connection SO_ERROR 111",
       "<7>tcpConnect Async connection SO_ERROR 111\n"},
      {spdlog::level::warn, "link to 100.64.10.2 cannot be made: no relay reachable",
       "<4>link to 100.64.10.2 cannot be made: no relay reachable\n"},
      // The same cause with other numbers: held back, at debug.
      {spdlog::level::warn, "link to 100.64.10.3 cannot be made: no relay reachable",
       "<7>link to 100.64.10.3 cannot be made: no relay reachable\n"},
      {spdlog::level::err, "cannot reach the controller", "<3>cannot reach the controller\n"},
      {spdlog::level::info, "settings {applied}", "<6>settings {applied}\n"},
      {spdlog::level::info, "settings {applied}", "<6>settings {applied}\n"},
  };
  for (const auto& c : cases) {
    log.log(c.level, c.text);
    EXPECT_EQ(pipe.drain(), c.journal) << c.text;
  }
}

std::chrono::steady_clock::time_point testNow;
std::chrono::steady_clock::time_point testClock() { return testNow; }

TEST(ConsoleSinkTest, ACauseToldAgainAfterItsWindowSaysHowOftenItCame) {
  using namespace std::chrono_literals;
  testNow = std::chrono::steady_clock::time_point(1h);
  core::JournalWarnings warnings(5min, &testClock);
  const auto decide = [&](const char* text) { return warnings.decide(spdlog::level::warn, text); };
  EXPECT_EQ(decide("no relay for 100.64.0.2").text, "no relay for 100.64.0.2");
  for (int i = 0; i < 11; ++i) {
    testNow += 20s;
    EXPECT_EQ(decide("no relay for 100.64.0.2").level, spdlog::level::debug) << i;
  }
  testNow += 2min;  // 5 min 40 s after the first
  const core::JournalWarnings::Line again = decide("no relay for 100.64.0.9");
  EXPECT_EQ(again.level, spdlog::level::warn);
  EXPECT_EQ(again.text, "no relay for 100.64.0.9 (12 times in 6 min)");
  // Nothing held back since: no count.
  testNow += 6min;
  EXPECT_EQ(decide("no relay for 100.64.0.2").text, "no relay for 100.64.0.2");
  EXPECT_EQ(core::JournalWarnings::causeOf("link 12 of 100.64.0.2 (3 times)"),
            "link # of #.#.#.# (# times)");
}

}  // namespace
