// core::os::ResolvedBackend: points systemd-resolved at our resolver for the organisation's
// names, as the DNS server and routing domains of the tunnel's link, through resolvectl.
#pragma once

#include <string>
#include <vector>

#include "dns/os/linux_dns_configuration_backend.h"

namespace core::os {

class ResolvedBackend : public LinuxDnsBackend {
 public:
  explicit ResolvedBackend(LinuxDnsPaths paths);
  ~ResolvedBackend() override = default;

  // Whether systemd-resolved runs: resolvectl is there and resolved's socket exists.
  static bool isRunning(const LinuxDnsPaths& paths);
  // The name of the interface holding that IPv4 address, or "" when none does.
  static std::string interfaceOf(const std::string& ipv4);
  // resolvectl's "domain" arguments for the settings: "~." for every name, "name" for a
  // search domain (resolved also routes it), "~name" for a routing-only domain.
  static std::vector<std::string> domainArguments(const ResolverSettings& settings);

  const char* name() const override { return "systemd-resolved"; }
  std::string apply(const ResolverSettings& settings) override;
  void revert() override;
  void flush() override;
  bool sendsEveryQuery() const override { return false; }
  bool heldByInterface() const override { return true; }

 private:
  // Runs resolvectl with the arguments (an argument vector, never a shell). "" when done, else
  // why not: it cannot start, times out or exits with a status other than 0.
  std::string run(const std::vector<std::string>& arguments) const;

  LinuxDnsPaths paths_;
  std::string interface_;  // the link we configured; empty while nothing is applied
};

}  // namespace core::os
