/*
 * Runs a Python controller as a child process and turns each control method into one HTTPS request
 * to it. The constructors first make the certificates, then start() launches the script and waits
 * for its port; call() builds its URLs from that port, so it depends on a finished start. When a
 * network namespace is given, both the process and the requests run inside it. Failures come out
 * as exceptions.
 */
#include "support/test_controller.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "controller/http_session.h"
#include "support/eventually.h"
#include "support/netns.h"

namespace testsupport {

namespace {

// An empty indentation makes the writer put the whole value on one line.
std::string styled(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value parsed(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    throw std::runtime_error("test controller answered no JSON: " + text);
  }
  return value;
}

}  // namespace

// dir_ is declared before ca_ in the class, so the directory exists when the certificates are
// written into it. Swapping the two members would break this.
TestController::TestController(const std::vector<std::string>& extraSans)
    : ca_(TestCa::create(dir_.path(), extraSans)) {
  start();
}

TestController::TestController(const NetNs& netns, const std::vector<std::string>& extraSans)
    : ca_(TestCa::create(dir_.path(), extraSans)), netns_(&netns) {
  start();
}

TestController::TestController(const NetNs& netns, const std::vector<std::string>& extraSans,
                               const std::string& listenHost)
    : ca_(TestCa::create(dir_.path(), extraSans)), netns_(&netns), listenHost_(listenHost) {
  start();
}

void TestController::start() {
  const std::string script =
      std::string(ORVANE_SOURCE_DIR) + "/tests/support/controller/test_controller.py";
  // The controller binds a port of the kernel's choice and reports it in a file, so two
  // tests starting controllers at once never meet on one port.
  const std::string portFile = dir_.file("controller.port");
  ChildProcess::Options options;
  options.logFile = dir_.file("controller.log");
  const std::vector<std::string> argv{
      "/usr/bin/python3", script,         "--port", "0",           "--port-file", portFile,
      "--cert",           ca_.serverCert, "--key",  ca_.serverKey, "--host",      listenHost_};
  auto process =
      netns_ ? netns_->start(argv, options) : std::make_unique<ChildProcess>(argv, options);
  // Until the script has written its port, the file is missing or empty, the read fails and port_
  // stays 0, so polling goes on.
  const bool started = orvane::test::eventually(
      [&] {
        if (!process->running()) return true;  // it ended: no use waiting
        std::ifstream in(portFile);
        return in >> port_ && port_ > 0;
      },
      std::chrono::seconds(15), orvane::test::kSlowPoll);
  // The wait also succeeds when the process has ended, so success alone does not prove a start;
  // the process and the port are checked again.
  if (!started || !process->running() || port_ <= 0) {
    throw std::runtime_error("test controller did not start");
  }
  // Ownership moves only after a successful start. If start() throws, the constructor has not
  // finished, the destructor does not run, and the local pointer releases the process.
  process_ = std::move(process);
}

TestController::~TestController() {
  if (process_) process_->stop();
}

std::string TestController::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

Json::Value TestController::call(const std::string& method, const std::string& path,
                                 const Json::Value& body) {
  core::HttpSession session;
  session.setUrl(baseUrl() + path);
  // The server certificate is signed by this fixture's own CA, so verification needs that CA named
  // here.
  session.setExtraCaFile(ca_.caCert);
  session.setTimeoutMs(10000);
  // Only a POST carries the body; for other methods the argument is ignored, which is why the GET
  // callers pass a null value.
  if (method == "POST") {
    session.setBody(styled(body));
    session.setHeaders({{"Content-Type", "application/json"}});
  }
  core::HttpResponse response;
  if (netns_) {
    netns_->runOnThread([&] { response = session.send(method); });
  } else {
    response = session.send(method);
  }
  // Success means exactly 200: a 204 would throw too.
  if (response.statusCode != 200) {
    throw std::runtime_error("test controller " + method + " " + path + " answered " +
                             std::to_string(response.statusCode) + " (" + response.error.message +
                             "): " + response.text);
  }
  return parsed(response.text);
}

void TestController::reset() { call("POST", "/__test__/reset", Json::objectValue); }

void TestController::script(const Json::Value& rule) { call("POST", "/__test__/script", rule); }

void TestController::unscript() { call("POST", "/__test__/unscript", Json::objectValue); }

Json::Value TestController::requests() { return call("GET", "/__test__/requests", Json::Value()); }

std::vector<Json::Value> TestController::requestsTo(const std::string& prefix) {
  std::vector<Json::Value> out;
  for (const Json::Value& request : requests()) {
    // rfind with start position 0 can match only at the beginning: "/a" selects "/a/b" but not
    // "/x/a". An empty prefix selects every request.
    if (request["path"].asString().rfind(prefix, 0) == 0) out.push_back(request);
  }
  return out;
}

Json::Value TestController::state() { return call("GET", "/__test__/state", Json::Value()); }

void TestController::setState(const Json::Value& members) {
  call("POST", "/__test__/state", members);
}

void TestController::forgePushes(const std::string& from, const std::string& fromUser,
                                 const std::string& to, const std::vector<Json::Value>& messages,
                                 Relay relay) {
  Json::Value body(Json::objectValue);
  body["unchecked"] = relay == Relay::Unchecked;
  body["from"] = from;
  body["fromUser"] = fromUser;
  body["to"] = to;
  // Set explicitly so that an empty message list is sent as [] and not as null.
  body["texts"] = Json::Value(Json::arrayValue);
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  for (const Json::Value& message : messages) {
    // Each message travels as a string holding JSON, not as a nested object: {"a":1} is appended
    // as the text "{\"a\":1}".
    body["texts"].append(Json::writeString(compact, message));
  }
  call("POST", "/__test__/push", body);
}

void TestController::addMember(const Json::Value& member) {
  call("POST", "/__test__/members", member);
}

void TestController::setPushBroker(const std::string& serverUri, const Json::Value& cert) {
  Json::Value members;
  // The current push_config is fetched first so that its other members survive; only serverUri is
  // replaced in it, while push_cert is set as a whole.
  members["push_config"] = state()["push_config"];
  members["push_config"]["serverUri"] = serverUri;
  members["push_cert"] = cert;
  setState(members);
}

}  // namespace testsupport
