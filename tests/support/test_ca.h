// A throw-away certificate authority for tests: a CA, a server certificate for
// 127.0.0.1/localhost (plus extra names) and a client certificate, as PEM files.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct TestCa {
  std::string dir;
  std::string caCert, caKey;          // the CA
  std::string serverCert, serverKey;  // CN=localhost, SAN localhost, 127.0.0.1, ::1 and extras
  std::string clientCert, clientKey;  // CN=orvane-test-client, for client-certificate auth

  // Creates every file under `dir` (which must exist). `extraSans` are SAN entries such as
  // "IP:10.99.0.1" or "DNS:controller.test". Throws std::runtime_error on failure.
  static TestCa create(const std::string& dir, const std::vector<std::string>& extraSans = {});

  // Issues one more certificate of this CA: <dir>/<name>.key and <dir>/<name>.pem for CN `cn`,
  // extended key usage `usage` ("serverAuth", "clientAuth") and, when given, the SAN entries
  // `sans` ("DNS:localhost,IP:127.0.0.1"). Returns the key's and the certificate's paths.
  // Throws std::runtime_error on failure.
  std::pair<std::string, std::string> issue(const std::string& name, const std::string& cn,
                                            const std::string& usage,
                                            const std::string& sans = "") const;

  static std::string readFile(const std::string& path);
};

}  // namespace testsupport
