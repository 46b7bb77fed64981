#include "service/service_options.h"

#include <algorithm>
#include <cxxopts.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "runtime/argument_bound.h"
#include "runtime/build_version.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/host_port.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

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

// Why a controller address cannot be used, or empty when it can: "http://" or "https://", an
// optional user part, a host (a name, an IPv4 address or a bracketed IPv6 one), an optional
// port and an optional path. No blank or control character: the address is put into URLs and
// (as its origin) into the log.
std::string serverAddressFault(const std::string& url) {
  if (url.size() > kMaxServerAddressLength) {
    return "longer than " + std::to_string(kMaxServerAddressLength) + " characters";
  }
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return "it holds a blank or a control character";
    }
  }
  std::size_t hostStart = 0;
  for (const std::string scheme : {"https://", "http://"}) {
    if (url.rfind(scheme, 0) == 0) hostStart = scheme.size();
  }
  if (hostStart == 0) return "it does not start with https:// or http://";
  std::string authority = url.substr(hostStart, url.find_first_of("/?#", hostStart) - hostStart);
  authority.erase(0, authority.rfind('@') + 1);  // a user part is the controller's business
  HostPort hostPort;
  std::uint16_t port = 0;
  if (authority.empty() || !splitHostPort(authority, hostPort) || hostPort.host.empty()) {
    return "it names no host";
  }
  if (hostPort.hasPort && !parsePort(hostPort.port, port)) {
    return "'" + hostPort.port + "' is no port (1 to 65535)";
  }
  // A name is letters, digits, '-' and '.'; an IPv6 literal (in brackets) hex digits and ':'.
  const bool literal = authority.front() == '[';
  const char* allowed = literal
                            ? "0123456789abcdefABCDEF:."
                            : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";
  if (hostPort.host.find_first_not_of(allowed) != std::string::npos) {
    return "'" + hostPort.host + "' is no host name or address";
  }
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
       "url")  //
      ("loginKey",
       "A login key from the organisation's administrator, with which the service logs the "
       "device in by itself, for a device that nobody logs in to by hand",
       cxxopts::value<std::string>(), "key")  //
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
    "Exit status: 0 after --help or --version; 255 on a bad option or value; 130 or 143 after\n"
    "an orderly stop on SIGINT or SIGTERM.\n";

// The help text: usage, summary, the options a person may type, the environment and the exit
// status.
std::string helpText(const cxxopts::Options& options) {
  std::string list = options.help({kPublicGroup}, false);
  list.erase(0, list.find_first_not_of('\n'));
  return std::string(kHelpHeader) + kServiceSummary + "\n\nOptions:\n" + list + kHelpFooter;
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
    std::cerr << "orvane-service: " << e.what() << "\nTry 'orvane-service --help' for the options."
              << std::endl;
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

  // A malformed controller address is refused at start, where the person who gave it reads the
  // answer, not found out later as a host name that does not resolve.
  const std::string serverAddress = CoreUtils::getEnv(kServerAddressVariable);
  std::string fault;
  std::string source;
  std::string value;
  if (parsed.count("ServerAddress")) {
    value = parsed["ServerAddress"].as<std::string>();
    fault = value.empty() ? "it is empty" : serverAddressFault(value);
    source = "--ServerAddress";
  }
  if (fault.empty() && !serverAddress.empty()) {
    value = serverAddress;
    fault = serverAddressFault(value);
    source = kServerAddressVariable;
  }
  if (!fault.empty()) {
    // The value is repeated as its origin alone (a user part and a path may hold secrets), and
    // only where it is printable and short.
    const std::string shown = TextUtils::urlOrigin(value);
    const bool printable = std::none_of(shown.begin(), shown.end(), [](char c) {
      return static_cast<unsigned char>(c) < ' ' || c == 0x7f;
    });
    std::cerr << "orvane-service: " << source
              << (printable && !shown.empty() && shown.size() <= 200 ? "=" + shown : "")
              << ": no controller address: " << fault
              << " (write it as https://host, with :port or a path where needed)" << std::endl;
    return exitWith(-1);
  }

  ServiceOptions result;
  if (parsed.count("ServerAddress")) {
    result.overrides[config::kServerConnection][config::kServerAddress] =
        parsed["ServerAddress"].as<std::string>();
  }
  if (!serverAddress.empty()) {
    result.overrides[config::kServerConnection][config::kServerAddress] = serverAddress;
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
