// The version updater with the real Server module against the test controller over HTTPS on
// loopback: a good package is checked, renamed into place and announced; a bad one fails
// three times and a newer document starts again; a link that is not HTTPS is never fetched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "api/version_updater_module.h"
#include "controller/server_module.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/ui_actions.h"
#include "runtime/actions/version_updater_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/enums.h"
#include "support/api/api_harness.h"
#include "support/runtime/test_modules.h"
#include "support/test_controller.h"

namespace {

using core::ModuleType;
using core::VersionUpdaterModule;
using orvane::test::RecordingModule;
using orvane::test::Seen;

// Serves both as the body the controller sends and as the input of the SHA-256 the tests put in
// the document, so a digest fits unless a test alters it.
constexpr const char* kPackage = "package bytes of orvane 1.40.0\n";
constexpr const char* kPackagePath = "/pkg/orvane_1.40.0.deb";

// Each test scripts the controller's answers, logs in through the recording Core module, then
// polls until the updater's status, its announcements to UI or its fetches show the outcome. The
// checks run on the kernel's timer, so nothing may be asserted right after logIn() without such a
// wait.
class VersionUpdaterTest : public ::testing::Test {
 protected:
  // The order matters: defaults first, then the overrides on top, and both before a module starts,
  // so that the modules find the test's addresses and short intervals from their first look.
  void SetUp() override {
    Json::Value overrides;
    Json::Value& server = overrides["ServerConnection"];
    server["ServerAddress"] = controller_.baseUrl();
    server["ExtraCaFile"] = controller_.caFile();
    server["RetryCount"] = 1;
    server["RetrySleepInterval"] = 50;
    server["RequestTimeout"] = 5000;
    server["DownloadTimeout"] = 5000;
    Json::Value& updater = overrides["VersionUpdater"];
    updater["VersionInfoUrl"] = controller_.baseUrl() + "/versions/";
    updater["TimerInterval"] = 1;  // one tick of the test kernel: 100 ms
    updater["VersionUpdateInterval"] = 0;
    core::Configuration::getInstance().loadDefaults();
    core::Configuration::getInstance().setOverrides(overrides);
    kernel_.kernel().startModule(
        [](core::CfxHandle* handle) { return std::make_unique<core::ServerModule>(handle); });
    ui_ = kernel_.start(ModuleType::UI);
    kernel_.kernel().startModule(
        [](core::CfxHandle* handle) { return std::make_unique<VersionUpdaterModule>(handle); });
    core_ = kernel_.start(ModuleType::Core);
  }

  // The configuration is one object for the whole process. It is put back only once the kernel is
  // gone, so no running module sees the change and the next test does not inherit this
  // controller's address.
  void TearDown() override {
    kernel_.shutdown();
    kernel_.destroy();
    core::Configuration::getInstance().setOverrides(Json::Value());
  }

  // Scripts the document and the package together. A null forLinux leaves out the LINUX member,
  // but the package can still be fetched, so an unwanted download would show up in the request
  // count instead of failing unnoticed.
  void scriptDocument(const std::string& version, const Json::Value& forLinux,
                      int packageDelayMs = 0) {
    Json::Value document;
    document["version"] = version;
    if (!forLinux.isNull()) document["LINUX"] = forLinux;
    // The entry for the other system is there in every document, so a test without LINUX proves
    // that this one is not taken in its place.
    document["WIN"]["link"] = "https://example.invalid/setup.exe";
    document["WIN"]["sha2"] = std::string(64, '0');
    Json::Value rule;
    rule["method"] = "GET";
    rule["path"] = "/versions/version_update.json";
    rule["json"] = document;
    controller_.script(rule);
    Json::Value package;
    package["method"] = "GET";
    package["path"] = kPackagePath;
    package["body"] = kPackage;
    if (packageDelayMs > 0) package["delayMs"] = packageDelayMs;
    controller_.script(package);
  }

  // The digest goes in unchanged, which lets a test pass a wrong one. The scheme changes only the
  // start of the link; host, port and path stay those of the controller.
  Json::Value linuxMember(const std::string& sha2, const std::string& scheme = "https") {
    Json::Value member;
    member["link"] = scheme + "://127.0.0.1:" + std::to_string(controller_.port()) + kPackagePath;
    member["sha2"] = sha2;
    return member;
  }

