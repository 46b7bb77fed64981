// The lock that keeps one service per state folder: held by one process, seen as held with the
// holder's id by any other (a child of the holder included, as the watchdog copy is), free
// again once the holder lets go, and never taken through a symbolic link.
#include "service/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/child_process.h"

namespace {

using core::InstanceLock;

// Runs fn in a child process; its exit code.
int inChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InstanceLockTest, AnotherProcessSeesItHeldByTheHolderUntilItIsLetGo) {
  testsupport::TempDir dir;
  const std::string path = dir.file("service.lock");
  auto held = InstanceLock::take(path, false);
  ASSERT_EQ(held.outcome(), InstanceLock::Outcome::Taken) << held.error();
  EXPECT_EQ(readText(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // 0: held by this process, as the kernel says; 1: taken; 2: anything else.
  const pid_t holder = ::getpid();
  const auto second = [&] {
    const InstanceLock lock = InstanceLock::take(path, false);
    if (lock.outcome() == InstanceLock::Outcome::Held) return lock.holderPid() == holder ? 0 : 2;
    return lock.outcome() == InstanceLock::Outcome::Taken ? 1 : 2;
  };
  EXPECT_EQ(inChild(second), 0);
  // The file the holder wrote stays as it was.
  EXPECT_EQ(readText(path), std::to_string(::getpid()) + "\n");

  held = InstanceLock();
  EXPECT_EQ(inChild(second), 1);
  // A process that ended, however it ended, holds nothing.
  EXPECT_EQ(inChild([&] {
              const InstanceLock lock = InstanceLock::take(path, false);
              ::kill(::getpid(), SIGKILL);
              return 2;
            }),
            -1);
  EXPECT_EQ(InstanceLock::take(path, false).outcome(), InstanceLock::Outcome::Taken);
}

TEST(InstanceLockTest, AFileThatCannotBeOpenedIsAFailureWithItsReason) {
  testsupport::TempDir dir;
  const InstanceLock missing = InstanceLock::take(dir.file("gone/service.lock"), false);
  EXPECT_EQ(missing.outcome(), InstanceLock::Outcome::Failed);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A symbolic link in its place is not followed: the lock is never another file.
  std::ofstream(dir.file("elsewhere")) << "kept\n";
  std::filesystem::create_symlink(dir.file("elsewhere"), dir.file("service.lock"));
  const InstanceLock linked = InstanceLock::take(dir.file("service.lock"), true);
  EXPECT_EQ(linked.outcome(), InstanceLock::Outcome::Failed);
  EXPECT_EQ(readText(dir.file("elsewhere")), "kept\n");
}

}  // namespace
