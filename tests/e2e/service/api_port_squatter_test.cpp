// Another local user (uid nobody) holds the local API's port before orvane-service starts,
// with a TLS server of its own that records every request it is sent. Neither the watchdog nor
// orvane-cli (run as root, or as nobody with the key in ORVANE_AUTH_KEY) ever sends it the key;
// the service's log and `orvane-cli --status` say that the port is taken and by whom; the
// watchdog leaves the service running; once the squatter ends, the API comes up without a
// restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/ui_credentials.h"
#include "runtime/core_utils.h"
#include "support/api/api_harness.h"
#include "support/api/unprivileged.h"
#include "support/netns.h"
#include "support/runtime/test_modules.h"
#include "support/service/service_fixture.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ServiceFixture;

constexpr int kPort = testsupport::ApiHarness::kPort;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A TLS server with a certificate of its own that prints every request it receives.
const char* const kSquatter = R"(
import socket, ssl, sys, threading
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(64)
print("listening", flush=True)
def serve(connection):
    try:
        connection.settimeout(5)
        tls = context.wrap_socket(connection, server_side=True)
        data = tls.recv(65536)
        if data:
            print("RECEIVED", data.decode("latin-1").replace("\r\n", " | "), flush=True)
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
    except Exception as error:
        print("ended:", error, flush=True)
    finally:
        connection.close()
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
)";

class ApiPortSquatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::openToAllUsers(shared_.path());
    fs::create_directories(shared_.file("public"));
    fs::permissions(shared_.file("public"), fs::perms(0755));
    std::ofstream(shared_.file("squatter.py")) << kSquatter;
    fs::create_directories(shared_.file("ca"));
    const auto ca = testsupport::TestCa::create(shared_.file("ca"));
    for (const std::string& file : {ca.serverCert, ca.serverKey, shared_.file("squatter.py")}) {
      fs::permissions(file, fs::perms(0644));
    }
    fs::permissions(shared_.file("ca"), fs::perms(0755));
    squatterCert_ = ca.serverCert;
    squatterKey_ = ca.serverKey;
    Json::Value sections;
    sections["UI"]["auth"] = "";
    sections["UI"]["Port"] = kPort;
    sections["UI"]["BindRetryMaxSeconds"] = 1;
    sections["UI"]["PublicFolder"] = shared_.file("public");
    sections["Watchdog"]["CheckIntervalMs"] = 1000;
    sections["Watchdog"]["RecheckDelayMs"] = 300;
    sections["Watchdog"]["RequestTimeoutMs"] = 2000;
    fixture_.writeConfig(sections);
  }

  std::string key() const {
    return core::CoreUtils::trim(readFile(fixture_.file(core::UiCredentials::kAuthKeyFile)));
  }
  std::string serviceLog() const {
    return readFile(fixture_.file("out.log")) + readFile(fixture_.file("logs/orvane.log"));
  }

  // orvane-cli --status in the namespace, as root or as nobody; its output and exit code.
  int cliStatus(bool nobody, std::string& output) {
    std::vector<std::string> argv = {"/usr/bin/env", "ORVANE_STATE_DIR=" + fixture_.dir(),
                                     "ORVANE_PUBLIC_DIR=" + shared_.file("public"),
                                     "ORVANE_UI_PORT=" + std::to_string(kPort)};
    if (nobody) argv.push_back("ORVANE_AUTH_KEY=" + key());
    argv.push_back(std::string(ORVANE_BINARY_DIR) + "/orvane-cli");
    argv.push_back("--status");
    return ns_.run(nobody ? testsupport::asNobody(argv) : argv, &output, std::chrono::seconds(60));
  }

  testsupport::TempDir shared_;  // what nobody may read: the squatter, its certificate, public/
  ServiceFixture fixture_;
  testsupport::NetNs ns_{"squat"};
  std::string squatterCert_;
  std::string squatterKey_;
};

