// The LinkManager module's frame: construction, start, the dispatch of requests, answers and
// engine notifications, the timer and its tick.
#include "linkmanager/link_manager.h"

#include <chrono>
#include <random>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/cfx_subscription.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/shared_preferences.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

// The LinkManager section as it is now (null when it is no object): a copy of the section,
// not of the whole tree.
Json::Value section() {
  // Returned by value, so the caller holds nothing that points into the snapshot and may keep the
  // section after the configuration changes.
  return Configuration::sectionIn(*Configuration::getInstance().snapshot(), config::kLinkManager);
}

// Settings of this section are seconds, counts and shares: none is negative.
constexpr double kLargestSetting = 1e9;

// Called only by the constructor, so a changed setting does not resize the list of a running
// module.
std::size_t recentCapacity() {
  return static_cast<std::size_t>(Configuration::getInstance().integer(
      config::kLinkManager, config::kLinkLRUConnectionsCacheSize, 10, 1, 100000));
}

}  // namespace

// Each function asks the system anew when called and nothing is cached here, so a change of
// network shows at the next call. A caller that supplies its own HostNetwork must fill every
// function that gets used, since calling an empty std::function throws.
LinkManager::HostNetwork LinkManager::HostNetwork::system() {
  HostNetwork network;
  network.localIps = [] { return CoreUtils::getLocalIPs(); };
  network.gatewayIps = [] { return CoreUtils::getGatewayIPs(); };
  network.dnsServerIps = [] { return CoreUtils::getLocalDnsServerIPs(); };
  network.ipv6Enabled = [] { return CoreUtils::isIpv6Enabled(); };
  return network;
}

LinkManager::LinkManager(CfxHandle* handle, HostNetwork network, PostureReader posture)
    : ControllerModule(handle, ModuleType::LinkManager),
      network_(std::move(network)),
      postureReader_(std::move(posture)),
      relayResolver_([](const std::string& host) { return CoreUtils::resolveHostIpv4(host); }),
      lruConnections_(recentCapacity()),
      peerRetry_(&steadyMs, &LinkManager::nowMs,
                 [generator = std::make_shared<std::mt19937>(std::random_device()())] {
                   // The generator sits behind a shared pointer because a lambda that is not
                   // mutable could not advance one held by value, and copies of the function then
                   // draw from one sequence. Draws lie from 0.0 up to but not including 1.0.
                   // Nothing locks the generator, so it belongs to one thread.
                   return std::uniform_real_distribution<double>(0.0, 1.0)(*generator);
                 }) {}

// If terminate never ran, relayResolver_'s own destructor still joins its thread, which can wait
// for a lookup under way.
LinkManager::~LinkManager() = default;

// Blocks until the lookup under way returns. After that no resolver callback can run against this
// module, and further names are refused.
void LinkManager::terminate() { relayResolver_.stop(); }

// Fills members without a lock, which holds only because it runs before the worker thread starts.
// The three subscriptions correspond to the kNotification, kPushMessage and kDeviceIdentityReset
// cases of processRequest.
void LinkManager::initialize() {
  preferences_ = SharedPreferences::getSharedPreferences(kPreferencesFile);
  linkEvents_ = getHandle()->createSubscription(link_manager_action::kLinkEvent);
  getHandle()->subscribe(ModuleType::Tap, tap_action::kNotification);
  getHandle()->subscribe(ModuleType::Push, push_action::kPushMessage);
  getHandle()->subscribe(ModuleType::Server, server_action::kDeviceIdentityReset);
  multicastAddress_ = CoreUtils::ipv4FromString("224.0.0.0", true);
  log(log_level::kDebug, "Module Loaded");
}

std::vector<std::string> LinkManager::configuredStun() {
  // Read at each use: a list the controller gives (an empty one too) applies to the next link.
  std::vector<std::string> servers;
  // Must be a copy: section() returns a temporary, and a reference to its member would dangle
  // after this line. A missing section or member gives null, which is no array, so the result is
  // an empty list.
  const Json::Value stun = section()[config::kStun];
  if (stun.isArray()) {
    for (const Json::Value& server : stun) {
      // Entries of another type are skipped, since asString would turn a bare number such as 3478
      // into a server name.
      if (server.isString()) servers.push_back(server.asString());
    }
  }
  return servers;
}

int LinkManager::timerInterval() {
  // The default is 60 and the upper bound one year in seconds, 31536000, which fits the int this
  // returns.
  return static_cast<int>(Configuration::getInstance().integer(
      config::kLinkManager, config::kTimerInterval, 60, 0, 86400 * 365));
}

