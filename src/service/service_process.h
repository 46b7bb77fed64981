// core::ServiceProcess: the life of orvane-service from its command line to its exit code —
// the watchdog copy, the kernel with its modules, the hand-overs after start, power events, the
// orderly stop on SIGINT or SIGTERM, and the restart (orderly stop, then the same program with
// the same arguments in the same process) when the organisation changes a start-only setting.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/fx_lib.h"
#include "runtime/network_change.h"
#include "service/instance_lock.h"
#include "service/module_table.h"
#include "service/service_options.h"

namespace core {

class ServiceProcess {
 public:
  // The whole program: parses the options, then runs as the service (modules from the table,
  // entries without a factory are left out) or as the watchdog. Returns the exit code.
  static int main(int argc, char** argv, const std::vector<ModuleEntry>& modules);

  static constexpr const char* kCrashLogFile = "crash.log";
  // Where the last report read at a start is kept.
  static constexpr const char* kKeptCrashLogFile = "crash.log.old";
  static constexpr const char* kLoginKeyVariable = "ORVANE_LOGIN_KEY";
  static constexpr const char* kCrashFolder = "crashes";
  // An orderly stop on a signal exits with 128 plus its number (130 for SIGINT, 143 for
  // SIGTERM), as a shell reports it; the unit lists both as success. Minus the number (254,
  // 241) would fall among the codes systemd keeps for its own failures (241 reads as
  // CONFIGURATION_DIRECTORY). A service that its watchdog ends dies of SIGKILL instead.
  static constexpr int stopExitCode(int signal) { return 128 + signal; }
  // A second copy, for a state folder or a machine where a service already runs, ends with this
  // code before it reads or changes anything.
  static constexpr int kAlreadyRunningExitCode = 1;

 private:
  ServiceProcess() = default;
  // Runs the service until a stop signal or a restart for the organisation's settings; after a
  // restart's orderly stop restartWanted_ is set (and a stop signal during it wins).
  int runService(const ServiceOptions& options, int argc, char** argv,
                 const std::vector<ModuleEntry>& modules);
  // Lifts the soft limit of open descriptors to the hard one (a gateway with many links and
  // DNS queries needs more than the usual 1,024), with a log line either way.
  static void raiseDescriptorLimit();
  // Says on the console that the service runs, where, and which controller it uses.
  void announceStart();
  // Takes the state folder's lock, then the machine's; false (with one line on standard error)
  // when another service holds either, or the state folder's cannot be taken.
  bool takeInstanceLocks();
  void startWatchdogCopy(int argc, char** argv);
  void handOverCrashLog();
  void handOverLoginKey(const std::string& optionKey);
  void onSignal(int signal);
  void onPowerEvent(bool suspending);
  void onNetworkChange(const NetworkChange& change);
  // The stop signal, or 0 for a restart that was asked for.
  int waitForStopSignal();
  // Asks for the orderly stop and the new start (SettingsRestart's handler) for the cause (the
  // settings in words); false when a stop is under way.
  bool requestRestart(const std::string& cause);
  // The unit's status line while the service restarts: "Restarting for settings the
  // organisation changed: UI.IdleTimeoutSeconds = 120 (local API)".
  std::string restartStatusLine();
  // Ends the watchdog copy before a restart's stop, so that it does not end the service while
  // the local API is away; the new start begins a new copy.
  void endWatchdogCopy();
  void stopKernel();
  // Starts the program again in this process with its arguments, after the orderly stop: no
  // descriptor is left open to it. Returns only when that fails, with the exit code.
  static int startAgain(char** argv);

  // kernelMutex_ guards kernel_: set once after start-up begins, taken once at stop.
  std::mutex kernelMutex_;
  std::unique_ptr<FxLib> kernel_;
  // stopMutex_ guards stopSignal_, restartAsked_, restartCause_ and watchdogPid_.
  std::mutex stopMutex_;
  std::condition_variable stopCv_;
  int stopSignal_ = 0;
  bool restartAsked_ = false;
  std::string restartCause_;
  pid_t watchdogPid_ = -1;
  bool restartWanted_ = false;  // runService's result: start again
  // Held from the start of runService to the process's end (or the restart's exec).
  InstanceLock stateLock_;
  InstanceLock machineLock_;
};

}  // namespace core
