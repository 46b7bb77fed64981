/*
 * Checks how a Configuration stacks its layers: the built-in defaults, then the saved file read at
 * construction or the controller's update that takes its place, then the overrides. Changes are
 * read back through snapshot() or value(), and a second Configuration on the same folder plays the
 * next start. The restart tests merge a change over the parsed defaults, compare the start-only
 * settings before and after, and drive the loop guard through its record on disk. Both the saved
 * configuration and that record are files, so a test makes its TempWorkDir before anything that
 * may read or write them.
 */
#include "runtime/configuration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/configuration_restart.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "support/runtime/test_modules.h"

namespace {

using core::Configuration;
using core::CoreUtils;
using orvane::test::TempWorkDir;

// A text that does not parse fails the calling test with the parser's message, but the test goes
// on with whatever value came out, since EXPECT does not stop it.
Json::Value parse(const std::string& text) {
  Json::Value v;
  std::string error;
  EXPECT_TRUE(CoreUtils::parseJson(text, v, error)) << error;
  return v;
}

TEST(Configuration, DefaultsHoldEveryKeyAndTheVersion) {
  TempWorkDir dir;
  Configuration configuration;
  // The copy is const, so looking up a missing section or key gives null and adds nothing. The
  // count of sections further down depends on that.
  const Json::Value c = (*configuration.snapshot());
  struct Case {
    const char* section;
    const char* key;
    // Json::Value compares type as well as value: a default written as 60.0 would not equal the 60
    // here, so the table fixes the number's kind too.
    Json::Value value;
  } cases[] = {
      {"Logger", "LogLevel", "ERROR"},
      {"Logger", "Device", "Both"},
      {"Logger", "Directory", "./logs/"},
      {"Logger", "CtrlLogFileName", "orvane.log"},
      {"Logger", "MaxFileSize", 1000000},
      {"Logger", "MaxArchives", 5},
      {"Logger", "MaxMemLines", 200},
      {"Logger", "FlushInterval", 10},
      {"Logger", "ConsoleLevel", ""},
      {"Logger", "AutomaticLogsUpload", true},
      {"Logger", "MaxErrorEventLen", 100000},
      {"LinkManager", "TimerInterval", 60},
      {"LinkManager", "LinkSetupTimeout", 120},
      {"LinkManager", "LinkBlockTimeout", 30},
      {"LinkManager", "LinkStatusRetry", 2},
      {"LinkManager", "KeepConnectDelay", 5},
      {"LinkManager", "LinkIdleTimeout", 2},
      {"LinkManager", "LinkLRUConnectionsCacheSize", 10},
      {"LinkManager", "TurnSpeedTestTimerInterval", 3600},
      {"LinkManager", "TurnSpeedServerAmount", 4},
      {"LinkManager", "NoIpv6", false},
      {"ServerConnection", "ApiVersion", "v1.2"},
      {"ServerConnection", "RetryCount", 4},
      {"ServerConnection", "RetrySleepInterval", 3000},
      {"ServerConnection", "RetryMaxSleep", 30000},
      {"ServerConnection", "RequestTimeout", 30000},
      {"ServerConnection", "DownloadTimeout", 300000},
      {"ServerConnection", "DnsServers", "1.1.1.1,8.8.8.8"},
      {"ServerConnection", "MaxPushSize", 1800},
      {"ServerConnection", "MaxStoredPendingCBT", 30},
      {"ServerConnection", "NumWorkerThreads", 2},
      {"UI", "Port", 5802},
      {"UI", "auth", ""},
      {"UI", "TimeoutSeconds", 3600},
      {"PushNotification", "BrokerAddress", ""},
      {"Core", "TimerInterval", 300},
      {"Core", "MetadataTimerInterval", 86400},
      {"Core", "SecuredLoginKeyInterval", 7},
      {"Core", "AllowAutoLogin", true},
      {"Core", "RelayLocationCacheSize", 50},
      {"Core", "RelayLocationAgedData", 86400000},
      {"Core", "Version", "1.34.7"},
      {"Tap", "LinkConcurrentAIO", 3},
      {"Tap", "TestNumMessagesThroughput", 20},
      {"Tap", "TestNumMessagesLatency", 20},
      {"Tap", "TestMessageSizeThroughput", 1000},
      {"Tap", "TestMessageSizeLatency", 100},
      {"Tap", "TestIntervalMilli", 60000},
      {"Tap", "TestWaitTime", 10000},
      {"Tap", "TestMaxWeight", 2},
      {"Tap", "TestThroughputWeight", 0.3},
      {"Tap", "TestLatencyWeight", 0.7},
      {"Tap", "TestP2PTieBreak", 0.98},
      {"Tap", "TurnTestExpirationMilli", 90000},
      {"Tap", "TurnTestConnectionExpirationMilli", 15000},
      {"Tap", "MaxInterfaceValidations", 10},
      {"Tap", "LinkMaxConnectingTime", 30000},
      {"Dns", "OrvaneDnsResolveIp", "8.8.8.8"},
      {"Dns", "HostnameTTL", 600},
      {"Dns", "DnsServerAddress", "100.100.100.101"},
      {"Dns", "DnsEnable", true},
      {"Dns", "DnsBlockedLinksTimer", 120},
      {"ConnectionHistory", "MaxHistoryDbEvents", 500},
      {"VersionUpdater", "TimerInterval", 300},
      {"VersionUpdater", "VersionUpdateInterval", 3600},
      {"VersionUpdater", "VersionPath", "version"},
      {"VersionUpdater", "MaxDownloadRetries", 3},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.value, c[k.section][k.key]) << k.section << "." << k.key;
  }
  // Objects and lists are compared whole, so an added, missing or reordered list entry, or an
  // extra member, fails here.
  EXPECT_EQ(parse("{\"Login\":3,\"Devices\":10}"), c["UI"]["RateLimit"]);
  EXPECT_EQ(parse("[500,520,504]"), c["ServerConnection"]["RetryStatusCodes"]);
  EXPECT_EQ(parse("[200,715,704,230,905,512,123]"), c["General"]["PriorityCbtActions"]);
  EXPECT_EQ(parse("{\"ThroughputBufferSize\":1000,\"ThroughputLoopCount\":100,"
                  "\"ThroughputIgnoreCount\":10,\"LatencyBufferSize\":100,"
                  "\"LatencyLoopCount\":100,\"LatencyIgnoreCount\":10,\"MaxErrors\":10,"
                  "\"ThroughputWeight\":0.5}"),
            c["LinkManager"]["TurnTestParams"]);
  // Of these two lists only the length is fixed; their entries may change without touching this
  // test.
  EXPECT_EQ(2u, c["LinkManager"]["Stun"].size());
  EXPECT_EQ(2u, c["Dns"]["OrvaneDnsAllowlist"].size());
  for (const char* url : {"ServerAddress", "ServerEventAddress", "HttpsDnsServer"}) {
    EXPECT_EQ(0u, c["ServerConnection"][url].asString().rfind("https://", 0)) << url;
  }
  EXPECT_NE(std::string::npos,
            c["ServerConnection"]["HttpsDnsServer"].asString().find("/dns-query"));
  EXPECT_EQ('/', c["VersionUpdater"]["VersionInfoUrl"].asString().back());
  const char* sections[] = {"Logger",
                            "LinkManager",
                            "ServerConnection",
                            "UI",
                            "PushNotification",
                            "Core",
                            "Tap",
                            "Dns",
                            "ConnectionHistory",
                            "VersionUpdater",
                            "General"};
  // The count and the loop work together: an extra section breaks the count of 11, and a missing
  // or misspelt one reads as null and fails isObject().
  EXPECT_EQ(std::size(sections), c.size());
  for (const char* s : sections) EXPECT_TRUE(c[s].isObject()) << s;
  // The folder is new, so the file could only have come from the constructor above; good() is
  // false when it cannot be opened.
  EXPECT_FALSE(std::ifstream(Configuration::kFileName).good()) << "starting never saves";
}