void LinkManager::timerMethod() {
  // Only posts the tick: every record is handled on the worker thread.
  sendCBT(ModuleType::LinkManager, link_manager_action::kTick, Json::Value());
}

void LinkManager::processCBT(CBTPtr& cbt) { splitRequestsAndAnswers(cbt); }

// Actions of Tap, Server, Push and this module share one switch, so their numbers must differ or
// it does not compile. Each case answers here or leaves that to its handler; nothing after the
// switch answers for a case that forgot.
void LinkManager::processRequest(CBTPtr& cbt, int action) {
  switch (action) {
    case tap_action::kNotification:
      handleControlMessage(cbt);
      break;
    case server_action::kDeviceIdentityReset:
      // A new identity: the peers and the relay choice of the old one are not this device's
      // any more.
      lruConnections_.clear();
      // Clearing changes only the list in memory; saving at once keeps a later load from bringing
      // the old identity's peers back.
      saveLruConnections();
      forgetBestRelay();
      // Forgetting also discards answers still on their way, so it has to come before the new
      // request, whose answer would otherwise be discarded too.
      forgetOrganisationDevices();
      askOrganisationDevices();
      answer(cbt, true);
      break;
    case push_action::kPushMessage:
      processPush(cbt);
      break;
    case link_manager_action::kCreateTunnel:
      handleCreateTunnelRequest(cbt);
      break;
    case link_manager_action::kSendPosture:
      sendPosture(cbt);
      break;
    case link_manager_action::kCloseTunnel:
      handleCloseTunnelRequest(cbt);
      break;
    case link_manager_action::kLinkStats:
      handleLinkStatsRequest(cbt);
      break;
    case link_manager_action::kTunnelAddress:
      handleIpRequest(cbt);
      break;
    case link_manager_action::kRemoveAllLinks:
      handleRemoveAllLinks(cbt);
      break;
    case link_manager_action::kLoadLruConnections:
      loadLruConnections(cbt);
      break;
    case link_manager_action::kReDiscoverInitiatedLinks:
      reDiscoverInitiatedLinks(cbt);
      break;
    case link_manager_action::kDeleteLink:
      handleDeleteLinkRequest(cbt);
      break;
    case link_manager_action::kResetLinks:
      handleResetLinksRequest(cbt);
      break;
    case link_manager_action::kCreateLink:
      handleCreateLinkRequest(cbt);
      break;
    case link_manager_action::kNatTest:
      handleNatTestRequest(cbt);
      break;
    case link_manager_action::kSetDnsMapping:
      handleSetDnsMapping(cbt);
      break;
    case link_manager_action::kDnsStaticRoutes:
      handleDnsStaticRoutes(cbt);
      break;
    case link_manager_action::kListLinks:
      // Built on the worker thread, which alone touches the records, so no link changes while the
      // list is put together.
      cbt->setResponse(listLinks(), true);
      completeCBT(cbt);
      break;
    case link_manager_action::kGetDnsMapping:
      handleGetDnsMappingRequest(cbt);
      break;
    case link_manager_action::kPosture:
      handlePostureRequest(cbt);
      break;
    case link_manager_action::kStatus:
      // Says only that the worker takes requests, not that a tunnel or link is up.
      answer(cbt, true);
      break;
    case link_manager_action::kTick:
      handleTick(cbt);
      break;
    case link_manager_action::kActionStats:
      replyActionStats(cbt);
      break;
    case link_manager_action::kUdpRebuild:
      handleUdpRebuild(cbt);
      break;
    case link_manager_action::kResendSetup:
      handleResendSetup(cbt);
      break;
    case link_manager_action::kLinkDeadline:
      handleLinkDeadline(cbt);
      break;
    case link_manager_action::kAskOrganisationDevices:
      answer(cbt, true);
      // The delayed request has arrived, so none is on its way any more. The list is asked for
      // only if devicesAgain_ still calls for it.
      devicesAskScheduled_ = false;
      if (devicesAgain_) askOrganisationDevices();
      break;
    case link_manager_action::kNetworkChanged:
      handleNetworkChanged(cbt);
      break;
    default:
      unsupportedAction(cbt);
      break;
  }
}

