// testsupport::StatusResponder: a small HTTPS server on 127.0.0.1 that answers GET /status the
// way the local API does for the watchdog: 200 with the right "Auth-Key", 401 without it.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class StatusResponder {
 public:
  // Listens at once; throws std::runtime_error when the port or the certificate cannot be used.
  StatusResponder(int port, std::string authKey, const std::string& certFile,
                  const std::string& keyFile);
  ~StatusResponder();  // stops and joins the server thread

  StatusResponder(const StatusResponder&) = delete;
  StatusResponder& operator=(const StatusResponder&) = delete;

  int requests() const { return requests_; }
  // Requests that carried an "Auth-Key" header (whatever its value).
  int keysReceived() const { return keysReceived_; }

 private:
  void run();
  void serve(int client);

  std::string authKey_;
  void* context_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<int> requests_{0};
  std::atomic<int> keysReceived_{0};
  std::thread thread_;
};

}  // namespace testsupport
