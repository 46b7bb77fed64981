#include "dns/os/linux_dns_configuration.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "dns/host_name.h"
#include "dns/os/resolv_conf_backend.h"
#include "dns/os/resolved_backend.h"
#include "runtime/configuration.h"
#include "runtime/default_configuration.h"
#include "runtime/service_health.h"
#include "runtime/sys_exception.h"
#include "runtime/text_utils.h"

namespace core::os {

namespace {

void appendUnique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

LinuxDnsConfiguration::LinuxDnsConfiguration()
    : LinuxDnsConfiguration(pathsFromConfiguration(), backendFromConfiguration()) {}

LinuxDnsConfiguration::LinuxDnsConfiguration(LinuxDnsPaths paths, Backend backend)
    : paths_(std::move(paths)), wanted_(backend) {}

LinuxDnsConfiguration::~LinuxDnsConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (backend_ && applied_) {
    try {
      backend_->revert();
    } catch (const std::exception& e) {
      spdlog::error("DNS restore at stop failed: {}", skiffen::ReasonText(e));
    }
  }
}

LinuxDnsConfiguration::Backend LinuxDnsConfiguration::backendFromText(const std::string& text) {
  if (text == "auto" || text.empty()) return Backend::Auto;
  if (text == "resolved") return Backend::Resolved;
  if (text == "resolv.conf") return Backend::ResolvConf;
  if (text == "none") return Backend::None;
  spdlog::warn("Dns.ResolverBackend \"{}\" unknown; using \"auto\"", HostName::printable(text));
  return Backend::Auto;
}

LinuxDnsConfiguration::Backend LinuxDnsConfiguration::backendFromConfiguration() {
  return backendFromText(
      Configuration::getInstance().text(config::kDns, config::kResolverBackend, ""));
}

LinuxDnsPaths LinuxDnsConfiguration::pathsFromConfiguration() {
  const Configuration& configuration = Configuration::getInstance();
  LinuxDnsPaths paths;
  paths.resolvectl = configuration.text(config::kDns, config::kResolvectlPath, paths.resolvectl);
  paths.resolvedRuntimeDir =
      configuration.text(config::kDns, config::kResolvedRuntimeDir, paths.resolvedRuntimeDir);
  paths.resolvConf = configuration.text(config::kDns, config::kResolvConfPath, paths.resolvConf);
  paths.commandTimeout = std::chrono::seconds(configuration.integer(
      config::kDns, config::kResolverCommandTimeout,
      std::chrono::duration_cast<std::chrono::seconds>(paths.commandTimeout).count(), 1, 3600));
  return paths;
}

ResolverSettings LinuxDnsConfiguration::settingsFor(const std::vector<DnsDomain>& domains,
                                                    const std::string& server) {
  ResolverSettings settings;
  settings.server = server;
  for (const DnsDomain& domain : domains) {
    std::string name = TextUtils::toLower(domain.name);
    if (name == "*") {
      settings.everyName = true;
      continue;
    }
    const auto wildcard = name.find("*.");
    if (wildcard != std::string::npos) name = name.substr(wildcard + 2);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!HostName::isValid(name, false)) {
      spdlog::warn("DNS configure: \"{}\" is not a host name; left out",
                   HostName::printable(domain.name));
      continue;
    }
    appendUnique(settings.routingDomains, name);
    if (domain.useSuffix) appendUnique(settings.searchDomains, name);
  }
  if (settings.everyName) {
    settings.routingDomains.clear();
    settings.searchDomains.clear();
  }
  return settings;
}

std::string LinuxDnsConfiguration::backendName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return backend_ ? backend_->name() : "";
}

void LinuxDnsConfiguration::doCheckSupport() {
  // A resolv.conf of ours left by a run that died is put back whatever back end runs now.
  checked_ = true;
  ResolvConfBackend leftover(paths_);
  leftover.recover();
  backend_.reset();
  const bool resolved = ResolvedBackend::isRunning(paths_);
  if ((wanted_ == Backend::Auto && resolved) || wanted_ == Backend::Resolved) {
    backend_ = std::make_unique<ResolvedBackend>(paths_);
  } else if ((wanted_ == Backend::Auto || wanted_ == Backend::ResolvConf) &&
             ResolvConfBackend::isUsable(paths_)) {
    backend_ = std::make_unique<ResolvConfBackend>(paths_);
  }
  spdlog::info("DNS configuration back end: {}", backend_ ? backend_->name() : "none");
}

