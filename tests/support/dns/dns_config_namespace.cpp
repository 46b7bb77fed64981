/*
 * Moves the calling process off the machine's mounts and network, lays tmpfs over /etc and on
 * request /run, and creates a veth pair there. enter() has to come first, since startResolved()
 * writes users to /etc and a bus configuration and logs to /run. Both report failure as text and
 * success as an empty string, and they stop at the first step that fails. The namespaces belong to
 * the process, so enter() is static, while the two daemons belong to the object that started them.
 */
#include "support/dns/dns_config_namespace.h"

#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/netns.h"

namespace testsupport {

namespace {

// Reads errno, so it has to be called straight after the failing call, before another one can
// change it.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Shows that the path exists, not that a server behind it answers yet; startResolved() asks
// resolvectl for that.
bool waitForPath(const std::string& path, std::chrono::seconds timeout) {
  return orvane::test::eventually([&] { return ::access(path.c_str(), F_OK) == 0; }, timeout,
                                  orvane::test::kSlowPoll);
}

// Returns "" on exit status 0, else the command and its output: {"ip", "link"} gives "ip link
// failed: " and the text, the space before "failed" coming from the loop.
std::string run(const std::vector<std::string>& argv) {
  std::string output;
  if (runCommand(argv, &output, std::chrono::seconds(30)) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    return line + "failed: " + output;
  }
  return "";
}

}  // namespace

bool pathExists(const std::string& path) {
  // lstat does not follow links, so a link whose target is missing counts as present, unlike with
  // access() in waitForPath().
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string DnsConfigNamespace::resolvedRoot() {
  const char* root = std::getenv("ORVANE_RESOLVED_ROOT");
  // A variable that is set but empty counts as unset.
  return root != nullptr && *root != '\0' ? root : "/opt/orvane-test/systemd-resolved";
}

std::string DnsConfigNamespace::enter(Etc etc, bool privateRun, const std::string& tunnelInterface,
                                      const std::string& tunnelAddress) {
  if (::geteuid() != 0) return "needs root for mount and network namespaces";
  // unshare acts on the calling thread, and what it starts afterwards inherits the new namespaces;
  // threads already running stay in the old ones.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare");
  // A new mount namespace keeps the propagation type of its mounts. Where / is shared, the mounts
  // below would spread back to the machine, so the whole tree is made private first.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("making / private");
  }
  // A tmpfs copy of /etc, bound over /etc; its staging folder goes again at once.
  char staging[] = "/tmp/orvane-dns-etc-XXXXXX";
  if (::mkdtemp(staging) == nullptr) return failed("mkdtemp");
  std::string error;
  // The chain stops at the first failure and keeps its text in error, so the cleanup below runs
  // either way and cannot overwrite errno before the message is built. Once bound, the tmpfs stays
  // mounted on /etc, so detaching the staging mount does not take the files away.
  if (::mount("tmpfs", staging, "tmpfs", 0, "mode=0755") != 0) {
    error = failed("tmpfs for /etc");
  } else if (!(error = run({"/bin/cp", "-a", "/etc/.", staging})).empty()) {
  } else if (::mount(staging, "/etc", nullptr, MS_BIND, nullptr) != 0) {
    error = failed("binding the copy over /etc");
  }
  ::umount2(staging, MNT_DETACH);
  ::rmdir(staging);
  if (!error.empty()) return error;
  // Checked before the unlink below, which would delete the machine's own resolv.conf if /etc were
  // still the real one.
  struct statfs fs {};
  if (::statfs("/etc", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    return "/etc is not the private copy; refusing to go on";
  }
  // The test starts from a resolv.conf of its own.
  ::unlink("/etc/resolv.conf");
  // A bind mount needs both source and target to exist, hence the two empty files. Renaming over a
  // mount point fails with EBUSY, so in this case resolv.conf has to be written in place.
  if (etc == Etc::kBindMountedFile) {
    std::ofstream("/etc/resolv.conf") << "";
    std::ofstream("/etc/orvane-test-resolv.conf") << "";
    if (::mount("/etc/orvane-test-resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
        0) {
      return failed("binding a file over /etc/resolv.conf");
    }
  }
  if (privateRun) {
    // The empty tmpfs hides the machine's /run, its bus socket included; the folders that the bus
    // and resolved use are made anew.
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return failed("tmpfs for /run");
    ::mkdir("/run/dbus", 0755);
    ::mkdir("/run/systemd", 0755);
  }
  const std::string ip = NetNs::ipTool();
  // The order matters: a new network namespace starts with lo down, the pair must exist before it
  // gets an address, and a veth end has carrier once both ends are up. Interface names hold 15
  // characters at most and the peer adds a "p", so tunnelInterface may have 14.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {ip, "link", "set", "lo", "up"},
           {ip, "link", "add", tunnelInterface, "type", "veth", "peer", "name",
            tunnelInterface + "p"},
           {ip, "addr", "add", tunnelAddress + "/24", "dev", tunnelInterface},
           {ip, "link", "set", tunnelInterface + "p", "up"},
           {ip, "link", "set", tunnelInterface, "up"}}) {
    const std::string problem = run(argv);
    if (!problem.empty()) return problem;
  }
  return "";
}

std::string DnsConfigNamespace::startResolved() {
  const std::string daemon = resolvedRoot() + "/lib/systemd/systemd-resolved";
  if (::access(daemon.c_str(), X_OK) != 0 || ::access(resolvectl().c_str(), X_OK) != 0) {
    return "systemd-resolved is not unpacked in " + resolvedRoot() +
           " (scripts/install-deps.sh does it)";
  }
  struct statfs fs {};
  // A tmpfs alone does not prove that /run is private, as the machine's own is often one too. An
  // existing bus socket therefore also refuses, which includes the one left by an earlier call.
  if (::statfs("/run", &fs) != 0 || fs.f_type != TMPFS_MAGIC ||
      ::access("/run/dbus/system_bus_socket", F_OK) == 0) {
    return "/run is not private; refusing to start a bus there";
  }
  // resolved drops its privileges to its own user, which the private /etc gets.
  if (readFileText("/etc/passwd").find("\nsystemd-resolve:") == std::string::npos) {
    std::ofstream("/etc/passwd", std::ios::app)
        << "systemd-resolve:x:64991:64991::/run/systemd/resolve:/usr/sbin/nologin\n";
    std::ofstream("/etc/group", std::ios::app) << "systemd-resolve:x:64991:\n";
  }
  std::ofstream("/run/orvane-test-bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type>"
         "<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
  // With --nofork the daemon stays the process that bus_ holds. Its socket is awaited before
  // resolved starts, because resolved is to connect to it.
  ChildProcess::Options busOptions;
  busOptions.logFile = "/run/orvane-test-bus.log";
  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=/run/orvane-test-bus.conf",
                               "--nofork"},
      busOptions);
  if (!waitForPath("/run/dbus/system_bus_socket", std::chrono::seconds(20))) {
    return "the private system bus did not start: " + bus_->log();
  }
  ChildProcess::Options options;
  options.logFile = "/run/orvane-test-resolved.log";
  options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket"};
  resolved_ = std::make_unique<ChildProcess>(std::vector<std::string>{daemon}, options);
  if (!waitForPath("/run/systemd/resolve/io.systemd.Resolve", std::chrono::seconds(20))) {
    return "systemd-resolved did not start: " + resolved_->log();
  }
  // Its bus name comes a moment after its socket.
  const bool answers = orvane::test::eventually(
      [this] {
        // status needs a reply from resolved over the bus, so exit status 0 shows that its name is
        // taken and it serves requests.
        std::string output;
        return runCommand({resolvectl(), "--no-pager", "status"}, &output,
                          std::chrono::seconds(10)) == 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  if (answers) return "";
  return "systemd-resolved does not answer on the bus: " + resolved_->log();
}

}  // namespace testsupport