// Settings read only when their module starts are named when the controller changes them;
// every other change (the STUN list, the resolver back end, a request time-out) is not.
TEST(Configuration, OnlyChangedStartOnlySettingsAreNamed) {
  const Json::Value defaults = parse(core::defaultConfigurationText());
  const struct {
    const char* change;  // merged over the defaults
    // Compared as a vector, so the order counts. It is not that of the JSON keys: a parsed object
    // keeps Dns before LinkManager, yet the LinkManager setting is expected first.
    std::vector<std::string> named;
  } cases[] = {
      {R"({})", {}},
      {R"({"LinkManager": {"Stun": [], "TimerInterval": 60}, "Dns": {"ResolverBackend": "none"}})",
       {}},
      {R"({"ServerConnection": {"RequestTimeout": 5000, "RetryCount": 2}})",
       {"ServerConnection.RetryCount (controller connection)"}},
      {R"({"LinkManager": {"LinkLRUConnectionsCacheSize": 30}, "Dns": {"DnsPort": 5353}})",
       {"LinkManager.LinkLRUConnectionsCacheSize (link manager)", "Dns.DnsPort (DNS resolver)"}},
      // Timer periods, which their modules take on when they change.
      {R"({"Core": {"TimerInterval": 30}, "VersionUpdater": {"TimerInterval": 30},
           "LinkManager": {"TimerInterval": 30},
           "Dns": {"DnsBlockedLinksTimer": 10}})",
       {}},
      {R"({"ConnectionHistory": null})",
       {"ConnectionHistory.MaxHistoryDbEvents (connection history)",
        "ConnectionHistory.MaxHistoryDbBytes (connection history)"}},
  };
  for (const auto& c : cases) {
    // The merge gives a new value and leaves the defaults as they are, so the cases do not build
    // on each other. A key set to its default is no change: LinkManager.TimerInterval 60 equals
    // the built-in 60. The null section in the last case counts as a change of both its start-only
    // settings.
    const Json::Value after = CoreUtils::mergeJson(defaults, parse(c.change));
    EXPECT_EQ(core::changedStartOnlySettings(defaults, after), c.named) << c.change;
  }
}

