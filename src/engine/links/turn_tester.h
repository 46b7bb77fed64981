// skiffen::TurnTest: the speed test of one TURN relay: two ICE links inside the engine, both
// forced through the relay under test, find each other and the test sends from one to the
// other through the relay.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/descriptors.h"
#include "engine/links/perf_test_base.h"
#include "engine/links/virtual_link.h"

namespace skiffen {

class TurnTest : public BaseTest {
 public:
  // Makes a test link from its descriptors; replaceable so tests can run without ICE.
  using LinkFactory = std::function<std::shared_ptr<VirtualLink>(std::shared_ptr<VlinkDescriptor>,
                                                                 std::shared_ptr<PeerDescriptor>)>;

  TurnTest(std::string testId, const TurnDescriptor& turnServer, const PerfTestParams& params,
           DoneCallback done, LinkFactory factory = nullptr);
  ~TurnTest() override;

  // The machine's tunnel addresses, left out of the test links' ICE (a check from one would go
  // into the tunnel); set before the test starts.
  void SetExcludedAddresses(std::vector<std::string> addresses) {
    excludedAddresses = std::move(addresses);
  }

  // Slots of the test links' signals.
  void VLinkUp(const std::string& name, bool direct, const std::string& address);
  void VLinkDown(const std::string& name);
  void VLinkCasUpdated(const std::string& name, const std::string& candidates,
                       const std::string& sdp, bool done);

 protected:
  void doConnect() override;
  void doTransmit() override;
  void close() override;

 private:
  std::shared_ptr<VirtualLink> CreateLink(const std::string& name);
  void OnLinkFrame(std::unique_ptr<TapFrame> frame, VirtualLink& link);

  TurnDescriptor turnServer;
  LinkFactory factory;
  std::mutex linksMutex;  // guards the two pointers; never held while a link is driven
  std::shared_ptr<VirtualLink> controllingLink;
  std::shared_ptr<VirtualLink> controlledLink;
  std::vector<std::string> excludedAddresses;
};

}  // namespace skiffen
