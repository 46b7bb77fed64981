// The LinkManager's answers about the device and its links: tunnel addresses, the link list,
// link statistics, the DNS mapping, and the posture facts with their report to the controller.
#include <ctime>

#include "linkmanager/link_manager.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"

namespace core {

namespace {

bool samePosture(const policy::PostureFacts& a, const policy::PostureFacts& b) {
  if (a.hasPassword != b.hasPassword || a.lockTime != b.lockTime ||
      a.mainDiskEncrypted != b.mainDiskEncrypted ||
      a.antivirusIds.size() != b.antivirusIds.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.antivirusIds.size(); ++i) {
    if (a.antivirusIds[i]._to_integral() != b.antivirusIds[i]._to_integral()) return false;
  }
  return true;
}

}  // namespace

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

void LinkManager::handleQueryLinkResponse(const CBTPtr& cbt) {
  CBTPtr parent = cbt->getParent();
  if (!parent) return;
  const CBT::Response& response = *cbt->getResponse();
  const std::string text = response.getDataString();
  Json::Value stats;
  std::string error;
  // A failed query is passed on as it came, even when its text happens to be JSON.
  if (response.getStatus() && CoreUtils::parseJson(text, stats, error)) {
    parent->setResponse(stats, true);
  } else {
    if (response.getStatus()) log(3, "handleQueryLinkResponse parse json", cbt->toString(), error);
    parent->setResponse(text, false);
  }
  cbt->unlinkParent();
  completeCBT(parent);
}

void LinkManager::handleGetDnsMappingRequest(const CBTPtr& cbt) {
  if (tunnels_.empty()) {
    answer(cbt, false);
    return;
  }
  sendLinkedCBT(cbt, ModuleType::Tap, tap_action::kGetDnsMapping, Json::Value());
}

void LinkManager::handleRemoveAllLinks(const CBTPtr& cbt) {
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink([&](const Tunnel::LinkPtr& link) {
      Json::Value params(Json::objectValue);
      params["TunnelId"] = entry.first;
      params["LinkId"] = link->id;
      sendCBT(ModuleType::Tap, tap_action::kRemoveLink, params);
    });
    entry.second->clearLinks();
  }
  answer(cbt, true);
}

void LinkManager::writePosture(const policy::PostureFacts& facts, Json::Value& out) {
  out["HasLock"] = facts.hasPassword;
  out["LockTime"] = facts.lockTime;
  if (!facts.antivirusIds.empty()) {
    Json::Value names(Json::arrayValue);
    for (const AntivirusType id : facts.antivirusIds) names.append(id._to_string());
    out["AntiVirus"] = names;
  }
  out["MainDiskEncrypted"] = facts.mainDiskEncrypted;
}

policy::PostureFacts LinkManager::readPosture() const {
  return postureReader_ ? postureReader_() : policy::PostureFacts();
}

bool LinkManager::storePosture(const policy::PostureFacts& facts) {
  const bool differs = !samePosture(facts, posture_);
  if (differs || !postureKnown_) {
    posture_ = facts;
    postureKnown_ = true;
  }
  return differs;
}

void LinkManager::handlePostureRequest(const CBTPtr& cbt) {
  const bool firstReading = !postureKnown_;
  const policy::PostureFacts facts = readPosture();
  if (storePosture(facts) || firstReading) {
    sendCBT(ModuleType::LinkManager, kPostureReportAction, Json::Value(Json::objectValue));
  }
  Json::Value document(Json::objectValue);
  writePosture(facts, document);
  cbt->setResponse(document, true);
  completeCBT(cbt);
}

void LinkManager::sendPosture(const CBTPtr& cbt) {
  if (!postureKnown_) storePosture(readPosture());
  Json::Value params = cbt->getRequest().getParams();
  if (!params.isObject()) params = Json::Value(Json::objectValue);
  writePosture(posture_, params);
  // The Server module's answer is given to this request (see processResponse).
  sendLinkedCBT(cbt, ModuleType::Server, kServerPostureReport, params);
}

void LinkManager::checkPosture() {
  if (tickCounter_ % 100 == 0) {
    const std::string server =
        Configuration::getInstance().get()[config::kLinkManager][config::kNtp].asString();
    if (!server.empty()) clockOffset_ = CoreUtils::ntpTimeOffset(server);
  }
  const bool changed = storePosture(readPosture());
  if (tunnels_.empty()) return;
  if (changed) {
    sendCBT(ModuleType::LinkManager, kPostureReportAction, Json::Value(Json::objectValue));
  }
  // Each link's policy is checked again at (now + clockOffset_) once links are blocked and
  // unblocked by policy; this build makes no links.
}

}  // namespace core
