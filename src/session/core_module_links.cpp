// The Core module's link records: link events, statistics, the timer tick and closing the
// tunnel with a final report.
#include <algorithm>
#include <chrono>

#include "runtime/actions/core_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "session/core_module.h"
#include "session/link_statistics.h"

namespace core {

namespace {

// A missing member or one of another type gives the empty text, where asString would throw for an
// object or array.
std::string textOf(const Json::Value& value) { return value.isString() ? value.asString() : ""; }
bool flagOf(const Json::Value& value) { return value.isBool() && value.asBool(); }

}  // namespace

// Turns a link's life into controller reports: one when it comes up or fails, one when it ends.
// linkConnections_ holds the links that are up, so that the end can be reported with the data of
// the start.
void CoreModule::handleLinkEvent(CBTPtr& cbt) {
  Json::Value& params = cbt->getRequest().getParams();
  if (textOf(params["UpdateType"]) != "CONNECTION") {
    answer(cbt, true);
    return;
  }
  const std::string subType = textOf(params["SubType"]);
  // Matches "block" anywhere and in either case, so "BLOCKED" counts.
  const bool blocked = CoreUtils::toLower(subType).find("block") != std::string::npos;
  const std::string linkId = textOf(params["LinkId"]);
  if (subType == "ESTABLISHED" || subType == "FAILED") {
    LinkConnectionInfo record;
    record.linkId = linkId;
    record.v2lanId = textOf(params["v2lanId"]);
    record.createTime = LinkConnectionInfo::unsignedOrZero(params["createTime"]);
    record.establishedTime = LinkConnectionInfo::unsignedOrZero(params["establishedTime"]);
    record.remoteUuid = textOf(params["remoteUuid"]);
    record.initiator = flagOf(params["initiator"]);
    record.established = subType != "FAILED";
    record.reason = textOf(params["reason"]);
    record.p2p = flagOf(params["p2p"]);
    record.turnServer = textOf(params["turn"]);
    record.sameUserBypass = flagOf(params["sameUserBypass"]);
    record.createReason = textOf(params["createReason"]);
    // A failed link is reported but not kept, since no end will follow. emplace leaves an existing
    // record alone, so a repeated event does not reset its counters.
    if (record.established) linkConnections_.emplace(linkId, record);
    Json::Value report = record.toJson();
    report["eventUuid"] = newUuid();
    report["ts"] = Json::UInt64(static_cast<std::uint64_t>(epochMs()));
    sendCBT(ModuleType::Server, server_action::kSendLinkConnection, report);
  } else if (subType == "DISCONNECTED" || blocked) {
    auto found = linkConnections_.find(linkId);
    if (found != linkConnections_.end()) {
      // The report comes before the erase, because it works on the record inside the map.
      reportLinkGone(found->second, textOf(params["reason"]));
      linkConnections_.erase(found);
    } else if (!blocked) {
      // The link never came up as far as the session knows: report a failed attempt.
      params["SubType"] = "FAILED";
      // The same CBT goes round again, now as FAILED, and is answered in the branch above.
      // Answering it here too would complete it twice.
      dispatchCBT(cbt);
      return;
    }
  }
  answer(cbt, true);
}

// Stamps the record with the end time and reason, but leaves it in the map; the callers erase it
// afterwards.
void CoreModule::reportLinkGone(LinkConnectionInfo& record, const std::string& reason) {
  record.disconnectedTime = static_cast<std::uint64_t>(epochMs());
  record.reason = reason;
  Json::Value report = record.toJson();
  report["eventUuid"] = newUuid();
  sendCBT(ModuleType::Server, server_action::kSendLinkDisconnected, report);
}

void CoreModule::handleTick() {
  if (isLoggedIn()) {
    Json::Value params(Json::objectValue);
    params["SendStats"] = true;
    sendCBT(ModuleType::LinkManager, link_manager_action::kLinkStats, params);
  }
  const std::int64_t now = steadyMs();
  const double limit = Configuration::getInstance().number(
      config::kCore, config::kMetadataTimerInterval, 86400.0, 0.0, 86400.0 * 365);
  // The limit is in seconds, the clock in ms: at the default, more than 86400000 ms must have
  // passed. The first tick asks at once, because 0 stands for not yet asked.
  if (lastMetadataMs_ == 0 || static_cast<double>(now - lastMetadataMs_) / 1000.0 > limit) {
    lastMetadataMs_ = now;
    requestMetadata(nullptr);
  }
  // Only a connection that has held for more than 32 seconds resets the waits. One lost after 20
  // seconds leaves them growing, so a broker that keeps dropping the connection is not tried in
  // quick succession.
  if (pushConnectedMs_ != 0 && now - pushConnectedMs_ > 32000) {
    pushRetryDelay_ = 1000;
    pushAwaySinceMs_ = 0;
  }
  sendIamAlive();
}

void CoreModule::sendIamAlive() {
  if (isLoggedIn())
    sendCBT(ModuleType::Server, server_action::kSendIamAlive, Json::Value(Json::objectValue));
}

void CoreModule::handleStatisticsRequest(const CBTPtr& cbt) {
  askLinkManager(cbt, link_manager_action::kLinkStats);
}

void CoreModule::askLinkManager(const CBTPtr& cbt, int action) {
  if (!isLoggedIn()) {
    answer(cbt, false);
    return;
  }
  // The answer arrives in handleQueryLinkStatsResponse with this request as its parent.
  sendLinkedCBT(cbt, ModuleType::LinkManager, action, Json::Value(Json::objectValue));
}

// With links up, builds a chain of parent, close and statistics, and sends only the last. The
// close request waits until handleQueryLinkStatsResponse has the final counters, which could not
// be read once the tunnel is gone.
void CoreModule::closeTunnel(const CBTPtr& parent) {
  CBTPtr close = createLinkedCBT(parent);
  close->setRequest(ModuleType::Core, ModuleType::LinkManager, link_manager_action::kCloseTunnel,
                    Json::Value(Json::objectValue));
  if (linkConnections_.empty()) {
    dispatchCBT(close);
    return;
  }
  CBTPtr stats = createLinkedCBT(close);
  Json::Value params(Json::objectValue);
  params["SendStats"] = true;
  stats->setRequest(ModuleType::Core, ModuleType::LinkManager, link_manager_action::kLinkStats,
                    params);
  dispatchCBT(stats);
}

void CoreModule::handleQueryLinkStatsResponse(const CBTPtr& cbt) {
  const CBT::Response& response = *cbt->getResponse();
  CBTPtr parent = cbt->getParent();
  // On failure the records and totals stay as they were, and a waiting parent is completed with
  // false.
  if (!response.getStatus()) {
    log(log_level::kWarning, "link statistics could not be read from the link manager");
    if (parent) {
      log(log_level::kDebug, "handleQueryLinkStatsResponse: query statistics failed",
          parent->toString());
      cbt->unlinkParent();
      parent->setResponse(false);
      completeWhenDone(parent);
    } else {
      log(log_level::kDebug, "handleQueryLinkStatsResponse: query links failed", cbt->toString());
    }
    return;
  }
  // True for the tick, which has no parent, and for the final statistics of closeTunnel, whose
  // parent has one. A plain query must not move the point from which the next report counts. The
  // mark comes before the new counters are applied.
  if (!parent || parent->getParent()) LinkStatistics::markReportingPoint(linkConnections_);
  const Json::Value& data = response.getData();
  const auto seen =
      LinkStatistics::applyCounters(data, linkConnections_, sentAmount_, receivedAmount_);
  // A link missing from the answer has gone without an event. erase returns the next position, so
  // only the other branch steps forward.
  for (auto it = linkConnections_.begin(); it != linkConnections_.end();) {
    if (seen.count(it->first) == 0) {
      reportLinkGone(it->second, "no longer available");
      it = linkConnections_.erase(it);
    } else {
      ++it;
    }
  }
  if (parent) {
    // Unlinked first, so that the parent's child count no longer includes this answer when it is
    // completed or sent on.
    cbt->unlinkParent();
    const int action = parent->getRequest().getAction();
    if (action == core_action::kStatistics) {
      Json::Value amounts(Json::objectValue);
      amounts["SentAmount"] = Json::UInt64(sentAmount_);
      amounts["ReceivedAmount"] = Json::UInt64(receivedAmount_);
      parent->setResponse(amounts, true);
      completeWhenDone(parent);
    } else if (action == core_action::kLinkInfo) {
      handleLinkInfoStats(parent, cbt);
    } else if (parent->getParent()) {
      dispatchCBT(parent);  // the close-tunnel request now goes to LinkManager
    } else {
      parent->setResponse(response);
      completeWhenDone(parent);
    }
  }
  const Json::Value& params = cbt->getRequest().getParams();
  // Only the tick and closeTunnel set SendStats. Queries through askLinkManager send empty params
  // and stop here, so asking for statistics sends no link data to the controller.
  if (!(params["SendStats"].isBool() && params["SendStats"].asBool()) || linkConnections_.empty()) {
    return;
  }
  const std::size_t maxLen = maxErrorEventLen();
  auto uuid = [this] { return newUuid(); };
  // Split by the maximum event length, so many links may take several messages. The callback gives
  // the batches fresh ids.
  for (const auto& batch : LinkStatistics::linkDataBatches(linkConnections_, maxLen, uuid)) {
    sendCBT(ModuleType::Server, server_action::kSendLinkData, batch);
  }
  for (const auto& batch :
       LinkStatistics::performanceBatches(data, linkConnections_, maxLen, uuid)) {
    sendCBT(ModuleType::Server, server_action::kSendLinkPerfData, batch);
  }
}

}  // namespace core
