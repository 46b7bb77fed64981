#include "service/service_options.h"

#include <curl/curl.h>

#include <algorithm>
#include <cxxopts.hpp>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/argument_bound.h"
#include "runtime/build_version.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/terminal_text.h"
#include "runtime/text_utils.h"

extern char** environ;

namespace core {

namespace {

// Every variable of the service's own starts with this.
constexpr const char* kVariablePrefix = "ORVANE_";
constexpr const char* kServerAddressVariable = "ORVANE_SERVER_ADDRESS";
constexpr const char* kNoIpv6Variable = "ORVANE_NO_IPV6";
constexpr const char* kInterfacesVariable = "ORVANE_NETWORK_INTERFACES";
constexpr const char* kIgnoredInterfacesVariable = "ORVANE_IGNORED_INTERFACES";

// "eth0,wlan0" (commas or blanks between names) as a JSON list of the names.
Json::Value nameList(const std::string& text) {
  Json::Value list(Json::arrayValue);
  std::string name;
  for (const char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!name.empty()) list.append(name);
      name.clear();
    } else {
      name += c;
    }
  }
  return list;
}

// Longer than any controller address a person would type (a host name has at most 253).
constexpr std::size_t kMaxServerAddressLength = 2048;

// The part of an address that libcurl's URL parser found wrong, named for a person.
std::string wrongPart(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_UNSUPPORTED_SCHEME:
      return "it does not start with https:// or http://";
    case CURLUE_BAD_SLASHES:
      return "the slashes after its scheme are wrong";
    case CURLUE_NO_HOST:
      return "it names no host";
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_LACKS_IDN:
      return "its host is wrong";
    case CURLUE_BAD_IPV6:
      return "its IPv6 address is wrong";
    case CURLUE_BAD_PORT_NUMBER:
      return "its port is wrong";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
      return "its user part is wrong";
    case CURLUE_BAD_PATH:
      return "its path is wrong";
    case CURLUE_BAD_QUERY:
      return "its query is wrong";
    case CURLUE_BAD_FRAGMENT:
      return "its fragment is wrong";
    default:
      return "it is no URL";
  }
}

// Frees a URL handle of libcurl.
struct UrlHandleFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleFree>;

// Reads a controller address as libcurl, which sends the service's requests, reads a URL: what
// it refuses is refused here with the part it found wrong; of what it takes, the scheme must be
// https or http. On success `address` is the address with its scheme in lower case (a URL's
// scheme is case-insensitive, and the service's own checks compare it as written), the rest
// as given. Returns why the address cannot be used, or empty when it can.
std::string readServerAddress(std::string& address) {
  if (address.size() > kMaxServerAddressLength) {
    return "longer than " + std::to_string(kMaxServerAddressLength) + " characters";
  }
  const UrlHandle url(curl_url());
  if (!url) return "it could not be read (out of memory)";
  // No scheme is guessed: an address without one is refused.
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0);
  if (code != CURLUE_OK) {
    // libcurl's own words follow, but where they add nothing to a missing scheme.
    const char* reason = curl_url_strerror(code);
    const bool scheme = code == CURLUE_BAD_SCHEME || code == CURLUE_UNSUPPORTED_SCHEME;
    return wrongPart(code) + (reason != nullptr && !scheme ? std::string(" (") + reason + ")" : "");
  }
  char* part = nullptr;
  std::string scheme;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part != nullptr) {
    scheme = part;
  }
  curl_free(part);
  scheme = TextUtils::toLower(scheme);
  if (scheme != "https" && scheme != "http") {
    return "its scheme " + scheme + ":// is neither https:// nor http://";
  }
  // libcurl takes the scheme in any case and with one slash or three (https:/host): only its
  // letters are written anew.
  address = scheme + address.substr(scheme.size());
  return "";
}

// The group of the options a person may type; the internal ones stay out of --help.
constexpr const char* kPublicGroup = "";
constexpr const char* kInternalGroup = "internal";

// The line under the usage line of --help, which the manual page has as its NAME instead.
constexpr const char* kServiceSummary =
    "orvane-service, the orvane SD-WAN client service, logs this device in to its\n"
    "organisation's controller and links it to the organisation's other devices.";