// The digest stands for what a restart brings into force: the start-only values alone.
TEST(SettingsRestart, DigestFollowsTheStartOnlyValuesOnly) {
  const Json::Value defaults = parse(core::defaultConfigurationText());
  const std::string base = core::SettingsRestart::digest(defaults);
  // Takes the digest of the defaults with one change merged over them, which is how a controller's
  // configuration would differ from the built-in one.
  const auto with = [&](const char* change) {
    return core::SettingsRestart::digest(CoreUtils::mergeJson(defaults, parse(change)));
  };
  EXPECT_EQ(with(R"({"LinkManager": {"Stun": []}, "Core": {"TimerInterval": 5}})"), base);
  EXPECT_NE(with(R"({"UI": {"IdleTimeoutSeconds": 60}})"), base);
  // Two different start-only changes must also differ from each other, not just from the defaults;
  // otherwise the loop guard would take a new change for a repeat of the last.
  EXPECT_NE(with(R"({"UI": {"IdleTimeoutSeconds": 60}})"), with(R"({"Dns": {"DnsPort": 5353}})"));
}

// The loop guard: a second restart for the same values within the window is not made; other
// values, a window gone by, a clock set back or a damaged record allow one (and are noted).
TEST(SettingsRestart, ARestartForTheSameValuesWithinTheWindowIsNotMadeAgain) {
  TempWorkDir dir;
  // Times are seconds handed in by the caller, so the steps move through the window without
  // waiting and do not depend on the machine's clock.
  const std::int64_t t = 1'800'000'000;
  const std::int64_t window = core::SettingsRestart::kLoopWindow.count();
  // The steps share one record and must run in this order. Repeating the last allowed values is
  // refused, and so is a fourth restart in one window: A at t, B at t + 60 and A at t + 120 are
  // three, so C at t + 180 is refused. At t + window the first has dropped out, two remain, and C
  // is allowed. Refused attempts do not count, or C would still be refused then.
  const struct {
    const char* what;
    const char* digest;
    std::int64_t at;
    bool allowed;
  } steps[] = {
      {"the first restart", "A", t, true},
      {"the same values a minute later", "A", t + 60, false},
      {"the same values at the window's end", "A", t + window - 1, false},
      {"other values", "B", t + 60, true},
      {"the first values again, after others", "A", t + 120, true},
      {"a fourth change within the window", "C", t + 180, false},
      {"values changing back and forth", "B", t + window - 1, false},
      {"the first restart's time past the window", "C", t + window, true},
      {"the same values once the window is past", "A", t + 120 + window, true},
      {"a clock set back", "A", t, true},
  };
  for (const auto& step : steps) {
    // An allowed call also writes its record, so asking twice is not the same as asking once: the
    // second answer may be no.
    EXPECT_EQ(core::SettingsRestart::allow(step.digest, step.at), step.allowed) << step.what;
  }
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next call reads it.
  std::ofstream(core::SettingsRestart::kStateFileName) << "not a record";
  // The last step left A at t in the record, so A at t + 1 would be refused if the record could
  // still be read. The yes shows that it was ignored.
  EXPECT_TRUE(core::SettingsRestart::allow("A", t + 1)) << "a damaged record";
  // Refused because the call before replaced the damaged text with a readable record of A at t +
  // 1.
  EXPECT_FALSE(core::SettingsRestart::allow("A", t + 2)) << "noted anew";
}

