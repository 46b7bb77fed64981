/*
 * Exercises SystemUtils and the Linux readers beneath it, partly on made-up input and partly on
 * the machine the tests run on. Parsers get literal text or files in a scratch folder, so exact
 * results can be demanded; answers about the host are checked for their form or against a second
 * reading of the same source. Program launches are judged by output, exit code, start and timeout
 * flags. The tests that find and kill processes copy a system program under a name holding the
 * test's own process id, then start it, wait for its name, act on it and reap it, in that order.
 */
#include "runtime/system_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/os/linux_host_info.h"
#include "runtime/os/linux_network_info.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::LinuxHostInfo;
using os::LinuxNetworkInfo;

// A scratch folder removed at the end of the test, also when it fails.
class UtilsTempDir {
 public:
  UtilsTempDir() {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/orvane_sysutils_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~UtilsTempDir() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test run.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The name may hold sub-folders, which are created first because ofstream does not make them.
  // The temporary stream is closed at the end of its statement, so the text is in the file before
  // the path is returned.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::string path_;
};

TEST(SystemUtils, GetEnvReadsWholeValues) {
  ::unsetenv("ORVANE_TEST_UNSET");
  EXPECT_EQ(SystemUtils::getEnv("ORVANE_TEST_UNSET"), "");
  // Long enough that a reader with a fixed buffer of 256 bytes would cut it.
  const std::string longValue(300, 'x');
  ::setenv("ORVANE_TEST_LONG", longValue.c_str(), 1);
  EXPECT_EQ(SystemUtils::getEnv("ORVANE_TEST_LONG"), longValue);
  ::unsetenv("ORVANE_TEST_LONG");
}

TEST(SystemUtils, FileExists) {
  UtilsTempDir dir;
  const std::string file = dir.write("f.txt", "x");
  EXPECT_TRUE(SystemUtils::fileExists(file));
  EXPECT_TRUE(SystemUtils::fileExists(dir.path()));
  EXPECT_FALSE(SystemUtils::fileExists(dir.path() + "/missing"));
}

TEST(SystemUtils, ExecPassesArgumentsWithoutAShell) {
  // A shell would expand $HOME, run id and create the file; passed as one plain argument, the text
  // comes back unchanged. The two spaces in "a  b" would likewise shrink to one if the words were
  // split again.
  const std::string tricky = "$HOME; touch /tmp/orvane_pwned `id` | cat";
  EXPECT_EQ(SystemUtils::exec({"/bin/echo", "a  b", tricky}), "a  b " + tricky + "\n");
  EXPECT_FALSE(SystemUtils::fileExists("/tmp/orvane_pwned"));
}

TEST(SystemUtils, ExecFailuresGiveTheEmptyText) {
  struct Case {
    std::vector<std::string> argv;
    // Tells a program that ran silently from one that was never launched, since the output is
    // empty in both.
    bool started;
  };
  const Case cases[] = {
      {{}, false},
      {{"echo", "relative"}, false},  // programs only by absolute path
      {{"/nonexistent/program"}, false},
      {{"/bin/true"}, true},  // runs, writes nothing
      {{"/bin/cat"}, true},   // standard input is empty: must not hang
  };
  for (const auto& c : cases) {
    const ExecResult result = SystemUtils::execWithResult(c.argv);
    EXPECT_EQ(result.started, c.started) << (c.argv.empty() ? "(empty)" : c.argv[0]);
    EXPECT_EQ(result.output, "");
  }
}

TEST(SystemUtils, ExecResultCarriesExitCodeAndLargeOutput) {
  EXPECT_EQ(SystemUtils::execWithResult({"/bin/false"}).exitCode, 1);
  EXPECT_EQ(SystemUtils::execWithResult({"/bin/true"}).exitCode, 0);
  // More than a pipe's buffer, so the reader must drain while the program runs.
  const std::string out = SystemUtils::exec({"/usr/bin/head", "-c", "300000", "/dev/zero"});
  // The bytes are all zero, so output handled as a C string would have size 0 here.
  EXPECT_EQ(out.size(), 300000u);
}

TEST(SystemUtils, ExecTimeoutKillsTheProgram) {
  ExecOptions options;
  options.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  const ExecResult result = SystemUtils::execWithResult({"/bin/sleep", "20"}, options);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.exitCode, -1);
  // The limit lies between the 200 ms timeout and the 20 s sleep: a slow machine still passes,
  // while waiting for sleep to finish does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SystemUtils, ExecEnvironmentAndSignalMask) {
  ExecOptions options;
  options.environment = {"ORVANE_TEST_CHILD=yes", "HOME=/nowhere"};
  const std::string env = SystemUtils::exec({"/usr/bin/env"}, options);
  // Collects every HOME line, because the given value must replace the inherited one; an entry
  // merely appended would show up as a second line.
  std::vector<std::string> homes;
  bool childSeen = false;
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (line.rfind("HOME=", 0) == 0) homes.push_back(line);
    childSeen = childSeen || line == "ORVANE_TEST_CHILD=yes";
  }
  EXPECT_TRUE(childSeen) << env;
  EXPECT_EQ(homes, std::vector<std::string>{"HOME=/nowhere"});

  // The service blocks SIGTERM for its signal thread; the program must not inherit that.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A new program inherits the mask of the thread that starts it. SIGTERM is signal 15, bit 14 of
  // the mask, so an inherited block would read 0000000000004000 below.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  const std::string status = SystemUtils::exec({"/bin/grep", "SigBlk", "/proc/self/status"});
  // Restored before the check, so later tests in this process run with the mask they expect.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\n");
}

