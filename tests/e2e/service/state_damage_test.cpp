// Each file of orvane-service's state folder in turn is cut in half, or overwritten with random
// bytes of the same length, and the service is started again: it starts, its local API answers,
// and for the API's own certificate and key the log says what was replaced and why.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "api/ui_credentials.h"
#include "runtime/core_utils.h"
#include "support/api/api_harness.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"
#include "support/service/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ServiceFixture;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Saved {
  std::string bytes;
  fs::perms perms;
};

class StateDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value sections;
    sections["UI"]["auth"] = "";
    sections["UI"]["Port"] = testsupport::ApiHarness::kPort;
    fixture_.writeConfig(sections);
  }

  std::unique_ptr<testsupport::ChildProcess> start() {
    testsupport::ChildProcess::Options options;
    options.workDir = fixture_.dir();
    options.logFile = fixture_.file("out.log");
    // Also where a service that lost its configuration publishes: never the machine's /run.
    options.env = {"ORVANE_PUBLIC_DIR=" + fixture_.file("public")};
    return ns_.start({ServiceFixture::serviceProgram()}, options);
  }

  std::string key() const {
    return core::CoreUtils::trim(readFile(fixture_.file(core::UiCredentials::kAuthKeyFile)));
  }

  bool serving() {
    return orvane::test::eventually(
        [&] {
          testsupport::ApiRequest request;
          request.path = "/status";
          request.key = key();
          request.timeoutMs = 3000;
          testsupport::ApiReply reply;
          ns_.runOnThread([&] { reply = testsupport::performApiRequest(request); });
          return !request.key.empty() && reply.status == 200;
        },
        std::chrono::seconds(30));
  }

  std::string logText() const {
    return readFile(fixture_.file("out.log")) + readFile(fixture_.file("logs/orvane.log"));
  }

  // Every regular file at the top of the state folder, except what the test itself writes.
  std::map<std::string, Saved> snapshot() const {
    std::map<std::string, Saved> files;
    for (const auto& entry : fs::directory_iterator(fixture_.dir())) {
      const std::string name = entry.path().filename();
      if (!entry.is_regular_file() || name == "out.log" || name == "crash.log") continue;
      files[name] = {readFile(entry.path()), entry.status().permissions()};
    }
    return files;
  }

  void restore(const std::map<std::string, Saved>& files) {
    for (const auto& [name, saved] : files) {
      writeFile(fixture_.file(name), saved.bytes);
      fs::permissions(fixture_.file(name), saved.perms);
    }
  }

  ServiceFixture fixture_;
  testsupport::NetNs ns_{"damage"};
};

TEST_F(StateDamageTest, EachDamagedStateFileStillLetsTheServiceStartAndServe) {
  {
    auto service = start();
    ASSERT_TRUE(serving()) << logText();
    service->signal(SIGTERM);
    ASSERT_NE(service->wait(std::chrono::seconds(30)), -1);
  }
  const std::map<std::string, Saved> good = snapshot();
  for (const char* expected : {"config.json", "ui_auth.key", "ui_cert.pem", "ui_key.pem"}) {
    ASSERT_EQ(good.count(expected), 1u) << expected << " was not made";
  }
  // The files whose replacement the log must name, with the words it uses.
  const std::map<std::string, std::string> reported = {
      {"ui_cert.pem", "replaced the local API certificate and key"},
      {"ui_key.pem", "replaced the local API certificate and key"},
  };

  for (const auto& [name, saved] : good) {
    for (const bool random : {false, true}) {
      SCOPED_TRACE(name + (random ? ": random bytes" : ": cut in half"));
      restore(good);
      std::string damaged = saved.bytes.substr(0, saved.bytes.size() / 2);
      if (random) {
        damaged.assign(std::max<std::size_t>(saved.bytes.size(), 16), '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(damaged.data()),
                   static_cast<int>(damaged.size()));
      }
      writeFile(fixture_.file(name), damaged);
      // Each start's own log.
      fs::remove(fixture_.file("out.log"));
      fs::remove(fixture_.file("logs/orvane.log"));

      auto service = start();
      EXPECT_TRUE(serving()) << logText();
      const auto it = reported.find(name);
      if (it != reported.end()) {
        const std::string log = logText();
        const auto line = log.find(it->second);
        ASSERT_NE(line, std::string::npos) << log;
        EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(name), std::string::npos)
            << log;
      }
      EXPECT_TRUE(service->running());
      service->signal(SIGTERM);
      ASSERT_NE(service->wait(std::chrono::seconds(30)), -1);
    }
  }
}

}  // namespace
