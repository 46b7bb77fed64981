// core::UiCredentials: the local API's per-installation secrets — the effective API key (the
// configured UI.auth, or a random key kept in "ui_auth.key") and the self-signed TLS identity
// kept in "ui_cert.pem" and "ui_key.pem", all in the state folder with mode 0600.
#pragma once

#include <json/json.h>

#include <string>

namespace core {

class UiCredentials {
 public:
  static constexpr const char* kAuthKeyFile = "ui_auth.key";
  static constexpr const char* kCertFile = "ui_cert.pem";
  static constexpr const char* kKeyFile = "ui_key.pem";

  struct TlsIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
  };

  UiCredentials() = delete;

  // The key every request must carry: UI.auth of the configuration when it is not empty, else
  // the generated key of "ui_auth.key" (created on first use). Throws skiffen::SysException
  // when the key file can neither be read nor created.
  static std::string effectiveAuthKey(const Json::Value& configuration);
  // The same without creating anything: UI.auth, else the key file's content, else "" (the
  // service has not made its key yet, or this process may not read it).
  static std::string readAuthKey(const Json::Value& configuration);

  // The certificate and key the API serves, generated once (2048-bit RSA, self-signed) when
  // either file is missing or unreadable. Throws skiffen::SysException or std::runtime_error
  // when they can neither be read nor made.
  static TlsIdentity loadOrCreateTlsIdentity();

  // Path of a credentials file in the state folder (ORVANE_FOLDER_PATH + name).
  static std::string path(const char* name);
};

}  // namespace core
