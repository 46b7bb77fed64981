// The Linux resolver configuration: which names become routing and search domains, the
// resolvectl commands of the systemd-resolved back end (against a recording stand-in of
// resolvectl), and the resolv.conf back end on a file in a temporary folder: written, put
// back, recovered after a crash, never losing the original.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dns/os/linux_dns_configuration.h"
#include "dns/os/resolv_conf_backend.h"
#include "dns/os/resolved_backend.h"
#include "support/child_process.h"
#include "support/dns/dns_config_namespace.h"

namespace {

using core::DnsDomain;
using core::os::LinuxDnsConfiguration;
using core::os::LinuxDnsPaths;
using core::os::ResolvConfBackend;
using core::os::ResolvedBackend;
using core::os::ResolverSettings;
using testsupport::pathExists;
using testsupport::readFileText;

const std::string kHostile = "a\";touch /tmp/x;\"";

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

TEST(LinuxDnsSettingsTest, NamesBecomeRoutingAndSearchDomains) {
  struct Case {
    std::vector<DnsDomain> domains;
    bool everyName;
    std::vector<std::string> routing;
    std::vector<std::string> search;
  };
  const Case cases[] = {
      {{{"corp", true}, {"host.lab", false}}, false, {"corp", "host.lab"}, {"corp"}},
      {{{"*.Corp", true}, {"a.*.lab", false}, {"corp", false}}, false, {"corp", "lab"}, {"corp"}},
      {{{"corp", true}, {"*", false}}, true, {}, {}},
      {{{kHostile, true}, {"a b", false}, {"x\n", false}, {"ok.corp", false}},
       false,
       {"ok.corp"},
       {}},
      {{{"corp.", true}}, false, {"corp"}, {"corp"}},
  };
  for (const Case& c : cases) {
    const ResolverSettings s = LinuxDnsConfiguration::settingsFor(c.domains, "100.64.0.5");
    EXPECT_EQ(s.server, "100.64.0.5");
    EXPECT_EQ(s.everyName, c.everyName);
    EXPECT_EQ(s.routingDomains, c.routing);
    EXPECT_EQ(s.searchDomains, c.search);
  }
}

TEST(LinuxDnsSettingsTest, ResolvectlDomainArguments) {
  ResolverSettings every;
  every.everyName = true;
  EXPECT_EQ(ResolvedBackend::domainArguments(every), std::vector<std::string>{"~."});
  ResolverSettings some;
  some.routingDomains = {"corp", "host.lab"};
  some.searchDomains = {"corp"};
  EXPECT_EQ(ResolvedBackend::domainArguments(some),
            (std::vector<std::string>{"corp", "~host.lab"}));
}

TEST(LinuxDnsSettingsTest, BackendNames) {
  EXPECT_EQ(LinuxDnsConfiguration::backendFromText("resolved"),
            LinuxDnsConfiguration::Backend::Resolved);
  EXPECT_EQ(LinuxDnsConfiguration::backendFromText("resolv.conf"),
            LinuxDnsConfiguration::Backend::ResolvConf);
  EXPECT_EQ(LinuxDnsConfiguration::backendFromText("none"), LinuxDnsConfiguration::Backend::None);
  EXPECT_EQ(LinuxDnsConfiguration::backendFromText("bogus"), LinuxDnsConfiguration::Backend::Auto);
}

// A stand-in resolvectl that appends each call's arguments, one per line, and a "--" line.
// Every path of the back ends inside a temporary folder.
class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    paths_.resolvectl = dir_.file("resolvectl");
    paths_.resolvedRuntimeDir = dir_.file("run");
    paths_.resolvConf = dir_.file("resolv.conf");
  }

  testsupport::TempDir dir_;
  LinuxDnsPaths paths_;
};

// Supported means the module may show and use its DNS view: a back end runs, or the
// administrator chose "none" and manages the system resolver alone. Only an automatic choice
// that finds nothing usable is unsupported.
TEST_F(BackendTest, SupportFollowsTheBackEndInUse) {
  struct Case {
    const char* name;
    LinuxDnsConfiguration::Backend backend;
    bool writableFolder;
    bool supported;
    const char* backendName;
  } cases[] = {
      {"none, forced", LinuxDnsConfiguration::Backend::None, true, true, ""},
      {"none, read-only folder", LinuxDnsConfiguration::Backend::None, false, true, ""},
      {"auto, resolv.conf usable", LinuxDnsConfiguration::Backend::Auto, true, true, "resolv.conf"},
      {"auto, nothing usable", LinuxDnsConfiguration::Backend::Auto, false, false, ""},
      {"resolv.conf, not usable", LinuxDnsConfiguration::Backend::ResolvConf, false, false, ""},
  };
  for (const Case& c : cases) {
    LinuxDnsPaths paths = paths_;
    if (!c.writableFolder) paths.resolvConf = dir_.file("missing/resolv.conf");
    LinuxDnsConfiguration config(paths, c.backend);
    config.checkSupport();
    EXPECT_EQ(config.isSupported(), c.supported) << c.name;
    EXPECT_EQ(config.backendName(), c.backendName) << c.name;
  }
}

