// core::ConsoleSink: where the service's console lines go. Run by systemd, standard output or
// error is the journal's stream (JOURNAL_STREAM names it): each line then goes out as
// "<N>text", N the syslog priority of its level, with no time or level of its own (the journal
// keeps both), so that `journalctl -p err` finds the errors. Elsewhere lines go to a coloured
// console as spdlog writes them.
#pragma once

#include <spdlog/common.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace core {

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
  // The priority of one message: a notice (see kNotice) is 5, any other its level's.
  static int priority(const spdlog::details::log_msg& msg);
  // The text the journal receives for one message: each of its lines "<N>line\n".
  static std::string journalText(int priority, spdlog::string_view_t text);
  static std::string journalText(spdlog::level::level_enum level, spdlog::string_view_t text) {
    return journalText(priority(level), text);
  }

  // The function name that marks a line at info as a notice (syslog priority 5): an event at
  // information level that an administrator should still see in the journal, such as a restart
  // of the service. Logged as logger->log(noticeSource(), info, ...); a log file, which has no
  // notice level, shows it at info.
  static constexpr const char* kNotice = "notice";
  static spdlog::source_loc noticeSource() { return spdlog::source_loc{"", 0, kNotice}; }
  static bool isNotice(const spdlog::details::log_msg& msg);

  // A sink for the console: the journal stream when there is one, else coloured standard output.
  static spdlog::sink_ptr create();
  // A sink that writes to the journal stream only, for notices and lines at warning level and
  // above whatever the configured device; nullptr when there is no journal stream.
  static spdlog::sink_ptr createJournalOnly();
};

// Writes each message as journalText to a descriptor, every line at its own level: the caller
// chose the level and the words, and the journal files the line as the log file does. Patterns
// and formatters set on it are ignored: the journal adds the time, and the priority prefix
// stands for the level. With noticesAndUp, lines below warning other than notices are left out.
template <typename Mutex>
class JournalStreamSink : public spdlog::sinks::base_sink<Mutex> {
 public:
  explicit JournalStreamSink(int fd, bool noticesAndUp = false)
      : fd_(fd), noticesAndUp_(noticesAndUp) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  int fd_;
  bool noticesAndUp_;
};

using journal_stream_sink_mt = JournalStreamSink<std::mutex>;

}  // namespace core
