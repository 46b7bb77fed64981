/*
 * Tests encrypted key-value storage on real files in a temporary folder: sealing, typed reads,
 * damage and the handling of the key file. A value is sealed with a key that depends on both a key
 * file and a machine id, then kept in a JSON store found by file name. Since that store is shared
 * within the process, a test can build a second storage object on the same name and see the first
 * one's entries. Several tests rely on this: they write with a good key, change the key file or
 * the machine id, and then read through a new object.
 */
#include "runtime/os/linux_secure_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/core_utils.h"
#include "runtime/shared_preferences.h"
#include "runtime/sys_exception.h"
#include "support/runtime/test_modules.h"

namespace {

using core::os::LinuxSecureStorage;
using orvane::test::TempWorkDir;

// Reads the raw bytes, untouched by any line-end translation. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string readStorageFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SecureStorageTest : public ::testing::Test {
 protected:
  // Stores outlive a test within the process, so the running test's name is part of the file name:
  // "types" in test T gives "types_T.json". Two calls with the same base in one test give the same
  // name, which is how a test reaches one store twice.
  std::string uniqueName(const std::string& base) {
    return base + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
  }
  // The key file path is the same for each call within a test, so two sources differ in the
  // machine id alone.
  LinuxSecureStorage::KeySource source(const std::string& machine = "machine-a") {
    return {dir.path() + "/secure.key", machine};
  }
  TempWorkDir dir;
};

TEST_F(SecureStorageTest, RoundTripOfTextsAndBooleans) {
  LinuxSecureStorage storage(uniqueName("securedCore"), source());
  storage.setString("loginKey", "k-123 with spaces");
  storage.setBool("autoLogin", true);
  storage.setBool("other", false);
  EXPECT_EQ("k-123 with spaces", storage.getString("loginKey", "def"));
  EXPECT_TRUE(storage.getBool("autoLogin", false));
  EXPECT_FALSE(storage.getBool("other", true));
  EXPECT_EQ("def", storage.getString("absent", "def"));
  EXPECT_TRUE(storage.getBool("absent", true));

  // An empty text is a stored value, not an absence: getString returns it instead of the default
  // and contains is true. hasValue asks for more, a text that is not empty.
  storage.setString("empty", "");
  EXPECT_EQ("", storage.getString("empty", "def"));
  EXPECT_TRUE(storage.contains("empty"));
  EXPECT_FALSE(storage.hasValue("empty"));
  EXPECT_TRUE(storage.hasValue("loginKey"));

  // At the raw level an empty string means removal, unlike setString with an empty text, which
  // keeps the entry.
  storage.putRaw("loginKey", "");
  EXPECT_FALSE(storage.contains("loginKey"));
  // Names are case-sensitive, so these are two entries and neither overwrites the other.
  storage.setString("Case", "upper");
  storage.setString("case", "lower");
  EXPECT_EQ("upper", storage.getString("Case", ""));
  EXPECT_EQ("lower", storage.getString("case", ""));
  storage.clear();
  EXPECT_FALSE(storage.contains("autoLogin"));

  // Another storage object on the same file shares the values; a restart reads the file.
  storage.setString("persisted", "yes");
  LinuxSecureStorage again(uniqueName("securedCore"), source());
  EXPECT_EQ("yes", again.getString("persisted", ""));
}

// A read of the wrong type must throw, not fall back to the default. Messages may end up in logs,
// so they name the failed call but must not carry the stored content.
TEST_F(SecureStorageTest, TypeErrorsNeverShowTheValue) {
  LinuxSecureStorage storage(uniqueName("types"), source());
  storage.setBool("flag", true);
  storage.setString("text", "s3cr3t");
  try {
    storage.getString("flag", "");
    FAIL() << "expected a type error";
  } catch (const skiffen::SysException& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("getString called on invalid type"));
    // The message about the flag must not contain "B1" either, so a boolean is held to the same
    // rule as a secret text.
    EXPECT_EQ(std::string::npos, std::string(e.what()).find("B1"));
  }
  try {
    storage.getBool("text", false);
    FAIL() << "expected a type error";
  } catch (const skiffen::SysException& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("getBool called on invalid type"));
    EXPECT_EQ(std::string::npos, std::string(e.what()).find("s3cr3t"));
  }
}

