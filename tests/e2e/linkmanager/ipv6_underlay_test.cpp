// Two real services whose underlay is IPv6: one network with no IPv4 at all (the controller over
// HTTPS, the broker and the TURN relay reached at IPv6 literals), and one dual-stack network
// (the middle reached by a name with both an IPv4 and an IPv6 address) whose IPv4 then fails,
// its addresses gone from both ends under a running ping. In each, links come up, directly or
// through the relay, and the overlay ping is answered.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "support/linkmanager/two_services.h"

namespace orvane::test {
namespace {

// Direct, forced through the UDP relay, or (UDP dropped between the ends) through the TCP relay.
enum class Path { Direct, Relay, Tcp };

const char* pathName(Path path) {
  return path == Path::Direct ? "direct" : path == Path::Relay ? "relay" : "tcp";
}

// Each end's requests to the controller, by the address they came from.
int requestsFrom(const Json::Value& requests, const std::string& address) {
  int count = 0;
  for (const Json::Value& r : requests) count += r["clientAddress"].asString() == address ? 1 : 0;
  return count;
}

// Two services whose link is direct or forced through the relay.
class UnderlayTest : public TwoServicesFixture, public ::testing::WithParamInterface<Path> {
 protected:
  // Here the direct path and the relay both run through the middle namespace: which kind wins a
  // link test is close, and a loaded machine decides it now and then for the relay. A link test
  // every 2 s (not every minute) lets the ends' choice settle within the test's wait.
  void moreSections(Json::Value& sections) const override {
    sections["Tap"]["TestIntervalMilli"] = 2000;
  }

  // Whether a's link to b runs on `kind` within 30 s. The relayed kind may come up before the
  // direct one, which then takes over.
  bool settlesOn(const std::string& kind) const {
    return waitFor([&] { return currentKind(sides_[0], sides_[1]) == kind; }, 30s);
  }
};

class Ipv6OnlyUnderlayTest : public UnderlayTest {
 protected:
  RoutedNamespaces::Options networkOptions() const override {
    RoutedNamespaces::Options options = namespaces("v6o", 81, 82);
    options.underlay = Underlay::Ipv6;
    return options;
  }
};

TEST_P(Ipv6OnlyUnderlayTest, TwoServicesLinkAndPingWithoutAnyIpv4) {
  const Path path = GetParam();
  if (path == Path::Tcp) dropUdpBetweenEnds();
  useRelay(path == Path::Tcp ? "tcp" : "udp");
  if (path == Path::Relay) forceRelay();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string kind;
  ASSERT_NO_FATAL_FAILURE(expectTrafficThenLinkKind(120s, &kind)) << turn_->log();
  // The relay's host is the IPv6 literal of its "[address]:port" text.
  const std::string relay = net_->middleAddress6A();
  EXPECT_TRUE(settlesOn(path == Path::Direct  ? "direct"
                        : path == Path::Relay ? "relayed through " + relay
                                              : "relayed over TCP through " + relay))
      << kind << logs();
  // Both ends reached the controller, each from its own IPv6 address.
  const Json::Value requests = controller_->requests();
  EXPECT_GT(requestsFrom(requests, net_->address6A()), 0) << logs();
  EXPECT_GT(requestsFrom(requests, net_->address6B()), 0) << logs();
}

INSTANTIATE_TEST_SUITE_P(Paths, Ipv6OnlyUnderlayTest,
                         ::testing::Values(Path::Direct, Path::Relay, Path::Tcp),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return std::string(pathName(info.param));
                         });

// The hosts file `ip netns exec` gives a namespace: /etc/netns/<name>/hosts while it lives.
class NamespaceHosts {
 public:
  NamespaceHosts(const std::string& ns, const std::string& lines) : dir_("/etc/netns/" + ns) {
    ::mkdir("/etc/netns", 0755);
    ::mkdir(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n::1 localhost\n" << lines;
  }
  ~NamespaceHosts() {
    std::remove((dir_ + "/hosts").c_str());
    ::rmdir(dir_.c_str());
  }
  NamespaceHosts(const NamespaceHosts&) = delete;
  NamespaceHosts& operator=(const NamespaceHosts&) = delete;

 private:
  std::string dir_;
};

class DualStackUnderlayTest : public UnderlayTest {
 protected:
  static constexpr const char* kName = "middle.orvane.test";

