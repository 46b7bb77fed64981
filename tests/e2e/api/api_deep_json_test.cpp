// orvane-service itself against request bodies nested deeper than its JSON reader takes: the
// route that reads a body answers that it cannot take it, routes that take no body refuse the
// method, and the service goes on serving.
#include <gtest/gtest.h>

#include <string>

#include "api/ui_credentials.h"
#include "runtime/core_utils.h"
#include "support/api/api_harness.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"
#include "support/service/service_fixture.h"
#include "support/text_file.h"

namespace {

using testsupport::ApiReply;
using testsupport::ApiRequest;
using testsupport::ServiceFixture;

class ApiDeepJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value sections;
    sections["UI"]["auth"] = "";
    sections["UI"]["Port"] = testsupport::ApiHarness::kPort;
    fixture_.writeConfig(sections);
  }

  std::string key() const {
    return core::CoreUtils::trim(
        testsupport::readFileText(fixture_.file(core::UiCredentials::kAuthKeyFile)));
  }

  ApiReply send(const std::string& method, const std::string& path, const std::string& body) {
    ApiRequest request;
    request.method = method;
    request.path = path;
    request.key = key();
    request.body = body;
    request.timeoutMs = 10000;
    ApiReply reply;
    ns_.runOnThread([&] { reply = testsupport::performApiRequest(request); });
    return reply;
  }

  ServiceFixture fixture_;
  testsupport::NetNs ns_{"apideep"};
};

TEST_F(ApiDeepJsonTest, DeepBodiesGetAnErrorAnswerAndTheServiceLivesOn) {
  testsupport::ChildProcess::Options options;
  options.workDir = fixture_.dir();
  options.logFile = fixture_.file("out.log");
  auto service = ns_.start({ServiceFixture::serviceProgram()}, options);
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return !key().empty() && send("GET", "/status", "").status == 200; },
      std::chrono::seconds(30)))
      << testsupport::readFileText(fixture_.file("out.log"));

  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  // /auto_login is the route that reads a body; the others must not read one at all.
  const Case cases[] = {
      {"POST", "/auto_login", 422},  {"POST", "/auto_login", 422},   {"PUT", "/auto_login", 422},
      {"POST", "/status", 501},      {"POST", "/login", 501},        {"POST", "/devices", 501},
      {"POST", "/dns_mapping", 501}, {"POST", "/notification", 501},
  };
  for (const Case& c : cases) {
    const ApiReply reply = send(c.method, c.path, deep);
    ASSERT_EQ(0, reply.curlCode) << c.method << " " << c.path << ": no answer, the service "
                                 << (service->running() ? "runs" : "ended")
                                 << testsupport::readFileText(fixture_.file("out.log"));
    EXPECT_EQ(c.status, reply.status) << c.method << " " << c.path << ": " << reply.body;
  }
  // Nested within the bound, the same route takes its body.
  EXPECT_NE(422, send("POST", "/auto_login", R"({"enable":false,"x":[[[[1]]]]})").status);
  EXPECT_EQ(200, send("GET", "/status", "").status);
  EXPECT_TRUE(service->running());
}

}  // namespace