// The cause of a restart in words: each changed start-only setting with its new value and
// the part of the service that reads it; settings taken on at once are not named.
TEST(SettingsRestart, TheCauseNamesTheChangedSettingsWithTheirNewValues) {
  const Json::Value defaults = parse(core::defaultConfigurationText());
  const struct {
    const char* change;
    // Values appear as compact JSON, so a text keeps its quotes and a list reads [1,2]; a setting
    // merged with null reads (default). Several settings are joined by a comma and a space, and no
    // start-only change gives an empty text.
    std::string cause;
  } cases[] = {
      {R"({"Core": {"TimerInterval": 5}})", ""},
      {R"({"Dns": {"MaxPendingQueries": 512}})", "Dns.MaxPendingQueries = 512 (DNS resolver)"},
      {R"({"UI": {"IdleTimeoutSeconds": 60}, "General": {"PriorityCbtActions": [1, 2]}})",
       "UI.IdleTimeoutSeconds = 60 (local API), General.PriorityCbtActions = [1,2] (every "
       "module)"},
      {R"({"Dns": {"OrvaneDnsResolveIp": "100.64.0.53"}})",
       "Dns.OrvaneDnsResolveIp = \"100.64.0.53\" (DNS resolver)"},
      {R"({"UI": {"IdleTimeoutSeconds": null}})", "UI.IdleTimeoutSeconds = (default) (local API)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::SettingsRestart::describeChanges(
                  defaults, CoreUtils::mergeJson(defaults, parse(c.change))),
              c.cause)
        << c.change;
  }
}

// The record of the last restart is this process's when it names this process (a restart keeps
// the process id and start time); a record another process wrote is not shown as this one's.
TEST(SettingsRestart, TheLastRestartIsThisProcesssOnlyWhenItsRecordNamesIt) {
  TempWorkDir dir;
  EXPECT_FALSE(core::SettingsRestart::lastOfThisProcess().has_value()) << "no record";
  // The file name is given only because the cause comes after it in the parameter list; it is the
  // same file lastOfThisProcess() reads below.
  ASSERT_TRUE(core::SettingsRestart::allow("A", 1'800'000'000,
                                           core::SettingsRestart::kStateFileName,
                                           "Dns.MaxPendingQueries = 512 (DNS resolver)"));
  const auto made = core::SettingsRestart::lastOfThisProcess();
  // ASSERT rather than EXPECT, because the next lines dereference the optional.
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->time, 1'800'000'000);
  EXPECT_EQ(made->cause, "Dns.MaxPendingQueries = 512 (DNS resolver)");
  Json::Value record;
  ASSERT_TRUE(CoreUtils::jsonFromDisk(core::SettingsRestart::kStateFileName, record));
  // Only the process is changed. Time and cause stay valid, so the empty result below can come
  // from nothing but the mismatch.
  record["process"] = "1:12345";  // another process, from an earlier run
  // Written back with jsonToDisk, so that the file still reads as an intact record; an edit of the
  // raw text could be turned down as damage and hide what is tested.
  ASSERT_TRUE(CoreUtils::jsonToDisk(core::SettingsRestart::kStateFileName, record));
  EXPECT_FALSE(core::SettingsRestart::lastOfThisProcess().has_value());
}

