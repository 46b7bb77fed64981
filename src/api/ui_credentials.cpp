#include "api/ui_credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "api/certificate_pin.h"
#include "engine/links/dtls_certificate.h"
#include "runtime/atomic_file.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/owned.h"
#include "runtime/state_file_recovery.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

constexpr std::size_t kAuthKeyBytes = 32;
constexpr const char* kCommonName = "orvane local API";

// The whole file; false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// A key as this service makes it and the CLI sends it: printable ASCII without blanks.
bool isUsableAuthKey(const std::string& key) {
  if (key.empty()) return false;
  for (const char c : key) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string configuredKey(const Json::Value& configuration) {
  return Configuration::textIn(Configuration::sectionIn(configuration, config::kUI), config::kUI,
                               config::kAuth, "");
}

}  // namespace

std::string UiCredentials::path(const char* name) { return CoreUtils::getFilePath(name); }

std::string UiCredentials::readAuthKey(const Json::Value& configuration) {
  const std::string configured = configuredKey(configuration);
  if (!configured.empty()) return configured;
  std::string text;
  if (!readFile(path(kAuthKeyFile), text)) return "";
  return CoreUtils::trim(text);
}

std::string UiCredentials::currentAuthKey() {
  // The service's choice at its start, and the file it saves each configuration from the
  // controller to: UI.auth can come from no other place (no option or variable sets it).
  return readAuthKey(Configuration::peekSaved());
}

std::string UiCredentials::effectiveAuthKey(const Json::Value& configuration) {
  const std::string configured = configuredKey(configuration);
  if (!configured.empty()) return configured;
  const std::string file = path(kAuthKeyFile);
  if (CoreUtils::fileExists(file)) {
    std::string text;
    if (!readFile(file, text)) throw SKIFFEN_EXCEPTION("cannot read the API key file " + file);
    const std::string key = CoreUtils::trim(text);
    // An emptied file is replaced by a new key below.
    if (isUsableAuthKey(key)) return key;
    // A key the CLI cannot send (damaged: control characters, blanks, bytes beyond ASCII) is
    // set aside and replaced, so that the CLI works again without a hand-made repair.
    if (!key.empty()) {
      StateFileRecovery::setAsideAndReport(file, "it holds bytes that are no key",
                                           "a new local API key is made");
    }
  }
  unsigned char random[kAuthKeyBytes];
  if (RAND_bytes(random, sizeof(random)) != 1) {
    throw SKIFFEN_EXCEPTION_NOERR("cannot generate the API key");
  }
  const std::string key = CoreUtils::toHex(random, sizeof(random));
  if (!writeFileAtomically(file, key + "\n", 0600)) {
    throw SKIFFEN_EXCEPTION("cannot write the API key file " + file);
  }
  spdlog::info("UI: generated the local API key in {}", file);
  return key;
}

std::string UiCredentials::checkTlsIdentity(const TlsIdentity& identity) {
  Owned<BIO, BIO_free> certBio(BIO_new_mem_buf(identity.certificatePem.data(),
                                               static_cast<int>(identity.certificatePem.size())));
  Owned<X509, X509_free> certificate(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!certificate) return std::string(kCertFile) + " holds no certificate that parses";
  Owned<BIO, BIO_free> keyBio(BIO_new_mem_buf(identity.privateKeyPem.data(),
                                              static_cast<int>(identity.privateKeyPem.size())));
  Owned<EVP_PKEY, EVP_PKEY_free> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();  // a failed parse leaves errors behind for unrelated later calls
  if (!key) return std::string(kKeyFile) + " holds no private key that parses";
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    return std::string(kKeyFile) + " is not the key of " + kCertFile;
  }
  return "";
}

UiCredentials::TlsIdentity UiCredentials::loadOrCreateTlsIdentity() {
  const std::string certFile = path(kCertFile);
  const std::string keyFile = path(kKeyFile);
  TlsIdentity identity;
  std::string problem;
  std::string damaged;  // the file that cannot be served, set aside before the new pair is made
  const bool certRead = readFile(certFile, identity.certificatePem);
  const bool keyRead = readFile(keyFile, identity.privateKeyPem);
  if (!certRead && !keyRead) {
    problem = "";  // first start: nothing to replace
  } else if (!certRead) {
    problem = std::string(kCertFile) + " is missing or cannot be read";
  } else if (!keyRead) {
    problem = std::string(kKeyFile) + " is missing or cannot be read";
  } else {
    problem = checkTlsIdentity(identity);
    if (problem.empty()) return identity;
    damaged = problem.rfind(kCertFile, 0) == 0 ? certFile : keyFile;
  }
  if (!problem.empty()) {
    // One line says which file, why, and that the pair is made anew; the damaged file is kept.
    const std::string action = "the local API certificate and key are replaced by new ones";
    if (damaged.empty()) {
      StateFileRecovery::report("State file of the local API cannot be read (" + problem +
                                "): " + action);
    } else {
      StateFileRecovery::setAsideAndReport(damaged, problem, action);
    }
  }
  // A key of its own, made here: the keys made ahead for the links stay theirs.
  const skiffendtls::CertificateInfo generated =
      skiffendtls::MakeCertificate(skiffendtls::GenerateKey(), kCommonName);
  Owned<BIO, BIO_free> certBio(BIO_new(BIO_s_mem()));
  Owned<BIO, BIO_free> keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), generated.x509.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), generated.key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    throw SKIFFEN_EXCEPTION_NOERR("cannot write the local API certificate as PEM");
  }
  identity.certificatePem = bioText(certBio.get());
  identity.privateKeyPem = bioText(keyBio.get());
  // The key first: a certificate file without its key is never left behind as valid.
  if (!writeFileAtomically(keyFile, identity.privateKeyPem, 0600) ||
      !writeFileAtomically(certFile, identity.certificatePem, 0600)) {
    throw SKIFFEN_EXCEPTION("cannot write the local API certificate files " + certFile + ", " +
                            keyFile);
  }
  if (problem.empty()) spdlog::info("UI: generated the local API certificate {}", certFile);
  return identity;
}

std::string UiCredentials::certificatePin() {
  std::string pem;
  if (!readFile(path(kCertFile), pem)) return "";
  return orvane::certificatePin(pem);
}

namespace {

// "" when folder is (or has been made) a directory of this user that no one else may write.
std::string usablePublicFolder(const std::string& folder) {
  if (folder.empty()) return "no public folder is configured";
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return "cannot make " + folder + ": " + std::strerror(errno);
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return folder + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return folder + " is not a directory";
  if (info.st_uid != ::geteuid()) return folder + " belongs to another user";
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return folder + " may be written by others";
  // Readable and searchable by everyone: the certificate is for every local user.
  if ((info.st_mode & 0755) != 0755 && ::chmod(folder.c_str(), 0755) != 0) {
    return "cannot open " + folder + " to other users: " + std::strerror(errno);
  }
  return "";
}

std::string publishFile(const std::string& folder, const char* name, const std::string& text) {
  const std::string problem = usablePublicFolder(folder);
  if (!problem.empty()) return problem;
  const std::string file = folder + "/" + name;
  if (!writeFileAtomically(file, text, 0644)) return "cannot write " + file;
  return "";
}

}  // namespace

std::string UiCredentials::publishCertificate(const std::string& folder, const std::string& pem) {
  return publishFile(folder, kPublicCertFile, pem);
}

std::string UiCredentials::publishApiState(const std::string& folder, const std::string& line) {
  return publishFile(folder, kApiStateFile, line + "\n");
}

}  // namespace core
