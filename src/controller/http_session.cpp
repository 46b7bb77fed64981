#include "controller/http_session.h"

#include "runtime/network_change.h"

#include "controller/trust_store.h"
#include "runtime/sys_exception.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace core {

namespace {

class CurlGlobal {
 public:
  CurlGlobal() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw SKIFFEN_EXCEPTION_NOERR("curl_global_init failed");
    }
  }
  ~CurlGlobal() { curl_global_cleanup(); }
};

std::string trimmed(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

int HttpError::fromCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return kOk;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kUnsupportedProtocol;
    case CURLE_URL_MALFORMAT:
      return kInvalidUrlFormat;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kProxyResolutionFailure;
    case CURLE_COULDNT_RESOLVE_HOST:
      return kHostResolutionFailure;
    case CURLE_COULDNT_CONNECT:
      return kConnectionFailure;
    case CURLE_OPERATION_TIMEDOUT:
      return kOperationTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
      return kSslConnectError;
    case CURLE_PEER_FAILED_VERIFICATION:
      return kSslRemoteCertificateError;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return kRequestCancelled;
    case CURLE_GOT_NOTHING:
      return kEmptyResponse;
    case CURLE_SEND_ERROR:
      return kNetworkSendFailure;
    case CURLE_RECV_ERROR:
      return kNetworkReceiveError;
    case CURLE_SSL_CERTPROBLEM:
      return kSslLocalCertificateError;
    case CURLE_SSL_CACERT_BADFILE:
      return kSslCaCertError;
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return kGenericSslError;
    case CURLE_TOO_MANY_REDIRECTS:
      return kTooManyRedirects;
    default:
      return kInternalError;
  }
}

void ensureCurlGlobalInit() {
  static CurlGlobal global;
  (void)global;
}

CurlShare::CurlShare() {
  ensureCurlGlobalInit();
  handle_.reset(curl_share_init());
  if (!handle_.get()) throw SKIFFEN_EXCEPTION_NOERR("curl_share_init failed");
  curl_share_setopt(handle_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(handle_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(handle_.get(), CURLSHOPT_USERDATA, this);
  curl_share_setopt(handle_.get(), CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_share_setopt(handle_.get(), CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
}

CurlShare::~CurlShare() = default;

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlShare*>(user)->mutexes_[data].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlShare*>(user)->mutexes_[data].unlock();
}

struct HttpSession::Transfer {
  HttpResponse* response;
  const WriteCallback* writeCallback;
  const std::atomic<bool>* abortFlag;
  const std::string* extraCaFile;
  TrustStore* trustStore;
  CURL* easy;
  std::uint64_t network;  // the NetworkGeneration the transfer last checked
  bool endOnStateLoss;
  std::uint64_t losses;  // the PathStateLoss count when the transfer began
  std::size_t maxAnswerBytes;
  bool pathMoved = false;
  bool tooLarge = false;  // the answer passed maxAnswerBytes
};

namespace {

// The local and the server's address of the connection `easy` last used (empty when none).
std::pair<std::string, std::string> transferEnds(CURL* easy) {
  char* local = nullptr;
  char* remote = nullptr;
  std::pair<std::string, std::string> ends;
  if (curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local) == CURLE_OK && local != nullptr) {
    ends.first = local;
  }
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &remote) == CURLE_OK && remote != nullptr) {
    ends.second = remote;
  }
  return ends;
}

bool transferMoved(CURL* easy) {
  const auto [local, remote] = transferEnds(easy);
  if (local.empty()) return false;
  return NetworkGeneration::isGone(local) || NetworkPath::moved(local, remote);
}

}  // namespace

std::string HttpSession::defaultUserAgent() {
  return std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
}

namespace {

// Every socket a session's connections use, with its session: a loss of the way out's state
// shuts down those of the exchanges under way. A socket is closed under the same lock, so a
// shut-down never reaches a descriptor number that was closed and given to something else.
std::mutex socketsMutex;
std::unordered_map<curl_socket_t, HttpSession*> sessionSockets;  // guarded by socketsMutex

}  // namespace

HttpSession::HttpSession() {
  static const bool listening =
      (PathStateLoss::addListener(&HttpSession::endExchangesOnStateLoss), true);
  (void)listening;
  ensureCurlGlobalInit();
  easy_.reset(curl_easy_init());
  if (!easy_.get()) throw SKIFFEN_EXCEPTION_NOERR("curl_easy_init failed");
  userAgent_ = defaultUserAgent();
}

