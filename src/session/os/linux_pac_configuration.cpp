#include "session/os/linux_pac_configuration.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace core::os {

namespace {

constexpr const char* kMode = "mode";
constexpr const char* kUrl = "autoconfig-url";

// SHA-256 fingerprint (colon-separated hex) of the first PEM certificate; empty when the
// text holds none.
std::string fingerprintOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!x509) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(x509.get(), EVP_sha256(), md, &len) != 1) return {};
  std::string out;
  char hex[4];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    out += hex;
  }
  return out;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

LinuxPacConfiguration::LinuxPacConfiguration() : LinuxPacConfiguration(Options()) {}

LinuxPacConfiguration::LinuxPacConfiguration(Options options) : options_(std::move(options)) {}

LinuxPacConfiguration::~LinuxPacConfiguration() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

std::optional<std::string> LinuxPacConfiguration::parseStringLiteral(const std::string& text) {
  std::string t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  if (t.size() < 2 || (t.front() != '\'' && t.front() != '"') || t.back() != t.front()) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    if (c == '\\' && i + 2 < t.size()) {
      c = t[++i];
      switch (c) {
        case 'n':
          c = '\n';
          break;
        case 't':
          c = '\t';
          break;
        case 'r':
          c = '\r';
          break;
        case 'f':
          c = '\f';
          break;
        case 'v':
          c = '\v';
          break;
        case 'b':
          c = '\b';
          break;
        default:
          break;  // \\, \' and \" stand for themselves
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string LinuxPacConfiguration::stringLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

void LinuxPacConfiguration::reportUnavailable(const std::string& why, bool expected) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unavailableLogged_) return;
  unavailableLogged_ = true;
  spdlog::log(expected ? spdlog::level::info : spdlog::level::warn,
              "proxy settings cannot be applied: {}", why);
}

std::optional<std::string> LinuxPacConfiguration::gsettings(const std::vector<std::string>& args) {
  const std::optional<ConsoleUser> user = options_.consoleUser();
  if (!user) {
    reportUnavailable("no user is logged in at the console", true);
    return std::nullopt;
  }
  if (::access(options_.gsettings.c_str(), X_OK) != 0) {
    reportUnavailable(options_.gsettings + " is not available", true);
    return std::nullopt;
  }
  std::vector<std::string> argv = {options_.gsettings};
  argv.insert(argv.end(), args.begin(), args.end());
  const ExecResult result =
      SystemUtils::execAsUser(*user, argv, {options_.environment, options_.timeout});
  if (!result.started || result.exitCode != 0) {
    reportUnavailable("gsettings " + args.front() + " failed for user " + user->name +
                      " (exit code " + std::to_string(result.exitCode) + ")");
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unavailableLogged_) spdlog::info("proxy settings can be applied again");
    unavailableLogged_ = false;
  }
  return result.output;
}

std::string LinuxPacConfiguration::configFolder(const ConsoleUser& user) const {
  std::string config = user.home + "/.config";
  const std::string prefix = "XDG_CONFIG_HOME=";
  for (const std::string& entry : options_.environment) {
    if (entry.compare(0, prefix.size(), prefix) == 0) config = entry.substr(prefix.size());
  }
  return config;
}

int LinuxPacConfiguration::watchChanges() {
  const std::optional<ConsoleUser> user = options_.consoleUser();
  std::lock_guard<std::mutex> lock(mutex_);
  if (inotifyFd_ < 0) {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) {
      spdlog::warn("proxy settings: no inotify ({}), looked at every second", std::strerror(errno));
      return -1;
    }
  }
  // Folder to watch and what in it: the folders themselves for any file written, replaced or
  // removed in them; a parent of a folder not yet made only for what is made in it.
  std::map<std::string, uint32_t> wanted;
  const uint32_t inFolder = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  const uint32_t inParent = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  auto watch = [&](std::string folder) {
    for (bool own = true;; own = false) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        wanted[folder] |= own ? inFolder : inParent;
        return;
      }
      const std::size_t slash = folder.find_last_of('/');
      if (slash == std::string::npos || folder == "/") return;
      folder = slash == 0 ? "/" : folder.substr(0, slash);
    }
  };
  watch(options_.seatFolder);
  if (user) {
    const std::string config = configFolder(*user);
    watch(config + "/dconf");
    watch(config + "/glib-2.0/settings");
    watch("/etc/dconf/db");
  }
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(inotifyFd_, it->second);
    it = watches_.erase(it);
  }
  bool complete = true;
  for (const auto& [folder, mask] : wanted) {
    // Adding a folder watched already only sets its mask (a folder made anew gets a new one).
    const int wd = ::inotify_add_watch(inotifyFd_, folder.c_str(), mask);
    if (wd < 0) {
      complete = false;
      watches_.erase(folder);
      continue;
    }
    watches_[folder] = wd;
  }
  // What came before, and what the watches just changed reported, is covered by the look
  // that follows this call.
  char events[4096];
  while (::read(inotifyFd_, events, sizeof events) > 0) {
  }
  // A user whose setting could not be read: gsettings may work in a moment (the session's
  // bus starting) with no watched file changing, so the keeper looks again every second.
  if (!complete || (user && !lastRead_)) return -1;
  return inotifyFd_;
}

