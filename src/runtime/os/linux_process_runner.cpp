/*
 * Starts a program with posix_spawn, reads its standard output through a pipe and waits for it to
 * end. run builds the argument and environment arrays, spawns, and reads until the output ends or
 * the deadline passes; reap then collects the exit status, so a started child does not stay behind
 * as a zombie. One deadline covers both phases, and the timedOut flag passes from the reading loop
 * to reap so that the child is killed only once.
 */
#include "runtime/os/linux_process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace core::os {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor; copying is deleted because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marks it closed, so the destructor does not close a number that may meanwhile belong to
    // another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

// For log messages only: arguments are joined without quoting, so the text does not show where one
// containing spaces ends.
std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// The service's environment with the given entries added or replaced.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    // The name keeps its equals sign, so only whole names match: an extra LANG=C replaces LANG=de
    // but leaves LANGUAGE=de alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The result points into the strings' own buffers, so texts must stay alive and unchanged while it
// is used. posix_spawn finds the end of the array by the null pointer.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

// Waits for pid; kills it once the deadline (when there is one) has passed.
int reap(pid_t pid, bool hasDeadline, Clock::time_point deadline, bool& timedOut) {
  int status = 0;
  for (;;) {
    // Without a deadline this blocks until the child ends; with one it only asks, and the loop
    // sleeps 5 ms between questions.
    const pid_t done = ::waitpid(pid, &status, hasDeadline ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (hasDeadline && done == 0) {
      // Reached when the program closed its output but runs on. After the kill the loop goes on
      // until waitpid has collected the child.
      if (Clock::now() >= deadline && !timedOut) {
        timedOut = true;
        ::kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // An exit with code 3 gives 3; a death by signal, the kill above included, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ExecResult LinuxProcessRunner::run(const std::vector<std::string>& argv,
                                   const ExecOptions& options) {
  ExecResult result;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    spdlog::warn("failed to execute: {} (needs an absolute program path)", joined(argv));
    return result;
  }
  // Both ends close on exec, so the program keeps only the copy that dup2 makes as its standard
  // output.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    spdlog::warn("failed to execute: {} ({})", joined(argv), std::strerror(errno));
    return result;
  }
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  // The service blocks signals it handles on a thread of its own; the program must not
  // inherit that, nor ignored signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Copies, because posix_spawn wants pointers to non-const characters; they must outlive the
  // call.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(options.environment);
  std::vector<char*> argPointers = pointers(args), envPointers = pointers(env);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to go: while it is open, the reading loop would never see the end
  // of the output.
  writeEnd.reset();
  // posix_spawn returns its error instead of setting errno. Started stays false, which tells this
  // case from a program that ran and failed.
  if (rc != 0) {
    spdlog::warn("failed to execute: {} ({})", joined(argv), std::strerror(rc));
    return result;
  }
  result.started = true;

  const bool hasDeadline = options.timeout.count() > 0;
  const auto deadline = Clock::now() + options.timeout;
  char buffer[4096];
  for (;;) {
    int waitMs = -1;
    if (hasDeadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast cuts off fractions, so with 0.7 ms left the time already counts as over. Output
      // read so far stays in the result.
      if (left.count() <= 0) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        break;
      }
      waitMs = static_cast<int>(left.count());
    }
    pollfd pfd{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // time-out: the deadline check above ends the loop
    // A closed pipe also makes poll return; read then gives 0, which ends the loop.
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    result.output.append(buffer, static_cast<size_t>(n));
  }
  result.exitCode = reap(pid, hasDeadline, deadline, result.timedOut);
  if (result.timedOut) {
    spdlog::warn("execution timed out after {} ms: {}", options.timeout.count(), joined(argv));
  }
  return result;
}

}  // namespace core::os
