/*
 * Runs MqttCertFiles against real temporary folders, in both of its storage modes. Without a
 * storage argument the key material is expected under /proc/self/fd paths with nothing on disk;
 * with Storage::Folder it lies in private files, and modes, links and clean-up are checked. The
 * constructor prepares the storage, write() takes a name, the content and an error text and
 * returns the path to read from, and that path holds only as long as the object, which is why some
 * tests end it in an inner block and look again afterwards.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "controller/mqtt_cert_files.h"
#include "runtime/sys_exception.h"
#include "support/child_process.h"

namespace {

using core::MqttCertFiles;
using ::testing::HasSubstr;

// Uses lstat, so a link is reported as itself and not as its target. The mask drops the file type
// bits and keeps the permission, setuid, setgid and sticky bits, so a plain 0600 file compares
// equal to 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, not as an error, so a check for exact
// content also proves that the file was there.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Storage = MqttCertFiles::Storage;

// The key material lives in memory files: readable by the library through its path while the
// object lives, nothing in the folder (not even the folder), and no disk space needed. A folder
// that cannot be made at all (a full or read-only disk fails the same way) does not matter.
TEST(PushCertFiles, KeyMaterialIsHeldInMemoryAndNeedsNoFolder) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  // The first folder is merely absent; the second lies below a regular file, so no mkdir can ever
  // make it, even for root.
  for (const std::string& folder : {dir.file("certs"), dir.file("plain") + "/certs"}) {
    SCOPED_TRACE(folder);
    std::vector<std::string> paths;
    {
      MqttCertFiles files(folder);
      paths.push_back(files.write("2c9705c7", "CA", "failed to write trust cert to file"));
      paths.push_back(files.write("2afd059c", "KEY", "failed to write private key to file"));
      EXPECT_EQ(Storage::Memory, files.storage());
      EXPECT_EQ("CA", read(paths[0]));
      EXPECT_EQ("KEY", read(paths[1]));
      EXPECT_THAT(paths[0], ::testing::StartsWith("/proc/self/fd/"));
      EXPECT_FALSE(std::filesystem::exists(folder));
      // Sealed: what the library reads is what was written.
      const int fd = ::open(paths[1].c_str(), O_WRONLY | O_CLOEXEC);
      // Opening for writing may succeed or fail, and either is accepted; what must not happen is
      // that a byte gets written. The short circuit keeps write() from being called with a
      // negative descriptor.
      EXPECT_TRUE(fd < 0 || ::write(fd, "X", 1) < 0) << "writable";
      if (fd >= 0) ::close(fd);
      EXPECT_EQ("KEY", read(paths[1]));
    }
    // Once the object is gone its descriptor number may be taken by something else, so the test
    // compares content and does not demand that the path has vanished.
    for (const std::string& path : paths) EXPECT_NE("KEY", read(path)) << path << " stays open";
  }
}

// A file that an earlier connect left in the folder goes with the next connect.
TEST(PushCertFiles, ALeftOverKeyFileIsRemoved) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("certs");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  std::ofstream(folder + "/2afd059c") << "OLD KEY";
  // The old file is already there when the object is made, and the check comes after write(), so
  // the test does not pin down which of the two steps removes it.
  MqttCertFiles files(folder);
  files.write("2afd059c", "KEY", "failed to write private key to file");
  EXPECT_FALSE(std::filesystem::exists(folder + "/2afd059c"));
}

TEST(PushCertFiles, FilesArePrivateAndGoWithTheObject) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("certs");
  std::string path;
  {
    MqttCertFiles files(folder, Storage::Folder);
    EXPECT_EQ(0700u, modeOf(folder));
    path = files.write("1f9304ce", "-----BEGIN CERTIFICATE-----\n", "failed to write cert to file");
    EXPECT_EQ(folder + "/1f9304ce", path);
    EXPECT_EQ(0600u, modeOf(path));
    EXPECT_EQ("-----BEGIN CERTIFICATE-----\n", read(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // Destroying the object takes its files but leaves the folder itself.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(PushCertFiles, AnOpenFolderIsMadePrivate) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("certs");
  // An existing folder with wider rights is accepted and tightened from 0755 to 0700, whereas a
  // link in its place is refused in the next test.
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  MqttCertFiles files(folder, Storage::Folder);
  EXPECT_EQ(0700u, modeOf(folder));
}

TEST(PushCertFiles, ALinkInPlaceOfTheFolderIsRefused) {
  testsupport::TempDir dir;
  const std::string target = dir.file("elsewhere");
  // The target is a private directory of the same user, so the link itself is the only ground for
  // refusal.
  ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
  const std::string folder = dir.file("certs");
  ASSERT_EQ(0, ::symlink(target.c_str(), folder.c_str()));
  EXPECT_THROW(MqttCertFiles files(folder, Storage::Folder), skiffen::SysException);
}

TEST(PushCertFiles, AnOldFileOrLinkIsReplacedNotFollowed) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("certs");
  const std::string outside = dir.file("outside.txt");
  std::ofstream(outside) << "keep me";
  // The object is made before the link and the old file are planted, so it is write() that meets
  // them. Had it followed the link, outside.txt would hold the key.
  MqttCertFiles files(folder, Storage::Folder);
  ASSERT_EQ(0, ::symlink(outside.c_str(), (folder + "/2afd059c").c_str()));
  std::ofstream(folder + "/2c9705c7") << "old";
  ::chmod((folder + "/2c9705c7").c_str(), 0644);

  const std::string key = files.write("2afd059c", "KEY", "failed to write private key to file");
  const std::string trust = files.write("2c9705c7", "CA", "failed to write trust cert to file");
  EXPECT_EQ("keep me", read(outside));
  EXPECT_EQ("KEY", read(key));
  EXPECT_EQ(0600u, modeOf(key));
  EXPECT_EQ(0600u, modeOf(trust));
  // The count covers the two files written here; the second call finds nothing left and returns 0.
  EXPECT_EQ(2u, files.removeAll());
  EXPECT_EQ(0u, files.removeAll());
}

TEST(PushCertFiles, AFailedWriteThrowsItsMessage) {
  testsupport::TempDir dir;
  const std::string folder = dir.file("certs");
  MqttCertFiles files(folder, Storage::Folder);
  // Removing the folder after construction makes the later write() fail for root as well, which a
  // change of rights would not.
  std::filesystem::remove_all(folder);
  try {
    files.write("1f9304ce", "x", "failed to write cert to file");
    FAIL() << "no exception";
  } catch (const skiffen::SysException& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to write cert to file"));
  }
}

}  // namespace