  // The question is sent from the recording Core module, so it needs SetUp to have started core_.
  Seen ask(int action, const Json::Value& params = Json::Value()) {
    return testsupport::askModule(*core_, ModuleType::VersionUpdater, action, params);
  }

  // Both messages are sent, enable before login. A failed ASSERT leaves only this helper; the test
  // body goes on.
  void logIn() {
    Json::Value enable;
    enable["enable"] = true;
    ASSERT_TRUE(ask(core::version_updater_action::kEnable, enable).status);
    Json::Value login;
    login["login"] = true;
    ASSERT_TRUE(ask(core::version_updater_action::kLogin, login).status);
  }

  std::string status() {
    return ask(core::version_updater_action::kStatus).data["status"].asString();
  }

  // Each poll is a status request to the updater, so a state that passes quickly can be missed. A
  // test that wants to see one has to make it last.
  bool waitForStatus(const std::string& wanted) {
    return orvane::test::eventually([&] { return status() == wanted; }, std::chrono::seconds(30));
  }

  std::vector<Seen> announcements() {
    return ui_->seenWithAction(core::ui_action::kVersionAvailable);
  }

  // Keeps the order of arrival and any repeats, so the tests can check the number of attempts as
  // well as their kind. Other errors sent to Core are left out by the prefix.
  std::vector<std::string> errorIds() {
    std::vector<std::string> ids;
    for (const auto& s : core_->seenWithAction(core::core_action::kErrorEvent)) {
      const std::string id = s.params["errorId"].asString();
      if (!s.isResponse && id.rfind("version", 0) == 0) ids.push_back(id);
    }
    return ids;
  }

  // Members are destroyed in reverse order: the kernel first, then the controller its modules talk
  // to, and the folder last.
  orvane::test::TempWorkDir dir_;  // the download folder (mode 0700)
  testsupport::TestController controller_;
  orvane::test::KernelHarness kernel_{100};
  RecordingModule* ui_ = nullptr;
  RecordingModule* core_ = nullptr;
};

TEST_F(VersionUpdaterTest, AGoodPackageIsCheckedRenamedIntoPlaceAndAnnounced) {
  const Json::Value before = ask(core::version_updater_action::kVersionAvailable).data;
  EXPECT_EQ(before["versionAvailable"], false);
  EXPECT_EQ(before["version"], "");
  // The path is reported even before there is a file; only versionAvailable tells whether it can
  // be used.
  EXPECT_EQ(before["versionPath"], dir_.path() + "/version.deb");

  scriptDocument("1.40.0", linuxMember(core::CoreUtils::sha256(kPackage)));
  logIn();
  ASSERT_TRUE(
      orvane::test::eventually([&] { return !announcements().empty(); }, std::chrono::seconds(30)));
  const Json::Value announced = announcements().front().params;
  EXPECT_EQ(announced["versionAvailable"], true);
  EXPECT_EQ(announced["version"], "1.40.0");
  const std::string path = dir_.path() + "/version.deb";
  EXPECT_EQ(announced["versionPath"], path);
  // Announced only with the checked file in place, and nothing else left beside it.
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, kPackage);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/.version.deb.partial"));
  EXPECT_EQ(status(), "new version available");
  const Json::Value after = ask(core::version_updater_action::kVersionAvailable).data;
  EXPECT_EQ(after["versionAvailable"], true);
  EXPECT_EQ(after["version"], "1.40.0");
  // Later checks fetch the document but download nothing more.
  const std::size_t downloads = controller_.requestsTo(kPackagePath).size();
  EXPECT_EQ(downloads, 1u);
  const std::size_t documents = controller_.requestsTo("/versions/").size();
  // Waits for two more fetches, for example from 3 to 5. The first may have been under way when
  // the count was taken; the second shows that a later check has run its course.
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return controller_.requestsTo("/versions/").size() > documents + 1; },
      std::chrono::seconds(30)));
  EXPECT_EQ(controller_.requestsTo(kPackagePath).size(), 1u);
  EXPECT_EQ(announcements().size(), 1u);
}

