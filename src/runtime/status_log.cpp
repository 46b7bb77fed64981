#include "runtime/status_log.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/console_sink.h"

namespace core {

namespace {

std::atomic<bool> gConsole{true};

// A logger of its own, not registered with spdlog, so that spdlog::set_level (the file's
// configured level) does not silence it.
spdlog::logger& consoleLogger() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> logger;
  std::call_once(once, [] {
    logger = std::make_shared<spdlog::logger>("status", ConsoleSink::create());
    logger->set_pattern("[%Y-%m-%d %H:%M:%S] %v");  // the journal stream keeps its own form
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
  });
  return *logger;
}

}  // namespace

void StatusLog::say(const std::string& line) {
  auto log = spdlog::default_logger();
  if (log && log->should_log(spdlog::level::info)) {
    log->info(line);
  } else if (gConsole.load()) {
    consoleLogger().info(line);
  }
}

void StatusLog::notice(const std::string& line) {
  auto log = spdlog::default_logger();
  if (log && log->should_log(spdlog::level::info)) {
    log->log(ConsoleSink::noticeSource(), spdlog::level::info, line);
  } else if (gConsole.load() || ConsoleSink::journalStream() >= 0) {
    consoleLogger().log(ConsoleSink::noticeSource(), spdlog::level::info, line);
  }
}

void StatusLog::setConsole(bool enabled) { gConsole.store(enabled); }

}  // namespace core
