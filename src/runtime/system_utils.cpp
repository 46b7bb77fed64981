/*
 * Mostly a forwarding layer: program runs go to os::LinuxProcessRunner, host and process questions
 * to os::LinuxHostInfo, network questions to os::LinuxNetworkInfo. The environment lookup and the
 * path test call the C library directly. Only execAsUser builds something of its own, a longer
 * command and an extended copy of the options, before it hands them to the same runner.
 */
#include "runtime/system_utils.h"

#include <unistd.h>

#include <cstdlib>

#include "runtime/os/linux_host_info.h"
#include "runtime/os/linux_network_info.h"
#include "runtime/os/linux_process_runner.h"

namespace core {

std::string SystemUtils::getEnv(const std::string& name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

// access follows symbolic links, so a link whose target is gone counts as missing.
bool SystemUtils::fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string SystemUtils::exec(const std::vector<std::string>& argv, const ExecOptions& options) {
  return os::LinuxProcessRunner::run(argv, options).output;
}

ExecResult SystemUtils::execWithResult(const std::vector<std::string>& argv,
                                       const ExecOptions& options) {
  return os::LinuxProcessRunner::run(argv, options);
}

ExecResult SystemUtils::execAsUser(const ConsoleUser& user, const std::vector<std::string>& argv,
                                   const ExecOptions& options) {
  // The "--" ends runuser's own options, so an argv entry that begins with "-" is left for the
  // program.
  std::vector<std::string> command = {"/usr/sbin/runuser", "-u", user.name, "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  const std::string runtimeDir = "/run/user/" + std::to_string(user.uid);
  ExecOptions userOptions = options;
  // Added to a copy, after the caller's entries. For uid 1000 the bus address becomes
  // unix:path=/run/user/1000/bus.
  userOptions.environment.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
  userOptions.environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir + "/bus");
  return os::LinuxProcessRunner::run(command, userOptions);
}

std::string SystemUtils::getOsType() { return "LINUX"; }

std::string SystemUtils::getOsVersion() { return os::LinuxHostInfo::osVersion(); }

std::optional<ConsoleUser> SystemUtils::getConsoleUser() {
  return os::LinuxHostInfo::consoleUser();
}

bool SystemUtils::isIpv6Enabled() { return os::LinuxNetworkInfo::ipv6Enabled(); }

std::vector<std::string> SystemUtils::getGatewayIPs() {
  return os::LinuxNetworkInfo::defaultGateways();
}

std::vector<std::string> SystemUtils::getLocalDnsServerIPs() {
  return os::LinuxNetworkInfo::dnsServers();
}

std::vector<std::string> SystemUtils::getLocalIPs() { return os::LinuxNetworkInfo::localIps(); }

bool SystemUtils::isProcessRunning(const std::string& name) {
  return !os::LinuxHostInfo::findProcesses(name).empty();
}

int SystemUtils::killProcesses(const std::string& name, std::chrono::milliseconds grace) {
  return os::LinuxHostInfo::killProcesses(name, grace);
}

}  // namespace core
