/*
 * Builds command lines that run programs as another local user and prepares the folders they read.
 * idleConnectionHolder joins the helpers: it opens the folder, writes a Python script there and
 * returns an argv wrapped by asNobody. Nothing here starts a process; the caller runs the argv.
 */
#include "support/api/unprivileged.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

std::vector<std::string> asNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

void openToAllUsers(const std::string& path) {
  namespace fs = std::filesystem;
  // For /tmp/a/b this visits b, a and tmp, then stops before the root.
  for (fs::path folder = fs::absolute(path); !folder.empty() && folder != folder.root_path();
       folder = folder.parent_path()) {
    const fs::perms perms = fs::status(folder).permissions();
    const fs::perms wanted = fs::perms::others_read | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::group_exec;
    // Bits are only added, so a folder keeps its write and sticky bits.
    if ((perms & wanted) != wanted) fs::permissions(folder, wanted, fs::perm_options::add);
  }
}

std::string systemPython() { return "/usr/bin/python3"; }

namespace {

// The list keeps a reference to each socket; without it Python would close them as the loop goes
// on.
const char* const kIdleHolder = R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket()
    s.settimeout(10)
    s.connect(("127.0.0.1", int(sys.argv[1])))
    held.append(s)
print("holding", len(held), flush=True)
time.sleep(600)
)";

}  // namespace

std::vector<std::string> idleConnectionHolder(const std::string& folder, int port, int count) {
  namespace fs = std::filesystem;
  openToAllUsers(folder);
  const std::string script = (fs::path(folder) / "idle_holder.py").string();
  {
    std::ofstream out(script, std::ios::trunc);
    out << kIdleHolder;
    if (!out) throw std::runtime_error("cannot write " + script);
  }
  // Set explicitly because a strict umask could leave the new file unreadable for nobody.
  fs::permissions(script, fs::perms(0644));
  return asNobody({systemPython(), script, std::to_string(port), std::to_string(count)});
}

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  // An unreadable folder, such as that of a process already gone, gives 0 instead of an exception.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace testsupport
