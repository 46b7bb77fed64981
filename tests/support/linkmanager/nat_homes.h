// Two real services, each in a home namespace behind a NAT of its own (the ends a and b of the
// routed namespaces are the routers; the controller, the broker and the relays sit in the
// middle). The routers map their home's flows to their own address and keep the source ports,
// drop whatever comes from outside without a mapping, and drop a TCP segment that no mapping
// knows, as a home router does: nothing from outside reaches a home unasked, and no reset tells
// anyone that a connection died. flushA() makes a's router forget every mapping and map anew
// to another external address (a reboot with a new address, or a carrier NAT's time-out).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/linkmanager/two_services.h"

namespace orvane::test {

class NatHomesFixture : public TwoServicesFixture {
 protected:
  // `tag` names the namespaces, devices and the routers' nft table; a's side is
  // 192.168.<subnetA>.0/24 with its home 10.<subnetA>.0.0/24, b's likewise.
  NatHomesFixture(std::string tag, int subnetA, int subnetB);

  RoutedNamespaces::Options networkOptions() const override {
    return namespaces(tag_, subnetA_, subnetB_);
  }

  void SetUp() override;
  void TearDown() override;

  // The routers' nft table (chains "post", "forwarding", "incoming").
  std::string natTable() const { return tag_ + "nat"; }

  // a's router forgets every mapping and maps anew to a second address of its own.
  void flushA() const;

  // A ping from a's home to b's overlay address every 100 ms, stamped (ping -D).
  std::unique_ptr<ChildProcess> stampedPing(const std::string& file, int seconds) const;

  // One ping from a's home to b's overlay address: ping's exit code, its output in `out`.
  int pingOnce(std::string* out) const;

  // Starts stampedPing into `pingLog` for `seconds` (in `pinger`, left running), and once it is
  // answered steadily makes a's router forget (flushA): the seconds from the flush to the first
  // reply to a request sent after it, or 0 (after a failure) when none came within `replyWait`.
  double firstReplyAfterFlush(const std::string& pingLog, int seconds,
                              std::chrono::seconds replyWait,
                              std::unique_ptr<ChildProcess>& pinger);

  // Prints the lines of a's output that hold one of `texts`, for the record.
  void printLinesOfA(const std::vector<std::string>& texts) const;

  // A home namespace behind one end, its veth pair and its subnet 10.<subnet>.0.0/24 (the home
  // is .1, the router .254).
  struct Home {
    std::unique_ptr<NetNs> ns;
    std::unique_ptr<testsupport::VethPair> veth;
    std::string subnet;
  };
  Home homes_[2];

 private:
  // The router maps its home's flows to `external`, keeping their source ports where it can.
  void mapTo(const NetNs& router, const std::string& homeSubnet, const std::string& outer,
             const std::string& external) const;

  const std::string tag_;
  const int subnetA_;
  const int subnetB_;
};

}  // namespace orvane::test
