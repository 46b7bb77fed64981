// core::os::LinuxPacConfiguration: the desktop user's GNOME proxy settings
// (org.gnome.system.proxy "mode" and "autoconfig-url") and the system's trusted
// certificates, as the proxy keeper's back end.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/system_utils.h"
#include "session/pac_file_configuration.h"

namespace core::os {

class LinuxPacConfiguration : public IPacFileConfigurtion {
 public:
  struct Options {
    std::string gsettings = "/usr/bin/gsettings";
    // Where the proxy's certificate is installed, and the command that rebuilds the
    // system's certificate bundle afterwards (settable so tests keep off the real store).
    std::string certificateFolder = "/usr/local/share/ca-certificates";
    std::string certificateName = "orvane-proxy.crt";
    std::vector<std::string> updateCommand = {"/usr/sbin/update-ca-certificates"};
    // Extra "NAME=value" entries for the gsettings runs.
    std::vector<std::string> environment;
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
    std::function<std::optional<ConsoleUser>()> consoleUser = &SystemUtils::getConsoleUser;
    // Where logind keeps the seats' state: it changes when the console user does.
    std::string seatFolder = "/run/systemd/seats";
  };

  static constexpr const char* kSchema = "org.gnome.system.proxy";

  LinuxPacConfiguration();
  explicit LinuxPacConfiguration(Options options);
  ~LinuxPacConfiguration() override;
  LinuxPacConfiguration(const LinuxPacConfiguration&) = delete;
  LinuxPacConfiguration& operator=(const LinuxPacConfiguration&) = delete;

  // Empty when there is no desktop user or gsettings cannot read the schema. Running gsettings
  // costs tens of milliseconds of CPU and the keeper looks every second: while the files the
  // settings back ends write (dconf's user and system databases, GLib's keyfile) are unchanged,
  // the last answer is given again, and gsettings is asked at least every kRereadAfter.
  PacConfiguration readConfiguration() override;
  static constexpr std::chrono::seconds kRereadAfter{300};
  bool applyConfiguration(const std::string& pacUrl, const std::string& cert) override;
  bool restoreConfiguration(const PacEntry& saved) override;
  // An inotify descriptor on logind's seat folder and, with a console user, on the folders of
  // the files settingsStamp looks at (a folder not yet made: its nearest existing parent).
  // -1 while a console user's setting could not be read the last time (gsettings may work a
  // moment later without any of these files changing) or inotify is not available.
  int watchChanges() override;

  // The text of a GVariant string literal as gsettings prints it ('...' or "...").
  static std::optional<std::string> parseStringLiteral(const std::string& text);
  // text as a GVariant string literal that gsettings reads back unchanged.
  static std::string stringLiteral(const std::string& text);

 private:
  // Runs gsettings as the desktop user; nullopt (logged once) when that is not possible.
  std::optional<std::string> gsettings(const std::vector<std::string>& args);
  bool writeSettings(const std::string& url, const std::string& mode);
  // Logged once. expected: what a headless server lacks (no console user, no desktop
  // settings tool), told at info; anything else is a warning.
  void reportUnavailable(const std::string& why, bool expected = false);
  bool installCertificate(const std::string& cert);
  void removeCertificate();
  void updateBundle();
  std::string certificatePath() const;

  // Identity (user, inode, size, modification time) of the files the user's settings live in.
  std::string settingsStamp(const ConsoleUser& user) const;
  // The folder of the user's settings files: XDG_CONFIG_HOME of the options, or ~/.config.
  std::string configFolder(const ConsoleUser& user) const;

  Options options_;
  std::mutex mutex_;  // guards unavailableLogged_ and the last read
  bool unavailableLogged_ = false;
  struct LastRead {
    std::string stamp;
    std::chrono::steady_clock::time_point at;
    PacConfiguration configuration;
  };
  std::optional<LastRead> lastRead_;
  int inotifyFd_ = -1;                  // made at the first watchChanges
  std::map<std::string, int> watches_;  // watched folder to its watch descriptor
};

}  // namespace core::os
