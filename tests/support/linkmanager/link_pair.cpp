/*
 * Joins two harnesses through a relay that plays the controller for both. Each side's Server fake
 * hands its requests to the relay, which answers discoveries from a script, passes pushes to the
 * other side and echoes the rest. The constructor builds both harnesses, then gives the relay its
 * pointers to them, and then creates one tunnel on each side. Tests change the script through
 * setters that take the relay's mutex, and imitate engine events by sending notifications that
 * carry the stored tunnel ids.
 */
#include "support/linkmanager/link_pair.h"

#include <atomic>
#include <stdexcept>

#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/core_utils.h"

namespace orvane::test {

using core::ModuleType;
using testsupport::ScriptedEngine;

// State shared by the hooks of both Server fakes and the test's own calls, guarded by `mutex`.
// Arrays are indexed by side: the asker for discoveries, the sender for pushes, and the harness
// itself for `sides`.
struct LinkPair::Relay {
  std::mutex mutex;
  LinkManagerHarness* sides[2] = {nullptr, nullptr};
  Discovery standing[2];
  std::deque<Discovery> once[2];
  std::string pushFailure[2];
  bool deliver[2] = {true, true};
  std::vector<Json::Value> withheld[2];
  // Discoveries not answered yet, with the fake that answers them.
  std::vector<std::pair<RecordingModule*, core::CBTPtr>> heldDiscoveries[2];

  // Answers one discovery of `from` as `how` says.
  static void answerDiscovery(int from, const Discovery& how, RecordingModule& module,
                              core::CBTPtr& cbt) {
    const Json::Value& params = cbt->getRequest().getParams();
    const std::string peer = addressOf(1 - from);
    if (!how.failure.empty()) {
      cbt->setResponse(how.failure, false);
    } else if (params["VIP4"].asString() != peer && how.policyId.empty() && how.vexoIp.empty() &&
               how.gatewayIps.isNull()) {
      // Nobody lives there (unless the script names a refusal or another device).
      cbt->setResponse("404", false);
    } else {
      cbt->setResponse(discoveryAnswer(from, how), true);
    }
    module.completeCBT(cbt);
  }

