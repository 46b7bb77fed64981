// Self-signed certificates of the encrypted link channels and their SHA-256 fingerprint texts.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace skiffendtls {

// A channel's own certificate, its key pair and the fingerprint text the peer pins.
struct CertificateInfo {
  std::shared_ptr<X509> x509;
  std::shared_ptr<EVP_PKEY> key;
  std::string fingerprint;
};

// A fresh 2048-bit RSA key and a self-signed certificate for `commonName`.
// Throws std::runtime_error when a step fails.
CertificateInfo GenerateCertificate(const std::string& commonName);

// A version-1 certificate with subject and issuer CN=`commonName`, valid for 365 days,
// signed by `key` with SHA-256. Null when a step fails.
std::shared_ptr<X509> GenerateX509(EVP_PKEY* key, const std::string& commonName);

// SHA-256 of the certificate's DER form as 32 upper-case hex pairs joined by ':'.
// Throws std::runtime_error when the digest cannot be made.
std::string GenerateFingerprint(X509* certificate);

}  // namespace skiffendtls