TEST_F(SecureStorageTest, FileHoldsNoPlainTextAndKeyFileIsPrivate) {
  const std::string name = uniqueName("plain");
  LinuxSecureStorage storage(name, source());
  storage.setString("refreshTokenName", "VerySecretTokenValue");
  // The file is read straight after setString: a set reaches the disk by itself, with no separate
  // commit.
  const std::string text = readStorageFile(name);
  EXPECT_EQ(std::string::npos, text.find("refreshTokenName"));
  EXPECT_EQ(std::string::npos, text.find("VerySecretTokenValue"));
  Json::Value onDisk;
  ASSERT_TRUE(core::CoreUtils::jsonFromDisk(name, onDisk));
  ASSERT_EQ(1u, onDisk.size());
  const std::string member = onDisk.getMemberNames()[0];
  // Entries are filed under the SHA-256 of their name. The same name gives the same hash, so a
  // lookup works without the name standing in the file.
  EXPECT_EQ(core::CoreUtils::sha256("refreshTokenName"), member);
  const std::string blob = core::CoreUtils::base64Decode(onDisk[member].asString());
  // The text has 20 characters but the sealed data has 21 bytes, one more than the text itself. In
  // all that makes 1 + 12 + 21 + 16 = 50 bytes.
  EXPECT_EQ(1 + 12 + 21 + 16, static_cast<int>(blob.size())) << "version, nonce, data, tag";
  EXPECT_EQ(1, blob[0]);
  struct stat st {};
  ASSERT_EQ(0, ::stat((dir.path() + "/secure.key").c_str(), &st));
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(32, st.st_size);
}

// The key depends on the machine id and on the key file, so a change of either one must be enough
// to keep the values closed.
TEST_F(SecureStorageTest, StoreCopiedToAnotherMachineDoesNotOpen) {
  const std::string name = uniqueName("copied");
  {
    LinuxSecureStorage storage(name, source("machine-a"));
    storage.setString("loginKey", "value");
  }
  // Another machine id with the same key file.
  LinuxSecureStorage otherMachine(name, source("machine-b"));
  // contains needs just the hashed name and so works without the right key. hasValue must open the
  // value to learn whether it is empty, so it throws like getString.
  EXPECT_TRUE(otherMachine.contains("loginKey"));
  EXPECT_THROW(otherMachine.getString("loginKey", ""), skiffen::SysException);
  EXPECT_THROW(otherMachine.hasValue("loginKey"), skiffen::SysException);
  // The same machine id with another installation's key file.
  LinuxSecureStorage otherKey(name, {dir.path() + "/other.key", "machine-a"});
  try {
    otherKey.getString("loginKey", "");
    FAIL() << "expected decryptString Failed";
  } catch (const skiffen::SysException& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("decryptString Failed"));
  }
  // The failed reads above must not have removed or rewritten the entry: with the right pair of
  // key file and machine id it still opens.
  LinuxSecureStorage sameMachine(name, source("machine-a"));
  EXPECT_EQ("value", sameMachine.getString("loginKey", ""));
}

TEST_F(SecureStorageTest, DamagedValuesAndKeyFilesFailClearly) {
  const std::string name = uniqueName("damaged");
  // The bad entries are planted through the plain store of the same name, under hashed names, so
  // that the secure storage finds them as its own.
  auto* prefs = core::SharedPreferences::getSharedPreferences(name);
  auto editor = prefs->edit();
  editor->putString(core::CoreUtils::sha256("notBase64"), "***");
  // This one is valid Base64 but decodes to 3 bytes, while version, nonce and tag alone take 1 +
  // 12 + 16 = 29. The length has to be checked before the parts are cut out.
  editor->putString(core::CoreUtils::sha256("short"), core::CoreUtils::base64Encode("abc"));
  editor->commit();
  LinuxSecureStorage storage(name, source());
  // Damage is an exception and not an empty result, so a caller can tell it from an entry that was
  // never stored.
  EXPECT_THROW(storage.getRaw("notBase64"), skiffen::SysException);
  EXPECT_THROW(storage.getRaw("short"), skiffen::SysException);
}

// A damaged key file never leaves the device unable to store a login: it is set aside (kept,
// not overwritten) and replaced by its last good copy, so the stored values open again, or,
// without a copy, by a new key that new values are sealed with.
TEST_F(SecureStorageTest, DamagedKeyFileIsSetAsideAndReplacedByItsLastGoodCopy) {
  orvane::test::LogCapture logs;
  const std::string name = uniqueName("restored");
  const std::string keyFile = dir.path() + "/secure.key";
  {
    LinuxSecureStorage storage(name, source());
    storage.setString("loginKey", "the-key");
    EXPECT_EQ("the-key", storage.getString("loginKey", ""));  // the key is proven: copy made
  }
  const std::string good = readStorageFile(keyFile);
  ASSERT_EQ(good, readStorageFile(keyFile + LinuxSecureStorage::kLastGoodSuffix));
  // The first and last cases have the wrong size, 16 and 0 bytes. The middle one has the right 32
  // bytes, so a size check passes it and the damage shows when a stored value fails to open.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"cut in half", good.substr(0, 16)},
               {"random bytes of the right size", std::string(32, '\x5a')},
               {"emptied", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << c.bytes;
    // A new object for each case reads the key file as it now stands; the first read then has to
    // notice the damage, restore the copy and still return the value.
    LinuxSecureStorage storage(name, source());
    EXPECT_EQ("the-key", storage.getString("loginKey", ""));
    EXPECT_EQ(good, readStorageFile(keyFile)) << "the key file is put back";
    EXPECT_TRUE(logs.contains("restored from its last good copy"));
  }
  std::size_t setAside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // A result of 0 from rfind with start position 0 means "starts with". The three files must
    // have different endings after the prefix, or a later one would replace an earlier one and the
    // count would fall short.
    if (entry.path().filename().string().rfind("secure.key.damaged-", 0) == 0) ++setAside;
  }
  EXPECT_EQ(setAside, 3u) << "every damaged key file is kept for inspection";
}

