/*
 * Makes a throwaway certificate authority in a folder, with a server and a client certificate
 * signed by it, using OpenSSL in the process. Creating the authority writes its key and
 * certificate to disk, and each issue reads them back from there, so further certificates can be
 * made for as long as those files exist. One routine builds both the self-signed root and the
 * issued certificates; they differ in issuer and extensions. Any failing step throws
 * std::runtime_error, and the OpenSSL objects and files are held by owners that free them on the
 * way out.
 */
#include "test_ca.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "runtime/owned.h"

namespace testsupport {

// Named rather than anonymous: the test support is compiled in unity batches, where the
// file-local names of all files of a batch meet.
namespace test_ca_files {

using Key = core::Owned<EVP_PKEY, EVP_PKEY_free>;
using Certificate = core::Owned<X509, X509_free>;
using Extension = core::Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Number = core::Owned<BIGNUM, BN_free>;
using File = core::Owned<FILE, fclose>;

// Two days, 172800 seconds, counted from the moment a certificate is made.
constexpr long kValiditySeconds = 2 * 24 * 3600;

// The text names the step: a failed "the serial" reads "test CA: the serial failed".
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("test CA: " + what + " failed");
}

// P-256 keys, made in the process: TLS servers and clients take them as readily as RSA, and
// one takes well under a millisecond, where an RSA-2048 key took a tenth of a second or more
// of a small machine's CPU, three times in every test that starts a controller or broker.
Key newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "making a key");
  return key;
}

// The context names issuer and subject because values such as "hash" and "keyid" are worked out
// from those certificates, not taken literally. X509_add_ext() stores a copy, so the local
// extension is freed on return; -1 appends it, which keeps the caller's order.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension " + value);
}

// A certificate for `cn` on `key`, signed by `issuerKey` in the name of `issuer` (itself when
// null), with the extensions given as (NID, value) pairs after the key identifiers.
Certificate newCertificate(const std::string& cn, EVP_PKEY* key, X509* issuer,
                           EVP_PKEY* issuerKey,
                           const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate cert(X509_new());
  Number serial(BN_new());
  check(cert != nullptr && serial != nullptr, "a new certificate");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "the version");
  // The top bit is forced on, so the serial has exactly 64 bits and is never zero. Random serials
  // keep certificates of one issuer distinct without a counter file.
  check(BN_rand(serial.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "the serial");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) == 1,
        "the name");
  // For a self-signed certificate the issuer is the certificate itself, so its subject must be
  // filled in before the name is copied here.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "the issuer");
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) != nullptr,
        "the validity");
  check(X509_set_pubkey(cert.get(), key) == 1, "the public key");
  // "hash" is computed from the public key, so the key has to be set by now. As every certificate
  // made here gets this identifier, the authority's has one for "keyid" to refer to in those it
  // issues.
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  for (const auto& [nid, value] : extensions) addExtension(cert.get(), signer, nid, value);
  // Comes last, since the signature covers everything set above and a later change would
  // invalidate it. X509_sign() returns the signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

// Opens `path` for writing with `mode`, as the openssl tool does for keys (0600).
File create(const std::string& path, mode_t mode) {
  // An existing file is emptied and reused. The mode counts only when the file is created, so an
  // older file keeps its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  File file(fdopen(fd, "w"));
  // Until fdopen() succeeds nothing owns the descriptor, so it is closed by hand; afterwards
  // closing the FILE closes it too.
  if (file == nullptr) {
    ::close(fd);
    throw std::runtime_error("cannot write " + path);
  }
  return file;
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  File file = create(path, 0600);
  // No cipher is given, so the key is stored unencrypted and loads without a password. The flush
  // brings out write errors, such as a full disk, that would otherwise surface only on closing,
  // where the result is not checked.
  check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            fflush(file.get()) == 0,
        "writing " + path);
}

void writeCertificate(const std::string& path, X509* cert) {
  File file = create(path, 0644);
  check(PEM_write_X509(file.get(), cert) == 1 && fflush(file.get()) == 0, "writing " + path);
}

// A file that cannot be opened and one whose content does not parse give different messages,
// "cannot read" and "reading ... failed".
template <typename T>
T readPem(const std::string& path, T (*read)(FILE*)) {
  File file(fopen(path.c_str(), "r"));
  if (file == nullptr) throw std::runtime_error("cannot read " + path);
  T object = read(file.get());
  check(object != nullptr, "reading " + path);
  return object;
}

Key readKey(const std::string& path) {
  // The type is spelled out because a lambda cannot be used to deduce T; once T is known, it
  // converts to the function pointer.
  return readPem<Key>(path, [](FILE* f) {
    return Key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  });
}

Certificate readCertificate(const std::string& path) {
  return readPem<Certificate>(path, [](FILE* f) {
    return Certificate(PEM_read_X509(f, nullptr, nullptr, nullptr));
  });
}

}  // namespace test_ca_files

using namespace test_ca_files;

TestCa TestCa::create(const std::string& dir, const std::vector<std::string>& extraSans) {
  TestCa ca;
  ca.dir = dir;
  ca.caCert = dir + "/ca.pem";
  ca.caKey = dir + "/ca.key";
  ca.serverCert = dir + "/server.pem";
  ca.serverKey = dir + "/server.key";
  ca.clientCert = dir + "/client.pem";
  ca.clientKey = dir + "/client.key";

  const Key key = newKey();
  const Certificate cert =
      newCertificate("orvane test CA", key.get(), nullptr, key.get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  // Both files must be written before the first issue() call, which loads them from these paths.
  writeKey(ca.caKey, key.get());
  writeCertificate(ca.caCert, cert.get());
  // Entries are in OpenSSL's own syntax, so each extra one needs its type: "DNS:broker" makes the
  // list end in "IP:::1,DNS:broker". "IP:::1" is the prefix "IP:" followed by the address ::1.
  std::string sans = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& s : extraSans) sans += "," + s;
  ca.issue("server", "localhost", "serverAuth", sans);
  ca.issue("client", "orvane-test-client", "clientAuth");
  return ca;
}

// Returns the key path first, then the certificate path. Issuing under a name already used,
// "server" and "client" included, overwrites that pair.
std::pair<std::string, std::string> TestCa::issue(const std::string& name, const std::string& cn,
                                                  const std::string& usage,
                                                  const std::string& sans) const {
  const std::string keyPath = dir + "/" + name + ".key";
  const std::string certPath = dir + "/" + name + ".pem";
  const Key caPrivate = readKey(caKey);
  const Certificate caCertificate = readCertificate(caCert);
  std::vector<std::pair<int, std::string>> extensions{{NID_basic_constraints, "CA:FALSE"},
                                                      {NID_key_usage, "digitalSignature"},
                                                      {NID_ext_key_usage, usage}};
  // Without names the extension is left out altogether, as for the client certificate.
  if (!sans.empty()) extensions.emplace_back(NID_subject_alt_name, sans);
  const Key key = newKey();
  const Certificate cert =
      newCertificate(cn, key.get(), caCertificate.get(), caPrivate.get(), extensions);
  writeKey(keyPath, key.get());
  writeCertificate(certPath, cert.get());
  return {keyPath, certPath};
}

// Returns the content as it stands, line ends included; an empty file gives an empty string, while
// one that cannot be opened throws.
std::string TestCa::readFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace testsupport
