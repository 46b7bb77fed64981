// Three network namespaces for end-to-end tests: two ends, a and b, each joined by a veth
// pair on its own /24 to a middle namespace that may route between them and may run a TURN
// server; removed with the object.
#pragma once

#include <memory>
#include <string>

#include "support/coturn.h"
#include "support/netns.h"

namespace testsupport {

// Starts coturn inside `ns`, listening on `address` with the test credentials.
std::unique_ptr<Coturn> StartTurnServer(const NetNs& ns, const std::string& address,
                                        bool allowTcpRelay);

class RoutedNamespaces {
 public:
  struct Options {
    // Namespaces "<tag>a", "<tag>b" and "<tag><middle>"; devices "<tag>a0" and "<tag>b0" at
    // the ends, "<tag><middle>0" (towards a) and "<tag><middle>1" (towards b) in the middle.
    std::string tag;
    char middle = 'c';
    int subnetA = 0;  // a's side is 192.168.<subnetA>.0/24: a is .1, the middle .254
    int subnetB = 0;
    // The middle forwards between a and b, which route everything through it; otherwise it
    // forwards nothing and a and b get no routes beyond their own subnets.
    bool forward = false;
    bool ipv6 = true;  // false: IPv6 is off in all three before any device exists
    // The families of the veth pairs' addresses. With IPv6, a's side is also fd6e::<subnetA>:0/112
    // (a ::<subnetA>:1, the middle ::<subnetA>:fe), b's likewise, added without duplicate
    // address detection so that they are usable at once; IPv6 is switched on in each
    // namespace whatever `ipv6` says.
    enum class Underlay { Ipv4, Ipv6, DualStack };
    Underlay underlay = Underlay::Ipv4;
  };

  explicit RoutedNamespaces(Options options);
  ~RoutedNamespaces();
  RoutedNamespaces(const RoutedNamespaces&) = delete;
  RoutedNamespaces& operator=(const RoutedNamespaces&) = delete;

  const NetNs& a() const { return *a_; }
  const NetNs& b() const { return *b_; }
  const NetNs& middle() const { return *middle_; }
  std::string aDevice() const { return options_.tag + "a0"; }
  std::string bDevice() const { return options_.tag + "b0"; }
  std::string middleDeviceToA() const { return options_.tag + options_.middle + "0"; }
  std::string middleDeviceToB() const { return options_.tag + options_.middle + "1"; }
  // The middle's address on a's side and on b's side.
  std::string middleAddressA() const { return Address(options_.subnetA, 254); }
  std::string middleAddressB() const { return Address(options_.subnetB, 254); }

  // The same in IPv6 (Underlay Ipv6 or DualStack), and the ends' own IPv6 addresses.
  std::string middleAddress6A() const { return Address6(options_.subnetA, "fe"); }
  std::string middleAddress6B() const { return Address6(options_.subnetB, "fe"); }
  std::string address6A() const { return Address6(options_.subnetA, "1"); }
  std::string address6B() const { return Address6(options_.subnetB, "1"); }
  // The ends' own IPv4 addresses (none with Underlay Ipv6).
  std::string addressA() const { return Address(options_.subnetA, 1); }
  std::string addressB() const { return Address(options_.subnetB, 1); }
  const Options& options() const { return options_; }

  // Starts coturn in the middle namespace on its address on a's side.
  std::unique_ptr<Coturn> StartTurn(bool allowTcpRelay) const;

 private:
  static std::string Address(int subnet, int host);
  static std::string Address6(int subnet, const std::string& host);
  bool HasIpv4() const { return options_.underlay != Options::Underlay::Ipv6; }
  bool HasIpv6() const { return options_.underlay != Options::Underlay::Ipv4; }

  Options options_;
  std::unique_ptr<NetNs> a_, b_, middle_;
  // Declared after the namespaces: the pairs go first.
  std::unique_ptr<VethPair> toA_, toB_;
};

}  // namespace testsupport