TEST_F(SecureStorageTest, DamagedKeyFileWithoutACopyIsReplacedByANewKey) {
  orvane::test::LogCapture logs;
  std::ofstream(dir.path() + "/bad.key") << "too short";
  LinuxSecureStorage badKey(uniqueName("badkey"), {dir.path() + "/bad.key", "m"});
  // Before, every write failed on the damaged key, so a new login was never kept.
  ASSERT_NO_THROW(badKey.setString("k", "v"));
  EXPECT_EQ("v", badKey.getString("k", ""));
  EXPECT_EQ(32u, std::filesystem::file_size(dir.path() + "/bad.key"));
  EXPECT_TRUE(logs.contains("State file secure.key cannot be read (9 bytes instead of 32)"));
  EXPECT_TRUE(logs.contains("a new key is made"));
  // The end of the set-aside name is not known here, so the folder is searched by prefix and the
  // content is compared with the 9 bytes written at the start.
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("bad.key.damaged-", 0) == 0) {
      kept = readStorageFile(entry.path().string()) == "too short";
    }
  }
  EXPECT_TRUE(kept) << "the damaged key file is set aside, not overwritten";
}

TEST_F(SecureStorageTest, KeyOpenToOthersIsMadePrivateAndLogged) {
  const std::string name = uniqueName("exposed");
  const std::string key = dir.path() + "/secure.key";
  // The temporary object is gone at the end of the statement. The read further down builds a new
  // one, which has to look at the key file again and so meets the changed mode.
  LinuxSecureStorage(name, source()).setString("loginKey", "value");
  ASSERT_EQ(0, ::chmod(key.c_str(), 0644));
  orvane::test::LogCapture logs;
  EXPECT_EQ("value", LinuxSecureStorage(name, source()).getString("loginKey", ""));
  struct stat st {};
  ASSERT_EQ(0, ::stat(key.c_str(), &st));
  // The wider mask also covers the set-user, set-group and sticky bits, so none of them may be
  // left on the key file.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_TRUE(logs.contains("was open to other users (mode 644); made private"));
}

// Both key files hold the right key and would open the value. The refusal can therefore come just
// from the owner or the link, which are checked before the content is used.
TEST_F(SecureStorageTest, KeyOfAnotherUserOrBehindALinkIsRefused) {
  const std::string name = uniqueName("foreign");
  const std::string key = dir.path() + "/secure.key";
  LinuxSecureStorage(name, source()).setString("loginKey", "value");
  const std::string linked = dir.path() + "/linked.key";
  std::filesystem::create_symlink(key, linked);
  const std::string foreign = dir.path() + "/foreign.key";
  std::filesystem::copy_file(key, foreign);
  // Giving a file to another user needs root rights on Linux, so without them the test stops here.
  // Adding 4242 to the current user id ensures a different owner.
  ASSERT_EQ(0, ::chown(foreign.c_str(), ::geteuid() + 4242, ::getegid()))
      << "the test changes a file's owner";
  // A key file and the part of the exception text that must name the reason for its refusal.
  struct Case {
    std::string keyFile;
    std::string why;
  };
  const Case cases[] = {
      {foreign, "belongs to user " + std::to_string(::geteuid() + 4242)},
      {linked, "cannot open secure key file " + linked},
  };
  for (const auto& c : cases) {
    LinuxSecureStorage storage(name, {c.keyFile, "machine-a"});
    try {
      storage.getString("loginKey", "");
      // ADD_FAILURE records the failure and goes on, where FAIL would leave the test and skip the
      // remaining case.
      ADD_FAILURE() << c.keyFile << " was used";
    } catch (const skiffen::SysException& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.why)) << e.what();
    }
  }
}

}  // namespace
