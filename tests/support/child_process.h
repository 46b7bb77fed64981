// A test helper process (mosquitto, coturn, the test controller, ...) that is always
// ended and reaped when its owner goes out of scope.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> env;  // extra "NAME=value" entries added to the environment
    std::string logFile;           // stdout and stderr go here; empty: /dev/null
    std::string workDir;           // empty: the test's working directory
  };
  // For programs whose streams are checked apart.
  struct Streams {
    std::string errFile;    // when set, stderr goes here instead of logFile
    std::string inputFile;  // when set, stdin reads this file; else /dev/null
  };

  // Starts argv[0] (an absolute path or a name looked up in PATH) without a shell.
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(std::vector<std::string> argv);
  ChildProcess(std::vector<std::string> argv, Options options);
  ChildProcess(std::vector<std::string> argv, Options options, Streams streams);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM, waits up to `grace`, then SIGKILL; returns the wait status (or -1).
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for the process to end on its own; returns the wait status, -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  const std::string& logFile() const { return options_.logFile; }
  std::string log() const;  // contents of the log file

 private:
  std::vector<std::string> argv_;
  Options options_;
  Streams streams_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a program to completion (argv, no shell) and returns its exit code; output is
// captured into `output` when given. Gives up (kills it) after `timeout`.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A TCP (or UDP) port on 127.0.0.1 that was free a moment ago.
int freePort(bool udp = false);

// Polls until a TCP connect to host:port succeeds or the timeout passes.
bool waitForTcpPort(const std::string& host, int port,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A fresh temporary directory, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A tmpfs mounted on a folder (in a mount namespace of the test's own), unmounted when the
// object dies. A folder that is still a mount point cannot be removed: the TempDir it covers
// would stay behind, empty, in /tmp once the namespace is gone. Declare it after that
// TempDir, so that it goes first.
class TmpfsMount {
 public:
  // options: tmpfs's, e.g. "size=1m,mode=0755".
  TmpfsMount(std::string path, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return error_.empty(); }
  // Why the mount failed; empty once mounted.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace testsupport
