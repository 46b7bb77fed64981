// core::UiCredentials: the local API's per-installation secrets — the effective API key (the
// configured UI.auth, or a random key kept in "ui_auth.key") and the self-signed TLS identity
// kept in "ui_cert.pem" and "ui_key.pem", all in the state folder with mode 0600 — and the
// public copy of that certificate that every local user may read to check the service.
#pragma once

#include <json/json.h>

#include <string>

namespace core {

class UiCredentials {
 public:
  static constexpr const char* kAuthKeyFile = "ui_auth.key";
  static constexpr const char* kCertFile = "ui_cert.pem";
  static constexpr const char* kKeyFile = "ui_key.pem";
  // In the public folder (UI.PublicFolder): the certificate, readable by every local user, and
  // one line saying whether the API is up and, when not, why.
  static constexpr const char* kPublicCertFile = "ui_cert.pem";
  static constexpr const char* kApiStateFile = "api_state";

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
  // The key the running service checks now, as another process of the installation (the
  // watchdog) finds it without changing anything: UI.auth of the configuration the service
  // took from its saved files ("config.json", or its last good copy when "config.json" cannot
  // be read) and rewrites at each login, else the key file's content; "" when there is none.
  static std::string currentAuthKey();

  // The certificate and key the API serves, generated (self-signed) when either file is
  // missing, does not parse, or the key does not belong to the certificate; a replaced pair is
  // logged once with the cause. Throws skiffen::SysException or std::runtime_error when they
  // can neither be read nor made.
  static TlsIdentity loadOrCreateTlsIdentity();
  // Why the pair cannot be served ("" when it can): each parses as PEM and the private key is
  // the certificate's.
  static std::string checkTlsIdentity(const TlsIdentity& identity);
  // The curl pin of the certificate in the state folder; "" when it is missing or damaged.
  static std::string certificatePin();

  // Writes the certificate (public, mode 0644) into folder, made 0755 when missing. Refuses a
  // folder that is not a directory owned by this process's user or that others may write.
  // Returns "" or the reason it was not written.
  static std::string publishCertificate(const std::string& folder, const std::string& pem);
  // Writes the API state line into folder (mode 0644), same checks; "" or the reason.
  static std::string publishApiState(const std::string& folder, const std::string& line);

  // Path of a credentials file in the state folder (ORVANE_FOLDER_PATH + name).
  static std::string path(const char* name);
};

}  // namespace core