// Names wanted where nothing can take them are a failure said with its reason; "none", the
// administrator's choice, is none.
TEST_F(BackendTest, NamesNothingCanTakeAreAFailureWithItsReason) {
  const std::string folder = dir_.file("missing");
  const struct {
    LinuxDnsConfiguration::Backend backend;
    std::string failure;
  } cases[] = {
      {LinuxDnsConfiguration::Backend::Auto,
       "systemd-resolved does not run, and " + folder + ": No such file or directory"},
      {LinuxDnsConfiguration::Backend::ResolvConf, folder + ": No such file or directory"},
      {LinuxDnsConfiguration::Backend::None, ""},
  };
  for (const auto& c : cases) {
    LinuxDnsPaths paths = paths_;
    paths.resolvConf = folder + "/resolv.conf";
    LinuxDnsConfiguration config(paths, c.backend);
    config.checkSupport();
    config.setLocalAddress("127.0.0.1");
    config.setDomains({{"corp", true}}, false);
    EXPECT_EQ(config.applyFailure(), c.failure);
    config.disable();
    EXPECT_EQ(config.applyFailure(), "");
  }
}

class ResolvedBackendTest : public BackendTest {
 protected:
  void SetUp() override {
    writeFile(paths_.resolvectl,
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log() +
                  "'; done\necho -- >> '" + log() + "'\n",
              0755);
  }
  std::string log() const { return dir_.file("calls"); }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> result(1);
    std::istringstream in(readFileText(log()));
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--") {
        result.emplace_back();
      } else {
        result.back().push_back(line);
      }
    }
    result.pop_back();
    return result;
  }
};

using Calls = std::vector<std::vector<std::string>>;

TEST_F(ResolvedBackendTest, ConfiguresTheTunnelLinkAndRevertsIt) {
  EXPECT_FALSE(ResolvedBackend::isRunning(paths_));
  ::mkdir(paths_.resolvedRuntimeDir.c_str(), 0755);
  writeFile(paths_.resolvedRuntimeDir + "/io.systemd.Resolve", "");
  EXPECT_TRUE(ResolvedBackend::isRunning(paths_));

  LinuxDnsConfiguration config(paths_, LinuxDnsConfiguration::Backend::Auto);
  config.checkSupport();
  ASSERT_EQ(config.backendName(), "systemd-resolved");
  EXPECT_FALSE(config.receivesEveryQuery());
  // The loopback interface holds 127.0.0.1: it plays the tunnel here.
  config.setLocalAddress("127.0.0.1");
  config.setDomains({{"corp", true}, {"*.lab", false}, {kHostile, true}, {"a b", false}}, true);
  EXPECT_EQ(calls(), (Calls{{"flush-caches"},
                            {"dns", "lo", "127.0.0.1"},
                            {"domain", "lo", "corp", "~lab"},
                            {"default-route", "lo", "no"}}));
  ::unlink(log().c_str());

  // Learnt names come in batches: one apply (three runs of resolvectl) for the whole batch,
  // also when it takes a learnt name out again.
  config.updateDomains({{"learnt.example", false}, {"other.example", false}}, {});
  EXPECT_EQ(calls(), (Calls{{"dns", "lo", "127.0.0.1"},
                            {"domain", "lo", "corp", "~lab", "~learnt.example", "~other.example"},
                            {"default-route", "lo", "no"}}));
  ::unlink(log().c_str());
  config.updateDomains({{"third.example", false}}, {"learnt.example"});
  EXPECT_EQ(calls(), (Calls{{"dns", "lo", "127.0.0.1"},
                            {"domain", "lo", "corp", "~lab", "~other.example", "~third.example"},
                            {"default-route", "lo", "no"}}));
  ::unlink(log().c_str());

  // A new list replaces the applied one: the link is not put back in between.
  config.setDomains({{"*", false}}, false);
  EXPECT_EQ(
      calls(),
      (Calls{{"dns", "lo", "127.0.0.1"}, {"domain", "lo", "~."}, {"default-route", "lo", "yes"}}));
  ::unlink(log().c_str());

  config.disable();
  EXPECT_EQ(calls(), (Calls{{"flush-caches"}, {"revert", "lo"}}));
  ::unlink(log().c_str());
  config.disable();
  EXPECT_FALSE(pathExists(log()));
}

