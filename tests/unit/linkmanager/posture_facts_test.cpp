// The Linux posture facts on fixtures: shadow entries of the console user, GNOME screen-lock
// settings read as that user, antivirus agents in a /proc tree, and sysfs trees with and
// without a LUKS device under the root file system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "linkmanager/os/linux_context.h"
#include "linkmanager/os/linux_disk_encryption_checker.h"
#include "support/runtime/test_modules.h"

namespace {

namespace fs = std::filesystem;
using core::ConsoleUser;
using core::ExecResult;
using core::os::LinuxContext;
using core::os::LinuxDiskEncryptionChecker;

// A fresh folder under the system's temporary folder, removed at the end.
class FixtureDir {
 public:
  // mkdtemp replaces the six X's in place, so it needs the writable buffer of pattern, which
  // afterwards holds the real path. If it fails, the constructor throws and the test stops before
  // writing anything; the destructor then does not run, as there is no folder to remove.
  FixtureDir() {
    std::string pattern = (fs::temp_directory_path() / "orvane-posture-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  // The overload with an error code reports a failed removal there instead of throwing, since an
  // exception leaving a destructor would end the whole test program. Symlinks in the tree are
  // removed as links; their targets are not followed.
  ~FixtureDir() {
    std::error_code error;
    fs::remove_all(root_, error);
  }
  const fs::path& root() const { return root_; }

  // An output stream does not create folders, so the parents come first. An existing file is
  // truncated, which lets a loop rewrite the same mountinfo for each case. The temporary stream
  // closes at the end of the statement, so the content is on disk before a checker reads it.
  void write(const fs::path& relative, const std::string& content) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << content;
  }
  // The target is stored as given and need not exist yet. A relative target is resolved from the
  // folder that holds the link, not from root_.
  void link(const fs::path& relative, const fs::path& target) const {
    fs::create_directories((root_ / relative).parent_path());
    fs::create_directory_symlink(target, root_ / relative);
  }
  void mkdir(const fs::path& relative) const { fs::create_directories(root_ / relative); }

 private:
  fs::path root_;
};

ConsoleUser user(const std::string& name) { return ConsoleUser{name, 1000, 1000, "/home/" + name}; }

// A disk checker whose answer the test sets: a failure with its reason, and whether it is
// the machine's nature.
class ScriptedChecker : public core::IDiskEncryptionChecker {
 public:
  ScriptedChecker(bool encrypted, bool fail, std::string reason = "scripted failure",
                  bool expected = false)
      : encrypted_(encrypted), fail_(fail), reason_(std::move(reason)), expected_(expected) {}
  // Sets failed on each call, to false as well as to true, so a value left from an earlier query
  // cannot leak through. A failure always answers false.
  bool isMainDiskEncrypted(bool& failed) override {
    failed = fail_;
    return fail_ ? false : encrypted_;
  }
  std::string failureReason() const override { return reason_; }
  bool failureExpected() const override { return expected_; }