  void onRequest(int from, RecordingModule& module, core::CBTPtr& cbt) {
    const int action = cbt->getRequest().getAction();
    const Json::Value& params = cbt->getRequest().getParams();
    if (action == core::server_action::kPeerDiscovery) {
      Discovery how;
      {
        // The script entry is copied out under the lock, and the lock is released before the
        // request is completed.
        std::lock_guard<std::mutex> lock(mutex);
        // A queued answer is used up by one discovery; the standing one stays for those that
        // follow.
        if (!once[from].empty()) {
          how = once[from].front();
          once[from].pop_front();
        } else {
          how = standing[from];
        }
      }
      // The request is stored without being completed, so the asker keeps waiting. The rest of
      // this script entry is dropped, because releaseDiscoveries() supplies the answer.
      if (how.held) {
        std::lock_guard<std::mutex> lock(mutex);
        heldDiscoveries[from].emplace_back(&module, cbt);
        return;
      }
      answerDiscovery(from, how, module, cbt);
      return;
    }
    if (action == core::server_action::kSendPush) {
      std::string failure;
      {
        // Published under the lock: the pair's destructor clears the sides under it too.
        std::lock_guard<std::mutex> lock(mutex);
        failure = pushFailure[from];
        const std::string remote = params["RemoteId"].asString();
        // A RemoteId that belongs to neither device gives -1, and the push then goes nowhere.
        const int to = remote == deviceOf(kA) ? kA : remote == deviceOf(kB) ? kB : -1;
        // A push with a scripted failure is neither delivered nor recorded as withheld. One for an
        // unknown device, or for a side already cleared, is not recorded either, yet its sender
        // still gets status true.
        if (failure.empty() && deliver[from] && to >= 0 && sides[to]) {
          // The controller knows who sent the push: it names the sender itself.
          Json::Value message = params;
          message["SenderId"] = deviceOf(from);
          sides[to]->publishPush(message);
        } else if (failure.empty() && !deliver[from]) {
          withheld[from].push_back(params);
        }
      }
      // The sender is answered after the push was published, so the other side's publication comes
      // before the sender's status.
      if (failure.empty()) {
        cbt->setResponse(true);
      } else {
        cbt->setResponse(failure, false);
      }
      module.completeCBT(cbt);
      return;
    }
    // Any other action succeeds with its own parameters as the answer.
    cbt->setResponse(params, true);
    module.completeCBT(cbt);
  }
};

LinkPair::Discovery LinkPair::Discovery::refuse(const std::string& policyId) {
  Discovery d;
  d.policyId = policyId;
  return d;
}

LinkPair::Discovery LinkPair::Discovery::hold() {
  Discovery d;
  d.held = true;
  return d;
}

LinkPair::Discovery LinkPair::Discovery::fail(const std::string& status) {
  Discovery d;
  d.failure = status;
  return d;
}

Json::Value LinkPair::discoveryAnswer(int asker, const Discovery& how) {
  Json::Value a(Json::objectValue);
  // A refusal is a body with an "error" member and nothing else. answerDiscovery() still sends it
  // with status true, unlike a failure, which has status false and a bare text.
  if (!how.policyId.empty()) {
    a["error"]["policyId"] = how.policyId;
    a["error"]["message"] = "refused";
    return a;
  }
  const int peer = 1 - asker;
  a["deviceUuid"] = how.deviceUuid.empty() ? deviceOf(peer) : how.deviceUuid;
  a["vexoIp"]["v4"] = how.vexoIp.empty() ? addressOf(peer) : how.vexoIp;
  a["vexoIp"]["v6"] = how.vexoIp6.empty() ? address6Of(peer) : how.vexoIp6;
  a["v2lan"]["v2lanId"] = kV2lanId;
  a["v2lan"]["name"] = "office";
  a["v2lan"]["mesh"] = true;
  a["v2lan"]["sameUserBypass"] = false;
  if (!how.policy.isNull()) a["v2lan"]["policy"] = how.policy;
  a["v2lan"]["settings"]["keepConnected"] = how.keepConnected;
  a["v2lan"]["settings"]["forceRelay"] = false;
  a["v2lanTopic"] = std::string("v2lans/") + kV2lanId;
  a["routes"]["stunServers"] = Json::Value(Json::arrayValue);
  a["routes"]["turnServers"] = Json::Value(Json::arrayValue);
  a["routes"]["turnServerId"] = "";
  a["routes"]["override"] = false;
  // Replaces the whole "routes" object built above instead of merging into it, so a script that
  // sets routes must bring every member its test needs.
  if (!how.routes.isNull()) a["routes"] = how.routes;
  a["address"]["externalIp"]["v4"] = "192.0.2.7";
  a["gatewayIps"] = how.gatewayIps.isNull() ? Json::Value(Json::arrayValue) : how.gatewayIps;
  return a;
}

LinkPair::LinkPair(const Json::Value& overrides, RecordingModule::Hook pushRequest)
    : relay_(std::make_shared<Relay>()) {
  for (int which : {kA, kB}) {
    LinkManagerHarness::Options options;
    options.overrides = overrides;
    options.pushRequest = pushRequest;
    // The hook holds the relay weakly, so it does not keep it alive. If the relay is gone, the
    // request is still completed, with status false, and its sender is not left waiting.
    std::weak_ptr<Relay> relay = relay_;
    options.serverRequest = [relay, which](RecordingModule& module, core::CBTPtr& cbt) {
      if (auto r = relay.lock()) {
        r->onRequest(which, module, cbt);
      } else {
        cbt->setResponse(false);
        module.completeCBT(cbt);
      }
    };
    auto harness = std::make_unique<LinkManagerHarness>(options);
    // One counter per side, shared by all its links: A's replies carry "cas-dev-a-1", then
    // "cas-dev-a-2", while the "FPR" value stays the same. A test can thus tell a repeated
    // CreateLink from the first.
    auto counter = std::make_shared<std::atomic<int>>(0);
    const std::string device = which == kA ? "dev-a" : "dev-b";  // names its candidates
    harness->engine().scriptWith("CreateLink", [counter, device](const ScriptedEngine::Received&) {
      Json::Value message(Json::objectValue);
      message["CAS"] = "cas-" + device + "-" + std::to_string(++*counter);
      message["FPR"] = "fpr-" + device;
      message["CasDone"] = true;
      return ScriptedEngine::Reply::now(true, message);
    });
    (which == kA ? a_ : b_) = std::move(harness);
  }
  {
    // Set once both harnesses exist; until then the relay finds null pointers and delivers no
    // push.
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->sides[kA] = a_.get();
    relay_->sides[kB] = b_.get();
  }
  for (int which : {kA, kB}) {
    LinkManagerHarness& h = side(which);
    Json::Value topology = LinkManagerHarness::topology(addressOf(which));
    topology["deviceUuid"] = deviceOf(which);
    // Each device has its own overlay addresses, IPv6 too.
    topology["vexoIpV6"] = address6Of(which);
    const Seen answer = h.ask(core::link_manager_action::kCreateTunnel, topology);
    if (!answer.status)
      throw std::runtime_error("LinkPair: no tunnel for " + std::string(deviceOf(which)));
    // The id is taken from the request the engine received, and later notifications must carry it
    // to name this side's tunnel.
    tunnels_[which] = h.engine().waitFor("CreateTunnel").request["TunnelId"].asString();
  }
}

LinkPair::~LinkPair() {
  {
    // Taking the mutex also waits for a push that is being published at this moment, since the
    // relay holds it while publishing.
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->sides[kA] = nullptr;
    relay_->sides[kB] = nullptr;
  }
  // Each side stops before the other's pushes could reach a stopped kernel: the relay only
  // publishes through the pointers cleared above.
  b_.reset();
  a_.reset();
}

void LinkPair::setDiscovery(int asker, Discovery answer) {
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->standing[asker] = std::move(answer);
}

void LinkPair::queueDiscovery(int asker, Discovery answer) {
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->once[asker].push_back(std::move(answer));
}

// The list is swapped out under the lock and answered outside it, because the relay's hook needs
// the same mutex if an answer leads to a new request. A discovery held after the swap waits for
// the next release. The `held` flag of `answer` has no effect here.
void LinkPair::releaseDiscoveries(int asker, const Discovery& answer) {
  std::vector<std::pair<RecordingModule*, core::CBTPtr>> held;
  {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    held.swap(relay_->heldDiscoveries[asker]);
  }
  for (auto& [module, cbt] : held) Relay::answerDiscovery(asker, answer, *module, cbt);
}

std::size_t LinkPair::heldDiscoveries(int asker) const {
  std::lock_guard<std::mutex> lock(relay_->mutex);
  return relay_->heldDiscoveries[asker].size();
}

// Stays in force for every later push of that sender until it is set again; an empty text ends it.
void LinkPair::failPushes(int sender, const std::string& status) {
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->pushFailure[sender] = status;
}

// Turning delivery back on affects later pushes only; those already withheld are not sent
// afterwards.
void LinkPair::deliverPushes(int sender, bool deliver) {
  std::lock_guard<std::mutex> lock(relay_->mutex);
  relay_->deliver[sender] = deliver;
}

// Returns a copy of a list that is not cleared, so it also holds pushes from earlier phases of the
// test.
std::vector<Json::Value> LinkPair::withheldPushes(int sender) const {
  std::lock_guard<std::mutex> lock(relay_->mutex);
  return relay_->withheld[sender];
}

// A direct link has an empty "RelayServer"; with `p2p` false it names a relay.
void LinkPair::linkUp(int which, const std::string& linkId, bool p2p, bool tcp) {
  Json::Value n = stateChange(which, linkId, "LINK_STATE_UP");
  n["P2P"] = p2p;
  n["TCP"] = tcp;
  n["RelayServer"] = p2p ? "" : "relay.test:3478";
  side(which).engine().notify(n);
}

// Without `stats` the notification still has a "Stats" member, whose value is null.
void LinkPair::linkDown(int which, const std::string& linkId, const Json::Value& stats) {
  Json::Value n = stateChange(which, linkId, "LINK_STATE_DOWN");
  n["Stats"] = stats;
  side(which).engine().notify(n);
}

void LinkPair::linkSilent(int which, const std::string& linkId) {
  side(which).engine().notify(stateChange(which, linkId, "LINK_STATE_SILENT"));
}

void LinkPair::linkKind(int which, const std::string& linkId, bool p2p, bool tcp, bool udpUp,
                        std::optional<bool> udpTrying) {
  Json::Value n = stateChange(which, linkId, "LINK_STATE_ACTIVE");
  n["P2P"] = p2p;
  n["TCP"] = tcp;
  n["RelayServer"] = p2p ? "" : "relay.test:3478";
  n["UdpUp"] = udpUp;
  // Left out when not given, so a test can tell a missing member from an explicit false.
  if (udpTrying) n["UdpTrying"] = *udpTrying;
  side(which).engine().notify(n);
}

// Builds the members that the link notifications share. The link id is passed on unchecked, so a
// test can also name a link the side does not have.
Json::Value LinkPair::stateChange(int which, const std::string& linkId, const char* data) const {
  Json::Value n(Json::objectValue);
  n["Command"] = "LinkStateChange";
  n["TunnelId"] = tunnels_[which];
  n["LinkId"] = linkId;
  n["Data"] = data;
  return n;
}

}  // namespace orvane::test
