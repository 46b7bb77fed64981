// What orvane-service takes from its command line and its environment, through the real
// program: a controller address is read as libcurl reads the URLs it sends to (any case of
// scheme, underscores, an IPv6 zone, an international name), and what it refuses is named by
// its part; what the program echoes of its input reaches the terminal escaped, on one line; a
// variable too long to be meant is refused as an argument is, before anything starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "runtime/actions/core_actions.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/service/service_fixture.h"

namespace {

using testsupport::ServiceFixture;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The real program with these arguments and extra variables, in an empty folder: its exit
// code and what it printed. Every case here ends before the service starts.
int runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::string* printed) {
  testsupport::TempDir folder;
  std::vector<std::string> argv{"/usr/bin/env", "-C", folder.path(),
                                "ORVANE_PUBLIC_DIR=" + folder.file("public")};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(ServiceFixture::serviceProgram());
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::runCommand(argv, printed, std::chrono::seconds(30));
}

// Whether text holds a byte that steers a terminal: C0 controls but the line break, DEL.
bool holdsControl(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return true;
  }
  return false;
}

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Addresses libcurl takes: the service runs with them (the scheme in lower case, the rest as
// given). The stand-in records what its modules were started with.
TEST(ServiceAddressForms, WhatLibcurlTakesIsUsed) {
  struct Case {
    const char* given;
    bool variable;
    const char* used;
  };
  const Case cases[] = {
      {"HTTPS://controller.test", false, "https://controller.test"},
      {"Https://my_host.corp.example:8443", false, "https://my_host.corp.example:8443"},
      {"https://[fe80::1%25eth0]:8443/api", false, "https://[fe80::1%25eth0]:8443/api"},
      {"https://b\xc3\xbc"
       "cher.example",
       false,
       "https://b\xc3\xbc"
       "cher.example"},
      {"HTTP://env.test/base", true, "http://env.test/base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ServiceFixture fixture;
    fixture.writeConfig();
    auto service = c.variable ? fixture.start({}, {std::string("ORVANE_SERVER_ADDRESS=") + c.given})
                              : fixture.start({std::string("--ServerAddress=") + c.given}, {});
    const Json::Value started =
        fixture.waitForRecord("LinkManager", ServiceFixture::event("initialize"));
    EXPECT_EQ(started["ServerAddress"].asString(), c.used) << readText(fixture.file("out.log"));
    service->signal(SIGTERM);
    EXPECT_NE(service->wait(std::chrono::seconds(30)), -1);
  }
}

// Addresses libcurl refuses, and schemes other than https and http: exit code 255 before
// anything starts, one line that names the part that is wrong, the value escaped.
TEST(ServiceAddressForms, WhatLibcurlRefusesIsNamed) {
  struct Case {
    const char* given;
    bool variable;
    const char* said;
  };
  const Case cases[] = {
      {"https://a@b@c", false, "no controller address: its host is wrong (Bad hostname)"},
      {"https://a@b@c", true, "ORVANE_SERVER_ADDRESS=https://c: no controller address: its host"},
      {"ftp://files.test", false, "its scheme ftp:// is neither https:// nor http://"},
      {"controller.test", false, "it does not start with https:// or http://"},
      {"https://controller.test:99999", false, "its port is wrong"},
      {"https://[fe80::1", false, "its IPv6 address is wrong"},
      {"https://controller.test/a b", false, "its path is wrong"},
      {"https://", false, "it names no host"},
      {"https://user:pa ss@controller.test", false, "its user part is wrong"},
      {"https:////controller.test", false, "the slashes after its scheme are wrong"},
      {"https://h\x1b]0;x\x07", false, "--ServerAddress=https://h\\x1b]0;x\\x07: no controller"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string printed;
    const int code =
        c.variable ? runProgram({}, {std::string("ORVANE_SERVER_ADDRESS=") + c.given}, &printed)
                   : runProgram({std::string("--ServerAddress=") + c.given}, {}, &printed);
    EXPECT_EQ(code, 255) << printed;
    EXPECT_NE(printed.find(c.said), std::string::npos) << printed;
    EXPECT_EQ(lineCount(printed), 1u) << printed;
    EXPECT_FALSE(holdsControl(printed)) << printed;
  }
}

// What the program echoes of an argument it does not take is escaped, on one line.
TEST(ServiceInput, EchoedArgumentsReachTheTerminalEscaped) {
  struct Case {
    std::string argument;
    std::string shown;
  };
  const Case cases[] = {
      {"\x1b]0;x\x07\x1b[2Jx", "'\\x1b]0;x\\x07\\x1b[2Jx'"},
      {"two\nlines", "'two\\nlines'"},
      {"bad\xff\xfeutf8", "'bad\\xff\\xfeutf8'"},
      {"txt\xe2\x80\xae"
       "exe",
       "'txt\\u202eexe'"},
      {"--x\x1b[31m=1", "x\\x1b[31m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string printed;
    EXPECT_EQ(runProgram({c.argument}, {}, &printed), 255) << printed;
    EXPECT_NE(printed.find(c.shown), std::string::npos) << printed;
    EXPECT_FALSE(holdsControl(printed)) << printed;
    // The error and where the options are listed: two lines.
    EXPECT_EQ(lineCount(printed), 2u) << printed;
    EXPECT_EQ(printed.find("\xe2\x80\xae"), std::string::npos) << printed;
  }
}

// A variable of the service's own longer than an argument may be is refused by its name and
// length before anything starts: a login key is never sent to the controller for it to refuse.
TEST(ServiceInput, OverlongVariablesAreRefusedBeforeAnythingStarts) {
  for (const char* variable :
       {"ORVANE_LOGIN_KEY", "ORVANE_SERVER_ADDRESS", "ORVANE_FINGERPRINT", "ORVANE_FOLDER_PATH"}) {
    SCOPED_TRACE(variable);
    std::string printed;
    const std::string value(120 * 1024, 'k');
    EXPECT_EQ(runProgram({}, {std::string(variable) + "=" + value}, &printed), 255) << printed;
    EXPECT_EQ(printed, std::string("orvane-service: the environment variable ") + variable +
                           " is 122880 bytes long: a variable may have at most 4096 bytes\n");
  }
}

// A login key of the longest length taken still reaches Core.
TEST(ServiceInput, AVariableAtTheBoundIsUsed) {
  ServiceFixture fixture;
  fixture.writeConfig();
  const std::string key(4096, 'k');
  auto service = fixture.start({}, {"ORVANE_LOGIN_KEY=" + key});
  const Json::Value login =
      fixture.waitForRecord("Core", ServiceFixture::request(core::core_action::kLogin));
  EXPECT_EQ(login["params"]["loginKey"].asString(), key) << readText(fixture.file("out.log"));
  service->signal(SIGTERM);
  EXPECT_NE(service->wait(std::chrono::seconds(30)), -1);
}

}  // namespace
