// core::os::LinuxContext: the device's posture facts on Linux: the console user's password
// (its shadow entry), the GNOME screen lock (read as that user), antivirus agents (running
// processes, from a product table) and the encryption of the root file system's disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linkmanager/core_context.h"
#include "runtime/system_utils.h"

namespace core::os {

// One antivirus product: detected when every one of its processes runs.
struct AntivirusProduct {
  AntivirusType id;
  std::vector<std::string> processes;  // /proc/<pid>/comm names
};

class LinuxContext : public ICoreContext {
 public:
  using ConsoleUserReader = std::function<std::optional<ConsoleUser>()>;
  // Runs a program (absolute path, argument vector) as the given user.
  using UserCommandRunner =
      std::function<ExecResult(const ConsoleUser&, const std::vector<std::string>&)>;
  using CheckerFactory = std::function<std::unique_ptr<IDiskEncryptionChecker>()>;

  // Where the facts come from; tests replace the files, the user, the runner and the checker.
  struct Sources {
    std::string shadowFile = "/etc/shadow";
    std::string procDir = "/proc";
    ConsoleUserReader consoleUser;  // default: logind's active session on seat0
    UserCommandRunner runAsUser;    // default: SystemUtils::execAsUser with commandTimeout
    std::chrono::milliseconds commandTimeout{5000};
    CheckerFactory diskChecker;  // default: LinuxDiskEncryptionChecker on the real system
    std::vector<AntivirusProduct> products = defaultProducts();
  };

  // The products this system recognises and their Linux agents' process names.
  static std::vector<AntivirusProduct> defaultProducts();

  LinuxContext();
  explicit LinuxContext(Sources sources);

  std::optional<bool> hasPassword() override;
  std::optional<std::int32_t> screenSaverTimeout() override;
  std::vector<AntivirusType> antivirusIds() override;
  std::optional<bool> mainDiskEncrypted() override;

  // Whether a shadow password field holds a usable hash (not empty, not locked with "!" or "*").
  static bool isUsableHash(const std::string& field);

 private:
  enum Fact { kPassword = 0, kScreenLock = 1, kDisk = 2, kFactCount = 3 };

  // Logs the reason a fact is absent once, until the fact can be read again: at info when the
  // absence is expected (no user at the console), else as a warning.
  void factAbsent(Fact fact, const std::string& reason, bool expected = false);
  void factRead(Fact fact) { reported_[fact] = false; }
  // The value of one gsettings key as the user; none when the key cannot be read.
  std::optional<std::string> readSetting(const ConsoleUser& user, const std::string& schema,
                                         const std::string& key, bool& noSettings);

  Sources sources_;
  std::optional<bool> lastDiskState_;  // none until the disk could be queried once
  bool reported_[kFactCount] = {false, false, false};
};

}  // namespace core::os
