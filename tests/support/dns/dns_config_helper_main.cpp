// dns_config_helper: configures the system resolver with the resolv.conf back end for the
// names on its command line and then waits to be killed, so a test can check what a service
// that dies while configured leaves behind and what the next start puts back.
// Usage: dns_config_helper <tunnel address> <name>...
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "dns/os/linux_dns_configuration.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <tunnel address> <name>...\n", argv[0]);
    return 2;
  }
  core::os::LinuxDnsConfiguration configuration(
      core::os::LinuxDnsPaths(), core::os::LinuxDnsConfiguration::Backend::ResolvConf);
  configuration.checkSupport();
  configuration.setLocalAddress(argv[1]);
  std::vector<core::DnsDomain> domains;
  for (int i = 2; i < argc; ++i) domains.push_back(core::DnsDomain{argv[i], true});
  configuration.setDomains(domains, false);
  std::printf("configured\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
