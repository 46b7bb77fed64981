/*
 * Stores the settings of a broker connection and turns them into an OpenSSL client context. The
 * setters only fill fields; files are read and values reach OpenSSL when createTlsContext runs,
 * which stops at the first failure, reports it to the sink it was given and returns null. The
 * context also carries that sink's address, so a certificate refused later, during the handshake,
 * is reported the same way. The sink must therefore outlive every handshake made with the context.
 */
#include "controller/mqtt_connect_options.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "runtime/sys_exception.h"

namespace core {

namespace {

// Where a context keeps the sink that hears why a peer certificate was refused.
int tlsSinkIndex() {
  // Registered once per process, on first use; the setter and the verify callback must share this
  // index to find the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's own verdict stands; a refusal is reported with its reason (unknown CA, expired,
// host name mismatch), which the handshake's error line alone does not say.
int verifyBrokerCertificate(int preverifyOk, X509_STORE_CTX* store) {
  if (preverifyOk == 1) return 1;
  // OpenSSL passes only the store, so the sink is reached from store to connection to context.
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* sink = ssl == nullptr
                         ? nullptr
                         : static_cast<const MqttConnectOptions::SslErrorSink*>(
                               SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsSinkIndex()));
  if (sink != nullptr) {
    const int error = X509_STORE_CTX_get_error(store);
    // Depth 0 is the broker's own certificate, 1 its issuer, and so on up the chain.
    sink->report(std::string("broker certificate refused: ") +
                 X509_verify_cert_error_string(error) + " (depth " +
                 std::to_string(X509_STORE_CTX_get_error_depth(store)) + ")");
  }
  // Returning 0 ends the handshake, whether or not a sink heard the reason.
  return 0;
}

// Brackets are not accepted: "::1" is a literal, "[::1]" is not.
bool isIpLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

void MqttConnectOptions::SslErrorSink::report(const std::string& text) const {
  // The pointer is good only during the call, so a callback that keeps the text must copy it.
  if (callback != nullptr) callback(text.c_str(), text.size(), context);
}

// Empties the calling thread's error queue, oldest first, one report per entry; with an empty
// queue `what` is reported alone, so a failure is never silent.
void MqttConnectOptions::SslErrorSink::reportOpenSslErrors(const std::string& what) const {
  bool any = false;
  char line[256];
  for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
    ERR_error_string_n(error, line, sizeof(line));
    report(what + ": " + line);
    any = true;
  }
  if (!any) report(what);
}

void MqttConnectOptions::setCredentials(const std::string& user, const std::string& password) {
  // A flag of its own, so an empty user name still counts as set.
  hasCredentials_ = true;
  user_ = user;
  password_ = password;
}

void MqttConnectOptions::setClientCertificate(const std::string& certPath,
                                              const std::string& keyPath,
                                              const std::string& keyPassphrase) {
  keyStore_ = certPath;
  privateKey_ = keyPath;
  keyPassphrase_ = keyPassphrase;
  // A client certificate also replaces the cipher list and limits the connection to TLS 1.2.
  cipherSuites_ = "DEFAULT";
  tls12Only_ = true;
}

void MqttConnectOptions::setSslErrorCallback(SslErrorCallback callback, void* context) {
  sslErrors_.callback = callback;
  sslErrors_.context = context;
}

void MqttConnectOptions::setAlpn(const std::string& protocol) {
  if (protocol.empty() || protocol.size() > 255) {
    throw SKIFFEN_EXCEPTION_NOERR("invalid ALPN protocol name length " +
                                  std::to_string(protocol.size()));
  }
  // ALPN wire form, a length byte and then the name: "mqtt" becomes 4, m, q, t, t. One byte holds
  // the length, hence the limit of 255. A second call replaces the first name.
  alpn_.assign(1, static_cast<unsigned char>(protocol.size()));
  alpn_.insert(alpn_.end(), protocol.begin(), protocol.end());
}

Owned<SSL_CTX, SSL_CTX_free> MqttConnectOptions::createTlsContext(const std::string& host,
                                                                  const SslErrorSink& sink) const {
  // Errors left on this thread by earlier calls would otherwise be reported as the cause of a
  // failure here.
  ERR_clear_error();
  Owned<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    sink.reportOpenSslErrors("cannot create a TLS context");
    return nullptr;
  }
  auto fail = [&sink](const std::string& what) {
    sink.reportOpenSslErrors(what);
    return nullptr;
  };
  if (tls12Only_ && (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
                     SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1)) {
    return fail("cannot pin TLS 1.2");
  }
  // This list governs TLS 1.2 and below; TLS 1.3 suites are configured separately.
  if (!cipherSuites_.empty() && SSL_CTX_set_cipher_list(ctx.get(), cipherSuites_.c_str()) != 1) {
    return fail("cannot set the cipher list " + cipherSuites_);
  }
  // A configured trust store is used instead of the system's, not in addition to it.
  if (trustStore_.empty()
          ? SSL_CTX_set_default_verify_paths(ctx.get()) != 1
          : SSL_CTX_load_verify_locations(ctx.get(), trustStore_.c_str(), nullptr) != 1) {
    return fail("cannot load the trust store " +
                (trustStore_.empty() ? std::string("of the system") : trustStore_));
  }
  // The name (or address) dialled must be the one the certificate was issued for.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int named = isIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  // OpenSSL takes an empty host name as a request for no name check and reports success, so it is
  // refused here explicitly.
  if (host.empty() || named != 1) return fail("cannot check the broker's name " + host);
  // Stores the address, not a copy; the cast only satisfies the void* parameter, and the callback
  // reads it back as const.
  SSL_CTX_set_ex_data(ctx.get(), tlsSinkIndex(), const_cast<SslErrorSink*>(&sink));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &verifyBrokerCertificate);

  if (!keyStore_.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), keyStore_.c_str()) != 1) {
      return fail("cannot load the client certificate " + keyStore_);
    }
    // The key is read (and decrypted) here, once; the pass phrase is not kept by the context.
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), const_cast<char*>(keyPassphrase_.c_str()));
    // Without a separate key path, the key is expected in the same PEM file as the certificate.
    const int loaded = SSL_CTX_use_PrivateKey_file(
        ctx.get(), (privateKey_.empty() ? keyStore_ : privateKey_).c_str(), SSL_FILETYPE_PEM);
    // The pointer leads into this object's string, which the context may outlive.
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
    if (loaded != 1) return fail("cannot load the client private key " + privateKey_);
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      return fail("the client private key does not match the certificate");
    }
  }
  // SSL_CTX_set_alpn_protos returns 0 on success.
  if (!alpn_.empty() && SSL_CTX_set_alpn_protos(ctx.get(), alpn_.data(),
                                                static_cast<unsigned int>(alpn_.size())) != 0) {
    return fail("cannot set the ALPN protocol");
  }
  return ctx;
}

}  // namespace core
