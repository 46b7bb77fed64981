// The LinkManager's answers about the device and its links: tunnel addresses, the link list,
// link statistics and the DNS mapping.
#include "linkmanager/link_manager.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"

namespace core {

void LinkManager::handleIpRequest(const CBTPtr& cbt) {
  TunnelPtr tunnel = firstTunnel();
  if (!tunnel) {
    answer(cbt, false);
    return;
  }
  Json::Value data(Json::objectValue);
  data["IPV4"] = tunnel->ipv4;
  data["IP"] = tunnel->ipv4;
  if (!ipv6Off()) data["IPV6"] = tunnel->ipv6;
  cbt->setResponse(data, true);
  completeCBT(cbt);
}

Json::Value LinkManager::listLinks() const {
  Json::Value links;  // stays null without links
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&links](const Tunnel::LinkPtr& link) {
      Json::Value json(Json::objectValue);
      link->toJson(json);
      links.append(json);
    });
  }
  return links;
}

void LinkManager::handleLinkStatsRequest(const CBTPtr& cbt) {
  sendLinkedCBT(cbt, ModuleType::Tap, tap_action::kQueryLinkStats, Json::Value());
}

void LinkManager::handleGetDnsMappingRequest(const CBTPtr& cbt) {
  if (tunnels_.empty()) {
    answer(cbt, false);
    return;
  }
  sendLinkedCBT(cbt, ModuleType::Tap, tap_action::kGetDnsMapping, Json::Value());
}

}  // namespace core
