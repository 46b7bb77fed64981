// The NAT-type check through a router namespace that forwards without translation, with
// nftables masquerade, and with masquerade random, against a STUN responder with two
// addresses in a server namespace that reports each request's real source.
#include "engine/links/nat_check.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/links/skiffen_socket.h"
#include "support/netns.h"

namespace {

using skiffen::NatChecker;
using skiffen::NatResult;
using skiffen::StunMessage;
using testsupport::NetNs;
using testsupport::VethPair;
namespace nat = skiffen::nat;
namespace stun = skiffen::stun;

constexpr const char* kClient = "10.77.0.2";
constexpr const char* kRouterOut = "203.0.113.254";
constexpr const char* kPrimary = "203.0.113.1";
constexpr const char* kSecondary = "203.0.113.2";
constexpr uint16_t kP1 = 3478;
constexpr uint16_t kP2 = 3479;

sockaddr_in Addr(const char* ip, uint16_t port) { return *skiffen::ipv4SocketAddress(ip, port); }

// Answers binding requests from the socket that CHANGE-REQUEST asks for, with the sender's
// address as MAPPED-ADDRESS and the second address as CHANGED-ADDRESS.
class StunResponder {
 public:
  explicit StunResponder(const NetNs& ns) {
    ns.runOnThread([this] {
      const char* ips[] = {kPrimary, kPrimary, kSecondary, kSecondary};
      const uint16_t ports[] = {kP1, kP2, kP1, kP2};
      for (int i = 0; i < 4; ++i) {
        fds_[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Addr(ips[i], ports[i]);
        if (bind(fds_[i], reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
          throw std::runtime_error("bind " + std::string(ips[i]));
        }
      }
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

 private:
  void Run() {
    while (!stop_) {
      std::array<pollfd, 4> p{};
      for (int i = 0; i < 4; ++i) p[i] = {fds_[i], POLLIN, 0};
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (int i = 0; i < 4; ++i)
        if (p[i].revents & POLLIN) Handle(i);
    }
  }
  void Handle(int index) {
    StunMessage req;
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    const ssize_t n =
        recvfrom(fds_[index], req.Data(), 512, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    std::string why;
    if (n < 20 || req.Length() != static_cast<size_t>(n) || !req.Validate(&why)) return;
    uint32_t flags = 0;
    req.Find32(nat::kAttrChangeRequest, &flags);
    const int out =
        (index ^ ((flags & nat::kChangeIp) ? 2 : 0)) ^ ((flags & nat::kChangePort) ? 1 : 0);
    skiffen::TransactionId id{};
    std::memcpy(id.data(), req.Data() + 4, 16);
    StunMessage ans;
    ans.Init(stun::SuccessResponse, stun::Binding, id);
    std::memcpy(ans.Data() + 4, id.data(), 4);
    Append(ans, nat::kAttrMappedAddress, from);
    Append(ans, nat::kAttrChangedAddress, Addr(kSecondary, kP2));
    sendto(fds_[out], ans.Data(), ans.Length(), 0, reinterpret_cast<sockaddr*>(&from),
           sizeof(from));
  }
  static void Append(StunMessage& m, uint16_t type, const sockaddr_in& a) {
    uint8_t v[8] = {0, 1};
    std::memcpy(v + 2, &a.sin_port, 2);
    std::memcpy(v + 4, &a.sin_addr.s_addr, 4);
    m.Append(type, v, sizeof(v));
  }

  std::array<int, 4> fds_{-1, -1, -1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// client (10.77.0.2) -- router (10.77.0.1 | 203.0.113.254) -- server (203.0.113.1 and .2)
class NatTopology {
 public:
  explicit NatTopology(const std::string& nftRule)
      : client_("natc"),
        router_("natr"),
        server_("nats"),
        inner_(client_, "c0", "10.77.0.2/24", router_, "r0", "10.77.0.1/24"),
        outer_(router_, "r1", "203.0.113.254/24", server_, "s0", "203.0.113.1/24") {
    server_.check({NetNs::ipTool(), "addr", "add", "203.0.113.2/24", "dev", "s0"});
    client_.check({NetNs::ipTool(), "route", "add", "default", "via", "10.77.0.1"});
    server_.check({NetNs::ipTool(), "route", "add", "10.77.0.0/24", "via", kRouterOut});
    router_.check({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    if (nftRule == "drop") {
      router_.check({"nft", "add", "table", "ip", "fw"});
      router_.check({"nft", "add", "chain", "ip", "fw", "forward_chain",
                     "{ type filter hook forward priority 0 ; }"});
      router_.check({"nft", "add", "rule", "ip", "fw", "forward_chain", "drop"});
    } else if (!nftRule.empty()) {
      // Like a home router, drop unsolicited packets from outside before conntrack keeps an
      // entry for them: such an entry would take the mapped port and make the next mapping
      // move to another port.
      router_.check({"nft", "add", "table", "ip", "fw"});
      router_.check({"nft", "add", "chain", "ip", "fw", "pre",
                     "{ type filter hook prerouting priority -150 ; }"});
      router_.check(
          {"nft", "add", "rule", "ip", "fw", "pre", "iifname", "r1", "ct", "state", "new", "drop"});
      router_.check({"nft", "add", "table", "ip", "nat"});
      router_.check({"nft", "add", "chain", "ip", "nat", "post",
                     "{ type nat hook postrouting priority 100 ; }"});
      router_.check({"nft", "add", "rule", "ip", "nat", "post", "oifname", "r1", nftRule});
    }
  }
  NetNs client_, router_, server_;
  VethPair inner_, outer_;
};

NatResult Check(const NatTopology& t) {
  StunResponder responder(t.server_);
  NatResult r;
  t.client_.runOnThread([&] {
    r = NatChecker::CheckInterface(kClient, std::string(kPrimary) + ":3478", {300, 2});
  });
  return r;
}

struct Case {
  const char* name;
  const char* rule;
  const char* type;
  const char* external;
};

class NatThroughRouter : public ::testing::TestWithParam<Case> {};

TEST_P(NatThroughRouter, ReportsType) {
  const Case& c = GetParam();
  NatTopology topology(c.rule);
  const NatResult r = Check(topology);
  EXPECT_EQ(r.natType, c.type);
  EXPECT_EQ(r.externalIp, c.external);
}

// Linux masquerade keeps a mapping per destination only when asked to randomise; its
// conntrack filtering lets answers in only from the address and port asked.
INSTANTIATE_TEST_SUITE_P(
    Router, NatThroughRouter,
    ::testing::Values(Case{"none", "", "Open Internet", kClient},
                      Case{"masquerade", "masquerade", "Restricted Port Cone", kRouterOut},
                      Case{"random", "masquerade random", "Symmetric", kRouterOut},
                      Case{"dropped", "drop", "Blocked", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
