// core::LoggerModule: module 1 — builds the process's default spdlog logger from the "Logger"
// configuration, keeps recent lines in memory for the local API, writes other modules' log
// requests, and packs and uploads the log folder when asked.
#pragma once

#include <json/json.h>
#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/controller_module.h"
#include "runtime/log_throttle.h"
#include "runtime/logger_sink.h"

namespace core {

class LogFlusher;

class LoggerModule : public ControllerModule {
 public:
  explicit LoggerModule(CfxHandle* handle);
  ~LoggerModule() override;

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;

  // Reconfigures from the current configuration; answers the CBT when one is given.
  void configure(const CBTPtr& cbt);
  // The rotating file sink at [ORVANE_FOLDER_PATH]Directory + CtrlLogFileName.
  static std::shared_ptr<spdlog::sinks::sink> createFileSink(const Json::Value& loggerConfig);
  // The folder the file sink writes to.
  static std::string logFolder(const Json::Value& loggerConfig);
  // A rotating log file readable by its owner alone, whatever the umask: the file (and each
  // file a rotation starts) is created 0600, and one left with other modes is set to 0600 when
  // it is opened. Log lines name peers, addresses and the controller.
  static std::shared_ptr<spdlog::sinks::sink> createPrivateRotatingSink(const std::string& fileName,
                                                                        std::size_t maxSize,
                                                                        std::size_t maxFiles);
  // The line format of the file and the plain console: spdlog's default line, whose source
  // place ("[dtls_wrapper.cpp:668]") is kept on debug and trace lines alone. A line at
  // information and above is written for a person, as the journal shows it.
  static std::unique_ptr<spdlog::formatter> lineFormatter();
  // Packs the log folder into "<name>.7z"; the archive's path, or "" when packing failed (the
  // reason is logged).
  static std::string compressLogs(const std::string& name, const std::string& folder);

  // Writes the archive (path, folder) or throws with the reason. The archiver lives with the
  // program (it needs libarchive), which installs it before the modules start.
  using Archiver = std::function<void(const std::string& archivePath, const std::string& folder)>;
  static void setArchiver(Archiver archiver);

 private:
  void logRequest(const CBTPtr& cbt);
  void getLogs(const CBTPtr& cbt);
  void clearLogs(const CBTPtr& cbt);
  void namedEvent(const CBTPtr& cbt);
  void handlePush(const CBTPtr& cbt);
  void handlePushFileUpload(Json::Value details);
  // Why an upload a push asks for may not go to its "url", or "" when it may: only HTTPS to the
  // controller's own host or a host the configuration's `Logger.UploadHosts` names. Other
  // devices can post bodies to this device's push topic through the controller.
  static std::string pushUploadRefusal(const Json::Value& details, const Json::Value& config);
  void handleResponse(CBTPtr& cbt);
  void buildLogger(const Json::Value& config, const std::string& device);
  // The configured level for the file, the memory and a plain console; warnings and errors
  // besides for the journal when the service runs under systemd.
  void setLevels(spdlog::level::level_enum level);

  spdlog::sinks::logger_sink_mt* memorySink_ = nullptr;
  std::shared_ptr<spdlog::sinks::logger_sink_mt> memorySinkOwner_;
  std::string device_;
  // Refused upload pushes: logged at most once a minute.
  LogThrottle refusedUploads_{std::chrono::minutes(1)};
  // One upload at a time: every upload packs the logs into the same archive, which a second
  // packing would overwrite while the first is sent, and the first's answer would delete. An
  // upload asked for meanwhile waits (the last one asked wins) until the running one is
  // answered, and until `Logger.UploadPauseSeconds` have passed since the last one started:
  // packing the folder costs CPU, and pushes asking for uploads may come many a second.
  // Touched on the module's one worker thread alone.
  bool uploadRunning_ = false;
  bool followUpScheduled_ = false;  // a kFollowUpUpload to this module is on its way
  std::optional<std::chrono::steady_clock::time_point> lastUploadStart_;
  std::optional<Json::Value> nextUpload_;
  // The upload waiting in nextUpload_, once it may start.
  void followUpUpload(const CBTPtr& cbt);
  static std::chrono::milliseconds uploadPause();
  // Loggers this module replaced as the default. Other threads log through spdlog's raw default
  // pointer, which may still point at one of them while it is replaced, so they stay alive.
  std::vector<std::shared_ptr<spdlog::logger>> retiredLoggers_;
  // The sinks of the current logger that keep the configured level, and the journal's.
  std::vector<spdlog::sink_ptr> levelSinks_;
  spdlog::sink_ptr journalSink_;
  // The log file's sink and its path: a logger built anew for the same file shares it, since a
  // second sink on one file would cut lines of the first and rotate the file under it.
  spdlog::sink_ptr fileSink_;
  std::string fileSinkPath_;
  bool journalOnly_ = false;  // the journal sink is there for warnings and errors alone
  // Flushes the loggers FlushInterval seconds after a line; its sink is part of each logger.
  std::unique_ptr<LogFlusher> flusher_;
};

}  // namespace core
