// Two engines in two namespaces with the rules of a non-mesh network: B may open nothing
// towards A, and B skips its own check (builds with ORVANE_TEST_UNCHECKED_PEER). B opens
// thousands of TCP connections to A's link-test echo port and holds them: A's engine serves at
// most a few of them, so its descriptors stay near where they were and its log holds a few
// lines about them. A local program on A gets nothing from the port either.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/api/unprivileged.h"
#include "support/engine/engine_harness_driver.h"
#include "support/engine/two_engines.h"
#include "support/eventually.h"
#include "support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::NetNs;

constexpr const char* kVipA = "10.79.0.1";
constexpr const char* kVipB = "10.79.0.2";
constexpr uint16_t kEchoPort = 5803;
constexpr int kConnections = 8000;

sockaddr_in EchoAddress(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Whether a TCP connection from `ns` to `ip`:`port` echoes a byte within `limit`.
bool EchoesFrom(const NetNs& ns, const std::string& ip, uint16_t port,
                std::chrono::milliseconds limit) {
  bool echoed = false;
  ns.runOnThread([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = EchoAddress(ip, port);
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 &&
        ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
      char c = 0;
      echoed = ::recv(fd, &c, 1, 0) == 1 && c == 'x';
    }
    ::close(fd);
  });
  return echoed;
}

class EchoPortTest : public testsupport::TwoEnginesTest {
 protected:
  void SetUp() override {
    const std::string tag = "h45" + std::to_string(::getpid() % 10000);
    a = std::make_unique<NetNs>(tag + "a");
    b = std::make_unique<NetNs>(tag + "b");
    veth = std::make_unique<testsupport::VethPair>(*a, tag + "va", "192.168.79.1/24", *b,
                                                   tag + "vb", "192.168.79.2/24");
  }
  void TearDown() override {
    for (int fd : held) ::close(fd);
    held.clear();
    TwoEnginesTest::TearDown();
    veth.reset();
  }

  // Both engines linked, B skipping its own check, with the rules link management gives a
  // non-mesh link that A starts: A may open TCP 80 and ICMP, B nothing.
  void StartWithRules() {
    const std::vector<std::string> env = {"ORVANE_TEST_SKIP_OUTBOUND_CHECK=1"};
    StartEngines(*a, *b, env, env);
    ASSERT_NO_FATAL_FAILURE(CreateTunnels("orve", kVipA, kVipB));
    Connect({}, std::chrono::seconds(30));
    ASSERT_NO_FATAL_FAILURE(ApplyNonMeshRules({{6, 80, 80}, {1}}));
  }

  // Opens `count` TCP connections from B to A's echo port, without waiting for each, and
  // keeps them in `held`; gives how many the kernel accepted to open at once.
  size_t OpenFromB(int count) {
    size_t opened = 0;
    b->runOnThread([&] {
      const sockaddr_in to = EchoAddress(kVipA, kEchoPort);
      const auto end = Clock::now() + std::chrono::seconds(60);
      for (int i = 0; i < count && Clock::now() < end; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (r != 0 && errno != EINPROGRESS) {
          ::close(fd);
          continue;
        }
        held.push_back(fd);
        ++opened;
        // Paced a little: the SYNs cross the link in bursts of 100.
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    return opened;
  }

  // TCP connections on A's echo port that A keeps established (those it closed wait for B's
  // side in other states, without a descriptor).
  size_t EstablishedAtA() const {
    std::string out;
    a->run({"ss", "-Htn", "state", "established", "( sport = :5803 )"}, &out,
           std::chrono::seconds(20));
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  }

  std::unique_ptr<NetNs> a, b;
  std::unique_ptr<testsupport::VethPair> veth;
  std::vector<int> held;
};

TEST_F(EchoPortTest, ThousandsOfConnectionsFromAPeerCostTheEngineAFewDescriptors) {
#ifndef ORVANE_TEST_UNCHECKED_PEER
  GTEST_SKIP() << "needs a build with -DORVANE_TEST_UNCHECKED_PEER=ON (B must skip its check)";
#endif
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 20000));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(kConnections + 200)) {
    GTEST_SKIP() << "the test cannot hold " << kConnections << " descriptors";
  }
  ASSERT_NO_FATAL_FAILURE(StartWithRules());
  // B's link tests (announced by its test frames when the link came up) may use the port.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t before = testsupport::openDescriptors(ea->Pid());
  const size_t logBefore = ea->Log().size();

  const size_t opened = OpenFromB(kConnections);
  EXPECT_GT(opened, static_cast<size_t>(kConnections) * 9 / 10);
  // Held for a while; A's descriptors are looked at all along.
  size_t most = before;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(15)) {
    most = std::max(most, testsupport::openDescriptors(ea->Pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const size_t open = EstablishedAtA();
  const std::string log = ea->Log().substr(std::min(logBefore, ea->Log().size()));
  size_t accepts = 0;
  for (size_t at = log.find("ACCEPT"); at != std::string::npos; at = log.find("ACCEPT", at + 1)) {
    ++accepts;
  }
  std::cout << "connections opened by B " << opened << ", established at A after 15 s " << open
            << "; engine A descriptors " << before << " before, at most " << most
            << "; A's log grew by " << log.size() << " bytes, " << accepts << " ACCEPT lines"
            << std::endl;
  EXPECT_LE(most, before + 100);
  // A peer's link test uses one connection per link kind at a time.
  EXPECT_LE(open, 4u);
  EXPECT_LE(accepts, 5u);
  EXPECT_LE(log.size(), 20000u);

  // A local program on A, which no peer's test is, gets nothing from the port.
  EXPECT_FALSE(EchoesFrom(*a, kVipA, kEchoPort, std::chrono::milliseconds(2000)));
  // The link still carries what the rules allow.
  EXPECT_EQ(
      a->run({"ping", "-c", "2", "-i", "0.2", "-W", "2", kVipB}, nullptr, std::chrono::seconds(20)),
      0);
}

}  // namespace
