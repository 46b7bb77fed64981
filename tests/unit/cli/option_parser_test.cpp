// orvane-cli's option parser: the forms it accepts and the values the commands then read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace {

struct AcceptedForm {
  std::vector<std::string> args;
  std::string option;
  std::string value;
};

TEST(OptionParserTest, AcceptedFormsGiveTheirValues) {
  const AcceptedForm cases[] = {
      {{"--status"}, "status", "core"},
      {{"-s"}, "status", "core"},
      {{"--status=extended"}, "status", "extended"},
      {{"--status=core"}, "status", "core"},
      {{"-r"}, "routes", "available"},
      {{"--routes=connected"}, "routes", "connected"},
      {{"-c"}, "connections", "all"},
      {{"--connections=gateway"}, "connections", "gateway"},
      {{"--dns"}, "dns", "mappings"},
      {{"--dns=bypass_list"}, "dns", "bypass_list"},
      {{"--history"}, "history", "json / complete"},
      {{"--history=10.1.2.3"}, "history", "10.1.2.3"},
      {{"--history=fd00::3"}, "history", "fd00::3"},
      {{"--history=json"}, "history", "json"},
      {{"--login", "key-1"}, "login", "key-1"},
      {{"--login=key-2"}, "login", "key-2"},
      {{"--curl", "http://10.1.2.3:80"}, "curl", "http://10.1.2.3:80"},
  };
  for (const AcceptedForm& c : cases) {
    std::vector<const char*> argv{"orvane-cli"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    cxxopts::Options options = troubleshooting::buildOptions();
    const cxxopts::ParseResult parsed =
        troubleshooting::parseOptions(options, static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(c.value, parsed[c.option].as<std::string>()) << c.args.front();
  }
}

TEST(OptionParserTest, HelpNamesTheValueFormAndTheEnvironment) {
  const std::string help = troubleshooting::helpText(troubleshooting::buildOptions());
  EXPECT_EQ(
      0u,
      help.find("orvane SD-WAN client: troubleshooting tool\nUsage:\n  orvane-cli [OPTION...]\n"))
      << help;
  for (const char* text : {"--status=extended", "--login <key>", "Environment:", "ORVANE_AUTH_KEY",
                           "ORVANE_UI_PORT", "Exit status:"}) {
    EXPECT_NE(std::string::npos, help.find(text)) << text;
  }
}

}  // namespace
