// The fatal-signal handler: a crashing process leaves the signal and a backtrace in the
// crashes folder and still ends by its signal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

TEST(CrashReporter, WritesSignalAndBacktraceAndEndsByTheSignal) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("crashes");
  testsupport::ChildProcess crasher({std::string(ORVANE_BINARY_DIR) + "/bin/crash_helper", folder});
  const int status = crasher.wait(std::chrono::seconds(30));
  // Stops here if the helper exited normally, since WTERMSIG has a meaning only after a signal.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(folder)) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u);
  // The single report is recognised by its prefix, as the rest of its name is left open.
  EXPECT_EQ(reports[0].filename().string().rfind("crash-", 0), 0u);
  std::ifstream in(reports[0]);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // SIGSEGV is number 11 on Linux; the process id after "pid " differs on each run.
  EXPECT_EQ(text.rfind("signal 11 (SIGSEGV)\npid ", 0), 0u) << text;
  const auto trace = text.find("backtrace:\n");
  ASSERT_NE(trace, std::string::npos) << text;
  // The heading takes 11 characters, so at least 10 more must follow it.
  EXPECT_GT(text.size(), trace + 20) << "no frames: " << text;
  // The folder must be open to its owner alone, mode 0700.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
