#include "cli/curl_command.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "cli/answer_reader.h"
#include "cli/table_output.h"
#include "cli/time_service.h"
#include "src/runtime/link_kind.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kRequestTimeoutMs = 15000;
constexpr int kLinkPasses = 3;
constexpr int kHistoryTries = 3;
constexpr std::int64_t kRecentBlockSeconds = 30;
// The history answers events of whole seconds strictly after the one asked for, and an event
// can be appended after an answer within the second of that answer's last update, or reach
// the history a little after the second it is stamped with. Each step therefore asks again
// from this many seconds before the last update it saw.
constexpr std::int64_t kHistoryOverlapSeconds = 5;
constexpr const char* kHistorySince = "history_db?type=fetch_since_time&time=";
constexpr const char* kHistoryAll = "history_db?type=fetch_all";

// What a final event of the link says; an event type not listed here says nothing.
const std::map<std::string, std::string>& blockMessages() {
  static const std::map<std::string, std::string> messages = {
      {"Blocked", "No network found which allows the connection to this IP, port and protocol"},
      {"BlockedNotAlive", "Remote client not active"},
      {"BlockedNoV2lan", "No network which allows this connection"},
      {"BlockedRule", "No network with rules which allows this connection"},
      {"BlockedContext", "No network with context which allows this connection"},
      {"BlockedRuleContext", "No network with rules and context which allows this connection"},
  };
  return messages;
}

// A TCP port: 1 to 65535 in decimal digits.
bool isPortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long port = std::stol(text);
  return port >= 1 && port <= 65535;
}

}  // namespace

CurlCommand::CurlCommand(const cxxopts::ParseResult& parseResult,
                         std::unique_ptr<ICurlWrapper> curlWrapper,
                         std::unique_ptr<IHttpService> apiService)
    : CommandInterface(parseResult, std::move(apiService)), curlWrapper_(std::move(curlWrapper)) {}

void CurlCommand::fail() {
  done_ = true;
  failed_ = true;
}

namespace {

// The event's time; an event that carries none is told at the time it is read.
std::string eventTime(const Json::Value& event) {
  const std::string stamp = textOf(member(event, "time_stamp"));
  return stamp.empty() ? currentLocalTime() : formatTimestamp(stamp, "%F %T");
}

}  // namespace

// The text is the line's last cell: shown whole.
void CurlCommand::printTimedLine(const std::string& text) const {
  printCell(currentLocalTime(), 20);
  std::cout << wholeCellText(text, 90);
  lineEnd();
}

void CurlCommand::printEventLine(const std::string& text, const Json::Value& event) const {
  printCell(eventTime(event), 20);
  std::cout << wholeCellText(text, 90);
  lineEnd();
}

void CurlCommand::failWithLine(const std::string& text) {
  errorLine(cellText(currentLocalTime(), 20) + wholeCellText(text, 90));
  fail();
}

void CurlCommand::failWithEvent(const std::string& text, const Json::Value& event) {
  errorLine(cellText(eventTime(event), 20) + wholeCellText(text, 90));
  fail();
}

