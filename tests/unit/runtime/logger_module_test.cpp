// The Logger module inside a real kernel, driven by CBTs from a recording module.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/logger_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/cbt.h"
#include "runtime/configuration.h"
#include "runtime/console_sink.h"
#include "runtime/core_utils.h"
#include "runtime/fx_lib.h"
#include "runtime/logger_module.h"
#include "runtime/status_log.h"
#include "service/log_archive.h"
#include "support/child_process.h"
#include "support/runtime/test_modules.h"
#include "support/service/recording_module.h"

namespace {

namespace fs = std::filesystem;
using core::ModuleType;
using testsupport::RecordingModule;

std::set<std::string> archiveEntries(const std::string& path) {
  std::set<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      names.insert(archive_entry_pathname(entry));
      archive_read_data_skip(a);
    }
  }
  archive_read_free(a);
  return names;
}

class LoggerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::LoggerModule::setArchiver(&core::LogArchive::create);
    folder_ = dir_.path() + "/logs/";
    setLogger(base());
    kernel_ = std::make_unique<core::FxLib>();
    kernel_->startModule(
        [](core::CfxHandle* h) { return std::make_unique<core::LoggerModule>(h); });
    // Stands in for the Server module (answers 223 and 217) and sends the test's requests.
    server_ = kernel_->startModule([](core::CfxHandle* h) {
      return std::make_unique<RecordingModule>(h, ModuleType::Server);
    });
  }
  void TearDown() override {
    kernel_->shutdown();
    kernel_.reset();
    unsetenv("ORVANE_FOLDER_PATH");
  }

  Json::Value base() {
    Json::Value logger;
    logger["LogLevel"] = "DEBUG";
    logger["Device"] = "File";
    logger["Directory"] = folder_;
    logger["CtrlLogFileName"] = "orvane.log";
    logger["MaxFileSize"] = 1000000;
    logger["MaxArchives"] = 5;
    logger["MaxMemLines"] = 200;
    logger["AutomaticLogsUpload"] = true;
    // Uploads follow one another at once unless a test says otherwise.
    logger["UploadPauseSeconds"] = 0;
    return logger;
  }
  static void setLogger(const Json::Value& logger) {
    Json::Value overrides;
    overrides["Logger"] = logger;
    overrides["ServerConnection"]["ServerAddress"] = "https://controller.example.test:8443";
    core::Configuration::getInstance().setOverrides(overrides);
  }
  int uploadRequests() {
    int uploads = 0;
    for (const auto& r : server().records()) {
      uploads += r["event"] == "request" && r["action"] == core::server_action::kUploadFile;
    }
    return uploads;
  }
  RecordingModule& server() { return *static_cast<RecordingModule*>(server_->getModule()); }

  // Sends a request to the Logger and waits for its answer.
  Json::Value ask(int action, const Json::Value& params = Json::Value()) {
    const std::size_t before = server().records().size();
    server().send(ModuleType::Logger, action, params);
    return server().waitFor(
        [&](const Json::Value& r) { return r["event"] == "response" && r["action"] == action; },
        std::chrono::seconds(10), before);
  }
  Json::Value memoryLines() {
    const Json::Value answer = ask(core::logger_action::kGetLogs);
    Json::Value parsed;
    std::string error;
    EXPECT_TRUE(core::CoreUtils::parseJson(answer["data"]["DATA_TAG"].asString(), parsed, error));
    return parsed;
  }
  bool memoryHas(const std::string& text) {
    const Json::Value lines = memoryLines();
    for (const auto& line : lines["logs"]) {
      if (line["log"]["msg"].asString().find(text) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::TempDir dir_;
  std::string folder_;
  std::unique_ptr<core::FxLib> kernel_;
  std::shared_ptr<core::CfxHandle> server_;
};

TEST_F(LoggerModuleTest, LogActionsWriteAtTheirLevelAndMemoryListsThem) {
  ask(core::logger_action::kClearLogs);
  for (int action = 1; action <= 4; ++action) {
    Json::Value params;
    params["DATA_TAG"] = "line " + std::to_string(action);
    EXPECT_TRUE(ask(action, params)["status"].asBool()) << "action " << action;
  }
  const Json::Value logs = memoryLines()["logs"];
  ASSERT_EQ(logs.size(), 4u) << logs;
  const char* levels[] = {"debug", "info", "warn", "err"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(logs[i]["log"]["msg"].asString(), "Server: line " + std::to_string(i + 1));
    EXPECT_EQ(logs[i]["log"]["level"].asString(), levels[i]);
    EXPECT_EQ(logs[i]["log"]["time"].asString().size(), 19u);
  }
}

// Run by systemd with the file as the only device, warnings, errors and notices still reach the
// journal (at their priority), information stays in the file alone; with a console device every
// line reaches the journal. The file keeps what the settings say either way, a notice at
// information.
TEST_F(LoggerModuleTest, UnderSystemdWarningsAndErrorsReachTheJournalWhateverTheDevice) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  core::ConsoleSink::setJournalStream(fds[1]);
  const auto drain = [&] {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    return text;
  };
  struct Case {
    const char* device;
    const char* level;
    bool infoInJournal;
    bool warningInFile;
  };
  // Each case changes the device, which builds the logger anew (the fixture starts on "File").
  const Case cases[] = {{"Console", "DEBUG", true, true},
                        {"File", "DEBUG", false, true},
                        {"Both", "ERROR", false, false},
                        {"File", "ERROR", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.level);
    Json::Value logger = base();
    logger["Device"] = c.device;
    logger["LogLevel"] = c.level;
    logger["CtrlLogFileName"] = std::string("journal-") + c.device + "-" + c.level + ".log";
    setLogger(logger);
    ask(core::logger_action::kConfigure);
    drain();
    spdlog::info("plain information");
    core::StatusLog::notice("the service restarts");
    spdlog::warn("a warning");
    spdlog::error("login refused");
    spdlog::default_logger()->flush();
    const std::string journal = drain();
    EXPECT_NE(journal.find("<4>a warning\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("<3>login refused\n"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("<6>plain information\n") != std::string::npos, c.infoInJournal)
        << journal;
    if (std::string(c.level) == "DEBUG") {
      EXPECT_NE(journal.find("<5>the service restarts\n"), std::string::npos) << journal;
    }
    if (std::string(c.device) != "Console") {
      std::ifstream file(folder_ + logger["CtrlLogFileName"].asString());
      const std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
      EXPECT_EQ(text.find("a warning") != std::string::npos, c.warningInFile) << text;
      EXPECT_EQ(text.find("[info] the service restarts") != std::string::npos, c.warningInFile)
          << text;
      EXPECT_NE(text.find("login refused"), std::string::npos) << text;
    }
  }
  // The log folder is private to the service whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A logger without the pipe before it closes.
  Json::Value logger = base();
  logger["Device"] = "Both";
  core::ConsoleSink::setJournalStream(-1);
  setLogger(logger);
  ask(core::logger_action::kConfigure);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(LoggerModuleTest, ClearEmptiesTheListAndAnEmptyListIsAnEmptyObject) {
  spdlog::info("something");
  ask(core::logger_action::kClearLogs);
  const Json::Value answer = ask(core::logger_action::kGetLogs);
  EXPECT_EQ(answer["data"]["DATA_TAG"].asString(), "{}\n");
}

TEST_F(LoggerModuleTest, ReconfigureChangesLevelAndTrimsMemory) {
  ask(core::logger_action::kClearLogs);
  for (int i = 0; i < 10; ++i) spdlog::info("kept {}", i);
  Json::Value logger = base();
  logger["LogLevel"] = "WARN";
  logger["MaxMemLines"] = 3;
  setLogger(logger);
  EXPECT_TRUE(ask(core::logger_action::kConfigure)["status"].asBool());
  const Json::Value logs = memoryLines()["logs"];
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0]["log"]["msg"].asString(), "kept 7");
  spdlog::info("below the level");
  spdlog::warn("at the level");
  EXPECT_FALSE(memoryHas("below the level"));
  EXPECT_TRUE(memoryHas("at the level")) << memoryLines();
  // The same Device keeps the logger (and its file).
  EXPECT_EQ(spdlog::default_logger()->name(), "file_sink");
}

// The Device changing (as a login's settings do) builds a new logger while other threads go on
// logging through the old one: both write the same file through one sink, so every line
// arrives whole and once.
TEST_F(LoggerModuleTest, LinesLoggedWhileTheDeviceChangesReachTheFileWhole) {
  constexpr int kLines = 3000;
  std::atomic<bool> started{false};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      spdlog::info("marker {} {}", i, std::string(40, 'y'));
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  for (const char* device : {"Both", "File", "Both", "File"}) {
    Json::Value logger = base();
    logger["Device"] = device;
    core::ConsoleSink::setJournalStream(-1);
    setLogger(logger);
    ask(core::logger_action::kConfigure);
  }
  writer.join();
  spdlog::default_logger()->flush();

  std::ifstream in(folder_ + "orvane.log");
  std::set<int> seen;
  std::string line;
  const std::string tail = " " + std::string(40, 'y');
  while (std::getline(in, line)) {
    const auto at = line.find("marker ");
    if (at == std::string::npos) continue;
    ASSERT_EQ(line.find("marker ", at + 1), std::string::npos) << "two lines in one: " << line;
    ASSERT_GE(line.size(), tail.size()) << line;
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << "a cut line: " << line;
    EXPECT_TRUE(seen.insert(std::stoi(line.substr(at + 7))).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLines));
}

TEST_F(LoggerModuleTest, UnknownLevelSwitchesLoggingOff) {
  Json::Value logger = base();
  logger["LogLevel"] = "VERBOSE";
  setLogger(logger);
  ask(core::logger_action::kConfigure);
  ask(core::logger_action::kClearLogs);
  spdlog::critical("not even this");
  EXPECT_FALSE(memoryHas("not even this"));
}

TEST_F(LoggerModuleTest, DeviceNamesTheLogger) {
  const std::pair<const char*, const char*> cases[] = {
      {"Console", "console_sink"}, {"Both", "1.34.7"}, {"File", "file_sink"}};
  for (const auto& [device, name] : cases) {
    Json::Value logger = base();
    logger["Device"] = device;
    setLogger(logger);
    ask(core::logger_action::kConfigure);
    EXPECT_EQ(spdlog::default_logger()->name(), name) << device;
  }
}

TEST_F(LoggerModuleTest, FileRotatesAtMaxFileSizeKeepingMaxArchives) {
  Json::Value logger = base();
  logger["Device"] = "Console";  // a Device change rebuilds the logger with the new file sink
  setLogger(logger);
  ask(core::logger_action::kConfigure);
  logger["Device"] = "File";
  logger["MaxFileSize"] = 2000;
  logger["MaxArchives"] = 2;
  logger["CtrlLogFileName"] = "rot.log";
  setLogger(logger);
  ask(core::logger_action::kConfigure);
  const std::string payload(100, 'x');
  for (int i = 0; i < 200; ++i) spdlog::info("{} {}", i, payload);
  spdlog::default_logger()->flush();
  EXPECT_TRUE(fs::exists(folder_ + "rot.log"));
  EXPECT_TRUE(fs::exists(folder_ + "rot.1.log"));
  EXPECT_TRUE(fs::exists(folder_ + "rot.2.log"));
  EXPECT_FALSE(fs::exists(folder_ + "rot.3.log"));
  EXPECT_LE(fs::file_size(folder_ + "rot.1.log"), 2000u);
}

// Sets the process's umask for the scope, as a shell or a script that runs the service does.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

mode_t permissionsOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

// Log lines name peers, addresses and the controller: the files are the owner's alone whatever
// the umask the service was started with, the files a rotation starts and a file an earlier
// run left readable included.
TEST(PrivateLogFileTest, FilesAreTheOwnersAloneUnderAnOpenUmask) {
  const UmaskScope umask022(022);
  testsupport::TempDir dir;
  std::ofstream(dir.file("left.log")) << "an earlier run's line\n";
  ASSERT_EQ(::chmod(dir.file("left.log").c_str(), 0644), 0);
  const auto fresh =
      core::LoggerModule::createPrivateRotatingSink(dir.file("logs/new.log"), 2000, 2);
  const auto left = core::LoggerModule::createPrivateRotatingSink(dir.file("left.log"), 2000, 2);
  spdlog::logger log("private", {fresh, left});
  const std::string payload(100, 'x');
  for (int i = 0; i < 100; ++i) log.info("{} {}", i, payload);
  log.flush();
  EXPECT_EQ(permissionsOf(dir.file("logs")), 0700u);
  for (const char* name :
       {"logs/new.log", "logs/new.1.log", "logs/new.2.log", "left.log", "left.1.log"}) {
    ASSERT_TRUE(fs::exists(dir.file(name))) << name;
    EXPECT_EQ(permissionsOf(dir.file(name)), 0600u) << name;
  }
}

// A line at information and above is written for a person: the file shows it without the
// source place of the call that wrote it; debug and trace lines keep it for the developer.
TEST(LogFileLineTest, OnlyDebugLinesCarryTheirSourcePlace) {
  testsupport::TempDir dir;
  const auto sink =
      core::LoggerModule::createPrivateRotatingSink(dir.file("orvane.log"), 100000, 1);
  spdlog::logger log("file_sink", sink);
  log.set_level(spdlog::level::trace);
  const struct {
    spdlog::level::level_enum level;
    const char* name;
    bool placed;
  } cases[] = {{spdlog::level::trace, "trace", true}, {spdlog::level::debug, "debug", true},
               {spdlog::level::info, "info", false},  {spdlog::level::warn, "warning", false},
               {spdlog::level::err, "error", false},  {spdlog::level::critical, "critical", false}};
  for (const auto& c : cases) {
    log.log(spdlog::source_loc{"/src/engine/links/dtls_wrapper.cpp", 668, "skiffendtls::Start"},
            c.level, "line at {}", c.name);
  }
  log.info("line without a place");
  log.flush();
  std::ifstream in(dir.file("orvane.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string& line = lines[i];
    const std::string head = std::string("[file_sink] [") + cases[i].name + "] ";
    EXPECT_NE(line.find(head), std::string::npos) << line;
    EXPECT_EQ(line.find("[dtls_wrapper.cpp:668] line at "),
              cases[i].placed ? line.find(head) + head.size() : std::string::npos)
        << line;
    EXPECT_EQ(
        line.substr(line.size() - std::string("line at ").size() - std::strlen(cases[i].name)),
        std::string("line at ") + cases[i].name)
        << line;
  }
  EXPECT_NE(lines.back().find("[info] line without a place"), std::string::npos) << lines.back();
}

TEST_F(LoggerModuleTest, FolderPathPrefixIsJoinedWithoutSeparator) {
  setenv("ORVANE_FOLDER_PATH", (dir_.path() + "/pre").c_str(), 1);
  Json::Value logger = base();
  logger["Directory"] = "fix/";
  EXPECT_EQ(core::LoggerModule::logFolder(logger), dir_.path() + "/prefix/");
}

TEST_F(LoggerModuleTest, NamedEventWithoutAutomaticUploadIsRefused) {
  Json::Value logger = base();
  logger["AutomaticLogsUpload"] = false;
  setLogger(logger);
  Json::Value params;
  params["name"] = "long_error_event";
  EXPECT_FALSE(ask(core::logger_action::kNamedEvent, params)["status"].asBool());
  for (const auto& r : server().records()) {
    EXPECT_FALSE(r["event"] == "request" && r["action"] == core::server_action::kRequestFileUpload)
        << r;
  }
}

TEST_F(LoggerModuleTest, NamedEventUploadsAnArchiveOfTheLogFolderAndDeletesIt) {
  spdlog::error("to be uploaded");
  Json::Value params;
  params["name"] = "long_error_event";
  EXPECT_TRUE(ask(core::logger_action::kNamedEvent, params)["status"].asBool());
  const Json::Value asked = server().waitFor([](const Json::Value& r) {
    return r["event"] == "request" && r["action"] == core::server_action::kRequestFileUpload;
  });
  EXPECT_EQ(asked["params"]["filename"].asString(), "long_error_event");
  // The stand-in Server answers 223 with status true; the Logger then asks for the upload.
  const Json::Value upload = server().waitFor([](const Json::Value& r) {
    return r["event"] == "request" && r["action"] == core::server_action::kUploadFile;
  });
  ASSERT_FALSE(upload.isNull()) << "no upload request";
  const std::string archive = upload["params"]["filePath"].asString();
  EXPECT_EQ(fs::path(archive).filename(), "logs.7z");
  // After the 217 answer the archive is deleted.
  EXPECT_TRUE(
      orvane::test::eventually([&] { return !fs::exists(archive); }, std::chrono::seconds(30)))
      << archive << " is still there";
}

TEST_F(LoggerModuleTest, FileUploadPushAsksForTheUploadAndOtherPushesAreIgnored) {
  Json::Value other;
  other["message"] = R"({"contextType":"devices","messageType":"Other"})";
  EXPECT_TRUE(ask(core::push_action::kPushMessage, other)["status"].asBool());
  Json::Value bad;
  bad["message"] = "not json";
  EXPECT_TRUE(ask(core::push_action::kPushMessage, bad)["status"].asBool());
  Json::Value push;
  push["message"] = R"({"contextType":"devices","messageType":"FileUploadMsg",)"
                    R"("url":"https://controller.example.test:8443/uploads/logs"})";
  EXPECT_TRUE(ask(core::push_action::kPushMessage, push)["status"].asBool());
  const Json::Value upload = server().waitFor([](const Json::Value& r) {
    return r["event"] == "request" && r["action"] == core::server_action::kUploadFile;
  });
  EXPECT_EQ(upload["params"]["url"].asString(),
            "https://controller.example.test:8443/uploads/logs");
  EXPECT_EQ(upload["params"]["messageType"].asString(), "FileUploadMsg");
  EXPECT_EQ(uploadRequests(), 1);
}

// Another device can post a FileUploadMsg to this device's topic through the controller: the
// logs go only over HTTPS to the controller's host or a host its configuration names, and
// refusals are logged once however many come.
TEST_F(LoggerModuleTest, FileUploadPushGoesOnlyToTheControllerOrAHostItsConfigurationNames) {
  Json::Value logger = base();
  logger["UploadHosts"].append("Logs.Example.Test");
  setLogger(logger);
  const struct {
    const char* url;
    bool uploaded;
  } cases[] = {
      {"https://controller.example.test/any/path?sig=1", true},
      {"https://CONTROLLER.example.test:9000/x", true},
      {"https://logs.example.test/bucket", true},
      {"https://attacker.example.test/x", false},
      {"https://controller.example.test.attacker.test/x", false},
      {"https://attacker.test@evil.test/x", false},
      {"https://[fd00::1]/x", false},
      {"http://controller.example.test/x", false},
      {"ftp://controller.example.test/x", false},
      {"controller.example.test/x", false},
      {"https://", false},
  };
  int expected = 0;
  orvane::test::LogCapture logs;
  for (const auto& c : cases) {
    Json::Value body(Json::objectValue);
    body["contextType"] = "devices";
    body["messageType"] = "FileUploadMsg";
    body["method"] = "PUT";
    body["url"] = c.url;
    Json::Value push;
    push["message"] = core::CoreUtils::styledJson(body);
    EXPECT_TRUE(ask(core::push_action::kPushMessage, push)["status"].asBool());
    if (c.uploaded) {
      ++expected;
      EXPECT_FALSE(server()
                       .waitFor([&](const Json::Value& r) {
                         return r["event"] == "request" &&
                                r["action"] == core::server_action::kUploadFile &&
                                r["params"]["url"].asString() == c.url;
                       })
                       .isNull())
          << c.url;
    }
    EXPECT_EQ(uploadRequests(), expected) << c.url;
  }
  // A push without an address is refused the same way.
  Json::Value none;
  none["message"] = R"({"contextType":"devices","messageType":"FileUploadMsg"})";
  EXPECT_TRUE(ask(core::push_action::kPushMessage, none)["status"].asBool());
  EXPECT_EQ(uploadRequests(), expected);
  EXPECT_EQ(logs.count("log upload refused"), 1u);
}

// Every upload packs the logs into the same archive: a second push while an upload is sent
// waits for its answer, so the archive being sent is neither packed over nor deleted under it.
TEST_F(LoggerModuleTest, AnUploadAskedForWhileOneIsSentFollowsIt) {
  // The archive is made in the working folder, which the other tests' processes share: this
  // test watches one of its own.
  struct InFolder {
    explicit InFolder(const std::string& folder) : before(fs::current_path()) {
      fs::current_path(folder);
    }
    ~InFolder() { fs::current_path(before); }
    fs::path before;
  } inFolder(dir_.path());
  server().holdAnswers(core::server_action::kUploadFile);
  const auto uploadPush = [&](const std::string& path) {
    Json::Value push;
    push["message"] = R"({"contextType":"devices","messageType":"FileUploadMsg",)"
                      R"("url":"https://controller.example.test:8443/)" +
                      path + R"("})";
    EXPECT_TRUE(ask(core::push_action::kPushMessage, push)["status"].asBool());
  };
  uploadPush("first");
  const Json::Value first = server().waitFor([](const Json::Value& r) {
    return r["event"] == "request" && r["action"] == core::server_action::kUploadFile;
  });
  ASSERT_FALSE(first.isNull()) << "no upload request";
  const std::string archive = first["params"]["filePath"].asString();
  ASSERT_TRUE(fs::exists(archive)) << archive;
  const auto packedAt = fs::last_write_time(archive);
  uploadPush("second");
  uploadPush("third");
  // The push is handled (its answer came): no second upload while the first is unanswered,
  // and its archive is untouched.
  EXPECT_EQ(uploadRequests(), 1);
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_EQ(fs::last_write_time(archive), packedAt);
  // Once the first is answered, the last one asked for follows it, with an archive of its own.
  server().releaseHeld();
  const Json::Value next = server().waitFor([](const Json::Value& r) {
    return r["event"] == "request" && r["action"] == core::server_action::kUploadFile &&
           r["params"]["url"].asString().find("/third") != std::string::npos;
  });
  ASSERT_FALSE(next.isNull()) << "the upload asked for meanwhile did not follow";
  EXPECT_EQ(uploadRequests(), 2);
  server().releaseHeld();
  EXPECT_TRUE(
      orvane::test::eventually([&] { return !fs::exists(archive); }, std::chrono::seconds(30)));
}

// Pushes asking for log uploads may come many a second (another device can post them through
// the controller): the logs are packed and sent once, and the last one asked for meanwhile
// follows once the pause since that upload has passed, however fast the uploads are answered.
TEST_F(LoggerModuleTest, AFloodOfUploadPushesPacksTheLogsOncePerPause) {
  struct InFolder {
    explicit InFolder(const std::string& folder) : before(fs::current_path()) {
      fs::current_path(folder);
    }
    ~InFolder() { fs::current_path(before); }
    fs::path before;
  } inFolder(dir_.path());
  constexpr int kPauseSeconds = 3;
  Json::Value logger = base();
  logger["UploadPauseSeconds"] = kPauseSeconds;
  setLogger(logger);
  const auto started = std::chrono::steady_clock::now();
  constexpr int kPushes = 40;
  for (int i = 0; i < kPushes; ++i) {
    Json::Value push;
    push["message"] = R"({"contextType":"devices","messageType":"FileUploadMsg",)"
                      R"("url":"https://controller.example.test:8443/n)" +
                      std::to_string(i) + R"("})";
    EXPECT_TRUE(ask(core::push_action::kPushMessage, push)["status"].asBool());
  }
  // The stand-in Server answers every upload at once: only the pause holds the next one back.
  const auto pauses = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            started)
               .count() /
           kPauseSeconds;
  };
  EXPECT_LE(uploadRequests(), 1 + pauses()) << "uploads for " << kPushes << " pushes";
  const Json::Value last = server().waitFor([](const Json::Value& r) {
    return r["event"] == "request" && r["action"] == core::server_action::kUploadFile &&
           r["params"]["url"].asString().find("/n39") != std::string::npos;
  });
  ASSERT_FALSE(last.isNull()) << "the last upload asked for did not follow";
  // Nothing waits after it: a request the Logger answers later finds no further upload.
  ask(core::logger_action::kAcknowledge);
  const int uploads = uploadRequests();
  EXPECT_GE(uploads, 2);
  EXPECT_LE(uploads, 2 + pauses());
}

