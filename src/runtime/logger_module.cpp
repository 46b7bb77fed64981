/*
 * Builds the process's spdlog logger from the Logger settings and serves requests on it: writing a
 * line, reading or clearing the lines kept in memory, uploading the packed log folder. configure
 * makes the sinks when the device changes and adjusts levels, line count and flush time on each
 * call. processCBT hands requests and responses to their handlers. Pushes, named events and
 * waiting uploads meet in handlePushFileUpload, where uploadRunning_, followUpScheduled_,
 * nextUpload_ and lastUploadStart_ keep uploads one at a time with a pause between starts. No lock
 * here guards these four, so the handlers must not run at the same time.
 */
#include "runtime/logger_module.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "runtime/actions/logger_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/configuration.h"
#include "runtime/console_sink.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/json_reader.h"
#include "runtime/log_flusher.h"
#include "runtime/state_file_recovery.h"
#include "runtime/status_log.h"
#include "runtime/sys_exception.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

constexpr const char* kFolderPathVariable = "ORVANE_FOLDER_PATH";
constexpr const char* kConsoleLoggerName = "console_sink";
constexpr const char* kFileLoggerName = "file_sink";
// Uploads share this one archive name, so handleResponse deletes the last archive before the next
// one is packed.
constexpr const char* kArchiveName = "logs";
constexpr int kDefaultMaxMemLines = 100;
constexpr int kDefaultFlushInterval = 10;
// Seconds from the start of one log upload to the start of the next.
constexpr const char* kUploadPauseSeconds = "UploadPauseSeconds";
constexpr int kDefaultUploadPauseSeconds = 60;

std::mutex gArchiverMutex;  // guards gArchiver
LoggerModule::Archiver gArchiver;

spdlog::level::level_enum levelFromText(const std::string& text) {
  if (text == config::kLevelDebug) return spdlog::level::debug;
  if (text == config::kLevelInfo) return spdlog::level::info;
  if (text == config::kLevelWarn) return spdlog::level::warn;
  if (text == config::kLevelError) return spdlog::level::err;
  return spdlog::level::off;  // any other name switches logging off, as configured
}

// A Logger setting read with its type and range (see Configuration::integerIn).
Json::Int64 loggerInteger(const Json::Value& logger, const char* key, Json::Int64 fallback,
                          Json::Int64 min, Json::Int64 max) {
  return Configuration::integerIn(logger, config::kLogger, key, fallback, min, max);
}

std::string loggerText(const Json::Value& logger, const char* key, const std::string& fallback) {
  return Configuration::textIn(logger, config::kLogger, key, fallback);
}

// Logger.FlushInterval in seconds, 10 when missing or null; 0 or less: no timed flush.
Json::Int64 flushInterval(const Json::Value& logger) {
  return loggerInteger(logger, config::kFlushInterval, kDefaultFlushInterval, -86400, 86400);
}

// The names stand at spdlog's own level numbers, trace 0 to critical 5. Any other number, such as
// 6 for off, gives null, and getLogs then leaves the level out.
const char* levelName(int level) {
  static const char* const kNames[] = {"trace", "debug", "info", "warn", "err", "critical"};
  return level >= 0 && level < 6 ? kNames[level] : nullptr;
}

// spdlog's default line ("%+") without the source place on lines at information and above.
class PersonLineFormatter : public spdlog::formatter {
 public:
  // Trace and debug lines keep their source place. From information up the text is made from a
  // copy without it, since msg itself is const.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    if (msg.level < spdlog::level::info || msg.source.empty()) {
      full_.format(msg, dest);
      return;
    }
    spdlog::details::log_msg line(msg);
    line.source = spdlog::source_loc{};
    full_.format(line, dest);
    // A colour console marks the level by the ranges the formatter found.
    msg.color_range_start = line.color_range_start;
    msg.color_range_end = line.color_range_end;
  }
  // spdlog clones a formatter to give it to several sinks, and pattern_formatter cannot be copied.
  // The class has no settings, so a new one is as good as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PersonLineFormatter>();
  }

 private:
  spdlog::pattern_formatter full_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> LoggerModule::lineFormatter() {
  return std::make_unique<PersonLineFormatter>();
}

