#include "cli/command_line.h"

#include <functional>
#include <iostream>
#include <memory>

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

void printOptionError(const std::string& message) {
  std::cout << "Command error: " << message << ".\nPlease check that:";
  lineEnd();
  std::cout << "1. There are two consecutive hyphen before the selected option name (e.g: --help).";
  lineEnd();
  std::cout
      << "2. In case of using shortcut option, there is one hyphen before the selected option "
         "shortcut (e.g: -v).";
  lineEnd();
  std::cout
      << "3. The option selected is one of the defined option, use help (--help) to find more.";
  lineEnd();
  std::cout << "4. In case the option needs an argument, check the validity of the typed argument "
               "(e.g: -r connected).";
  lineEnd();
}

}  // namespace

cxxopts::Options buildOptions() {
  cxxopts::Options options("orvane-cli", "RO-VUZ Irerez Troubleshooting Tool");
  auto flag = [] { return cxxopts::value<bool>()->default_value("false")->implicit_value("true"); };
  auto text = [](const char* implicit) {
    return cxxopts::value<std::string>()->implicit_value(implicit);
  };
  options.add_options("")                                                 //
      ("v,version", "Display core version", flag(), "")                   //
      ("s,status", "Display status core / extended", text("core"), "")    //
      ("login", "Headless login key", cxxopts::value<std::string>(), "")  //
      ("logout", "Logout", flag(), "")                                    //
      ("restart", "Restart controller", flag(), "")                       //
      ("ip", "Display RO-VUZ Irerez ip address", flag(), "")              //
      ("posture", "Display current device posture", flag(), "")           //
      ("nat", "Display NAT information", flag(), "")                      //
      ("r,routes", "Display routes: connected / available (default)", text("available"),
       "")                                                     //
      ("n,netstat", "Display active connections", flag(), "")  //
      ("c,connections", "Display connections information: all (default) / gateway", text("all"),
       "")                                        //
      ("rules", "Display rules", flag(), "")      //
      ("context", "Display context", flag(), "")  //
      ("dns",
       "Display dns: settings / compatibility / connected_gw / bypass_list / mappings (default)",
       text("mappings"), "")                                                               //
      ("curl", "Test connection to http or https url", cxxopts::value<std::string>(), "")  //
      ("history", "Receive history for destination address (ip) / json or complete (default)",
       text("json / complete"), "")                             //
      ("t,turntest", "Display turn tests results", flag(), "")  //
      ("h,help", "Show help and exit", flag(), "");
  return options;
}

bool runCommandLine(int argc, const char* const* argv) {
  try {
    cxxopts::Options options = buildOptions();
    const cxxopts::ParseResult parsed = options.parse(argc, argv);
    for (const Dispatch& entry : dispatchTable()) {
      if (parsed.count(entry.option) == 0) continue;
      std::unique_ptr<CommandInterface> command = entry.create(parsed);
      return command->run();
    }
    std::cout << options.help();
    lineEnd();
    return true;
  } catch (const cxxopts::exceptions::exception& e) {
    printOptionError(e.what());
  } catch (const ApiAccessError& e) {
    std::cout << e.what();
    lineEnd();
  } catch (const std::exception& e) {
    // An answer of a shape no command expects, or a failed library call: one line, not a crash.
    std::cout << "Error: " << e.what();
    lineEnd();
  }
  return false;
}

}  // namespace troubleshooting