  RoutedNamespaces::Options networkOptions() const override {
    RoutedNamespaces::Options options = namespaces("v6d", 83, 84);
    options.underlay = Underlay::DualStack;
    return options;
  }
  std::string controllerName() const override { return kName; }

  void SetUp() override {
    TwoServicesFixture::SetUp();
    if (HasFatalFailure()) return;
    // The name stands for the middle's address on a's side in both families; b reaches it
    // through the middle's routing like any other.
    const std::string lines =
        net_->middleAddressA() + " " + kName + "\n" + net_->middleAddress6A() + " " + kName + "\n";
    for (const NetNs* ns : {&net_->a(), &net_->b()}) {
      hosts_.push_back(std::make_unique<NamespaceHosts>(ns->name(), lines));
    }
  }

  void TearDown() override {
    TwoServicesFixture::TearDown();
    hosts_.clear();
  }

  // IPv4 fails at both ends: their IPv4 addresses (and with them the IPv4 routes) are gone.
  void removeIpv4() const {
    net_->a().check({NetNs::ipTool(), "-4", "addr", "flush", "dev", net_->aDevice()});
    net_->b().check({NetNs::ipTool(), "-4", "addr", "flush", "dev", net_->bDevice()});
  }

  std::vector<std::unique_ptr<NamespaceHosts>> hosts_;
};

TEST_P(DualStackUnderlayTest, LinksAndPingGoOnOverIpv6WhenIpv4Fails) {
  const Path path = GetParam();
  useRelay("udp");
  if (path == Path::Relay) forceRelay();
  ASSERT_NO_FATAL_FAILURE(startBoth());
  const std::string pings = sides_[0].fixture->file("pings.txt");
  std::unique_ptr<ChildProcess> pinger = startStampedPing(pings, 240);
  ASSERT_GT(waitForReplyAtOrAfter(pings, 0, 120s), 0) << readFile(pings) << logs();
  std::string kind;
  ASSERT_TRUE(waitFor(
      [&] {
        kind = linkKind(sides_[0], sides_[1]);
        return !kind.empty();
      },
      30s))
      << logs();
  EXPECT_TRUE(settlesOn(path == Path::Direct ? "direct" : std::string("relayed through ") + kName))
      << kind << logs();
  ASSERT_GT(waitForReplyAtOrAfter(pings, wallSecondsNow() + 1, 10s), 0) << readFile(pings);

  const double failed = wallSecondsNow();
  removeIpv4();
  const double reply = waitForReplyAtOrAfter(pings, failed + 0.5, 90s);
  std::cout << "[ figures ] " << pathName(path) << " link on \"" << kind
            << "\": first reply after IPv4 failed " << (reply > 0 ? reply - failed : -1) << " s\n";
  ASSERT_GT(reply, 0) << readFile(pings) << logs();
  // The traffic goes on, not one stray reply.
  ASSERT_GT(waitForReplyAtOrAfter(pings, reply + 2, 20s), 0) << readFile(pings) << logs();
  pinger.reset();
  // Each end talks to the controller over IPv6 now.
  const std::size_t before = controller_->requests().size();
  ASSERT_TRUE(waitFor(
      [&] {
        const Json::Value requests = controller_->requests();
        Json::Value later(Json::arrayValue);
        for (Json::ArrayIndex i = before; i < requests.size(); ++i) later.append(requests[i]);
        return requestsFrom(later, net_->address6A()) > 0 &&
               requestsFrom(later, net_->address6B()) > 0;
      },
      30s))
      << logs();
  std::string out;
  EXPECT_EQ(ping(3, &out), 0) << out << logs();
}

INSTANTIATE_TEST_SUITE_P(Paths, DualStackUnderlayTest, ::testing::Values(Path::Direct, Path::Relay),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           return std::string(pathName(info.param));
                         });

}  // namespace
}  // namespace orvane::test
