/*
 * Measures a relay by joining two links inside one process, each restricted to that relay, and
 * reporting the size of the frames that arrive. doConnect starts the exchange thread and the
 * controlling link. The candidates which that link gathers pass through a queue to the exchange
 * thread, which creates the controlled link on the first update and then feeds each end the
 * other's candidates. Once both ends are up, data flows from the controlled to the controlling
 * link. Shutdown ends the exchange thread before it disconnects the links.
 */
#include "engine/links/turn_tester.h"

#include <system_error>

#include "engine/engine_log.h"
#include "engine/links/virtual_link_nice.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {
// These names serve as link uids and are compared with CasUpdate::from, which is how
// ExchangeCandidates tells the two ends apart.
constexpr const char* kControlling = "controlling";
constexpr const char* kControlled = "controlled";
}  // namespace

TurnTest::TurnTest(std::string id, const TurnDescriptor& turn, const PerfTestParams& params,
                   DoneCallback done, LinkFactory linkFactory)
    : BaseTest(std::move(id), params, std::move(done)),
      turnServer(turn),
      factory(std::move(linkFactory)) {
  // Tests the member, because the parameter has been moved from.
  if (!factory) {
    factory = [](std::shared_ptr<VlinkDescriptor> link, std::shared_ptr<PeerDescriptor> peer) {
      return std::make_shared<VirtualLinkNice>(std::move(link), std::move(peer));
    };
  }
}

TurnTest::~TurnTest() {
  // Called while this class's overrides can still be reached; during the base destructor virtual
  // calls no longer get to them.
  stop();
  // Each link's signals go before the link: no slot of this test runs afterwards.
  disconnect_all();
  std::shared_ptr<VirtualLink> controlled, controlling;
  {
    std::lock_guard<std::mutex> lock(linksMutex);
    controlled = std::move(controlledLink);
    controlling = std::move(controllingLink);
  }
  // Destroyed outside the lock: a link's destructor takes its signals' locks.
  controlled.reset();
  controlling.reset();
}

std::shared_ptr<VirtualLink> TurnTest::CreateLink(const std::string& name) {
  auto descriptor = std::make_shared<VlinkDescriptor>();
  descriptor->uid = name;
  descriptor->turnServers.push_back(turnServer);
  // Without this the two ends, being on the same machine, could connect directly and bypass the
  // relay.
  descriptor->turnOnly = true;
  // The peer descriptor starts empty; ExchangeCandidates fills it once the other end has gathered.
  std::shared_ptr<VirtualLink> link = factory(descriptor, std::make_shared<PeerDescriptor>());
  link->frameReceivedCallback = [this](std::unique_ptr<TapFrame> frame, VirtualLink& from) {
    OnLinkFrame(std::move(frame), from);
  };
  link->SignalLinkUp.connect(this, &TurnTest::VLinkUp);
  link->SignalLinkDown.connect(this, &TurnTest::VLinkDown);
  link->SignalLocalCas.connect(this, &TurnTest::VLinkCasUpdated);
  return link;
}

void TurnTest::doConnect() {
  try {
    // Before the first link exists: its candidates go to this thread.
    exchangeWorker = std::thread(&TurnTest::ExchangeThread, this);
    std::shared_ptr<VirtualLink> link = CreateLink(kControlling);
    {
      // Stored before Initialize, whose signals may lead other threads to look the link up.
      std::lock_guard<std::mutex> lock(linksMutex);
      controllingLink = link;
    }
    link->Initialize(true, excludedAddresses);
  } catch (const std::exception& e) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::TurnTest::doConnect",
                "Relay test {}: its link could not be set up: {}", TestId(), ReasonText(e));
    onError("init error");
  }
}

void TurnTest::VLinkCasUpdated(const std::string& name, const std::string& candidates,
                               const std::string& sdp, bool done) {
  if (Finished()) return;
  {
    std::lock_guard<std::mutex> lock(exchangeMutex);
    if (exchangeStop) return;
    exchangeQueue.push_back(CasUpdate{name, candidates, sdp, done});
  }
  exchangeCondition.notify_one();
}