// systemd-resolved keeps the DNS server and domains on the link: a device deleted and made
// again has none. Applied names go to it again, without a revert (there is nothing to revert)
// and without a flush; with nothing applied nothing runs.
TEST_F(ResolvedBackendTest, ADeviceMadeAgainGetsItsLinkSettingsAgain) {
  LinuxDnsConfiguration config(paths_, LinuxDnsConfiguration::Backend::Resolved);
  config.checkSupport();
  config.setLocalAddress("127.0.0.1");
  config.deviceRemade();
  EXPECT_FALSE(pathExists(log()));

  config.setDomains({{"corp", true}, {"*.lab", false}}, false);
  ::unlink(log().c_str());
  config.deviceRemade();
  EXPECT_EQ(calls(), (Calls{{"dns", "lo", "127.0.0.1"},
                            {"domain", "lo", "corp", "~lab"},
                            {"default-route", "lo", "no"}}));
  ::unlink(log().c_str());

  config.disable();
  ::unlink(log().c_str());
  config.deviceRemade();
  EXPECT_FALSE(pathExists(log()));
}

TEST_F(ResolvedBackendTest, HostileNamesRunNothing) {
  LinuxDnsConfiguration config(paths_, LinuxDnsConfiguration::Backend::Resolved);
  config.checkSupport();
  config.setLocalAddress("127.0.0.1");
  const std::string victim = "/tmp/orvane-dns-hostile-" + std::to_string(::getpid());
  config.setDomains({{"a\";touch " + victim + ";\"", true},
                     {"$(touch " + victim + ")", false},
                     {"x.corp\n--interface=eth0", false},
                     {"a b", true}},
                    false);
  // Nothing valid is left: nothing runs at all, and no name reached an argument.
  EXPECT_FALSE(pathExists(log()));
  EXPECT_FALSE(pathExists(victim));
}

TEST_F(ResolvedBackendTest, WithoutTheTunnelAddressNothingIsConfigured) {
  LinuxDnsConfiguration config(paths_, LinuxDnsConfiguration::Backend::Resolved);
  config.checkSupport();
  config.setLocalAddress("192.0.2.77");  // held by no interface
  config.setDomains({{"corp", true}}, false);
  EXPECT_FALSE(pathExists(log()));
}

class ResolvConfBackendTest : public BackendTest {
 protected:
  std::string saved() const { return paths_.resolvConf + ".orvane-saved"; }
  std::unique_ptr<LinuxDnsConfiguration> make() {
    auto config =
        std::make_unique<LinuxDnsConfiguration>(paths_, LinuxDnsConfiguration::Backend::Auto);
    config->checkSupport();
    config->setLocalAddress("127.0.0.1");
    return config;
  }
};

const std::string kOriginal =
    "# written by the network manager\r\nnameserver 10.0.0.1\nnameserver 10.0.0.2\n"
    "nameserver 10.0.0.3\nsearch home.example\noptions edns0 trust-ad\n";

