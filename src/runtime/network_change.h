// core::NetworkSnapshot and core::NetworkChange: the part of the machine's network that carries
// the service's own connections (the underlay: addresses of real interfaces and default
// routes), and what changed in it between two looks. The operating-system layer fills the
// records; which of them count, and the comparison, live here so that they can be tested
// without a kernel.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace core {

// What does not carry the underlay, beside loopback devices and host-scope addresses.
struct NetworkFilter {
  // Interfaces whose names start with one of these (the service's own tunnel devices).
  std::vector<std::string> ignoredInterfacePrefixes;
  // Routes of this protocol number are the service's own; 0: none.
  std::uint8_t ownRouteProtocol = 0;
};

class NetworkSnapshot {
 public:
  // Records as rtnetlink gives them.
  struct Interface {
    int index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_*
  };
  struct Address {
    int index = 0;
    int family = 0;  // AF_INET or AF_INET6
    std::string address;
    unsigned scope = 0;  // RT_SCOPE_*
    unsigned flags = 0;  // IFA_F_*
  };
  struct Route {
    int family = 0;
    unsigned table = 0;
    unsigned dstLength = 0;
    unsigned protocol = 0;
    unsigned type = 0;  // RTN_*
    int index = 0;      // outgoing interface (of the first next hop)
    std::string gateway;
    unsigned priority = 0;
  };

  NetworkSnapshot() = default;
  // The underlay among the records: usable addresses of interfaces that are not filtered
  // out, and unicast default routes through such interfaces that are not the service's own.
  static NetworkSnapshot build(const std::vector<Interface>& interfaces,
                               const std::vector<Address>& addresses,
                               const std::vector<Route>& routes, const NetworkFilter& filter);

  // Address text → the interface's name.
  const std::map<std::string, std::string>& addresses() const { return addresses_; }
  // "default via <gateway> dev <name>" and the table and metric when they are not the usual.
  const std::set<std::string>& defaultRoutes() const { return defaultRoutes_; }

 private:
  std::map<std::string, std::string> addresses_;
  std::set<std::string> defaultRoutes_;
};

struct NetworkChange {
  // Address text → interface name.
  std::map<std::string, std::string> addressesGone;
  std::map<std::string, std::string> addressesAdded;
  std::set<std::string> routesGone;
  std::set<std::string> routesAdded;
  // When the first event of the change came (steadyMs): what was made after it was made on
  // the changed network.
  std::int64_t sinceMs = 0;

  static NetworkChange between(const NetworkSnapshot& before, const NetworkSnapshot& after);
  bool empty() const;
  // One line: "192.168.1.1 gone from eth0; 192.168.1.50 added on eth0; default route via
  // 192.168.1.254 dev eth0 added".
  std::string summary() const;
};

// Counts the changes of the network that the service was told of. Connections kept open
// from an earlier count may leave from an address that is gone: their owners open new ones.
class NetworkGeneration {
 public:
  static std::uint64_t current();
  // A change: `gone` addresses are no longer the machine's, `added` ones are (again).
  static void advance(const std::vector<std::string>& gone = {},
                      const std::vector<std::string>& added = {});
  // Whether `address` went in a change and has not come back since.
  static bool isGone(const std::string& address);
};

}  // namespace core
