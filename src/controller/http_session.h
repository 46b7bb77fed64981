// core::HttpSession: HTTP(S) exchanges over one libcurl easy handle, with the options the
// Server module uses (URL, headers, query, body, multipart, download sink, time-out, DNS over
// HTTPS, shared caches, a shared trust store) and a transport error numbering that callers and
// logs rely on; core::HttpSessionPool keeps sessions, and so their open connections, between
// requests.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/owned.h"

namespace core {

class TrustStore;

// Header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

using HttpHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;
// Query parameters in insertion order; names and values are percent-encoded when sent.
using HttpParameters = std::vector<std::pair<std::string, std::string>>;

// Transport outcome. The numbers are fixed: they reach "crash.log", log lines and the
// network-error notifications.
struct HttpError {
  static constexpr int kOk = 0;
  static constexpr int kConnectionFailure = 1;
  static constexpr int kEmptyResponse = 2;
  static constexpr int kHostResolutionFailure = 3;
  static constexpr int kInternalError = 4;
  static constexpr int kInvalidUrlFormat = 5;
  static constexpr int kNetworkReceiveError = 6;
  static constexpr int kNetworkSendFailure = 7;
  static constexpr int kOperationTimedOut = 8;
  static constexpr int kProxyResolutionFailure = 9;
  static constexpr int kSslConnectError = 10;
  static constexpr int kSslLocalCertificateError = 11;
  static constexpr int kSslRemoteCertificateError = 12;
  static constexpr int kSslCaCertError = 13;
  static constexpr int kGenericSslError = 14;
  static constexpr int kUnsupportedProtocol = 15;
  static constexpr int kRequestCancelled = 16;
  static constexpr int kTooManyRedirects = 17;
  static constexpr int kUnknownError = 1000;

  int code = kOk;
  std::string message;

  bool isTls() const { return code >= kSslConnectError && code <= kGenericSslError; }
  // The numbering above for a libcurl result.
  static int fromCurlCode(CURLcode code);
};

struct HttpResponse {
  long statusCode = 0;      // 0: no HTTP status was received
  std::string text;         // body (empty when a write callback took it)
  HttpHeaders header;       // headers of the last answer (after redirects)
  double elapsed = 0;       // seconds of the exchange as libcurl measured it
  std::string url;          // effective URL
  long newConnections = 0;  // connections opened for it; 0: it went over one left open
  // Ended (error 16) because the network changed under its connection: its local address is
  // gone or the route to the server now leaves through another interface, or the way out lost
  // its state (PathStateLoss). Sent again at once on a new connection, it goes the new way.
  bool pathMoved = false;
  HttpError error;
};

// One part of a multipart form: a file (sent with its base name) or an in-memory value.
struct HttpPart {
  std::string name;
  std::string filePath;  // set: a file part
  std::string value;     // used when filePath is empty
};

// Runs curl_global_init once for the process and curl_global_cleanup at its exit.
void ensureCurlGlobalInit();

// A libcurl share handle for the DNS cache and TLS sessions of many short-lived sessions;
// libcurl takes its locks through the callbacks, one mutex per kind of shared data.
class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* handle() const { return handle_.get(); }

 private:
  static void lock(CURL* easy, curl_lock_data data, curl_lock_access access, void* user);
  static void unlock(CURL* easy, curl_lock_data data, void* user);

  std::mutex mutexes_[CURL_LOCK_DATA_LAST];
  // After the mutexes, so that it goes first: its cleanup takes them.
  Owned<CURLSH, curl_share_cleanup> handle_;
};

class HttpSession {
 public:
  // Receives each block of the body as it arrives; false aborts the transfer.
  using WriteCallback = std::function<bool(const char* data, std::size_t size)>;

  // Defaults: redirects followed (at most 50), TCP keep-alive, cookies kept only within one
  // exchange, TLS peer and host checked against the system CA, user agent
  // "curl/<libcurl version>". The handle keeps its connections open between exchanges.
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void setUrl(const std::string& url) { url_ = url; }
  void setHeaders(const HttpHeaders& headers) { headers_ = headers; }
  void setParameters(const HttpParameters& parameters) { parameters_ = parameters; }
  void setBody(const std::string& body);
  void setMultipart(const std::vector<HttpPart>& parts);
  void setUserAgent(const std::string& userAgent) { userAgent_ = userAgent; }
  // Milliseconds the whole exchange may take, from the connect to the last byte; 0 or less
  // gives kDefaultTimeoutMs: no exchange runs without a deadline.
  void setTimeoutMs(long timeoutMs) { timeoutMs_ = timeoutMs; }
  static constexpr long kDefaultTimeoutMs = 30000;
  static long effectiveTimeoutMs(long timeoutMs) {
    return timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
  }
  void setShare(const CurlShare* share) { share_ = share; }
  // DNS-over-HTTPS service used for name resolution; empty: the system resolver.
  void setDohUrl(const std::string& url) { dohUrl_ = url; }
  // A PEM file of further CAs trusted beside the system's; empty: the system's alone.
  void setExtraCaFile(const std::string& path) { extraCaFile_ = path; }
  // The system's CAs and the extra file come from this store, parsed once for every session
  // that shares it, instead of being parsed again for each new connection. The checks are the
  // same. Null: each connection loads them itself.
  void setTrustStore(TrustStore* store) { trustStore_ = store; }
  void setWriteCallback(WriteCallback callback) { writeCallback_ = std::move(callback); }
  // Bytes of an answer kept in memory (without a write callback) at most: a larger one ends
  // the transfer with error 6, its text dropped.
  void setMaxAnswerBytes(std::size_t bytes) { maxAnswerBytes_ = bytes; }
  // Many times what the controller's largest answer (an organisation's devices) holds; a
  // server that sends more is broken or hostile, and the service must not hold it.
  static constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;
  // Checked during the transfer; when it turns true the transfer ends (error 16).
  void setAbortFlag(const std::atomic<bool>* flag) { abortFlag_ = flag; }
  // The transfer ends (error 16, pathMoved) when the way out loses its state meanwhile
  // (PathStateLoss): for short exchanges that their sender sends again at once, not for long
  // uploads and downloads.
  void setEndOnStateLoss(bool end) { endOnStateLoss_ = end; }
  // Only HTTPS, redirects included: any other scheme fails as an unsupported protocol
  // (error 15) before a byte is sent there.
  void setHttpsOnly(bool httpsOnly) { httpsOnly_ = httpsOnly; }

