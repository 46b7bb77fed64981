// The proxy keeper against the real gsettings tool, run through runuser as the "desktop
// user" with a private session bus and GLib's keyfile settings back end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "runtime/os/linux_secure_storage.h"
#include "session/os/linux_pac_configuration.h"
#include "session/pac_file.h"
#include "support/child_process.h"
#include "support/runtime/test_modules.h"

namespace {

using core::PacFile;
using core::os::LinuxPacConfiguration;
using core::os::LinuxSecureStorage;
using orvane::test::eventually;
using orvane::test::LogCapture;
using testsupport::ChildProcess;
using testsupport::runCommand;
using testsupport::TempDir;
using Setting = std::pair<std::string, std::string>;  // mode, URL

class PacGsettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/gsettings", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0) {
      GTEST_SKIP() << "gsettings or dbus-daemon missing (libglib2.0-bin, dbus-daemon)";
    }
    // A uid nobody has, so its runtime folder (where the user's bus lives) is ours alone.
    user =
        core::ConsoleUser{"root", uid_t(2000000000u + unsigned(::getpid()) % 1000000u), 0, "/root"};
    runtimeDir = "/run/user/" + std::to_string(user.uid);
    std::filesystem::create_directories(runtimeDir);
    bus = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + runtimeDir + "/bus"});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(runtimeDir + "/bus"); }));
    options.consoleUser = [u = user] { return u; };
    options.environment = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + tmp.file("config")};
    options.certificateFolder = tmp.file("ca");
    options.updateCommand = {"/bin/sh", "-c", "echo run >> " + tmp.file("updates")};
  }
  void TearDown() override {
    bus.reset();
    std::error_code ec;
    if (!runtimeDir.empty()) std::filesystem::remove_all(runtimeDir, ec);
  }

  std::string get(const char* key) {
    const auto r = core::SystemUtils::execAsUser(
        user, {"/usr/bin/gsettings", "get", LinuxPacConfiguration::kSchema, key},
        {options.environment, std::chrono::seconds(10)});
    return LinuxPacConfiguration::parseStringLiteral(r.output).value_or("<unreadable>");
  }
  Setting current() { return {get("mode"), get("autoconfig-url")}; }
  // Changes the setting as the user would, with gsettings itself.
  void set(const std::string& mode, const std::string& url) {
    for (const auto& [key, value] : {Setting("autoconfig-url", url), Setting("mode", mode)}) {
      const auto r = core::SystemUtils::execAsUser(
          user,
          {"/usr/bin/gsettings", "set", LinuxPacConfiguration::kSchema, key,
           LinuxPacConfiguration::stringLiteral(value)},
          {options.environment, std::chrono::seconds(10)});
      ASSERT_EQ(0, r.exitCode) << "gsettings set " << key;
    }
  }
  std::unique_ptr<LinuxSecureStorage> storage() {
    // One store per test: the process keeps a store in memory once it has opened it.
    return std::make_unique<LinuxSecureStorage>(
        storeName(), LinuxSecureStorage::KeySource{state.path() + "/secure.key", "machine-a"});
  }
  std::string storeName() const {
    return std::string("securedProxy_") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
  }
  bool storeEmpty() {
    auto s = storage();
    return !s->contains(PacFile::kUrlKey) && !s->contains(PacFile::kEnableKey);
  }
  std::string certificate() {
    const std::string key = tmp.file("k.pem"), crt = tmp.file("c.pem");
    EXPECT_EQ(0, runCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", crt,
                             "-subj", "/CN=proxy test", "-days", "1"}));
    std::ifstream in(crt);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir tmp;
  orvane::test::TempWorkDir state;
  core::ConsoleUser user;
  std::string runtimeDir;
  std::unique_ptr<ChildProcess> bus;
  LinuxPacConfiguration::Options options;
};

TEST_F(PacGsettingsTest, KeepsTheOrganisationsUrlAndRestoresTheUsersSetting) {
  set("manual", "");
  ASSERT_EQ(Setting("manual", ""), current());
  const std::string cert = certificate();
  const std::string url = "http://proxy.example/it's.pac";  // a quote must survive the round trip
  {
    PacFile keeper(std::make_unique<LinuxPacConfiguration>(options), storage());
    keeper.setConfiguration(url, cert);
    keeper.start();
    EXPECT_EQ("manual", storage()->getString(PacFile::kModeKey, "-"));
    ASSERT_TRUE(eventually([&] { return current() == Setting("auto", url); }))
        << current().first << " " << current().second;
    std::ifstream installed(options.certificateFolder + "/orvane-proxy.crt");
    EXPECT_EQ(cert, std::string(std::istreambuf_iterator<char>(installed), {}));

    set("none", "http://user.example/own.pac");
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return current() == Setting("auto", url); }));
    const auto took = std::chrono::steady_clock::now() - changed;
    // The keeper checks every second; each check runs gsettings as the user, which a loaded
    // machine can slow to seconds, so the bound only tells a few checks from none.
    EXPECT_LT(took, std::chrono::seconds(12)) << "an outside change stood too long";

    keeper.stop();
    EXPECT_EQ(Setting("manual", ""), current());
    EXPECT_FALSE(std::filesystem::exists(options.certificateFolder + "/orvane-proxy.crt"));
    EXPECT_TRUE(storeEmpty());
  }
  std::ifstream updates(tmp.file("updates"));
  std::string line;
  int runs = 0;
  while (std::getline(updates, line)) ++runs;
  EXPECT_EQ(2, runs) << "bundle rebuilt once at install and once at removal";
}

