// core::MqttConnectOptions: what one push connect asks of the broker connection (session,
// time-outs, credentials) and of its TLS: the trust store, the client certificate and key, the
// cipher list and protocol version, ALPN. The TLS part becomes an OpenSSL context of our own
// (createTlsContext), so the broker's certificate and its name are checked the same way
// whatever the MQTT library would do by default.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/owned.h"

namespace core {

class MqttConnectOptions {
 public:
  static constexpr int kKeepAliveSeconds = 20;
  static constexpr int kConnectTimeoutSeconds = 15;

  // Receives each TLS error line (OpenSSL's queue, or why the broker's certificate failed).
  using SslErrorCallback = int (*)(const char* text, size_t length, void* context);
  struct SslErrorSink {
    SslErrorCallback callback = nullptr;
    void* context = nullptr;
    // Hands one line to the callback, if any.
    void report(const std::string& text) const;
    // Reports every line of OpenSSL's error queue of this thread, emptying it; `what` when
    // the queue is empty.
    void reportOpenSslErrors(const std::string& what) const;
  };

  MqttConnectOptions() = default;
  MqttConnectOptions(const MqttConnectOptions&) = delete;
  MqttConnectOptions& operator=(const MqttConnectOptions&) = delete;

  void setCredentials(const std::string& user, const std::string& password);
  void setConnectTimeout(int seconds) { connectTimeoutSeconds_ = seconds; }
  // The library takes 5 s at the least (or 0: none).
  void setKeepAlive(int seconds) { keepAliveSeconds_ = seconds; }
  // Attaches the TLS options. The broker's certificate is always checked against the trust
  // store (or the system's when none is set) and must name the host that was dialled.
  void enableTls() { tls_ = true; }
  // CA certificates (PEM file) that the broker's certificate must chain to.
  void setTrustStore(const std::string& path) { trustStore_ = path; }
  // Client certificate and key files; also pins the cipher list and TLS 1.2.
  void setClientCertificate(const std::string& certPath, const std::string& keyPath,
                            const std::string& keyPassphrase);
  void setSslErrorCallback(SslErrorCallback callback, void* context);
  // Offers one ALPN protocol. Throws skiffen::SysException when the name does not fit the
  // one-byte length of the wire form.
  void setAlpn(const std::string& protocol);

  int keepAliveSeconds() const { return keepAliveSeconds_; }
  int connectTimeoutSeconds() const { return connectTimeoutSeconds_; }
  bool cleanSession() const { return true; }
  bool hasCredentials() const { return hasCredentials_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  bool tlsEnabled() const { return tls_; }
  const std::string& trustStore() const { return trustStore_; }
  const std::string& keyStore() const { return keyStore_; }
  const std::string& privateKey() const { return privateKey_; }
  const std::string& keyPassphrase() const { return keyPassphrase_; }
  const std::string& cipherSuites() const { return cipherSuites_; }
  bool tls12Only() const { return tls12Only_; }
  // ALPN wire form (length byte, name); empty when none is offered.
  const std::vector<unsigned char>& alpn() const { return alpn_; }

  const SslErrorSink& sslErrorSink() const { return sslErrors_; }

  // The TLS context for a connection to `host` (a name or an IP address literal): the peer's
  // certificate checked against the trust store or the system's, and its name against `host`;
  // the client certificate and key loaded (the key decrypted with its pass phrase). Why a
  // certificate is refused in a handshake goes to `sink`, which must outlive the context. Null
  // when a setting cannot be applied; each OpenSSL error line goes to `sink` first.
  Owned<SSL_CTX, SSL_CTX_free> createTlsContext(const std::string& host,
                                                const SslErrorSink& sink) const;

 private:
  int keepAliveSeconds_ = kKeepAliveSeconds;
  int connectTimeoutSeconds_ = kConnectTimeoutSeconds;
  bool hasCredentials_ = false;
  std::string user_;
  std::string password_;
  bool tls_ = false;
  std::string trustStore_;
  std::string keyStore_;
  std::string privateKey_;
  std::string keyPassphrase_;
  std::string cipherSuites_;
  bool tls12Only_ = false;
  std::vector<unsigned char> alpn_;
  SslErrorSink sslErrors_;
};

}  // namespace core
