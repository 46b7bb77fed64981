// The LinkManager's list of the organisation's devices: asked of the controller when a tunnel
// comes up, again every while and after pushes that change devices or networks (at most every
// few seconds for those), joined by the devices its discovery answers name, and handed to the
// engine, whose route requests for these addresses go ahead of unknown ones. Logout and a new
// identity forget it.
#include "linkmanager/link_manager.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/clock.h"

namespace core {

void LinkManager::askOrganisationDevices() {
  bool up = false;
  for (const auto& entry : tunnels_) up = up || entry.second->getState() == Tunnel::kUp;
  if (!up) return;
  // One request at a time; a reason to ask again meanwhile asks once more after its answer.
  if (devicesAsking_ && steadyMs() - devicesAskedAtMs_ < kDeviceListRefreshMs) {
    devicesAgain_ = true;
    return;
  }
  devicesAsking_ = true;
  devicesAgain_ = false;
  devicesAskedAtMs_ = steadyMs();
  Json::Value params(Json::objectValue);
  params["cli"] = true;
  params["generation"] = static_cast<Json::UInt64>(devicesGeneration_);
  sendCBT(ModuleType::Server, server_action::kRequestAvailableDevices, params);
}

void LinkManager::handleOrganisationDevices(const CBTPtr& cbt) {
  const Json::Value& params = cbt->getRequest().getParams();
  // An answer to a request of an earlier login is not this organisation's list.
  if (!params.isObject() || params["generation"].asUInt64() != devicesGeneration_) return;
  devicesAsking_ = false;
  const CBT::Response& response = *cbt->getResponse();
  if (!response.getStatus()) {
    // The list held stays until an answer replaces it.
    log(log_level::kDebug, "device list not read:", response.getData().toStyledString());
  } else if (organisationDevices_.readDeviceList(response.getData())) {
    if (organisationDevices_.cut() > 0) {
      log(log_level::kWarning, "the organisation's device list names more than",
          OrganisationDevices::kMost, "addresses;", organisationDevices_.cut(), "passed over");
    }
    sendNamedDestinations();
  }
  if (devicesAgain_) noteOrganisationChanged();
}

void LinkManager::noteOrganisationChanged() {
  const std::int64_t since = steadyMs() - devicesAskedAtMs_;
  if (devicesAskedAtMs_ == 0 || since >= kDeviceListPushSpacingMs) {
    askOrganisationDevices();
    return;
  }
  devicesAgain_ = true;
  if (devicesAskScheduled_) return;
  devicesAskScheduled_ = true;
  sendCBTDelayed(ModuleType::LinkManager, link_manager_action::kAskOrganisationDevices,
                 Json::Value(), static_cast<int>(kDeviceListPushSpacingMs - since));
}

void LinkManager::sendNamedDestinations() {
  if (tunnels_.empty()) return;
  Json::Value params(Json::objectValue);
  params["Addresses"] = organisationDevices_.addresses();
  log(log_level::kDebug, "the organisation's devices:", params["Addresses"].size(), "addresses");
  sendCBT(ModuleType::Tap, tap_action::kSetNamedDestinations, params);
}

void LinkManager::noteDiscoveredDevice(const Json::Value& answer) {
  if (organisationDevices_.readDiscovery(answer)) sendNamedDestinations();
}

void LinkManager::forgetOrganisationDevices() {
  ++devicesGeneration_;
  devicesAsking_ = false;
  devicesAgain_ = false;
  if (organisationDevices_.size() == 0) return;
  organisationDevices_.clear();
  sendNamedDestinations();
}

void LinkManager::refreshOrganisationDevices() {
  if (devicesAskedAtMs_ == 0 || steadyMs() - devicesAskedAtMs_ >= kDeviceListRefreshMs) {
    askOrganisationDevices();
  }
}

}  // namespace core
