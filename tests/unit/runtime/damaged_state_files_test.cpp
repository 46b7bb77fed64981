// State files that cannot be read: set aside (never deleted) with one error line that says
// which file, why and what was done, a line that reaches the log file even when it was written
// before the file was open, and the configuration's last good copy.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/state_file_recovery.h"
#include "support/runtime/test_modules.h"

namespace {

namespace fs = std::filesystem;
using core::Configuration;
using core::CoreUtils;
using core::StateFileRecovery;
using orvane::test::LogCapture;
using orvane::test::TempWorkDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The files beside `name` in the working folder that were set aside from it.
std::vector<std::string> setAside(const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(".")) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(name + StateFileRecovery::kSuffix, 0) == 0) found.push_back(file);
  }
  return found;
}

// The two ways a file is met damaged: cut in half, or overwritten with random bytes.
std::vector<std::pair<const char*, std::string>> damagedForms(const std::string& good) {
  std::mt19937 random(7);
  std::string noise(good.size(), '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xff);
  return {{"cut in half", good.substr(0, good.size() / 2)}, {"random bytes", noise}};
}

class DamagedStateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { StateFileRecovery::resetForTests(); }
  void TearDown() override { StateFileRecovery::resetForTests(); }
  TempWorkDir dir;
  LogCapture logs;
};

TEST_F(DamagedStateFilesTest, DamagedFileIsSetAsideWithOneLineSayingWhatWasDone) {
  Json::Value value;
  value["queue"].append("event");
  ASSERT_TRUE(CoreUtils::jsonToDisk("queue.json", value));
  const std::string good = readFile("queue.json");
  for (const auto& [what, bytes] : damagedForms(good)) {
    SCOPED_TRACE(what);
    const auto before = setAside("queue.json");
    writeFile("queue.json", bytes);
    Json::Value read;
    EXPECT_FALSE(CoreUtils::jsonFromDisk("queue.json", read, "the queue starts empty"));
    EXPECT_FALSE(fs::exists("queue.json")) << "moved, so the next write starts afresh";
    std::vector<std::string> aside;
    for (const auto& name : setAside("queue.json")) {
      if (std::find(before.begin(), before.end(), name) == before.end()) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), bytes) << "nothing of the damaged file is lost";
    EXPECT_EQ(logs.count("set aside as " + aside[0] + "; the queue starts empty"), 1u)
        << "one line says which file, why and what was done";
  }
  // Set aside twice in the same second: the first copy is kept, the second gets its own name.
  writeFile("twice.json", "x");
  writeFile("twice2.json", "y");
  const std::string first = StateFileRecovery::setAside("twice.json");
  fs::rename("twice2.json", "twice.json");
  const std::string second = StateFileRecovery::setAside("twice.json");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(readFile(first), "x");
  EXPECT_EQ(readFile(second), "y");
}

TEST_F(DamagedStateFilesTest, LinesWrittenBeforeTheLogFileOpensReachIt) {
  StateFileRecovery::report("State file config.json cannot be read (early)");
  std::ostringstream file;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(file);
  StateFileRecovery::logFileOpened(sink);
  EXPECT_NE(file.str().find("State file config.json cannot be read (early)"), std::string::npos)
      << file.str();
  EXPECT_NE(file.str().find("error"), std::string::npos) << "at error level: " << file.str();
  // Once the file is open, lines go through the default logger alone, never twice.
  StateFileRecovery::report("later line");
  EXPECT_EQ(file.str().find("later line"), std::string::npos);
  EXPECT_TRUE(logs.contains("later line"));
}

class DamagedConfigurationTest : public DamagedStateFilesTest {
 protected:
  Json::Value saved() {
    Json::Value config;
    config["Core"]["Version"] = core::config::kClientVersion;
    config["ServerConnection"]["ServerAddress"] = "https://controller.example.test";
    config["ServerConnection"]["ServerEventAddress"] = "https://controller.example.test";
    config["Logger"]["LogLevel"] = "DEBUG";
    return config;
  }
  static std::string address(const Configuration& c) {
    return (*c.snapshot())["ServerConnection"]["ServerAddress"].asString();
  }
};

TEST_F(DamagedConfigurationTest, DamagedFileIsReplacedByTheLastGoodCopy) {
  ASSERT_TRUE(CoreUtils::jsonToDisk(Configuration::kFileName, saved()));
  { Configuration firstStart; }  // a start that read the file keeps it as the last good copy
  ASSERT_TRUE(fs::exists(Configuration::kLastGoodFileName));
  const std::string good = readFile(Configuration::kFileName);
  for (const auto& [what, bytes] : damagedForms(good)) {
    SCOPED_TRACE(what);
    writeFile(Configuration::kFileName, bytes);
    Configuration configuration;
    EXPECT_EQ(address(configuration), "https://controller.example.test");
    EXPECT_EQ((*configuration.snapshot())["Logger"]["LogLevel"], "DEBUG");
    Json::Value repaired;
    ASSERT_TRUE(CoreUtils::jsonFromDisk(Configuration::kFileName, repaired))
        << "config.json is written again from the copy";
    EXPECT_EQ(repaired["ServerConnection"]["ServerAddress"], "https://controller.example.test");
    EXPECT_TRUE(logs.contains("the last good configuration (config.last-good.json) is used"));
  }
  EXPECT_EQ(setAside(Configuration::kFileName).size(), 2u);
}

TEST_F(DamagedConfigurationTest, WithoutALastGoodCopyNoDefaultControllerIsUsed) {
  ASSERT_TRUE(CoreUtils::jsonToDisk(Configuration::kFileName, saved()));
  const std::string good = readFile(Configuration::kFileName);
  for (const auto& [what, bytes] : damagedForms(good)) {
    SCOPED_TRACE(what);
    fs::remove(Configuration::kLastGoodFileName);
    writeFile(Configuration::kFileName, bytes);
    Configuration configuration;
    EXPECT_EQ(address(configuration), "") << "never the built-in default controller";
    EXPECT_EQ((*configuration.snapshot())["ServerConnection"]["ServerEventAddress"], "");
    EXPECT_TRUE(logs.contains("there is no last good configuration"));
    // A controller given on the command line is used.
    Json::Value overrides;
    overrides["ServerConnection"]["ServerAddress"] = "https://given.example.test";
    configuration.setOverrides(overrides);
    EXPECT_EQ(address(configuration), "https://given.example.test");
  }
  // A fresh installation (no file at all) still starts from the defaults.
  fs::remove(Configuration::kFileName);
  Configuration fresh;
  EXPECT_EQ(address(fresh), "https://api.orvane.io");
}

TEST_F(DamagedConfigurationTest, UpdateKeepsTheLastGoodCopyCurrent) {
  Configuration configuration;
  Json::Value update;
  update["ServerConnection"]["ServerAddress"] = "https://from-metadata.example.test";
  configuration.update(update);
  Json::Value copy;
  ASSERT_TRUE(CoreUtils::jsonFromDisk(Configuration::kLastGoodFileName, copy));
  EXPECT_EQ(copy["ServerConnection"]["ServerAddress"], "https://from-metadata.example.test");
}

}  // namespace
