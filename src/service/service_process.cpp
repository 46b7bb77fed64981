#include "service/service_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine/os/route_netlink.h"
#include "linkmanager/link_manager.h"
#include "runtime/build_version.h"
#include "runtime/configuration.h"
#include "runtime/configuration_restart.h"
#include "runtime/console_sink.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/logger_module.h"
#include "runtime/os/linux_network_watcher.h"
#include "runtime/service_health.h"
#include "runtime/status_log.h"
#include "runtime/terminal_text.h"
#include "runtime/text_utils.h"
#include "service/crash_reporter.h"
#include "service/instance_lock.h"
#include "service/log_archive.h"
#include "service/os/systemd_notifier.h"
#include "service/power_monitor.h"
#include "service/service_status_line.h"
#include "service/signal_thread.h"
#include "service/watchdog.h"

extern char** environ;

namespace core {

namespace {

constexpr const char* kSelfExe = "/proc/self/exe";
constexpr const char* kProgramName = "orvane-service";
constexpr std::size_t kMaxTaskNameLength = 15;  // the kernel's task name: 16 bytes with its end
// How long a suspend may keep the system awake while Core works through its queue; below
// logind's default InhibitDelayMaxSec of 5 s.
constexpr auto kSuspendSettleTime = std::chrono::milliseconds(4000);
constexpr auto kSettlePoll = std::chrono::milliseconds(20);
// How long the watchdog copy has to end on SIGTERM before a restart's stop kills it.
constexpr auto kWatchdogEndTime = std::chrono::milliseconds(5000);

// The watcher leaves out the service's own tunnel devices and routes; its settling times come
// from the configuration.
os::LinuxNetworkWatcher::Options networkWatcherOptions() {
  os::LinuxNetworkWatcher::Options options;
  options.filter.ignoredInterfacePrefixes = {LinkManager::kInterfacePrefix};
  options.filter.ownRouteProtocol = skiffen::os::RouteNetlink::kRouteProtocol;
  const std::shared_ptr<const Json::Value> settings = Configuration::getInstance().snapshot();
  const Json::Value& core = Configuration::sectionIn(*settings, config::kCore);
  auto millis = [&core](const char* key, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(Configuration::numberIn(
        core, config::kCore, key, static_cast<double>(fallback.count()), 0, 3600000)));
  };
  options.settle = millis(config::kNetworkChangeSettle, options.settle);
  options.longest = millis(config::kNetworkChangeLongest, options.longest);
  auto names = [&core](const char* key) {
    std::vector<std::string> list;
    const Json::Value& names = core.isObject() ? core[key] : Json::Value::nullSingleton();
    for (const Json::Value& name : names.isArray() ? names : Json::Value(Json::arrayValue)) {
      if (name.isString() && !name.asString().empty()) list.push_back(name.asString());
    }
    return list;
  };
  options.filter.onlyInterfaces = names(config::kNetworkInterfaces);
  options.filter.ignoredInterfaces = names(config::kIgnoredNetworkInterfaces);
  return options;
}

std::string runningExecutable() {
  char path[4096];
  const ssize_t size = readlink(kSelfExe, path, sizeof(path) - 1);
  return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string(kSelfExe);
}

// The copy is started through /proc/self/exe (the program still runs when its file was replaced
// by an upgrade), which makes the kernel name the process "exe" in ps and top: it takes the
// program's own name back from its first argument, the path it was started as.
void nameAfterProgram(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "";
  const auto slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "exe") name = kProgramName;
  name.resize(std::min<std::size_t>(name.size(), kMaxTaskNameLength));
  ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

// Whether the watchdog copy's end belongs to a stop: systemd ends every process of the unit
// with SIGTERM, and a terminal's Ctrl-C reaches both with SIGINT.
bool endedByStopSignal(int status) {
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGINT);
}

