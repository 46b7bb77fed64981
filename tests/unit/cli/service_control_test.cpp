// Ending the service's process for the restart command: by its pid and name only, with
// SIGKILL after a bound; and restarting the systemd unit through systemctl's argument vector.
#include "cli/os/service_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scoped_env.h"

namespace {

using troubleshooting::ServiceControl;

// The stream is closed before the chmod because a script still open for writing cannot be
// executed. The explicit chmod gives the mode whatever the umask. A failed ASSERT leaves only this
// helper, so the calling test goes on.
void writeProcFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream out(path);
  out << text;
  out.close();
  ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

// A process whose /proc/<pid>/comm reads name: the program started through a link of that
// name.
std::unique_ptr<testsupport::ChildProcess> startAs(const testsupport::TempDir& dir,
                                                   const std::string& name,
                                                   const std::string& program,
                                                   std::vector<std::string> args) {
  // The kernel takes comm from the last part of the executed path, here the link's name and not
  // its target's, and keeps at most 15 characters. A name can be used once per directory, as
  // create_symlink throws when the link exists.
  const std::string link = dir.file(name);
  std::filesystem::create_symlink(program, link);
  args.insert(args.begin(), link);
  return std::make_unique<testsupport::ChildProcess>(args);
}

ServiceControl::Settings shortTimeouts() {
  ServiceControl::Settings settings;
  // Short, since the test with the ignored SIGTERM has to sit through this wait; the other bound
  // is generous so that a loaded machine does not fail the test.
  settings.stopTimeout = std::chrono::milliseconds(500);
  settings.killTimeout = std::chrono::seconds(30);
  return settings;
}

// Waits until the file exists: the process writes it once its signal handling is set up.
void waitForFile(const std::string& path) {
  // A timeout here is recorded as a failure but returns only from this function, not from the test
  // that called it.
  ASSERT_TRUE(orvane::test::eventually([&] { return std::filesystem::exists(path); },
                                       std::chrono::seconds(30), orvane::test::kSlowPoll))
      << path << " did not appear";
}

TEST(ServiceControlTest, StopsTheServiceWithSigterm) {
  testsupport::TempDir dir;
  auto service = startAs(dir, "orvane-service", "/bin/sleep", {"300"});
  std::string error;
  EXPECT_EQ(ServiceControl::StopResult::Stopped,
            ServiceControl(shortTimeouts()).stopProcess(service->pid(), error))
      << error;
  // The wait status tells death by signal from an ordinary exit, so it confirms which signal ended
  // the process independently of the result stopProcess gave.
  const int status = service->wait(std::chrono::seconds(30));
  ASSERT_NE(-1, status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(ServiceControlTest, KillsAServiceThatIgnoresSigterm) {
  testsupport::TempDir dir;
  const std::string ready = dir.file("ready");
  // The ready file is created after the trap, so a SIGTERM sent once it exists is surely ignored.
  // The endless loop keeps the shell itself running under the link's name; a shell may replace
  // itself with a single last command, which would change comm.
  auto service = startAs(dir, "orvane-service", "/bin/sh",
                         {"-c", "trap '' TERM; : > " + ready + "; while :; do sleep 1; done"});
  waitForFile(ready);
  std::string error;
  EXPECT_EQ(ServiceControl::StopResult::Killed,
            ServiceControl(shortTimeouts()).stopProcess(service->pid(), error))
      << error;
  const int status = service->wait(std::chrono::seconds(30));
  ASSERT_NE(-1, status);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ServiceControlTest, LeavesAProcessOfAnotherNameAlone) {
  testsupport::TempDir dir;
  // One character longer than the service's name and, at 15 characters, still held whole by comm,
  // so a comparison of the beginning alone would be caught.
  auto other = startAs(dir, "orvane-servicex", "/bin/sleep", {"300"});
  std::string error;
  EXPECT_EQ(ServiceControl::StopResult::NotTheService,
            ServiceControl(shortTimeouts()).stopProcess(other->pid(), error));
  EXPECT_EQ("process " + std::to_string(other->pid()) + " is not orvane-service", error);
  EXPECT_TRUE(other->running());
}

TEST(ServiceControlTest, AProcessThatIsGoneIsReported) {
  testsupport::TempDir dir;
  auto gone = startAs(dir, "orvane-service", "/bin/true", {});
  const pid_t pid = gone->pid();
  // The wait reaps the child; until then a finished process stays as a zombie and its pid still
  // exists.
  ASSERT_NE(-1, gone->wait(std::chrono::seconds(30)));
  std::string error;
  EXPECT_EQ(ServiceControl::StopResult::Failed,
            ServiceControl(shortTimeouts()).stopProcess(pid, error));
  EXPECT_NE(std::string::npos, error.find("cannot open process")) << error;
}

TEST(ServiceControlTest, RecognisesTheServiceUnitsControlGroup) {
  testsupport::TempDir proc;
  ServiceControl::Settings settings;
  // With the root in a temporary directory the pids are mere directory names and need no running
  // process.
  settings.procRoot = proc.path();
  struct Case {
    const char* cgroup;
    bool underSystemd;
  } cases[] = {
      {"0::/system.slice/orvane-service.service\n", true},
      {"12:pids:/system.slice/orvane-service.service\n0::/system.slice/orvane-service.service\n",
       true},
      {"0::/user.slice/user-0.slice/session-3.scope\n", false},
      {"0::/system.slice/not-orvane-service.service\n", false},
  };
  int pid = 100;
  // The cases get directories 100 to 103, so 99 below has none. The last case ends in the unit's
  // full name, which a plain suffix match would accept.
  for (const Case& c : cases) {
    std::filesystem::create_directory(proc.file(std::to_string(pid)));
    writeProcFile(proc.file(std::to_string(pid) + "/cgroup"), c.cgroup);
    EXPECT_EQ(c.underSystemd, ServiceControl(settings).runsUnderSystemd(pid)) << c.cgroup;
    ++pid;
  }
  EXPECT_FALSE(ServiceControl(settings).runsUnderSystemd(99)) << "no such process";
}

TEST(ServiceControlTest, RestartsTheUnitThroughSystemctlsArguments) {
  testsupport::TempDir dir;
  ServiceControl::Settings settings;
  settings.systemctl = dir.file("systemctl");
  writeProcFile(settings.systemctl,
                "#!/bin/sh\nprintf '%s|' \"$@\" > " + dir.file("args") + "\nexit $EXIT_CODE\n",
                0755);

  std::string error;
  testsupport::ScopedEnv exitCode("EXIT_CODE", "0");
  EXPECT_TRUE(ServiceControl(settings).restartUnit(error)) << error;
  std::ifstream args(dir.file("args"));
  std::string recorded;
  std::getline(args, recorded);
  EXPECT_EQ("restart|orvane-service.service|", recorded);

  // The script still starts and records its arguments; only its exit status changes, and a
  // non-zero one must make both calls return false.
  exitCode.set("5");
  EXPECT_FALSE(ServiceControl(settings).restartUnit(error));
  EXPECT_EQ(settings.systemctl + " restart orvane-service.service exited with 5", error);
  EXPECT_FALSE(ServiceControl(settings).unitActive(error));

  // Nothing exists at this path, so the failure is in starting the program and has to read
  // differently from a non-zero exit.
  settings.systemctl = dir.file("missing");
  EXPECT_FALSE(ServiceControl(settings).restartUnit(error));
  EXPECT_NE(std::string::npos, error.find("cannot run")) << error;
}

}  // namespace
