// "The network the service uses", decided in this one place:
//
// - core::NetworkSnapshot: which interfaces count (the underlay) and their addresses and default
//   routes. An interface counts when it carries a default route, or when the kernel's route to
//   one of the service's remote addresses (controller, broker, relays, peers) leaves through
//   it; container bridges, veths and another VPN's split tunnel carry neither and are left
//   out. The user's lists (Core.NetworkInterfaces, Core.IgnoredNetworkInterfaces) override
//   the rule by name. Loopback and the service's own tunnel never count.
// - core::NetworkChange: what changed in the underlay between two looks (the watcher reports
//   only a non-empty one, at most once a second).
// - core::NetworkPath: whether one connection (local address, remote address) still has its
//   path after a change: its local address is still the machine's and the kernel's route for
//   it still leaves through the interface that holds that address. Every part that keeps a
//   connection (the HTTP sessions, the push connection, the links) asks this and nothing else,
//   so that a change that does not touch a connection leaves it alone.
//
// The operating-system layer fills the records and answers the route look-ups; the rules live
// here so that they can be tested without a kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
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
  // The user's lists, by interface name. Not empty: only these interfaces count, whatever
  // their routes.
  std::vector<std::string> onlyInterfaces;
  // These never count.
  std::vector<std::string> ignoredInterfaces;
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
  // The underlay among the records: the interfaces that count (see above; `routed`: the
  // interfaces the kernel's routes to the service's remote addresses leave through), their
  // usable addresses, and the unicast default routes through them that are not the service's
  // own.
  static NetworkSnapshot build(const std::vector<Interface>& interfaces,
                               const std::vector<Address>& addresses,
                               const std::vector<Route>& routes, const NetworkFilter& filter,
                               const std::set<int>& routed = {});

  // Address text → the interface's name.
  const std::map<std::string, std::string>& addresses() const { return addresses_; }
  // Every address of every interface (counted or not, loopback included) → its interface's
  // index: what NetworkPath needs to tell which interface a connection leaves from.
  const std::map<std::string, int>& allAddresses() const { return allAddresses_; }
  // "default via <gateway> dev <name>" and the table and metric when they are not the usual.
  const std::set<std::string>& defaultRoutes() const { return defaultRoutes_; }

 private:
  std::map<std::string, std::string> addresses_;
  std::map<std::string, int> allAddresses_;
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
  // True when the machine's network stayed as it was and only the interfaces the service counts
  // changed: every added address was the machine's before, on the same interface, every gone
  // one still is, and no default route changed (an interface that counts once the kernel's
  // route to a remote address of the service is seen to leave through it).
  bool onlyCounting = false;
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

// Counts the times the links found that the way out lost its state while the machine's network
// stayed as it was (a NAT that forgot every mapping: every kind of a link fell silent at once
// right after traffic). Any connection made before may be dead without a sign: the kept HTTPS
// connections are given up, and an exchange under way on one goes again on a new connection.
class PathStateLoss {
 public:
  static std::uint64_t count();
  // Counts the loss, then calls every listener on the calling thread.
  static void note();
  // A listener called at each loss (for good: listeners are never removed).
  static void addListener(void (*listener)());
};

// The kernel's answer for the route to an address: the interface it leaves through and the
// source address it would take.
struct RouteAnswer {
  int interfaceIndex = 0;
  std::string source;
};

class NetworkPath {
 public:
  // (remote, local) → the kernel's route from `local` (empty: any) to `remote`; none when there
  // is no route (or it cannot be asked).
  using RouteLookup = std::function<std::optional<RouteAnswer>(const std::string& remote,
                                                               const std::string& local)>;

  // Installed by the operating-system layer; without one no connection is ever found moved by
  // its route (only by a gone address).
  static void setRouteLookup(RouteLookup lookup);
  static std::optional<RouteAnswer> route(const std::string& remote, const std::string& local);

  // The watcher's latest look: every address's interface, and the counted (underlay) ones.
  static void setNetwork(const NetworkSnapshot& snapshot);
  // The usable addresses of the interfaces that count, for candidate gathering; empty while
  // the network was not looked at (then callers keep their own default).
  static std::vector<std::string> underlayAddresses();

  // A remote address the service connects to: the interface its route leaves through counts.
  // The most recent kMaxRemotes are kept.
  static constexpr std::size_t kMaxRemotes = 32;
  static void noteRemote(const std::string& address);
  static std::vector<std::string> remotes();
  // Called (on the noting thread, briefly) when an address not kept before is noted: the
  // watcher looks at the network again, since its route may make another interface count.
  // Null: none.
  static void setRemotesListener(std::function<void()> listener);

  // Whether a connection from `local` to `remote` lost its path: `local` is gone (no longer
  // the machine's), or the kernel's route for it (from `local` to `remote`) leaves through
  // another interface than the one that holds `local`, or there is none. False when that
  // cannot be told (an address missing, no look at the network yet).
  static bool moved(const std::string& local, const std::string& remote);

  // Connections the service keeps under a name (kPushConnection): noted when made, forgotten
  // when closed. connectionKept: one is noted and its path stands (not moved()); false
  // without one (there is nothing to keep: it is made anew).
  static constexpr const char* kPushConnection = "push";
  static void noteConnection(const std::string& name, const std::string& local,
                             const std::string& remote);
  static void forgetConnection(const std::string& name);
  static bool connectionKept(const std::string& name);
};

}  // namespace core
