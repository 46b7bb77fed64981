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

RoutedNamespaces::RoutedNamespaces(Options options) : options_(std::move(options)) {
  const std::string& tag = options_.tag;
  a_ = std::make_unique<NetNs>(tag + "a");
  b_ = std::make_unique<NetNs>(tag + "b");
  middle_ = std::make_unique<NetNs>(tag + options_.middle);
  if (!options_.ipv6) {
    for (const NetNs* ns : {a_.get(), b_.get(), middle_.get()}) {
      ns->check({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
      ns->check({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
    }
  }
  toA_ = std::make_unique<VethPair>(*a_, aDevice(), Address(options_.subnetA, 1) + "/24", *middle_,
                                    middleDeviceToA(), middleAddressA() + "/24");
  toB_ = std::make_unique<VethPair>(*b_, bDevice(), Address(options_.subnetB, 1) + "/24", *middle_,
                                    middleDeviceToB(), middleAddressB() + "/24");
  middle_->check(
      {"sysctl", "-q", "-w", std::string("net.ipv4.ip_forward=") + (options_.forward ? "1" : "0")});
  if (options_.forward) {
    a_->check({NetNs::ipTool(), "route", "add", "default", "via", middleAddressA()});
    b_->check({NetNs::ipTool(), "route", "add", "default", "via", middleAddressB()});
  }
}

RoutedNamespaces::~RoutedNamespaces() {
  toA_.reset();
  toB_.reset();
}

std::unique_ptr<Coturn> RoutedNamespaces::StartTurn(bool allowTcpRelay) const {
  return StartTurnServer(*middle_, middleAddressA(), allowTcpRelay);
}

}  // namespace testsupport
