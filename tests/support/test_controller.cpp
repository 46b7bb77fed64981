#include "support/test_controller.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include "controller/http_session.h"

namespace testsupport {

namespace {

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

TestController::TestController(const std::vector<std::string>& extraSans)
    : ca_(TestCa::create(dir_.path(), extraSans)) {
  const std::string script =
      std::string(ORVANE_SOURCE_DIR) + "/tests/support/controller/test_controller.py";
  // The port may be taken between freePort() and the bind; try a few.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = freePort();
    ChildProcess::Options options;
    options.logFile = dir_.file("controller-" + std::to_string(attempt) + ".log");
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", script, "--port", std::to_string(port_),
                                 "--cert", ca_.serverCert, "--key", ca_.serverKey},
        options);
    if (waitForTcpPort("127.0.0.1", port_, std::chrono::seconds(10)) && process->running()) {
      process_ = std::move(process);
    }
  }
  if (!process_) throw std::runtime_error("test controller did not start");
}

TestController::~TestController() {
  if (process_) process_->stop();
}

std::string TestController::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

Json::Value TestController::call(const std::string& method, const std::string& path,
                                 const Json::Value& body) {
  core::HttpSession session;
  session.setUrl(baseUrl() + path);
  session.setExtraCaFile(ca_.caCert);
  session.setTimeoutMs(10000);
  if (method == "POST") {
    session.setBody(styled(body));
    session.setHeaders({{"Content-Type", "application/json"}});
  }
  const core::HttpResponse response = session.send(method);
  if (response.statusCode != 200) {
    throw std::runtime_error("test controller " + method + " " + path + " answered " +
                             std::to_string(response.statusCode) + " (" + response.error.message +
                             "): " + response.text);
  }
  return parsed(response.text);
}

void TestController::reset() { call("POST", "/__test__/reset", Json::objectValue); }

void TestController::script(const Json::Value& rule) { call("POST", "/__test__/script", rule); }

Json::Value TestController::requests() { return call("GET", "/__test__/requests", Json::Value()); }

std::vector<Json::Value> TestController::requestsTo(const std::string& prefix) {
  std::vector<Json::Value> out;
  for (const Json::Value& request : requests()) {
    if (request["path"].asString().rfind(prefix, 0) == 0) out.push_back(request);
  }
  return out;
}

Json::Value TestController::state() { return call("GET", "/__test__/state", Json::Value()); }

void TestController::setState(const Json::Value& members) {
  call("POST", "/__test__/state", members);
}

}  // namespace testsupport
