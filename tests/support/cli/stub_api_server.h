// A stand-in for orvane-service's local API: an HTTPS (or plain HTTP) server on 127.0.0.1, on
// a port of the kernel's choice, that serves canned answers per route and records what it
// was asked.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace testsupport {

struct StubAnswer {
  unsigned status = 200;
  std::string body;
};

// One request as received: the path without its leading "/" and the decoded query values in
// their order.
struct StubRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string authKey;

  // "path?name=value&..." with the values as received (decoded).
  std::string route() const;
};

class StubApiServer {
 public:
  struct Options {
    std::string certFile;  // PEM; both empty: plain HTTP
    std::string keyFile;
    std::string authKey;  // when not empty, requests without this "Auth-Key" get 401
  };

  // Throws std::runtime_error when the server cannot start.
  explicit StubApiServer(Options options);
  ~StubApiServer();
  StubApiServer(const StubApiServer&) = delete;
  StubApiServer& operator=(const StubApiServer&) = delete;

  int port() const { return port_; }

  // Answers for a route: "status?module=core" matches that path with those decoded query
  // values first (later values of the request may follow); "status" without "?" matches the
  // path with any query. The most precise route wins. Answers are served in order and the
  // last one is repeated.
  void setAnswers(const std::string& route, std::vector<StubAnswer> answers);
  // The answer for requests that match no route (404 with an empty body by default).
  void setDefaultAnswer(StubAnswer answer);

  std::vector<StubRequest> requests() const;

 private:
  static int handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                    const char* version, const char* uploadData, size_t* uploadSize,
                    void** requestSlot);
  StubAnswer answerFor(const StubRequest& request);

  Options options_;
  std::string cert_;
  std::string key_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::vector<StubAnswer>> answers_;
  std::map<std::string, std::size_t> served_;
  StubAnswer defaultAnswer_{404, ""};
  std::vector<StubRequest> requests_;
};

}  // namespace testsupport