TEST_F(VersionUpdaterTest, ABadDigestFailsThreeTimesAndANewerDocumentStartsAgain) {
  // Only the letter case differs: still a mismatch.
  std::string upper = core::CoreUtils::sha256(kPackage);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  scriptDocument("1.40.0", linuxMember(upper));
  logIn();
  ASSERT_TRUE(waitForStatus("failed to download version"));
  EXPECT_EQ(controller_.requestsTo(kPackagePath).size(), 3u);
  // The number at the end of each id is the attempt, so this checks the order as well as the
  // count.
  EXPECT_EQ(errorIds(),
            (std::vector<std::string>{"version validation failed1", "version validation failed2",
                                      "version validation failed3"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/version.deb"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/.version.deb.partial"));
  EXPECT_TRUE(announcements().empty());
  EXPECT_EQ(ask(core::version_updater_action::kVersionAvailable).data["versionAvailable"], false);

  controller_.reset();
  // The same bytes, now with the right digest and a higher version. No new login is sent: the
  // periodic check has to find the document by itself and leave the failed state.
  scriptDocument("1.40.1", linuxMember(core::CoreUtils::sha256(kPackage)));
  ASSERT_TRUE(
      orvane::test::eventually([&] { return !announcements().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(announcements().front().params["version"], "1.40.1");
  EXPECT_EQ(status(), "new version available");
}

TEST_F(VersionUpdaterTest, ALinkThatIsNotHttpsIsNeverFetched) {
  // Digest, port and path are all right, so the scheme alone can be the cause of the failure.
  scriptDocument("1.40.0", linuxMember(core::CoreUtils::sha256(kPackage), "http"));
  logIn();
  ASSERT_TRUE(waitForStatus("failed to download version"));
  EXPECT_TRUE(controller_.requestsTo(kPackagePath).empty());
  EXPECT_EQ(errorIds().size(), 3u);
  EXPECT_TRUE(announcements().empty());
}

TEST_F(VersionUpdaterTest, OlderVersionsStartNothingAndAMissingPackageIsAnnouncedAtOnce) {
  // The build's own version must be at least 1.34.7 and below 1.34.10 for this test. The pair also
  // shows that the parts are compared as numbers: as text, 1.34.10 would sort before 1.34.7.
  scriptDocument("1.34.7", linuxMember(core::CoreUtils::sha256(kPackage)));
  EXPECT_EQ(status(), "version not checked yet");
  logIn();
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return controller_.requestsTo("/versions/").size() >= 3; }, std::chrono::seconds(30)));
  EXPECT_TRUE(controller_.requestsTo(kPackagePath).empty());
  // Up to date, and since when it is known.
  const std::string upToDate = status();
  // Only the fixed start and end are compared, since the time between them differs with each run.
  EXPECT_EQ(upToDate.rfind("version up to date (checked 20", 0), 0u) << upToDate;
  EXPECT_EQ(upToDate.substr(upToDate.size() - 5), " UTC)") << upToDate;

  controller_.reset();
  scriptDocument("1.34.10", Json::Value());  // newer, but nothing for this system
  ASSERT_TRUE(
      orvane::test::eventually([&] { return !announcements().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(announcements().front().params["version"], "1.34.10");
  EXPECT_TRUE(controller_.requestsTo(kPackagePath).empty());
}

TEST_F(VersionUpdaterTest, ADownloadWhileLoggedOutIsAnnouncedAtTheNextLogin) {
  // The delay of 1500 ms, about fifteen ticks, keeps the download going long enough for the poll
  // to see it and for the logout to arrive before it ends.
  scriptDocument("1.40.0", linuxMember(core::CoreUtils::sha256(kPackage)), 1500);
  logIn();
  ASSERT_TRUE(waitForStatus("downloading version"));
  Json::Value logout;
  logout["login"] = false;
  ASSERT_TRUE(ask(core::version_updater_action::kLogin, logout).status);
  // The logout does not stop the download; it only holds back the announcement.
  ASSERT_TRUE(waitForStatus("new version available"));
  EXPECT_TRUE(announcements().empty());
  Json::Value login;
  login["login"] = true;
  ASSERT_TRUE(ask(core::version_updater_action::kLogin, login).status);
  ASSERT_TRUE(
      orvane::test::eventually([&] { return !announcements().empty(); }, std::chrono::seconds(30)));
  // The login announces the file already in place: one announcement, and no second download.
  EXPECT_EQ(announcements().size(), 1u);
  EXPECT_EQ(controller_.requestsTo(kPackagePath).size(), 1u);
}

}  // namespace