TEST(Configuration, SavedFileOfThisVersionIsMergedOtherVersionsIgnored) {
  TempWorkDir dir;
  Json::Value saved;
  saved["Logger"]["LogLevel"] = "DEBUG";
  saved["Extra"]["Key"] = 1;
  // The empty text stands for a file without a version. One saved value serves all three rounds:
  // each sets or removes the version and writes the file again.
  for (const char* version : {"1.34.7", "1.34.6", ""}) {
    if (*version) {
      saved["Core"]["Version"] = version;
    } else {
      saved["Core"].removeMember("Version");
    }
    ASSERT_TRUE(CoreUtils::jsonToDisk(Configuration::kFileName, saved));
    // Made anew in each round, since the saved file is taken in at construction.
    Configuration configuration;
    const Json::Value c = (*configuration.snapshot());
    const bool used = std::string(version) == "1.34.7";
    EXPECT_EQ(used ? "DEBUG" : "ERROR", c["Logger"]["LogLevel"].asString()) << version;
    // No built-in section is called Extra, so its presence tells whether the file was merged at
    // all, whatever the other values say.
    EXPECT_EQ(used, c.isMember("Extra")) << version;
    EXPECT_EQ("1.34.7", c["Core"]["Version"].asString());
    EXPECT_EQ(5, c["Logger"]["MaxArchives"].asInt()) << "defaults stay under the file";
  }
}