void LinuxDnsConfiguration::doReloadSettings() {
  const LinuxDnsPaths paths = pathsFromConfiguration();
  const Backend wanted = backendFromConfiguration();
  if (paths == paths_ && wanted == wanted_) return;
  if (!checked_) {
    // Settings changed before the module's start: its checkSupport picks the back end.
    paths_ = paths;
    wanted_ = wanted;
    return;
  }
  const std::string before = backend_ ? backend_->name() : "none";
  // The old back end puts back what it applied before the new one is chosen: the system is
  // never left with settings nobody will revert.
  if (backend_ && applied_) {
    backend_->revert();
    applied_ = false;
  }
  // What the old back end could not do says nothing of the new one ("none" included).
  failure_.clear();
  ServiceHealth::forget(ServiceHealth::Part::Dns);
  paths_ = paths;
  wanted_ = wanted;
  doCheckSupport();
  spdlog::info("Dns settings changed: DNS configuration back end {} replaces {}",
               backend_ ? backend_->name() : "none", before);
  if (isConfigured() && backend_) configure();
}

bool LinuxDnsConfiguration::doIsSupported() {
  // "none" is the administrator's choice to leave the system resolver alone: the resolver on
  // the tunnel address still answers, and its mappings can still be shown.
  return backend_ != nullptr || wanted_ == Backend::None;
}

bool LinuxDnsConfiguration::doReceivesEveryQuery() {
  return backend_ && applied_ && failure_.empty() && backend_->sendsEveryQuery();
}

void LinuxDnsConfiguration::doFlush() {
  if (backend_) backend_->flush();
}

void LinuxDnsConfiguration::noteOutcome(const std::string& failure) {
  failure_ = failure;
  if (failure.empty()) {
    warned_.clear();
    ServiceHealth::reportUp(ServiceHealth::Part::Dns);
    return;
  }
  if (failure != warned_) {
    spdlog::warn(
        "DNS: the system resolver could not be pointed at our resolver: {}; the organisation's "
        "names do not resolve on this machine until that is mended (tried again at the next "
        "change of names and at the next login)",
        failure);
    warned_ = failure;
  }
  ServiceHealth::reportDown(ServiceHealth::Part::Dns, failure);
}

void LinuxDnsConfiguration::configure() {
  if (!backend_) {
    // Names are wanted and nothing on this machine can take them ("none" is the
    // administrator's own choice and says nothing).
    if (checked_ && wanted_ != Backend::None) {
      std::string why = ResolvConfBackend::whyNotUsable(paths_);
      if (why.empty()) why = "no way to configure it was found at start";
      noteOutcome(wanted_ == Backend::Auto ? "systemd-resolved does not run, and " + why : why);
    }
    return;
  }
  if (localAddress_.empty()) {
    noteOutcome("our resolver has no address yet");
    return;
  }
  // Pointing the system at an address no interface holds would cut the machine off DNS.
  if (ResolvedBackend::interfaceOf(localAddress_).empty()) {
    noteOutcome("no interface holds our resolver's address \"" +
                HostName::printable(localAddress_) + "\"");
    return;
  }
  const ResolverSettings settings = settingsFor(domains_, localAddress_);
  if (!settings.everyName && settings.routingDomains.empty()) {
    if (applied_) restore();
    return;
  }
  // Even a partly refused apply may have changed something that revert must undo.
  const std::string failure = backend_->apply(settings);
  applied_ = true;
  noteOutcome(failure);
}

void LinuxDnsConfiguration::restore() {
  // Nothing is wanted any more: neither a failure nor the names are in the status.
  failure_.clear();
  ServiceHealth::forget(ServiceHealth::Part::Dns);
  if (!backend_ || !applied_) return;
  backend_->revert();
  applied_ = false;
}

void LinuxDnsConfiguration::afterUpdate(const std::vector<DnsDomain>& added,
                                        const std::vector<std::string>& removed) {
  (void)added;
  (void)removed;
  // One apply for the whole batch: resolvectl runs three times per apply.
  if (isConfigured() && backend_) configure();
}

void LinuxDnsConfiguration::reapply() {
  if (!backend_) return;
  // A file the back end wrote outlasts the device; settings held on the device do not, and
  // names that found no device to go to while it was missing are applied now.
  if (applied_ && !backend_->heldByInterface()) return;
  spdlog::info("DNS: the tunnel device was made again; the organisation's names are applied again");
  configure();
}

std::vector<std::string> LinuxDnsConfiguration::doOriginalServers() {
  if (!backend_ || !applied_ || !failure_.empty() || !backend_->sendsEveryQuery()) return {};
  return backend_->originalServers();
}

void LinuxDnsConfiguration::afterAdd(const DnsDomain& domain) {
  (void)domain;
  if (isConfigured() && backend_) configure();
}

}  // namespace core::os
