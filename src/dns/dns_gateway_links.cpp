// The DNS module's links to the DNS gateways: requested from LinkManager, followed through
// its link events, asked for again when they go down or stay blocked, and told of the
// address mappings learnt through them.
#include "dns/dns_module.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/core_utils.h"

namespace core {

// Only sends the request; the link enters data_ later, through the answer in
// handleCreateLinkResponse or an ESTABLISHED event.
void DnsModule::createGatewayLink(const std::string& address) {
  Json::Value params(Json::objectValue);
  params["address"] = address;
  params["port"] = kDnsPort;
  params["transport"] = kUdpProtocol;
  sendCBT(ModuleType::LinkManager, link_manager_action::kCreateLink, params);
}

void DnsModule::handleCreateLinkResponse(const Json::Value& answer) {
  if (!answer.isObject() || !answer["connected"].isBool() || !answer["connected"].asBool()) {
    return;
  }
  const GwInfo gateway{answer["PeerIPV4"].asString(), answer["remoteUuid"].asString()};
  // The gateway may have left the configuration while the request was under way; its link is then
  // not recorded.
  if (data_.isKnownGateway(gateway)) {
    data_.setGatewayLink(answer["linkId"].asString(), gateway.ip);
  }
}

void DnsModule::handleLinkEvent(const CBTPtr& cbt) {
  const Json::Value& event = cbt->getRequest().getParams();
  if (event.isObject() && event["UpdateType"].asString() == "CONNECTION") {
    const std::string link = event["LinkId"].asString();
    const std::string sub = event["SubType"].asString();
    // Matches "block" anywhere and in either case, so a SubType such as "BLOCKED" counts.
    const bool blocked = CoreUtils::toLower(sub).find("block") != std::string::npos;
    // Read before removeGatewayLink below changes the answer; handleBlockedGateway needs the
    // earlier state.
    const bool wasConnected = data_.hasGatewayLink(link);
    const GwInfo gateway{event["PeerIPV4"].asString(), event["remoteUuid"].asString()};
    if (sub == "ESTABLISHED") {
      if (data_.isKnownGateway(gateway)) {
        data_.setGatewayLink(link, gateway.ip);
        blockedGateways_.erase(gateway);
        configuration_->flush();
      }
    } else if (blocked || sub == "DISCONNECTED" || sub == "FAILED") {
      // A link that was never recorded has no mappings to drop, so the handler's and Tap's are
      // cleared only for a recorded one.
      if (wasConnected) {
        data_.removeGatewayLink(link);
        handler_->clearMappings();
        sendCBT(ModuleType::Tap, tap_action::kClearDnsMapping, Json::Value());
      }
      // A blocked gateway waits for the timer's tick, while one that merely went down or failed is
      // asked for again at once.
      if (blocked) {
        handleBlockedGateway(gateway, wasConnected);
      } else if (data_.isKnownGateway(gateway)) {
        createGatewayLink(gateway.ip);
      }
    }
  }
  cbt->setResponse(true);
  completeCBT(cbt);
}

void DnsModule::handleBlockedGateway(GwInfo gateway, bool wasConnected) {
  // For a link that was not recorded, the id is looked up by address among the known gateways, and
  // the last match wins. The parameter is a copy, so the caller's value is unchanged.
  if (!wasConnected) {
    for (const GwInfo& known : data_.knownGateways()) {
      if (known.ip == gateway.ip) gateway.id = known.id;
    }
  }
  if (!data_.isKnownGateway(gateway)) return;
  log(log_level::kDebug, "detected blocked gw, ip - ", gateway.ip, ", id - ", gateway.id);
  blockedGateways_[gateway] = gateway.ip;
}

void DnsModule::handlCreateBlockedLink() {
  log(log_level::kDebug, "handlCreateBlockedLink, blocked gws: ", blockedGateways_.size());
  // Entries stay after the request, so each tick asks again until ESTABLISHED erases the gateway
  // or a logout empties the map.
  for (const auto& entry : blockedGateways_) createGatewayLink(entry.second);
}

void DnsModule::onDnsMapping(const std::string& gateway, const std::string& staticIp,
                             const std::string& realIp, std::uint32_t mask, bool ipv4) {
  // Held while sending, so closeCallbacks waits for a call in progress and later calls return
  // without sending.
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (!callbacksOpen_) return;
  data_.forEachGatewayLink([&](const std::string& link, const std::string& address) {
    if (address != gateway) return;
    Json::Value params(Json::objectValue);
    params["staticIp"] = staticIp;
    params["gwId"] = link;
    params["realIp"] = realIp;
    params["mask"] = mask;
    params["ipv4"] = ipv4;
    sendCBT(ModuleType::LinkManager, link_manager_action::kSetDnsMapping, params);
  });
}

}  // namespace core
