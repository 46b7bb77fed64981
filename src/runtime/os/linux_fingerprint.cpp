#include "runtime/os/linux_fingerprint.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "runtime/system_utils.h"

namespace core::os {

namespace {

constexpr const char* kFallbackName = "machine_id";

// First line of the file, cut at a zero byte, without surrounding white space.
std::string readIdFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  line = line.substr(0, line.find('\0'));
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last - first + 1);
}

std::string randomId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char* const kHex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

// Writes id to a temporary file beside path and moves it into place. When replace is
// false, an id that another process stored meanwhile wins (link fails with EEXIST).
bool storeId(const std::string& path, const std::string& id, bool replace) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = id + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  bool stored = false;
  if (written && closed) {
    stored = replace ? ::rename(tmp.c_str(), path.c_str()) == 0
                     : ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  }
  const int savedErrno = errno;
  ::unlink(tmp.c_str());
  errno = savedErrno;
  return stored;
}

}  // namespace

std::string LinuxFingerprint::fallbackPath() const {
  if (!paths_.fallbackFile.empty()) return paths_.fallbackFile;
  return SystemUtils::getEnv("ORVANE_FOLDER_PATH") + kFallbackName;
}

std::string LinuxFingerprint::readMachineGuid() {
  for (const std::string* path : {&paths_.machineId, &paths_.dbusMachineId}) {
    std::string id = readIdFile(*path);
    if (!id.empty()) return id;
  }
  const std::string path = fallbackPath();
  std::string id = readIdFile(path);
  if (!id.empty()) return id;

  const bool replace = SystemUtils::fileExists(path);  // present but empty: overwrite it
  id = randomId();
  if (id.empty()) return id;
  if (!storeId(path, id, replace)) {
    spdlog::warn("cannot store the machine id in {}: {}", path, std::strerror(errno));
    return id;  // still usable for this process
  }
  // Another process may have stored its id first; everyone uses the stored one.
  std::string stored = readIdFile(path);
  return stored.empty() ? id : stored;
}

}  // namespace core::os