 private:
  bool encrypted_;
  bool fail_;
  std::string reason_;
  bool expected_;
};

// A base on which the user, disk and process facts have nothing to find; each test then replaces
// just the sources it is about. shadowFile and products keep their defaults, so a test that sets a
// console user and asks for the password must also set shadowFile.
LinuxContext::Sources quietSources() {
  LinuxContext::Sources sources;
  sources.consoleUser = [] { return std::optional<ConsoleUser>(); };
  sources.runAsUser = [](const ConsoleUser&, const std::vector<std::string>&) {
    return ExecResult();
  };
  sources.diskChecker = [] { return std::make_unique<ScriptedChecker>(false, true); };
  sources.procDir = "/nonexistent";
  return sources;
}

// --- password ----------------------------------------------------------------------------

TEST(PosturePassword, ShadowEntryOfTheConsoleUser) {
  FixtureDir dir;
  // The second field decides. A hash gives true, an empty field (bob) false, and a field starting
  // with ! or * false, because no password can match it. carol still has a hash behind the !, yet
  // counts as having none. erin's line ends in CR LF.
  dir.write("shadow",
            "root:*:19000:0:99999:7:::\n"
            "alice:$y$j9T$abc$def:19000:0:99999:7:::\n"
            "bob::19000:0:99999:7:::\n"
            "carol:!$6$salt$hash:19000:0:99999:7:::\n"
            "dave:*:19000::::::\n"
            "erin:!!:19000::::::\r\n"
            "al:$6$x$y:19000::::::\n");
  struct Case {
    const char* name;
    // Three answers are possible: mallory has no line in the file, so the fact is unknown rather
    // than false.
    std::optional<bool> expected;
  } cases[] = {{"alice", true}, {"bob", false}, {"carol", false},         {"dave", false},
               {"erin", false}, {"al", true},   {"mallory", std::nullopt}};
  for (const auto& c : cases) {
    auto sources = quietSources();
    sources.shadowFile = (dir.root() / "shadow").string();
    const std::string name = c.name;
    sources.consoleUser = [name] { return std::optional<ConsoleUser>(user(name)); };
    LinuxContext context(sources);
    EXPECT_EQ(context.hasPassword(), c.expected) << c.name;
  }
}

TEST(PosturePassword, AbsentWithoutConsoleUserOrShadowAndLoggedOnce) {
  orvane::test::LogCapture log;
  auto sources = quietSources();
  sources.shadowFile = "/nonexistent/shadow";
  LinuxContext noUser(sources);
  EXPECT_EQ(noUser.hasPassword(), std::nullopt);
  sources.consoleUser = [] { return std::optional<ConsoleUser>(user("alice")); };
  LinuxContext unreadable(sources);
  EXPECT_EQ(unreadable.hasPassword(), std::nullopt);
  // The second query gives the same answer but must not add a second log line: the count below
  // stays 1.
  EXPECT_EQ(unreadable.hasPassword(), std::nullopt);
  EXPECT_EQ(log.count("posture: the password fact is unknown: cannot read /nonexistent/shadow"),
            1u);
  EXPECT_EQ(log.count("posture: the password fact is unknown: no user at the console"), 1u);
  // A machine without anyone at the console lacks the fact as a matter of course: no warning.
  // An unreadable shadow file is a fault: a warning.
  EXPECT_EQ(log.countAtOrAbove(spdlog::level::warn, "no user at the console"), 0u);
  EXPECT_EQ(log.countAtOrAbove(spdlog::level::warn, "cannot read /nonexistent/shadow"), 1u);
}

// --- screen lock -------------------------------------------------------------------------

struct LockCase {
  const char* name;
  std::map<std::string, ExecResult> settings;  // "schema key" -> what gsettings gives
  // The lock time in seconds, policy::kNoLockTime for a screen that never locks, or nullopt when
  // the settings cannot be understood.
  std::optional<std::int32_t> expected;
};

// Output ends in a newline as gsettings prints it, so the reader has to cope with it in both
// "true" and "uint32 300".
ExecResult ok(const std::string& output) { return ExecResult{true, 0, false, output + "\n"}; }
// The program ran but exited with 1 and no output, as gsettings does for an unknown schema or key.
// This differs from a default ExecResult, which the NoGsettings case uses.
ExecResult noSchema() { return ExecResult{true, 1, false, ""}; }

// Schema and key are joined by one space, the same form the fake runAsUser builds from argv[2] and
// argv[3]. The two must stay alike, or each lookup would miss.
const std::string kEnabled = "org.gnome.desktop.screensaver lock-enabled";
const std::string kIdle = "org.gnome.desktop.session idle-delay";
const std::string kDelay = "org.gnome.desktop.screensaver lock-delay";

TEST(PostureScreenLock, GnomeSettingsOfTheConsoleUser) {
  // The expected time is idle-delay plus lock-delay: 300 + 30 gives 330, and a missing lock-delay
  // counts as 0, so 600 stays 600. A disabled lock, an idle delay of 0 or absent GNOME settings
  // mean the screen never locks. 4294967295 does not fit the signed 32-bit result and becomes
  // kNoLockTime instead of wrapping to a negative number. Text of the wrong form, such as "maybe"
  // or "int32 -5", gives nullopt.
  const LockCase cases[] = {
      {"LockAfterIdle",
       {{kEnabled, ok("true")}, {kIdle, ok("uint32 300")}, {kDelay, ok("uint32 0")}},
       300},
      {"LockDelayAdds",
       {{kEnabled, ok("true")}, {kIdle, ok("uint32 300")}, {kDelay, ok("uint32 30")}},
       330},
      {"NoLockDelayKey",
       {{kEnabled, ok("true")}, {kIdle, ok("uint32 600")}, {kDelay, noSchema()}},
       600},
      {"LockDisabled", {{kEnabled, ok("false")}}, policy::kNoLockTime},
      {"NeverIdle",
       {{kEnabled, ok("true")}, {kIdle, ok("uint32 0")}, {kDelay, ok("uint32 0")}},
       policy::kNoLockTime},
      {"NoGnomeSchemas", {{kEnabled, noSchema()}}, policy::kNoLockTime},
      {"NoGsettings", {{kEnabled, ExecResult()}}, policy::kNoLockTime},
      {"HugeDelayCapped",
       {{kEnabled, ok("true")}, {kIdle, ok("uint32 4294967295")}, {kDelay, ok("uint32 0")}},
       policy::kNoLockTime},
      {"UnexpectedEnabled", {{kEnabled, ok("maybe")}}, std::nullopt},
      {"UnexpectedIdle",
       {{kEnabled, ok("true")}, {kIdle, ok("int32 -5")}, {kDelay, ok("uint32 0")}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared before the context because the lambda below records into it by reference.
    std::vector<std::vector<std::string>> calls;
    auto sources = quietSources();
    sources.consoleUser = [] { return std::optional<ConsoleUser>(user("alice")); };
    sources.runAsUser = [&](const ConsoleUser& who, const std::vector<std::string>& argv) {
      EXPECT_EQ(who.name, "alice");
      calls.push_back(argv);
      // Only the exact form "/usr/bin/gsettings get schema key" reaches the table; a different
      // command gets a default result, so cases such as LockAfterIdle would miss their expected
      // time.
      if (argv.size() != 4 || argv[0] != "/usr/bin/gsettings" || argv[1] != "get")
        return ExecResult();
      const auto it = c.settings.find(argv[2] + " " + argv[3]);
      // A key the case does not list is answered as missing, so LockDisabled can name lock-enabled
      // alone.
      return it == c.settings.end() ? noSchema() : it->second;
    };
    LinuxContext context(sources);
    EXPECT_EQ(context.screenSaverTimeout(), c.expected) << c.name;
    // An assertion rather than an expectation, since calls[0] on an empty vector would be
    // undefined. It ends the whole test, including the cases that remain.
    ASSERT_FALSE(calls.empty()) << c.name;
    // lock-enabled has to be the first setting asked for, and by absolute path, so that the user's
    // PATH plays no part.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/usr/bin/gsettings", "get",
                                                  "org.gnome.desktop.screensaver", "lock-enabled"}))
        << c.name;
  }
}

TEST(PostureScreenLock, AbsentWithoutConsoleUser) {
  LinuxContext context(quietSources());
  EXPECT_EQ(context.screenSaverTimeout(), std::nullopt);
  // The getter can say nullopt, but the field in PostureFacts holds a plain value: an unknown lock
  // time falls back to kNoLockTime and an unknown password to false.
  EXPECT_EQ(context.postureFacts().lockTime, policy::kNoLockTime);
  EXPECT_FALSE(context.postureFacts().hasPassword);
}

// A fact the machine cannot tell meets no requirement and is marked unknown, so that the
// device's answers say "unknown" rather than "no"; a fact read is marked known, also a "no".
TEST(PostureFacts, FactsThatCannotBeReadAreMarkedUnknown) {
  const policy::PostureFacts unknown = LinuxContext(quietSources()).postureFacts();
  EXPECT_FALSE(unknown.passwordKnown);
  EXPECT_FALSE(unknown.lockTimeKnown);
  EXPECT_FALSE(unknown.diskKnown);
  EXPECT_FALSE(unknown.hasPassword);
  EXPECT_FALSE(unknown.mainDiskEncrypted);

  FixtureDir dir;
  // A locked entry can be read, so it yields a known "no", unlike the missing user above.
  dir.write("shadow", "alice:!:19000:0:99999:7:::\n");
  auto sources = quietSources();
  sources.shadowFile = (dir.root() / "shadow").string();
  sources.consoleUser = [] { return std::optional<ConsoleUser>(user("alice")); };
  // The query succeeds and answers "not encrypted"; the quiet checker replaced here fails instead.
  sources.diskChecker = [] { return std::make_unique<ScriptedChecker>(false, false); };
  const policy::PostureFacts known = LinuxContext(sources).postureFacts();
  EXPECT_TRUE(known.passwordKnown);
  EXPECT_FALSE(known.hasPassword);
  // runAsUser still returns the default ExecResult, as in the NoGsettings case. With a console
  // user present this is a known answer, not an unknown one.
  EXPECT_TRUE(known.lockTimeKnown) << "no GNOME settings: a screen that never locks";
  EXPECT_EQ(known.lockTime, policy::kNoLockTime);
  EXPECT_TRUE(known.diskKnown);
  EXPECT_FALSE(known.mainDiskEncrypted);
}

// --- antivirus ---------------------------------------------------------------------------

TEST(PostureAntivirus, AgentsFoundInTheProcessList) {
  FixtureDir proc;
  proc.write("100/comm", "wdavdaemon\n");
  proc.write("200/comm", "sophos_threat_d\n");  // the kernel keeps 15 characters
  proc.write("300/comm", "bash\n");
  proc.write("self/comm", "cbagentd\n");  // not a process folder
  // Process 400 has no comm file, and the name in its status file must not count as a running
  // agent.
  proc.write("400/status", "Name: cbagentd\n");
  auto sources = quietSources();
  sources.procDir = proc.root().string();
  // The result does not follow process numbers: the product found through process 200 comes before
  // the one found through 100.
  EXPECT_EQ(LinuxContext(sources).antivirusIds(),
            (std::vector<AntivirusType>{AntivirusType::sophos, AntivirusType::windefender}));

  // A product with two agents counts only when both run.
  sources.products = {{AntivirusType::cybereeason, {"wdavdaemon", "minionhost"}},
                      {AntivirusType::opswat, {"bash"}},
                      {AntivirusType::hysolate, {}}};
  EXPECT_EQ(LinuxContext(sources).antivirusIds(),
            std::vector<AntivirusType>{AntivirusType::opswat});
  // This completes the pair. The next context reads the process tree afresh and finds both
  // products.
  proc.write("500/comm", "minionhost\n");
  EXPECT_EQ(LinuxContext(sources).antivirusIds(),
            (std::vector<AntivirusType>{AntivirusType::cybereeason, AntivirusType::opswat}));
}

// --- disk encryption ---------------------------------------------------------------------

std::string mountLine(const std::string& majorMinor, const std::string& type,
                      const std::string& source) {
  // The /boot line comes first and has "/" as its fourth field, the root inside that file system,
  // so the mount point must be taken from the fifth. The root line also carries the optional field
  // shared:1, which the /boot line lacks; type and source therefore have to be located from the "
  // - " separator, not by a fixed position.
  return "1 0 8:1 / /boot rw - ext4 /dev/sda1 rw\n29 1 " + majorMinor +
         " / / rw,relatime shared:1 - " + type + " " + source +
         " rw\n"
         "30 29 0:5 / /proc rw - proc proc rw\n";
}

// sysfs: sda with partitions sda1 and sda2, dm-0 (LUKS on sda2) and dm-1 (LVM on dm-0).
void writeSysfs(const FixtureDir& dir) {
  // As in real sysfs, the device folders live under sys/devices, while sys/dev/block links to them
  // by major:minor number and sys/class/block by name.
  const fs::path devices = "sys/devices";
  dir.mkdir(devices / "pci0000:00/block/sda/sda1");
  dir.write(devices / "pci0000:00/block/sda/sda1/partition", "1\n");
  dir.write(devices / "pci0000:00/block/sda/sda2/partition", "2\n");
  // The CRYPT- prefix of a device-mapper uuid marks an encrypted device. The LVM- prefix of dm-1
  // does not, so the search has to go on through its slaves folder to dm-0.
  dir.write(devices / "virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-4b1c0f7e-root\n");
  // Counted from dm-0/slaves, four steps up lead to sys/devices, from where the path goes down to
  // sda2.
  dir.link(devices / "virtual/block/dm-0/slaves/sda2", "../../../../pci0000:00/block/sda/sda2");
  dir.write(devices / "virtual/block/dm-1/dm/uuid", "LVM-Vg0Root\n");
  dir.link(devices / "virtual/block/dm-1/slaves/dm-0", "../../dm-0");
  dir.link("sys/dev/block/8:1", "../../devices/pci0000:00/block/sda/sda1");
  dir.link("sys/dev/block/8:2", "../../devices/pci0000:00/block/sda/sda2");
  dir.link("sys/dev/block/254:0", "../../devices/virtual/block/dm-0");
  dir.link("sys/dev/block/254:1", "../../devices/virtual/block/dm-1");
  dir.link("sys/class/block/dm-0", "../../devices/virtual/block/dm-0");
  dir.link("sys/class/block/dm-1", "../../devices/virtual/block/dm-1");
  // An empty regular file takes the place of the device node, as creating a real one needs
  // privileges. cryptroot leads to it, and the name dm-0 at the link's end ties the mount source
  // to sys/class/block/dm-0.
  dir.write("dev/dm-0", "");
  fs::create_directories(dir.root() / "dev/mapper");
  fs::create_symlink("../dm-0", dir.root() / "dev/mapper/cryptroot");
}

struct DiskCase {
  const char* name;
  std::string mountInfo;
  // False in each failing case too, so the answer means something only together with failed.
  bool encrypted;
  bool failed;
  // A failure that is the machine's nature (a container's root), told at info, not warning.
  bool expected = false;
};

TEST(PostureDisk, RootFileSystemOnLuks) {
  FixtureDir dir;
  writeSysfs(dir);
  // 254:1 leads to dm-1, then through slaves to dm-0, whose uuid says encrypted. 8:2 is sda2,
  // which lies beneath the encrypted device: the search goes down only, so a root directly on it
  // is not encrypted. 0:31 has no entry in sys/dev/block, so the btrfs cases depend on the source
  // path: cryptroot resolves, while gone does not and fails. Overlay and tmpfs name no device at
  // all, which is an expected failure; an unknown 8:7 or an absent root mount is not.
  const DiskCase cases[] = {
      {"LvmOnLuks", mountLine("254:1", "ext4", "/dev/mapper/vg0-root"), true, false},
      {"LuksDirectly", mountLine("254:0", "xfs", "/dev/mapper/cryptroot"), true, false},
      {"PlainPartition", mountLine("8:2", "ext4", "/dev/sda2"), false, false},
      {"BtrfsOnLuksBySource", mountLine("0:31", "btrfs", "/dev/mapper/cryptroot"), true, false},
      {"OverlayRoot", mountLine("0:52", "overlay", "overlay"), false, true, true},
      {"TmpfsRoot", mountLine("0:23", "tmpfs", "tmpfs"), false, true, true},
      {"DeviceFileMissing", mountLine("0:31", "btrfs", "/dev/mapper/gone"), false, true, false},
      {"UnknownBlockDevice", mountLine("8:7", "ext4", "sda7"), false, true, false},
      {"NoRootMount", "30 29 0:5 / /proc rw - proc proc rw\n", false, true, false},
  };
  for (const auto& c : cases) {
    // The device tree is shared by all cases; just this file changes from one to the next.
    dir.write("mountinfo", c.mountInfo);
    LinuxDiskEncryptionChecker checker(LinuxDiskEncryptionChecker::Paths{
        (dir.root() / "mountinfo").string(), (dir.root() / "sys").string(),
        (dir.root() / "dev").string()});
    bool failed = false;
    EXPECT_EQ(checker.isMainDiskEncrypted(failed), c.encrypted) << c.name;
    EXPECT_EQ(failed, c.failed) << c.name;
    // A reason is present exactly when the query failed. It is read after the query, whose outcome
    // it describes.
    EXPECT_EQ(checker.failureReason().empty(), !c.failed)
        << c.name << ": " << checker.failureReason();
    EXPECT_EQ(checker.failureExpected(), c.expected) << c.name;
  }
}

// A container's root on no disk is a fact of the machine, not something to mend: the unknown
// disk encryption is said at info; one an administrator can look into is a warning.
TEST(PostureDisk, AnUnknownEncryptionWarnsOnlyWhereSomethingCanBeMended) {
  for (const bool expected : {true, false}) {
    // A new capture for each round, so the count of 1 covers that round alone.
    orvane::test::LogCapture log;
    auto sources = quietSources();
    sources.diskChecker = [expected] {
      return std::make_unique<ScriptedChecker>(false, true, expected ? "in memory" : "broken",
                                               expected);
    };
    // The answer is dropped, as the test is about the log line the query leaves behind.
    LinuxContext(sources).mainDiskEncrypted();
    const std::string line = std::string("posture: the disk encryption fact is unknown: ") +
                             (expected ? "in memory" : "broken");
    EXPECT_EQ(log.count(line), 1u) << expected;
    // Both rounds write the line once; just the level differs, so at warning or above the expected
    // failure counts 0 and the other 1.
    EXPECT_EQ(log.countAtOrAbove(spdlog::level::warn, line), expected ? 0u : 1u) << expected;
  }
}

TEST(PostureDisk, DeviceStackLoopEnds) {
  FixtureDir dir;
  dir.write("sys/devices/virtual/block/dm-3/dm/uuid", "LVM-loop\n");
  // dm-3 lists itself as the device below it. A search that did not remember where it had been
  // would never return. The loop must end as a plain "not encrypted", without a failure, since
  // each device in it could be read.
  dir.link("sys/devices/virtual/block/dm-3/slaves/dm-3", "../../dm-3");
  dir.link("sys/dev/block/254:3", "../../devices/virtual/block/dm-3");
  dir.write("mountinfo", mountLine("254:3", "ext4", "/dev/dm-3"));
  LinuxDiskEncryptionChecker checker(LinuxDiskEncryptionChecker::Paths{
      (dir.root() / "mountinfo").string(), (dir.root() / "sys").string(),
      (dir.root() / "dev").string()});
  bool failed = false;
  EXPECT_FALSE(checker.isMainDiskEncrypted(failed));
  EXPECT_FALSE(failed);
}

TEST(PostureDisk, FailedQueryKeepsTheLastKnownState) {
  bool fail = false;
  bool encrypted = true;
  auto sources = quietSources();
  // The factory captures both flags by reference, but each checker copies them when it is made.
  // The later changes take effect because the context asks for a new checker at the next query.
  sources.diskChecker = [&] { return std::make_unique<ScriptedChecker>(encrypted, fail); };
  LinuxContext context(sources);
  EXPECT_EQ(LinuxContext(quietSources()).mainDiskEncrypted(), std::nullopt)
      << "unknown until the disk could be queried once";
  EXPECT_EQ(context.mainDiskEncrypted(), std::optional<bool>(true));
  fail = true;
  // The failed query answers with the true remembered from the one before, not with unknown or
  // false.
  EXPECT_EQ(context.mainDiskEncrypted(), std::optional<bool>(true));
  fail = false;
  encrypted = false;
  // A query that succeeds replaces the remembered state, also when it turns from encrypted to not
  // encrypted.
  EXPECT_EQ(context.mainDiskEncrypted(), std::optional<bool>(false));
}

}  // namespace
