// core::LogArchive: packs a log folder into one 7-Zip archive, in process, for a log upload.
#pragma once

#include <string>

namespace core {

class LogArchive {
 public:
  LogArchive() = delete;

  // Writes every regular file under folder (recursively) into archivePath, stored under the
  // folder's own name ("logs/orvane.log"). Throws skiffen::SysException naming the file and the
  // reason when anything fails; a partly written archive is removed first.
  static void create(const std::string& archivePath, const std::string& folder);
};

}  // namespace core
