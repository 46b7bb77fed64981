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

std::string readDamagedFile(const std::string& path) {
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

  // Ends the service, then waits until the watchdog copy it started is gone as well: that copy
  // reads (and may mend or set aside) the state files as it starts, so the next round's files
  // must not be written while it still runs.
  void stop(testsupport::ChildProcess& service) {
    const pid_t watchdog = ServiceFixture::findWatchdog(service.pid(), std::chrono::seconds(10));
    service.signal(SIGTERM);
    ASSERT_NE(service.wait(std::chrono::seconds(30)), -1);
    if (watchdog > 0) {
      ASSERT_TRUE(ServiceFixture::waitGone(watchdog, std::chrono::seconds(30)))
          << "the watchdog copy " << watchdog << " outlived its service";
    }
  }

  std::string key() const {
    return core::CoreUtils::trim(readDamagedFile(fixture_.file(core::UiCredentials::kAuthKeyFile)));
  }

  // True once /status gets a 200 with the key of ui_auth.key, or, with anyAnswer, any HTTP
  // answer at all (a damaged key file may hold bytes that no header can carry).
  bool serving(bool anyAnswer = false) {
    return orvane::test::eventually(
        [&] {
          testsupport::ApiRequest request;
          request.path = "/status";
          request.key = key();
          request.timeoutMs = 3000;
          testsupport::ApiReply reply;
          ns_.runOnThread([&] { reply = testsupport::performApiRequest(request); });
          if (anyAnswer) return reply.curlCode == 0 && reply.status != 0;
          return !request.key.empty() && reply.status == 200;
        },
        std::chrono::seconds(30));
  }

  std::string logText() const {
    return readDamagedFile(fixture_.file("out.log")) +
           readDamagedFile(fixture_.file("logs/orvane.log"));
  }

  // Every regular file at the top of the state folder, except what the test itself writes.
  std::map<std::string, Saved> snapshot() const {
    std::map<std::string, Saved> files;
    for (const auto& entry : fs::directory_iterator(fixture_.dir())) {
      const std::string name = entry.path().filename();
      if (!entry.is_regular_file() || name == "out.log" || name == "crash.log") continue;
      files[name] = {readDamagedFile(entry.path()), entry.status().permissions()};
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
    ASSERT_NO_FATAL_FAILURE(stop(*service));
  }
  const std::map<std::string, Saved> good = snapshot();
  for (const char* expected : {"config.json", "ui_auth.key", "ui_cert.pem", "ui_key.pem"}) {
    ASSERT_EQ(good.count(expected), 1u) << expected << " was not made";
  }
  // The files whose damage the log must name ("set aside as <name>.damaged-..." and what was
  // done instead): the API's own pair, the saved configuration, and the key file when its bytes
  // are no key (half a key is still one).
  const auto reported = [](const std::string& name, bool random) {
    return name == "ui_cert.pem" || name == "ui_key.pem" || name == "config.json" ||
           (name == "ui_auth.key" && random);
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
      // The key file's own repair (set aside and made anew) is not this test's to check: its API
      // must answer, whatever the key it ended up with.
      EXPECT_TRUE(serving(name == core::UiCredentials::kAuthKeyFile)) << logText();
      if (reported(name, random)) {
        // The damaged file is kept aside, never deleted ...
        const auto keptAside = [&] {
          for (const auto& entry : fs::directory_iterator(fixture_.dir())) {
            if (entry.path().filename().string().rfind(name + ".damaged-", 0) == 0) return true;
          }
          return false;
        };
        EXPECT_TRUE(keptAside());
        // ... and the log says so. The configuration's line comes from the configuration's own
        // reading, before the log file opens, and has its own tests: not held to it here.
        if (name != "config.json") {
          EXPECT_TRUE(orvane::test::eventually(
              [&] {
                return logText().find("set aside as " + name + ".damaged-") != std::string::npos;
              },
              std::chrono::seconds(10)))
              << logText();
        }
      }
      if (name == "ui_cert.pem" || name == "ui_key.pem") {
        EXPECT_NE(logText().find("the local API certificate and key are replaced by new ones"),
                  std::string::npos)
            << logText();
      }
      EXPECT_TRUE(service->running());
      ASSERT_NO_FATAL_FAILURE(stop(*service));
    }
  }
}

}  // namespace
