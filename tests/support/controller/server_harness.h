// The real Server module on a test kernel against the test controller: short retry settings,
// a state folder of its own, stand-ins for Core and UI that record what they receive, and a
// requester module through which tests send Server requests and wait for the answers.
#pragma once

#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>

#include "runtime/cfx_handle.h"
#include "support/child_process.h"
#include "support/runtime/test_modules.h"
#include "support/test_controller.h"

namespace testsupport {

class ServerHarness {
 public:
  struct Answer {
    bool arrived = false;
    bool status = false;
    Json::Value data;
    // The "DATA_TAG" text of the answer, or "" when it carries none.
    std::string text() const;
  };

  // settings: members merged over the harness's "ServerConnection" settings.
  explicit ServerHarness(const Json::Value& settings = Json::Value(),
                         const std::vector<std::string>& extraSans = {});
  ~ServerHarness();

  TestController& controller() { return *controller_; }
  orvane::test::RecordingModule& core() { return *core_; }
  orvane::test::RecordingModule& ui() { return *ui_; }
  const std::string& folder() const { return folder_.path(); }
  std::string stateFile(const std::string& name) const { return folder_.path() + "/" + name; }

  // Sends a request to the Server module and waits for its answer.
  Answer ask(int action, const Json::Value& params = Json::Value(Json::objectValue),
             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a request without waiting; collect() waits for the answer later.
  std::uint64_t send(int action, const Json::Value& params = Json::Value(Json::objectValue));
  Answer collect(std::uint64_t tag, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A key login with the organisation's default key; asserts nothing.
  Answer loginWithKey(const std::string& key = "key-alice");
  // A user login through the identity provider's id token (not headless).
  Answer loginAsUser(const std::string& idToken = "idtoken-alice",
                     const std::string& email = "alice@example.test");

  // Stops and destroys the kernel with the Server module (the destructor does it too).
  void shutdown();

  // Requests the Core stand-in received with this action.
  std::vector<orvane::test::Seen> coreRequests(int action);

 private:
  std::unique_ptr<TestController> controller_;
  TempDir folder_;
  orvane::test::KernelHarness kernel_;
  orvane::test::RecordingModule* core_ = nullptr;
  orvane::test::RecordingModule* ui_ = nullptr;
  orvane::test::RecordingModule* requester_ = nullptr;
  bool stopped_ = false;
};

}  // namespace testsupport
