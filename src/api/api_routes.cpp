// The routes of the local API: which module and action each path goes to, and the handlers
// that read query parameters, apply rate limits or answer from the module itself.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <unordered_map>

#include "api/api_answers.h"
#include "api/ui_module.h"
#include "runtime/actions/connection_history_actions.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/logger_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/actions/server_actions.h"
#include "runtime/actions/tap_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/actions/version_updater_actions.h"
#include "runtime/build_version.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"

namespace core {

namespace {

// Path segments of the sleep and wake routes; they are not listed for users.
constexpr const char* kSleepRoute = "/q8w3e7r2t6y1u5i9o4p0";
constexpr const char* kWakeRoute = "/z5x9c3v7b1n6m2a8s4d0";

struct Forward {
  int module;
  int action;
};

// Routes that forward an empty request to one module.
const std::unordered_map<std::string, Forward>& plainForwards() {
  // Paths are compared whole, so "/logs/" does not match "/logs". A query on these routes is not
  // read: the module gets the action without parameters.
  static const std::unordered_map<std::string, Forward> table = {
      {"/logs", {ModuleType::Logger, logger_action::kGetLogs}},
      {"/fqdn", {ModuleType::Server, server_action::kGetFqdn}},
      {"/ip", {ModuleType::LinkManager, link_manager_action::kTunnelAddress}},
      {"/statistics", {ModuleType::Core, core_action::kStatistics}},
      {"/network_dns_map", {ModuleType::Dns, dns_action::kDnsMapOfNetwork}},
      {"/nat_test", {ModuleType::LinkManager, link_manager_action::kNatTest}},
      {"/rules", {ModuleType::Core, core_action::kRules}},
      {"/posture", {ModuleType::Core, core_action::kPosture}},
      {"/version_available",
       {ModuleType::VersionUpdater, version_updater_action::kVersionAvailable}},
      {"/cbt_times", {ModuleType::UI, ui_action::kCbtTimes}},
      {kSleepRoute, {ModuleType::Core, core_action::kSleep}},
      {kWakeRoute, {ModuleType::Core, core_action::kWakeup}},
  };
  return table;
}

// Routes that forward only while the service is not headless.
const std::unordered_map<std::string, Forward>& interactiveForwards() {
  static const std::unordered_map<std::string, Forward> table = {
      {"/disconnect", {ModuleType::Core, core_action::kLogout}},
      {"/clearlogs", {ModuleType::Logger, logger_action::kClearLogs}},
  };
  return table;
}

// "/status?module=": the module's status action; Core's for anything not listed.
Forward statusTarget(const std::string& module) {
  static const std::unordered_map<std::string, Forward> table = {
      {"server", {ModuleType::Server, server_action::kAck}},
      {"push", {ModuleType::Push, push_action::kStatus}},
      {"dns", {ModuleType::Dns, dns_action::kStatus}},
      {"link", {ModuleType::LinkManager, link_manager_action::kStatus}},
      {"tap", {ModuleType::Tap, tap_action::kStatus}},
      {"history", {ModuleType::ConnectionHistory, connection_history_action::kStatus}},
      {"logger", {ModuleType::Logger, logger_action::kAcknowledge}},
      {"version_updater", {ModuleType::VersionUpdater, version_updater_action::kStatus}},
  };
  const auto it = table.find(module);
  return it == table.end() ? Forward{ModuleType::Core, core_action::kStatus} : it->second;
}

// The statistics actions /cbt_times asks, in this order.
constexpr Forward kStatisticsActions[] = {
    {ModuleType::Core, core_action::kActionStats},
    {ModuleType::Server, server_action::kActionStats},
    {ModuleType::Push, push_action::kActionStats},
    {ModuleType::Dns, dns_action::kActionStats},
    {ModuleType::LinkManager, link_manager_action::kActionStats},
    {ModuleType::Tap, tap_action::kActionStats},
    {ModuleType::ConnectionHistory, connection_history_action::kActionStats},
    {ModuleType::Logger, logger_action::kActionStats},
    {ModuleType::VersionUpdater, version_updater_action::kActionStats},
};

// The query value, or "" when absent.
std::string valueOf(const std::map<std::string, std::string>& query, const char* name) {
  // An absent parameter and one given without a value look the same to the callers: "/login?key="
  // counts as a login without a key.
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

}  // namespace

// Tries the fixed tables first, then the routes answered on the spot, then those whose query
// matters. True means the request was answered or forwarded here; false means nothing was done
// with the connection, and the caller still owes it an answer.
bool UiModule::routeGet(MHD_Connection* connection, const std::string& url) {
  const auto plain = plainForwards().find(url);
  if (plain != plainForwards().end()) {
    forwardToModule(connection, plain->second.module, plain->second.action);
    return true;
  }
  const auto interactive = interactiveForwards().find(url);
  if (interactive != interactiveForwards().end()) {
    // False is also the result for an unknown path, so the caller cannot tell a route closed by
    // headless mode from one that does not exist.
    if (headless_) return false;
    forwardToModule(connection, interactive->second.module, interactive->second.action);
    return true;
  }
  if (url == "/notification") {
    if (headless_) return false;
    handleNotificationRequest(connection);
    return true;
  }
  if (url == "/configuration") {
    handleConfiguration(connection);
    return true;
  }
  if (url == "/version") {
    Json::Value answer;
    answer["version"] = buildVersion();
    answerBody(connection, MHD_HTTP_OK, CoreUtils::styledJson(answer), true);
    return true;
  }
  if (url == "/pid") {
    Json::Value answer;
    answer["pid"] = static_cast<Json::Int>(getpid());
    answerBody(connection, MHD_HTTP_OK, CoreUtils::styledJson(answer), true);
    return true;
  }
  using Handler = void (UiModule::*)(MHD_Connection*, const Query&);
  // A null handler marks a route whose few steps are written out at the end of this method; it has
  // to be tested before the call through the pointer.
  static const std::unordered_map<std::string, Handler> handlers = {
      {"/login", &UiModule::handleLogin}, {"/status", &UiModule::handleStatus},
      {"/info", &UiModule::handleInfo},   {"/history_db", &UiModule::handleHistoryDb},
      {"/vlink", &UiModule::handleVlink}, {"/devices", &UiModule::handleDevices},
      {"/dns_mapping", nullptr},
  };
  const auto handler = handlers.find(url);
  if (handler == handlers.end()) return false;
  const Query query = queryOf(connection);
  if (handler->second != nullptr) {
    (this->*handler->second)(connection, query);
    return true;
  }
  // "/dns_mapping": the type, when one is given.
  Json::Value params(Json::objectValue);
  const std::string type = valueOf(query, "type");
  if (!type.empty()) params["type"] = type;
  forwardToModule(connection, ModuleType::Dns, dns_action::kDnsMapping, params);
  return true;
}

// Lets a request through when the last one let through lies at least limitSeconds back, and notes
// its time. With a limit of 10 and a pass at second 0, a request at second 4 is refused and leaves
// the note alone, so one at second 10 passes. The first request passes, and a limit of 0 or less
// turns the check off. The steady clock keeps changes of the system time out of it.
bool UiModule::rateLimitPassed(int limitSeconds, std::optional<SteadyTime>& stored) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (limitSeconds > 0 && stored && now - *stored < std::chrono::seconds(limitSeconds)) {
    return false;
  }
  stored = now;
  return true;
}

void UiModule::handleLogin(MHD_Connection* connection, const Query& query) {
  // The limit comes before the check of the parameters, so a login refused with 422 has used up
  // the interval too, and a corrected one sent within it gets 429.
  if (!rateLimitPassed(settings().loginRateLimit, lastLoginRequest_)) {
    answerEmpty(connection, MHD_HTTP_TOO_MANY_REQUESTS);
    return;
  }
  const std::string key = valueOf(query, "key");
  const std::string username = valueOf(query, "username");
  const std::string idp = valueOf(query, "idp");
  if (key.empty() && (idp.empty() || username.empty())) {
    answerEmpty(connection, MHD_HTTP_UNPROCESSABLE_CONTENT);
    return;
  }
  Json::Value params(Json::objectValue);
  // The key wins: when a request names a user as well, Core gets the key alone.
  if (!key.empty()) {
    params["loginKey"] = key;
  } else {
    if (!userLoginNotified_) {
      // Core hears of a user login at the first such request; the flag, set before the message
      // goes out, holds back repeats. The action is absent from the table in ApiAnswers, so its
      // kind is one without an HTTP answer.
      userLoginNotified_ = true;
      sendCBT(ModuleType::Core, core_action::kUiLoginSeen, Json::Value());
    }
    params["email"] = username;
    params["idp"] = idp;
    const std::string refresh = valueOf(query, "refresh");
    if (refresh == "true" || refresh == "1") params["refresh"] = true;
  }
  forwardToModule(connection, ModuleType::Core, core_action::kLogin, params);
}

void UiModule::handleStatus(MHD_Connection* connection, const Query& query) {
  const Forward target = statusTarget(valueOf(query, "module"));
  forwardToModule(connection, target.module, target.action);
}

void UiModule::handleDevices(MHD_Connection* connection, const Query& query) {
  // Too soon after the last forwarded request, the cached text is the answer, and 429 goes out
  // while the cache is empty.
  if (rateLimitPassed(settings().devicesRateLimit, lastDevicesRequest_)) {
    Json::Value params(Json::objectValue);
    // Presence counts, not the value: "?cli=0" gives true as well.
    params["cli"] = query.count("cli") != 0;
    forwardToModule(connection, ModuleType::Core, core_action::kDevices, params);
    return;
  }
  std::string cached;
  {
    // The text is copied under the lock and sent after its release, so a slow answer does not hold
    // up others that need the cache.
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cached = devicesCache_;
  }
  if (cached.empty()) {
    answerEmpty(connection, MHD_HTTP_TOO_MANY_REQUESTS);
  } else {
    answerBody(connection, MHD_HTTP_OK, cached, false);
  }
}

void UiModule::handleHistoryDb(MHD_Connection* connection, const Query& query) {
  const std::string type = valueOf(query, "type");
  if (type.empty()) {
    answerEmpty(connection, MHD_HTTP_UNPROCESSABLE_CONTENT);
    return;
  }
  // A type other than the two named ones ends in the whole history; "fetch_all", which the TURN
  // test command sends, gets there without being compared.
  if (type == "fetch_since_time") {
    const std::string time = valueOf(query, "time");
    // Without a time the present moment is taken. strtoll gives 0 for a text that does not start
    // with a number, which stands for the start of 1970.
    const std::int64_t seconds =
        time.empty() ? static_cast<std::int64_t>(std::time(nullptr))
                     : static_cast<std::int64_t>(std::strtoll(time.c_str(), nullptr, 10));
    Json::Value params(Json::objectValue);
    params["time"] = CoreUtils::timeToString(seconds);
    forwardToModule(connection, ModuleType::ConnectionHistory,
                    connection_history_action::kFetchSince, params);
  } else if (type == "fetch_last_update_time") {
    forwardToModule(connection, ModuleType::ConnectionHistory,
                    connection_history_action::kLastUpdate);
  } else {
    forwardToModule(connection, ModuleType::ConnectionHistory,
                    connection_history_action::kFetchAll);
  }
}

void UiModule::handleInfo(MHD_Connection* connection, const Query& query) {
  Json::Value params(Json::objectValue);
  for (const char* name : {"tunnelId", "location"}) {
    const std::string value = valueOf(query, name);
    if (!value.empty()) params[name] = value;
  }
  forwardToModule(connection, ModuleType::Core, core_action::kLinkInfo, params);
}

void UiModule::handleVlink(MHD_Connection* connection, const Query& query) {
  const std::string address = valueOf(query, "address");
  const std::string address6 = valueOf(query, "address6");
  const std::string port = valueOf(query, "port");
  // One address of either family will do, but the port is required. It goes on as text, and its
  // range is not checked here.
  if ((address.empty() && address6.empty()) || port.empty()) {
    answerEmpty(connection, MHD_HTTP_UNPROCESSABLE_CONTENT);
    return;
  }
  Json::Value params(Json::objectValue);
  if (!address.empty()) params["address"] = address;
  if (!address6.empty()) params["addressIpv6"] = address6;
  params["port"] = port;
  params["transport"] = 6;
  forwardToModule(connection, ModuleType::LinkManager, link_manager_action::kCreateLink, params);
}

void UiModule::handleDeleteLink(MHD_Connection* connection, const Query& query) {
  const std::string linkId = valueOf(query, "LinkId");
  if (linkId.empty()) {
    answerEmpty(connection, MHD_HTTP_UNPROCESSABLE_CONTENT);
    return;
  }
  Json::Value params(Json::objectValue);
  params["LinkId"] = linkId;
  // By the action's kind in ApiAnswers, success is answered with 204 and no body.
  forwardToModule(connection, ModuleType::LinkManager, link_manager_action::kDeleteLink, params);
}

void UiModule::handleAutoLogin(MHD_Connection* connection, const std::string& body) {
  Json::Value params;
  std::string error;
  if (!CoreUtils::parseJson(body, params, error)) {
    answerEmpty(connection, MHD_HTTP_UNPROCESSABLE_CONTENT);
    return;
  }
  forwardToModule(connection, ModuleType::Core, core_action::kLoginCredentials, params);
}

void UiModule::handleConfiguration(MHD_Connection* connection) {
  // Works on a masked copy, so the configuration in use is untouched. User names stay readable, as
  // the second argument is false.
  Json::Value shown = ApiAnswers::maskSecrets(*Configuration::getInstance().snapshot(), false);
  // The member is shown as an empty text whether it was set or not. The type test guards the
  // assignment, since a member cannot be set on a text or a number.
  if (shown[config::kUI].isObject()) shown[config::kUI][config::kAuth] = "";
  answerBody(connection, MHD_HTTP_OK, CoreUtils::styledJson(shown), true);
}

void UiModule::requestCbtTimes(const CBTPtr& cbt) {
  // Set before the children go out, since collectCbtTimes replaces this response with the figures
  // gathered so far.
  cbt->setResponse(true);
  for (const Forward& target : kStatisticsActions) {
    sendLinkedCBT(cbt, target.module, target.action, Json::Value());
  }
}

// Adds the figures of one returned child to the parent's response, which serves as the running
// total between calls. Entries stand in order of arrival, not of asking. With nine children, eight
// calls store a longer list, and the ninth adds this module's own figures as the tenth entry and
// completes the parent.
void UiModule::collectCbtTimes(CBTPtr& child) {
  CBTPtr parent = child->getParent();
  Json::Value collected = parent->hasResponse() ? parent->getResponse()->getData() : Json::Value();
  // A child without a response adds a null, so the list still has an entry for it. jsoncpp turns a
  // null value into an object or array on first use, so an empty start needs no set-up.
  collected["target"].append(child->hasResponse() ? child->getResponse()->getData()
                                                  : Json::Value());
  // The child's data and parent are read before this point, as the child must not be used
  // afterwards. The count below reaches 0 for the last child because this one is already unlinked.
  freeCBT(child);  // unlinks it from the parent
  if (parent->getChildCount() == 0) {
    collected["target"].append(getActionStats());
    parent->setResponse(collected, true);
    completeCBT(parent);
  } else {
    parent->setResponse(collected, true);
  }
}

}  // namespace core