LoggerModule::LoggerModule(CfxHandle* handle) : ControllerModule(handle, ModuleType::Logger) {}

// memorySink_ is a plain pointer to what memorySinkOwner_ holds, so it is cleared first. A logger
// that still lists the sink has its own share of it and can go on writing.
LoggerModule::~LoggerModule() {
  device_.clear();
  memorySink_ = nullptr;
  memorySinkOwner_.reset();
}

// The null CBT marks a call from inside: configure sets everything up and answers nobody.
void LoggerModule::initialize() {
  configure(nullptr);
  getHandle()->subscribe(ModuleType::Push, push_action::kPushMessage);
}

// The order matters: buildLogger puts the flusher's sink and memorySinkOwner_ into the new logger,
// so both must exist before it runs. setLevels comes after it, because new sinks and a new logger
// start with spdlog's default levels.
void LoggerModule::configure(const CBTPtr& cbt) {
  // The references below point into this snapshot, so the pointer has to live as long as they do.
  const std::shared_ptr<const Json::Value> settings = Configuration::getInstance().snapshot();
  const Json::Value& config = *settings;
  const Json::Value& logger = Configuration::sectionIn(config, config::kLogger);
  // Lines are flushed FlushInterval seconds after they are written (none: never by time).
  if (!flusher_)
    flusher_ = std::make_unique<LogFlusher>(std::chrono::seconds(flushInterval(logger)));

  const spdlog::level::level_enum level =
      levelFromText(loggerText(logger, config::kLogLevel, config::kLevelInfo));
  const Json::Int64 maxLines =
      loggerInteger(logger, config::kMaxMemLines, kDefaultMaxMemLines, 0, 1000000);

  // Later calls change only the limit: the sink is already part of the running logger and stays
  // the same object.
  if (memorySink_) {
    memorySink_->setMaxLines(static_cast<std::uint64_t>(maxLines));
  } else {
    memorySinkOwner_ = std::make_shared<spdlog::sinks::logger_sink_mt>(maxLines);
    // Only the bare message is kept as text; getLogs takes the time and level from fields of their
    // own.
    memorySinkOwner_->set_pattern("%v");
    memorySink_ = memorySinkOwner_.get();
  }

  const std::string device = loggerText(logger, config::kDevice, "");
  // The sinks are rebuilt only when the device text changes. A new directory, file name or file
  // size alone is picked up no earlier than the next change of device, while level, line count and
  // flush interval apply at once.
  if (device != device_) {
    device_ = device;
    buildLogger(config, device);
  }

  setLevels(level);
  // A flusher made by an earlier call still has the interval of that time.
  flusher_->setInterval(std::chrono::seconds(flushInterval(logger)));
  // Warnings and worse do not wait for the timed flush.
  spdlog::flush_on(spdlog::level::warn);
  if (cbt) answer(cbt, true);
}

