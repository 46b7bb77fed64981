// The broker fixture that the push tests share: a port that another process took between the
// fixture's pick and the broker's bind must not fail the test that wanted a broker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "support/child_process.h"
#include "support/mosquitto.h"
#include "support/test_ca.h"

namespace testsupport {
namespace {

// A loopback TCP port held in listening state until release() or the end of the object.
class HeldPort {
 public:
  // port 0: one of the kernel's choice.
  explicit HeldPort(int port = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      release();
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(MosquittoFixtureTest, PortTakenBeforeTheBindIsLeftForAnotherAndTheRestartKeepsThePorts) {
  TempDir dir;
  const TestCa ca = TestCa::create(dir.path());
  HeldPort taken;
  Mosquitto::Options options;
  options.firstCertPort = taken.port();
  Mosquitto broker(ca, options);
  EXPECT_TRUE(broker.running());
  EXPECT_NE(broker.certPort(), taken.port());
  EXPECT_NE(broker.log().find("Address already in use"), std::string::npos) << broker.log();
  std::string out;
  EXPECT_TRUE(broker.publish("t", "one", &out)) << out << broker.log();

  const std::string uri = broker.certUri();
  broker.stop();
  EXPECT_FALSE(broker.running());
  broker.start();
  EXPECT_EQ(broker.certUri(), uri);
  EXPECT_TRUE(broker.publish("t", "two", &out)) << out << broker.log();
}

TEST(MosquittoFixtureTest, RestartWaitsForItsPortHeldForAMoment) {
  TempDir dir;
  const TestCa ca = TestCa::create(dir.path());
  Mosquitto broker(ca);
  const std::string uri = broker.certUri();
  broker.stop();
  auto held = std::make_shared<HeldPort>(broker.certPort());
  std::thread releaser([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held->release();
  });
  EXPECT_NO_THROW(broker.start()) << broker.log();
  releaser.join();
  EXPECT_NE(broker.log().find("Address already in use"), std::string::npos) << broker.log();
  EXPECT_EQ(broker.certUri(), uri);
  std::string out;
  EXPECT_TRUE(broker.publish("t", "again", &out)) << out << broker.log();
}

TEST(MosquittoFixtureTest, BrokerThatCannotStartForAnotherReasonIsReportedWithItsReason) {
  TempDir dir;
  TestCa ca = TestCa::create(dir.path());
  ca.serverKey = dir.file("missing.key");
  try {
    Mosquitto broker(ca);
    ADD_FAILURE() << "the broker started without its key";
  } catch (const std::runtime_error& e) {
    // Not mistaken for a taken port: no further attempts, the broker's own reason is shown.
    EXPECT_NE(std::string(e.what()).find("did not start"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace testsupport