HttpSession::~HttpSession() {
  // Its connections close first, each through onCloseSocket; whatever the registry would still
  // hold for it goes too, so that a loss never reaches a session that is gone.
  easy_.reset();
  std::lock_guard<std::mutex> lock(socketsMutex);
  for (auto it = sessionSockets.begin(); it != sessionSockets.end();) {
    it = it->second == this ? sessionSockets.erase(it) : std::next(it);
  }
}

void HttpSession::setBody(const std::string& body) { body_ = body; }

void HttpSession::setMultipart(const std::vector<HttpPart>& parts) { parts_ = parts; }

void HttpSession::clearSettings() {
  url_.clear();
  headers_.clear();
  parameters_.clear();
  body_.clear();
  parts_.clear();
  userAgent_ = defaultUserAgent();
  timeoutMs_ = 0;
  share_ = nullptr;
  dohUrl_.clear();
  extraCaFile_.clear();
  trustStore_ = nullptr;
  writeCallback_ = nullptr;
  maxAnswerBytes_ = kMaxAnswerBytes;
  abortFlag_ = nullptr;
  httpsOnly_ = false;
  endOnStateLoss_ = false;
}

std::string HttpSession::urlEncode(const std::string& text) {
  // libcurl reads a length of 0 as "measure with strlen".
  if (text.empty()) return text;
  const Owned<char, curl_free> encoded(
      text.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())
          ? curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))
          : nullptr);
  if (!encoded) {
    throw SKIFFEN_EXCEPTION_NOERR("cannot URL-encode a text of " + std::to_string(text.size()) +
                                  " bytes");
  }
  return encoded.get();
}

std::string HttpSession::withParameters(const std::string& url, const HttpParameters& parameters) {
  if (parameters.empty()) return url;
  std::string out = url;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : parameters) {
    out += separator;
    out += urlEncode(name) + "=" + urlEncode(value);
    separator = '&';
  }
  return out;
}

std::size_t HttpSession::onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (*transfer->writeCallback) {
    return (*transfer->writeCallback)(data, bytes) ? bytes : 0;
  }
  if (bytes > transfer->maxAnswerBytes - transfer->response->text.size()) {
    transfer->tooLarge = true;
    return 0;  // libcurl ends the transfer
  }
  transfer->response->text.append(data, bytes);
  return bytes;
}

std::size_t HttpSession::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (redirect, 100 Continue): only the last answer's headers count.
    transfer->response->header.clear();
    return bytes;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    transfer->response->header[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
  }
  return bytes;
}

int HttpSession::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->abortFlag != nullptr && transfer->abortFlag->load()) return 1;
  if (transfer->endOnStateLoss && PathStateLoss::count() != transfer->losses) {
    // Its connection may have died with the way out's state: it goes again on a new one.
    transfer->pathMoved = true;
    return 1;
  }
  const std::uint64_t network = NetworkGeneration::current();
  if (network == transfer->network) return 0;
  transfer->network = network;
  if (!transferMoved(transfer->easy)) return 0;
  transfer->pathMoved = true;
  return 1;
}

curl_socket_t HttpSession::onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  std::lock_guard<std::mutex> lock(socketsMutex);
  sessionSockets[fd] = static_cast<HttpSession*>(user);
  return fd;
}

int HttpSession::onCloseSocket(void*, curl_socket_t fd) {
  std::lock_guard<std::mutex> lock(socketsMutex);
  sessionSockets.erase(fd);
  return close(fd);
}

void HttpSession::endExchangesOnStateLoss() {
  const std::uint64_t losses = PathStateLoss::count();
  std::lock_guard<std::mutex> lock(socketsMutex);
  for (const auto& [fd, session] : sessionSockets) {
    if (!session->exchangeEndsOnLoss_ || session->exchangeLosses_ == losses) continue;
    // The exchange's reads and writes fail at once; it goes again on a new connection.
    shutdown(fd, SHUT_RDWR);
    session->exchangeShutByLoss_ = true;
  }
}