std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigdescr_np(WTERMSIG(status));
    return "by signal " + std::to_string(WTERMSIG(status)) +
           (name ? std::string(" (") + name + ")" : "");
  }
  if (WIFEXITED(status)) return "with exit code " + std::to_string(WEXITSTATUS(status));
  return "with status " + std::to_string(status);
}

// The locks that keep one service per state folder and per machine.
constexpr const char* kStateLockFile = "service.lock";
constexpr const char* kMachineLockFile = "machine.lock";
constexpr const char* kPublicFolderVariable = "ORVANE_PUBLIC_DIR";

// The folder of a state file's path as a person finds it: absolute, with its trailing '/'.
std::string folderOf(const std::string& path) {
  std::string folder = path.substr(0, path.rfind('/') + 1);
  if (!folder.empty() && folder.front() == '/') return folder;
  char cwd[4096];
  const std::string here = ::getcwd(cwd, sizeof(cwd)) ? std::string(cwd) : std::string(".");
  return here + (here.back() == '/' ? "" : "/") + folder;
}

std::string holderText(const InstanceLock& lock) {
  return lock.holderPid() > 0 ? "process " + std::to_string(lock.holderPid())
                              : std::string("a process that has not written its id yet");
}

// The machine-wide folder that every local user reads (the local API's certificate), which is
// one per machine as the tunnel device is: it holds the machine's lock when it is a folder of
// this user that nobody else may write (else another user could hold the lock and keep the
// service from starting). Empty when there is none such; the local API says what is wrong
// with it.
std::string machineLockFolder() {
  std::string folder = CoreUtils::getEnv(kPublicFolderVariable);
  if (folder.empty()) {
    folder = Configuration::getInstance().text(config::kUI, config::kPublicFolder, "");
  }
  if (folder.empty()) return "";
  ::mkdir(folder.c_str(), 0755);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "";
  }
  return folder;
}

// Prints the one line that says why this copy does not run.
void refuseStart(const std::string& line) {
  std::cerr << "orvane-service: " << terminalText(line) << std::endl;
}

}  // namespace

int ServiceProcess::main(int argc, char** argv, const std::vector<ModuleEntry>& modules) {
  // First of all, so that ps never shows the watchdog copy as "exe" for long.
  nameAfterProgram(argc > 0 ? argv[0] : nullptr);
  LoggerModule::setArchiver(&LogArchive::create);
  // Run by systemd, the lines logged before the Logger module builds its sinks reach the journal
  // at their own priority too (spdlog's first logger writes time and level to standard output).
  if (ConsoleSink::journalStream() >= 0) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", ConsoleSink::create()));
  }
  const ServiceOptions options = ServiceOptions::parse(argc, argv);
  int code = 0;
  if (options.role == ServiceOptions::Role::Exit) {
    code = options.exitCode;
  } else if (options.role == ServiceOptions::Role::Watchdog) {
    code = Watchdog::keepAlive(options.monitorPid, WatchdogSettings::fromConfiguration(
                                                       *Configuration::getInstance().snapshot()));
  } else {
    ServiceProcess process;
    code = process.runService(options, argc, argv, modules);
    if (process.restartWanted_) {
      spdlog::shutdown();
      return startAgain(argv);
    }
  }
  spdlog::shutdown();  // flushes every logger and ends the periodic flusher
  return code;
}

int ServiceProcess::startAgain(char** argv) {
  // What the stop left open (a socket, the tunnel device) must not reach the new program,
  // which opens its own; standard input, output and error (the journal's stream) stay.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < static_cast<int>(sysconf(_SC_OPEN_MAX)) && fd < (1 << 20); ++fd) {
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  execv(kSelfExe, argv);
  std::fprintf(stderr, "orvane-service: cannot start again after the restart's stop: %s\n",
               std::strerror(errno));
  return EXIT_FAILURE;
}

