#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/mqtt_connect_options.h"
#include "runtime/sys_exception.h"

namespace {

using core::MqttConnectOptions;

TEST(PushConnectOptions, AlpnIsOneLengthPrefixedEntry) {
  MqttConnectOptions options;
  options.enableTls();
  options.setAlpn("x-amzn-mqtt-ca");
  const auto& ssl = options.ssl();
  ASSERT_EQ(15u, ssl.protos_len);
  EXPECT_EQ(14, ssl.protos[0]);
  EXPECT_EQ("x-amzn-mqtt-ca",
            std::string(reinterpret_cast<const char*>(ssl.protos) + 1, ssl.protos_len - 1));
  // The list stays a terminated text for the library's copy.
  EXPECT_EQ(0, ssl.protos[ssl.protos_len]);
}

TEST(PushConnectOptions, AlpnNameThatDoesNotFitItsLengthByteIsRefused) {
  MqttConnectOptions options;
  EXPECT_NO_THROW(options.setAlpn(std::string(255, 'a')));
  EXPECT_THROW(options.setAlpn(std::string(256, 'a')), skiffen::SysException);
  EXPECT_THROW(options.setAlpn(""), skiffen::SysException);
}

TEST(PushConnectOptions, TlsAlwaysChecksTheBrokerAndItsName) {
  MqttConnectOptions options;
  EXPECT_FALSE(options.tlsEnabled());
  options.setCredentials("user", "secret");
  options.enableTls();
  ASSERT_TRUE(options.tlsEnabled());
  EXPECT_EQ(1, options.get().ssl->enableServerCertAuth);
  EXPECT_EQ(1, options.get().ssl->verify);
  EXPECT_EQ(nullptr, options.get().ssl->trustStore) << "no setting: the system's CAs";
  EXPECT_EQ(0, options.get().ssl->disableDefaultTrustStore);
  EXPECT_STREQ("user", options.get().username);
  EXPECT_STREQ("secret", options.get().password);
}

TEST(PushConnectOptions, ClientCertificatePinsTls12AndDefaultCiphers) {
  MqttConnectOptions options;
  options.enableTls();
  options.setTrustStore("/state/push-certs/2c9705c7");
  options.setClientCertificate("/state/push-certs/1f9304ce", "/state/push-certs/2afd059c",
                               "push-id");
  const auto& ssl = options.ssl();
  EXPECT_STREQ("/state/push-certs/2c9705c7", ssl.trustStore);
  EXPECT_STREQ("/state/push-certs/1f9304ce", ssl.keyStore);
  EXPECT_STREQ("/state/push-certs/2afd059c", ssl.privateKey);
  EXPECT_STREQ("push-id", ssl.privateKeyPassword);
  EXPECT_STREQ("DEFAULT", ssl.enabledCipherSuites);
  EXPECT_EQ(MQTT_SSL_VERSION_TLS_1_2, ssl.sslVersion);
  EXPECT_EQ(20, options.get().keepAliveInterval);
  EXPECT_EQ(15, options.get().connectTimeout);
  EXPECT_EQ(1, options.get().cleansession);
}

}  // namespace
