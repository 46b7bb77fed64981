// testsupport::ApiHarness: the real UI, ConnectionHistory and VersionUpdater modules on a real
// kernel with scripted fakes of the other modules, the API listening on 127.0.0.1:UI.Port inside
// a network namespace of the test's own, and a libcurl client that calls it from inside.
#pragma once

#include <json/json.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "support/netns.h"
#include "support/runtime/test_modules.h"

namespace core {
class UiModule;
}

namespace testsupport {

struct ApiRequest {
  std::string method = "GET";
  std::string path;  // with its query
  bool sendKey = true;
  std::string key;  // empty: the harness's key
  std::string body;
  bool chunked = false;        // send the body without a length
  bool expectContinue = true;  // false: the body is sent without waiting for "100 Continue"
  std::string host = "127.0.0.1";
  int port = 0;               // 0: the harness's port
  std::string sourceAddress;  // local address to connect from
  long timeoutMs = 20000;
};

struct ApiReply {
  int curlCode = 0;  // 0: an HTTP answer came
  long status = 0;
  std::string body;
  std::string contentType;  // "" when the answer has none
  long elapsedMs = 0;
};

// One request with libcurl from the calling thread (which must be inside the namespace).
ApiReply performApiRequest(const ApiRequest& request);

// Sends a request CBT from the module and waits for its answer; the answer as the module saw
// it, or an empty record after the time-out.
orvane::test::Seen askModule(orvane::test::RecordingModule& from, int to, int action,
                             const Json::Value& params,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A scripted answer of a fake module.
struct FakeReply {
  bool status = true;
  Json::Value data;  // a text goes through core::CBT::textValue
};

class ApiHarness {
 public:
  static constexpr int kPort = 5802;

  struct Options {
    Json::Value overrides;  // configuration overrides (UI.Port is set to kPort)
    std::set<int> absent;   // module types not started (fakes only)
    int tickUnitMs = 100;   // timer unit of the kernel
  };

  explicit ApiHarness(Options options);
  ApiHarness() : ApiHarness(Options()) {}
  ~ApiHarness();

  NetNs& ns() { return ns_; }
  const std::string& folder() const { return dir_.path(); }
  // The key the API expects (UI.auth, else the generated one).
  std::string key() const;
  core::UiModule* ui() { return ui_; }
  orvane::test::RecordingModule* fake(int type);

  // How a fake answers an action (default: status true with the request's parameters; the
  // statistics actions answer the module's statistics).
  void script(int module, int action, FakeReply reply);
  void scriptText(int module, int action, bool status, const std::string& text);

  ApiReply call(ApiRequest request);
  ApiReply get(const std::string& path) {
    ApiRequest request;
    request.path = path;
    return call(request);
  }
  std::future<ApiReply> callAsync(ApiRequest request);

  // Sends a request CBT from a fake module and waits for its answer; the answer's CBT as the
  // fake saw it, or an empty record after the time-out.
  orvane::test::Seen ask(int from, int to, int action, const Json::Value& params,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void shutdown();

 private:
  void answer(orvane::test::RecordingModule& module, core::CBTPtr& cbt);

  orvane::test::TempWorkDir dir_;
  NetNs ns_;
  std::unique_ptr<orvane::test::KernelHarness> kernel_;
  std::map<int, orvane::test::RecordingModule*> fakes_;
  core::UiModule* ui_ = nullptr;
  std::mutex scriptsMutex_;  // guards scripts_
  std::map<std::pair<int, int>, FakeReply> scripts_;
  bool stopped_ = false;
};

}  // namespace testsupport