TEST(LogArchiveTest, WithoutArchiverPackingFails) {
  core::LoggerModule::setArchiver(nullptr);
  testsupport::TempDir dir;
  EXPECT_EQ(core::LoggerModule::compressLogs(dir.file("logs"), dir.path()), "");
}

TEST_F(LoggerModuleTest, FailedArchiveIsReportedAndNothingUploaded) {
  auto core = kernel_->startModule(
      [](core::CfxHandle* h) { return std::make_unique<RecordingModule>(h, ModuleType::Core); });
  core::LoggerModule::setArchiver(
      [](const std::string&, const std::string&) { throw std::runtime_error("disk full"); });
  Json::Value push;
  push["message"] = R"({"contextType":"devices","messageType":"FileUploadMsg",)"
                    R"("url":"https://controller.example.test/uploads/logs"})";
  EXPECT_TRUE(ask(core::push_action::kPushMessage, push)["status"].asBool());
  auto& recorder = *static_cast<RecordingModule*>(core->getModule());
  const Json::Value event = recorder.waitFor([](const Json::Value& r) {
    return r["event"] == "request" && r["action"] == core::core_action::kErrorEvent;
  });
  EXPECT_NE(core::CoreUtils::styledJson(event).find("failed to compress logs"), std::string::npos)
      << event;
  for (const auto& r : server().records()) {
    EXPECT_FALSE(r["event"] == "request" && r["action"] == core::server_action::kUploadFile) << r;
  }
}

