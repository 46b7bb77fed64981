/*
 * Runs a PacFile keeper against a file-backed proxy setting and an encrypted store, and checks
 * that the user's own setting survives. In the usual path a test writes the user's setting through
 * the back end, gives the keeper a wanted URL and calls start, which saves the user's setting in
 * the store. A check thread then puts the wanted URL in place until stop writes the saved setting
 * back and empties the store. Construction already acts on a setting left in the store, so such
 * leftovers must be prepared before keeper() is called. The last tests feed configuration answers
 * and push messages to a keeper that was not started, and look at the id, the wanted URL and the
 * outcome.
 */
#include "session/pac_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "controller/push_message.h"
#include "runtime/os/linux_secure_storage.h"
#include "support/runtime/test_modules.h"
#include "support/session/pac_file_backend.h"

namespace {

using core::PacFile;
using core::os::LinuxSecureStorage;
using orvane::test::eventually;
using orvane::test::LogCapture;
using orvane::test::PacFileBackend;
using orvane::test::TempWorkDir;
using Setting = std::pair<std::string, std::string>;

// The keeper's check interval in these tests. It is short because several tests sleep for a
// multiple of it to give the check thread time for some looks.
constexpr auto kInterval = std::chrono::milliseconds(40);

class PacFileTest : public ::testing::Test {
 protected:
  // The store is named after the running test, so that a setting left by one test is not taken for
  // a leftover by the keeper of another.
  std::string storeName() const {
    return std::string("securedProxy_") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
  }
  // Builds a new object on the same store name and key file at each call, so a test can read what
  // the keeper stored. The machine text is part of the key source: what was written under another
  // one cannot be decrypted under "machine-a".
  std::unique_ptr<LinuxSecureStorage> storage(const std::string& machine = "machine-a") {
    return std::make_unique<LinuxSecureStorage>(
        storeName(), LinuxSecureStorage::KeySource{dir.path() + "/secure.key", machine});
  }
  // Takes the raw pointer before the move, because afterwards b is empty. The PacFile constructor
  // may already restore a leftover setting, so the store and proxy.txt must be ready before this
  // call.
  std::unique_ptr<PacFile> keeper() {
    auto b = std::make_unique<PacFileBackend>(dir.path() + "/proxy.txt");
    backend = b.get();
    return std::make_unique<PacFile>(std::move(b), storage(), kInterval);
  }
  // Opens the store anew and wants all three keys gone, since a single one left behind could pass
  // for a saved setting at the next start.
  bool storeEmpty() {
    auto s = storage();
    return !s->contains(PacFile::kUrlKey) && !s->contains(PacFile::kEnableKey) &&
           !s->contains(PacFile::kModeKey);
  }
  // Polls, because the check thread applies settings at its own time. The failure text reads the
  // back end again, so it may show a newer value than the last one compared.
  void waitFor(const Setting& want) {
    EXPECT_TRUE(eventually([&] { return backend->read() == want; }))
        << "wanted " << want.first << " " << want.second << ", got " << backend->read().first << " "
        << backend->read().second;
  }

