// core::os::LinuxDnsBackend: one way of pointing the Linux resolver at our local resolver
// (systemd-resolved, or /etc/resolv.conf managed directly), chosen at start and again when the
// settings change.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace core::os {

// What the system resolver is to do while the device is logged in. Every name has passed the
// host-name grammar check before it gets here.
struct ResolverSettings {
  std::string server;                       // our resolver's IPv4 address
  bool everyName = false;                   // every query goes to our resolver
  std::vector<std::string> routingDomains;  // names whose queries go to our resolver
  std::vector<std::string> searchDomains;   // names also appended to short names

  bool operator==(const ResolverSettings& other) const {
    return server == other.server && everyName == other.everyName &&
           routingDomains == other.routingDomains && searchDomains == other.searchDomains;
  }
};

// Paths and limits of the back ends (the Dns configuration section in the service).
struct LinuxDnsPaths {
  std::string resolvectl = "/usr/bin/resolvectl";
  std::string resolvedRuntimeDir = "/run/systemd/resolve";
  std::string resolvConf = "/etc/resolv.conf";
  std::chrono::milliseconds commandTimeout{10000};

  bool operator==(const LinuxDnsPaths& other) const {
    return resolvectl == other.resolvectl && resolvedRuntimeDir == other.resolvedRuntimeDir &&
           resolvConf == other.resolvConf && commandTimeout == other.commandTimeout;
  }
  bool operator!=(const LinuxDnsPaths& other) const { return !(*this == other); }
};

class LinuxDnsBackend {
 public:
  virtual ~LinuxDnsBackend() = default;

  virtual const char* name() const = 0;
  // Applies the settings (replacing what this back end applied before). "" when they are in
  // effect, else why the system refused them, in words for the administrator (the caller
  // reports it). A refused apply leaves nothing that revert would wrongly take for ours.
  virtual std::string apply(const ResolverSettings& settings) = 0;
  // Puts the system back as it was before the first apply. Harmless when nothing is applied.
  virtual void revert() = 0;
  virtual void flush() = 0;
  // Whether every query of the machine reaches our resolver while applied.
  virtual bool sendsEveryQuery() const = 0;
  // Whether the settings live on the tunnel interface, and so go when its device goes.
  virtual bool heldByInterface() const { return false; }
  // The name servers the machine used before the first apply, in their order, that names
  // outside the organisation are forwarded to while every query reaches our resolver.
  virtual std::vector<std::string> originalServers() const { return {}; }
};

}  // namespace core::os
