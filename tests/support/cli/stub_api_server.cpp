/*
 * Runs a libmicrohttpd daemon on the loopback address and turns each request into a StubRequest,
 * which is recorded and answered from a table of canned answers. The daemon's own thread enters
 * through handle(), which gathers path, query and key, and answerFor() then records, checks the
 * key and looks up the answer in one locked step. The test's thread reaches the same table and
 * record through setAnswers() and requests(), so the mutex covers both sides. Answers should be
 * set before the client asks, or the default answer is served.
 */
#include "support/cli/stub_api_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

// Throws on an unreadable file, so a wrong certificate path is named here and not hidden in a
// general daemon start failure.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("StubApiServer: cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

MHD_Result collectQuery(void* target, MHD_ValueKind, const char* key, const char* value) {
  // A name without a value arrives as a null pointer and is stored as "", so route() writes the
  // query "?a" as "?a=".
  static_cast<StubRequest*>(target)->query.emplace_back(key, value ? value : "");
  return MHD_YES;
}

}  // namespace

std::string StubRequest::route() const {
  std::string text = path;
  for (std::size_t i = 0; i < query.size(); ++i) {
    text += (i == 0 ? "?" : "&") + query[i].first + "=" + query[i].second;
  }
  return text;
}

StubApiServer::StubApiServer(Options options) : options_(std::move(options)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; the real number is read back below with
  // MHD_DAEMON_INFO_BIND_PORT.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No error log: clients that drop a connection on purpose would fill the test output.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
  if (!options_.certFile.empty()) {
    // The PEM texts are handed over as bare pointers, so they are held in members that live as
    // long as the daemon.
    cert_ = readFile(options_.certFile);
    key_ = readFile(options_.keyFile);
    daemon_ =
        MHD_start_daemon(flags | MHD_USE_TLS, 0, nullptr, nullptr,
                         reinterpret_cast<MHD_AccessHandlerCallback>(&StubApiServer::handle), this,
                         MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_HTTPS_MEM_CERT, cert_.c_str(),
                         MHD_OPTION_HTTPS_MEM_KEY, key_.c_str(), MHD_OPTION_END);
  } else {
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr,
                               reinterpret_cast<MHD_AccessHandlerCallback>(&StubApiServer::handle),
                               this, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_END);
  }
  if (!daemon_) throw std::runtime_error("StubApiServer: the HTTP daemon did not start");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info ? info->port : 0;
  if (port_ == 0) {
    // The destructor does not run when a constructor throws, so the daemon has to be stopped here.
    MHD_stop_daemon(daemon_);
    throw std::runtime_error("StubApiServer: no port");
  }
}

// Stopping waits for the polling thread, so no handler is still using the members when they are
// destroyed.
StubApiServer::~StubApiServer() { MHD_stop_daemon(daemon_); }

void StubApiServer::setAnswers(const std::string& route, std::vector<StubAnswer> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[route] = std::move(answers);
  // A new list starts at its first answer, however many the old list had already served.
  served_[route] = 0;
}

void StubApiServer::setDefaultAnswer(StubAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultAnswer_ = std::move(answer);
}

std::vector<StubRequest> StubApiServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

StubAnswer StubApiServer::answerFor(const StubRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
  // The request is already recorded at this point, so requests() also shows those refused with
  // 401. A refusal uses up no answer.
  if (!options_.authKey.empty() && request.authKey != options_.authKey) return {401, ""};
  // The most precise route first: the whole query, then fewer and fewer of its values.
  std::vector<std::string> keys{request.route()};
  // Values are dropped from the end only: "a?x=1&y=2" is looked up as itself, then as "a?x=1",
  // then as "a". A route "a?y=2" would not match it.
  for (std::size_t kept = request.query.size(); kept-- > 0;) {
    StubRequest shorter = request;
    shorter.query.resize(kept);
    keys.push_back(shorter.route());
  }
  for (const std::string& key : keys) {
    auto found = answers_.find(key);
    if (found == answers_.end() || found->second.empty()) continue;
    std::size_t& index = served_[key];
    // With two answers the calls get index 0, 1, 1 and so on. Empty lists were skipped above, so
    // size() - 1 cannot wrap around.
    const StubAnswer answer = found->second[std::min(index, found->second.size() - 1)];
    ++index;
    return answer;
  }
  return defaultAnswer_;
}

int StubApiServer::handle(void* self, MHD_Connection* connection, const char* url, const char*,
                          const char*, const char*, size_t* uploadSize, void** requestSlot) {
  // The first call of a request only announces it.
  if (*requestSlot == nullptr) {
    *requestSlot = self;
    return MHD_YES;
  }
  *uploadSize = 0;
  StubRequest request;
  request.path = url[0] == '/' ? url + 1 : url;
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collectQuery, &request);
  const char* key = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Auth-Key");
  request.authKey = key ? key : "";
  const StubAnswer answer = static_cast<StubApiServer*>(self)->answerFor(request);
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!answer.body.empty()) MHD_add_response_header(response, "Content-Type", "application/json");
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  // Gives up only this function's reference; a queued response keeps its own until it is sent.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace testsupport
