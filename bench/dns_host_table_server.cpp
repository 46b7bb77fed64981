// The local resolver alone, answering a host table of N names on a loopback address, for a
// load generator of another program (bench/dns_vs_dnsmasq.sh runs dnsperf against it and
// against dnsmasq serving the same names). Writes the names and addresses as a hosts file and a
// dnsperf query file, prints "ready" once it answers, and runs until SIGINT or SIGTERM.
//
//   dns_host_table_server <address> <port> <names> <hosts file> <query file>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "dns/dns_data.h"
#include "dns/dns_query_handler.h"
#include "support/dns/recording_dns_configuration.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <address> <port> <names> <hosts file> <query file>\n", argv[0]);
    return 2;
  }
  const std::string address = argv[1];
  const int port = std::stoi(argv[2]);
  const int names = std::stoi(argv[3]);
  if (port <= 0 || port > 65535 || names <= 0 || names > 65536) {
    std::fprintf(stderr, "port must be 1-65535 and names 1-65536\n");
    return 2;
  }
  std::unordered_map<std::string, core::DnsData::HostAddresses> table;
  std::ofstream hosts(argv[4]);
  std::ofstream queries(argv[5]);
  for (int n = 0; n < names; ++n) {
    const std::string name = "host" + std::to_string(n) + ".bench.test";
    const std::string ipv4 = "10.201." + std::to_string(n >> 8) + "." + std::to_string(n & 0xFF);
    table[name] = {ipv4, ""};
    hosts << ipv4 << ' ' << name << '\n';
    queries << name << " A\n";
  }
  hosts.close();
  queries.close();
  if (!hosts || !queries) {
    std::fprintf(stderr, "cannot write %s or %s\n", argv[4], argv[5]);
    return 1;
  }

  // Signals are taken by sigwait below, in this thread only: block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  core::DnsData data;
  data.setServerHostnames(table);
  testsupport::RecordingDnsConfiguration configuration;
  core::DnsQueryHandler::Settings settings;
  settings.port = static_cast<uint16_t>(port);
  settings.resolverIp = "127.0.0.1";  // nothing is forwarded: every name asked is in the table
  core::DnsQueryHandler handler(
      data, configuration, [](const Json::Value&) {},
      [](const std::string&, const std::string&, const std::string&, uint32_t, bool) {}, settings);
  handler.setLocalAddress(address, "255.255.255.255", "");
  handler.startResolver();
  handler.start();
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  handler.stop();
  return 0;
}
