// core::IPacFileConfigurtion: how the proxy keeper reads and writes the desktop's proxy
// auto-configuration (PAC) setting, so the keeper itself never touches the system.
#pragma once

#include <map>
#include <string>

namespace core {

struct PacEntry {
  std::string pacUrl;    // the stored PAC URL, also while it is not in force
  bool enabled = false;  // whether the PAC URL is in force
  // The back end's own word for the setting's state (GNOME: "none", "manual", "auto"), kept
  // so that putting a setting back restores a manual proxy as well; empty where unknown.
  std::string mode;

  // The URL that is actually in force: empty while the PAC URL is switched off.
  std::string effectiveUrl() const { return enabled ? pacUrl : std::string(); }
};

// Scope name ("global") to its entry; empty when the setting cannot be read.
using PacConfiguration = std::map<std::string, PacEntry>;

class IPacFileConfigurtion {
 public:
  virtual ~IPacFileConfigurtion() = default;

  // Puts pacUrl in force (an empty URL switches the PAC off) and, when cert is not empty,
  // installs it as a trusted certificate first. False when it could not be applied.
  virtual bool applyConfiguration(const std::string& pacUrl, const std::string& cert) = 0;
  virtual PacConfiguration readConfiguration() = 0;
  // Puts back a setting read earlier and removes the certificate that was installed.
  // False when the setting could not be written (the caller keeps it for a later try).
  virtual bool restoreConfiguration(const PacEntry& saved) = 0;

  // Watching instead of looking every interval: arms a watch on everything the setting read
  // next depends on (who is at the console, the files the setting lives in) and returns a
  // descriptor that turns readable when any of it may have changed, or -1 when the back end
  // cannot tell (the keeper then looks every check interval). The keeper calls it before each
  // look, so a change made after the call is always either seen by that look or signalled.
  virtual int watchChanges() { return -1; }
};

}  // namespace core
