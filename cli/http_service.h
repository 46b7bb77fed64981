// One HTTPS GET to the service's local API over libcurl, answered as status, body and
// transport error.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace troubleshooting {

struct HttpResponse {
  // Timeout: no (whole) answer within the time-out; Transport: any other transport error.
  enum class ErrorKind { None, Transport, Timeout, CertificateMismatch };
  struct Error {
    ErrorKind kind = ErrorKind::None;
    int code = 0;  // libcurl's result code; 0 when the exchange completed
    std::string message;
  };

  long status_code = 0;  // 0 when nothing was received
  std::string text;
  Error error;
};

class IHttpService {
 public:
  // One GET of url with the headers. verify turns certificate and host-name verification
  // on; pinnedPublicKey, when not empty, is the "sha256//..." public key the server must
  // present. timeoutMs bounds the whole exchange.
  virtual HttpResponse get(const std::string& url,
                           const std::map<std::string, std::string>& headers, bool verify,
                           std::int32_t timeoutMs, const std::string& pinnedPublicKey) = 0;
  virtual ~IHttpService() = default;
};

class HttpService : public IHttpService {
 public:
  HttpResponse get(const std::string& url, const std::map<std::string, std::string>& headers,
                   bool verify, std::int32_t timeoutMs,
                   const std::string& pinnedPublicKey) override;
};

}  // namespace troubleshooting