  TempWorkDir dir;
  // Null until keeper() has run, and valid only while the keeper it returned is alive.
  PacFileBackend* backend = nullptr;  // owned by the keeper
};

TEST_F(PacFileTest, KeepsTheWantedUrlAndPutsTheUsersSettingBack) {
  auto pac = keeper();
  // The user's setting has to be there before start, which is the moment it is saved.
  backend->write("manual", "http://user.example/old.pac");
  pac->setConfiguration(" http://org.example/ proxy.pac\n", "CERT");
  pac->start();

  // Read without polling: start has saved the setting by the time it returns. The defaults "-" and
  // true differ from the expected values, so a missing key fails the test.
  auto s = storage();
  EXPECT_EQ("http://user.example/old.pac", s->getString(PacFile::kUrlKey, "-"));
  // The flag follows the mode, not the URL: the user had a URL but mode "manual", so PAC counts as
  // switched off.
  EXPECT_FALSE(s->getBool(PacFile::kEnableKey, true));
  EXPECT_EQ("manual", s->getString(PacFile::kModeKey, "-"));

  waitFor({"auto", "http://org.example/proxy.pac"});
  EXPECT_EQ(std::vector<std::string>{"CERT"}, backend->certificates());

  // Somebody switches it off: put back, with the certificate again.
  backend->write("none", "http://org.example/proxy.pac");
  waitFor({"auto", "http://org.example/proxy.pac"});
  backend->write("auto", "http://elsewhere.example/x.pac");
  waitFor({"auto", "http://org.example/proxy.pac"});
  // Three applications, each with the certificate: the first one, the one after the switch to
  // "none" and the one after the foreign URL.
  EXPECT_EQ(3u, backend->certificates().size());

  pac->stop();
  EXPECT_FALSE(pac->running());
  // stop writes the setting back before it returns, so no polling is needed here.
  EXPECT_EQ(Setting("manual", "http://user.example/old.pac"), backend->read());
  EXPECT_TRUE(storeEmpty());
}

TEST_F(PacFileTest, ValueDifferingOnlyByWhiteSpaceIsLeftAlone) {
  auto pac = keeper();
  // The leading space and the trailing tab are ignored in the comparison. Otherwise the keeper
  // would see a difference and write the setting.
  backend->write("auto", " http://org.example/p.pac\t");
  pac->setConfiguration("http://org.example/p.pac", "");
  pac->start();
  // That nothing happens cannot be polled for, so the test gives the thread five intervals in
  // which it could have written.
  std::this_thread::sleep_for(kInterval * 5);
  EXPECT_EQ(0, backend->applyCount());
  pac->stop();
}

TEST_F(PacFileTest, EmptyWantedUrlClearsTheUsersPacUntilStop) {
  auto pac = keeper();
  backend->write("auto", "http://user.example/u.pac");
  // No setConfiguration came before, so the wanted URL is still empty. The keeper turns that into
  // mode "none" without a URL, not into leaving the user's PAC alone.
  pac->start();
  waitFor({"none", ""});
  pac->stop();
  EXPECT_EQ(Setting("auto", "http://user.example/u.pac"), backend->read());
  EXPECT_TRUE(storeEmpty());
}

TEST_F(PacFileTest, SecondStartKeepsTheFirstSavedSetting) {
  auto pac = keeper();
  backend->write("auto", "http://user.example/u.pac");
  pac->setConfiguration("http://org.example/p.pac", "");
  pac->start();
  waitFor({"auto", "http://org.example/p.pac"});
  // By now the system holds the organisation's URL. Saving again would overwrite the user's
  // setting with it, and stop would restore the wrong one.
  pac->start();
  EXPECT_EQ("http://user.example/u.pac", storage()->getString(PacFile::kUrlKey, "-"));
  pac->stop();
  EXPECT_EQ(Setting("auto", "http://user.example/u.pac"), backend->read());
}

TEST_F(PacFileTest, UrlChangedWhileKeepingIsAppliedByTheCheckThread) {
  auto pac = keeper();
  pac->setConfiguration("http://org.example/a.pac", "");
  pac->start();
  waitFor({"auto", "http://org.example/a.pac"});
  pac->setConfiguration("http://org.example/b.pac", "");
  waitFor({"auto", "http://org.example/b.pac"});
  pac->stop();
  // The test wrote no setting of the user, so what was saved, and comes back, is mode "none" with
  // an empty URL.
  EXPECT_EQ(Setting("none", ""), backend->read());
}

// A back end that reports changes is not looked at on a timer: the keeper waits for its
// descriptor, for a new wanted setting or for stop, and acts on each at once.
TEST_F(PacFileTest, WatchedSettingIsLookedAtOnlyWhenSomethingChanged) {
  auto pac = keeper();
  backend->setWatched(true);
  backend->write("manual", "http://user.example/old.pac");
  pac->setConfiguration("http://org.example/a.pac", "");
  pac->start();
  waitFor({"auto", "http://org.example/a.pac"});
  // Its own write is seen once more; after that the looks stop (a keeper that looked every
  // interval would look about ten times in this wait).
  ASSERT_TRUE(eventually([&] {
    // The looks count as settled once the read count stays the same over three intervals.
    const int before = backend->readCount();
    std::this_thread::sleep_for(kInterval * 3);
    return backend->readCount() == before;
  }));
  const int settled = backend->readCount();
  std::this_thread::sleep_for(kInterval * 10);
  EXPECT_EQ(settled, backend->readCount()) << "the keeper looked without a change";

  backend->write("none", "");
  waitFor({"auto", "http://org.example/a.pac"});
  pac->setConfiguration("http://org.example/b.pac", "");
  waitFor({"auto", "http://org.example/b.pac"});

  // stop ends the wait at once (the watched wait alone lasts minutes).
  const auto begun = std::chrono::steady_clock::now();
  pac->stop();
  // A quarter of the long wait leaves room for a slow machine, yet fails if stop sat the wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, PacFile::kWatchedLookInterval / 4);
  EXPECT_EQ(Setting("manual", "http://user.example/old.pac"), backend->read());
  EXPECT_TRUE(storeEmpty());
}

// A keeper killed while keeping leaves the saved setting in the store.
struct LeftOver {
  std::string url;
  bool enabled;
  // Empty means that the mode key is not written at all.
  std::string mode;
  // What the back end must hold once the keeper is constructed.
  Setting restored;
};

class PacFileLeftOverTest : public PacFileTest, public ::testing::WithParamInterface<LeftOver> {};

TEST_P(PacFileLeftOverTest, IsPutBackAtConstruction) {
  const LeftOver& c = GetParam();
  {
    // The block ends the life of this storage object before the keeper opens the same store.
    auto s = storage();
    s->setString(PacFile::kUrlKey, c.url);
    s->setBool(PacFile::kEnableKey, c.enabled);
    if (!c.mode.empty()) s->setString(PacFile::kModeKey, c.mode);
  }
  // Writes to the file the keeper's back end will use, as if the organisation's URL had stayed
  // behind when the last keeper died.
  PacFileBackend pre(dir.path() + "/proxy.txt");
  pre.write("auto", "http://org.example/p.pac");
  LogCapture log;
  // The constructor alone restores the setting and empties the store; start is not called. The log
  // capture has to exist before it.
  auto pac = keeper();
  EXPECT_TRUE(log.contains("proxy configuration didn't restore well"));
  EXPECT_EQ(c.restored, backend->read());
  EXPECT_TRUE(storeEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacFileLeftOverTest,
    ::testing::Values(
        LeftOver{"http://user.example/u.pac", true, "auto", {"auto", "http://user.example/u.pac"}},
        // The user had no PAC at all: still put back.
        LeftOver{"", false, "none", {"none", ""}}, LeftOver{"", false, "manual", {"manual", ""}},
        // Only the two keys of an older store: the flag decides the mode.
        LeftOver{"http://user.example/u.pac", true, "", {"auto", "http://user.example/u.pac"}}));

TEST_F(PacFileTest, StoreThatCannotBeDecryptedIsDroppedAndCoreStillStarts) {
  {
    // Written under another machine text than the one keeper() uses, so the key does not fit.
    auto foreign = storage("machine-b");
    foreign->setString(PacFile::kUrlKey, "http://user.example/u.pac");
    foreign->setBool(PacFile::kEnableKey, true);
  }
  LogCapture log;
  std::unique_ptr<PacFile> pac;
  ASSERT_NO_THROW(pac = keeper());
  EXPECT_TRUE(log.contains("cannot be read, dropped"));
  // With the saved values unreadable there is nothing to put back. The system setting stays
  // untouched and the store is emptied, so the next start finds no leftover.
  EXPECT_EQ(0, backend->restoreCount());
  EXPECT_TRUE(storeEmpty());
}

TEST_F(PacFileTest, SettingThatCannotBePutBackIsKeptForTheNextStart) {
  auto pac = keeper();
  backend->write("manual", "");
  pac->setConfiguration("http://org.example/p.pac", "");
  pac->start();
  waitFor({"auto", "http://org.example/p.pac"});
  backend->setAvailable(false);  // the desktop user has gone
  pac->stop();
  // stop could not write, so the store holds the only copy of the user's setting and must not be
  // emptied.
  EXPECT_FALSE(storeEmpty());
  backend->setAvailable(true);
  pac->start();  // must not take the organisation's URL for the user's own
  // Still "manual" from the first start; "auto" here would mean that the organisation's setting
  // had been saved over it.
  EXPECT_EQ("manual", storage()->getString(PacFile::kModeKey, "-"));
  pac->stop();
  EXPECT_EQ(Setting("manual", ""), backend->read());
  EXPECT_TRUE(storeEmpty());
}

TEST_F(PacFileTest, UserWhoLogsInAfterTheStartGetsTheirSettingBack) {
  auto pac = keeper();
  // Without a reachable user there is nothing to save at start, so the saving has to happen later,
  // in the check thread.
  backend->setAvailable(false);
  pac->setConfiguration("http://org.example/p.pac", "");
  pac->start();
  std::this_thread::sleep_for(kInterval * 2);
  // Written before the user becomes available, so the thread cannot catch the moment between and
  // save a setting that is not the user's.
  backend->write("auto", "http://user.example/u.pac");
  backend->setAvailable(true);
  waitFor({"auto", "http://org.example/p.pac"});
  pac->stop();
  EXPECT_EQ(Setting("auto", "http://user.example/u.pac"), backend->read());
}

TEST_F(PacFileTest, ConfigurationAnswerSetsIdUrlAndCertificate) {
  auto pac = keeper();
  Json::Value data;
  data["proxy"]["proxyId"] = 42;
  data["proxy"]["pacUrl"] = "http://org.example/ p.pac";
  data["proxy"]["cert"] = "CERT";
  // A failed answer changes nothing, even with usable data beside it.
  EXPECT_FALSE(pac->handleConfigurationAnswer(false, data));
  EXPECT_EQ("", pac->proxyId());
  EXPECT_TRUE(pac->handleConfigurationAnswer(true, data));
  // The id came as the number 42 and is kept as text, so it can be compared with the text ids of
  // push messages.
  EXPECT_EQ("42", pac->proxyId());
  EXPECT_EQ("http://org.example/p.pac", pac->wantedUrl());
  // A successful answer without a proxy object means that no proxy is configured: id and URL are
  // both cleared.
  EXPECT_TRUE(pac->handleConfigurationAnswer(true, Json::Value("not an object")));
  EXPECT_EQ("", pac->proxyId());
  EXPECT_EQ("", pac->wantedUrl());
}

struct PushCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* text;
  PacFile::PushOutcome outcome;
  const char* wantedUrl;  // after the message
};

class PacFilePushTest : public PacFileTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(PacFilePushTest, ActsOnlyOnItsOwnProxyMessages) {
  auto pac = keeper();
  Json::Value data;
  // Each case starts with id "p1" and 1.pac, so a wanted URL of 1.pac afterwards means that the
  // message left it alone.
  data["proxy"]["proxyId"] = "p1";
  data["proxy"]["pacUrl"] = "http://org.example/1.pac";
  pac->handleConfigurationAnswer(true, data);
  EXPECT_EQ(GetParam().outcome, pac->handlePush(PushMessage(GetParam().text)));
  EXPECT_EQ(GetParam().wantedUrl, pac->wantedUrl());
}

using O = PacFile::PushOutcome;
// An update is applied for "users" with the id held, and ignored for another id or for "orgs". An
// invalidation with the matching id works for "orgs" too, and the one for all proxies needs no id.
// Both ask for a new configuration and leave the old URL in place meanwhile.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacFilePushTest,
    ::testing::Values(
        PushCase{
            "UpdateMatching",
            R"({"contextType":"users","messageType":"ProxyUpdateMsg","proxy":{"proxyId":"p1","pacUrl":"http://org.example/2.pac"}})",
            O::Applied, "http://org.example/2.pac"},
        PushCase{
            "UpdateOtherId",
            R"({"contextType":"users","messageType":"ProxyUpdateMsg","proxy":{"proxyId":"p2","pacUrl":"http://org.example/2.pac"}})",
            O::Ignored, "http://org.example/1.pac"},
        PushCase{
            "UpdateForOrgs",
            R"({"contextType":"orgs","messageType":"ProxyUpdateMsg","proxy":{"proxyId":"p1","pacUrl":"http://org.example/2.pac"}})",
            O::Ignored, "http://org.example/1.pac"},
        PushCase{"InvalidateMatching",
                 R"({"contextType":"orgs","messageType":"ProxyInvalidateMsg","proxyId":"p1"})",
                 O::RequestConfiguration, "http://org.example/1.pac"},
        PushCase{"InvalidateOther",
                 R"({"contextType":"users","messageType":"ProxyInvalidateMsg","proxyId":"p9"})",
                 O::Ignored, "http://org.example/1.pac"},
        PushCase{"AllInvalidate",
                 R"({"contextType":"users","messageType":"AllProxyInvalidateMsg"})",
                 O::RequestConfiguration, "http://org.example/1.pac"},
        PushCase{"OtherKind", R"({"contextType":"devices","messageType":"AllProxyInvalidateMsg"})",
                 O::Ignored, "http://org.example/1.pac"},
        PushCase{"OtherMessage", R"({"contextType":"users","messageType":"FileUploadMsg"})",
                 O::Ignored, "http://org.example/1.pac"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PacFileTest, InvalidateWithoutIdMatchesBeforeAnyAnswer) {
  // No answer has set an id and the message carries none. The two count as equal, so the
  // configuration is requested.
  auto pac = keeper();
  EXPECT_EQ(
      O::RequestConfiguration,
      pac->handlePush(PushMessage(R"({"contextType":"orgs","messageType":"ProxyInvalidateMsg"})")));
}

}  // namespace
