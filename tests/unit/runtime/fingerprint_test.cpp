/*
 * The tests cover how a machine's fingerprint is chosen, from the files on disk up to the value
 * cached for the process. LinuxFingerprint tries the machine-id file, then the D-Bus one, then an
 * id it generates and keeps in a fallback file; its tests point those paths into a TempDir or at
 * missing folders. getFingerprint puts the environment variable before the machine id and returns
 * the text plain or as SHA-256; FakeFingerprint stands in for the disk there. cachedFingerprint
 * keeps its value for the whole process, so its test cannot count on being the first caller.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "runtime/core_fingerprint.h"
#include "runtime/os/linux_fingerprint.h"
#include "runtime/text_utils.h"
#include "support/scoped_env.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// Expected SHA-256 results in lower-case hex. getFingerprint(true) must give this one for "abc",
// whether the text comes from the variable or from the machine id.
constexpr const char* kShaOfAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kShaOfEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives each test its own folder and removes it, with whatever is left inside, when the test ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/orvane_fingerprint_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Only builds the path and creates nothing, so tests also use it to name files that must be
  // missing.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Replaces existing content. The stream is a temporary that is closed at the end of its
  // statement, so the text is in the file before the path is returned.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
    return file(name);
  }

 private:
  std::string path_;
};

// Sets or clears ORVANE_FINGERPRINT for one test and restores it afterwards.
class FingerprintVariable : public testsupport::ScopedEnv {
 public:
  explicit FingerprintVariable(const char* value) : ScopedEnv("ORVANE_FINGERPRINT", value) {}
};

// Overrides only the reading of the id, so the getFingerprint under test is the inherited one;
// reads shows whether, and how often, it asked for the machine id.
class FakeFingerprint : public ICoreFingerprint {
 public:
  explicit FakeFingerprint(std::string id) : id_(std::move(id)) {}
  std::string readMachineGuid() override {
    ++reads;
    return id_;
  }
  int reads = 0;

 private:
  std::string id_;
};

TEST(Fingerprint, MachineIdSources) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> machineId;  // none: no file
    std::optional<std::string> dbusId;
    const char* expected;
  };
  // Surrounding blanks and line ends are dropped, and a file with nothing but a line end counts as
  // empty, so the D-Bus file is used. The length 8 in the last row is needed because a string
  // built from the bare literal would stop at the zero byte and never put "def" in the file.
  const Case cases[] = {
      {"machine-id first", "0123456789abcdef0123456789abcdef\n", "ffff\n",
       "0123456789abcdef0123456789abcdef"},
      {"dbus when machine-id is missing", std::nullopt, "  dbus-id \n", "dbus-id"},
      {"dbus when machine-id is empty", "\n", "dbus-id\n", "dbus-id"},
      {"cut at a zero byte", std::string("abc\0def\n", 8), std::nullopt, "abc"},
  };
  for (const auto& c : cases) {
    os::LinuxFingerprint::Paths paths;
    paths.machineId = c.machineId ? dir.write("machine-id", *c.machineId) : dir.file("none1");
    paths.dbusMachineId = c.dbusId ? dir.write("dbus-id", *c.dbusId) : dir.file("none2");
    paths.fallbackFile = dir.file("fallback");
    EXPECT_EQ(os::LinuxFingerprint(paths).readMachineGuid(), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(paths.fallbackFile)) << c.name << ": no fallback needed";
    // remove returns false for a file that is not there, so cases that wrote only one of the two
    // pass through here as well.
    fs::remove(dir.file("machine-id"));
    fs::remove(dir.file("dbus-id"));
  }
}

TEST(Fingerprint, FallbackIdIsGeneratedOnceAndKept) {
  TempDir dir;
  os::LinuxFingerprint::Paths paths;
  paths.machineId = dir.file("none1");
  paths.dbusMachineId = dir.file("none2");
  paths.fallbackFile = dir.file("machine_id");
  const std::string first = os::LinuxFingerprint(paths).readMachineGuid();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  struct stat st {};
  ASSERT_EQ(::stat(paths.fallbackFile.c_str(), &st), 0);
  // The mask leaves the permission bits: the owner may read and write the kept id, and nobody else
  // has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(os::LinuxFingerprint(paths).readMachineGuid(), first);  // kept across instances

  // An empty kept file is replaced by a fresh id.
  dir.write("machine_id", "");
  const std::string second = os::LinuxFingerprint(paths).readMachineGuid();
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{32}"))) << second;
  EXPECT_EQ(os::LinuxFingerprint(paths).readMachineGuid(), second);
  // Nothing else is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("")), fs::directory_iterator()), 1);
}

TEST(Fingerprint, FallbackInUnwritableFolderIsStillNotEmpty) {
  os::LinuxFingerprint::Paths paths;
  paths.machineId = "/nonexistent/a";
  paths.dbusMachineId = "/nonexistent/b";
  paths.fallbackFile = "/nonexistent/dir/machine_id";
  // Only the length is checked, 32 being the length of a generated id.
  EXPECT_EQ(os::LinuxFingerprint(paths).readMachineGuid().size(), 32u);
}

TEST(Fingerprint, EnvironmentReplacesTheMachineId) {
  FingerprintVariable variable("abc");
  FakeFingerprint fake("machine");
  EXPECT_EQ(fake.getFingerprint(false), "abc");
  EXPECT_EQ(fake.getFingerprint(true), kShaOfAbc);
  EXPECT_EQ(fake.reads, 0) << "the machine id must not be read when the variable is set";
}

TEST(Fingerprint, MachineIdAndHashedForm) {
  // A null value clears the variable, so one set in the shell that runs the tests cannot replace
  // the fake id.
  FingerprintVariable variable(nullptr);
  FakeFingerprint fake("abc");
  EXPECT_EQ(fake.getFingerprint(false), "abc");
  EXPECT_EQ(fake.getFingerprint(true), kShaOfAbc);
  // Two calls make two reads: getFingerprint itself keeps nothing, unlike cachedFingerprint.
  EXPECT_EQ(fake.reads, 2);
}

TEST(Fingerprint, EmptyFingerprintIsReported) {
  FingerprintVariable variable(nullptr);
  FakeFingerprint fake("");
  // Capturing has to start before the call that writes the message. The report does not stop
  // getFingerprint, which still returns a hash.
  testing::internal::CaptureStderr();
  const std::string hashed = fake.getFingerprint(true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "getFingerprint error: empty fingerprint\n");
  EXPECT_EQ(hashed, kShaOfEmpty);
}

TEST(Fingerprint, CachedFingerprintIsLookedUpOnce) {
  // Alone, the lookup below is the process's first and keeps "first-value"; run with the
  // other tests of the program, one of them may have looked it up before: either way the
  // kept value no longer follows the variable.
  FingerprintVariable variable("first-value");
  const std::string kept = cachedFingerprint(false);
  ASSERT_FALSE(kept.empty());
  const std::string hashed = cachedFingerprint(true);
  // Compared with the hash of the kept text and not with a constant, since an earlier test may
  // have decided what was kept.
  EXPECT_EQ(hashed, TextUtils::sha256(kept));
  variable.set("second-value");
  EXPECT_EQ(cachedFingerprint(true), hashed);  // a change takes effect at the next start
  EXPECT_EQ(cachedFingerprint(false), kept);
}

}  // namespace
}  // namespace core