CURLcode HttpSession::onSslContext(CURL*, void* sslContext, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->trustStore != nullptr) {
    std::string error;
    X509_STORE* shared = transfer->trustStore->acquire(*transfer->extraCaFile, error);
    if (shared == nullptr) return CURLE_SSL_CACERT_BADFILE;
    // The context takes over the reference and drops the empty store libcurl gave it.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), shared);
    return CURLE_OK;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, transfer->extraCaFile->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

HttpResponse HttpSession::send(const std::string& method) {
  HttpResponse response;
  response.url = url_;
  if (method != "GET" && method != "POST" && method != "PUT") {
    response.error = {HttpError::kUnsupportedProtocol, method + " not supported"};
    return response;
  }
  for (const HttpPart& part : parts_) {
    if (!part.filePath.empty() && access(part.filePath.c_str(), R_OK) != 0) {
      response.error = {HttpError::kInternalError, "cannot read file " + part.filePath};
      return response;
    }
  }

  curl_easy_reset(easy_.get());
  // The per-send libcurl objects, freed whatever way send() leaves.
  Owned<curl_slist, curl_slist_free_all> headerList;
  Owned<curl_mime, curl_mime_free> mime;
  Transfer transfer{&response,
                    &writeCallback_,
                    abortFlag_,
                    &extraCaFile_,
                    trustStore_,
                    easy_.get(),
                    NetworkGeneration::current(),
                    endOnStateLoss_,
                    PathStateLoss::count(),
                    maxAnswerBytes_};
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  if (share_ != nullptr) curl_easy_setopt(easy_.get(), CURLOPT_SHARE, share_->handle());
  curl_easy_setopt(easy_.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy_.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_.get(), CURLOPT_MAXREDIRS, 50L);
  if (httpsOnly_) {
    curl_easy_setopt(easy_.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(easy_.get(), CURLOPT_TCP_KEEPALIVE, 1L);
  // Cookies live for this exchange (its redirects) only: the engine is switched off again
  // after the transfer below.
  curl_easy_setopt(easy_.get(), CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy_.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (trustStore_ != nullptr) {
    // libcurl loads nothing; the shared store replaces its empty one in the callback.
    curl_easy_setopt(easy_.get(), CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy_.get(), CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy_.get(), CURLOPT_SSL_CTX_FUNCTION, &HttpSession::onSslContext);
    curl_easy_setopt(easy_.get(), CURLOPT_SSL_CTX_DATA, &transfer);
  } else if (!extraCaFile_.empty()) {
    curl_easy_setopt(easy_.get(), CURLOPT_SSL_CTX_FUNCTION, &HttpSession::onSslContext);
    curl_easy_setopt(easy_.get(), CURLOPT_SSL_CTX_DATA, &transfer);
  }
  // Every exchange ends by its deadline, whatever its server sends or fails to send (a
  // trickle of bytes included): libcurl's total time-out bounds the whole transfer.
  curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, effectiveTimeoutMs(timeoutMs_));
  if (!dohUrl_.empty()) curl_easy_setopt(easy_.get(), CURLOPT_DOH_URL, dohUrl_.c_str());
  const std::string fullUrl = withParameters(url_, parameters_);
  curl_easy_setopt(easy_.get(), CURLOPT_URL, fullUrl.c_str());
  curl_easy_setopt(easy_.get(), CURLOPT_USERAGENT, userAgent_.c_str());

  for (const auto& [name, value] : headers_) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* const grown = curl_slist_append(headerList.get(), line.c_str());
    if (grown == nullptr) {
      response.error = {HttpError::kInternalError, "cannot build the request headers"};
      return response;
    }
    // The list's head: the first node, which the list keeps once there is one.
    if (headerList == nullptr) headerList.reset(grown);
  }
  if (headerList != nullptr) curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, headerList.get());

  if (!parts_.empty()) {
    mime.reset(curl_mime_init(easy_.get()));
    for (const HttpPart& part : parts_) {
      curl_mimepart* mimePart = curl_mime_addpart(mime.get());
      curl_mime_name(mimePart, part.name.c_str());
      if (!part.filePath.empty()) {
        curl_mime_filedata(mimePart, part.filePath.c_str());
      } else {
        curl_mime_data(mimePart, part.value.data(), part.value.size());
      }
    }
    curl_easy_setopt(easy_.get(), CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(easy_.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy_.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_.get(), CURLOPT_COPYPOSTFIELDS, body_.c_str());
    if (method != "POST") curl_easy_setopt(easy_.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, &HttpSession::onWrite);
  curl_easy_setopt(easy_.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy_.get(), CURLOPT_HEADERFUNCTION, &HttpSession::onHeader);
  curl_easy_setopt(easy_.get(), CURLOPT_HEADERDATA, &transfer);
  // Also about once a second while the transfer waits: it ends when the machine lost the
  // address it leaves from (it would only wait for its time-out).
  curl_easy_setopt(easy_.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_.get(), CURLOPT_XFERINFOFUNCTION, &HttpSession::onProgress);
  curl_easy_setopt(easy_.get(), CURLOPT_XFERINFODATA, &transfer);

  // Sockets are opened and closed through the registry, so that a loss of the way out's state
  // can end the exchange at once (endExchangesOnStateLoss).
  curl_easy_setopt(easy_.get(), CURLOPT_OPENSOCKETFUNCTION, &HttpSession::onOpenSocket);
  curl_easy_setopt(easy_.get(), CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_.get(), CURLOPT_CLOSESOCKETFUNCTION, &HttpSession::onCloseSocket);
  curl_easy_setopt(easy_.get(), CURLOPT_CLOSESOCKETDATA, this);
  {
    std::lock_guard<std::mutex> lock(socketsMutex);
    exchangeEndsOnLoss_ = endOnStateLoss_;
    exchangeLosses_ = transfer.losses;
    exchangeShutByLoss_ = false;
  }
  CURLcode result = curl_easy_perform(easy_.get());
  {
    std::lock_guard<std::mutex> lock(socketsMutex);
    exchangeEndsOnLoss_ = false;
    if (exchangeShutByLoss_ && result != CURLE_OK) {
      // Ended by the loss, as if its progress call had seen it.
      transfer.pathMoved = true;
      result = CURLE_ABORTED_BY_CALLBACK;
    }
  }

  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  response.statusCode = status;
  double total = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_TOTAL_TIME, &total);
  response.elapsed = total;
  long connects = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_NUM_CONNECTS, &connects);
  response.newConnections = connects;
  char* effectiveUrl = nullptr;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &effectiveUrl) == CURLE_OK &&
      effectiveUrl != nullptr) {
    response.url = effectiveUrl;
  }
  if (result != CURLE_OK) {
    response.error.code = HttpError::fromCurlCode(result);
    response.error.message = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
    if (transfer.pathMoved) {
      response.pathMoved = true;
      response.error.message = "the network path to the server changed";
    } else if (transfer.tooLarge) {
      response.error.code = HttpError::kNetworkReceiveError;
      response.error.message =
          "the answer is larger than " + std::to_string(maxAnswerBytes_) + " bytes";
      response.text.clear();
      response.text.shrink_to_fit();
    }
  }
  // The server's address counts for which interfaces the service uses.
  NetworkPath::noteRemote(transferEnds(easy_.get()).second);
  // The share option must not outlive this transfer's use of the handle.
  curl_easy_setopt(easy_.get(), CURLOPT_SHARE, nullptr);
  // Drops the exchange's cookies and the handle's list of cookie files. curl_easy_reset keeps
  // that list, so without this every exchange on a reused handle added an entry to it for
  // good (64 bytes a request with libcurl 7.88).
  curl_easy_setopt(easy_.get(), CURLOPT_COOKIEFILE, nullptr);
  return response;
}

