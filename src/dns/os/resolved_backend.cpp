/*
 * Steers systemd-resolved by running resolvectl against the interface that holds our resolver's
 * address. apply looks that interface up, sets its server, domains and default route in three
 * commands and remembers it in interface_, which lets revert undo them with a single command. Each
 * command goes through run, which turns the outcome into text: "" for success, otherwise a reason
 * that apply passes on to its caller.
 */
#include "dns/os/resolved_backend.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/address_utils.h"
#include "runtime/system_utils.h"

namespace core::os {

namespace {

constexpr const char* kResolvedSocket = "/io.systemd.Resolve";

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

}  // namespace

ResolvedBackend::ResolvedBackend(LinuxDnsPaths paths) : paths_(std::move(paths)) {}

bool ResolvedBackend::isRunning(const LinuxDnsPaths& paths) {
  // Both are needed: resolvectl can be installed on a machine where the service is not running,
  // and then there is no socket.
  return ::access(paths.resolvectl.c_str(), X_OK) == 0 &&
         SystemUtils::fileExists(paths.resolvedRuntimeDir + kResolvedSocket);
}

std::string ResolvedBackend::interfaceOf(const std::string& ipv4) {
  if (!AddressUtils::isIpv4(ipv4)) return "";
  const std::uint32_t wanted = AddressUtils::ipv4FromString(ipv4, false);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string name;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address too, with ifa_addr null.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (address->sin_addr.s_addr == wanted) {
      // Copied before freeifaddrs, which frees the entry's name along with the list.
      name = entry->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  return name;
}

std::vector<std::string> ResolvedBackend::domainArguments(const ResolverSettings& settings) {
  // "~." is the root as a routing domain and so covers every name; the routing and search lists
  // are not passed on in this case.
  if (settings.everyName) return {"~."};
  std::vector<std::string> arguments;
  for (const std::string& name : settings.routingDomains) {
    const bool search = std::find(settings.searchDomains.begin(), settings.searchDomains.end(),
                                  name) != settings.searchDomains.end();
    // resolved uses a plain name for both searching and routing, and one with "~" for routing
    // only. Routing {corp.example, lab.example} with search {corp.example} gives "corp.example"
    // and "~lab.example".
    arguments.push_back(search ? name : "~" + name);
  }
  for (const std::string& name : settings.searchDomains) {
    // Names in both lists were added by the first loop, so this one adds just those that are only
    // in searchDomains.
    if (std::find(settings.routingDomains.begin(), settings.routingDomains.end(), name) ==
        settings.routingDomains.end()) {
      arguments.push_back(name);
    }
  }
  return arguments;
}

std::string ResolvedBackend::apply(const ResolverSettings& settings) {
  const std::string link = interfaceOf(settings.server);
  if (link.empty()) {
    return "no interface holds our resolver's address \"" + settings.server + "\"";
  }
  // interface_ holds a single name, so when our address has moved to another interface the old one
  // is put back now; later nothing would remember it.
  if (!interface_.empty() && interface_ != link) revert();
  // Recorded before the first command: if "dns" succeeds and "domain" then fails, revert still
  // knows which interface to undo.
  interface_ = link;
  std::vector<std::string> domain = {"domain", link};
  for (const std::string& argument : domainArguments(settings)) domain.push_back(argument);
  // Without "~." the link must not become a default route, or resolved would also send the
  // machine's other queries to our resolver.
  std::string failure = run({"dns", link, settings.server});
  if (failure.empty()) failure = run(domain);
  if (failure.empty()) failure = run({"default-route", link, settings.everyName ? "yes" : "no"});
  if (!failure.empty()) return "systemd-resolved: " + failure;
  spdlog::info("DNS: systemd-resolved sends {} on {} to our resolver at {}",
               settings.everyName ? std::string("every name")
                                  : "the names " + joined(domainArguments(settings)),
               link, settings.server);
  return "";
}

void ResolvedBackend::revert() {
  if (interface_.empty()) return;
  const std::string failure = run({"revert", interface_});
  if (failure.empty()) {
    spdlog::info("DNS: systemd-resolved settings of {} put back", interface_);
  } else {
    spdlog::warn("DNS: the systemd-resolved settings of {} could not be put back: {}", interface_,
                 failure);
  }
  // Forgotten even when the command failed, for instance because the interface is gone, so a
  // second revert does nothing and the next apply starts afresh.
  interface_.clear();
}

void ResolvedBackend::flush() { (void)run({"flush-caches"}); }

std::string ResolvedBackend::run(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {paths_.resolvectl};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ExecOptions options;
  options.timeout = paths_.commandTimeout;
  const ExecResult result = SystemUtils::execWithResult(argv, options);
  // The exit status counts only for a command that started and ended within the timeout, which is
  // why the message below tests those two first.
  if (result.started && !result.timedOut && result.exitCode == 0) return "";
  const std::string failure =
      "\"" + joined(argv) + "\" " +
      (!result.started   ? std::string("could not start")
       : result.timedOut ? std::string("timed out")
                         : "failed with exit status " + std::to_string(result.exitCode));
  spdlog::debug("resolved: {}", failure);
  return failure;
}

}  // namespace core::os
