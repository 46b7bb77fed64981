/*
 * Holds the fixed rules by which answers of the modules become HTTP answers, and takes secrets out
 * of JSON and texts. A table gives the body kind of an action, and statusFromText supplies the
 * code where a failure carries its status in its text. carriesLinks marks the answers that may
 * hold link records, while maskSecrets and redactQueries build copies and leave their input alone.
 * No state is kept between calls apart from the table, which is built once and not changed.
 */
#include "api/api_answers.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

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
#include "runtime/core_utils.h"

namespace core {

namespace {

constexpr const char* kMask = "*********";
constexpr long kLowestStatus = 100;
constexpr long kHighestStatus = 599;

const std::unordered_map<int, ApiAnswers::Kind>& kinds() {
  using Kind = ApiAnswers::Kind;
  // The key is the action number alone, without its module, so the numbers must differ across
  // modules: of two equal keys in the list the map keeps the first.
  static const std::unordered_map<int, Kind> table = {
      {core_action::kLogin, Kind::TextStatus},
      {core_action::kLogout, Kind::TextStatus},
      {core_action::kLoginCredentials, Kind::TextStatus},
      {logger_action::kClearLogs, Kind::TextStatus},
      {server_action::kGetFqdn, Kind::TextStatus},
      {logger_action::kGetLogs, Kind::Text},
      {logger_action::kAcknowledge, Kind::Text},
      {server_action::kAck, Kind::Text},
      {push_action::kStatus, Kind::Text},
      {tap_action::kStatus, Kind::Text},
      {link_manager_action::kTunnelAddress, Kind::Text},
      {link_manager_action::kCreateLink, Kind::Text},
      {link_manager_action::kStatus, Kind::Text},
      {ui_action::kCbtTimes, Kind::Text},
      {core_action::kStatus, Kind::Text},
      {core_action::kSleep, Kind::Text},
      {core_action::kWakeup, Kind::Text},
      {core_action::kDevices, Kind::Text},
      {core_action::kRules, Kind::Text},
      {connection_history_action::kStatus, Kind::Text},
      {dns_action::kDnsMapping, Kind::Text},
      {dns_action::kStatus, Kind::Text},
      {version_updater_action::kStatus, Kind::Text},
      {link_manager_action::kNatTest, Kind::Styled},
      {core_action::kStatistics, Kind::Styled},
      {core_action::kLinkInfo, Kind::Styled},
      {core_action::kPosture, Kind::Styled},
      {connection_history_action::kFetchAll, Kind::Styled},
      {connection_history_action::kFetchSince, Kind::Styled},
      {connection_history_action::kLastUpdate, Kind::Styled},
      {dns_action::kDnsMapOfNetwork, Kind::Styled},
      {version_updater_action::kVersionAvailable, Kind::Styled},
      {link_manager_action::kDeleteLink, Kind::NoContent},
      {logger_action::kActionStats, Kind::Statistics},
      {tap_action::kActionStats, Kind::Statistics},
      {server_action::kActionStats, Kind::Statistics},
      {push_action::kActionStats, Kind::Statistics},
      {link_manager_action::kActionStats, Kind::Statistics},
      {core_action::kActionStats, Kind::Statistics},
      {connection_history_action::kActionStats, Kind::Statistics},
      {dns_action::kActionStats, Kind::Statistics},
      {version_updater_action::kActionStats, Kind::Statistics},
  };
  return table;
}

Json::Value maskValue(const Json::Value& value, bool secret, bool withUserNames) {
  if (value.isString()) {
    // The secret flag is handed down, so the texts beneath a secret member are covered whatever
    // their own names are: an array ["a", "", 5] there becomes ["*********", "", 5].
    return secret && !value.asString().empty() ? Json::Value(kMask) : value;
  }
  if (value.isArray()) {
    Json::Value copy(Json::arrayValue);
    for (const auto& element : value) copy.append(maskValue(element, secret, withUserNames));
    return copy;
  }
  if (!value.isObject()) return value;
  Json::Value copy(Json::objectValue);
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string name = it.name();
    const bool named =
        JsonUtils::isSecretName(name) || (withUserNames && TextUtils::toLower(name) == "username");
    copy[name] = maskValue(*it, secret || named, withUserNames);
  }
  return copy;
}

}  // namespace

ApiAnswers::Kind ApiAnswers::kindOf(int action) {
  const auto it = kinds().find(action);
  // An action absent from the table gets no HTTP answer, so a new route needs its action listed
  // there as well.
  return it == kinds().end() ? Kind::Dropped : it->second;
}

unsigned int ApiAnswers::statusFromText(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an older ERANGE
  // would otherwise turn a good number into 500. "404 no such link" gives 404, while "99" and
  // "abc" give 500.
  errno = 0;
  const long number = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || number < kLowestStatus || number > kHighestStatus) {
    return 500;
  }
  return static_cast<unsigned int>(number);
}

bool ApiAnswers::carriesLinks(int action) {
  // An action not named here counts as free of link records, so one whose answer starts to hold
  // them has to be added.
  switch (action) {
    case tap_action::kStatus:
    case link_manager_action::kTunnelAddress:
    case link_manager_action::kDeleteLink:
    case link_manager_action::kCreateLink:
    case link_manager_action::kNatTest:
    case link_manager_action::kStatus:
    case core_action::kStatistics:
    case core_action::kLinkInfo:
    case core_action::kRules:
      return true;
    default:
      return false;
  }
}

Json::Value ApiAnswers::maskSecrets(const Json::Value& value, bool withUserNames) {
  // The walk starts outside any secret member, so a bare text as the whole value comes back
  // unchanged.
  return maskValue(value, false, withUserNames);
}

std::string ApiAnswers::redactQueries(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inQuery = false;
  for (const char c : text) {
    // A blank or a quote ends the query and is itself kept: of "GET /login?key=abc HTTP/1.1" the
    // part "key=abc" goes and " HTTP/1.1" stays. A second question mark inside the query is
    // dropped with the rest.
    if (inQuery && !std::isspace(static_cast<unsigned char>(c)) && c != '"' && c != '\'') continue;
    inQuery = false;
    if (c == '?') {
      out += "?<query removed>";
      inQuery = true;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace core
