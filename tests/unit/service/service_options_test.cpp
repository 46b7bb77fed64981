// Command line and environment of orvane-service: roles, exit codes and overrides.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "runtime/os/linux_fingerprint.h"
#include "service/service_options.h"

namespace {

using core::ServiceOptions;
using Role = ServiceOptions::Role;

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<const char*, const char*>> env;
  Role role;
  int exitCode;
  const char* serverAddress;  // nullptr: no override
  bool noIpv6;
  const char* loginKey;
  int monitorPid;
};

const std::string kLongestKeyText(4096, 'k');
const char* const kLongestKey = kLongestKeyText.c_str();

const Case kCases[] = {
    {"nothing", {}, {}, Role::Service, 0, nullptr, false, "", 0},
    {"help", {"--help"}, {}, Role::Exit, 0, nullptr, false, "", 0},
    {"version", {"--version"}, {}, Role::Exit, 0, nullptr, false, "", 0},
    {"undeclared option", {"--bogus"}, {}, Role::Exit, -1, nullptr, false, "", 0},
    {"stray word", {"ServerAddress=x"}, {}, Role::Exit, -1, nullptr, false, "", 0},
    {"monitor not a number", {"--monitor=abc"}, {}, Role::Exit, -1, nullptr, false, "", 0},
    {"ServerAddress without a value",
     {"--ServerAddress"},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"option address",
     {"--ServerAddress=https://opt.test"},
     {},
     Role::Service,
     0,
     "https://opt.test",
     false,
     "",
     0},
    {"variable wins",
     {"--ServerAddress=https://opt.test"},
     {{"ORVANE_SERVER_ADDRESS", "https://env.test"}},
     Role::Service,
     0,
     "https://env.test",
     false,
     "",
     0},
    {"empty variable ignored",
     {"--ServerAddress=https://opt.test"},
     {{"ORVANE_SERVER_ADDRESS", ""}},
     Role::Service,
     0,
     "https://opt.test",
     false,
     "",
     0},
    // A controller address is https:// or http://, a host, and where needed a port and a path;
    // anything else ends the start with exit code 255, from the option or the variable.
    {"address with port and path",
     {"--ServerAddress=http://10.0.0.1:8443/api"},
     {},
     Role::Service,
     0,
     "http://10.0.0.1:8443/api",
     false,
     "",
     0},
    {"bracketed IPv6 address",
     {},
     {{"ORVANE_SERVER_ADDRESS", "https://[fd00::1]:8443"}},
     Role::Service,
     0,
     "https://[fd00::1]:8443",
     false,
     "",
     0},
    {"address without scheme",
     {"--ServerAddress=notaurl"},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"empty address option", {"--ServerAddress="}, {}, Role::Exit, -1, nullptr, false, "", 0},
    {"other scheme", {"--ServerAddress=ftp://host"}, {}, Role::Exit, -1, nullptr, false, "", 0},
    {"no host", {"--ServerAddress=https://"}, {}, Role::Exit, -1, nullptr, false, "", 0},
    {"no host before the port",
     {"--ServerAddress=https://:8443"},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"port out of range",
     {"--ServerAddress=https://host:99999"},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"user part",
     {"--ServerAddress=https://me:pw@host/api"},
     {},
     Role::Service,
     0,
     "https://me:pw@host/api",
     false,
     "",
     0},
    {"user part without host",
     {"--ServerAddress=https://me:pw@/api"},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"blank in the host",
     {"--ServerAddress=https://ho st"},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    // libcurl, which sends the requests, takes an underscore in a host name, and a scheme in
    // any case, which is used in lower case.
    {"underscore in the host",
     {"--ServerAddress=https://ho_st"},
     {},
     Role::Service,
     0,
     "https://ho_st",
     false,
     "",
     0},
    {"scheme in capitals",
     {"--ServerAddress=HTTPS://Opt.test:8443/Api"},
     {},
     Role::Service,
     0,
     "https://Opt.test:8443/Api",
     false,
     "",
     0},
    {"variable's scheme in capitals",
     {},
     {{"ORVANE_SERVER_ADDRESS", "Http://env.test"}},
     Role::Service,
     0,
     "http://env.test",
     false,
     "",
     0},
    {"two user parts",
     {"--ServerAddress=https://a@b@c"},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"malformed variable",
     {"--ServerAddress=https://opt.test"},
     {{"ORVANE_SERVER_ADDRESS", "notaurl"}},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"malformed option beside a good variable",
     {"--ServerAddress=notaurl"},
     {{"ORVANE_SERVER_ADDRESS", "https://env.test"}},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"noIpv6", {"--noIpv6"}, {}, Role::Service, 0, nullptr, true, "", 0},
    {"noIpv6=false still sets it", {"--noIpv6=false"}, {}, Role::Service, 0, nullptr, true, "", 0},
    {"ORVANE_NO_IPV6=TRUE",
     {},
     {{"ORVANE_NO_IPV6", "TRUE"}},
     Role::Service,
     0,
     nullptr,
     true,
     "",
     0},
    {"ORVANE_NO_IPV6 lower case",
     {},
     {{"ORVANE_NO_IPV6", "true"}},
     Role::Service,
     0,
     nullptr,
     false,
     "",
     0},
    {"ORVANE_NO_IPV6 with blank",
     {},
     {{"ORVANE_NO_IPV6", "TRUE "}},
     Role::Service,
     0,
     nullptr,
     false,
     "",
     0},
    {"login key",
     {"--loginKey=k-monitor-1"},
     {},
     Role::Service,
     0,
     nullptr,
     false,
     "k-monitor-1",
     0},
    {"monitor", {"--monitor=1234"}, {}, Role::Watchdog, 0, nullptr, false, "", 1234},
    // An argument too long to be meant (beyond 4096 bytes) is refused before it is parsed.
    {"long option name",
     {"--" + std::string(122880, 'a')},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"long attached key",
     {"--loginKey=" + std::string(30000, 'k')},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"long key apart",
     {"--loginKey", std::string(4097, 'k')},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"long address",
     {"--ServerAddress=https://" + std::string(1 << 20, 'h')},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"long monitor",
     {"--monitor=" + std::string(5000, '1')},
     {},
     Role::Exit,
     -1,
     nullptr,
     false,
     "",
     0},
    {"key of 4096 bytes",
     {"--loginKey", std::string(4096, 'k')},
     {},
     Role::Service,
     0,
     nullptr,
     false,
     kLongestKey,
     0},
};

class ServiceOptionsTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    for (const char* name : {"ORVANE_SERVER_ADDRESS", "ORVANE_NO_IPV6", "ORVANE_LOGIN_KEY"}) {
      unsetenv(name);
    }
  }
};

