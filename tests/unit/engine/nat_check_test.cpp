// The NAT-type classification against a small STUN responder on loopback addresses, which
// plays the server's two addresses and ports and reports the mapped address it is told to.
#include "engine/links/nat_check.h"
#include "engine/links/skiffen_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace {

using skiffen::NatChecker;
using skiffen::NatResult;
using skiffen::StunMessage;
namespace nat = skiffen::nat;
namespace stun = skiffen::stun;

// The client has a loopback address of its own, apart from both server addresses. kMappedIp
// belongs to no socket here, so an answer that carries it looks like the work of a NAT.
constexpr const char* kClient = "127.0.0.3";
constexpr const char* kPrimary = "127.0.0.1";
constexpr const char* kSecondary = "127.0.0.2";
constexpr const char* kMappedIp = "198.51.100.7";

// The result is dereferenced unchecked, so ip has to be a valid IPv4 literal, not a host name.
sockaddr_in NatAddr(const char* ip, uint16_t port) { return *skiffen::ipv4SocketAddress(ip, port); }

// Port 0 lets the kernel pick a free port, which PortOf then reads back. The caller owns the
// descriptor; on failure nothing stays open and -1 is returned.
int BoundSocket(const char* ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = NatAddr(ip, port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// If fd is -1, getsockname fails and the zeroed address yields port 0; FakeStunServer::ok()
// reports that failure later.
uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// Value layout of a STUN address: a zero byte, family 1 for IPv4, two bytes of port, four of
// address. Port and address are already in network order in sockaddr_in, so they are copied
// without conversion; port 40000 goes out as 9C 40.
void AppendAddress(StunMessage& m, uint16_t type, const sockaddr_in& a) {
  uint8_t v[8] = {0, 1};
  std::memcpy(v + 2, &a.sin_port, 2);
  std::memcpy(v + 4, &a.sin_addr.s_addr, 4);
  m.Append(type, v, sizeof(v));
}

// How the fake server behaves.
struct Behaviour {
  // The defaults describe a full-cone NAT: every request is answered, also from another address or
  // port, and the mapped address is not the client's. Each test case changes only the flags it
  // needs.
  bool answer = true;          // answers at all
  bool mapRealSource = false;  // mapped address = the real sender (no NAT)
  bool changeIp = true;        // answers requests that ask for another address
  bool changePort = true;      // answers requests that ask for another port
  bool symmetric = false;      // another mapped port per server address
  bool withChanged = true;     // carries CHANGED-ADDRESS
  bool zeroChanged = false;    // CHANGED-ADDRESS 0.0.0.0:0
  bool wrongId = false;        // answers with another transaction id
  bool badLength = false;      // length field larger than the datagram
  bool forge = false;          // a third address answers first, with the right id
};

// Sockets: [0] primary:P1, [1] primary:P2, [2] secondary:P1, [3] secondary:P2, [4] forger.
class FakeStunServer {
 public:
  // The primary sockets come first because the kernel chooses their ports, which the secondary
  // address must then repeat. If such a port is already taken there, the descriptor stays -1 and
  // ok() is false.
  explicit FakeStunServer(Behaviour b) : b_(b) {
    fds_[0] = BoundSocket(kPrimary, 0);
    p1_ = PortOf(fds_[0]);
    fds_[1] = BoundSocket(kPrimary, 0);
    p2_ = PortOf(fds_[1]);
    fds_[2] = BoundSocket(kSecondary, p1_);
    fds_[3] = BoundSocket(kSecondary, p2_);
    fds_[4] = BoundSocket("127.0.0.9", 0);
    // Started last, since Run reads the descriptors and Handle reads p2_ without a lock; neither
    // changes after this point.
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeStunServer() {
    // Flag, join, close, in that order: Run notices the flag after at most one poll timeout of 50
    // ms, and closing earlier would have it poll descriptors that may already be reused.
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  bool ok() const {
    for (int fd : fds_)
      if (fd < 0) return false;
    return true;
  }
  // Names primary:P1 only; the client learns of the second address from CHANGED-ADDRESS.
  std::string server() const { return std::string(kPrimary) + ":" + std::to_string(p1_); }
  int requests() const { return requests_; }

 private:
  // Waits on the four server sockets; the forger's only sends. A timeout or an error of poll goes
  // back to the test of stop_.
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
    // A STUN header is 20 bytes, so anything shorter, or a failed receive, has no transaction id
    // to copy.
    if (n < 20) return;
    // Counted before the server decides to stay silent, so that BlockedRetriesEachRequest can
    // count requests nobody answers.
    ++requests_;
    if (!b_.answer) return;
    uint32_t flags = 0;
    req.Find32(nat::kAttrChangeRequest, &flags);
    flags = ntohl(htonl(flags));
    // Silence stands for a NAT that filters the reply. A request for both changes is dropped if
    // either kind is switched off.
    if ((flags & nat::kChangeIp) && !b_.changeIp) return;
    if ((flags & nat::kChangePort) && !b_.changePort) return;
    // The index is read as two bits: the upper one selects the address, the lower one the port. A
    // request at [0] asking for both changes is answered from 2 + 1 = [3], one asking for the port
    // alone from [1].
    const bool secondary = index >= 2;
    const bool port2 = index % 2 == 1;
    const bool outSecondary = (flags & nat::kChangeIp) ? !secondary : secondary;
    const bool outPort2 = (flags & nat::kChangePort) ? !port2 : port2;
    const int out = (outSecondary ? 2 : 0) + (outPort2 ? 1 : 0);

    skiffen::TransactionId id{};
    // Takes 16 bytes from offset 4, the whole field after type and length, where later STUN puts a
    // fixed cookie in the first four bytes.
    std::memcpy(id.data(), req.Data() + 4, 16);
    if (b_.wrongId) id[15] ^= 0xFF;
    StunMessage ans;
    ans.Init(stun::SuccessResponse, stun::Binding, id);
    // Writes the first four bytes of the id again, so that they equal the request's whatever Init
    // put there.
    std::memcpy(ans.Data() + 4, id.data(), 4);
    sockaddr_in mapped = b_.mapRealSource ? from : NatAddr(kMappedIp, 40000);
    // Requests to the primary address see port 40000, those to the secondary 40001: a mapping that
    // depends on the destination.
    if (b_.symmetric && secondary) mapped.sin_port = htons(40001);
    AppendAddress(ans, nat::kAttrMappedAddress, mapped);
    if (b_.withChanged) {
      AppendAddress(ans, nat::kAttrChangedAddress,
                    b_.zeroChanged ? NatAddr("0.0.0.0", 0) : NatAddr(kSecondary, p2_));
    }
    // Taken before the header is altered, so the datagram keeps its real size. Two address
    // attributes of 4 + 8 bytes make 24; with badLength the header claims 32.
    size_t length = ans.Length();
    if (b_.badLength) ans.Data()[3] = static_cast<uint8_t>(ans.Data()[3] + 8);
    if (b_.forge) {
      StunMessage forged;
      forged.Init(stun::SuccessResponse, stun::Binding, id);
      std::memcpy(forged.Data() + 4, id.data(), 4);
      AppendAddress(forged, nat::kAttrMappedAddress, from);  // would read as "Open Internet"
      AppendAddress(forged, nat::kAttrChangedAddress, NatAddr(kSecondary, p2_));
      sendto(fds_[4], forged.Data(), forged.Length(), 0, reinterpret_cast<sockaddr*>(&from),
             sizeof(from));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sendto(fds_[out], ans.Data(), length, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
  }

  Behaviour b_;
  std::array<int, 5> fds_{-1, -1, -1, -1, -1};
  uint16_t p1_ = 0, p2_ = 0;
  // stop_ and requests_ are the members both threads use while one of them writes, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

const nat::Options kFast{150, 2};

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct Case {
  const char* name;
  Behaviour behaviour;
  const char* type;
  const char* external;
  // Part of the reason a failed check gives; empty: the check gives none.
  const char* reason = "";
};

class NatClassification : public ::testing::TestWithParam<Case> {};

TEST_P(NatClassification, GivesExpectedType) {
  const Case& c = GetParam();
  FakeStunServer server(c.behaviour);
  ASSERT_TRUE(server.ok());
  const NatResult r = NatChecker::CheckInterface(kClient, server.server(), kFast);
  EXPECT_EQ(r.interfaceIp, kClient);
  EXPECT_EQ(r.natType, c.type);
  EXPECT_EQ(r.externalIp, c.external);
  // The reason is dereferenced here, so a case may leave it empty but not null. A given one need
  // only occur somewhere in the checker's text.
  if (*c.reason == '\0') {
    EXPECT_EQ(r.reason, "");
  } else {
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
  }
}

// Starts from the full-cone defaults and lets f alter them. As f is a plain function pointer, the
// lambdas passed in cannot capture anything.
Behaviour B(void (*f)(Behaviour&)) {
  Behaviour b;
  f(b);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NatClassification,
    ::testing::Values(
        Case{"open", B([](Behaviour& b) { b.mapRealSource = true; }), "Open Internet", kClient},
        Case{"full", Behaviour{}, "Full Cone", kMappedIp},
        Case{"restricted", B([](Behaviour& b) { b.changeIp = false; }), "Restricted Cone",
             kMappedIp},
        Case{"port", B([](Behaviour& b) { b.changeIp = b.changePort = false; }),
             "Restricted Port Cone", kMappedIp},
        Case{"symmetric", B([](Behaviour& b) {
               // In the classic STUN decision tree an answer from another address already means
               // Full Cone, so it has to be withheld for the mapped ports to be compared at all.
               b.changeIp = false;
               b.symmetric = true;
             }),
             "Symmetric", kMappedIp},
        Case{"blocked", B([](Behaviour& b) { b.answer = false; }), "Blocked", ""},
        Case{"nochanged", B([](Behaviour& b) { b.withChanged = false; }), "Error", "",
             "the STUN server's answer has no CHANGED-ADDRESS"},
        Case{"zerochanged", B([](Behaviour& b) { b.zeroChanged = true; }), "Error", "",
             "the STUN server has no second address to answer from"},
        // Answers that must not be taken: the test sees no answer at all.
        Case{"wrongid", B([](Behaviour& b) { b.wrongId = true; }), "Blocked", ""},
        Case{"badlength", B([](Behaviour& b) { b.badLength = true; }), "Blocked", ""},
        // A forged "no NAT" answer from a third address comes first and is ignored.
        Case{"forged", B([](Behaviour& b) { b.forge = true; }), "Full Cone", kMappedIp}),
    [](const auto& info) { return std::string(info.param.name); });

// The exact count also shows that the check ends once its first request stays unanswered; going on
// to further requests would raise it.
TEST(NatCheck, BlockedRetriesEachRequest) {
  Behaviour b;
  b.answer = false;
  FakeStunServer server(b);
  ASSERT_TRUE(server.ok());
  NatChecker::CheckInterface(kClient, server.server(), kFast);
  EXPECT_EQ(server.requests(), kFast.attempts);
}

// 3478 is the standard STUN port, used when the text names none. 65535 and 65536 lie on either
// side of the limit, and the fourteen-digit number must be refused rather than wrap into range.
TEST(NatCheck, ResolveServerPorts) {
  struct P {
    const char* text;
    int port;  // -1: refused
  };
  // A port is digits alone: a sign, blanks or text after the digits are refused.
  for (const P& p : {P{"127.0.0.1", 3478}, P{"127.0.0.1:3479", 3479}, P{"127.0.0.1:65535", 65535},
                     P{"127.0.0.1: +80x", -1}, P{"127.0.0.1:80x", -1}, P{"127.0.0.1:0", -1},
                     P{"127.0.0.1:", -1}, P{"127.0.0.1:abc", -1}, P{"127.0.0.1:65536", -1},
                     P{"127.0.0.1:-1", -1}, P{"127.0.0.1:99999999999999", -1}}) {
    std::string why;
    const auto a = nat::ResolveServer(p.text, &why);
    if (p.port < 0) {
      EXPECT_FALSE(a) << p.text;
      EXPECT_FALSE(why.empty()) << p.text;
    } else {
      ASSERT_TRUE(a) << p.text << ": " << why;
      EXPECT_EQ(ntohs(a->sin_port), p.port) << p.text;
    }
  }
}

// IPv6 literals, bare or in brackets, are read whole rather than cut at their first colon; the
// check runs over IPv4, so they are refused as such.
TEST(NatCheck, ResolveServerReadsIpv6LiteralsWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]:3478", "the STUN server \"[::1]:3478\" is an IPv6 address"},
      {"[2001:db8::7]", "the STUN server \"[2001:db8::7]\" is an IPv6 address"},
      {"2001:db8::7", "the STUN server \"2001:db8::7\" is an IPv6 address"},
      {"[::1]:abc", "the STUN server \"[::1]:abc\" has no valid port"},
      {"[::1", "the STUN server \"[::1\" is not a host or host:port"},
      {"a:b:c", "the STUN server \"a:b:c\" is not a host or host:port"},
  };
  for (const auto& [server, reason] : cases) {
    std::string why;
    EXPECT_FALSE(nat::ResolveServer(server, &why)) << server;
    // Tests for a prefix, as the message may go on after the expected words.
    EXPECT_EQ(why.rfind(reason, 0), 0u) << why;
  }
}

TEST(NatCheck, BadServerGivesErrorWithoutAddressAndSaysWhy) {
  // The top-level name .invalid is reserved and never resolves, so the second case needs no
  // particular network.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:abc", "the STUN server \"127.0.0.1:abc\" has no valid port"},
      {"no-such-host.invalid:3478", "the STUN server's name no-such-host.invalid does not resolve"},
  };
  for (const auto& [server, reason] : cases) {
    const NatResult r = NatChecker::CheckInterface(kClient, server, kFast);
    EXPECT_EQ(r.natType, "Error") << server;
    EXPECT_EQ(r.externalIp, "") << server;
    EXPECT_EQ(r.reason.rfind(reason, 0), 0u) << r.reason;
  }
  const NatResult local = NatChecker::CheckInterface("192.0.2.77", "127.0.0.1:3478", kFast);
  EXPECT_EQ(local.reason.rfind("cannot send from 192.0.2.77: ", 0), 0u) << local.reason;
}

TEST(NatCheck, ResultsJson) {
  const Json::Value m = nat::ResultsJson({{"10.0.0.2", "198.51.100.7", "Symmetric", ""}});
  ASSERT_EQ(m["nats"].size(), 1u);
  EXPECT_EQ(m["nats"][0]["interface_ip"].asString(), "10.0.0.2");
  EXPECT_EQ(m["nats"][0]["external_ip"].asString(), "198.51.100.7");
  EXPECT_EQ(m["nats"][0]["nat_type"].asString(), "Symmetric");
  EXPECT_FALSE(m["nats"][0].isMember("reason")) << "only a failed check has a reason";
  const Json::Value failed = nat::ResultsJson({{"10.0.0.3", "", "Error", "no UDP socket"}});
  EXPECT_EQ(failed["nats"][0]["reason"].asString(), "no UDP socket");
  // Without results the member is still an array, not null or absent.
  EXPECT_TRUE(nat::ResultsJson({})["nats"].isArray());
}

// 6 is the last known type; 7 and -1 test the bounds on both sides.
TEST(NatCheck, TypeNames) {
  EXPECT_EQ(nat::TypeName(0), "Blocked");
  EXPECT_EQ(nat::TypeName(4), "Restricted Port Cone");
  EXPECT_EQ(nat::TypeName(6), "Error");
  EXPECT_EQ(nat::TypeName(7), "Unknown");
  EXPECT_EQ(nat::TypeName(-1), "Unknown");
}

// A whole check reports once, with one result per interface but the excluded one; the
// destructor of a checker with a check in flight returns without a report.
class Receiver : public sigslot::has_slots<> {
 public:
  // May run while the test's thread is polling ids, so both sides take m.
  void On(const std::string& id, const std::vector<NatResult>& r) {
    std::lock_guard<std::mutex> l(m);
    ids.push_back(id);
    results = r;
  }
  std::mutex m;
  std::vector<std::string> ids;
  std::vector<NatResult> results;
};

// The receiver is declared before the checkers and so outlives them. The first check is stopped
// while it may still be waiting, and its id must not turn up; the second gets up to 200 × 10 ms to
// report.
TEST(NatCheck, CheckReportsOnceAndStopEndsIt) {
  Receiver rx;
  {
    NatChecker checker(kFast);
    checker.SignalNatResult.connect(&rx, &Receiver::On);
    checker.CheckNat("t1", "", "127.0.0.1:9");  // nobody answers on port 9
    checker.Stop();
  }
  {
    NatChecker checker(kFast);
    checker.SignalNatResult.connect(&rx, &Receiver::On);
    checker.CheckNat("t2", "", "127.0.0.1:9");
    for (int i = 0; i < 200; ++i) {
      {
        // The inner block frees the lock before the sleep; holding it would keep On from
        // delivering the result.
        std::lock_guard<std::mutex> l(rx.m);
        if (!rx.ids.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard<std::mutex> l(rx.m);
  ASSERT_EQ(rx.ids.size(), 1u);
  EXPECT_EQ(rx.ids[0], "t2");
  // The interfaces depend on the machine: one may get no answer, another may be unable to send, so
  // both types are accepted.
  for (const auto& r : rx.results) EXPECT_TRUE(r.natType == "Blocked" || r.natType == "Error");
}

}  // namespace