// A device text that is neither the file's nor the console's gives both sinks, with the logger
// named after the configured core version. The sinks are also sorted for setLevels: levelSinks_
// takes the file and a plain console, journalSink_ the one that writes to the journal.
void LoggerModule::buildLogger(const Json::Value& config, const std::string& device) {
  const Json::Value& loggerConfig = Configuration::sectionIn(config, config::kLogger);
  std::vector<spdlog::sink_ptr> sinks;
  std::string name;
  const bool console = device != config::kDeviceFile;
  const bool file = device != config::kDeviceConsole;
  if (device == config::kDeviceConsole) {
    name = kConsoleLoggerName;
  } else if (device == config::kDeviceFile) {
    name = kFileLoggerName;
  } else {
    name = Configuration::textIn(Configuration::sectionIn(config, config::kCore), config::kCore,
                                 config::kVersion, "");
  }
  journalSink_.reset();
  journalOnly_ = false;
  levelSinks_.clear();
  if (console) {
    sinks.push_back(ConsoleSink::create());
    // A console whose stream is the journal keeps its own format and gets the journal's level from
    // setLevels; a plain console gets the module's line format and the configured level.
    if (ConsoleSink::journalStream() >= 0) {
      journalSink_ = sinks.back();
    } else {
      sinks.back()->set_formatter(lineFormatter());
      levelSinks_.push_back(sinks.back());
    }
  } else if (auto journal = ConsoleSink::createJournalOnly()) {
    // Run by systemd, notices, warnings and errors reach the journal whatever the device says.
    journalSink_ = journal;
    journalOnly_ = true;
    sinks.push_back(std::move(journal));
  }
  StatusLog::setConsole(console);
  std::shared_ptr<spdlog::sinks::sink> fileSink;
  if (file) {
    try {
      const std::string path = logFolder(loggerConfig) +
                               loggerText(loggerConfig, config::kCtrlLogFileName, "orvane.log");
      // The open sink is reused while the path is the same, for instance when the device goes from
      // file to console and back: two rotating sinks on one file would each count its size and
      // rename it on their own. The path is noted only once the sink is made, so a failed opening
      // is tried again at the next build.
      if (!fileSink_ || path != fileSinkPath_) {
        fileSink_ = createFileSink(loggerConfig);
        fileSinkPath_ = path;
      }
      fileSink = fileSink_;
      sinks.push_back(fileSink);
      levelSinks_.push_back(fileSink);
    } catch (const std::exception& e) {
      // Without its file the service still logs to the other sinks; the reason is kept.
      spdlog::error("Logger: cannot open the log file {}: {}",
                    logFolder(loggerConfig) +
                        loggerText(loggerConfig, config::kCtrlLogFileName, "orvane.log"),
                    skiffen::ReasonText(e));
    }
  }
  sinks.push_back(memorySinkOwner_);
  // setLevels leaves this sink alone, so it hears of each line the logger lets through, whichever
  // sink takes that line.
  sinks.push_back(flusher_->sink());
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  // spdlog's free functions log through a plain pointer to the default logger. Another thread may
  // be inside the old one just now, so it is kept alive here instead of being released by the
  // switch.
  if (auto previous = spdlog::default_logger()) retiredLoggers_.push_back(std::move(previous));
  // Up to this call lines go to the previous default logger, among them the one about a log file
  // that could not be opened.
  spdlog::set_default_logger(logger);
  // State files found damaged before the file existed (the configuration) get their line.
  StateFileRecovery::logFileOpened(fileSink);
}

void LoggerModule::setLevels(spdlog::level::level_enum level) {
  // The file, the memory and a plain console keep the configured level; the journal also takes
  // every warning and error, so the logger lets those through to it whatever the level. With
  // the file as the only device the journal takes those and the notices alone (its sink leaves
  // out the other lines at information).
  const spdlog::level::level_enum journalLevel =
      journalOnly_ ? spdlog::level::info : std::min(level, spdlog::level::warn);
  for (const auto& sink : levelSinks_) sink->set_level(level);
  if (memorySinkOwner_) memorySinkOwner_->set_level(level);
  if (journalSink_) journalSink_->set_level(journalLevel);
  // The logger's level is checked before those of its sinks, so it must be as low as the lowest
  // one needed. With level error and a journal it is warning: a warning reaches the journal, while
  // the file and the memory, set to error, drop it.
  spdlog::set_level(journalSink_ ? std::min(level, spdlog::level::warn) : level);
}

// The parts are joined without a separator, so the variable and the directory setting each have to
// end in a slash: "/data/" and "./logs/" give "/data/./logs/".
std::string LoggerModule::logFolder(const Json::Value& loggerConfig) {
  std::string folder = loggerText(loggerConfig, config::kDirectory, "./logs/");
  const std::string prefix = CoreUtils::getEnv(kFolderPathVariable);
  if (!prefix.empty()) folder = prefix + folder;
  return folder;
}

