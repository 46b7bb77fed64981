// A proxy-setting back end over a small text file ("<mode>\n<url>"), standing in for the
// desktop's settings so the keeper can be tested without a desktop session.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session/pac_file_configuration.h"

namespace orvane::test {

class PacFileBackend : public core::IPacFileConfigurtion {
 public:
  explicit PacFileBackend(std::string path) : path_(std::move(path)) {}
  ~PacFileBackend() override;

  core::PacConfiguration readConfiguration() override;
  bool applyConfiguration(const std::string& pacUrl, const std::string& cert) override;
  bool restoreConfiguration(const core::PacEntry& saved) override;
  // With setWatched(true): an inotify descriptor on the setting file's folder; else -1.
  int watchChanges() override;

  // Writes the setting as the user or another program would. A missing file reads as
  // mode "none" with an empty URL.
  void write(const std::string& mode, const std::string& url);
  std::pair<std::string, std::string> read() const;  // mode, url
  // false: the setting can be neither read nor written (no desktop user).
  void setAvailable(bool available) { available_ = available; }
  // true: the keeper is told of changes instead of looking every interval. Before start.
  void setWatched(bool watched) { watched_ = watched; }
  int readCount() const { return reads_; }

  int applyCount() const { return applies_; }
  std::vector<std::string> certificates() const;  // every certificate applied, in order
  std::vector<std::string> appliedUrls() const;   // every URL applied, in order
  int restoreCount() const { return restores_; }

 private:
  std::string path_;
  std::atomic<bool> available_{true};
  std::atomic<int> applies_{0};
  std::atomic<int> restores_{0};
  std::atomic<int> reads_{0};
  bool watched_ = false;
  int inotifyFd_ = -1;        // the keeper's check thread only
  mutable std::mutex mutex_;  // guards certs_ and urls_
  std::vector<std::string> certs_;
  std::vector<std::string> urls_;
};

}  // namespace orvane::test
