/*
 * Takes over resolv.conf by setting the original aside and putting a rendered file, known by the
 * marker at its start, in its place. apply saves first, renders from the saved copy and then
 * writes; revert and recover both end in restoreSaved, which undoes this. The state that matters
 * is on disk, so it outlives the process: savedPath holds the original, absentPath records that
 * there was none, and either one existing means a takeover has not been undone. recover serves an
 * earlier run's leftovers and so belongs before the first apply.
 */
#include "dns/os/resolv_conf_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/atomic_file.h"
#include "runtime/sys_exception.h"
#include "runtime/text_utils.h"

namespace core::os {

namespace {

bool exists(const std::string& path) {
  // lstat looks at the entry itself, so a symbolic link counts as existing even when the file it
  // points at is gone.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened and an empty one both give "", so callers that must tell them
  // apart check for themselves.
  return in ? text.str() : std::string();
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "/etc/resolv.conf" gives "/etc", "/resolv.conf" gives "/" and a bare "resolv.conf" gives ".".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void syncFolder(const std::string& path) {
  // A rename or unlink is sure to survive a power loss only once its folder is synced. This is
  // best effort: a failure here does not undo the change.
  const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Rewrites an existing file in place (for a file that is a mount point and cannot be renamed
// over). 0 when done, else the system's error number.
int writeInPlace(const std::string& path, const std::string& text) {
  // Without O_CREAT a missing file is an error, and O_NOFOLLOW refuses a symbolic link instead of
  // overwriting the file behind it. O_TRUNC empties the file at once, so the old text must already
  // be kept elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in for it; looping on would never end.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  return synced != 0 ? synced : closed;
}

void appendUnique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

ResolvConfBackend::ResolvConfBackend(LinuxDnsPaths paths) : paths_(std::move(paths)) {}

bool ResolvConfBackend::isUsable(const LinuxDnsPaths& paths) {
  // The folder's permission decides, not the file's, because saving the original and renaming over
  // the target both change entries in the folder.
  return ::access(folderOf(paths.resolvConf).c_str(), W_OK) == 0;
}

std::string ResolvConfBackend::whyNotUsable(const LinuxDnsPaths& paths) {
  const std::string folder = folderOf(paths.resolvConf);
  if (::access(folder.c_str(), W_OK) == 0) return "";
  return folder + ": " + std::strerror(errno);
}

std::string ResolvConfBackend::render(const ResolverSettings& settings, const std::string& original,
                                      const std::string& savedPath) {
  // Ours comes first because the system resolver tries the servers in the order listed; an
  // original that already names it does not repeat it.
  std::vector<std::string> servers = {settings.server};
  std::vector<std::string> search =
      settings.everyName ? std::vector<std::string>() : settings.searchDomains;
  std::vector<std::string> keptLines;
  std::istringstream lines(original);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "nameserver") {
      std::string server;
      words >> server;
      if (!server.empty()) appendUnique(servers, server);
    } else if (keyword == "search" || keyword == "domain") {
      // All search and domain lines are merged into one, since the resolver lets the last such
      // line win. With searchDomains {corp.example} and an original "search home.lan
      // corp.example", the result is "search corp.example home.lan".
      std::string name;
      while (words >> name) appendUnique(search, name);
    } else if (keyword == "options" || keyword == "sortlist") {
      keptLines.push_back(line);
    }
  }
  // Cuts from the end, so the original's last servers drop out before ours could.
  if (servers.size() > kMaxNameServers) servers.resize(kMaxNameServers);
  std::string text = std::string(kMarker) + " while the device is logged in.\n";
  text += "# The original file is kept in " + savedPath + " and comes back at logout.\n";
  for (const std::string& server : servers) text += "nameserver " + server + "\n";
  if (!search.empty()) {
    text += "search";
    for (const std::string& name : search) text += " " + name;
    text += "\n";
  }
  for (const std::string& kept : keptLines) text += kept + "\n";
  return text;
}

std::vector<std::string> ResolvConfBackend::serversOf(const std::string& text,
                                                      const std::string& ours) {
  std::vector<std::string> servers;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword, server;
    words >> keyword >> server;
    // Our own address is skipped, or queries forwarded to the original servers would come straight
    // back to us.
    if (keyword != "nameserver" || server == ours) continue;
    // Our forwarded queries leave from IPv4 sockets.
    in_addr parsed{};
    if (::inet_pton(AF_INET, server.c_str(), &parsed) != 1) continue;
    appendUnique(servers, server);
  }
  return servers;
}

bool ResolvConfBackend::isOurs() const {
  const std::string text = readText(paths_.resolvConf);
  return text.compare(0, std::strlen(kMarker), kMarker) == 0;
}

bool ResolvConfBackend::saveOriginal() {
  // An earlier save is never overwritten: on a second apply the live file is ours, and saving it
  // would lose the real original.
  if (exists(savedPath()) || exists(absentPath())) return true;
  const std::string& target = paths_.resolvConf;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || isOurs()) {
    // No original (or only a file of ours without its saved original): revert removes ours.
    if (exists(target)) {
      spdlog::warn("resolv.conf: {} is ours but its original is missing", target);
    }
    // The empty file at absentPath stands for "there was none", which tells restoreSaved to remove
    // our file instead of moving one back.
    return writeFileAtomically(absentPath(), "", 0644);
  }
  if (S_ISLNK(st.st_mode)) {
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n <= 0) return false;
    // readlink adds no terminator, so the length it returns is the only end of the link's text.
    link.resize(static_cast<std::size_t>(n));
    // symlink cannot replace an existing entry, so the copy is made under a temporary name and
    // renamed, and savedPath never appears half made. The unlink clears a leftover of the same
    // name.
    const std::string temporary = savedPath() + ".tmp" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(link.c_str(), temporary.c_str()) != 0) return false;
    if (::rename(temporary.c_str(), savedPath().c_str()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
    syncFolder(savedPath());
    return true;
  }
  std::ifstream in(target, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  // A failed read must not pass for an empty original, which would later be put back over the real
  // one.
  if (!in) return false;
  // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
  return writeFileAtomically(savedPath(), content.str(), st.st_mode & 07777);
}

std::string ResolvConfBackend::originalText() const {
  if (!exists(savedPath())) return "";
  // When the saved copy is a symbolic link, the read follows it and gives the text of the file it
  // points at.
  return readText(savedPath());
}

std::string ResolvConfBackend::writeTarget(const std::string& text) {
  int error = 0;
  if (writeFileAtomically(paths_.resolvConf, text, 0644, &error)) return "";
  // A bind-mounted file (as in containers) cannot be renamed over; the original is saved
  // already, so rewriting it in place loses nothing even if we die half way.
  if (exists(paths_.resolvConf) && !isSymlink(paths_.resolvConf)) {
    // Links do not get here: they belong to the rename above, and O_NOFOLLOW would refuse them.
    // From here on error is this second attempt's reason, which is the one reported.
    error = writeInPlace(paths_.resolvConf, text);
    if (error == 0) return "";
  }
  return std::strerror(error != 0 ? error : EIO);
}

void ResolvConfBackend::dropSaved() {
  ::unlink(savedPath().c_str());
  ::unlink(absentPath().c_str());
  syncFolder(savedPath());
}

std::string ResolvConfBackend::apply(const ResolverSettings& settings) {
  if (!saveOriginal()) {
    return paths_.resolvConf + ": its original cannot be kept beside it: " + std::strerror(errno);
  }
  // Rendering from the saved original and not from the live file keeps repeated applies from
  // piling up: a search name dropped from the settings also leaves resolv.conf.
  const std::string original = originalText();
  originalServers_ = serversOf(original, settings.server);
  const std::string text = render(settings, original, savedPath());
  // The same settings again (a batch of names that changed nothing here) write nothing.
  if (readText(paths_.resolvConf) == text) return "";
  // Must be read before the write, after which the target carries our marker either way. If it was
  // ours already, a failed write keeps the saved original, which is still needed to undo the
  // earlier apply.
  const bool wasOurs = isOurs();
  const std::string failure = writeTarget(text);
  if (!failure.empty()) {
    // The original was kept for a file of ours that never took its place: nothing is to be
    // put back, and nothing of ours may later be taken for a replacement by someone else.
    if (!wasOurs) dropSaved();
    return paths_.resolvConf + ": " + failure;
  }
  spdlog::info("DNS: {} now sends the machine's queries to our resolver at {}{}", paths_.resolvConf,
               settings.server, wasOurs ? "" : "; the original comes back at logout");
  return "";
}

void ResolvConfBackend::restoreSaved() {
  const std::string& target = paths_.resolvConf;
  if (exists(savedPath())) {
    // A target without our marker was written by someone else since, so it stays and the saved
    // copy is dropped. A missing target or one of ours is replaced: by rename, which also brings
    // back a link or the old mode, or by rewriting in place when the rename fails. A saved link
    // cannot go the second way, since only its text would be written.
    if (exists(target) && !isOurs()) {
      spdlog::warn(
          "resolv.conf: {} was replaced by another program while ours was in place; "
          "keeping it",
          target);
      ::unlink(savedPath().c_str());
    } else if (::rename(savedPath().c_str(), target.c_str()) == 0) {
      spdlog::info("DNS: {} put back as it was before login", target);
    } else if (!isSymlink(savedPath()) && writeInPlace(target, readText(savedPath())) == 0) {
      ::unlink(savedPath().c_str());
      spdlog::info("DNS: {} put back as it was before login (rewritten in place)", target);
    } else {
      spdlog::error("DNS: {} cannot be put back from {}: {}", target, savedPath(),
                    std::strerror(errno));
      // The saved copy stays on disk, so a later revert or recover can try again.
      return;
    }
  }
  if (exists(absentPath())) {
    // Only a file of ours is removed. One that cannot be unlinked, such as a mount point, is
    // emptied instead.
    if (isOurs() && ::unlink(target.c_str()) != 0) (void)writeInPlace(target, "");
    ::unlink(absentPath().c_str());
    spdlog::info("DNS: {} removed (there was none before login)", target);
  }
  syncFolder(target);
}

void ResolvConfBackend::revert() {
  originalServers_.clear();
  restoreSaved();
}

void ResolvConfBackend::recover() {
  // With neither file present the last run put everything back, or never took over.
  if (!exists(savedPath()) && !exists(absentPath())) return;
  spdlog::warn("resolv.conf: an earlier run left {} configured; putting the original back",
               paths_.resolvConf);
  restoreSaved();
}

}  // namespace core::os
