// orvane-cli's option parser: the forms it accepts and the values the commands then read.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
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
  EXPECT_EQ(0u, help.find("Usage: orvane-cli --COMMAND[=VALUE]\n")) << help;
  for (const char* text : {"--status=extended", "--login <key>", "Environment:", "ORVANE_AUTH_KEY",
                           "ORVANE_UI_PORT", "Exit status:"}) {
    EXPECT_NE(std::string::npos, help.find(text)) << text;
  }
}

// One option line of --help: "  -s, --status[=extended]" or "      --login <key>".
struct HelpLine {
  std::string option;
  std::vector<std::string> attached;  // values shown after "=", "|" between them
  std::string nextWord;               // "<key>" for an option that takes the next word
  std::string description;
};

std::vector<HelpLine> helpLines(const std::string& help) {
  static const std::regex kLine(
      R"(^  (?:-\w, |    )--(\w+)(?:\[=([^\]]+)\]| (<[^>]+>))?( +(.*))?$)");
  std::vector<HelpLine> lines;
  std::istringstream in(help);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (std::regex_match(text, m, kLine)) {
      HelpLine line{m[1], {}, m[3], m[5]};
      std::istringstream values(m[2].str());
      for (std::string value; std::getline(values, value, '|');) line.attached.push_back(value);
      lines.push_back(line);
    } else if (!lines.empty() && text.rfind(std::string(30, ' '), 0) == 0) {
      // A description goes on under its option.
      std::string& description = lines.back().description;
      description += (description.empty() ? "" : " ") + text.substr(30);
    }
  }
  return lines;
}

bool parses(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"orvane-cli"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  cxxopts::Options options = troubleshooting::buildOptions();
  try {
    troubleshooting::parseOptions(options, static_cast<int>(argv.size()), argv.data());
    return true;
  } catch (const cxxopts::exceptions::exception&) {
    return false;
  }
}

// --help lists each option once, and every value form it shows is one the parser takes; the
// values the commands act on are all shown.
TEST(OptionParserTest, HelpShowsTheFormsTheParserTakes) {
  cxxopts::Options options = troubleshooting::buildOptions();
  const std::vector<HelpLine> lines = helpLines(troubleshooting::helpText(options));
  std::set<std::string> shown;
  for (const HelpLine& line : lines) {
    EXPECT_TRUE(shown.insert(line.option).second) << line.option << " is shown twice";
    EXPECT_FALSE(line.description.empty()) << line.option;
    for (std::string value : line.attached) {
      if (value == "<ip address>") value = "10.1.2.3";
      EXPECT_TRUE(parses({"--" + line.option + "=" + value})) << line.option << "=" << value;
    }
    if (!line.nextWord.empty()) {
      EXPECT_TRUE(parses({"--" + line.option, "word"})) << line.option;
      EXPECT_FALSE(parses({"--" + line.option})) << line.option << " without its value";
    }
  }
  std::set<std::string> declared;
  for (const auto& option : options.group_help("").options) declared.insert(option.l.front());
  EXPECT_EQ(declared, shown);

  // option -> the values its command acts on, as --help must show them
  const std::map<std::string, std::vector<std::string>> kValues = {
      {"status", {"extended"}},
      {"routes", {"connected"}},
      {"connections", {"gateway"}},
      {"dns", {"settings", "compatibility", "connected_gw", "bypass_list"}},
      {"history", {"json", "complete", "<ip address>"}},
  };
  for (const HelpLine& line : lines) {
    const auto values = kValues.find(line.option);
    if (values == kValues.end()) {
      EXPECT_TRUE(line.attached.empty()) << line.option;
      continue;
    }
    EXPECT_EQ(values->second, line.attached) << line.option;
    // Each value is said what it shows.
    for (const std::string& value : values->second) {
      EXPECT_NE(std::string::npos, line.description.find("=" + value)) << line.option;
    }
  }
}

// --curl takes a URL whose host is an IP address; its help says so rather than "url".
TEST(OptionParserTest, CurlHelpSaysItTakesAnAddress) {
  for (const HelpLine& line :
       helpLines(troubleshooting::helpText(troubleshooting::buildOptions()))) {
    if (line.option != "curl") continue;
    EXPECT_EQ("<url>", line.nextWord);
    EXPECT_NE(std::string::npos, line.description.find("IP address (not a host name)"))
        << line.description;
    return;
  }
  FAIL() << "no --curl in --help";
}

}  // namespace
