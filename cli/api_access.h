// Where the service's local API listens and how orvane-cli proves itself to it: the port, the
// per-installation API key and the public key of the per-installation certificate.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace troubleshooting {

// The API key or the certificate cannot be had; the message says which file and why.
class ApiAccessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ApiAccess {
  std::string baseUrl;  // "https://localhost:<port>/"
  std::string authKey;  // sent as "Auth-Key"
  // "sha256//<base64>" of the certificate's public key: the key is sent only to a server that
  // presents it. Never empty: without a certificate to pin, loadApiAccess refuses.
  std::string pinnedPublicKey;
  std::string port;
  // The service's public line on its API ("up: ..." or "not up: <why>").
  std::string apiStateFile;
};

// What the access is made from: the environment (ORVANE_AUTH_KEY, ORVANE_STATE_DIR,
// ORVANE_PUBLIC_DIR, ORVANE_UI_PORT) or a test's own values.
struct ApiAccessSource {
  std::optional<std::string> authKey;
  std::string stateDir = "/var/lib/orvane";
  // Where the service publishes its certificate for every local user.
  std::string publicDir = "/run/orvane";
  std::string port;  // empty: the service's default port

  static ApiAccessSource fromEnvironment();
};

// Reads the key ("ui_auth.key" in the state folder unless given) and the certificate
// ("ui_cert.pem" of the state folder, else the public copy in publicDir, which must belong to
// root or this user and be writable by nobody else). Throws ApiAccessError with one line for
// the user when the key cannot be read, is empty, the port is not a port, or no certificate can
// be pinned (the key is then never sent).
ApiAccess loadApiAccess(const ApiAccessSource& source);

// The service's own words on why its API is not up ("" when it says nothing of the kind).
std::string apiNotUpReason(const ApiAccess& access);

// loadApiAccess of the environment, done once per process at the first use.
const ApiAccess& apiAccess();

}  // namespace troubleshooting