bool ServiceProcess::takeInstanceLocks() {
  // The state folder's first: a second copy in the same folder reads none of it, not even the
  // configuration that names the machine's folder.
  const std::string statePath = CoreUtils::getFilePath(kStateLockFile);
  stateLock_ = InstanceLock::take(statePath, false);
  if (stateLock_.outcome() == InstanceLock::Outcome::Held) {
    refuseStart("a service already runs with the state folder " + folderOf(statePath) + " (" +
                holderText(stateLock_) + "); this one ends without changing anything");
    return false;
  }
  if (stateLock_.outcome() == InstanceLock::Outcome::Failed) {
    refuseStart("cannot take the lock " + statePath + " that keeps one service per state folder: " +
                stateLock_.error() + "; this one ends without changing anything");
    return false;
  }
  const std::string folder = machineLockFolder();
  if (folder.empty()) return true;
  const std::string machinePath = folder + (folder.back() == '/' ? "" : "/") + kMachineLockFile;
  machineLock_ = InstanceLock::take(machinePath, true);
  if (machineLock_.outcome() == InstanceLock::Outcome::Held) {
    refuseStart("a service already runs on this machine (" + holderText(machineLock_) +
                ", which holds " + machinePath + "); this one ends without changing anything");
    return false;
  }
  if (machineLock_.outcome() == InstanceLock::Outcome::Failed) {
    spdlog::debug("no machine-wide lock {}: {}", machinePath, machineLock_.error());
  }
  return true;
}

int ServiceProcess::runService(const ServiceOptions& options, int argc, char** argv,
                               const std::vector<ModuleEntry>& modules) {
  // Before anything of the state, the resolver or the controller is read or changed.
  if (!takeInstanceLocks()) return kAlreadyRunningExitCode;
  // Before any thread exists, so that every thread leaves these signals to the signal thread.
  SignalThread::blockSignals();
  raiseDescriptorLimit();
  Configuration::getInstance().setOverrides(options.overrides);
  startWatchdogCopy(argc, argv);
  SignalThread signals([this](int signal) { onSignal(signal); });
  CrashReporter::install(CoreUtils::getFilePath(kCrashFolder));
  {
    std::lock_guard<std::mutex> lock(kernelMutex_);
    kernel_ = std::make_unique<FxLib>();
  }
  for (const auto& entry : modules) {
    if (entry.factory) kernel_->startModule(entry.factory);
  }
  // A module's timer period applies when it is given; the listener goes before the kernel.
  FxLib* kernel = kernel_.get();
  const int retimeListener =
      Configuration::getInstance().addChangeListener([kernel] { kernel->retimeTicks(); });
  SettingsRestart::setHandler([this](const std::string& cause) { return requestRestart(cause); });
  handOverCrashLog();
  handOverLoginKey(options.loginKey);
  announceStart();
  // systemd (Type=notify) hears that the service runs, and one line on its state whenever a
  // module reports a change; without NOTIFY_SOCKET nothing is sent.
  os::SystemdNotifier notifier;
  notifier.ready(currentServiceStatusLine());
  ServiceHealth::setObserver([&notifier] { notifier.status(currentServiceStatusLine()); });
  int signal = 0;
  {
    PowerMonitor power([this](bool suspending) { onPowerEvent(suspending); });
    power.start();
    os::LinuxNetworkWatcher network(
        networkWatcherOptions(), [this](const NetworkChange& change) { onNetworkChange(change); });
    network.start();
    signal = waitForStopSignal();
    // An orderly stop that was asked for: no error.
    if (signal != 0) spdlog::debug("handleSignal {}", signal);
  }  // power and network events end here, before the kernel goes
  SettingsRestart::setHandler({});
  // Removed before the notifier goes; a call under way ends first.
  ServiceHealth::setObserver({});
  if (signal == 0) {
    StatusLog::say("Stopping to start again");
    notifier.restarting(restartStatusLine());
    endWatchdogCopy();
  } else {
    StatusLog::say("Stopping (signal {})", signal);
    notifier.stopping();
  }
  Configuration::getInstance().removeChangeListener(retimeListener);
  stopKernel();
  CrashReporter::uninstall();
  if (signal == 0) {
    std::lock_guard<std::mutex> lock(stopMutex_);
    // A stop signal during the restart's stop ends the service instead.
    if (stopSignal_ == 0) {
      restartWanted_ = true;
      return EXIT_SUCCESS;
    }
    signal = stopSignal_;
  }
  return stopExitCode(signal);
}