// The file name is put together just as in buildLogger, which compares it with fileSinkPath_; a
// change to one has to be made in both.
std::shared_ptr<spdlog::sinks::sink> LoggerModule::createFileSink(const Json::Value& loggerConfig) {
  const std::string folder = logFolder(loggerConfig);
  const std::string fileName =
      folder + loggerText(loggerConfig, config::kCtrlLogFileName, "orvane.log");
  // The log folder is private whatever the umask (spdlog would make it 0755 & ~umask).
  if (!folder.empty()) ::mkdir(folder.c_str(), 0700);
  // In bytes. The lower bound is 1 because spdlog refuses to make a rotating sink of size 0.
  const auto maxSize = static_cast<std::size_t>(
      loggerInteger(loggerConfig, config::kMaxFileSize, 1000000, 1, Json::Int64(1) << 40));
  // Counts the rotated files beside the current one: with the defaults of 5 and 1000000 bytes the
  // logs take about 6 MB at most.
  const auto maxFiles =
      static_cast<std::size_t>(loggerInteger(loggerConfig, config::kMaxArchives, 5, 0, 1000));
  return createPrivateRotatingSink(fileName, maxSize, maxFiles);
}

// spdlog calls both handlers at each opening of the file, so the file begun after a rotation gets
// the same private mode as the first one.
std::shared_ptr<spdlog::sinks::sink> LoggerModule::createPrivateRotatingSink(
    const std::string& fileName, std::size_t maxSize, std::size_t maxFiles) {
  spdlog::file_event_handlers events;
  // spdlog opens with fopen ("ab"), which creates with 0666 & ~umask and keeps the mode of a
  // file that exists: the file is made first, 0600, so that it never exists with wider modes.
  events.before_open = [](const spdlog::filename_t& name) {
    const auto slash = name.rfind('/');
    // A slash at position 0 means a file right under the root, with no folder to make. The result
    // of mkdir is not looked at, since the folder mostly exists already.
    if (slash != std::string::npos && slash > 0) ::mkdir(name.substr(0, slash).c_str(), 0700);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd >= 0) ::close(fd);
  };
  events.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    // The mode given to open counts only for a file it creates; one left with wider modes by an
    // earlier run is narrowed here.
    if (file != nullptr) ::fchmod(::fileno(file), S_IRUSR | S_IWUSR);
  };
  // The false argument means no rotation at opening: after a restart the service goes on in the
  // same file.
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(fileName, maxSize, maxFiles,
                                                                     false, events);
  sink->set_formatter(lineFormatter());
  return sink;
}

// One archiver serves the whole process. An empty one takes the current one away, and compressLogs
// then fails with a reason.
void LoggerModule::setArchiver(Archiver archiver) {
  std::lock_guard<std::mutex> lock(gArchiverMutex);
  gArchiver = std::move(archiver);
}

// Gives the archive's path, or an empty text when packing failed. The reason is logged here, so
// the caller only has to check for the empty text.
std::string LoggerModule::compressLogs(const std::string& name, const std::string& folder) {
  const std::string archive = CoreUtils::getFilePath(name + ".7z");
  Archiver archiver;
  {
    // The archiver is copied under the lock and run outside it, so that a long packing does not
    // hold up setArchiver.
    std::lock_guard<std::mutex> lock(gArchiverMutex);
    archiver = gArchiver;
  }
  try {
    // Thrown inside the try so that a missing archiver ends the same way as one that fails.
    if (!archiver) throw SKIFFEN_EXCEPTION_NOERR("no log archiver in this program");
    archiver(archive, folder);
  } catch (const std::exception& e) {
    spdlog::error("Logger: packing the log folder {} failed: {}", folder, skiffen::ReasonText(e));
    return "";
  }
  return archive;
}

// A response carries the action of the request this module sent to the Server module, not one of
// its own, so it is taken out before the switch. The push action shares the switch with the
// logger's actions, and its number must differ from theirs.
void LoggerModule::processCBT(CBTPtr& cbt) {
  if (cbt->getOpType() == CBT::RESPONSE) {
    handleResponse(cbt);
    return;
  }
  const int action = cbt->getRequest().getAction();
  switch (action) {
    case logger_action::kLogDebug:
    case logger_action::kLogInfo:
    case logger_action::kLogWarn:
    case logger_action::kLogError:
      logRequest(cbt);
      break;
    case logger_action::kGetLogs:
      getLogs(cbt);
      break;
    case logger_action::kClearLogs:
      clearLogs(cbt);
      break;
    case logger_action::kConfigure:
      configure(cbt);
      break;
    case logger_action::kNamedEvent:
      namedEvent(cbt);
      break;
    case logger_action::kAcknowledge:
      answer(cbt, true);
      break;
    case logger_action::kActionStats:
      replyActionStats(cbt);
      break;
    case logger_action::kFollowUpUpload:
      followUpUpload(cbt);
      break;
    case push_action::kPushMessage:
      handlePush(cbt);
      break;
    default:
      unsupportedAction(cbt);
      break;
  }
}

