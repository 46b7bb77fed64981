/*
 * Keeps one proxy setting in a small file, mode on the first line and URL on the second, behind
 * the interface the keeper works through. Applying and restoring both end in the same write a test
 * uses to play another program, so the two sides meet only in the file. The history of URLs and
 * certificates is kept under a mutex, the counters are atomic.
 */
#include "support/session/pac_file_backend.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace orvane::test {

std::pair<std::string, std::string> PacFileBackend::read() const {
  std::ifstream in(path_);
  std::string mode, url;
  if (!std::getline(in, mode)) return {"none", ""};
  std::getline(in, url);
  return {mode, url};
}

void PacFileBackend::write(const std::string& mode, const std::string& url) {
  const std::string temp = path_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << mode << "\n" << url << "\n";
  }
  // The stream is closed by the end of the block above, so the rename swaps in a complete file and
  // a reader never sees half a setting. It also raises the IN_MOVED_TO event that watchChanges()
  // waits for.
  std::rename(temp.c_str(), path_.c_str());
}

PacFileBackend::~PacFileBackend() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

int PacFileBackend::watchChanges() {
  if (!watched_) return -1;
  if (inotifyFd_ < 0) {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string folder = path_.substr(0, path_.find_last_of('/'));
    if (inotifyFd_ < 0 || ::inotify_add_watch(inotifyFd_, folder.c_str(), IN_MOVED_TO) < 0) {
      return -1;
    }
  }
  char events[4096];
  // Empties the queue, so the descriptor becomes readable again only for a later change; being
  // non-blocking, the read ends the loop once nothing is left.
  while (::read(inotifyFd_, events, sizeof events) > 0) {
  }
  return inotifyFd_;
}

core::PacConfiguration PacFileBackend::readConfiguration() {
  // Counted even while unavailable, unlike applies and restores.
  ++reads_;
  if (!available_) return {};
  const auto [mode, url] = read();
  return {{"global", core::PacEntry{url, mode == "auto", mode}}};
}

bool PacFileBackend::applyConfiguration(const std::string& pacUrl, const std::string& cert) {
  if (!available_) return false;
  ++applies_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    urls_.push_back(pacUrl);
    if (!cert.empty()) certs_.push_back(cert);
  }
  write(pacUrl.empty() ? "none" : "auto", pacUrl);
  return true;
}

bool PacFileBackend::restoreConfiguration(const core::PacEntry& saved) {
  if (!available_) return false;
  ++restores_;
  // A saved mode wins; without one, the enabled flag picks "auto" or "none".
  write(saved.mode.empty() ? (saved.enabled ? "auto" : "none") : saved.mode, saved.pacUrl);
  return true;
}

std::vector<std::string> PacFileBackend::certificates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return certs_;
}

std::vector<std::string> PacFileBackend::appliedUrls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urls_;
}

}  // namespace orvane::test
