// The base of every orvane-cli command: optional login probe, prepare, steps until done,
// finish; and the GET requests to the service's local API that the commands make.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <cxxopts.hpp>
#include <memory>
#include <string>

#include "cli/http_service.h"

namespace troubleshooting {

class CommandInterface {
 public:
  // Copies the parse result; the HTTP service is libcurl's unless one is given.
  explicit CommandInterface(const cxxopts::ParseResult& parseResult,
                            std::unique_ptr<IHttpService> apiService = nullptr);
  virtual ~CommandInterface();
  CommandInterface(const CommandInterface&) = delete;
  CommandInterface& operator=(const CommandInterface&) = delete;

  // Runs the command to its end; true when it succeeded.
  bool run();

 protected:
  // Reads the option and prepares; may make requests. Nothing by default.
  virtual void prepare() {}
  // One unit of work; sets done_ when finished.
  virtual void step() = 0;
  // The last action, only when the command has not failed. Nothing by default.
  virtual void finish() {}

  // One GET of route (path and query) into answer. Prints "orvane-service not responding" on a
  // transport error and the body on a status other than 200 (both set done_ and failed_ and
  // put the status into answer's "status-code"). A 200 answer that is not JSON is asked again
  // a few times, then reported and ends the command the same way.
  bool request(Json::Value& answer, const std::string& route, std::int32_t timeoutMs);
  // The same, except that a service that does not answer within timeoutMs is not reported:
  // the caller says what the wait means. answer's "timed-out" is then true.
  bool requestReportingNoTimeout(Json::Value& answer, const std::string& route,
                                 std::int32_t timeoutMs);
  // The links' rules that the rules and context commands print, ending the command: false when
  // there are none to print, having said so ("No information found") or why the request failed.
  bool requestLinkRules(Json::Value& answer);
  // The same GET with 15000 ms, printing nothing and accepting any status with a JSON body.
  bool requestQuiet(Json::Value& answer, const std::string& route);
  // The login probe: the service reports "LoggedIn" or "TokenExpired".
  bool isLoggedIn();
  // Waits stepIntervalMs_ on the calling thread.
  void pause() const;
  // Prints the service's own line on why its local API is not up, when it left one; true when
  // it did.
  bool sayWhyNotUp() const;

  cxxopts::ParseResult parseResult_;
  std::int32_t stepIntervalMs_ = 1000;
  bool done_ = false;
  bool failed_ = false;
  bool requiresLogin_ = true;
  // The command says itself why a request failed: a failure without a text prints nothing.
  bool explainsFailures_ = false;
  // A failure status without a text that the command explains itself (0: none).
  long explainedStatus_ = 0;
  std::unique_ptr<IHttpService> apiService_;

 private:
  HttpResponse get(const std::string& route, std::int32_t timeoutMs);
  bool exchange(Json::Value& answer, const std::string& route, std::int32_t timeoutMs,
                bool reportTimeout);
};

// Answers an unusable (non-JSON) 200 answer gets before the request gives up.
constexpr int kUnusableAnswerAttempts = 3;

}  // namespace troubleshooting