void LoggerModule::logRequest(const CBTPtr& cbt) {
  const auto& request = cbt->getRequest();
  // The action numbers 1 to 4 are also spdlog's numbers for debug, information, warning and error,
  // so the action serves as the level without a table. Renumbering these actions would change the
  // level of the lines.
  spdlog::default_logger_raw()->log(static_cast<spdlog::level::level_enum>(request.getAction()),
                                    "{}: {}", moduleTypeName(request.getInitiator()),
                                    request.toLogString());
  answer(cbt, true);
}

// Answers with JSON text of the form {"logs":[{"log":{"msg":…,"time":…,"level":…}}]}. Without
// lines the "logs" member is missing altogether, as it comes into being with the first append.
void LoggerModule::getLogs(const CBTPtr& cbt) {
  const auto lines = memorySink_ ? memorySink_->copyLines() : decltype(memorySink_->copyLines())();
  Json::Value root(Json::objectValue);
  for (const auto& line : lines) {
    Json::Value entry(Json::objectValue);
    entry["msg"] = line.msg;
    entry["time"] = line.time;
    if (const char* name = levelName(line.level)) entry["level"] = name;
    Json::Value item(Json::objectValue);
    item["log"] = std::move(entry);
    root["logs"].append(std::move(item));
  }
  cbt->setResponse(CoreUtils::styledJson(root), true);
  completeCBT(cbt);
}

void LoggerModule::clearLogs(const CBTPtr& cbt) {
  if (memorySink_) memorySink_->clear();
  answer(cbt, true);
}

// Only asks the Server module for an upload; the packing starts when its response reaches
// handleResponse. The answer true therefore means that the request was sent, not that logs were
// uploaded.
void LoggerModule::namedEvent(const CBTPtr& cbt) {
  if (!Configuration::getInstance().flag(config::kLogger, config::kAutomaticLogsUpload, true)) {
    answer(cbt, false);
    return;
  }
  Json::Value params(Json::objectValue);
  params["filename"] = cbt->getRequest().getParams()["name"];
  sendCBT(ModuleType::Server, server_action::kRequestFileUpload, params);
  answer(cbt, true);
}

// Problems with the text, the type or a member's kind are thrown and end in the one catch below,
// which throttles and masks the report. A usable push of another type is passed over without a
// line.
void LoggerModule::handlePush(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  const std::string text = params["message"].isString() ? params["message"].asString() : "";
  Json::Value message;
  try {
    // Read once, under what a push may hold.
    std::string error;
    if (!readJson(text, message, error, kPushJsonBounds) || !message.isObject()) {
      // Drops whatever readJson left behind. A null message also tells the dump below to give the
      // text's size instead of its content.
      message = Json::Value();
      throw SKIFFEN_EXCEPTION_NOERR(
          "Unable to parse push message of " + std::to_string(text.size()) + " bytes" +
          (error.empty() ? std::string() : ": " + error.substr(0, error.find('\n'))));
    }
    const Json::Value& kind = message["contextType"];
    if (!kind.isString()) {
      throw SKIFFEN_EXCEPTION_NOERR("push message without type - " +
                                    CoreUtils::maskedJsonText(message).substr(0, 4096));
    }
    // A name that PushType does not know throws here, so such a push is reported as unusable.
    const PushType type = PushType::_from_string(kind.asString());
    if (type == +PushType::devices && message["messageType"].asString() == "FileUploadMsg") {
      const std::string refusal =
          pushUploadRefusal(message, *Configuration::getInstance().snapshot());
      // Refused uploads and unusable pushes are throttled as separate kinds, so a flood of one
      // does not hide the first line of the other.
      if (refusal.empty()) {
        handlePushFileUpload(message);
      } else if (const auto held = refusedUploads_.pass("upload")) {
        spdlog::warn("handlePush: log upload refused: {}{}", refusal,
                     *held == 0
                         ? std::string()
                         : " (" + std::to_string(*held) + " more refused since the last report)");
      }
    }
  } catch (const std::exception& e) {
    // Pushes that cannot be used come in floods when they come: one line and one event a
    // minute. The dump shows the push message only masked: it may carry credentials.
    if (const auto held = refusedUploads_.pass("unusable push")) {
      const std::string dump =
          "topic " + params["topic"].asString().substr(0, 256) + " message " +
          (message.isNull() ? "of " + std::to_string(text.size()) + " bytes"
                            : CoreUtils::maskedJsonText(message).substr(0, 4096));
      spdlog::info(
          "Logger: a push message from the controller could not be used: {}{}",
          skiffen::ReasonText(e),
          *held == 0 ? std::string() : " (" + std::to_string(*held) + " more such since the last)");
      spdlog::debug("handlePush: {} {}", dump, e.what());
      reportException("handlePush", e, log_level::kWarning, dump);
    }
  }
  // Refused and unusable pushes are answered with true as well; what was wrong with them shows
  // only in the log and the error event.
  answer(cbt, true);
}

