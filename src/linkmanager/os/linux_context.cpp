#include "linkmanager/os/linux_context.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "linkmanager/os/linux_disk_encryption_checker.h"
#include "runtime/os/linux_host_info.h"
#include "runtime/text_utils.h"

namespace core::os {

namespace {

constexpr const char* kGsettings = "/usr/bin/gsettings";
constexpr const char* kScreensaverSchema = "org.gnome.desktop.screensaver";
constexpr const char* kSessionSchema = "org.gnome.desktop.session";
const char* const kFactNames[] = {"password", "screen lock", "disk encryption"};

// A GVariant unsigned value as gsettings prints it ("uint32 300"); none for anything else.
std::optional<std::int64_t> readUnsigned(const std::string& text) {
  std::string number = text;
  const std::string prefix = "uint32 ";
  if (number.rfind(prefix, 0) == 0) number.erase(0, prefix.size());
  if (number.empty() || number.size() > 10 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(number);
}

}  // namespace

std::vector<AntivirusProduct> LinuxContext::defaultProducts() {
  // The Linux agents of the policy's products, in the order they are reported. Products
  // without a Linux agent (opswat, hysolate, cybereeason) are not listed.
  return {
      {AntivirusType::sophos, {"sophos_threat_detector"}},  // Sophos Protection for Linux
      {AntivirusType::windefender, {"wdavdaemon"}},         // Microsoft Defender for Endpoint
      {AntivirusType::carbonblack, {"cbagentd"}},           // Carbon Black Cloud sensor
  };
}

LinuxContext::LinuxContext() : LinuxContext(Sources()) {}

LinuxContext::LinuxContext(Sources sources) : sources_(std::move(sources)) {
  if (!sources_.consoleUser) sources_.consoleUser = [] { return LinuxHostInfo::consoleUser(); };
  if (!sources_.runAsUser) {
    const auto timeout = sources_.commandTimeout;
    sources_.runAsUser = [timeout](const ConsoleUser& user, const std::vector<std::string>& argv) {
      ExecOptions options;
      options.timeout = timeout;
      return SystemUtils::execAsUser(user, argv, options);
    };
  }
  if (!sources_.diskChecker) {
    sources_.diskChecker = [] { return std::make_unique<LinuxDiskEncryptionChecker>(); };
  }
}

void LinuxContext::factAbsent(Fact fact, const std::string& reason, bool expected) {
  if (reported_[fact]) return;
  reported_[fact] = true;
  // A machine with no one at the console (a server, a gateway), or a container's root on no disk
  // of its own, has these facts unknown as a matter of course: said once, at info.
  spdlog::log(expected ? spdlog::level::info : spdlog::level::warn,
              "posture: the {} fact is unknown: {}", kFactNames[fact], reason);
}

bool LinuxContext::isUsableHash(const std::string& field) {
  return !field.empty() && field[0] != '!' && field[0] != '*';
}

std::optional<bool> LinuxContext::hasPassword() {
  const auto user = sources_.consoleUser();
  if (!user) {
    factAbsent(kPassword, "no user at the console", true);
    return std::nullopt;
  }
  std::ifstream shadow(sources_.shadowFile);
  if (!shadow) {
    factAbsent(kPassword, "cannot read " + sources_.shadowFile + ": " + std::strerror(errno));
    return std::nullopt;
  }
  for (std::string line; std::getline(shadow, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t nameEnd = line.find(':');
    if (nameEnd == std::string::npos || line.compare(0, nameEnd, user->name) != 0 ||
        nameEnd != user->name.size()) {
      continue;
    }
    const std::size_t hashEnd = line.find(':', nameEnd + 1);
    factRead(kPassword);
    return isUsableHash(line.substr(
        nameEnd + 1, hashEnd == std::string::npos ? std::string::npos : hashEnd - nameEnd - 1));
  }
  factAbsent(kPassword, "no entry for " + user->name + " in " + sources_.shadowFile);
  return std::nullopt;
}

std::optional<std::string> LinuxContext::readSetting(const ConsoleUser& user,
                                                     const std::string& schema,
                                                     const std::string& key, bool& noSettings) {
  const ExecResult result = sources_.runAsUser(user, {kGsettings, "get", schema, key});
  if (!result.started || result.exitCode != 0) {
    // No gsettings, or no such schema: the desktop has no GNOME lock settings.
    noSettings = true;
    return std::nullopt;
  }
  return TextUtils::trim(result.output);
}

std::optional<std::int32_t> LinuxContext::screenSaverTimeout() {
  const auto user = sources_.consoleUser();
  if (!user) {
    factAbsent(kScreenLock, "no user at the console", true);
    return std::nullopt;
  }
  bool noSettings = false;
  const auto enabled = readSetting(*user, kScreensaverSchema, "lock-enabled", noSettings);
  if (noSettings || *enabled == "false") {
    factRead(kScreenLock);
    return policy::kNoLockTime;
  }
  if (*enabled != "true") {
    factAbsent(kScreenLock, "lock-enabled reads '" + *enabled + "'");
    return std::nullopt;
  }
  const auto idle = readSetting(*user, kSessionSchema, "idle-delay", noSettings);
  if (noSettings) {
    factRead(kScreenLock);
    return policy::kNoLockTime;
  }
  // Without a lock-delay key the screen locks as it blanks.
  bool noLockDelay = false;
  const auto lockDelay = readSetting(*user, kScreensaverSchema, "lock-delay", noLockDelay);
  const auto idleSeconds = readUnsigned(*idle);
  const auto lockSeconds = noLockDelay ? std::optional<std::int64_t>(0) : readUnsigned(*lockDelay);
  if (!idleSeconds || !lockSeconds) {
    factAbsent(kScreenLock,
               "idle-delay '" + *idle + "', lock-delay '" + lockDelay.value_or("") + "'");
    return std::nullopt;
  }
  factRead(kScreenLock);
  // An idle delay of 0 means the screen never blanks, so it never locks. The screen locks
  // lock-delay seconds after it blanked.
  if (*idleSeconds == 0) return policy::kNoLockTime;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(*idleSeconds + *lockSeconds, policy::kNoLockTime));
}

std::vector<AntivirusType> LinuxContext::antivirusIds() {
  std::vector<AntivirusType> ids;
  const std::set<std::string> names = LinuxHostInfo::processNames(sources_.procDir);
  for (const auto& product : sources_.products) {
    bool running = !product.processes.empty();
    for (const auto& name : product.processes) {
      running = running && names.count(LinuxHostInfo::commName(name)) != 0;
    }
    if (running) ids.push_back(product.id);
  }
  return ids;
}

std::optional<bool> LinuxContext::mainDiskEncrypted() {
  const auto checker = sources_.diskChecker();
  bool failed = false;
  const bool encrypted = checker->isMainDiskEncrypted(failed);
  if (failed) {
    factAbsent(kDisk, checker->failureReason(), checker->failureExpected());
    return lastDiskState_;
  }
  factRead(kDisk);
  lastDiskState_ = encrypted;
  return encrypted;
}

}  // namespace core::os
