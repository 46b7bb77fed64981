#include "cli/command_line.h"

#include <functional>
#include <iostream>
#include <memory>

#include "cli/answer_reader.h"
#include "cli/api_access.h"
#include "cli/connections_command.h"
#include "cli/context_command.h"
#include "cli/curl_command.h"
#include "cli/curl_wrapper.h"
#include "cli/dns_mapping_command.h"
#include "cli/history_command.h"
#include "cli/ip_command.h"
#include "cli/login_command.h"
#include "cli/logout_command.h"
#include "cli/nat_command.h"
#include "cli/netstat_command.h"
#include "cli/posture_command.h"
#include "cli/restart_command.h"
#include "cli/routes_command.h"
#include "cli/rules_command.h"
#include "cli/status_command.h"
#include "cli/table_output.h"
#include "cli/turn_test_command.h"
#include "cli/version_command.h"
#include "runtime/terminal_text.h"
#include "src/runtime/argument_bound.h"

extern char** environ;

namespace troubleshooting {

namespace {

using CommandFactory =
    std::function<std::unique_ptr<CommandInterface>(const cxxopts::ParseResult&)>;

template <typename Command>
CommandFactory make() {
  return [](const cxxopts::ParseResult& parsed) { return std::make_unique<Command>(parsed); };
}

struct Dispatch {
  const char* option;
  CommandFactory create;
};

// Tried in this order: the first option given is the command that runs.
const std::vector<Dispatch>& dispatchTable() {
  static const std::vector<Dispatch> table = {
      {"curl",
       [](const cxxopts::ParseResult& parsed) {
         return std::make_unique<CurlCommand>(parsed, std::make_unique<CurlWrapperImpl>());
       }},
      {"history", make<HistoryCommand>()},
      {"netstat", make<NetstatCommand>()},
      {"restart", make<RestartCommand>()},
      {"version", make<VersionCommand>()},
      {"status", make<StatusCommand>()},
      {"routes", make<RoutesCommand>()},
      {"login", make<LoginCommand>()},
      {"logout", make<LogoutCommand>()},
      {"ip", make<IpCommand>()},
      {"connections", make<ConnectionsCommand>()},
      {"dns", make<DnsMappingCommand>()},
      {"turntest", make<TurnTestCommand>()},
      {"rules", make<RulesCommand>()},
      {"context", make<ContextCommand>()},
      {"nat", make<NatCommand>()},
      {"posture", make<PostureCommand>()},
  };
  return table;
}

// An option error: the parser's message and where the commands are listed, on standard error.
// The message may quote an argument: one line, whatever the argument holds.
void printOptionError(const std::string& message) {
  errorLine("orvane-cli: " + terminalText(message));
  errorLine("Try 'orvane-cli --help' for the list of commands.");
}

// The options whose value is attached to them ("--status=extended"): the value each takes when
// given alone, the values it accepts, and whether an IP address is a value too.
struct ValueRule {
  const char* option;
  char shortName;  // 0 when it has none
  const char* implicitValue;
  std::vector<const char*> accepted;
  bool acceptsAddress;
};

const std::vector<ValueRule>& valueRules() {
  static const std::vector<ValueRule> rules = {
      {"status", 's', "core", {"extended"}, false},
      {"routes", 'r', "available", {"connected"}, false},
      {"connections", 'c', "all", {"gateway"}, false},
      {"dns", 0, "mappings", {"settings", "compatibility", "connected_gw", "bypass_list"}, false},
      {"history", 0, "json / complete", {"json", "complete"}, true},
  };
  return rules;
}

// "--status, --status=extended": the forms an option is given in.
std::string acceptedForms(const ValueRule& rule) {
  const std::string longForm = std::string("--") + rule.option;
  std::string forms = longForm;
  if (rule.acceptsAddress) forms += ", " + longForm + "=<ip address>";
  for (const char* value : rule.accepted) forms += ", " + longForm + "=" + value;
  return forms;
}

// The rule of the option an argument gives ("-s", "--status"), or null.
const ValueRule* ruleOfArgument(const std::string& argument) {
  for (const ValueRule& rule : valueRules()) {
    if (argument == std::string("--") + rule.option) return &rule;
    if (rule.shortName != 0 && argument == std::string{'-', rule.shortName}) return &rule;
  }
  return nullptr;
}

[[noreturn]] void refuse(const std::string& message) {
  throw cxxopts::exceptions::exception(message);
}

bool isAccepted(const ValueRule& rule, const std::string& value) {
  if (value == rule.implicitValue) return true;
  for (const char* accepted : rule.accepted) {
    if (value == accepted) return true;
  }
  return rule.acceptsAddress && isIpAddress(value);
}

// A word that is no option; after an option with an attached value it is taken for a value
// written apart from it.
[[noreturn]] void refuseWord(const std::string& word, int argc, const char* const* argv) {
  for (int i = 2; i < argc; ++i) {
    if (argv[i] != word) continue;
    const ValueRule* rule = ruleOfArgument(argv[i - 1]);
    if (rule == nullptr) continue;
    if (isAccepted(*rule, word)) {
      refuse(std::string("Value \u2018") + word + "\u2019 is apart from its option: write --" +
             rule->option + "=" + word);
    }
    refuse("\u2018" + word + "\u2019 is no value of --" + rule->option +
           " (accepted: " + acceptedForms(*rule) + ")");
  }
  refuse("\u2018" + word + "\u2019 is not an option: options start with -- (e.g: --status)");
}

// The options that take the next argument as their value ("--curl <url>").
std::vector<std::string> nextWordOptions(const cxxopts::Options& options) {
  std::vector<std::string> names;
  for (const cxxopts::HelpOptionDetails& option : options.group_help("").options) {
    if (option.is_boolean || option.has_implicit) continue;
    if (!option.s.empty()) names.push_back("-" + option.s);
    for (const std::string& name : option.l) names.push_back("--" + name);
  }
  return names;
}

void checkValue(const cxxopts::ParseResult& parsed, const ValueRule& rule) {
  if (parsed.count(rule.option) == 0) return;
  const std::string value = parsed[rule.option].as<std::string>();
  if (isAccepted(rule, value)) return;
  refuse("\u2018" + value + "\u2019 is no value of --" + rule.option +
         " (accepted: " + acceptedForms(rule) + ")");
}

}  // namespace

// The line under the usage line of --help, which the manual page has as its NAME instead.
constexpr const char* kToolSummary =
    "orvane-cli asks orvane-service, the orvane SD-WAN client service, what it does and shows\n"
    "it as tables; it also logs the device in and out. Each call runs one command.";

cxxopts::Options buildOptions() {
  cxxopts::Options options("orvane-cli", kToolSummary);
  auto flag = [] { return cxxopts::value<bool>()->default_value("false")->implicit_value("true"); };
  auto text = [](const char* implicit) {
    return cxxopts::value<std::string>()->implicit_value(implicit);
  };
  // The last text of each option is how its value is written in --help ("=extended" for a
  // value attached to the option, "<key>" for the next word).
  options.add_options("")  //
      ("v,version", "Show the version of orvane-cli and, when it answers, of orvane-service",
       flag(), "")  //
      ("s,status",
       "Show whether the service is logged in and whether its connections to the controller, "
       "the push service and the tunnel work; =extended asks each part of the service in turn "
       "whether it answers",
       text("core"), "=extended")  //
      ("login",
       "Log the device in with a login key: a key from the organisation's administrator, for a "
       "device that nobody logs in to by hand",
       cxxopts::value<std::string>(), "<key>")                                         //
      ("logout", "Log the device out", flag(), "")                                     //
      ("restart", "Restart orvane-service (asks for confirmation first)", flag(), "")  //
      ("ip",
       "Show this device's addresses in the organisation's network (IPv4, IPv6) and its name "
       "there",
       flag(), "")  //
      ("posture",
       "Show what the organisation's rules may ask of this device: screen lock, endpoint "
       "protection, disk encryption, with its system, external address and country",
       flag(), "")  //
      ("nat",
       "Test the NAT in front of each network interface, which decides whether other devices "
       "can link to this one directly, and show the result",
       flag(), "")  //
      ("r,routes",
       "Show the organisation's devices this device may reach, with their addresses, networks "
       "and whether they are logged in; =connected shows the devices it has links to and "
       "whether each link is up",
       text("available"), "=connected")  //
      ("n,netstat",
       "Show the connections (protocol, ports, bytes each way) that the links to other devices "
       "carry",
       flag(), "")  //
      ("c,connections",
       "Show the links to other devices and gateways: how each is made (direct or through a "
       "relay), its state and its quality; =gateway shows only the links to gateways, with the "
       "address ranges reached through each",
       text("all"), "=gateway")  //
      ("rules",
       "Show, for each link, the services (protocol and ports) that its network's access rules "
       "allow",
       flag(), "")  //
      ("context",
       "Show, for each link, the conditions its network's rules set on this device: days, "
       "hours, countries, screen lock, endpoint protection, disk encryption",
       flag(), "")  //
      ("dns",
       "Show the service's DNS: without a value, the names whose answers were rewritten into "
       "addresses of the organisation's network; =settings the domains each DNS gateway "
       "answers; =compatibility the controller's host names with their addresses; "
       "=connected_gw the DNS gateways this device has links to; =bypass_list the host names "
       "of the servers the service itself uses (controller, push, relays), which are resolved "
       "outside the organisation's network",
       text("mappings"), "=settings|compatibility|connected_gw|bypass_list")  //
      ("curl",
       "Test the way to a web server in the organisation's network: <url> is http:// or "
       "https:// followed by an IP address (not a host name) and, when needed, a port and a "
       "path, e.g. http://100.64.10.2:8080/; shows how the link was made and the server's "
       "answer",
       cxxopts::value<std::string>(), "<url>")  //
      ("history",
       "Show the connection history (links made, failed and closed, logins, blocked "
       "connections, relay tests): without a value or =complete each event with its details; "
       "=json the events as JSON; =<ip address> one line per event of that address",
       text("json / complete"), "=json|complete|<ip address>")  //
      ("t,turntest",
       "Show the relay (TURN) tests: the delay, jitter and throughput measured through each "
       "relay, and which relay was chosen",
       flag(), "")  //
      ("h,help", "Show this help and exit", flag(), "");
  return options;
}

namespace {

// "  -s, --status=extended": the forms of one option in --help.
std::string optionForms(const cxxopts::HelpOptionDetails& option) {
  std::string forms = option.s.empty() ? "      " : "  -" + option.s + ", ";
  forms += "--" + option.l.front();
  if (option.arg_help.empty()) return forms;
  // A value attached with '=' is optional; one written as the next word is required.
  if (option.arg_help.front() == '=') return forms + "[" + option.arg_help + "]";
  return forms + " " + option.arg_help;
}

// Each option with its description, the description wrapped to the width of a terminal.
std::string optionList(const cxxopts::Options& options) {
  constexpr std::size_t kIndent = 30;
  constexpr std::size_t kWidth = 79;
  std::string list;
  for (const cxxopts::HelpOptionDetails& option : options.group_help("").options) {
    std::string line = optionForms(option);
    if (line.size() + 2 > kIndent) {
      list += line + "\n";
      line.clear();
    }
    line.resize(kIndent, ' ');
    std::size_t at = kIndent;
    std::size_t start = 0;
    const std::string& text = option.desc;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(start, end - start);
      if (at > kIndent && at + 1 + word.size() > kWidth) {
        list += line + "\n";
        line.assign(kIndent, ' ');
        at = kIndent;
      }
      if (at > kIndent) {
        line += ' ';
        ++at;
      }
      line += word;
      at += word.size();
      start = end + 1;
    }
    list += line + "\n";
  }
  return list;
}

}  // namespace

