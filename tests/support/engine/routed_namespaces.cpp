/*
 * Builds a small routed network by running sysctl and ip inside fresh namespaces. The constructor
 * works in one pass: namespaces, IPv6 switch, veth pairs, IPv6 addresses, forwarding and default
 * routes, where later steps need the devices and addresses of earlier ones. Names and addresses
 * are computed from the stored options, so the commands here and the tests see the same values.
 */
#include "support/engine/routed_namespaces.h"

namespace testsupport {

std::unique_ptr<Coturn> StartTurnServer(const NetNs& ns, const std::string& address,
                                        bool allowTcpRelay) {
  Coturn::Options options;
  options.listenAddress = address;
  options.allowTcpRelay = allowTcpRelay;
  options.netns = &ns;
  return std::make_unique<Coturn>(options);
}

std::string RoutedNamespaces::Address(int subnet, int host) {
  return "192.168." + std::to_string(subnet) + "." + std::to_string(host);
}

std::string RoutedNamespaces::Address6(int subnet, const std::string& host) {
  // The decimal text of `subnet` lands in a hexadecimal group: subnet 10 and host "fe" give
  // fd6e::10:fe, whose group is 0x10. Different subnets still get different /112 prefixes.
  return "fd6e::" + std::to_string(subnet) + ":" + host;
}

RoutedNamespaces::RoutedNamespaces(Options options) : options_(std::move(options)) {
  const std::string& tag = options_.tag;
  a_ = std::make_unique<NetNs>(tag + "a");
  b_ = std::make_unique<NetNs>(tag + "b");
  middle_ = std::make_unique<NetNs>(tag + options_.middle);
  for (const NetNs* ns : {a_.get(), b_.get(), middle_.get()}) {
    const char* off = HasIpv6() || options_.ipv6 ? "0" : "1";
    // An IPv4 underlay with `ipv6` set writes nothing and keeps the setting the namespace came
    // with. `default` is what later devices start from, so this must precede the veth pairs.
    if (HasIpv6() || !options_.ipv6) {
      ns->check({"sysctl", "-q", "-w", std::string("net.ipv6.conf.all.disable_ipv6=") + off});
      ns->check({"sysctl", "-q", "-w", std::string("net.ipv6.conf.default.disable_ipv6=") + off});
    }
  }
  const auto v4 = [&](const std::string& address) {
    return HasIpv4() ? address + "/24" : std::string();
  };
  toA_ = std::make_unique<VethPair>(*a_, aDevice(), v4(addressA()), *middle_, middleDeviceToA(),
                                    v4(middleAddressA()));
  toB_ = std::make_unique<VethPair>(*b_, bDevice(), v4(addressB()), *middle_, middleDeviceToB(),
                                    v4(middleAddressB()));
  if (HasIpv6()) {
    const std::string& ip = NetNs::ipTool();
    a_->check({ip, "-6", "addr", "add", address6A() + "/112", "dev", aDevice(), "nodad"});
    b_->check({ip, "-6", "addr", "add", address6B() + "/112", "dev", bDevice(), "nodad"});
    middle_->check(
        {ip, "-6", "addr", "add", middleAddress6A() + "/112", "dev", middleDeviceToA(), "nodad"});
    middle_->check(
        {ip, "-6", "addr", "add", middleAddress6B() + "/112", "dev", middleDeviceToB(), "nodad"});
  }
  const char* forward = options_.forward ? "1" : "0";
  middle_->check({"sysctl", "-q", "-w", std::string("net.ipv4.ip_forward=") + forward});
  if (HasIpv6()) {
    middle_->check({"sysctl", "-q", "-w", std::string("net.ipv6.conf.all.forwarding=") + forward});
  }
  // A gateway has to lie on a connected subnet, so the routes wait for the addresses. Both ends
  // need one, or replies would find no way back.
  if (options_.forward) {
    if (HasIpv4()) {
      a_->check({NetNs::ipTool(), "route", "add", "default", "via", middleAddressA()});
      b_->check({NetNs::ipTool(), "route", "add", "default", "via", middleAddressB()});
    }
    if (HasIpv6()) {
      a_->check({NetNs::ipTool(), "-6", "route", "add", "default", "via", middleAddress6A()});
      b_->check({NetNs::ipTool(), "-6", "route", "add", "default", "via", middleAddress6B()});
    }
  }
}

RoutedNamespaces::~RoutedNamespaces() {
  // The pairs go while the namespaces still exist: members are destroyed only after this body.
  toA_.reset();
  toB_.reset();
}

std::unique_ptr<Coturn> RoutedNamespaces::StartTurn(bool allowTcpRelay) const {
  return StartTurnServer(*middle_, middleAddressA(), allowTcpRelay);
}

}  // namespace testsupport
