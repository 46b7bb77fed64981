// System helpers shared by every module: environment, files, running programs and what the
// machine reports about itself and its network. All static, thread-safe and stateless.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace core {

struct ExecOptions {
  // "NAME=value" entries added to (or replacing in) the service's environment.
  std::vector<std::string> environment;
  // Zero: wait for the program however long it runs; otherwise it is killed after this.
  std::chrono::milliseconds timeout{0};
};

struct ExecResult {
  bool started = false;
  int exitCode = -1;  // -1 when not started or ended by a signal
  bool timedOut = false;
  std::string output;  // everything written to standard output
};

// The user logged in at the machine's console (logind's active session on seat0).
struct ConsoleUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

class SystemUtils {
 public:
  SystemUtils() = delete;

  // The variable's value, or the empty text when it is unset. Read whole.
  static std::string getEnv(const std::string& name);
  // True when the path exists (file or folder).
  static bool fileExists(const std::string& path);

  // Runs argv[0] (an absolute path) with the arguments as given, never through a shell,
  // and returns its standard output; the empty text when it cannot start (logged as
  // "failed to execute: ..."). Blocks until the program ends or the time-out passes.
  static std::string exec(const std::vector<std::string>& argv, const ExecOptions& options = {});
  // The same, with the exit status.
  static ExecResult execWithResult(const std::vector<std::string>& argv,
                                   const ExecOptions& options = {});

  // exec as another user (through runuser), with that user's session bus and runtime
  // folder in the environment, so that per-user settings tools such as gsettings work.
  static ExecResult execAsUser(const ConsoleUser& user, const std::vector<std::string>& argv,
                               const ExecOptions& options = {});

  // "LINUX": the operating-system word sent to the controller.
  static std::string getOsType();
  // "linux version: <distribution>, kernel: <release>" for the start-up log, or "".
  static std::string getOsVersion();
  static std::optional<ConsoleUser> getConsoleUser();

  // False only when the system has IPv6 switched off.
  static bool isIpv6Enabled();
  // Default gateways (dotted IPv4), the first of each interface.
  static std::vector<std::string> getGatewayIPs();
  // The machine's DNS servers (systemd-resolved's upstream servers when it is in use).
  static std::vector<std::string> getLocalDnsServerIPs();
  // The machine's interface addresses without loopback (and IPv6 link-local).
  static std::vector<std::string> getLocalIPs();

  // Whether a process of that name (its /proc comm) runs, other than this one.
  static bool isProcessRunning(const std::string& name);
  // Ends every process of that name: SIGTERM, SIGKILL after grace. How many there were.
  static int killProcesses(const std::string& name,
                           std::chrono::milliseconds grace = std::chrono::seconds(5));
};

}  // namespace core
