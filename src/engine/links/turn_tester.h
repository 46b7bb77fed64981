// skiffen::TurnTest: the speed test of one TURN relay: two ICE links inside the engine, both
// forced through the relay under test, find each other and the test sends from one to the
// other through the relay.
//
// Threads: each link emits its signals on its own loop thread, and each call that drives a
// link waits for that link's loop thread. The candidates one link gathers are therefore handed
// to the other link by the test's exchange thread, never on the gathering link's loop thread:
// the two links' loop threads would otherwise each wait for the other when both hand over
// candidates at once, and, shared with every other ICE link of the engine, stay stuck.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

  // Slots of the test links' signals, on the links' loop threads. VLinkCasUpdated only queues
  // the candidates for the exchange thread.
  void VLinkUp(const std::string& name, bool direct, const std::string& address);
  void VLinkDown(const std::string& name);
  void VLinkCasUpdated(const std::string& name, const std::string& candidates,
                       const std::string& sdp, bool done);

 protected:
  void doConnect() override;
  void doTransmit() override;
  void close() override;

 private:
  // One SignalLocalCas of a test link, as emitted.
  struct CasUpdate {
    std::string from;  // the link that gathered the candidates
    std::string candidates;
    std::string sdp;
    bool done = false;
  };

  std::shared_ptr<VirtualLink> CreateLink(const std::string& name);
  void OnLinkFrame(std::unique_ptr<TapFrame> frame, VirtualLink& link);
  // On the exchange thread: hands the candidates to the other link (the first ones of the
  // controlling link make the controlled link).
  void ExchangeCandidates(const CasUpdate& update);
  void ExchangeThread();
  // Ends the exchange thread once the update it is applying is done; never on that thread.
  void StopExchange();

  TurnDescriptor turnServer;
  LinkFactory factory;
  std::mutex linksMutex;  // guards the two pointers; never held while a link is driven
  std::shared_ptr<VirtualLink> controllingLink;
  std::shared_ptr<VirtualLink> controlledLink;
  std::vector<std::string> excludedAddresses;

  std::mutex exchangeMutex;  // guards exchangeQueue and exchangeStop; held only to queue or take
  std::condition_variable exchangeCondition;
  std::deque<CasUpdate> exchangeQueue;
  bool exchangeStop = false;
  std::thread exchangeWorker;  // started by doConnect, joined by close
};

}  // namespace skiffen