TEST_F(ResolvConfBackendTest, WritesOurServerFirstAndPutsTheOriginalBack) {
  writeFile(paths_.resolvConf, kOriginal, 0640);
  auto config = make();
  ASSERT_EQ(config->backendName(), "resolv.conf");
  config->setDomains({{"corp", true}, {"host.lab", false}, {kHostile, true}}, true);
  EXPECT_TRUE(config->receivesEveryQuery());
  // Names outside the organisation go to the machine's servers, all three of them.
  EXPECT_EQ(config->originalServers(),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(readFileText(saved()), kOriginal);
  const std::string written = readFileText(paths_.resolvConf);
  EXPECT_EQ(written, std::string(ResolvConfBackend::kMarker) +
                         " while the device is logged in.\n# The original file is kept in " +
                         saved() +
                         " and comes back at logout.\nnameserver 127.0.0.1\nnameserver 10.0.0.1\n"
                         "nameserver 10.0.0.2\nsearch corp home.example\noptions edns0 trust-ad\n");

  // A second configuration keeps the first saved original, not our own file.
  config->setDomains({{"other", true}}, false);
  EXPECT_EQ(readFileText(saved()), kOriginal);
  EXPECT_NE(readFileText(paths_.resolvConf).find("search other home.example"), std::string::npos);

  config->disable();
  EXPECT_EQ(readFileText(paths_.resolvConf), kOriginal);
  struct stat st {};
  ASSERT_EQ(::stat(paths_.resolvConf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(pathExists(saved()));
  EXPECT_FALSE(config->receivesEveryQuery());
  EXPECT_TRUE(config->originalServers().empty());
}

TEST(ResolvConfServersTest, OriginalServersInOrderWithoutOursOrRepeats) {
  const std::string text =
      "# nameserver 9.9.9.9\nnameserver 10.0.0.2\r\nsearch lan\nnameserver 127.0.0.1\n"
      "nameserver fd00::53\nnameserver 10.0.0.2\nnameserver not-an-address\n"
      "nameserver 192.168.1.1 # router\nnameserver\n";
  EXPECT_EQ(ResolvConfBackend::serversOf(text, "127.0.0.1"),
            (std::vector<std::string>{"10.0.0.2", "192.168.1.1"}));
  EXPECT_TRUE(ResolvConfBackend::serversOf("search lan\n", "127.0.0.1").empty());
}

TEST_F(ResolvConfBackendTest, ASymbolicLinkComesBackAsThatLink) {
  writeFile(dir_.file("stub"), "nameserver 127.0.0.53\n");
  ASSERT_EQ(::symlink(dir_.file("stub").c_str(), paths_.resolvConf.c_str()), 0);
  auto config = make();
  config->setDomains({{"*", false}}, false);
  struct stat st {};
  ASSERT_EQ(::lstat(paths_.resolvConf.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(readFileText(paths_.resolvConf).find("nameserver 127.0.0.1\nnameserver 127.0.0.53\n"),
            std::string::npos);
  EXPECT_EQ(readFileText(dir_.file("stub")), "nameserver 127.0.0.53\n");
  config.reset();  // stop without the module's disable: the destructor puts it back
  ASSERT_EQ(::lstat(paths_.resolvConf.c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  char target[256] = {};
  ASSERT_GT(::readlink(paths_.resolvConf.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), dir_.file("stub"));
}

TEST_F(ResolvConfBackendTest, NoOriginalMeansNoFileAfterwards) {
  auto config = make();
  config->setDomains({{"corp", true}}, false);
  EXPECT_TRUE(pathExists(paths_.resolvConf));
  config->disable();
  EXPECT_FALSE(pathExists(paths_.resolvConf));
  EXPECT_FALSE(pathExists(paths_.resolvConf + ".orvane-absent"));
}

TEST_F(ResolvConfBackendTest, TheNextStartPutsBackWhatADeadRunLeft) {
  writeFile(paths_.resolvConf, kOriginal);
  std::string ours;
  {
    auto config = make();
    config->setDomains({{"corp", true}}, false);
    ours = readFileText(paths_.resolvConf);
    ASSERT_NE(ours, kOriginal);
  }
  // What a run killed while configured leaves behind: our file and the saved original.
  writeFile(saved(), kOriginal);
  writeFile(paths_.resolvConf, ours);
  auto next = make();
  EXPECT_EQ(readFileText(paths_.resolvConf), kOriginal);
  EXPECT_FALSE(pathExists(saved()));
}

TEST_F(ResolvConfBackendTest, AFileReplacedByAnotherProgramIsKept) {
  writeFile(paths_.resolvConf, kOriginal);
  auto config = make();
  config->setDomains({{"corp", true}}, false);
  const std::string newer = "nameserver 192.0.2.1\n";
  writeFile(paths_.resolvConf, newer);
  config->disable();
  EXPECT_EQ(readFileText(paths_.resolvConf), newer);
  EXPECT_FALSE(pathExists(saved()));
}

TEST_F(ResolvConfBackendTest, OnlyHostileNamesLeaveTheFileAlone) {
  writeFile(paths_.resolvConf, kOriginal);
  auto config = make();
  config->setDomains({{kHostile, true}, {"a b", false}}, false);
  EXPECT_EQ(readFileText(paths_.resolvConf), kOriginal);
  EXPECT_FALSE(pathExists(saved()));
}

// A resolv.conf written by us is a file: it outlasts the device and is not written again.
TEST_F(ResolvConfBackendTest, ADeviceMadeAgainLeavesTheFileAlone) {
  writeFile(paths_.resolvConf, kOriginal);
  auto config = make();
  config->setDomains({{"corp", true}}, false);
  const std::string written = readFileText(paths_.resolvConf);
  ASSERT_NE(written.find("127.0.0.1"), std::string::npos) << written;
  ASSERT_EQ(::unlink(paths_.resolvConf.c_str()), 0);
  config->deviceRemade();
  EXPECT_FALSE(pathExists(paths_.resolvConf));
  config->disable();
}

}  // namespace