void TurnTest::ExchangeThread() {
  std::unique_lock<std::mutex> lock(exchangeMutex);
  for (;;) {
    exchangeCondition.wait(lock, [this] { return exchangeStop || !exchangeQueue.empty(); });
    if (exchangeStop) return;
    const CasUpdate update = std::move(exchangeQueue.front());
    exchangeQueue.pop_front();
    // Applying an update waits for a link's loop thread, which may itself be waiting for
    // exchangeMutex in VLinkCasUpdated. Keeping the lock would block both.
    lock.unlock();
    ExchangeCandidates(update);
    lock.lock();
  }
}

void TurnTest::StopExchange() {
  {
    std::lock_guard<std::mutex> lock(exchangeMutex);
    exchangeStop = true;
    exchangeQueue.clear();
  }
  exchangeCondition.notify_all();
  // Not joinable when no thread was started or it was joined already, so a repeated call ends
  // here.
  if (!exchangeWorker.joinable()) return;
  if (exchangeWorker.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "TurnTest stopped on its own exchange thread");
  }
  exchangeWorker.join();
}

void TurnTest::ExchangeCandidates(const CasUpdate& update) {
  if (Finished()) return;
  try {
    std::shared_ptr<VirtualLink> target;
    bool created = false;
    {
      std::lock_guard<std::mutex> lock(linksMutex);
      // Each end's candidates go to the other end. The controlling link's first update finds no
      // controlled link, so target is null and created is true. Only the exchange thread creates
      // that link, so no second one can appear before the assignment below.
      target = update.from == kControlling ? controlledLink : controllingLink;
      created = !controlledLink;
    }
    if (created) {
      // The controlling link's first candidates: made outside the lock, as connecting to the
      // new link's signals takes their locks.
      target = CreateLink(kControlled);
      std::lock_guard<std::mutex> lock(linksMutex);
      controlledLink = target;
    }
    if (!target) return;
    PeerDescriptor& peer = *target->GetPeerDescriptor();
    peer.cas = update.candidates;
    peer.fingerprint = update.sdp;
    if (created) {
      target->Initialize(false, excludedAddresses);
      return;
    }
    // The controlling link was initialized before its peer was known, so the peer's ICE data is
    // set up now. The controlled link had it before Initialize.
    if (target->IsControlling()) target->SetupRemoteICE();
    target->StartConnections();
    if (update.done) target->RemoteCasCollectionDone();
  } catch (const std::exception& e) {
    SKIFFEN_LOG(spdlog::level::info, "skiffen::TurnTest::ExchangeCandidates",
                "Relay test {}: its two ends could not exchange addresses: {}", TestId(),
                ReasonText(e));
    onError("cas update error");
  }
}

void TurnTest::VLinkUp(const std::string& name, bool, const std::string&) {
  std::shared_ptr<VirtualLink> controlling, controlled;
  {
    std::lock_guard<std::mutex> lock(linksMutex);
    controlling = controllingLink;
    controlled = controlledLink;
  }
  const bool controlledUp = controlled && controlled->IsUp();
  const bool controllingUp = controlling && controlling->IsUp();
  SKIFFEN_LOG(spdlog::level::debug, "skiffen::TurnTest::VLinkUp", "TurnTest VLinkUp {} {} {}", name,
              controlledUp, controllingUp);
  // Each end signals separately; while the other is still down, nothing happens.
  if (controlledUp && controllingUp) transportReady();
}

void TurnTest::VLinkDown(const std::string& name) { onError("VLinkDown " + name); }

void TurnTest::doTransmit() {
  std::shared_ptr<VirtualLink> link;
  {
    std::lock_guard<std::mutex> lock(linksMutex);
    link = controlledLink;
  }
  if (link) link->Transmit(frame);
}

void TurnTest::OnLinkFrame(std::unique_ptr<TapFrame> received, VirtualLink&) {
  onData(static_cast<int32_t>(received->bytesToTransfer));
}

void TurnTest::close() {
  // No link is driven any more once they are told to stop.
  StopExchange();
  // Copied after the exchange thread has been joined: a controlled link which that thread created
  // later would miss its Disconnect.
  std::shared_ptr<VirtualLink> controlling, controlled;
  {
    std::lock_guard<std::mutex> lock(linksMutex);
    controlling = controllingLink;
    controlled = controlledLink;
  }
  if (controlling) controlling->Disconnect();
  if (controlled) controlled->Disconnect();
}

}  // namespace skiffen
