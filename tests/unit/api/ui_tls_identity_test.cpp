// The local API's certificate and key are checked when loaded: a file cut short, random bytes,
// or a key that belongs to another certificate is replaced by a new pair with one log line that
// names the cause; a sound pair is kept. The public copy is written for every local user, and
// never into a folder that others may write.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api/certificate_pin.h"
#include "api/ui_credentials.h"
#include "support/runtime/test_modules.h"

namespace {

using core::UiCredentials;

// Spoils the local API's certificate or key on disk in five ways and expects UiCredentials to
// write a matching pair again, then checks the certificate pin and the public copy. The tests
// share no state but the working folder: each starts with a TempWorkDir, because the certificate
// and key are read and written by bare file name. A pair must be created before it can be damaged,
// pinned or published. Results are judged by the PEM text returned, the bytes on disk and, for the
// damage cases, the captured log.
std::string readIdentityFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of the statement, so the bytes are on disk
// before the caller loads the file.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The string gets its full size first, as RAND_bytes fills memory and does not grow it. Callers
// pass the old file's size, so the content alone changes.
std::string randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size));
  return bytes;
}

struct Damage {
  const char* name;
  const char* file;
  // Gets the file's present text and returns what replaces it.
  std::function<std::string(const std::string&)> change;
  const char* cause;  // part of the log line
};

TEST(UiTlsIdentity, ADamagedOrMismatchedPairIsReplacedWithOneLineNamingTheCause) {
  // The foreign key is made in a folder that ends with the lambda; its text alone survives.
  const std::string otherKey = [] {
    orvane::test::TempWorkDir other;
    return UiCredentials::loadOrCreateTlsIdentity().privateKeyPem;
  }();
  // The first four leave a file that does not parse. In the last one both files parse, so it takes
  // a comparison of key and certificate to notice.
  const Damage damages[] = {
      {"certificate cut in half", UiCredentials::kCertFile,
       [](const std::string& text) { return text.substr(0, text.size() / 2); },
       "ui_cert.pem holds no certificate that parses"},
      {"key cut in half", UiCredentials::kKeyFile,
       [](const std::string& text) { return text.substr(0, text.size() / 2); },
       "ui_key.pem holds no private key that parses"},
      {"certificate of random bytes", UiCredentials::kCertFile,
       [](const std::string& text) { return randomBytes(text.size()); },
       "ui_cert.pem holds no certificate that parses"},
      {"key of random bytes", UiCredentials::kKeyFile,
       [](const std::string& text) { return randomBytes(text.size()); },
       "ui_key.pem holds no private key that parses"},
      {"key of another certificate", UiCredentials::kKeyFile,
       [&](const std::string&) { return otherKey; }, "ui_key.pem is not the key of ui_cert.pem"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    orvane::test::TempWorkDir dir;
    const auto first = UiCredentials::loadOrCreateTlsIdentity();
    EXPECT_EQ(UiCredentials::checkTlsIdentity(first), "");
    writeFile(damage.file, damage.change(readIdentityFile(damage.file)));

    // The capture starts after the first pair is made, so the count of 1 belongs to the second
    // load.
    orvane::test::LogCapture log;
    const auto remade = UiCredentials::loadOrCreateTlsIdentity();
    EXPECT_EQ(UiCredentials::checkTlsIdentity(remade), "");
    // Holds for a damaged key too: the pair is replaced as a whole.
    EXPECT_NE(remade.certificatePem, first.certificatePem);
    EXPECT_EQ(readIdentityFile(UiCredentials::kCertFile), remade.certificatePem);
    EXPECT_EQ(readIdentityFile(UiCredentials::kKeyFile), remade.privateKeyPem);
    EXPECT_EQ(log.count("the local API certificate and key are replaced by new ones"), 1u);
    EXPECT_TRUE(log.contains(damage.cause));
    // The damaged file is kept aside, never deleted.
    bool keptAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      keptAside |=
          entry.path().filename().string().rfind(std::string(damage.file) + ".damaged-", 0) == 0;
    }
    EXPECT_TRUE(keptAside);
    // The new pair is kept from now on.
    EXPECT_EQ(UiCredentials::loadOrCreateTlsIdentity().certificatePem, remade.certificatePem);
  }
}

TEST(UiTlsIdentity, TheWatchdogPinsTheCertificateOfTheStateFolder) {
  orvane::test::TempWorkDir dir;
  EXPECT_EQ(UiCredentials::certificatePin(), "") << "no certificate yet: nothing to pin";
  const auto identity = UiCredentials::loadOrCreateTlsIdentity();
  const std::string pin = UiCredentials::certificatePin();
  EXPECT_EQ(pin.rfind("sha256//", 0), 0u) << pin;
  EXPECT_EQ(pin, orvane::certificatePin(identity.certificatePem));
  // A certificate cut to 100 characters yields no pin, not the earlier one.
  writeFile(UiCredentials::kCertFile, identity.certificatePem.substr(0, 100));
  EXPECT_EQ(UiCredentials::certificatePin(), "");
}

TEST(UiTlsIdentity, ThePublicCopyIsReadableByAllAndRefusesAFolderOthersMayWrite) {
  orvane::test::TempWorkDir dir;
  const auto identity = UiCredentials::loadOrCreateTlsIdentity();
  const std::string folder = dir.path() + "/public";
  EXPECT_EQ(UiCredentials::publishCertificate(folder, identity.certificatePem), "");
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((folder + "/ui_cert.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(readIdentityFile(folder + "/ui_cert.pem"), identity.certificatePem);
  EXPECT_EQ(readIdentityFile(folder + "/ui_cert.pem").find("PRIVATE"), std::string::npos);

  const std::string open = dir.path() + "/open";
  std::filesystem::create_directory(open);
  // Set after creation, since the umask would take bits from a mode given to mkdir.
  std::filesystem::permissions(open, std::filesystem::perms(0777));
  EXPECT_NE(UiCredentials::publishCertificate(open, identity.certificatePem), "");
  EXPECT_FALSE(std::filesystem::exists(open + "/ui_cert.pem"));
  EXPECT_NE(UiCredentials::publishApiState("", "up"), "") << "no folder: nothing written";
}

}  // namespace
