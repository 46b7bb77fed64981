// The pin of the local API's certificate as libcurl checks it ("sha256//" and the base64 of the
// SHA-256 of the certificate's public key). Header-only so that orvane-cli, which links no code
// of the service, computes the very same pin as the service's watchdog.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace orvane {

// The pin of the first certificate of a PEM text; empty when the text holds no certificate
// that parses or its public key cannot be encoded.
inline std::string certificatePin(const std::string& pem) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          &BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, void (*)(X509*)> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!certificate) return {};
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  unsigned char* der = nullptr;
  const int length = key ? i2d_PUBKEY(key, &der) : -1;
  if (length <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string("sha256//") + reinterpret_cast<const char*>(encoded);
}

}  // namespace orvane