// Returns an empty text when the upload may go ahead, otherwise the reason for the log line. The
// address must be HTTPS, and its host must be that of the configured controller or stand in the
// list of upload hosts.
std::string LoggerModule::pushUploadRefusal(const Json::Value& details, const Json::Value& config) {
  const Json::Value& url = details["url"];
  if (!url.isString()) return "the push names no upload address";
  // Only the origin is shown: the rest of an upload address may carry a token.
  const std::string origin = TextUtils::urlOrigin(url.asString()).substr(0, 256);
  if (TextUtils::toLower(url.asString().substr(0, 8)) != "https://") {
    return "the upload address " + origin + " is not HTTPS";
  }
  const std::string host = TextUtils::urlHost(url.asString());
  if (host.empty()) return "the upload address " + origin + " names no host";
  const std::string server =
      Configuration::textIn(Configuration::sectionIn(config, config::kServerConnection),
                            config::kServerConnection, config::kServerAddress, "");
  // Without a configured server address only the list below can allow a host.
  if (!server.empty() && TextUtils::urlHost(server) == host) return "";
  // get returns a copy, which this reference keeps alive to the end of the function. A missing
  // list is null and, like any value that is not an array, allows nothing.
  const Json::Value& hosts =
      Configuration::sectionIn(config, config::kLogger).get(config::kUploadHosts, Json::Value());
  if (hosts.isArray()) {
    for (const Json::Value& allowed : hosts) {
      if (allowed.isString() && TextUtils::toLower(allowed.asString()) == host) return "";
    }
  }
  return "the upload address " + origin +
         " is neither the controller's host nor one its configuration names";
}

std::chrono::milliseconds LoggerModule::uploadPause() {
  // Copied, because the snapshot is held only until the end of this statement.
  const Json::Value seconds =
      (*Configuration::getInstance().snapshot())[config::kLogger][kUploadPauseSeconds];
  // At most a day: a bad value must not stop uploads for good.
  if (!seconds.isUInt() || seconds.asUInt() > 86400) {
    // A missing, negative, fractional or too large value gives the default and is not cut to the
    // limit: 86401 means 60 seconds, not a day. 0 is accepted and means no pause.
    return std::chrono::seconds(kDefaultUploadPauseSeconds);
  }
  return std::chrono::seconds(seconds.asUInt());
}

