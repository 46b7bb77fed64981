#include "api/ui_credentials.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "engine/links/dtls_certificate.h"
#include "runtime/atomic_file.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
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

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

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
  return configuration[config::kUI][config::kAuth].asString();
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

UiCredentials::TlsIdentity UiCredentials::loadOrCreateTlsIdentity() {
  const std::string certFile = path(kCertFile);
  const std::string keyFile = path(kKeyFile);
  TlsIdentity identity;
  if (readFile(certFile, identity.certificatePem) && readFile(keyFile, identity.privateKeyPem) &&
      identity.certificatePem.find("-----BEGIN CERTIFICATE-----") != std::string::npos &&
      identity.privateKeyPem.find("PRIVATE KEY-----") != std::string::npos) {
    return identity;
  }
  const skiffendtls::CertificateInfo generated = skiffendtls::GenerateCertificate(kCommonName);
  std::unique_ptr<BIO, BioDeleter> certBio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioDeleter> keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), generated.x509.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), generated.key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    throw std::runtime_error("cannot write the local API certificate as PEM");
  }
  identity.certificatePem = bioText(certBio.get());
  identity.privateKeyPem = bioText(keyBio.get());
  // The key first: a certificate file without its key is never left behind as valid.
  if (!writeFileAtomically(keyFile, identity.privateKeyPem, 0600) ||
      !writeFileAtomically(certFile, identity.certificatePem, 0600)) {
    throw SKIFFEN_EXCEPTION("cannot write the local API certificate files " + certFile + ", " +
                            keyFile);
  }
  spdlog::info("UI: generated the local API certificate {}", certFile);
  return identity;
}

}  // namespace core