TEST(SystemUtils, ExecAsUserRunsWithThatUsersIdentityAndBus) {
  // Linux lets a process switch to another user only with root rights or CAP_SETUID, so the result
  // depends on the rights the tests run with.
  ConsoleUser nobody{"nobody", 65534, 65534, "/nonexistent"};
  const ExecResult id = SystemUtils::execAsUser(nobody, {"/usr/bin/id", "-u"});
  EXPECT_EQ(id.exitCode, 0);
  EXPECT_EQ(id.output, "65534\n");
  const std::string env = SystemUtils::execAsUser(nobody, {"/usr/bin/env"}).output;
  // Both paths are built from the user id. The closing line break in the searched text makes sure
  // that nothing follows the expected value.
  EXPECT_NE(env.find("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/65534/bus\n"), std::string::npos)
      << env;
  EXPECT_NE(env.find("XDG_RUNTIME_DIR=/run/user/65534\n"), std::string::npos) << env;
}

TEST(SystemUtils, OsTypeAndVersion) {
  EXPECT_EQ(SystemUtils::getOsType(), "LINUX");
  utsname uts{};
  ASSERT_EQ(::uname(&uts), 0);
  const std::string version = SystemUtils::getOsVersion();
  EXPECT_EQ(version.rfind("linux version: ", 0), 0u) << version;
  EXPECT_NE(version.find(std::string(", kernel: ") + uts.release), std::string::npos) << version;

  // The value may stand in double quotes, single quotes or none. A NAME line alone must not pass
  // for PRETTY_NAME, and a text without the key gives the empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 39'\n", "Fedora Linux 39"},
      {"PRETTY_NAME=Alpine\n", "Alpine"},
      {"NAME=x\n", ""},
      {"", ""},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(LinuxHostInfo::parsePrettyName(text), name);
}

TEST(SystemUtils, ConsoleUserIsAbsentOrComplete) {
  // Machines without a seat (servers, containers) have none; with one, it is a real user.
  if (const auto user = SystemUtils::getConsoleUser()) {
    EXPECT_FALSE(user->name.empty());
    EXPECT_FALSE(user->home.empty());
  }
}