// Starts an upload, or keeps its details in nextUpload_ while one runs, a follow-up is scheduled
// or the pause is not over. handleResponse takes them up in the first case and followUpUpload in
// the others. details is taken by value, as it is either moved away or given the archive's path.
void LoggerModule::handlePushFileUpload(Json::Value details) {
  if (uploadRunning_ || followUpScheduled_) {
    // However many are asked for meanwhile, one upload follows: the last one asked for.
    spdlog::debug(
        "Logger: a log upload is under way or was just sent: the one asked for now "
        "follows it");
    nextUpload_ = std::move(details);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto pause = uploadPause();
  // With a pause of 60 s and a start 20 s ago, the wait is 40000 ms and the follow-up is sent with
  // a delay of 40001 ms.
  if (lastUploadStart_ && now - *lastUploadStart_ < pause) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(*lastUploadStart_ + pause - now);
    spdlog::debug(
        "Logger: a log upload was sent {} ms ago: the one asked for now follows in {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *lastUploadStart_).count(),
        wait.count());
    nextUpload_ = std::move(details);
    followUpScheduled_ = true;
    // The cast to milliseconds cuts off a fraction; the added one keeps the follow-up from coming
    // just before the pause ends and being put off again. A day is 86400000 ms, which fits an int.
    sendCBTDelayed(ModuleType::Logger, logger_action::kFollowUpUpload, Json::Value(),
                   static_cast<int>(wait.count()) + 1);
    return;
  }
  // Noted before the packing, so a failed attempt counts for the pause too and repeated requests
  // do not pack the folder again and again.
  lastUploadStart_ = now;
  // Brings lines still in the file's buffer to the file, so that the archive holds them.
  spdlog::default_logger_raw()->flush();
  const std::shared_ptr<const Json::Value> config = Configuration::getInstance().snapshot();
  const std::string archive =
      compressLogs(kArchiveName, logFolder(Configuration::sectionIn(*config, config::kLogger)));
  if (archive.empty()) {
    spdlog::info("handlePushFileUpload: failed to compress logs");
    // The controller asked for the logs and gets none: tell it why instead of staying silent.
    sendErrorEvent("handlePushFileUpload", log_level::kWarning, "failed to compress logs");
    return;
  }
  // The path travels in the request's parameters, where handleResponse finds it to delete the
  // archive.
  details["filePath"] = archive;
  // Set only once there is an archive to send: after a failed packing no response would come to
  // clear it.
  uploadRunning_ = true;
  sendCBT(ModuleType::Server, server_action::kUploadFile, details);
}

void LoggerModule::followUpUpload(const CBTPtr& cbt) {
  // Cleared first, or handlePushFileUpload would take the follow-up for still scheduled and put
  // the details back into nextUpload_.
  followUpScheduled_ = false;
  if (nextUpload_ && !uploadRunning_) {
    Json::Value next = std::move(*nextUpload_);
    // Moving the value out does not empty the optional. It is reset before the call, because
    // handlePushFileUpload may fill it anew.
    nextUpload_.reset();
    handlePushFileUpload(std::move(next));
  }
  answer(cbt, true);
}

// Takes the Server module's responses to the two requests sent here: an upload that has ended, and
// the reply to namedEvent's request.
void LoggerModule::handleResponse(CBTPtr& cbt) {
  const int action = cbt->getRequest().getAction();
  if (action == server_action::kUploadFile) {
    // The archive goes whether the upload succeeded or not, and before the next one starts, since
    // that one is packed under the same name.
    const std::string path = cbt->getRequest().getParams()["filePath"].asString();
    if (!path.empty() && std::remove(path.c_str()) != 0) {
      spdlog::warn("Logger: could not delete the log archive {}", path);
    }
    uploadRunning_ = false;
    if (nextUpload_) {
      Json::Value next = std::move(*nextUpload_);
      nextUpload_.reset();
      // The pause still applies: if the upload took 5 of 60 seconds, this call schedules a
      // follow-up about 55 seconds from now.
      handlePushFileUpload(std::move(next));
    }
  } else if (action == server_action::kRequestFileUpload) {
    if (cbt->getResponse() && cbt->getResponse()->getStatus()) {
      // The response's data become the upload's details and go through the same waiting and pause
      // as a pushed request.
      handlePushFileUpload(cbt->getResponse()->getData());
    } else {
      spdlog::warn("Logger: the controller did not take the log upload: the logs are not sent");
      spdlog::debug("handleServerFileUploadResponse failed {}", cbt->toString());
    }
  }
  freeCBT(cbt);
}

}  // namespace core