bool ServiceProcess::requestRestart(const std::string& cause) {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (stopSignal_ != 0 || restartAsked_) return false;
    restartAsked_ = true;
    restartCause_ = cause;
  }
  stopCv_.notify_all();
  return true;
}

std::string ServiceProcess::restartStatusLine() {
  std::lock_guard<std::mutex> lock(stopMutex_);
  return "Restarting for settings the organisation changed" +
         (restartCause_.empty() ? std::string() : ": " + restartCause_);
}

void ServiceProcess::endWatchdogCopy() {
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    pid = watchdogPid_;
  }
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // The signal thread reaps it (SIGCHLD) and says so at info.
  const auto deadline = std::chrono::steady_clock::now() + kWatchdogEndTime;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      if (watchdogPid_ != pid) return;
    }
    std::this_thread::sleep_for(kSettlePoll);
  }
  ::kill(pid, SIGKILL);
}

void ServiceProcess::raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    spdlog::warn("cannot read the descriptor limit: {}", std::strerror(errno));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) {
    spdlog::debug("descriptor limit {}", limit.rlim_cur);
    return;
  }
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    spdlog::warn("cannot raise the descriptor limit from {} to {}: {}", before, limit.rlim_max,
                 std::strerror(errno));
    return;
  }
  spdlog::debug("descriptor limit raised from {} to {}", before, limit.rlim_max);
}

void ServiceProcess::announceStart() {
  char folder[4096];
  const char* cwd = getcwd(folder, sizeof(folder));
  const std::string controller = TextUtils::urlOrigin(
      Configuration::getInstance().text(config::kServerConnection, config::kServerAddress, ""));
  // No address is left only when the saved configuration could not be read and had no last
  // good copy: say so rather than start against a controller this device may not belong to.
  // The folder's name is the person's: escaped like every other text the service echoes.
  StatusLog::say("orvane-service {} started in {}; {}", buildVersion(),
                 cwd ? terminalText(cwd) : std::string("?"),
                 controller.empty() ? "no controller address (the saved configuration could not "
                                      "be read; give one with --ServerAddress)"
                                    : "controller " + controller);
}

void ServiceProcess::startWatchdogCopy(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::strstr(argv[i], "monitor")) return;
  }
  const std::string executable = runningExecutable();
  const std::string monitor = "--monitor=" + std::to_string(getpid());
  char* const childArgv[] = {const_cast<char*>(executable.c_str()),
                             const_cast<char*>(monitor.c_str()), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // the copy inherits no descriptors
  pid_t pid = -1;
  const int result = posix_spawn(&pid, kSelfExe, &actions, &attributes, childArgv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    spdlog::error("posix_spawn failed {}", result);
    return;
  }
  std::lock_guard<std::mutex> lock(stopMutex_);
  watchdogPid_ = pid;
}