TEST(Configuration, DamagedSavedFileIsIgnored) {
  TempWorkDir dir;
  Json::Value saved;
  saved["Core"]["Version"] = "1.34.7";
  saved["Logger"]["LogLevel"] = "DEBUG";
  ASSERT_TRUE(CoreUtils::jsonToDisk(Configuration::kFileName, saved));
  std::string text;
  {
    std::ifstream in(Configuration::kFileName, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // The changed text has the same length and is still valid JSON, so the parser alone would accept
  // it. Expecting ERROR, not DEBUX, shows that the content itself is checked.
  text.replace(text.find("DEBUG"), 5, "DEBUX");
  // A temporary stream again: it is flushed and closed here, before the constructor below reads
  // the file.
  std::ofstream(Configuration::kFileName, std::ios::binary | std::ios::trunc) << text;
  Configuration configuration;
  EXPECT_EQ("ERROR", (*configuration.snapshot())["Logger"]["LogLevel"].asString());
}

TEST(Configuration, OverridesSurviveUpdatesAndAreNeverSaved) {
  TempWorkDir dir;
  Json::Value earlier;
  earlier["Core"]["Version"] = "1.34.7";
  earlier["Old"]["Only"] = true;
  ASSERT_TRUE(CoreUtils::jsonToDisk(Configuration::kFileName, earlier));
  Configuration configuration;
  // Makes sure the earlier file was taken in at all; without this, the later check that Old is
  // gone would pass for a file that was never used.
  ASSERT_TRUE((*configuration.snapshot()).isMember("Old"));
  Json::Value overrides;
  overrides["ServerConnection"]["ServerAddress"] = "https://override.example";
  configuration.setOverrides(overrides);

  Json::Value fromController;
  fromController["ServerConnection"]["ServerAddress"] = "https://controller.example";
  fromController["Logger"]["LogLevel"] = "INFO";
  // A version sent by the controller must not stick. If 9.9.9 were saved, the next start would see
  // another version's file and ignore it.
  fromController["Core"]["Version"] = "9.9.9";
  configuration.update(fromController);

  const Json::Value c = (*configuration.snapshot());
  EXPECT_EQ("https://override.example", c["ServerConnection"]["ServerAddress"].asString());
  EXPECT_EQ("INFO", c["Logger"]["LogLevel"].asString());
  EXPECT_EQ("1.34.7", c["Core"]["Version"].asString());
  EXPECT_FALSE(c.isMember("Old")) << "the earlier saved layer is dropped";

  Json::Value saved;
  ASSERT_TRUE(CoreUtils::jsonFromDisk(Configuration::kFileName, saved));
  // The file gets the controller's address although the snapshot shows the override, so the saved
  // layer has to be put together without the overrides.
  EXPECT_EQ("https://controller.example", saved["ServerConnection"]["ServerAddress"].asString());
  EXPECT_EQ("1.34.7", saved["Core"]["Version"].asString());
  EXPECT_EQ(60, saved["LinkManager"]["TimerInterval"].asInt()) << "saved with the defaults";

  // A second update keeps the override on top again; the next start reads the saved file.
  Json::Value second;
  second["Logger"]["LogLevel"] = "WARN";
  configuration.update(second);
  EXPECT_EQ("https://override.example",
            (*configuration.snapshot())["ServerConnection"]["ServerAddress"].asString());
  // Reads the file the second update wrote. Overrides live only in the object they were given to,
  // so this one has none.
  Configuration restarted;
  EXPECT_EQ("WARN", (*restarted.snapshot())["Logger"]["LogLevel"].asString());
  EXPECT_NE("https://override.example",
            (*restarted.snapshot())["ServerConnection"]["ServerAddress"].asString());
}

TEST(Configuration, CopiesAreIndependentAndOverridesAccumulateUntilUpdate) {
  TempWorkDir dir;
  Configuration configuration;
  // Dereferencing the snapshot and storing it by value makes a full copy; the write below changes
  // that copy alone.
  Json::Value copy = (*configuration.snapshot());
  copy["Logger"]["LogLevel"] = "DEBUG";
  EXPECT_EQ("ERROR", (*configuration.snapshot())["Logger"]["LogLevel"].asString());

  Json::Value first;
  first["UI"]["Port"] = 1111;
  configuration.setOverrides(first);
  Json::Value second;
  second["UI"]["TimeoutSeconds"] = 5;
  // The new overrides go on top of the current configuration, so Port 1111 from the first call
  // still shows, but only this last set is laid on again after an update.
  configuration.setOverrides(second);
  EXPECT_EQ(1111, (*configuration.snapshot())["UI"]["Port"].asInt())
      << "stays until the next update";
  // Even an empty update builds the configuration anew from the defaults and the last overrides:
  // Port falls back from 1111 to 5802, while TimeoutSeconds stays 5.
  configuration.update(Json::Value(Json::objectValue));
  EXPECT_EQ(5802, (*configuration.snapshot())["UI"]["Port"].asInt());
  EXPECT_EQ(5, (*configuration.snapshot())["UI"]["TimeoutSeconds"].asInt());
}

// Readers that keep a snapshot see the configuration it was taken from, whole, while an
// update or an override replaces it; the next snapshot and get() show the change.
TEST(Configuration, SnapshotsStayAsTakenWhileChangesReplaceThem) {
  TempWorkDir dir;
  Configuration configuration;
  const auto before = configuration.snapshot();
  ASSERT_TRUE(before);
  // Compares contents, not pointers: two snapshots with no change between them must be equal, but
  // need not be the same object.
  EXPECT_EQ((*configuration.snapshot()), *before);

  Json::Value fromController;
  fromController["Logger"]["LogLevel"] = "INFO";
  configuration.update(fromController);
  Json::Value overrides;
  overrides["UI"]["Port"] = 1111;
  configuration.setOverrides(overrides);

  // Both kinds of change are checked on the old snapshot: LogLevel came with the update, Port with
  // the override. A change made in place would show up here.
  EXPECT_EQ("ERROR", (*before)["Logger"]["LogLevel"].asString());
  EXPECT_EQ(5802, (*before)["UI"]["Port"].asInt());
  const auto after = configuration.snapshot();
  EXPECT_EQ("INFO", (*after)["Logger"]["LogLevel"].asString());
  EXPECT_EQ(1111, (*after)["UI"]["Port"].asInt());
  EXPECT_EQ(1111, configuration.value("UI", "Port").asInt());
  EXPECT_TRUE(configuration.value("UI", "NoSuchKey").isNull());
  EXPECT_EQ((*configuration.snapshot()), *after);

  // Going back to the defaults must also replace the shared value rather than edit it, so the
  // second snapshot still says INFO afterwards.
  configuration.loadDefaults();
  EXPECT_EQ("ERROR", (*configuration.snapshot())["Logger"]["LogLevel"].asString());
  EXPECT_EQ("INFO", (*after)["Logger"]["LogLevel"].asString());
}

// Each change calls the listeners once it is in place (a listener reads it), and a removed
// listener is called no more.
TEST(Configuration, ListenersHearOfEachChangeAfterItIsInPlace) {
  TempWorkDir dir;
  Configuration configuration;
  std::vector<std::string> seen;  // the log level each call found
  // The listener reads the configuration from inside the call. Listeners must therefore be called
  // with the new value already in place and without holding a lock that value() needs, or this
  // would record the old level or hang.
  const int id = configuration.addChangeListener(
      [&] { seen.push_back(configuration.value("Logger", "LogLevel").asString()); });
  Json::Value fromController;
  fromController["Logger"]["LogLevel"] = "INFO";
  configuration.update(fromController);
  Json::Value overrides;
  overrides["Logger"]["LogLevel"] = "DEBUG";
  configuration.setOverrides(overrides);
  configuration.loadDefaults();
  // One entry for each change, in order. A call made too early would record the level before the
  // change, giving ERROR first, and a change announced twice would add an entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"INFO", "DEBUG", "ERROR"}));
  configuration.removeChangeListener(id);
  // This would add a fourth entry, INFO, if the removed listener were still called.
  configuration.update(fromController);
  EXPECT_EQ(seen.size(), 3u);
}

// The public folder, the API port and the log folder a machine's saved configuration names
// stay across the controller's configuration (which names others, or none) and across a
// restart after it; with no saved value, the built-in one holds, not the controller's.
TEST(Configuration, MachineSettingsAreNeverTakenFromTheController) {
  struct Case {
    const char* section;
    const char* key;
    Json::Value mine;        // in the saved file at start (null: none)
    Json::Value controller;  // in the controller's configuration (null: none)
    Json::Value expected;
  };
  // The built-in values are /run/orvane and 5802. A controller that sends exactly those must not
  // undo the machine's own: 5900 stays 5900 although 5802 was sent. Without a saved value, 6000
  // from the controller gives 5802.
  const Case cases[] = {
      {"UI", "PublicFolder", "public", "/run/orvane", "public"},
      {"UI", "PublicFolder", "public", Json::Value(), "public"},
      {"UI", "PublicFolder", Json::Value(), "/srv/elsewhere", "/run/orvane"},
      {"UI", "Port", 5900, 5802, 5900},
      {"UI", "Port", Json::Value(), 6000, 5802},
      {"Logger", "Directory", "./mylogs/", "/tmp/logs/", "./mylogs/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key + " " + c.mine.toStyledString());
    // A new folder for each case, so that the file one case's update writes is not the next one's
    // starting point.
    TempWorkDir dir;
    Json::Value saved;
    saved["Core"]["Version"] = "1.34.7";
    // An ordinary setting next to the machine's own, to show the contrast: 7 is dropped by the
    // update and the built-in 3600 returns.
    saved["UI"]["TimeoutSeconds"] = 7;
    // For a null the key is left out, which is a file that says nothing about the setting rather
    // than one that holds null.
    if (!c.mine.isNull()) saved[c.section][c.key] = c.mine;
    ASSERT_TRUE(CoreUtils::jsonToDisk(Configuration::kFileName, saved));
    {
      Configuration configuration;
      Json::Value fromController;
      fromController["Logger"]["LogLevel"] = "INFO";
      if (!c.controller.isNull()) fromController[c.section][c.key] = c.controller;
      configuration.update(fromController);
      EXPECT_EQ(c.expected, (*configuration.snapshot())[c.section][c.key]);
      EXPECT_EQ(3600, (*configuration.snapshot())["UI"]["TimeoutSeconds"].asInt())
          << "the rest of the earlier file is dropped";
      EXPECT_EQ("INFO", (*configuration.snapshot())["Logger"]["LogLevel"].asString());
      // By now the file has been rewritten by the first update, so the machine's value must have
      // been carried over and not just read once from the original file.
      configuration.update(fromController);  // a second login: still this machine's
      EXPECT_EQ(c.expected, (*configuration.snapshot())[c.section][c.key]);
    }
    // Starts from the file the updates wrote. It must hold the machine's value where there was
    // one, and must not pass the controller's off as the machine's: /srv/elsewhere saved there
    // would wrongly win over /run/orvane on this start.
    Configuration restarted;
    EXPECT_EQ(c.expected, (*restarted.snapshot())[c.section][c.key]) << "after a restart";
  }
}

}  // namespace