TEST_F(ApiPortSquatterTest, TheKeyNeverReachesAnotherUsersListenerAndTheApiComesUpAfterIt) {
  ASSERT_TRUE(fs::exists(std::string(ORVANE_BINARY_DIR) + "/orvane-cli"));
  testsupport::ChildProcess::Options squatterOptions;
  squatterOptions.logFile = shared_.file("squatter.out");
  auto squatter =
      ns_.start(testsupport::asNobody({testsupport::systemPython(), shared_.file("squatter.py"),
                                       std::to_string(kPort), squatterCert_, squatterKey_}),
                squatterOptions);
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return readFile(shared_.file("squatter.out")).find("listening") != std::string::npos; },
      std::chrono::seconds(20)))
      << readFile(shared_.file("squatter.out"));

  testsupport::ChildProcess::Options options;
  options.workDir = fixture_.dir();
  options.logFile = fixture_.file("out.log");
  auto service = ns_.start({ServiceFixture::serviceProgram()}, options);
  const std::string taken =
      "port " + std::to_string(kPort) + " is taken by process " + std::to_string(squatter->pid());
  ASSERT_TRUE(orvane::test::eventually(
      [&] { return serviceLog().find(taken) != std::string::npos; }, std::chrono::seconds(30)))
      << serviceLog();
  EXPECT_NE(serviceLog().find("The local API is not up: " + taken), std::string::npos)
      << serviceLog();
  EXPECT_NE(serviceLog().find("uid 65534"), std::string::npos) << serviceLog();
  ASSERT_FALSE(key().empty());

  // The CLI, as root and as another user, refuses to talk to the squatter and says why.
  std::string output;
  EXPECT_EQ(cliStatus(false, output), 255) << output;
  EXPECT_NE(output.find("the API key was not sent"), std::string::npos) << output;
  EXPECT_NE(output.find("The service's local API is not up: " + taken), std::string::npos)
      << output;
  EXPECT_EQ(cliStatus(true, output), 255) << output;
  EXPECT_NE(output.find("the API key was not sent"), std::string::npos) << output;

  // Several watchdog checks meet the squatter; none ends the service.
  const pid_t watchdog = ServiceFixture::findWatchdog(service->pid());
  ASSERT_GT(watchdog, 0);
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        const std::string log = readFile(fixture_.file("logs/watchdog.log"));
        std::size_t count = 0;
        for (auto at = log.find("status check not counted"); at != std::string::npos;
             at = log.find("status check not counted", at + 1)) {
          ++count;
        }
        return count >= 3;
      },
      std::chrono::seconds(30)))
      << readFile(fixture_.file("logs/watchdog.log"));
  EXPECT_TRUE(service->running());

  const std::string heard = readFile(shared_.file("squatter.out"));
  EXPECT_EQ(heard.find("RECEIVED"), std::string::npos) << heard;
  EXPECT_EQ(heard.find(key()), std::string::npos) << "the key reached the squatter";

  // The squatter ends: the API comes up in the same process.
  squatter->signal(SIGKILL);
  squatter->wait(std::chrono::seconds(10));
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        testsupport::ApiRequest request;
        request.path = "/status";
        request.key = key();
        request.timeoutMs = 3000;
        testsupport::ApiReply reply;
        ns_.runOnThread([&] { reply = testsupport::performApiRequest(request); });
        return reply.status == 200;
      },
      std::chrono::seconds(20)))
      << serviceLog();
  const std::string up = "The local API is up on 127.0.0.1:" + std::to_string(kPort);
  EXPECT_TRUE(orvane::test::eventually([&] { return serviceLog().find(up) != std::string::npos; },
                                       std::chrono::seconds(10)))
      << serviceLog();
  // The status answers, as root and as nobody (through the public certificate), and says that
  // no controller is reached in this namespace: a report, not an error of the command.
  for (const bool asNobody : {false, true}) {
    const int code = cliStatus(asNobody, output);
    EXPECT_NE(output.find("Login State: Logged Out"), std::string::npos) << output;
    EXPECT_NE(output.find("Controller: DOWN"), std::string::npos) << output;
    EXPECT_EQ(code, 0) << output;
  }
  EXPECT_TRUE(service->running());
  service->signal(SIGTERM);
  EXPECT_NE(service->wait(std::chrono::seconds(30)), -1);
}

}  // namespace
