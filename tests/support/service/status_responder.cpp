/*
 * Answers one HTTPS request per connection on the loopback address, from a single background
 * thread. The constructor loads the certificate and key, listens and then starts run(), which
 * accepts one client at a time and hands it to serve(). The destructor wakes that thread through
 * an eventfd and joins it before releasing what it uses.
 */
#include "support/service/status_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

SSL_CTX* ctx(void* p) { return static_cast<SSL_CTX*>(p); }

}  // namespace

StatusResponder::StatusResponder(int port, std::string authKey, const std::string& certFile,
                                 const std::string& keyFile)
    : authKey_(std::move(authKey)) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context || SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (context) SSL_CTX_free(context);
    throw std::runtime_error("StatusResponder: cannot load " + certFile);
  }
  context_ = context;
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a restarted service bind the port while closed connections of the previous run are still
  // in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listenFd_, 16) != 0) {
    close(listenFd_);
    SSL_CTX_free(context);
    throw std::runtime_error("StatusResponder: cannot listen on port " + std::to_string(port));
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  // Started last, because run() uses the context and both descriptors without a lock.
  thread_ = std::thread(&StatusResponder::run, this);
}

StatusResponder::~StatusResponder() {
  const std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof(one)) < 0) {
    // cannot fail for a fresh eventfd
  }
  // A client being served is finished first, so this may wait for it. Closing the descriptors or
  // freeing the context before the join would take them from under run().
  thread_.join();
  close(wakeFd_);
  close(listenFd_);
  SSL_CTX_free(ctx(context_));
}

void StatusResponder::run() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so a stop wins over a waiting client. The eventfd is
    // not read, so a wake written during serve() still ends the next poll at once.
    if (fds[1].revents) return;
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Bounds each socket read and write to two seconds, so a client that connects and stays silent
    // gives the only thread back.
    timeval timeout{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    serve(client);
    close(client);
  }
}

void StatusResponder::serve(int client) {
  SSL* ssl = SSL_new(ctx(context_));
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[2048];
    // Reads up to the blank line that ends the headers. The size is tested before each read, so a
    // request can reach 65535 + 2048 = 67583 bytes. If the client closes or times out early, what
    // has arrived is judged as it is.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int n = SSL_read(ssl, buffer, sizeof(buffer));
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
    if (request.find("\r\nAuth-Key:") != std::string::npos) ++keysReceived_;
    const bool isStatus = request.rfind("GET /status ", 0) == 0;
    // The line breaks on both sides make the whole header line match: with the key "abc", a sent
    // "abcd" is refused.
    const bool keyOk = request.find("\r\nAuth-Key: " + authKey_ + "\r\n") != std::string::npos;
    const std::string body = isStatus && keyOk ? "{\"status\":\"ok\"}" : "";
    // The path is judged before the key, so another path gets 404 even without a key. "GET
    // /status?x" is also a 404, since a space must follow the path.
    const std::string head = !isStatus ? "404 Not Found" : keyOk ? "200 OK" : "401 Unauthorized";
    const std::string answer = "HTTP/1.1 " + head + "\r\nContent-Type: application/json\r\n" +
                               "Content-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl);
    // On the process's standard error, which tests read, whatever the service's logging: a
    // check that was answered.
    std::fprintf(stderr, "StatusResponder: answered %s\n", head.c_str());
  }
  SSL_free(ssl);
}

}  // namespace testsupport