std::string LinuxPacConfiguration::settingsStamp(const ConsoleUser& user) const {
  const std::string config = configFolder(user);
  std::string stamp = std::to_string(user.uid);
  // Both back ends replace their file on every write, so a change shows in the inode or time;
  // the system's dconf databases (defaults and locks an administrator sets) are replaced in
  // their folder, which shows in the folder's time.
  for (const std::string& path : {config + "/dconf/user", config + "/glib-2.0/settings/keyfile",
                                  std::string("/etc/dconf/db")}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      stamp += " -";
      continue;
    }
    stamp += " " + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return stamp;
}

PacConfiguration LinuxPacConfiguration::readConfiguration() {
  const std::optional<ConsoleUser> user = options_.consoleUser();
  // Taken before gsettings runs: a change made while it reads is seen at the next look.
  const std::string stamp = user ? settingsStamp(*user) : std::string();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (user && lastRead_ && lastRead_->stamp == stamp && now - lastRead_->at < kRereadAfter) {
      return lastRead_->configuration;
    }
    lastRead_.reset();
  }
  const std::optional<std::string> output = gsettings({"list-recursively", kSchema});
  if (!output) return {};
  std::optional<std::string> mode, url;
  std::istringstream lines(*output);
  const std::string prefix = std::string(kSchema) + " ";
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = line.substr(prefix.size());
    const std::size_t blank = rest.find(' ');
    if (blank == std::string::npos) continue;
    const std::string key = rest.substr(0, blank);
    if (key == kMode) mode = parseStringLiteral(rest.substr(blank + 1));
    if (key == kUrl) url = parseStringLiteral(rest.substr(blank + 1));
  }
  if (!mode || !url) {
    reportUnavailable(std::string("the schema ") + kSchema + " has no readable mode or URL");
    return {};
  }
  PacEntry entry;
  entry.pacUrl = *url;
  entry.mode = *mode;
  entry.enabled = *mode == "auto";
  PacConfiguration configuration{{"global", entry}};
  if (user) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastRead_ = LastRead{stamp, now, configuration};
  }
  return configuration;
}

bool LinuxPacConfiguration::writeSettings(const std::string& url, const std::string& mode) {
  {
    // Whatever the write leaves is read again, whether or not a file shows the change.
    std::lock_guard<std::mutex> lock(mutex_);
    lastRead_.reset();
  }
  // The URL goes first so that "auto" never points at a stale URL, and away last.
  if (mode == "auto") {
    return gsettings({"set", kSchema, kUrl, stringLiteral(url)}) &&
           gsettings({"set", kSchema, kMode, stringLiteral(mode)});
  }
  return gsettings({"set", kSchema, kMode, stringLiteral(mode)}) &&
         gsettings({"set", kSchema, kUrl, stringLiteral(url)});
}

bool LinuxPacConfiguration::applyConfiguration(const std::string& pacUrl, const std::string& cert) {
  if (!cert.empty()) installCertificate(cert);
  return writeSettings(pacUrl, pacUrl.empty() ? "none" : "auto");
}

bool LinuxPacConfiguration::restoreConfiguration(const PacEntry& saved) {
  removeCertificate();
  std::string mode = saved.mode;
  if (mode != "none" && mode != "manual" && mode != "auto") mode = saved.enabled ? "auto" : "none";
  return writeSettings(saved.pacUrl, mode);
}

std::string LinuxPacConfiguration::certificatePath() const {
  return options_.certificateFolder + "/" + options_.certificateName;
}

bool LinuxPacConfiguration::installCertificate(const std::string& cert) {
  const std::string fingerprint = fingerprintOf(cert);
  if (fingerprint.empty()) {
    spdlog::error("proxy certificate not installed: the text is not a PEM certificate");
    return false;
  }
  const std::string path = certificatePath();
  if (readFile(path) == cert) return true;  // already trusted: no bundle rebuild
  ::mkdir(options_.certificateFolder.c_str(), 0755);
  // A private temporary file beside the target, renamed into place once complete; its name
  // does not end in ".crt", so the bundle builder never picks up a half-written file.
  std::string temp = options_.certificateFolder + "/.orvane-proxy.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    spdlog::error("proxy certificate not installed: cannot create a file in {}: {}",
                  options_.certificateFolder, std::strerror(errno));
    return false;
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < cert.size();) {
    const ssize_t n = ::write(fd, cert.data() + done, cert.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += std::size_t(n);
  }
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    spdlog::error("proxy certificate not installed: writing {} failed: {}", path,
                  std::strerror(errno));
    ::unlink(temp.c_str());
    return false;
  }
  spdlog::info("proxy certificate installed: {} sha256 {}", path, fingerprint);
  updateBundle();
  return true;
}

void LinuxPacConfiguration::removeCertificate() {
  const std::string path = certificatePath();
  if (::unlink(path.c_str()) != 0) {
    if (errno != ENOENT) spdlog::error("cannot remove {}: {}", path, std::strerror(errno));
    return;
  }
  spdlog::info("proxy certificate removed: {}", path);
  updateBundle();
}

void LinuxPacConfiguration::updateBundle() {
  if (options_.updateCommand.empty()) return;
  const ExecResult r = SystemUtils::execWithResult(options_.updateCommand, {{}, options_.timeout});
  if (!r.started || r.exitCode != 0) {
    spdlog::error("{} failed (exit code {})", options_.updateCommand.front(), r.exitCode);
  }
}

}  // namespace core::os