cxxopts::Options declareOptions() {
  // Named after the program, so that its usage line (and the manual page made from --help)
  // names the command a user types. --help prints its own usage line and summary.
  cxxopts::Options options("orvane-service", "");
  options.custom_help("");
  options.add_options(kPublicGroup)  //
      ("help", "Show this help and exit")
      //
      ("ServerAddress", "The controller's address (https://host)", cxxopts::value<std::string>(),
       "URL")  //
      ("loginKey",
       "A login key from the organisation's administrator, with which the service logs the "
       "device in by itself, for a device that nobody logs in to by hand",
       cxxopts::value<std::string>(), "KEY")  //
      ("noIpv6", "No IPv6 in the organisation's network: the tunnel and the links use IPv4 only")
      //
      ("version", "Show the version and exit");
  // The watchdog copy that the service starts of itself: --monitor=<pid of the service>.
  options.add_options(kInternalGroup)("monitor", "", cxxopts::value<int>());
  return options;
}

// What --help prints before the options.
constexpr const char* kHelpHeader =
    "Usage: orvane-service [--ServerAddress=URL] [--loginKey=KEY] [--noIpv6]\n";

// What --help adds after the options: the environment and the exit status.
constexpr const char* kHelpFooter =
    "\n"
    "Options take their value after '=': --ServerAddress=https://controller.example.org,\n"
    "--loginKey=<key>. The service runs until SIGINT or SIGTERM; orvane-cli talks to it.\n"
    "\n"
    "Environment:\n"
    "  ORVANE_SERVER_ADDRESS  the controller's address; wins over --ServerAddress\n"
    "  ORVANE_LOGIN_KEY       a login key, used when --loginKey is absent or empty\n"
    "  ORVANE_NO_IPV6         exactly TRUE: no IPv6 in the overlay (as --noIpv6)\n"
    "  ORVANE_NETWORK_INTERFACES  the only interfaces links and connections use, as\n"
    "                         \"eth0,wlan0\" (default: those the routes to the network take)\n"
    "  ORVANE_IGNORED_INTERFACES  interfaces never used, as \"docker0,wg1\"\n"
    "  ORVANE_FOLDER_PATH     prefix of the state files (default: the working folder)\n"
    "  ORVANE_PUBLIC_DIR      where the certificate of the local API is published for\n"
    "                         every local user (default: /run/orvane)\n"
    "  ORVANE_FINGERPRINT     the identity of this device towards the controller (default:\n"
    "                         the machine's id, from /etc/machine-id, else\n"
    "                         /var/lib/dbus/machine-id, else one made once and kept in\n"
    "                         machine_id in the state folder)\n"
    "\n"
    "Exit status: 0 after --help or --version; 255 on a bad option or value; 1 when a service\n"
    "already runs with this state folder or on this machine; 130 or 143 after an orderly stop\n"
    "on SIGINT or SIGTERM.\n";

// The options a person may type, one entry each: the option as it is written ("--loginKey=KEY",
// as the usage line and the rest of the help write it), then its description from column 26,
// wrapped within 79 columns. The manual page is made from these lines.
std::string optionList(const cxxopts::Options& options) {
  constexpr std::size_t kColumn = 25;
  constexpr std::size_t kWidth = 79;
  std::string list;
  for (const cxxopts::HelpOptionDetails& option : options.group_help(kPublicGroup).options) {
    if (option.l.empty()) continue;
    std::string entry = "  --" + option.l.front();
    if (!option.is_boolean && !option.arg_help.empty()) entry += "=" + option.arg_help;
    entry += std::string(entry.size() + 2 <= kColumn ? kColumn - entry.size() : 2, ' ');
    std::size_t lineStart = 0;
    std::string word;
    const std::string description = option.desc + " ";
    for (const char c : description) {
      if (c != ' ') {
        word += c;
        continue;
      }
      if (word.empty()) continue;
      const bool first = entry.size() == lineStart + kColumn || entry.back() == ' ';
      if (!first && entry.size() - lineStart + 1 + word.size() > kWidth) {
        entry += "\n";
        lineStart = entry.size();
        entry += std::string(kColumn, ' ');
      } else if (!first) {
        entry += ' ';
      }
      entry += word;
      word.clear();
    }
    list += entry + "\n";
  }
  return list;
}

// The help text: usage, summary, the options a person may type, the environment and the exit
// status.
std::string helpText(const cxxopts::Options& options) {
  return std::string(kHelpHeader) + kServiceSummary + "\n\nOptions:\n" + optionList(options) +
         kHelpFooter;
}

// The options that take the next argument as their value when it is not attached with '='.
std::vector<std::string> nextWordOptions(const cxxopts::Options& options) {
  std::vector<std::string> names;
  for (const char* group : {kPublicGroup, kInternalGroup}) {
    for (const cxxopts::HelpOptionDetails& option : options.group_help(group).options) {
      if (option.is_boolean || option.has_implicit) continue;
      for (const std::string& name : option.l) names.push_back("--" + name);
    }
  }
  return names;
}

