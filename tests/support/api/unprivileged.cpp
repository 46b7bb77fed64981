#include "support/api/unprivileged.h"

#include <filesystem>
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
  for (fs::path folder = fs::absolute(path); !folder.empty() && folder != folder.root_path();
       folder = folder.parent_path()) {
    const fs::perms perms = fs::status(folder).permissions();
    const fs::perms wanted = fs::perms::others_read | fs::perms::others_exec |
                             fs::perms::group_read | fs::perms::group_exec;
    if ((perms & wanted) != wanted) fs::permissions(folder, wanted, fs::perm_options::add);
  }
}

std::string systemPython() { return "/usr/bin/python3"; }

}  // namespace testsupport
