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

// The journal files every line at the level its caller chose, with the caller's words: the
// same level as the log file, repeats and all. A notice (an information line marked so) goes at
// priority 5.
TEST(ConsoleSinkTest, EveryLineReachesTheJournalAtItsOwnLevelAndWords) {
  Pipe pipe;
  auto sink = std::make_shared<core::journal_stream_sink_mt>(pipe.write);
  spdlog::logger log("journal", sink);
  log.set_level(spdlog::level::debug);
  const struct {
    spdlog::level::level_enum level;
    bool notice;
    std::string text;
    std::string journal;  // what the journal receives
  } cases[] = {
      {spdlog::level::warn, false, "handleGetTurnRoutesResponse CBT<tag=7, action=220>",
       "<4>handleGetTurnRoutesResponse CBT<tag=7, action=220>\n"},
      {spdlog::level::err, false, "Exception@ src/engine/links/x.cpp (160) failed",
       "<3>Exception@ src/engine/links/x.cpp (160) failed\n"},
      {spdlog::level::warn, false, "link to 100.64.10.2 cannot be made: no relay reachable",
       "<4>link to 100.64.10.2 cannot be made: no relay reachable\n"},
      {spdlog::level::warn, false, "link to 100.64.10.3 cannot be made: no relay reachable",
       "<4>link to 100.64.10.3 cannot be made: no relay reachable\n"},
      {spdlog::level::info, true, "Restarting the service", "<5>Restarting the service\n"},
      {spdlog::level::warn, true, "a warning stays a warning", "<4>a warning stays a warning\n"},
      {spdlog::level::debug, false, "answer {\"a\":1}", "<7>answer {\"a\":1}\n"},
  };
  for (const auto& c : cases) {
    if (c.notice) {
      log.log(ConsoleSink::noticeSource(), c.level, c.text);
    } else {
      log.log(c.level, c.text);
    }
    EXPECT_EQ(pipe.drain(), c.journal) << c.text;
  }
}

// Run by systemd with the log file as the only device, the journal still gets the notices and
// the lines at warning and above, and nothing else.
TEST(ConsoleSinkTest, TheJournalOnlySinkTakesNoticesAndWarningsAndAbove) {
  Pipe pipe;
  ConsoleSink::setJournalStream(pipe.write);
  auto sink = ConsoleSink::createJournalOnly();
  ConsoleSink::setJournalStream(-1);
  ASSERT_NE(sink, nullptr);
  spdlog::logger log("journal", sink);
  log.set_level(spdlog::level::debug);
  log.debug("detail");
  log.info("connected");
  log.log(ConsoleSink::noticeSource(), spdlog::level::info, "Restarting the service");
  log.warn("slow answer");
  log.error("login refused");
  EXPECT_EQ(pipe.drain(), "<5>Restarting the service\n<4>slow answer\n<3>login refused\n");
}

}  // namespace
