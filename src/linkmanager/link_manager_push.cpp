// The LinkManager's push messages: gateway and gateway-address updates for the tunnels, and
// the hand-over of link and v2lan pushes to the link exchange.
#include "controller/push_message.h"
#include "linkmanager/link_manager.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/sys_exception.h"

namespace core {

void LinkManager::processPush(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  const Json::Value& text = params.isObject() ? params["message"] : Json::Value::nullSingleton();
  bool read = false;
  try {
    const PushMessage push(text.asString());
    read = true;
    dispatchPush(push);
  } catch (const std::exception& e) {
    // One line and one error event a minute for pushes that cannot be read, and as many for
    // those that cannot be used: a sender of such pushes sends many.
    if (const auto held = linkPushDrops_.pass(read ? "unusable push" : "unreadable push")) {
      log(log_level::kInfo,
          "a push message from the controller could not be used:", skiffen::ReasonText(e),
          *held == 0 ? "" : "(" + std::to_string(*held) + " more such since the last)");
      // Masked and cut: the push may hold secrets and be of any size.
      const std::string shown = PushMessage::loggableText(text.isString() ? text.asString() : "");
      log(log_level::kDebug, "handlePush:", shown, e.what());
      reportException("handlePush", e, log_level::kWarning, shown);
    }
  }
  answer(cbt, true);
}

void LinkManager::dispatchPush(const PushMessage& push) {
  const Json::Value& m = push.message;
  const std::string kind = m["messageType"].isString() ? m["messageType"].asString() : "";
  // Devices and networks of the organisation may have changed: the device list is asked
  // for again.
  if (push.type == PushType::devices || push.type == PushType::orgs ||
      push.type == PushType::v2lans) {
    noteOrganisationChanged();
  }
  switch (push.type) {
    case PushType::devices:
      if (kind == "GatewayUpdateMsg") handleGatewayUpdate(m);
      break;
    case PushType::orgs:
      if (kind == "GatewayIpsUpdateMsg") {
        handleGatewayIpsUpdate(m);
      } else if (kind == "AllV2lanInvalidateMsg") {
        for (const auto& entry : tunnels_) {
          entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
            if (link->initiator) reDiscoverLink(entry.first, *link);
          });
        }
      }
      break;
    case PushType::SIP:
      if (admitLinkPush(push)) handlePushSip(push);
      break;
    case PushType::LINK_ERROR:
      if (admitLinkPush(push)) handlePush(push);
      break;
    case PushType::v2lans:
      handleV2lanPush(m);
      break;
    default:
      break;
  }
}

void LinkManager::handleGatewayUpdate(const Json::Value& message) {
  TunnelPtr tunnel = firstTunnel();
  if (!tunnel) return;
  tunnel->gatewayInterfaceName = message["interfaceName"].asString();
  tunnel->natDisabled = message["natDisabled"].asBool();
  Json::Value params(Json::objectValue);
  params["TunnelId"] = tunnel->id;
  params["interfaceName"] = tunnel->gatewayInterfaceName;
  params["natDisabled"] = tunnel->natDisabled;
  sendCBT(ModuleType::Tap, tap_action::kUpdateGwInterface, params);
}

void LinkManager::handleGatewayIpsUpdate(const Json::Value& message) {
  TunnelPtr tunnel = firstTunnel();
  if (!tunnel) return;
  std::list<AddressUtils::IpRange> others;
  std::list<AddressUtils::IpRange> own;
  // The gateways are devices of the organisation too.
  if (organisationDevices_.readGateways(message["gateways"])) sendNamedDestinations();
  splitGatewayRanges(message["gateways"], "vexoIp", tunnel->ipv4, others, own);
  gatewayRoutes_ = gatewayRoutes(std::move(others), own, network_);
  servedRoutes_ = servedRoutes(own);
  tunnel->setRoutes(gatewayRoutes_);
  dnsTunnelId_ = tunnel->id;
  sendStaticRoutes();
}

}  // namespace core
