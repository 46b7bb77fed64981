/*
 * Restarts the service through systemctl, or ends a single process with signals. The caller picks
 * the way with runsUnderSystemd() when it has a process id, or unitActive() when it has none. The
 * systemd calls share runSystemctl(), which starts a child process and waits for it. stopProcess()
 * instead opens a pidfd, checks the process name, and then sends SIGTERM and, if needed, SIGKILL
 * through that same descriptor.
 */
#include "cli/os/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace troubleshooting {

namespace {

// A pidfd that is closed when it goes out of scope.
class PidFd {
 public:
  explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is ruled out because two owners would close the same descriptor twice.
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool sendSignal(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Waits until the process behind the pidfd has ended, at most timeout.
bool waitForExit(int pidfd, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when its process ends, which also works for a process that is not a
  // child of this one. The remaining time is computed anew in each round, so a poll interrupted by
  // a signal does not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string errorText(int error) {
  char buffer[256];
  // This is the GNU strerror_r, which returns the text and may leave the buffer unused, so the
  // returned pointer counts and not the buffer.
  return ::strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace

ServiceControl::ServiceControl(Settings settings) : settings_(std::move(settings)) {}

bool ServiceControl::runsUnderSystemd(pid_t pid) const {
  std::ifstream in(settings_.procRoot + "/" + std::to_string(pid) + "/cgroup");
  std::string line;
  // The leading slash makes the whole last path element match: a line ending in
  // "/system.slice/orvane-service.service" fits, one ending in "/my-orvane-service.service" does
  // not. A file that cannot be opened yields no lines and so false.
  const std::string suffix = "/" + settings_.unit;
  while (std::getline(in, line)) {
    if (line.size() >= suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

bool ServiceControl::unitActive(std::string& error) const {
  // An inactive unit gives false with error left untouched; error is filled only when systemctl
  // could not be run to its end.
  return runSystemctl({"is-active", "--quiet", settings_.unit}, error) == 0;
}

bool ServiceControl::restartUnit(std::string& error) const {
  const int code = runSystemctl({"restart", settings_.unit}, error);
  if (code == 0) return true;
  // With -1 runSystemctl() has already put the cause in error, so only a real exit code gets a
  // message here.
  if (code > 0)
    error =
        settings_.systemctl + " restart " + settings_.unit + " exited with " + std::to_string(code);
  return false;
}

int ServiceControl::runSystemctl(const std::vector<std::string>& arguments,
                                 std::string& error) const {
  std::vector<std::string> argv{settings_.systemctl};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  // The pointers refer to the strings in argv, so argv must not change between here and the spawn.
  // The list has to end with a null pointer.
  for (auto& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // systemctl's own output would mix with the tool's: it goes nowhere, its exit code speaks.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    error = "cannot run " + settings_.systemctl + ": " + errorText(rc);
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      error = "cannot wait for " + settings_.systemctl + ": " + errorText(errno);
      return -1;
    }
  }
  if (!WIFEXITED(status)) {
    error = settings_.systemctl + " ended by a signal";
    return -1;
  }
  return WEXITSTATUS(status);
}

ServiceControl::StopResult ServiceControl::stopProcess(pid_t pid, std::string& error) const {
  // Refuses 0, negative ids and 1, the init process, before anything is opened.
  if (pid <= 1) {
    error = "no usable process id " + std::to_string(pid);
    return StopResult::Failed;
  }
  PidFd pidfd(pid);
  if (pidfd.get() < 0) {
    error = "cannot open process " + std::to_string(pid) + ": " + errorText(errno);
    return StopResult::Failed;
  }
  // Read the name after the pidfd is held: it then names the process the signals reach.
  std::ifstream commFile(settings_.procRoot + "/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(commFile, name);
  if (name != settings_.processName) {
    error = "process " + std::to_string(pid) + " is not " + settings_.processName;
    return StopResult::NotTheService;
  }
  if (!sendSignal(pidfd.get(), SIGTERM)) {
    error = "cannot signal process " + std::to_string(pid) + ": " + errorText(errno);
    return StopResult::Failed;
  }
  if (waitForExit(pidfd.get(), settings_.stopTimeout)) return StopResult::Stopped;
  // ESRCH means the process ended between the timeout and this signal. That is no failure: the
  // wait below then confirms the end.
  if (!sendSignal(pidfd.get(), SIGKILL) && errno != ESRCH) {
    error = "cannot kill process " + std::to_string(pid) + ": " + errorText(errno);
    return StopResult::Failed;
  }
  if (waitForExit(pidfd.get(), settings_.killTimeout)) return StopResult::Killed;
  error = "process " + std::to_string(pid) + " did not end after SIGKILL";
  return StopResult::Failed;
}

}  // namespace troubleshooting
