/*
 * Answers questions about the running Linux system from os-release, uname, logind, the password
 * database and the process table. The process look-ups share one walk over procDir that hands pid
 * and comm to a visitor, which collects either matching pids or the set of names. Ending processes
 * builds on that search: it opens a pidfd for each match, sends SIGTERM to all of them, and only
 * then waits, so that they shut down side by side.
 */
#include "runtime/os/linux_host_info.h"

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace core::os {

namespace {

constexpr size_t kCommLength = 15;  // TASK_COMM_LEN - 1

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// Lets a unique_ptr own the DIR, so the folder is closed on every way out of the walk, also when a
// visitor throws.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string LinuxHostInfo::parsePrettyName(const std::string& osReleaseText) {
  std::istringstream lines(osReleaseText);
  std::string line;
  const std::string key = "PRETTY_NAME=";
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // Quotes come off only as a matching pair. The size check keeps a value that is one lone quote
    // from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

std::string LinuxHostInfo::osVersion(const std::string& osRelease) {
  std::ifstream in(osRelease);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  const std::string name = parsePrettyName(text.str());
  utsname uts{};
  const std::string kernel = ::uname(&uts) == 0 ? uts.release : "";
  if (name.empty() && kernel.empty()) return {};
  // One missing part does not hide the other: no name and kernel 6.1.0 give "linux version:
  // unknown, kernel: 6.1.0".
  std::string version = "linux version: " + (name.empty() ? "unknown" : name);
  if (!kernel.empty()) version += ", kernel: " + kernel;
  return version;
}

std::optional<ConsoleUser> LinuxHostInfo::consoleUser() {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return std::nullopt;
  std::free(session);
  passwd entry{};
  passwd* found = nullptr;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, hence the 16384 bytes. The texts in entry
  // point into this buffer, so it must live until they have been used below.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return ConsoleUser{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir};
}

namespace {

// Calls visit(pid, comm) for every process but this one.
template <typename Visit>
void forEachProcessComm(const std::string& procDir, Visit visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(procDir.c_str()));
  if (!dir) return;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // "self" parses to 0 and "12abc" leaves text behind the number, so only purely numeric folder
    // names pass.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::ifstream comm(procDir + "/" + entry->d_name + "/comm");
    std::string line;
    if (comm && std::getline(comm, line)) visit(static_cast<pid_t>(pid), line);
  }
}

}  // namespace

std::vector<pid_t> LinuxHostInfo::findProcesses(const std::string& name,
                                                const std::string& procDir) {
  std::vector<pid_t> pids;
  // The wanted name must be cut as the kernel cuts it: "systemd-networkd" has 16 characters and
  // shows as "systemd-network". Names that share their first 15 characters therefore all match.
  const std::string wanted = commName(name);
  if (wanted.empty()) return pids;
  forEachProcessComm(procDir, [&](pid_t pid, const std::string& comm) {
    if (comm == wanted) pids.push_back(pid);
  });
  return pids;
}

std::set<std::string> LinuxHostInfo::processNames(const std::string& procDir) {
  std::set<std::string> names;
  forEachProcessComm(procDir, [&](pid_t, const std::string& comm) { names.insert(comm); });
  return names;
}

std::string LinuxHostInfo::commName(const std::string& name) { return name.substr(0, kCommLength); }

int LinuxHostInfo::killProcesses(const std::string& name, std::chrono::milliseconds grace) {
  std::vector<int> pidfds;
  for (pid_t pid : findProcesses(name)) {
    const int fd = pidfdOpen(pid);
    if (fd >= 0) pidfds.push_back(fd);  // a process that is gone already needs nothing
  }
  for (int fd : pidfds) pidfdSignal(fd, SIGTERM);
  // The deadline is common to all: with a grace of 5000 ms, a first process that takes 3000 leaves
  // the second 2000.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (int fd : pidfds) {
    // A pidfd becomes readable when its process has ended.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // Past the deadline the time left is negative, which poll would take as no limit. Clamped to
    // 0, it only checks whether the process has ended.
    if (::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count()))) == 0) {
      spdlog::warn("process {} did not end after SIGTERM: killing it", name);
      pidfdSignal(fd, SIGKILL);
    }
    ::close(fd);
  }
  return static_cast<int>(pidfds.size());
}

}  // namespace core::os
