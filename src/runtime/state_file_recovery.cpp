/*
 * Renames unreadable state files out of the way and logs what happened, including for failures
 * that occur before the log file exists. setAsideAndReport runs setAside and then
 * reportUnreadable, which builds the line with outcome and passes it to report. Until
 * logFileOpened is called, report also queues the line; that call writes the queue to the file and
 * ends the queueing. The queue and the flag gFileOpen share heldMutex, which is released before
 * anything is logged.
 */
#include "runtime/state_file_recovery.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

namespace core {

namespace {

// Never more names tried for one file set aside in the same second.
constexpr int kMaxNameAttempts = 100;

// source_loc keeps bare pointers, so the file and function names behind it must live until the log
// file opens, as string literals do.
struct Held {
  std::string line;
  spdlog::source_loc where;
};

std::mutex& heldMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by heldMutex.
bool gFileOpen = false;
std::deque<Held>& heldLines() {
  static std::deque<Held> lines;
  return lines;
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The stamp has 16 characters and a resolution of one second, so two files of one name set aside
// within a second need the numbered suffix.
std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

}  // namespace

std::string StateFileRecovery::setAside(const std::string& path) {
  const std::string base = path + kSuffix + utcStamp();
  // Tries the plain name, then "-1" up to "-99". When all are taken the file stays where it is and
  // the result is empty.
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
    if (::lstat(target.c_str(), &st) == 0) continue;  // taken: never overwrite an earlier one
    if (std::rename(path.c_str(), target.c_str()) == 0) return target;
    return "";
  }
  return "";
}

std::string StateFileRecovery::outcome(const std::string& asidePath, const std::string& action) {
  std::string text = asidePath.empty() ? std::string("could not be set aside")
                                       : "set aside as " + baseName(asidePath);
  if (!action.empty()) text += "; " + action;
  return text;
}

void StateFileRecovery::report(const std::string& line, spdlog::source_loc where) {
  {
    std::lock_guard<std::mutex> lock(heldMutex());
    if (!gFileOpen) {
      auto& held = heldLines();
      // At 64 held lines the oldest is dropped, so the 65th line pushes out the first.
      if (held.size() >= kMaxHeldLines) held.pop_front();
      held.push_back(Held{line, where});
    }
  }
  if (auto* logger = spdlog::default_logger_raw()) {
    // The line goes in as an argument, not as the format, so braces in a path or reason are
    // printed as they are.
    logger->log(where, spdlog::level::err, "{}", line);
  }
}

std::string StateFileRecovery::setAsideAndReport(const std::string& path, const std::string& reason,
                                                 const std::string& action,
                                                 spdlog::source_loc where) {
  const std::string aside = setAside(path);
  reportUnreadable(path, reason, aside, action, where);
  return aside;
}

void StateFileRecovery::reportUnreadable(const std::string& path, const std::string& reason,
                                         const std::string& asidePath, const std::string& action,
                                         spdlog::source_loc where) {
  report("State file " + baseName(path) + " cannot be read (" + reason +
             "): " + outcome(asidePath, action),
         where);
}

void StateFileRecovery::logFileOpened(const std::shared_ptr<spdlog::sinks::sink>& fileSink) {
  if (!fileSink) return;
  std::deque<Held> lines;
  {
    std::lock_guard<std::mutex> lock(heldMutex());
    gFileOpen = true;
    // The flag and the swap share one lock, so a concurrent report either queued its line in time
    // to be written here or sees the file as open. None is left behind in the queue.
    lines.swap(heldLines());
  }
  if (lines.empty()) return;
  // Through the file alone: the console saw these lines when they happened.
  spdlog::logger fileOnly("state_files", fileSink);
  fileOnly.set_level(spdlog::level::err);
  // Held has no time of its own, so these lines carry the time of this call in the file.
  for (const Held& held : lines) fileOnly.log(held.where, spdlog::level::err, "{}", held.line);
  fileOnly.flush();
}

void StateFileRecovery::resetForTests() {
  std::lock_guard<std::mutex> lock(heldMutex());
  gFileOpen = false;
  heldLines().clear();
}

}  // namespace core