bool HttpSession::pathMoved() const { return transferMoved(easy_.get()); }

HttpSessionPool::Lease HttpSessionPool::take() {
  const std::uint64_t network = NetworkGeneration::current();
  const std::uint64_t losses = PathStateLoss::count();
  std::unique_ptr<HttpSession> session;
  std::vector<std::unique_ptr<HttpSession>> stale;  // closed after the lock is let go
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (losses != losses_) {
      for (auto& idle : idle_) stale.push_back(std::move(idle));
      idle_.clear();
      losses_ = losses;
    }
    if (network != network_) {
      for (auto& idle : idle_) {
        if (idle->pathMoved()) stale.push_back(std::move(idle));
      }
      idle_.erase(std::remove(idle_.begin(), idle_.end(), nullptr), idle_.end());
      network_ = network;
    }
    if (!idle_.empty()) {
      session = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (session == nullptr) {
    session = std::make_unique<HttpSession>();
  } else {
    session->clearSettings();
  }
  return Lease(session.release(), Return{this, network, losses});
}

std::size_t HttpSessionPool::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

void HttpSessionPool::giveBack(HttpSession* returned, std::uint64_t network, std::uint64_t losses) {
  std::unique_ptr<HttpSession> session(returned);
  // Taken before the way out lost its state: its connection is not kept.
  if (losses != PathStateLoss::count()) return;
  // Taken before the network changed: its connection is kept only while its path is.
  if (network != NetworkGeneration::current() && session->pathMoved()) return;
  std::vector<std::unique_ptr<HttpSession>> stale;  // closed after the lock is let go
  std::lock_guard<std::mutex> lock(mutex_);
  if (losses != losses_) {
    // The idle sessions are from before the loss.
    stale.swap(idle_);
    losses_ = losses;
  }
  // The most recently used session is taken first: its connection is the likeliest to be open.
  // Beyond the bound the session closes (after the lock is let go: its destructor runs last).
  if (idle_.size() < keep_) idle_.push_back(std::move(session));
}

}  // namespace core
