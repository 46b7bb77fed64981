// core::os::LinuxDnsConfiguration: the Linux resolver configuration of the DNS module; sends
// the organisation's names to our resolver through systemd-resolved when it runs, else by
// managing /etc/resolv.conf, and puts the system back at logout and stop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dns/dns_configuration.h"
#include "dns/os/linux_dns_configuration_backend.h"

namespace core::os {

class LinuxDnsConfiguration : public IDnsConfiguration {
 public:
  // Which back end to use: picked at checkSupport ("auto"), or forced.
  enum class Backend { Auto, Resolved, ResolvConf, None };

  // Paths and back end from the Dns configuration section.
  LinuxDnsConfiguration();
  LinuxDnsConfiguration(LinuxDnsPaths paths, Backend backend);
  // Puts the system back when the module did not (the module disables first outside gateway
  // mode; this covers every other way out).
  ~LinuxDnsConfiguration() override;

  // Reads "auto", "resolved", "resolv.conf" or "none"; anything else is "auto" (logged).
  static Backend backendFromText(const std::string& text);
  // Dns.ResolverBackend of the effective configuration.
  static Backend backendFromConfiguration();
  static LinuxDnsPaths pathsFromConfiguration();

  // What the back end is told for these names: "*" sends every name to us; "*.x" and "a.*.x"
  // stand for x; every name becomes a routing domain and suffix names search domains too.
  // Names failing the host-name grammar are logged and left out.
  static ResolverSettings settingsFor(const std::vector<DnsDomain>& domains,
                                      const std::string& server);

  // The back end in use ("" before checkSupport or when none fits).
  std::string backendName() const;

 protected:
  void doFlush() override;
  void configure() override;
  void restore() override;
  void afterAdd(const DnsDomain& domain) override;
  void reapply() override;
  void afterUpdate(const std::vector<DnsDomain>& added,
                   const std::vector<std::string>& removed) override;
  std::vector<std::string> doOriginalServers() override;
  bool doIsSupported() override;
  bool doReceivesEveryQuery() override;
  void doCheckSupport() override;
  void doReloadSettings() override;
  std::string doApplyFailure() const override { return failure_; }
  bool configureReplaces() const override { return true; }

 private:
  // Keeps the outcome of an attempt to apply the names ("" when they are in effect): a
  // failure is a warning once per reason until an attempt succeeds, and the status's DNS part.
  void noteOutcome(const std::string& failure);

  LinuxDnsPaths paths_;
  Backend wanted_;
  std::unique_ptr<LinuxDnsBackend> backend_;  // guarded by mutex_
  bool applied_ = false;                      // the back end holds our settings
  bool checked_ = false;                      // doCheckSupport has run
  std::string failure_;  // why the names wanted are not in effect; "" when they are
  std::string warned_;   // the failure last warned about, until an attempt succeeds
};

}  // namespace core::os
