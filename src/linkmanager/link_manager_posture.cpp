// The LinkManager's device posture: the facts read on every tick and on request, their report
// to the controller when they change, the policy re-check of every link, and the clock offset
// measured by SNTP that corrects the time the schedules are tested at.
#include <cstdlib>
#include <ctime>

#include "linkmanager/link_manager.h"
#include "linkmanager/os/linux_context.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

// Whether the report of a would say what the report of b says: the values, and which of them
// this machine could not tell (a fact that becomes known with the value it stood at changes
// the report's "Unknown" list).
bool samePosture(const policy::PostureFacts& a, const policy::PostureFacts& b) {
  if (a.hasPassword != b.hasPassword || a.lockTime != b.lockTime ||
      a.mainDiskEncrypted != b.mainDiskEncrypted || a.passwordKnown != b.passwordKnown ||
      a.lockTimeKnown != b.lockTimeKnown || a.diskKnown != b.diskKnown ||
      a.antivirusIds.size() != b.antivirusIds.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.antivirusIds.size(); ++i) {
    if (a.antivirusIds[i]._to_integral() != b.antivirusIds[i]._to_integral()) return false;
  }
  return true;
}

}  // namespace

LinkManager::PostureReader LinkManager::systemPosture() {
  // One context for the module's life: it remembers the last disk state between readings.
  auto context = std::make_shared<os::LinuxContext>();
  return [context] { return context->postureFacts(); };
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
  // The facts above keep their types for every reader; the ones this machine could not tell
  // are named here, so that a reader can say "unknown" rather than "no".
  Json::Value unknown(Json::arrayValue);
  if (!facts.passwordKnown) unknown.append("HasLock");
  if (!facts.lockTimeKnown) unknown.append("LockTime");
  if (!facts.diskKnown) unknown.append("MainDiskEncrypted");
  if (!unknown.empty()) out["Unknown"] = unknown;
}

policy::PostureFacts LinkManager::readPosture() {
  if (!postureReader_) return policy::PostureFacts();
  try {
    policy::PostureFacts facts = postureReader_();
    postureReadFailed_ = false;
    return facts;
  } catch (const std::exception& e) {
    // The facts stand as last known, so links are not blocked or reported over a reading
    // that failed; said once until a reading succeeds again.
    if (!postureReadFailed_)
      log(log_level::kWarning, "Posture facts could not be read:", skiffen::ReasonText(e));
    postureReadFailed_ = true;
    return postureKnown_ ? posture_ : policy::PostureFacts();
  }
}

bool LinkManager::storePosture(const policy::PostureFacts& facts) {
  const bool differs = !samePosture(facts, posture_);
  posture_ = facts;
  postureKnown_ = true;
  return differs;
}

void LinkManager::handlePostureRequest(const CBTPtr& cbt) {
  const bool firstReading = !postureKnown_;
  const policy::PostureFacts facts = readPosture();
  if (storePosture(facts) || firstReading) {
    sendCBT(ModuleType::LinkManager, link_manager_action::kSendPosture,
            Json::Value(Json::objectValue));
  }
  Json::Value document(Json::objectValue);
  writePosture(facts, document);
  // The controller's report leaves "AntiVirus" out when no product runs; the device's own
  // answer says that it looked and found none, so that a reader tells it from no answer.
  if (!document.isMember("AntiVirus")) document["AntiVirus"] = Json::Value(Json::arrayValue);
  cbt->setResponse(document, true);
  completeCBT(cbt);
}

void LinkManager::sendPosture(const CBTPtr& cbt) {
  if (!postureKnown_) storePosture(readPosture());
  Json::Value params = cbt->getRequest().getParams();
  if (!params.isObject()) params = Json::Value(Json::objectValue);
  writePosture(posture_, params);
  // The Server module's answer is given to this request (see processResponse).
  sendLinkedCBT(cbt, ModuleType::Server, server_action::kSendPnsThisIsMe, params);
}

void LinkManager::measureClockOffset() {
  const Configuration& configuration = Configuration::getInstance();
  const std::string server = configuration.text(config::kLinkManager, config::kNtp, "");
  if (server.empty()) return;
  SntpOptions options;
  options.port = static_cast<std::uint16_t>(
      configuration.integer(config::kLinkManager, config::kNtpPort, options.port, 1, 65535));
  const std::int64_t offset = CoreUtils::ntpTimeOffset(server, options);
  const double bound = setting(config::kMaxClockOffset, 86400);
  // A server that is that far off is more likely wrong than the machine's own clock.
  if (static_cast<double>(std::llabs(offset)) > bound) {
    log(log_level::kWarning, "SNTP clock offset of", offset, "s from", server, "is beyond", bound,
        "s: the system clock stands");
    clockOffset_ = 0;
    return;
  }
  if (offset != clockOffset_) log(log_level::kInfo, "SNTP clock offset", offset, "s from", server);
  clockOffset_ = offset;
}

void LinkManager::checkPosture() {
  if (tickCounter_ % 100 == 0) measureClockOffset();
  const bool changed = storePosture(readPosture());
  if (tunnels_.empty()) return;
  if (changed) {
    sendCBT(ModuleType::LinkManager, link_manager_action::kSendPosture,
            Json::Value(Json::objectValue));
  }
  // Each link's policy again, at the time corrected by the SNTP offset.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) + clockOffset_;
  for (const auto& entry : tunnels_) {
    entry.second->forEachLink(
        [&](const Tunnel::LinkPtr& link) { recheckLinkPolicy(entry.first, *link, now); });
  }
}

}  // namespace core
