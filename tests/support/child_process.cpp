/*
 * Starts helper programs, tracks them until they are reaped, and provides the ports, folders and
 * mounts that go with them. A ChildProcess is spawned in its constructor; running() is the one
 * place that reaps it, and wait() and stop() both poll through it. Reaping moves the result into
 * status_ and sets pid_ to -1, which turns later signals into no-ops. runCommand combines a
 * TempDir, a log file and a ChildProcess into one blocking call.
 */
#include "child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"

extern char** environ;

namespace testsupport {

namespace {

// The pointers refer to the strings in items, which must outlive the result and stay unchanged.
// The closing null is the end mark that exec expects.
std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(std::vector<std::string> argv, const ChildProcess::Options& options,
            const ChildProcess::Streams& streams, int outFd) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : options.env) env.push_back(e);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int devnull = outFd;
  if (outFd < 0) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    // dup2 clears close-on-exec on the copies, so the child keeps 1 and 2 while the O_CLOEXEC
    // original goes away at exec. Both share one file offset, so stdout and stderr do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  }
  // File actions run in the order they were added, so this open replaces the stderr set above.
  if (!streams.errFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, streams.errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(
      &actions, 0, streams.inputFile.empty() ? "/dev/null" : streams.inputFile.c_str(), O_RDONLY,
      0);
  // Added after the opens, so relative stream paths are resolved in the parent's directory, not in
  // workDir.
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group so that stop() also reaches grandchildren.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  // The child would otherwise inherit the calling thread's signal mask; with SIGTERM blocked
  // there, stop() would have to wait out its grace period and kill.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  auto args = cStrings(argv);
  auto envp = cStrings(env);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error("ChildProcess: cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), {}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options)
    : ChildProcess(std::move(argv), std::move(options), Streams{}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options options, Streams streams)
    : argv_(std::move(argv)), options_(std::move(options)), streams_(std::move(streams)) {
  int fd = -1;
  if (!options_.logFile.empty()) {
    fd = ::open(options_.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("ChildProcess: cannot open " + options_.logFile);
  }
  // When the constructor throws, the destructor does not run, so the descriptor is closed here.
  // After a successful start the child has its own copies and the parent's is closed too.
  try {
    pid_ = spawn(argv_, options_, streams_, fd);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
  if (fd >= 0) ::close(fd);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG gives 0 while the child still runs, and its pid once it has ended and been reaped.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    // The system may reuse a reaped pid, so it is forgotten at once.
    pid_ = -1;
    return false;
  }
  return r == 0;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// The result is the raw wait status: exit code 3 comes back as 768, death by SIGKILL as 9 when no
// core was dumped.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (!orvane::test::eventually([this] { return !running(); }, timeout,
                                std::chrono::milliseconds(10))) {
    return -1;
  }
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  // This guard matters: with pid_ at -1 the calls below would signal process 1 and every process
  // the test may signal.
  if (pid_ <= 0) return status_;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // The second test confirms that the child is still unreaped, so its pid cannot have passed to
  // another process.
  if (wait(grace) == -1 && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  return status_;
}

std::string ChildProcess::log() const {
  if (options_.logFile.empty()) return {};
  std::ifstream in(options_.logFile);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int runCommand(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds timeout) {
  // Declared before child and so destroyed after it: the log's folder is still there while the
  // child is being ended.
  TempDir dir;
  ChildProcess::Options options;
  options.logFile = dir.file("out.txt");
  ChildProcess child(argv, options);
  int status = child.wait(timeout);
  if (status == -1) child.stop(std::chrono::milliseconds(100));
  if (output) *output = child.log();
  if (status == -1) return -1;
  // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int freePort(bool udp) {
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("freePort: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("freePort: bind failed");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool waitForTcpPort(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // An IPv4 text or, when it is none, an IPv6 one.
  sockaddr_storage address{};
  socklen_t length = sizeof(sockaddr_in);
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  }
  return orvane::test::eventually(
      [&] {
        // Each attempt takes a new socket, because one whose connect failed cannot be relied on
        // for another try.
        int fd = ::socket(address.ss_family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::close(fd);
        return ok;
      },
      timeout, orvane::test::kSlowPoll);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl and creates the folder with access for its
  // owner only.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A failed mount does not throw; the text kept in error_ makes mounted() false, so callers have to
// check it.
TmpfsMount::TmpfsMount(std::string path, const std::string& options) : path_(std::move(path)) {
  if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH takes the mount off the folder even while files in it are still open.
  if (mounted()) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace testsupport