bool CurlCommand::parseUrl(const std::string& url) {
  const auto slashes = url.find("//");
  // A URL's scheme is case-insensitive: HTTP:// is http://.
  if (slashes != std::string::npos) {
    scheme_ = url.substr(0, slashes + 2);
    std::transform(scheme_.begin(), scheme_.end(), scheme_.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
  }
  if (slashes == std::string::npos || (scheme_ != "http://" && scheme_ != "https://")) {
    errorLine("Url must start with \"http://\" or \"https://\"");
    fail();
    return false;
  }
  const std::string rest = url.substr(slashes + 2);
  // The address and port come before the path; the service takes a port number, and its link
  // events name one: the path belongs to the HTTP request only.
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  path_ = rest.substr(authority.size());
  host_ = authority;
  bool portGiven = false;
  const auto colons = std::count(authority.begin(), authority.end(), ':');
  if (!authority.empty() && authority.front() == '[') {
    // An IPv6 address in brackets, as URLs write one before a port.
    const auto close = authority.find(']');
    if (close != std::string::npos) {
      host_ = authority.substr(1, close - 1);
      portGiven = close + 1 < authority.size();
      // What follows the bracket is ":" and the port; anything else is shown as the port.
      if (portGiven) port_ = authority.substr(close + (authority[close + 1] == ':' ? 2 : 1));
    }
  } else if (colons == 1 ||
             (colons > 1 && colons - (authority.find("::") != std::string::npos ? 1 : 0) == 5)) {
    // One colon ends the address; an IPv6 address written bare is taken to end before a port
    // only when it looks complete.
    const auto split = colons == 1 ? authority.find(':') : authority.rfind(':');
    host_ = authority.substr(0, split);
    port_ = authority.substr(split + 1);
    portGiven = true;
  }
  isIpv6_ = host_.find(':') != std::string::npos;
  if (!isIpAddress(host_)) {
    failWithLine("Invalid IP address: " + (host_.empty() ? std::string("(none)") : host_));
    return false;
  }
  if (portGiven && !isPortNumber(port_)) {
    failWithLine("Invalid port: " + (port_.empty() ? std::string("(none)") : port_));
    return false;
  }
  if (!portGiven && !path_.empty()) {
    // Without a port the whole rest would be taken for the address: the port is asked for.
    const std::string address = isIpv6_ ? "[" + host_ + "]" : host_;
    failWithLine("Invalid URL: a path needs the port before it, as in " + scheme_ + address +
                 (scheme_ == "https://" ? ":443" : ":80") + path_);
    return false;
  }
  if (!portGiven) port_ = scheme_ == "https://" ? "443" : "80";
  // libcurl refuses a URL with a blank or a control character; say which part holds it.
  if (std::any_of(path_.begin(), path_.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    failWithLine("Invalid path: " + path_ + " (percent-encode blanks and control characters)");
    return false;
  }
  printTimedLine("Connecting " + rest);
  return true;
}

void CurlCommand::prepare() {
  if (!parseUrl(parseResult_["curl"].as<std::string>())) return;
  waitForLink();
}

void CurlCommand::checkRecentBlocks() {
  Json::Value answer;
  const std::int64_t since = currentEpochSeconds() - kRecentBlockSeconds;
  if (!request(answer, kHistorySince + std::to_string(since), kRequestTimeoutMs)) return;
  for (const Json::Value& event : elements(member(answer, "events"))) {
    if (textOf(member(event, "remote_ip")) != host_) continue;
    const std::string type = textOf(member(event, "event_type"));
    const auto block = blockMessages().find(type);
    if (block != blockMessages().end() &&
        textOf(member(event, {"event", "transport", "port"})) == port_) {
      linkFound_ = LinkSearch::Blocked;
      failWithEvent(block->second, event);
      return;
    }
  }
}

bool CurlCommand::requestLink() {
  Json::Value answer;
  const std::string route = std::string("vlink?") + (isIpv6_ ? "address6" : "address") + "=" +
                            percentEncode(host_) + "&port=" + percentEncode(port_);
  if (!request(answer, route, kRequestTimeoutMs)) return false;
  linkId_ = textOf(member(answer, "linkId"));
  return true;
}

void CurlCommand::waitForLink() {
  checkRecentBlocks();
  startTime_ = currentEpochSeconds();
  for (int pass = 0; pass < kLinkPasses && linkFound_ == LinkSearch::NotFound; ++pass) {
    if (!requestLink()) continue;
    if (linkId_ == "blocked") {
      // The controller refused this address and port a moment ago; the service does not ask
      // again so soon.
      linkFound_ = LinkSearch::Blocked;
      failWithLine("No network which allows this connection (refused within the last seconds)");
      break;
    }
    // An answer without a link id names no link: ask again in the next pass.
    for (int tries = 0; tries < kHistoryTries && !linkId_.empty(); ++tries) {
      Json::Value answer;
      if (request(answer, kHistoryAll, kRequestTimeoutMs)) {
        const Json::Value& events = elements(member(answer, "events"));
        if (std::any_of(events.begin(), events.end(), [this](const Json::Value& event) {
              return textOf(member(event, "link_id")) == linkId_;
            })) {
          linkFound_ = LinkSearch::Found;
          break;
        }
      }
      pause();
    }
  }
  if (linkFound_ == LinkSearch::NotFound) failWithLine("No such overlay IP in your organization");
}

void CurlCommand::step() {
  Json::Value answer;
  if (!request(answer, kHistorySince + percentEncode(std::to_string(historyCursor_)),
               kRequestTimeoutMs)) {
    return;
  }
  handleHistoryUpdate(answer);
}

void CurlCommand::handleHistoryUpdate(const Json::Value& answer) {
  const std::string lastUpdate = textOf(member(answer, "lastUpdateTime"));
  if (!lastUpdate.empty()) {
    try {
      historyCursor_ =
          std::max(historyCursor_, toEpochSeconds(lastUpdate) - kHistoryOverlapSeconds);
    } catch (const std::exception&) {
      // An unreadable time leaves the cursor: the next step asks for the same events again.
    }
  }
  for (const Json::Value& event : elements(member(answer, "events"))) {
    if (textOf(member(event, "link_id")) != linkId_) continue;
    if (!handledEvents_.insert(jsonText(event)).second) continue;
    if (isBeforeRequest(event)) {
      noteEventBeforeRequest(event);
    } else {
      printLinkEvent(event);
    }
  }
  // A link that was up before it was asked for, and that nothing since has ended: it is what
  // the request is made over.
  if (!done_ && !upBeforeRequest_.isNull()) {
    const Json::Value& e = member(upBeforeRequest_, "event");
    printTimedLine(establishedText(e) + " (up since " + eventTime(upBeforeRequest_) + ")");
    printTimedLine("Connection established in: " +
                   std::to_string(currentEpochSeconds() - startTime_) + "[sec]");
    done_ = true;
    failed_ = false;
  }
}

bool CurlCommand::isBeforeRequest(const Json::Value& event) const {
  const std::string stamp = textOf(member(event, "time_stamp"));
  if (stamp.empty()) return false;
  try {
    return toEpochSeconds(stamp) < startTime_;
  } catch (const std::exception&) {
    return false;  // an unreadable time is told as the event comes
  }
}

void CurlCommand::noteEventBeforeRequest(const Json::Value& event) {
  // The link's past is not told line by line (its times would run backwards after
  // "Connecting"): only whether it left the link up. A failure or block of an earlier attempt
  // does not decide the outcome of this one.
  const std::string type = textOf(member(event, "event_type"));
  if (type == "LinkUp") {
    upBeforeRequest_ = event;
  } else if (type == "LinkDown" || type == "LinkDisconnect" || type == "LinkFailed" ||
             blockMessages().count(type) != 0) {
    upBeforeRequest_ = Json::Value();
  }
}

std::string CurlCommand::establishedText(const Json::Value& e) {
  const bool direct = truthOf(member(e, "is_p2p"));
  const std::string relay = textOf(member(e, "used_turn"));
  return std::string("Connection established: ") +
         core::linkKindName(direct, truthOf(member(e, "is_tcp"))) +
         (direct || relay.empty() ? "" : " through " + relay);
}

void CurlCommand::printLinkEvent(const Json::Value& event) {
  const std::string type = textOf(member(event, "event_type"));
  const Json::Value& e = member(event, "event");
  const auto block = blockMessages().find(type);
  if (type == "Discovery") {
    const std::string network = networkName(e);
    if (!network.empty()) printEventLine("Found Network: " + network, event);
  } else if (block != blockMessages().end()) {
    failWithEvent(block->second, event);
  } else if (type == "LinkUp") {
    printEventLine(establishedText(e), event);
    printTimedLine("Connection established in: " +
                   std::to_string(currentEpochSeconds() - startTime_) + "[sec]");
    done_ = true;
    failed_ = false;
  } else if (type == "LinkFailed" && textOf(member(e, "SubType")) == "FAILED") {
    const std::string reason = textOf(member(e, "reason"));
    failWithEvent(reason.empty() ? "Connection failed" : "Connection failed: " + reasonText(reason),
                  event);
  }
}

bool CurlCommand::isRelayLinkOfCommand(const Json::Value& link) const {
  return textOf(member(link, "LinkId")) == linkId_ &&
         textOf(member(link, {"Stats", "candidateType"})) == "relay";
}

void CurlCommand::printRelayInfo() {
  Json::Value answer;
  if (!request(answer, "info?location=enable", kRequestTimeoutMs)) return;
  for (const Json::Value& tunnel : elements(answer)) {
    const Json::Value& links = elements(member(tunnel, "Links"));
    const auto relay = std::find_if(links.begin(), links.end(), [this](const Json::Value& link) {
      return isRelayLinkOfCommand(link);
    });
    if (relay == links.end()) continue;
    printTimedLine("Relay host name: " + textOf(member(*relay, {"Stats", "ip"})));
    printTimedLine(
        "Relay location - City: " + textOf(member(*relay, {"RelayLocation", "cityName"})) +
        ", Country: " + textOf(member(*relay, {"RelayLocation", "countryName"})));
  }
}

size_t CurlCommand::discardBody(char*, size_t size, size_t count, void*) { return size * count; }

void CurlCommand::finish() {
  printRelayInfo();
  // Made also when the relay lookup failed; its outcome does not change the exit code.
  runCurl();
}

void CurlCommand::runCurl() {
  const std::string url = scheme_ + "[" + host_ + "]:" + port_ + path_;
  printTimedLine("Connecting to " + url);
  curlWrapper_->globalInit(CURL_GLOBAL_ALL);
  CURL* handle = curlWrapper_->easyInit();
  if (!handle) {
    failWithLine("error: the HTTP client cannot be started");
    curlWrapper_->globalCleanup();
    return;
  }
  curlWrapper_->easySetopt(handle, CURLOPT_URL, url);
  curlWrapper_->easySetopt(handle, CURLOPT_WRITEFUNCTION, &CurlCommand::discardBody);
  CURLcode result = curlWrapper_->easyPerform(handle);
  if (result == CURLE_URL_MALFORMAT) {
    // libcurl refuses an IPv4 address in brackets.
    curlWrapper_->easySetopt(handle, CURLOPT_URL, scheme_ + host_ + ":" + port_ + path_);
    result = curlWrapper_->easyPerform(handle);
  }
  if (result == CURLE_OK) {
    long responseCode = 0;
    curlWrapper_->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &responseCode);
    printTimedLine("HTTP Response: " + std::to_string(responseCode));
    long long speed = 0;
    if (curlWrapper_->easyGetinfo(handle, CURLINFO_SPEED_DOWNLOAD_T, &speed) == CURLE_OK &&
        speed > 0) {
      // libcurl gives bytes per second; shown in kB/s as every figure of the tool.
      printTimedLine("Throughput: " + throughputText(static_cast<double>(speed) / 1000.0));
    }
    printTimedLine(
        "Total time to establish: " + std::to_string(currentEpochSeconds() - startTime_) + "[sec]");
  } else if (result == CURLE_COULDNT_CONNECT) {
    // The link is up, the request is not answered: the command's request failed.
    failWithLine("Overlay connection established, No http / https server responding");
  } else {
    failWithLine("error: " + std::to_string(static_cast<int>(result)) + " " +
                 curlWrapper_->easyStrerror(result));
  }
  curlWrapper_->easyCleanup(handle);
  curlWrapper_->globalCleanup();
}

}  // namespace troubleshooting
