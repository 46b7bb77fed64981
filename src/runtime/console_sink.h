// core::ConsoleSink: where the service's console lines go. Run by systemd, standard output or
// error is the journal's stream (JOURNAL_STREAM names it): each line then goes out as
// "<N>text", N the syslog priority of its level, with no time or level of its own (the journal
// keeps both), so that `journalctl -p err` finds the errors. Elsewhere lines go to a coloured
// console as spdlog writes them.
#pragma once

#include <spdlog/common.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log_throttle.h"

namespace core {

// What the journal receives of a line at warning level or above; its warning level is for
// people. A line that carries the program's insides (a CBT, a JSON text, a source path, a raw
// socket error) goes to the journal at debug. A cause (the text with its numbers left out)
// already told within the window goes at debug too, and the next line of it that is let
// through at its level says how many came meanwhile. The log files keep every line as it is.
class JournalWarnings {
 public:
  static constexpr std::chrono::minutes kDefaultWindow{5};
  explicit JournalWarnings(std::chrono::milliseconds window = kDefaultWindow,
                           LogThrottle::Clock now = &std::chrono::steady_clock::now)
      : throttle_(window, now) {}

  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  Line decide(spdlog::level::level_enum level, spdlog::string_view_t text);

  static bool isInternal(spdlog::string_view_t text);
  // The text with every run of digits as one '#', so that lines differing only in addresses,
  // counts or ids share a cause.
  static std::string causeOf(spdlog::string_view_t text);

 private:
  LogThrottle throttle_;
};

class ConsoleSink {
 public:
  // The descriptor among fds (in that order) that JOURNAL_STREAM ("<device>:<inode>") names,
  // or -1 when the text is absent or malformed or names none of them.
  static int journalDescriptor(const char* journalStream, const std::vector<int>& fds);
  // The journal stream of this process (standard error, else standard output), -1 when not run
  // by systemd with its output to the journal. Looked up once.
  static int journalStream();
  // Makes fd the journal stream (-1: none), in place of what journalStream() found.
  static void setJournalStream(int fd);

  // The syslog priority of a level: debug 7, info 6, warning 4, error 3, critical 2.
  static int priority(spdlog::level::level_enum level);
  // The text the journal receives for one message: each of its lines "<N>line\n".
  static std::string journalText(spdlog::level::level_enum level, spdlog::string_view_t text);

  // A sink for the console: the journal stream when there is one, else coloured standard output.
  static spdlog::sink_ptr create();
  // A sink that writes to the journal stream only, for lines at warning level and above whatever
  // the configured device; nullptr when there is no journal stream.
  static spdlog::sink_ptr createJournalOnly();
};

// Writes each message as journalText to a descriptor, lines at warning and above as
// JournalWarnings decides. Patterns and formatters set on it are ignored: the journal adds the
// time, and the priority prefix stands for the level.
template <typename Mutex>
class JournalStreamSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  explicit JournalStreamSink(int fd,
                             std::chrono::milliseconds window = JournalWarnings::kDefaultWindow)
      : fd_(fd), warnings_(window) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  int fd_;
  JournalWarnings warnings_;  // guarded by the sink's mutex (and its own)
};

using journal_stream_sink_mt = JournalStreamSink<std::mutex>;

}  // namespace core
