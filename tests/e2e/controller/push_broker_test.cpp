// The mosquitto fixture itself: both listeners enforce what the Push module's tests rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/mosquitto.h"
#include "support/test_ca.h"

namespace {

using ::testing::HasSubstr;
using testsupport::Mosquitto;
using testsupport::runCommand;

// Every test starts with a new CA in its own temporary directory and a broker built from it. pub()
// and the subscriber process act as outside clients that trust this CA, so exit codes show what
// each listener accepts. Members are destroyed in reverse order, so the broker goes before the
// directory that holds its certificates.
class PushBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = testsupport::TestCa::create(dir.path());
    broker = std::make_unique<Mosquitto>(ca);
  }

  // mosquitto_pub against a port with the given extra options; returns the exit code.
  int pub(int port, std::vector<std::string> extra, std::string* out = nullptr) {
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub",
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(port),
                                  "--cafile",
                                  ca.caCert,
                                  "-t",
                                  "probe",
                                  "-m",
                                  "x",
                                  "-q",
                                  "1"};
    // The extra options follow the fixed ones, so an empty list means a client that trusts the
    // broker's CA but presents no identity of its own.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runCommand(argv, out, std::chrono::seconds(20));
  }

  testsupport::TempDir dir;
  testsupport::TestCa ca;
  std::unique_ptr<Mosquitto> broker;
};

TEST_F(PushBrokerTest, CertificateListenerDeliversToASubscriber) {
  testsupport::TempDir out;
  testsupport::ChildProcess::Options opts;
  opts.logFile = out.file("sub.log");
  testsupport::ChildProcess sub(
      {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker->certPort()),
       "--cafile", ca.caCert, "--cert", ca.clientCert, "--key", ca.clientKey, "-t", "devices/42",
       "-C", "1", "-W", "20"},
      opts);
  // The subscriber is a separate process, so the test waits until the broker's log names the
  // topic. A message published before the subscription exists could pass the subscriber by, and
  // "-C 1" would then wait in vain until "-W 20" ends it.
  ASSERT_TRUE(broker->waitForLog("devices/42")) << broker->log();
  std::string pubOut;
  ASSERT_TRUE(broker->publish("devices/42", R"({"contextType":"devices"})", &pubOut)) << pubOut;
  EXPECT_EQ(0, sub.wait(std::chrono::seconds(20)));
  // mosquitto_sub prints the payload followed by a newline, hence the "\n" after the unchanged
  // JSON.
  EXPECT_EQ("{\"contextType\":\"devices\"}\n", sub.log());
}

TEST_F(PushBrokerTest, CertificateListenerRefusesClientsWithoutCertificate) {
  std::string out;
  EXPECT_NE(0, pub(broker->certPort(), {}, &out)) << out;
  // The control for the refusal above: same port, topic and message, so only the certificate makes
  // the difference.
  EXPECT_EQ(0, pub(broker->certPort(), {"--cert", ca.clientCert, "--key", ca.clientKey}, &out))
      << out;
}

TEST_F(PushBrokerTest, PasswordListenerChecksThePassword) {
  std::string out;
  EXPECT_EQ(0, pub(broker->passwordPort(), {"-u", broker->user(), "-P", broker->password()}, &out))
      << out;
  EXPECT_NE(0, pub(broker->passwordPort(), {"-u", broker->user(), "-P", "wrong"}, &out));
  EXPECT_NE(0, pub(broker->passwordPort(), {}, &out));
  EXPECT_THAT(broker->certUri(), HasSubstr("ssl://127.0.0.1:"));
}

TEST_F(PushBrokerTest, StopsAndStartsOnTheSamePorts) {
  // Read before the stop, so that the comparison after the restart is with the first run's port.
  const int port = broker->certPort();
  broker->stop();
  EXPECT_FALSE(broker->running());
  EXPECT_FALSE(broker->publish("t", "x"));
  broker->start();
  EXPECT_TRUE(broker->running());
  EXPECT_EQ(port, broker->certPort());
  std::string out;
  EXPECT_TRUE(broker->publish("t", "x", &out)) << out;
}

}  // namespace