std::string helpText(const cxxopts::Options& options) {
  return std::string("Usage: orvane-cli --COMMAND[=VALUE]\n") + kToolSummary + "\n" +
         "\n"
         "Options:\n" +
         optionList(options) +
         "\n"
         "A value is attached to its option with '=': --status=extended, --routes=connected,\n"
         "--connections=gateway, --dns=settings, --history=<ip address>; --login and --curl\n"
         "take the next word: --login <key>, --curl <url>. Each call runs one command.\n"
         "\n"
         "Environment:\n"
         "  ORVANE_AUTH_KEY    the local API key (default: ui_auth.key in the state folder)\n"
         "  ORVANE_STATE_DIR   the service's state folder (default: /var/lib/orvane)\n"
         "  ORVANE_PUBLIC_DIR  the folder of the service's public certificate (default: "
         "/run/orvane)\n"
         "  ORVANE_UI_PORT     the port of the service's local API (default: 5802)\n"
         "  TZ                 the time zone of the times shown\n"
         "\n"
         "Exit status: 0 with the command's result on standard output (also an empty one, such as\n"
         "\"No connections\"), 255 with the error on standard error.\n";
}

cxxopts::ParseResult parseOptions(cxxopts::Options& options, int argc, const char* const* argv) {
  const std::string tooLong = core::overlongArgument(argc, argv, nextWordOptions(options));
  if (!tooLong.empty()) refuse(tooLong);
  // The tool's own variables (its state folder, key, port) have the same bound.
  const std::string tooLongVariable = core::overlongVariable(environ, "ORVANE_");
  if (!tooLongVariable.empty()) refuse(tooLongVariable);
  cxxopts::ParseResult parsed = options.parse(argc, argv);
  if (!parsed.unmatched().empty()) refuseWord(parsed.unmatched().front(), argc, argv);
  for (const ValueRule& rule : valueRules()) checkValue(parsed, rule);
  return parsed;
}

bool runCommandLine(int argc, const char* const* argv) {
  // Whatever a command prints, a text from the command line or the service among it cannot
  // steer the terminal.
  const core::TerminalOutputGuard terminalOutput;
  try {
    cxxopts::Options options = buildOptions();
    const cxxopts::ParseResult parsed = parseOptions(options, argc, argv);
    const Dispatch* chosen = nullptr;
    for (const Dispatch& entry : dispatchTable()) {
      if (parsed.count(entry.option) == 0) continue;
      // One command per call: a second one would otherwise be left out without a word.
      if (chosen != nullptr) {
        refuse(std::string("--") + chosen->option + " and --" + entry.option +
               " are two commands: give one command per call");
      }
      chosen = &entry;
    }
    if (chosen != nullptr) return chosen->create(parsed)->run();
    std::cout << helpText(options);
    lineEnd();
    return true;
  } catch (const cxxopts::exceptions::exception& e) {
    printOptionError(e.what());
  } catch (const ApiAccessError& e) {
    errorLine(e.what());
  } catch (const std::exception& e) {
    // An answer of a shape no command expects, or a failed library call: one line, not a crash.
    errorLine(std::string("Error: ") + e.what());
  }
  return false;
}

}  // namespace troubleshooting