ServiceOptions exitWith(int code) {
  ServiceOptions result;
  result.role = ServiceOptions::Role::Exit;
  result.exitCode = code;
  return result;
}

}  // namespace

ServiceOptions ServiceOptions::parse(int argc, const char* const* argv) {
  cxxopts::Options options = declareOptions();
  cxxopts::ParseResult parsed;
  try {
    // An argument too long to be meant is refused before the parser reads it.
    const std::string tooLong = overlongArgument(argc, argv, nextWordOptions(options));
    if (!tooLong.empty()) throw cxxopts::exceptions::exception(tooLong);
    parsed = options.parse(argc, argv);
    // Words that are no option would be dropped without a word; they are refused instead.
    if (!parsed.unmatched().empty()) {
      throw cxxopts::exceptions::exception("Unexpected argument '" + parsed.unmatched().front() +
                                           "'");
    }
  } catch (const cxxopts::exceptions::exception& e) {
    // An error answers the person who ran the command: on standard error, one line, and where
    // the options are listed.
    // What it quotes of an argument is escaped: one line, whatever the argument holds.
    std::cerr << "orvane-service: " << terminalText(e.what())
              << "\nTry 'orvane-service --help' for the options." << std::endl;
    return exitWith(-1);
  }
  // Help and version go to standard output as plain text (no log prefix), as a user and the
  // manual page generator read them.
  if (parsed.count("help")) {
    std::cout << helpText(options) << std::flush;
    return exitWith(0);
  }
  if (parsed.count("version")) {
    std::cout << "orvane-service " << buildVersion() << std::endl;
    return exitWith(0);
  }

  // A variable too long to be meant (a file pasted in place of a login key) is refused before
  // any is read, as an argument is.
  const std::string tooLong = overlongVariable(environ, kVariablePrefix);
  if (!tooLong.empty()) {
    std::cerr << "orvane-service: " << tooLong << std::endl;
    return exitWith(-1);
  }

  // A malformed controller address is refused at start, where the person who gave it reads the
  // answer, not found out later as a host name that does not resolve. The variable wins over the
  // option; both are checked.
  std::string optionAddress;
  std::string variableAddress = CoreUtils::getEnv(kServerAddressVariable);
  for (const bool fromOption : {true, false}) {
    if (fromOption && !parsed.count("ServerAddress")) continue;
    if (!fromOption && variableAddress.empty()) continue;
    std::string& value = fromOption ? optionAddress : variableAddress;
    if (fromOption) value = parsed["ServerAddress"].as<std::string>();
    const std::string shown = TextUtils::urlOrigin(value);
    const std::string fault = value.empty() ? "it is empty" : readServerAddress(value);
    if (fault.empty()) continue;
    // The value is repeated as its origin alone (a user part and a path may hold secrets),
    // escaped, and only where it is short.
    std::cerr << "orvane-service: " << (fromOption ? "--ServerAddress" : kServerAddressVariable)
              << (!shown.empty() && shown.size() <= 200 ? "=" + terminalText(shown) : "")
              << ": no controller address: " << fault
              << " (write it as https://host, with :port or a path where needed)" << std::endl;
    return exitWith(-1);
  }

  ServiceOptions result;
  if (parsed.count("ServerAddress")) {
    result.overrides[config::kServerConnection][config::kServerAddress] = optionAddress;
  }
  if (!variableAddress.empty()) {
    result.overrides[config::kServerConnection][config::kServerAddress] = variableAddress;
  }
  // The option sets the flag whatever value it is given; the variable only as exactly "TRUE".
  if (parsed.count("noIpv6") || CoreUtils::getEnv(kNoIpv6Variable) == "TRUE") {
    result.overrides[config::kLinkManager][config::kNoIpv6] = true;
  }
  for (const auto& [variable, key] :
       {std::pair{kInterfacesVariable, config::kNetworkInterfaces},
        {kIgnoredInterfacesVariable, config::kIgnoredNetworkInterfaces}}) {
    const std::string names = CoreUtils::getEnv(variable);
    if (!names.empty()) result.overrides[config::kCore][key] = nameList(names);
  }
  if (parsed.count("monitor")) {
    result.role = Role::Watchdog;
    result.monitorPid = parsed["monitor"].as<int>();
    return result;
  }
  if (parsed.count("loginKey")) result.loginKey = parsed["loginKey"].as<std::string>();
  return result;
}

}  // namespace core