void ServiceProcess::handOverCrashLog() {
  std::ifstream in(kCrashLogFile, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  // Kept for whoever looks later (the one of an earlier end goes); the name is free again
  // for the watchdog's next report.
  const bool kept = !text.str().empty() && std::rename(kCrashLogFile, kKeptCrashLogFile) == 0;
  if (!kept && std::remove(kCrashLogFile) != 0) {
    spdlog::error("could not delete {}: {}", kCrashLogFile, std::strerror(errno));
  }
  if (text.str().empty()) return;
  // The watchdog said it at the time; this says where the report went.
  spdlog::info(
      "The previous run was ended by its watchdog, which found it not answering; the watchdog's "
      "report goes to the controller{}",
      kept ? std::string(" and is kept in ") + kKeptCrashLogFile : std::string());
  kernel_->sendCrashLog(text.str());
}

void ServiceProcess::handOverLoginKey(const std::string& optionKey) {
  const std::string key = optionKey.empty() ? CoreUtils::getEnv(kLoginKeyVariable) : optionKey;
  if (!key.empty()) kernel_->sendLoginKey(key);
}

void ServiceProcess::onSignal(int signal) {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (signal == SIGCHLD) {
    // Only the watchdog copy is reaped here; other children belong to whoever waits for them.
    int status = 0;
    if (watchdogPid_ > 0 && waitpid(watchdogPid_, &status, WNOHANG) == watchdogPid_) {
      if (stopSignal_ != 0 || endedByStopSignal(status)) {
        spdlog::debug("watchdog copy {} ended with the stop ({})", watchdogPid_,
                      describeEnd(status));
      } else {
        spdlog::warn("watchdog copy {} ended {}; the service runs on without it", watchdogPid_,
                     describeEnd(status));
      }
      watchdogPid_ = -1;
    }
    return;
  }
  if (stopSignal_ != 0) {
    spdlog::warn("signal {} during shut-down ignored", signal);
    return;
  }
  stopSignal_ = signal;
  stopCv_.notify_all();
}

int ServiceProcess::waitForStopSignal() {
  std::unique_lock<std::mutex> lock(stopMutex_);
  stopCv_.wait(lock, [this] { return stopSignal_ != 0 || restartAsked_; });
  return stopSignal_;
}

void ServiceProcess::onPowerEvent(bool suspending) {
  std::lock_guard<std::mutex> lock(kernelMutex_);
  if (!kernel_) return;
  if (!suspending) {
    kernel_->sendResume();
    return;
  }
  kernel_->sendSuspend();
  // Keep the system awake (the inhibitor lock) until Core has worked off its queue.
  const auto core = kernel_->findHandle(ModuleType::Core);
  const auto deadline = std::chrono::steady_clock::now() + kSuspendSettleTime;
  while (core && std::chrono::steady_clock::now() < deadline &&
         (core->queuedCount() > 0 || core->ownedCount() > 0)) {
    std::this_thread::sleep_for(kSettlePoll);
  }
}

void ServiceProcess::onNetworkChange(const NetworkChange& change) {
  if (change.onlyCounting) {
    // The machine's network is as it was: the service only sees more or less of it now.
    spdlog::debug("The interfaces the service uses changed: {}", change.summary());
  } else {
    StatusLog::say("Network changed: {}", change.summary());
  }
  // Before anyone hears of it: connections kept open from now on are new ones.
  std::vector<std::string> gone, added;
  for (const auto& entry : change.addressesGone) gone.push_back(entry.first);
  for (const auto& entry : change.addressesAdded) added.push_back(entry.first);
  NetworkGeneration::advance(gone, added);
  Json::Value params(Json::objectValue);
  params["summary"] = change.summary();
  params["since"] = Json::Int64(change.sinceMs);
  params["addressesGone"] = Json::Value(Json::arrayValue);
  for (const auto& gone : change.addressesGone) params["addressesGone"].append(gone.first);
  params["addressesAdded"] = Json::Value(Json::arrayValue);
  for (const auto& added : change.addressesAdded) params["addressesAdded"].append(added.first);
  params["defaultRouteChanged"] = !change.routesGone.empty() || !change.routesAdded.empty();
  std::lock_guard<std::mutex> lock(kernelMutex_);
  if (kernel_) kernel_->sendNetworkChange(params);
}

void ServiceProcess::stopKernel() {
  std::unique_ptr<FxLib> kernel;
  {
    std::lock_guard<std::mutex> lock(kernelMutex_);
    kernel.swap(kernel_);
  }
  if (!kernel) return;
  kernel->shutdown();
  kernel.reset();
  if (auto log = spdlog::default_logger()) log->flush();
}

}  // namespace core