TEST_P(ServiceOptionsTest, ParsesAsExpected) {
  const Case& c = GetParam();
  for (const auto& [name, value] : c.env) setenv(name, value, 1);
  std::vector<std::string> args{"/usr/bin/orvane-service"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const ServiceOptions result = ServiceOptions::parse(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(static_cast<int>(result.role), static_cast<int>(c.role));
  if (c.role == Role::Exit) {
    EXPECT_EQ(result.exitCode, c.exitCode);
    return;
  }
  const Json::Value& address = result.overrides["ServerConnection"]["ServerAddress"];
  if (c.serverAddress) {
    EXPECT_EQ(address.asString(), c.serverAddress);
  } else {
    EXPECT_TRUE(address.isNull()) << address;
  }
  EXPECT_EQ(result.overrides["LinkManager"]["NoIpv6"].asBool(), c.noIpv6);
  EXPECT_EQ(result.loginKey, c.loginKey);
  EXPECT_EQ(result.monitorPid, c.monitorPid);
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceOptionsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// --help says where the device's identity comes from when ORVANE_FINGERPRINT is not set: the
// files the fingerprint is read from, in the order it tries them.
TEST(ServiceOptions, HelpNamesWhereTheFingerprintComesFrom) {
  const char* argv[] = {"orvane-service", "--help"};
  testing::internal::CaptureStdout();
  ServiceOptions::parse(2, argv);
  const std::string help = testing::internal::GetCapturedStdout();
  const std::size_t entry = help.find("ORVANE_FINGERPRINT");
  ASSERT_NE(std::string::npos, entry) << help;
  // The entry runs to the next blank line.
  const std::string text = help.substr(entry, help.find("\n\n", entry) - entry);
  const core::os::LinuxFingerprint::Paths paths;
  const std::size_t first = text.find(paths.machineId);
  const std::size_t second = text.find(paths.dbusMachineId);
  const std::size_t kept = text.find("machine_id in the state folder");
  ASSERT_NE(std::string::npos, first) << text;
  ASSERT_NE(std::string::npos, second) << text;
  ASSERT_NE(std::string::npos, kept) << text;
  EXPECT_LT(first, second) << text;
  EXPECT_LT(second, kept) << text;
}

// The error of a long argument names its option and its length, and quotes none of it.
TEST(ServiceOptions, ALongArgumentIsNamedNotShown) {
  const std::string argument = "--loginKey=" + std::string(122880, 'k');
  const char* argv[] = {"orvane-service", "--noIpv6", argument.c_str()};
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const ServiceOptions result = ServiceOptions::parse(3, argv);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(static_cast<int>(Role::Exit), static_cast<int>(result.role));
  EXPECT_EQ(-1, result.exitCode);
  EXPECT_EQ("", out);
  EXPECT_EQ(0u, err.find("orvane-service: argument 2 (--loginKey=...) is 122891 bytes long: an "
                         "argument may have at most 4096 bytes\n"))
      << err.substr(0, 300);
  EXPECT_LT(err.size(), 300u);
}

// The refusal of a malformed address names where it came from and what is wrong, on standard
// error alone; it repeats the address's origin, never its user part or path.
TEST(ServiceOptions, AMalformedAddressIsSaidOnStandardError) {
  struct Case {
    const char* argument;
    const char* said;
  } cases[] = {
      {"--ServerAddress=notaurl",
       "orvane-service: --ServerAddress=notaurl: no controller address: it does not start with "
       "https:// or http:// (write it as https://host, with :port or a path where needed)\n"},
      {"--ServerAddress=https://me:secret@host:99999/hidden",
       "orvane-service: --ServerAddress=https://host:99999: no controller address: its port is "
       "wrong (Port number was not a decimal number between 0 and 65535) (write it as "
       "https://host, with :port or a path where needed)\n"},
  };
  for (const Case& c : cases) {
    const char* argv[] = {"orvane-service", c.argument};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const ServiceOptions result = ServiceOptions::parse(2, argv);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.exitCode, -1) << c.argument;
    EXPECT_EQ(out, "") << c.argument;
    EXPECT_EQ(err, c.said);
  }
}

TEST(ServiceOptions, NoOverridesGiveNull) {
  const char* argv[] = {"orvane-service"};
  EXPECT_TRUE(ServiceOptions::parse(1, argv).overrides.isNull());
}

}  // namespace
