#include "controller/mqtt_connect_options.h"

#include "runtime/sys_exception.h"

namespace core {

MqttConnectOptions::MqttConnectOptions() {
  options_.keepAliveInterval = kKeepAliveSeconds;
  options_.cleansession = 1;
  options_.reliable = 1;
  options_.connectTimeout = kConnectTimeoutSeconds;
  options_.retryInterval = 0;
  options_.will = nullptr;
  options_.username = nullptr;
  options_.password = nullptr;
  options_.serverURIcount = 0;
  options_.serverURIs = nullptr;
  options_.MQTTVersion = MQTTVERSION_DEFAULT;
  options_.maxInflightMessages = -1;
  options_.cleanstart = 0;
  options_.ssl = nullptr;

  ssl_.enableServerCertAuth = 1;
  ssl_.verify = 1;
  ssl_.disableDefaultTrustStore = 0;
}

void MqttConnectOptions::setCredentials(const std::string& user, const std::string& password) {
  user_ = user;
  password_ = password;
  options_.username = user_.c_str();
  options_.password = password_.c_str();
}

void MqttConnectOptions::enableTls() {
  options_.ssl = &ssl_;
  ssl_.enableServerCertAuth = 1;
  ssl_.verify = 1;
}

void MqttConnectOptions::setTrustStore(const std::string& path) {
  trustStore_ = path;
  ssl_.trustStore = trustStore_.c_str();
}

void MqttConnectOptions::setClientCertificate(const std::string& certPath,
                                              const std::string& keyPath,
                                              const std::string& keyPassphrase) {
  keyStore_ = certPath;
  privateKey_ = keyPath;
  keyPassphrase_ = keyPassphrase;
  cipherSuites_ = "DEFAULT";
  ssl_.keyStore = keyStore_.c_str();
  ssl_.privateKey = privateKey_.c_str();
  ssl_.privateKeyPassword = keyPassphrase_.c_str();
  ssl_.enabledCipherSuites = cipherSuites_.c_str();
  ssl_.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
}

void MqttConnectOptions::setSslErrorCallback(int (*callback)(const char* text, size_t length,
                                                             void* context),
                                             void* context) {
  ssl_.ssl_error_cb = callback;
  ssl_.ssl_error_context = context;
}

void MqttConnectOptions::setAlpn(const std::string& protocol) {
  if (protocol.empty() || protocol.size() > 255) {
    throw SKIFFEN_EXCEPTION_NOERR("invalid ALPN protocol name length " +
                                  std::to_string(protocol.size()));
  }
  alpn_.assign(1, static_cast<unsigned char>(protocol.size()));
  alpn_.insert(alpn_.end(), protocol.begin(), protocol.end());
  // The library copies the list as a C text; the zero keeps that copy within the buffer.
  alpn_.push_back(0);
  ssl_.protos = alpn_.data();
  ssl_.protos_len = static_cast<unsigned int>(alpn_.size() - 1);
}

}  // namespace core
