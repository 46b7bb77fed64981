#include "cli/api_access.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace troubleshooting {

namespace {

constexpr const char* kAuthKeyVariable = "ORVANE_AUTH_KEY";
constexpr const char* kStateDirVariable = "ORVANE_STATE_DIR";
constexpr const char* kPortVariable = "ORVANE_UI_PORT";
constexpr const char* kAuthKeyFile = "ui_auth.key";
constexpr const char* kCertificateFile = "ui_cert.pem";
constexpr const char* kDefaultPort = "5802";
constexpr const char* kApiHost = "localhost";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string checkedKey(const std::string& key, const std::string& origin) {
  const std::string value = trimmed(key);
  if (value.empty()) throw ApiAccessError("The local API key in " + origin + " is empty");
  for (const unsigned char c : value) {
    // The key travels in a header line: control characters could end it early.
    if (c < 0x20 || c == 0x7F) {
      throw ApiAccessError("The local API key in " + origin + " holds control characters");
    }
  }
  return value;
}

std::string readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    throw ApiAccessError("Cannot read the local API key from " + path + " (" +
                         std::strerror(error) + "): run orvane-cli as root or set " +
                         kAuthKeyVariable);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return checkedKey(text.str(), path);
}

std::string checkedPort(const std::string& text) {
  const std::string port = text.empty() ? kDefaultPort : text;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0' || number < 1 || number > 65535) {
    throw ApiAccessError(std::string("The local API port in ") + kPortVariable +
                         " is not a port: " + port);
  }
  return std::to_string(number);
}

// The curl pin of a PEM certificate's public key; empty when the file cannot be opened.
std::string publicKeyPin(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!file) return {};
  std::unique_ptr<X509, void (*)(X509*)> certificate(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!certificate) throw ApiAccessError("The certificate " + path + " cannot be read");
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  unsigned char* der = nullptr;
  const int length = key ? i2d_PUBKEY(key, &der) : -1;
  if (length <= 0) throw ApiAccessError("The certificate " + path + " has no usable public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string("sha256//") + reinterpret_cast<const char*>(encoded);
}

}  // namespace

ApiAccessSource ApiAccessSource::fromEnvironment() {
  ApiAccessSource source;
  if (std::getenv(kAuthKeyVariable)) source.authKey = environment(kAuthKeyVariable);
  const std::string stateDir = environment(kStateDirVariable);
  if (!stateDir.empty()) source.stateDir = stateDir;
  source.port = environment(kPortVariable);
  return source;
}

ApiAccess loadApiAccess(const ApiAccessSource& source) {
  ApiAccess access;
  access.baseUrl = std::string("https://") + kApiHost + ":" + checkedPort(source.port) + "/";
  access.authKey = source.authKey ? checkedKey(*source.authKey, kAuthKeyVariable)
                                  : readKeyFile(source.stateDir + "/" + kAuthKeyFile);
  access.pinnedPublicKey = publicKeyPin(source.stateDir + "/" + kCertificateFile);
  return access;
}

const ApiAccess& apiAccess() {
  static const ApiAccess access = loadApiAccess(ApiAccessSource::fromEnvironment());
  return access;
}

}  // namespace troubleshooting
