// A state file that cannot be written: one warning naming the file and the system's reason,
// again only when the reason changes, per file, and an information line once it is written
// again; through the state-file writer every owner uses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime/json_utils.h"
#include "runtime/state_file_writes.h"
#include "support/child_process.h"
#include "support/runtime/test_modules.h"

namespace state_file_writes {
namespace {

using core::StateFileWrites;
using orvane::test::LogCapture;

class StateFileWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVANE_FINGERPRINT", "state-file-writes-test-device", 1);
    setenv("ORVANE_FOLDER_PATH", (dir_.path() + "/").c_str(), 1);
    StateFileWrites::clear();
  }
  void TearDown() override {
    unsetenv("ORVANE_FOLDER_PATH");
    StateFileWrites::clear();
  }

  testsupport::TempDir dir_;
};

TEST_F(StateFileWritesTest, AFileThatCannotBeWrittenIsOneWarningWithItsReasonUntilItIsWritten) {
  LogCapture log;
  Json::Value value;
  value["peers"].append("a");
  const std::string path = dir_.file("missing/lru_connections.json");
  // The folder is not there: every write fails the same way.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(core::JsonUtils::jsonToDisk("missing/lru_connections.json", value));
  }
  EXPECT_EQ(log.countAtOrAbove(spdlog::level::warn,
                               path + " cannot be written: No such file or directory"),
            1u);
  EXPECT_EQ(StateFileWrites::failing(), 1u);

  // Another file failing is its own warning; a file that never failed says nothing.
  EXPECT_FALSE(core::JsonUtils::jsonToDisk("missing/config.json", value));
  EXPECT_TRUE(core::JsonUtils::jsonToDisk("server.json", value));
  EXPECT_EQ(log.countAtOrAbove(spdlog::level::warn, dir_.file("missing/config.json")), 1u);
  EXPECT_FALSE(log.contains(dir_.file("server.json")));

  ASSERT_EQ(::mkdir(dir_.file("missing").c_str(), 0700), 0);
  EXPECT_TRUE(core::JsonUtils::jsonToDisk("missing/lru_connections.json", value));
  EXPECT_TRUE(core::JsonUtils::jsonToDisk("missing/lru_connections.json", value));
  EXPECT_EQ(log.count("The state file " + path + " can be written again"), 1u);
  EXPECT_EQ(StateFileWrites::failing(), 1u);  // config.json was not written since
  Json::Value read;
  EXPECT_TRUE(core::JsonUtils::jsonFromDisk("missing/lru_connections.json", read));
  EXPECT_EQ(read, value);
}

TEST_F(StateFileWritesTest, AChangedReasonIsSaidAgain) {
  LogCapture log;
  const std::string path = dir_.file("config.json");
  StateFileWrites::note(path, ENOSPC);
  StateFileWrites::note(path, ENOSPC);
  StateFileWrites::note(path, EROFS);
  StateFileWrites::note(path, EROFS);
  EXPECT_EQ(log.countAtOrAbove(spdlog::level::warn, path + " cannot be written"), 2u);
  EXPECT_EQ(log.count("No space left on device"), 1u);
  EXPECT_EQ(log.count("Read-only file system"), 1u);
}

}  // namespace
}  // namespace state_file_writes
