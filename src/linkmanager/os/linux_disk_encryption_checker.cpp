#include "linkmanager/os/linux_disk_encryption_checker.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace core::os {

namespace {

namespace fs = std::filesystem;

// Device-mapper stacks are shallow (LVM on LUKS on a partition); a deeper chain is a loop.
constexpr int kMaxStackDepth = 16;
constexpr const char* kCryptUuidPrefix = "CRYPT-";

std::string firstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

struct RootMount {
  std::string majorMinor;
  std::string source;
};

// The last mount of "/" in a mountinfo file (the one that is visible).
bool findRootMount(const std::string& mountInfo, RootMount& root) {
  std::ifstream in(mountInfo);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (parts.size() < 10 || parts[4] != "/") continue;
    std::size_t separator = 6;
    while (separator < parts.size() && parts[separator] != "-") ++separator;
    if (separator + 2 >= parts.size()) continue;
    root = RootMount{parts[2], parts[separator + 2]};
    found = true;
  }
  return found;
}

fs::path canonicalOrEmpty(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  return error ? fs::path() : resolved;
}

// Whether the block device of this sysfs folder is a dm-crypt device or is built on one.
bool onCryptDevice(const fs::path& dir, int depth) {
  if (depth > kMaxStackDepth) return false;
  if (firstLine(dir / "dm" / "uuid").rfind(kCryptUuidPrefix, 0) == 0) return true;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir / "slaves", error)) {
    const fs::path lower = canonicalOrEmpty(entry.path());
    if (!lower.empty() && onCryptDevice(lower, depth + 1)) return true;
  }
  // A partition lies on the disk that holds it.
  if (fs::exists(dir / "partition", error)) return onCryptDevice(dir.parent_path(), depth + 1);
  return false;
}

}  // namespace

std::string LinuxDiskEncryptionChecker::rootDeviceDir(std::string& reason, bool& expected) const {
  RootMount root;
  if (!findRootMount(paths_.mountInfo, root)) {
    reason = "no root file system in " + paths_.mountInfo;
    return {};
  }
  fs::path dir = canonicalOrEmpty(fs::path(paths_.sysDir) / "dev" / "block" / root.majorMinor);
  // File systems such as btrfs report an anonymous device number: use the mount source.
  const std::string devPrefix = "/dev/";
  if (dir.empty() && root.source.rfind(devPrefix, 0) == 0) {
    const fs::path device =
        canonicalOrEmpty(fs::path(paths_.devDir) / root.source.substr(devPrefix.size()));
    if (!device.empty()) {
      dir = canonicalOrEmpty(fs::path(paths_.sysDir) / "class" / "block" / device.filename());
    }
  }
  if (dir.empty()) {
    reason =
        "the root file system " + root.source + " (" + root.majorMinor + ") is on no block device";
    // An anonymous device (major 0) not named after a device file is a root in memory or of a
    // container (overlay, tmpfs): there is no disk of this system's own to encrypt. A root named
    // after a device file that cannot be found is a fault worth a look.
    expected = root.majorMinor.rfind("0:", 0) == 0 && root.source.rfind(devPrefix, 0) != 0;
  }
  return dir.string();
}

bool LinuxDiskEncryptionChecker::isMainDiskEncrypted(bool& failed) {
  reason_.clear();
  expected_ = false;
  const std::string dir = rootDeviceDir(reason_, expected_);
  if (dir.empty()) {
    failed = true;
    return false;
  }
  return onCryptDevice(dir, 0);
}

}  // namespace core::os
