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

// What the parser refuses, each with the parser's exception: odd forms of options and values.
TEST(OptionParserTest, OddFormsAreRefused) {
  const std::vector<std::vector<std::string>> refused = {
      {"--status=a\nb"},
      {"--status=extended\n"},
      {"-s=extended"},
      {"---status"},
      {"--s"},
      {"--stat.us"},
      {"--Status"},
      {"-"},
      {"--logout=maybe"},
      {"--ip=t"},
      {"-s", "extended"},
      {"--login"},
      {"--status=\x1b[31m"},
      {"--\xc3\xa9"},
      {"-\x1b"},
  };
  for (const std::vector<std::string>& args : refused) {
    EXPECT_FALSE(parses(args)) << args.front();
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--ip=true"}, {"--logout=false"}, {"-h"}, {"--login="}, {"-vs"}, {"--status", "-r"}}) {
    EXPECT_TRUE(parses(args)) << args.front();
  }
}

// An argument beyond 4096 bytes is refused before the parser reads it (the parser's regular
// expressions once overflowed the stack on one of some 30,000 characters): the error names
// its place, its option and its length, and quotes none of it.
TEST(OptionParserTest, LongArgumentsAreRefusedWithTheirLength) {
  struct Form {
    std::vector<std::string> args;  // "{}" stands for the long text
    std::string named;
    std::size_t extra;  // bytes of the argument besides the text
  };
  const Form forms[] = {
      {{"--status={}"}, "argument 1 (--status=...)", 9},
      {{"--{}"}, "argument 1 (--qqqqqqqqqqqqqqqq...)", 2},
      {{"-{}"}, "argument 1 (-qqqqqqqqqqqqqqqqq...)", 1},
      {{"--curl", "{}"}, "argument 2 (the value of --curl)", 0},
      {{"--login", "{}"}, "argument 2 (the value of --login)", 0},
      {{"--login={}"}, "argument 1 (--login=...)", 8},
      {{"--ip", "{}"}, "argument 2", 0},
      {{"--history=10.0.0.1", "--routes", "{}"}, "argument 3", 0},
  };
  for (const std::size_t size :
       {std::size_t{4097}, std::size_t{30000}, std::size_t{122880}, std::size_t{1} << 20}) {
    const std::string text(size, 'q');
    for (const Form& form : forms) {
      std::vector<std::string> args;
      for (std::string arg : form.args) {
        const auto at = arg.find("{}");
        if (at != std::string::npos) arg.replace(at, 2, text);
        args.push_back(arg);
      }
      std::vector<const char*> argv{"orvane-cli"};
      for (const std::string& arg : args) argv.push_back(arg.c_str());
      cxxopts::Options options = troubleshooting::buildOptions();
      try {
        troubleshooting::parseOptions(options, static_cast<int>(argv.size()), argv.data());
        ADD_FAILURE() << form.named << ", " << size << " bytes: accepted";
      } catch (const cxxopts::exceptions::exception& e) {
        const std::string message = e.what();
        const std::string expected =
            form.named + " is " + std::to_string(size + form.extra) + " bytes long";
        EXPECT_EQ(0u, message.find(expected)) << message;
        EXPECT_NE(std::string::npos, message.find("at most 4096 bytes")) << message;
        EXPECT_LT(message.size(), 200u) << "the argument is quoted: " << message.substr(0, 300);
      }
    }
  }
  // Up to the bound the length is no error.
  const std::string key(4096, 'k');
  std::vector<const char*> argv{"orvane-cli", "--login", key.c_str()};
  cxxopts::Options options = troubleshooting::buildOptions();
  EXPECT_EQ(key, troubleshooting::parseOptions(options, 3, argv.data())["login"].as<std::string>());
}

}  // namespace