TEST_F(PacGsettingsTest, KilledKeeperIsPutRightAtTheNextStart) {
  set("auto", "http://user.example/own.pac");
  const std::string helper = std::string(ORVANE_BINARY_DIR) + "/bin/pac_keeper";
  ASSERT_EQ(0, ::access(helper.c_str(), X_OK)) << helper;
  {
    ChildProcess keeper({helper, state.path(), std::to_string(user.uid), tmp.file("config"),
                         tmp.file("ca"), "http://org.example/p.pac", storeName()},
                        {{}, tmp.file("keeper.log"), ""});
    ASSERT_TRUE(eventually([&] {
      return current() == Setting("auto", "http://org.example/p.pac");
    })) << keeper.log();
    keeper.signal(SIGKILL);
    keeper.wait(std::chrono::seconds(30));
  }
  EXPECT_FALSE(storeEmpty());
  LogCapture log;
  PacFile next(std::make_unique<LinuxPacConfiguration>(options), storage());
  EXPECT_TRUE(log.contains("proxy configuration didn't restore well"));
  EXPECT_EQ(Setting("auto", "http://user.example/own.pac"), current());
  EXPECT_TRUE(storeEmpty());
}

// The keeper looks every second and each gsettings run costs tens of milliseconds of CPU: an
// unchanged settings file is answered from the last read, while a change by the user and the
// keeper's own write are read at the next look.
TEST_F(PacGsettingsTest, TheSettingsAreReadAgainOnlyAfterTheirFileChanged) {
  const std::string runs = tmp.file("runs");
  std::ofstream(runs).close();
  ASSERT_EQ(0, ::chmod(runs.c_str(), 0666));
  const std::string wrapper = tmp.file("counting-gsettings");
  std::ofstream(wrapper) << "#!/bin/sh\necho \"$1\" >> " << runs
                         << "\nexec /usr/bin/gsettings \"$@\"\n";
  ASSERT_EQ(0, ::chmod(wrapper.c_str(), 0755));
  options.gsettings = wrapper;
  const auto reads = [&] {
    std::ifstream in(runs);
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line == "list-recursively";
    return count;
  };
  const auto urlOf = [](const core::PacConfiguration& c) {
    return c.count("global") ? c.at("global").pacUrl : std::string("<none>");
  };
  set("auto", "http://user.example/a.pac");
  LinuxPacConfiguration backend(options);
  EXPECT_EQ("http://user.example/a.pac", urlOf(backend.readConfiguration()));
  EXPECT_EQ("http://user.example/a.pac", urlOf(backend.readConfiguration()));
  EXPECT_EQ(1, reads()) << "the unchanged file was read again";

  set("auto", "http://user.example/b.pac");
  EXPECT_EQ("http://user.example/b.pac", urlOf(backend.readConfiguration()));
  EXPECT_EQ(2, reads());

  ASSERT_TRUE(backend.applyConfiguration("http://org.example/p.pac", ""));
  const auto kept = backend.readConfiguration();
  EXPECT_EQ("http://org.example/p.pac", urlOf(kept));
  EXPECT_EQ("auto", kept.at("global").mode);
  EXPECT_EQ(3, reads());
}

// The keeper waits on the descriptor instead of looking every second: it turns readable
// when the user writes a setting, also while the settings folder is not made yet, and when
// the console user changes; a fresh watch starts unsignalled, so the keeper's own look never
// wakes it again.
TEST_F(PacGsettingsTest, WatchTellsOfTheUsersWriteAndOfANewConsoleUser) {
  const std::string seats = tmp.file("seats");
  std::filesystem::create_directories(seats);
  std::optional<core::ConsoleUser> atConsole;
  options.consoleUser = [&] { return atConsole; };
  options.seatFolder = seats;
  LinuxPacConfiguration backend(options);
  const auto signalled = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };

  // Nobody at the console: only the seats are watched.
  int fd = backend.watchChanges();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(backend.readConfiguration().empty());
  EXPECT_FALSE(signalled(fd, 0));
  atConsole = user;
  std::ofstream(seats + "/seat0.tmp") << "ACTIVE_UID=" << user.uid << "\n";
  ASSERT_EQ(0, ::rename((seats + "/seat0.tmp").c_str(), (seats + "/seat0").c_str()));
  EXPECT_TRUE(signalled(fd, 10000)) << "a new console user went unnoticed";

  // The user's setting, read once, then watched in folders not made yet.
  ASSERT_FALSE(std::filesystem::exists(tmp.file("config")));
  EXPECT_EQ(-1, backend.watchChanges()) << "watched before the user's setting could be read";
  EXPECT_FALSE(backend.readConfiguration().empty());
  for (const char* url : {"http://user.example/a.pac", "http://user.example/b.pac"}) {
    fd = backend.watchChanges();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(backend.readConfiguration().empty());
    EXPECT_FALSE(signalled(fd, 0)) << "the watch woke without a change";
    set("auto", url);
    EXPECT_TRUE(signalled(fd, 10000)) << "the user's write went unnoticed: " << url;
  }
  EXPECT_EQ("http://user.example/b.pac", backend.readConfiguration().at("global").pacUrl);
}

TEST_F(PacGsettingsTest, WithoutADesktopUserItCannotApplyAndSaysSoOnce) {
  options.consoleUser = [] { return std::optional<core::ConsoleUser>(); };
  LinuxPacConfiguration backend(options);
  LogCapture log;
  EXPECT_TRUE(backend.readConfiguration().empty());
  EXPECT_FALSE(backend.applyConfiguration("http://org.example/p.pac", ""));
  EXPECT_EQ(1u, log.count("proxy settings cannot be applied"));
}

}  // namespace