TEST_F(LoggerModuleTest, UnsupportedActionIsRefused) { EXPECT_FALSE(ask(42)["status"].asBool()); }

TEST(LogArchiveTest, ArchiveHoldsEveryLogFileAndFailureIsReported) {
  const UmaskScope umask022(022);
  core::LoggerModule::setArchiver(&core::LogArchive::create);
  testsupport::TempDir dir;
  fs::create_directories(dir.file("logs/sub"));
  std::ofstream(dir.file("logs/orvane.log")) << "one";
  std::ofstream(dir.file("logs/orvane.1.log")) << "two";
  std::ofstream(dir.file("logs/sub/watchdog.log")) << "three";
  const std::string cwd = fs::current_path();
  fs::current_path(dir.path());
  const std::string archive = core::LoggerModule::compressLogs("logs", dir.file("logs/"));
  const std::string missing = core::LoggerModule::compressLogs("other", dir.file("nothing/"));
  fs::current_path(cwd);
  ASSERT_FALSE(archive.empty());
  // The archive holds the logs: it is as private as they are, whatever the umask.
  EXPECT_EQ(permissionsOf(dir.file(archive)), 0600u);
  EXPECT_EQ(
      archiveEntries(dir.file(archive)),
      (std::set<std::string>{"logs/orvane.log", "logs/orvane.1.log", "logs/sub/watchdog.log"}));
  EXPECT_EQ(missing, "");
  EXPECT_FALSE(fs::exists(dir.file("other.7z")));
}

}  // namespace
