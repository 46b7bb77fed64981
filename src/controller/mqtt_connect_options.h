// core::MqttConnectOptions: the Paho connect and TLS option structures of one push connect,
// together with every text and buffer they point to, so all stay valid during the connect.
#pragma once

#include <MQTTClient.h>

#include <string>
#include <vector>

namespace core {

class MqttConnectOptions {
 public:
  static constexpr int kKeepAliveSeconds = 20;
  static constexpr int kConnectTimeoutSeconds = 15;

  MqttConnectOptions();

  MqttConnectOptions(const MqttConnectOptions&) = delete;
  MqttConnectOptions& operator=(const MqttConnectOptions&) = delete;

  void setCredentials(const std::string& user, const std::string& password);
  // Attaches the TLS options. The broker's certificate is always checked against the trust
  // store (or the system's when none is set) and must name the host that was dialled.
  void enableTls();
  // CA certificates (PEM file) that the broker's certificate must chain to.
  void setTrustStore(const std::string& path);
  // Client certificate and key files; also pins the cipher list and TLS 1.2.
  void setClientCertificate(const std::string& certPath, const std::string& keyPath,
                            const std::string& keyPassphrase);
  void setSslErrorCallback(int (*callback)(const char* text, size_t length, void* context),
                           void* context);
  // Offers one ALPN protocol. Throws skiffen::SysException when the name does not fit the
  // one-byte length of the wire form.
  void setAlpn(const std::string& protocol);

  bool tlsEnabled() const { return options_.ssl != nullptr; }
  MQTTClient_connectOptions& get() { return options_; }
  const MQTTClient_SSLOptions& ssl() const { return ssl_; }

 private:
  MQTTClient_connectOptions options_ = MQTTClient_connectOptions_initializer;
  MQTTClient_SSLOptions ssl_ = MQTTClient_SSLOptions_initializer;
  std::string user_;
  std::string password_;
  std::string trustStore_;
  std::string keyStore_;
  std::string privateKey_;
  std::string keyPassphrase_;
  std::string cipherSuites_;
  // ALPN wire form (length byte, name) plus a terminating zero byte that is not counted.
  std::vector<unsigned char> alpn_;
};

}  // namespace core
