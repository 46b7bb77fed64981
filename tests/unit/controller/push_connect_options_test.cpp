/*
 * Checks MqttConnectOptions in two stages: first the values its setters keep, then the OpenSSL
 * context that createTlsContext() builds from them for one host. TLS is enabled before a context
 * is asked for, and failures come back as an empty context with the reasons sent line by line to
 * an SslErrorSink. No broker is contacted; the tests read the settings back from the context.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "controller/mqtt_connect_options.h"
#include "runtime/sys_exception.h"

namespace {

using core::MqttConnectOptions;

// Collects error lines for a sink made of a function and a context pointer. add() is static so
// that it fits a plain C callback, and gets its object back through the context. In OpenSSL's
// error printing callbacks of this shape, a positive return asks for the next line.
struct Lines {
  std::vector<std::string> lines;
  static int add(const char* text, size_t length, void* context) {
    static_cast<Lines*>(context)->lines.emplace_back(text, length);
    return 1;
  }
};

TEST(PushConnectOptions, AlpnIsOneLengthPrefixedEntry) {
  MqttConnectOptions options;
  options.enableTls();
  options.setAlpn("x-amzn-mqtt-ca");
  const auto& alpn = options.alpn();
  // One length byte and 14 characters make 15 bytes; the length does not count itself.
  ASSERT_EQ(15u, alpn.size());
  EXPECT_EQ(14, alpn[0]);
  EXPECT_EQ("x-amzn-mqtt-ca", std::string(alpn.begin() + 1, alpn.end()));
}

TEST(PushConnectOptions, AlpnNameThatDoesNotFitItsLengthByteIsRefused) {
  MqttConnectOptions options;
  // 255 is the largest length one byte can state; 256 would wrap to 0.
  EXPECT_NO_THROW(options.setAlpn(std::string(255, 'a')));
  EXPECT_THROW(options.setAlpn(std::string(256, 'a')), skiffen::SysException);
  EXPECT_THROW(options.setAlpn(""), skiffen::SysException);
}

TEST(PushConnectOptions, TlsAlwaysChecksTheBrokerAndItsName) {
  MqttConnectOptions options;
  EXPECT_FALSE(options.tlsEnabled());
  EXPECT_FALSE(options.hasCredentials());
  options.setCredentials("user", "secret");
  options.enableTls();
  ASSERT_TRUE(options.tlsEnabled());
  EXPECT_TRUE(options.trustStore().empty()) << "no setting: the system's CAs";
  EXPECT_EQ("user", options.user());
  EXPECT_EQ("secret", options.password());
  EXPECT_EQ(20, options.keepAliveSeconds());
  EXPECT_EQ(15, options.connectTimeoutSeconds());
  EXPECT_TRUE(options.cleanSession());

  Lines errors;
  const MqttConnectOptions::SslErrorSink sink{&Lines::add, &errors};
  struct Case {
    std::string host;
    bool ip;
  };
  for (const Case& c :
       {Case{"broker.example.test", false}, Case{"192.0.2.7", true}, Case{"2001:db8::7", true}}) {
    const auto ctx = options.createTlsContext(c.host, sink);
    ASSERT_TRUE(ctx) << c.host;
    // The verify mode is a set of flags, so only the peer bit is tested and others may be set
    // beside it.
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(ctx.get()) & SSL_VERIFY_PEER) << c.host;
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
    // An address must be matched against a certificate's IP entries and a name against its DNS
    // entries, so each kind of host lands in its own field. The get1 call returns a copy that has
    // to be freed; the get0 calls only lend a pointer owned by the context.
    if (c.ip) {
      char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
      EXPECT_NE(nullptr, ip) << c.host;
      OPENSSL_free(ip);
    } else {
      ASSERT_NE(nullptr, X509_VERIFY_PARAM_get0_host(param, 0)) << c.host;
      EXPECT_EQ(c.host, X509_VERIFY_PARAM_get0_host(param, 0));
    }
  }
  // Checked before the empty host is tried, since that refused call may add lines to the same
  // sink.
  EXPECT_TRUE(errors.lines.empty());
  EXPECT_FALSE(options.createTlsContext("", sink)) << "no name, nothing to check it against";
}

TEST(PushConnectOptions, ClientCertificatePinsTls12AndDefaultCiphers) {
  MqttConnectOptions options;
  options.enableTls();
  // These paths need not exist: the test only reads the settings back and builds no context from
  // them.
  options.setTrustStore("/state/push-certs/2c9705c7");
  options.setClientCertificate("/state/push-certs/1f9304ce", "/state/push-certs/2afd059c",
                               "push-id");
  EXPECT_EQ("/state/push-certs/2c9705c7", options.trustStore());
  EXPECT_EQ("/state/push-certs/1f9304ce", options.keyStore());
  EXPECT_EQ("/state/push-certs/2afd059c", options.privateKey());
  EXPECT_EQ("push-id", options.keyPassphrase());
  EXPECT_EQ("DEFAULT", options.cipherSuites());
  EXPECT_TRUE(options.tls12Only());
}

// Settings that cannot be applied fail the context, each with a line for the TLS error report.
TEST(PushConnectOptions, UnusableTlsFilesAreReported) {
  struct Case {
    const char* name;
    std::string trustStore;
    std::string cert;
  };
  const Case cases[] = {
      {"missing trust store", "/nonexistent/ca.pem", ""},
      {"missing client certificate", "", "/nonexistent/client.pem"},
  };
  for (const Case& c : cases) {
    MqttConnectOptions options;
    options.enableTls();
    if (!c.trustStore.empty()) options.setTrustStore(c.trustStore);
    if (!c.cert.empty()) options.setClientCertificate(c.cert, "/nonexistent/client.key", "x");
    // Fresh for each case, so lines from the first failure cannot satisfy the check of the second.
    Lines errors;
    EXPECT_FALSE(options.createTlsContext("broker.test", {&Lines::add, &errors})) << c.name;
    EXPECT_FALSE(errors.lines.empty()) << c.name;
  }
}

}  // namespace