TEST(SystemUtils, Ipv6Switch) {
  UtilsTempDir dir;
  struct Case {
    const char* content;  // nullptr: no switch file
    bool expected;
  };
  // The switch is inverted: 1 means IPv6 is off. A missing or empty file counts as on, as long as
  // the folder itself exists.
  const Case cases[] = {{"0\n", true}, {"1\n", false}, {nullptr, true}, {"", true}};
  for (const auto& c : cases) {
    // The distance from the array's start is the case index, which works only because c is a
    // reference. Each case gets its own folder, ipv6_0 to ipv6_3, so the case without a file
    // cannot see an earlier one's.
    const std::string ipv6Dir = dir.path() + "/ipv6_" + std::to_string(&c - cases);
    fs::create_directories(ipv6Dir);
    if (c.content)
      dir.write(fs::path(ipv6Dir).filename().string() + "/conf/all/disable_ipv6", c.content);
    EXPECT_EQ(LinuxNetworkInfo::ipv6Enabled(ipv6Dir), c.expected)
        << (c.content ? c.content : "none");
  }
  // Here the whole folder is absent, which means no IPv6 at all, unlike the missing switch file
  // above.
  EXPECT_FALSE(LinuxNetworkInfo::ipv6Enabled(dir.path() + "/kernel_without_ipv6"));
  const bool real = SystemUtils::isIpv6Enabled();
  std::ifstream in("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  std::string value;
  // Skipped where the file cannot be read, as on a kernel without IPv6.
  if (in >> value) {
    EXPECT_EQ(real, value != "1");
  }
}

TEST(SystemUtils, DefaultGatewaysFromTheRouteTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0202A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"  // second of eth0
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"  // on-link network
      "wlan0\t00000000\t0101000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"   // no gateway
      "down0\t00000000\t0103000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // not up
      "eth1\t0000000A\t0101000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"   // not default
      "garbage line\n";
  // eth0 counts once, with its first route, which also has the lower metric.
  EXPECT_EQ(LinuxNetworkInfo::parseDefaultGateways(table),
            (std::vector<std::string>{"192.168.2.1", "10.0.1.1"}));
  EXPECT_TRUE(LinuxNetworkInfo::parseDefaultGateways("").empty());
  // A machine without a gateway passes with no checks; otherwise each entry must parse as IPv4.
  for (const auto& gateway : SystemUtils::getGatewayIPs()) {
    in_addr addr{};
    EXPECT_EQ(inet_pton(AF_INET, gateway.c_str(), &addr), 1) << gateway;
  }
}

TEST(SystemUtils, DnsServersFromResolvConf) {
  UtilsTempDir dir;
  // The keyword must be a whole word, so nameserverx does not count, while extra blanks around
  // keyword and address do no harm. Lines starting with # or ; are comments.
  const std::string plain = dir.write("plain.conf",
                                      "# comment\nsearch example.org\nnameserver 192.0.2.1\n"
                                      "nameserver   2001:db8::53\n  nameserver 192.0.2.2 \n"
                                      "nameserverx 1.1.1.1\n;nameserver 1.1.1.2\n");
  const std::string stub = dir.write("stub.conf", "nameserver 127.0.0.53\noptions edns0\n");
  const std::string upstream = dir.write("upstream.conf", "nameserver 198.51.100.7\n");
  EXPECT_EQ(LinuxNetworkInfo::dnsServers(plain, upstream),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::53", "192.0.2.2"}));
  EXPECT_EQ(LinuxNetworkInfo::dnsServers(stub, upstream),
            (std::vector<std::string>{"198.51.100.7"}));
  // Without resolved's own file the stub address is all there is.
  EXPECT_EQ(LinuxNetworkInfo::dnsServers(stub, dir.path() + "/missing"),
            (std::vector<std::string>{"127.0.0.53"}));
  // The second file stands in only for the stub: with the first file missing, the list stays empty
  // although upstream exists.
  EXPECT_TRUE(LinuxNetworkInfo::dnsServers(dir.path() + "/missing", upstream).empty());
}

TEST(SystemUtils, LocalIpsLeaveOutLoopback) {
  for (const auto& ip : SystemUtils::getLocalIPs()) {
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "::1");
    // Link-local IPv6 addresses are left out too.
    EXPECT_NE(ip.rfind("fe80:", 0), 0u) << ip;
    // Sixteen bytes hold either family; the IPv4 attempt fills just the first four.
    in6_addr buffer{};
    EXPECT_TRUE(inet_pton(AF_INET, ip.c_str(), &buffer) == 1 ||
                inet_pton(AF_INET6, ip.c_str(), &buffer) == 1)
        << ip;
  }
}

// A copy of a system program under a name no other process on the machine has.
class UniqueProgram {
 public:
  // The kernel keeps 15 characters of a process name. With tag "sl" and a seven-digit process id
  // the name has 12, so it is not cut.
  UniqueProgram(const UtilsTempDir& dir, const std::string& original, const std::string& tag)
      : name_("orv" + tag + std::to_string(::getpid())) {
    path_ = dir.path() + "/" + name_;
    fs::copy_file(original, path_);
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~UniqueProgram() {
    // Only processes not yet reaped through endedBy are left here.
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }
  pid_t start(std::vector<std::string> args) {
    args.insert(args.begin(), path_);
    std::vector<char*> argv;
    // The pointers refer into args, so they are taken after the insert above, which may move the
    // strings.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, path_.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    pids_.push_back(pid);
    return pid;
  }
  // Waits (bounded) until the kernel shows the program's own name for pid.
  void waitForName(pid_t pid) const {
    // At most 200 rounds of 10 ms, about two seconds. Until exec has replaced the program, a new
    // process still carries its parent's name.
    for (int i = 0; i < 200; ++i) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name_.substr(0, 15)) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "process " << pid << " never showed its name";
  }
  // Reaps pid; true when it ended through the given signal.
  bool endedBy(pid_t pid, int signal) {
    // waitpid blocks without a limit, so call this only for a process that has been told to end.
    int status = 0;
    const bool reaped = ::waitpid(pid, &status, 0) == pid;
    // Forgotten once reaped: the kernel may give the id to another process, which the destructor
    // would then kill.
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == signal;
  }

 private:
  std::string name_;
  std::string path_;
  std::vector<pid_t> pids_;
};

TEST(SystemUtils, FindAndKillProcessesByName) {
  UtilsTempDir dir;
  // Declared after dir and therefore destroyed before it, so the processes are gone when their
  // program file is removed.
  UniqueProgram sleeper(dir, "/bin/sleep", "sl");
  EXPECT_FALSE(SystemUtils::isProcessRunning(sleeper.name()));
  const pid_t a = sleeper.start({"30"});
  const pid_t b = sleeper.start({"30"});
  sleeper.waitForName(a);
  sleeper.waitForName(b);
  EXPECT_TRUE(SystemUtils::isProcessRunning(sleeper.name()));
  auto found = LinuxHostInfo::findProcesses(sleeper.name());
  // Sorted because the order of the ids found is not part of what is tested.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{std::min(a, b), std::max(a, b)}));
  EXPECT_EQ(SystemUtils::killProcesses(sleeper.name(), 2s), 2);
  EXPECT_TRUE(sleeper.endedBy(a, SIGTERM));
  EXPECT_TRUE(sleeper.endedBy(b, SIGTERM));
  // Both are reaped by now, so nothing matches and the count is 0.
  EXPECT_EQ(SystemUtils::killProcesses(sleeper.name(), 2s), 0);
}

TEST(SystemUtils, KillEscalatesWhenTermIsIgnored) {
  UtilsTempDir dir;
  UniqueProgram shell(dir, "/bin/sh", "sh");
  // The loop uses only shell built-ins, so no child process appears and exactly one process has to
  // be killed. An empty trap makes the shell ignore SIGTERM.
  const pid_t pid = shell.start({"-c", "trap '' TERM; while :; do :; done"});
  shell.waitForName(pid);
  std::this_thread::sleep_for(100ms);  // let the shell install its trap
  EXPECT_EQ(SystemUtils::killProcesses(shell.name(), 200ms), 1);
  // The ending signal proves that SIGKILL followed after the 200 ms of grace.
  EXPECT_TRUE(shell.endedBy(pid, SIGKILL));
}

}  // namespace
}  // namespace core