  HttpResponse get() { return send("GET"); }
  HttpResponse post() { return send("POST"); }
  HttpResponse put() { return send("PUT"); }
  // Sends with the verb "GET", "POST" or "PUT"; any other verb is refused with error 15.
  HttpResponse send(const std::string& method);
  // Every setting above back to its default; the handle and its open connections stay.
  void clearSettings();
  // Whether the connection the last exchange went over lost its path (see NetworkPath).
  bool pathMoved() const;

  // Percent-encodes every byte outside the unreserved set of RFC 3986 (libcurl's escaping);
  // throws for a text libcurl refuses (over 8 MB).
  static std::string urlEncode(const std::string& text);
  // "curl/" and the version of the libcurl in use: the user agent of a new or cleared session.
  static std::string defaultUserAgent();
  // The URL with the parameters appended ("?" or "&", names and values encoded).
  static std::string withParameters(const std::string& url, const HttpParameters& parameters);

 private:
  struct Transfer;
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode onSslContext(CURL* easy, void* sslContext, void* user);
  static curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* user, curl_socket_t socket);
  // At a loss of the way out's state: shuts down the connections of the exchanges under way
  // that end on such a loss, so that they end at once rather than at their next progress call.
  static void endExchangesOnStateLoss();

  std::string url_;
  HttpHeaders headers_;
  HttpParameters parameters_;
  std::string body_;
  std::vector<HttpPart> parts_;
  std::string userAgent_;
  long timeoutMs_ = 0;
  const CurlShare* share_ = nullptr;
  std::string dohUrl_;
  std::string extraCaFile_;
  TrustStore* trustStore_ = nullptr;
  WriteCallback writeCallback_;
  std::size_t maxAnswerBytes_ = kMaxAnswerBytes;
  const std::atomic<bool>* abortFlag_ = nullptr;
  bool httpsOnly_ = false;
  bool endOnStateLoss_ = false;
  // The exchange under way, as the loss listener sees it (guarded by the sockets' registry
  // lock in the source file): whether it ends on a loss, the loss count when it began, and
  // whether a loss shut its connection down.
  bool exchangeEndsOnLoss_ = false;
  std::uint64_t exchangeLosses_ = 0;
  bool exchangeShutByLoss_ = false;
  // Last, so that it goes first, before the settings it was given.
  Owned<CURL, curl_easy_cleanup> easy_;
};

// Sessions kept between requests, so that a request to a server goes over the connection an
// earlier one left open (no new TCP and TLS handshake, no certificates parsed) while the server
// keeps it. Any number of threads take sessions at once; at most `keep` idle ones are kept.
class HttpSessionPool {
 public:
  explicit HttpSessionPool(std::size_t keep) : keep_(keep) {}
  HttpSessionPool(const HttpSessionPool&) = delete;
  HttpSessionPool& operator=(const HttpSessionPool&) = delete;

  struct Return {
    HttpSessionPool* pool;
    std::uint64_t network;  // NetworkGeneration when the session was taken
    std::uint64_t losses;   // PathStateLoss count when the session was taken
    void operator()(HttpSession* session) const { pool->giveBack(session, network, losses); }
  };
  using Lease = std::unique_ptr<HttpSession, Return>;

  // An idle session with its settings cleared, or a new one when none is idle. After a change
  // of the machine's network, sessions whose connection lost its path are closed instead: a
  // request on one would wait for its time-out. The others keep their connections. After the
  // way out lost its state (PathStateLoss), every idle session is closed, and a session taken
  // before is closed when given back.
  Lease take();
  std::size_t idle() const;

 private:
  void giveBack(HttpSession* session, std::uint64_t network, std::uint64_t losses);

  const std::size_t keep_;
  mutable std::mutex mutex_;  // guards idle_ and network_
  std::vector<std::unique_ptr<HttpSession>> idle_;
  std::uint64_t network_ = 0;  // the NetworkGeneration the idle sessions were checked at
  std::uint64_t losses_ = 0;   // the PathStateLoss count the idle sessions were made under
};

}  // namespace core