// Takes the answers to requests this module sent, by the action of the request. A new kind of
// request whose answer matters needs a case here, because the default drops answers without a log
// line.
void LinkManager::processResponse(CBTPtr& cbt, int action) {
  switch (action) {
    case tap_action::kCreateTunnel:
      handleCreateTunnelResponse(cbt);
      break;
    case tap_action::kRemoveTunnel:
      handleCloseTunnelRes(cbt);
      break;
    case tap_action::kQueryLinkStats:
      handleQueryLinkResponse(cbt);
      break;
    case tap_action::kCreateLink:
      handleCreateLinkResponse(cbt);
      break;
    case tap_action::kBlockLink:
      handleLinkBlockResponse(cbt);
      break;
    case tap_action::kNatTest:
      handleNatTestResponse(cbt);
      break;
    case tap_action::kTurnTest:
      handleTurnTestResponse(cbt);
      break;
    case server_action::kGetTurnRoutes:
      handleGetTurnRoutesResponse(cbt);
      break;
    case core_action::kRelayLocation:
      handleRelayLocationResponse(cbt);
      break;
    case server_action::kPeerDiscovery:
      handleDiscoveryResponse(cbt);
      break;
    case server_action::kRequestAvailableDevices:
      handleOrganisationDevices(cbt);
      break;
    case server_action::kSendPush:
      handleSendLinkPushResponse(cbt);
      break;
    case push_action::kCheckConnection:
      handlePathCheckResponse(cbt);
      break;
    case tap_action::kUpdateRules:
      // Success needs no further step. A refusal is only logged, and the rules are not sent again
      // from here.
      if (!cbt->getResponse()->getStatus()) {
        log(log_level::kError, "the engine did not take the organisation's link rules");
        log(log_level::kDebug, "setLinkRulesResponse failed", cbt->toString());
      }
      break;
    case tap_action::kGetDnsMapping:
    case server_action::kSendPnsThisIsMe:
      passUp(cbt);
      break;
    default:
      // Answers nothing waits for (RemoveLink, UpdateStaticRoute, SetDnsMapping, the tick,
      // the link-event publication, ...) are only freed.
      break;
  }
}

void LinkManager::handleControlMessage(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  try {
    // The object check comes first because looking up a name in an array or a text throws. A
    // missing command reads as empty and matches nothing below, while one of a type that cannot
    // become text throws into the catch.
    const std::string command = params.isObject() ? params["Command"].asString() : "";
    // Any other notification of the engine is not for this module.
    if (command == "ReqRouteUpdate") {
      handleReqRouteUpdate(params);
    } else if (command == "LinkStateChange") {
      handleLinkStateChanged(params);
    } else if (command == "PeerLinkBlocked") {
      handlePeerLinkBlocked(params);
    } else if (command == "CasUpdate") {
      handleCasUpdate(params);
    }
  } catch (const std::exception& e) {
    // The information line carries the reason alone; the whole notification goes to the debug line
    // and to reportException. Whatever a handler changed before it threw stays changed.
    log(log_level::kInfo, "an engine notification could not be used:", skiffen::ReasonText(e));
    log(log_level::kDebug, "handle control message:", cbt->toString(), e.what());
    reportException("handle control message", e, log_level::kWarning, cbt->toString());
  }
  // Outside the try, so a notification that could not be used is still answered, and with true:
  // the sender does not learn of the failure.
  answer(cbt, true);
}

void LinkManager::handleTick(const CBTPtr& cbt) {
  checkTunnelTimeouts();
  // The block time is read afresh at each tick, so a changed setting applies from the next one; 30
  // is the fallback.
  requestCache_.purge(setting(config::kLinkBlockTimeout, 30));
  checkPosture();
  refreshOrganisationDevices();
  // Counted before scheduleTurnTest, which therefore runs with this tick's number rather than the
  // last one's.
  ++tickCounter_;
  scheduleTurnTest();
  answer(cbt, true);
}

// Copies the section at each call, so callers get the current value but pay for a copy per
// setting. The bound of 1e9 leaves room for turning seconds into milliseconds: 1e12 still fits 64
// bits and is exact in a double.
double LinkManager::setting(const char* key, double fallback) {
  return Configuration::numberIn(section(), config::kLinkManager, key, fallback, 0,
                                 kLargestSetting);
}

// Wall clock time, which can jump when the system time is set; spans that must not jump are
// measured with steadyMs. The constructor hands both clocks to peerRetry_.
std::int64_t LinkManager::nowMs() { return epochMs(); }

bool LinkManager::ipv6Off() const {
  // The machine is asked only when the setting does not already rule IPv6 out, and again at each
  // call, since its answer can change while the module runs.
  return Configuration::getInstance().flag(config::kLinkManager, config::kNoIpv6, false) ||
         !network_.ipv6Enabled();
}

LinkManager::TunnelPtr LinkManager::firstTunnel() const {
  // The map is unordered, so with several tunnels which one comes first is arbitrary and can
  // change as tunnels are added. Callers must handle the null pointer given when there is none.
  return tunnels_.empty() ? TunnelPtr() : tunnels_.begin()->second;
}

}  // namespace core
