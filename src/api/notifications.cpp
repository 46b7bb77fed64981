// The notification long poll: "/notification" requests wait (at most 20) until a notification
// arrives for the oldest of them or their deadline passes; notifications come as action 600,
// link events (402) and the version updater's announcement (602).
#include <poll.h>

#include "api/ui_module.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/core_utils.h"

namespace core {

void UiModule::handleNotificationRequest(MHD_Connection* connection) {
  std::lock_guard<std::mutex> lock(notificationsMutex_);
  if (stopping_) {
    answerEmpty(connection, MHD_HTTP_SERVICE_UNAVAILABLE);
    return;
  }
  cleanupNotifications();
  if (notificationWaiters_.size() >= kMaxNotificationWaiters) {
    log(log_level::kDebug, "handleNotificationRequest too many requests");
    answerEmpty(connection, MHD_HTTP_TOO_MANY_REQUESTS);
    return;
  }
  // The desktop interface asks again shortly before its own time-out of UI.TimeoutSeconds.
  constexpr int kMargin = 5;
  const int waitSeconds = std::max(0, settings().timeoutSeconds - kMargin);
  markDispatched();
  MHD_suspend_connection(connection);
  notificationWaiters_.push_back(
      {std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds), connection});
  // Looked at every kExpiryCheckSeconds while any waits.
  wakeForWaiters();
}

std::size_t UiModule::waitingNotifications() {
  std::lock_guard<std::mutex> lock(notificationsMutex_);
  return notificationWaiters_.size();
}

// True when the client of a waiting request has closed its side: the daemon does not watch
// suspended connections, so a gone client would hold its place until the deadline.
bool UiModule::clientGone(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return false;
  pollfd watched{info->connect_fd, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void UiModule::cleanupNotifications() {
  if (notificationWaiters_.empty()) return;
  const SteadyTime now = std::chrono::steady_clock::now();
  bool checked = false;
  for (auto it = notificationWaiters_.begin(); it != notificationWaiters_.end();) {
    if (it->deadline >= now && !clientGone(it->connection)) {
      ++it;
      continue;
    }
    // A waiting request is answered at its deadline (or dropped when its client left) whether
    // or not the desktop interface runs; the check only tells the log why nobody took it.
    if (!checked) {
      checked = true;
      if (!isUiRunning()) log(log_level::kDebug, "cleanupNotifications: UI not running");
    }
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      storeReadyLocked(it->connection, makeResponse("", false), MHD_HTTP_REQUEST_TIMEOUT);
    }
    it = notificationWaiters_.erase(it);
  }
}

void UiModule::handleNotificationResponse(const CBTPtr& cbt) {
  std::lock_guard<std::mutex> lock(notificationsMutex_);
  cleanupNotifications();
  if (notificationWaiters_.empty()) {
    cbt->setResponse("no pending connections", false);
    return;
  }
  ResponsePtr response = makeResponse(CoreUtils::styledJson(cbt->getRequest().getParams()), true);
  std::lock_guard<std::mutex> connections(connectionsMutex_);
  storeReadyLocked(notificationWaiters_.front().connection, std::move(response), MHD_HTTP_OK);
  notificationWaiters_.pop_front();
  cbt->setResponse(true);
}

void UiModule::deliverNotification(const CBTPtr& incoming, const Json::Value& notification) {
  // A local CBT that is never dispatched carries the notification through the same path as
  // action 600; its outcome becomes the incoming CBT's answer.
  const CBTPtr local =
      createCBT(ModuleType::UI, ModuleType::UI, ui_action::kNotification, notification);
  handleNotificationResponse(local);
  incoming->setResponse(*local->getResponse());
  completeCBT(incoming);
  CBTPtr done = local;
  done->markCompleted();
  freeCBT(done);
}

void UiModule::handleLinkUpdate(const CBTPtr& cbt) {
  const Json::Value& event = cbt->getRequest().getParams();
  Json::Value notification(Json::objectValue);
  notification["Type"] = event["UpdateType"];
  notification["SubType"] = event["SubType"];
  notification["IPV4"] = event["PeerIPV4"];
  notification["name"] = event["name"];
  deliverNotification(cbt, notification);
}

void UiModule::handleVersionAvailable(const CBTPtr& cbt) {
  const Json::Value& event = cbt->getRequest().getParams();
  Json::Value notification(Json::objectValue);
  notification["Type"] = "VERSION";
  notification["SubType"] = "AVAILABLE";
  notification["versionPath"] = event["versionPath"];
  notification["version"] = event["version"];
  deliverNotification(cbt, notification);
}

void UiModule::handleHeadless(const CBTPtr& cbt) {
  headless_ = true;
  cbt->setResponse(true);
  completeCBT(cbt);
}

}  // namespace core
