/*
 * Sends log messages to the systemd journal's stream when one of the process's standard
 * descriptors is that stream, and to a coloured console otherwise. The descriptor is looked up on
 * first need and kept in one process-wide atomic, which the two factory methods read. A sink
 * copies the descriptor when it is built, so setJournalStream affects only sinks created after it.
 * For each message the sink works out a priority, prefixes the lines with it and writes the result
 * straight to the descriptor.
 */
#include "runtime/console_sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace core {

namespace {

// Differs from -1, which records that a lookup found no journal, so a failed lookup is not
// repeated either.
constexpr int kJournalNotLookedUp = -2;
std::atomic<int> gJournalFd{kJournalNotLookedUp};

// Accepts only two decimal numbers joined by a colon: "8:1234" gives 8 and 1234, while "8:" and
// "8:12x" are refused. The outputs may already be changed when it returns false.
bool parseJournalStream(const char* text, unsigned long long& device, unsigned long long& inode) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  device = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != ':') return false;
  const char* second = end + 1;
  inode = std::strtoull(second, &end, 10);
  return errno == 0 && end != second && *end == '\0';
}

void writeWholeToJournal(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    // The rest of the text is dropped, without an error to the caller.
    if (written <= 0) return;  // the journal went away: nothing else to tell it with
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

int ConsoleSink::journalDescriptor(const char* journalStream, const std::vector<int>& fds) {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!parseJournalStream(journalStream, device, inode)) return -1;
  for (const int fd : fds) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
        static_cast<unsigned long long>(st.st_ino) == inode) {
      return fd;
    }
  }
  return -1;
}

int ConsoleSink::journalStream() {
  int fd = gJournalFd.load();
  if (fd != kJournalNotLookedUp) return fd;
  fd = journalDescriptor(std::getenv("JOURNAL_STREAM"), {STDERR_FILENO, STDOUT_FILENO});
  int expected = kJournalNotLookedUp;
  // Stores the result only if nothing was set meanwhile; a concurrent setJournalStream wins, hence
  // the second load.
  gJournalFd.compare_exchange_strong(expected, fd);
  return gJournalFd.load();
}

// Folding negatives to -1 keeps -2 from being stored, which would start the lookup again.
void ConsoleSink::setJournalStream(int fd) { gJournalFd.store(fd < 0 ? -1 : fd); }

int ConsoleSink::priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
      return 2;
    case spdlog::level::err:
      return 3;
    case spdlog::level::warn:
      return 4;
    case spdlog::level::info:
      return 6;
    default:
      return 7;
  }
}

std::string ConsoleSink::journalText(int priority, spdlog::string_view_t text) {
  const std::string prefix = "<" + std::to_string(priority) + ">";
  std::string out;
  out.reserve(text.size() + prefix.size() + 1);
  std::size_t start = 0;
  // A message of several lines (the help text, a dump) keeps its priority on every line: the
  // journal reads the prefix line by line. A trailing line break makes no empty entry.
  do {
    // With priority 6, "a\n\nb" becomes "<6>a\n<6>\n<6>b\n", and an empty text still gives
    // "<6>\n".
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n') ++end;
    if (end < text.size() || end > start || out.empty()) {
      out += prefix;
      out.append(text.data() + start, end - start);
      out += '\n';
    }
    start = end + 1;
  } while (start < text.size());
  return out;
}

int ConsoleSink::priority(const spdlog::details::log_msg& msg) {
  return isNotice(msg) ? 5 : priority(msg.level);
}

bool ConsoleSink::isNotice(const spdlog::details::log_msg& msg) {
  // The name is null for messages logged without a source location, so that test must precede
  // strcmp.
  return msg.level == spdlog::level::info && msg.source.funcname != nullptr &&
         std::strcmp(msg.source.funcname, kNotice) == 0;
}

template <typename Mutex>
void JournalStreamSink<Mutex>::sink_it_(const spdlog::details::log_msg& msg) {
  if (noticesAndUp_ && msg.level < spdlog::level::warn && !ConsoleSink::isNotice(msg)) return;
  writeWholeToJournal(fd_, ConsoleSink::journalText(ConsoleSink::priority(msg), msg.payload));
}

// The template's member is defined here, so other source files need this instantiation to link.
template class JournalStreamSink<std::mutex>;

spdlog::sink_ptr ConsoleSink::create() {
  const int fd = journalStream();
  if (fd >= 0) return std::make_shared<journal_stream_sink_mt>(fd);
  return std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
}

spdlog::sink_ptr ConsoleSink::createJournalOnly() {
  const int fd = journalStream();
  if (fd < 0) return nullptr;
  return std::make_shared<journal_stream_sink_mt>(fd, true);
}

}  // namespace core
