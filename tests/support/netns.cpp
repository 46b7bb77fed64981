/*
 * Drives the ip tool so that a NetNs object stands for one kernel network namespace and a VethPair
 * for one link between two of them. Commands that set something up go through Check, which turns a
 * non-zero exit code into an exception; clean-up commands call runCommand directly and ignore the
 * result. Processes enter a namespace through ip netns exec, while functions enter it through
 * setns on a thread of their own.
 */
#include "support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Shared by the whole process, so two objects with the same tag still get different names; atomic
// because they may be made on different threads.
std::atomic<int> counter{0};

std::vector<std::string> InNamespace(const std::string& name,
                                     const std::vector<std::string>& argv) {
  std::vector<std::string> full = {NetNs::ipTool(), "netns", "exec", name};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

void Check(const std::vector<std::string>& argv) {
  std::string output;
  const int code = runCommand(argv, &output, std::chrono::seconds(30));
  if (code != 0) {
    throw std::runtime_error(Joined(argv) + " failed (" + std::to_string(code) + "): " + output);
  }
}

// Namespaces "orv-<tag>-<pid>-<n>" left behind by test processes that died without
// their destructors (crash, kill on time-out) are removed once per process. Only names
// of processes that no longer exist are touched.
void RemoveStaleNamespaces() {
  DIR* dir = ::opendir("/run/netns");
  if (dir == nullptr) return;
  // Names are collected first and deleted after closedir, so the directory does not change while
  // it is being read.
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("orv-", 0) != 0) continue;
    // Parsed from the right because a tag may itself contain dashes: in orv-a-b-4711-0 the last
    // dash precedes 0 and the one before it precedes 4711. In orv-12-0 that second dash is at
    // index 3, part of the prefix, so the name is skipped.
    const std::size_t last = name.rfind('-');
    const std::size_t before =
        last == std::string::npos ? std::string::npos : name.rfind('-', last - 1);
    if (before == std::string::npos || before < 4) continue;
    const std::string pidText = name.substr(before + 1, last - before - 1);
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH means it does not; a
    // failure with EPERM means it runs under another user, so its namespace stays.
    if (pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) runCommand({NetNs::ipTool(), "netns", "del", name});
}

}  // namespace

const std::string& NetNs::ipTool() {
  static const std::string path = [] {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(candidate, X_OK) == 0) return std::string(candidate);
    }
    throw std::runtime_error("the ip tool (iproute2) is not installed");
  }();
  return path;
}

NetNs::NetNs(const std::string& tag)
    : name_("orv-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) {
  static std::once_flag sweep;
  std::call_once(sweep, RemoveStaleNamespaces);
  Check({ipTool(), "netns", "add", name_});
  try {
    Check({ipTool(), "-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the namespace made
    // above has to be deleted here.
    runCommand({ipTool(), "netns", "del", name_});
    throw;
  }
}

NetNs::~NetNs() {
  runCommand({ipTool(), "netns", "del", name_}, nullptr, std::chrono::seconds(30));
}

int NetNs::run(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds timeout) const {
  return runCommand(InNamespace(name_, argv), output, timeout);
}

std::string NetNs::check(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout) const {
  std::string output;
  const int code = run(argv, &output, timeout);
  if (code != 0) {
    throw std::runtime_error("in " + name_ + ": " + Joined(argv) + " failed (" +
                             std::to_string(code) + "): " + output);
  }
  return output;
}

std::unique_ptr<ChildProcess> NetNs::start(const std::vector<std::string>& argv,
                                           ChildProcess::Options options) const {
  return std::make_unique<ChildProcess>(InNamespace(name_, argv), std::move(options));
}

// setns changes the namespace of the calling thread alone, so fn gets a thread that ends
// afterwards and the caller stays where it was.
void NetNs::runOnThread(const std::function<void()>& fn) const {
  const std::string path = "/run/netns/" + name_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  // An exception leaving a thread's function would end the process. join orders the worker's write
  // before the read below, so no lock is needed.
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      if (::setns(fd, CLONE_NEWNET) != 0) {
        throw std::runtime_error("setns into " + name_ + " failed: " + std::strerror(errno));
      }
      fn();
    } catch (...) {
      failure = std::current_exception();  // handed to the caller below
    }
  });
  worker.join();
  ::close(fd);
  if (failure) std::rethrow_exception(failure);
}

VethPair::VethPair(const NetNs& first, const std::string& firstName,
                   const std::string& firstAddress, const NetNs& second,
                   const std::string& secondName, const std::string& secondAddress)
    : first_(first), firstName_(firstName) {
  const std::string& ip = NetNs::ipTool();
  Check({ip, "-n", first.name(), "link", "add", firstName, "type", "veth", "peer", "name",
         secondName, "netns", second.name()});
  try {
    if (!firstAddress.empty()) {
      Check({ip, "-n", first.name(), "addr", "add", firstAddress, "dev", firstName});
    }
    if (!secondAddress.empty()) {
      Check({ip, "-n", second.name(), "addr", "add", secondAddress, "dev", secondName});
    }
    Check({ip, "-n", first.name(), "link", "set", firstName, "up"});
    Check({ip, "-n", second.name(), "link", "set", secondName, "up"});
  } catch (...) {
    runCommand({ip, "-n", first.name(), "link", "del", firstName});
    throw;
  }
}

// Deleting one end of a veth pair removes the other too. The first namespace is held by reference,
// so that NetNs must outlive the pair.
VethPair::~VethPair() {
  runCommand({NetNs::ipTool(), "-n", first_.name(), "link", "del", firstName_});
}

}  // namespace testsupport
