// One engine (the hub, a) with links to several peers, each peer an engine in a namespace of its
// own joined to the hub's by a veth pair: what one link's traffic costs the others. A local
// user's flood to some peers leaves another link its DNS answers, its established connections
// and its new ones; a peer whose programs open the hub's link-test echo server and stop reading
// does not delay another peer's socket test (builds with ORVANE_TEST_UNCHECKED_PEER let that
// peer skip its own check, as a modified peer would).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dns/os/linux_udp_socket.h"
#include "engine/links/socket_link_tester.h"
#include "support/api/unprivileged.h"
#include "support/dns/stand_in_dns_server.h"
#include "support/engine/engine_harness_driver.h"
#include "support/engine/tunnel_sockets.h"
#include "support/engine/two_engines.h"
#include "support/eventually.h"
#include "support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Address;
using testsupport::EngineHarness;
using testsupport::Fd;
using testsupport::Listen;
using testsupport::NetNs;
using testsupport::Readable;
using testsupport::Receives;
using namespace std::chrono_literals;

constexpr const char* kVipHub = "10.83.0.1";
constexpr uint16_t kEchoPort = 5803;

// A socket of `type` made in `ns` and bound to `ip` (any port).
int BoundSocket(const NetNs& ns, int type, const std::string& ip) {
  int fd = -1;
  ns.runOnThread([&] {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Address(ip, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
      throw std::runtime_error("bind " + ip + ": " + std::strerror(errno));
    }
  });
  return fd;
}

// A TCP connection from `ns` (from `from`) to `ip`:`port` once it completed within `limit`; -1
// when it did not.
int ConnectFrom(const NetNs& ns, const std::string& from, const std::string& ip, uint16_t port,
                std::chrono::milliseconds limit) {
  Fd s(BoundSocket(ns, SOCK_STREAM | SOCK_NONBLOCK, from));
  const sockaddr_in a = Address(ip, port);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd p{s.fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    int error = 0;
    socklen_t size = sizeof(error);
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return -1;
  }
  const int fd = s.fd;
  s.fd = -1;
  return fd;
}

// A DNS query for "www.corp" (type A) with id `id`, in wire form.
std::string DnsQuery(uint16_t id) {
  std::string q = {static_cast<char>(id >> 8),
                   static_cast<char>(id & 0xFF),
                   0x01,
                   0x00,
                   0x00,
                   0x01,
                   0x00,
                   0x00,
                   0x00,
                   0x00,
                   0x00,
                   0x00};
  q += std::string(
      "\x03"
      "www\x04"
      "corp",
      9);
  q += std::string(1, '\0');
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

// One peer of the hub: its namespace, the veth pair to the hub, its engine and its link.
struct Peer {
  std::string name;  // "b", "c", ...
  std::string vip;
  std::string linkId;
  std::unique_ptr<NetNs> ns;
  std::unique_ptr<testsupport::VethPair> veth;
  std::unique_ptr<EngineHarness> engine;
};

class HubLinksTest : public testsupport::TwoEnginesTest {
 protected:
  void SetUp() override {
    tag = "hu" + std::to_string(::getpid() % 10000);
    hub = std::make_unique<NetNs>(tag + "a");
  }
  void TearDown() override {
    stopB = true;
    if (attacker.joinable()) attacker.join();
    if (HasFailure()) {
      for (const Peer& peer : peers) {
        std::cerr << "--- engine " << peer.name << "\n" << peer.engine->Log() << "\n";
      }
      if (ea) std::cerr << "--- engine a (the hub)\n" << ea->Log() << "\n";
    }
    for (Peer& peer : peers) peer.engine.reset();
    ea.reset();
    TwoEnginesTest::TearDown();
    for (Peer& peer : peers) peer.veth.reset();
    peers.clear();
    hub.reset();
  }

  // The hub's engine and one engine per entry of `peerEnv` (with that environment), every
  // engine given `tune` before its tunnel; then each peer's link to the hub, made in turn.
  void Start(const std::vector<std::vector<std::string>>& peerEnv, const Json::Value& tune) {
    vipA = kVipHub;
    ea = std::make_unique<EngineHarness>(*hub, "a", dir);
    for (size_t i = 0; i < peerEnv.size(); ++i) {
      Peer peer;
      peer.name = std::string(1, static_cast<char>('b' + i));
      peer.vip = "10.83.0." + std::to_string(2 + i);
      peer.linkId = "L" + peer.name;
      peer.ns = std::make_unique<NetNs>(tag + peer.name);
      const std::string subnet = "192.168." + std::to_string(101 + i) + ".";
      peer.veth = std::make_unique<testsupport::VethPair>(
          *hub, tag + "a" + peer.name, subnet + "1/24", *peer.ns, tag + peer.name, subnet + "2/24");
      peer.engine = std::make_unique<EngineHarness>(*peer.ns, peer.name, dir, peerEnv[i]);
      peers.push_back(std::move(peer));
    }
    Json::Value request = tune;
    request["Command"] = "UpdateMetadata";
    ASSERT_TRUE(Ask(*ea, request)["Response"]["Success"].asBool());
    for (Peer& peer : peers) {
      ASSERT_TRUE(Ask(*peer.engine, request)["Response"]["Success"].asBool());
    }
    Json::Value answer = ea->CreateTunnel("orvh", kVipHub);
    ASSERT_TRUE(answer["Response"]["Success"].asBool()) << answer.toStyledString();
    for (Peer& peer : peers) {
      answer = peer.engine->CreateTunnel("orvh", peer.vip);
      ASSERT_TRUE(answer["Response"]["Success"].asBool()) << answer.toStyledString();
    }
    for (Peer& peer : peers) {
      testsupport::LinkOptions options;
      options.linkId = peer.linkId;
      ASSERT_NO_FATAL_FAILURE(
          ConnectLink(*ea, kVipHub, *peer.engine, peer.vip, options, std::chrono::seconds(40)));
    }
  }

  // The hub's statistics of the link to `peer`.
  Json::Value HubStats(const Peer& peer) {
    Json::Value query;
    query["Command"] = "QueryLinkStats";
    const Json::Value answer = Ask(*ea, query);
    for (const Json::Value& link : answer["Response"]["Message"][0]["Links"]) {
      if (link["LinkId"] == peer.linkId) return link;
    }
    return Json::Value();
  }
  uint64_t HubFlows(const Peer& peer) {
    return HubStats(peer)["Stats"]["ConnectionCount"].asUInt64();
  }

  std::string tag;
  std::unique_ptr<NetNs> hub;
  std::vector<Peer> peers;
  std::atomic<bool> stopB{false};
  std::thread attacker;
};

// The hub's flow bounds, shortened so that the flood fills them at once. The flood's tables
// make room an eighth at a time, so the process bound is full only between such a step and the
// flood's next flows: the test makes many flows on the link to d, which stays below its share
// of the bound (600 over three tables) all along.
constexpr uint64_t kMaxFlows = 600;
constexpr uint64_t kMaxFlowsPerLink = 512;
// Connections the hub holds open to d: as many as a table keeps whatever the total, so that the
// link to d is no small table that a full total leaves alone.
constexpr int kHeldConnections = 64;

// uid nobody on the hub sends one-byte datagrams, each from a socket of its own (a new source
// port), to b and c for `seconds`, `perSecond` in all; it prints "flooding" once it has begun.
std::vector<std::string> Flooder(const testsupport::TempDir& folder, const std::string& targets,
                                 int perSecond, int seconds) {
  const std::string script = folder.file("flood.py");
  std::ofstream out(script);
  out << R"(import socket, sys, time
targets, rate, seconds = sys.argv[1].split(","), int(sys.argv[2]), float(sys.argv[3])
start, n = time.monotonic(), 0
print("flooding", flush=True)
while time.monotonic() - start < seconds:
    goal = int(rate * (time.monotonic() - start)) + 1
    while n < goal:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try: s.sendto(b"x", (targets[n % len(targets)], 9))
        except OSError: pass
        s.close()
        n += 1
    time.sleep(0.01)
print("sent", n, flush=True)
)";
  out.close();
  chmod(script.c_str(), 0644);
  testsupport::openToAllUsers(folder.path());
  return testsupport::asNobody({testsupport::systemPython(), script, targets,
                                std::to_string(perSecond), std::to_string(seconds)});
}

// A local user's flood to b and c keeps the hub's flow bound full; the hub's link to d (rules
// of a link the hub opens) holds connections (all established) and, meanwhile, its DNS queries
// in flight keep their flows until answered, its connections carry data and new ones open: a
// table below its share takes room from the flood's tables, never from its own.
TEST_F(HubLinksTest, AFloodToSomePeersLeavesAnotherLinkItsAnswersAndConnections) {
  Json::Value tune;
  tune["MaxFlows"] = static_cast<Json::UInt64>(kMaxFlows);
  tune["MaxFlowsPerLink"] = static_cast<Json::UInt64>(kMaxFlowsPerLink);
  ASSERT_NO_FATAL_FAILURE(Start({{}, {}, {}}, tune));
  const Peer& b = peers[0];
  const Peer& c = peers[1];
  const Peer& d = peers[2];
  // b and c drop the flood without an answer, as a port that is open but silent would.
  for (const Peer* peer : {&b, &c}) {
    peer->ns->check({"nft", "add", "table", "inet", "hubflood"});
    peer->ns->check({"nft", "add chain inet hubflood in { type filter hook input priority 0 ; }"});
    peer->ns->check({"nft", "add rule inet hubflood in udp dport 9 drop"});
  }
  // The hub may open TCP 80 and DNS towards d, which may open nothing: an answer whose flow the
  // hub no longer holds is refused. d serves both.
  ASSERT_NO_FATAL_FAILURE(ApplyNonMeshRules({{6, 80, 80}, {17, 53, 53}}, *ea, *d.engine, d.linkId));
  Fd listener(Listen(*d.ns, d.vip, 80, 256));
  std::unique_ptr<core::IUdpSocket> dnsSocket;
  d.ns->runOnThread([&] { dnsSocket = std::make_unique<core::os::LinuxUdpSocket>(d.vip, 53); });
  testsupport::StandInDnsServer dns(
      std::move(dnsSocket),
      [](const dns::Message& q, std::vector<testsupport::StandInDnsServer::Reply>& r) {
        // A resolver that takes a moment (it answers one query after the other).
        testsupport::StandInDnsServer::Reply reply{testsupport::StandInDnsServer::answerTo(q)};
        reply.delayMs = 10;
        reply.message.answers.push_back(
            testsupport::StandInDnsServer::a(q.questions[0].name, "10.83.9.9"));
        r.push_back(std::move(reply));
      });

  // The hub's connections to d, each answered once both ways.
  std::vector<Fd> clients, served;
  auto openOne = [&]() -> bool {
    Fd client(ConnectFrom(*hub, kVipHub, d.vip, 80, 10s));
    if (client.fd < 0 || !Readable(listener.fd, 10s)) return false;
    Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted.fd < 0) return false;
    const bool both = ::send(client.fd, "q\n", 2, 0) == 2 && Receives(accepted.fd, "q\n", 10s) &&
                      ::send(accepted.fd, "a\n", 2, 0) == 2 && Receives(client.fd, "a\n", 10s);
    clients.push_back(std::move(client));
    served.push_back(std::move(accepted));
    return both;
  };
  for (int i = 0; i < kHeldConnections; ++i) ASSERT_TRUE(openOne()) << i;
  // `count` DNS queries to d within a fraction of a second, each from a new port of the hub: how
  // many were answered within two tries (a resolver's one retry) of 3 s each.
  auto resolveBurst = [&](int count, uint16_t firstId) {
    std::vector<Fd> sockets;
    std::vector<std::string> texts;
    std::vector<bool> done(static_cast<size_t>(count), false);
    for (int i = 0; i < count; ++i) {
      sockets.emplace_back(BoundSocket(*hub, SOCK_DGRAM, kVipHub));
      texts.push_back(DnsQuery(static_cast<uint16_t>(firstId + i)));
    }
    const sockaddr_in server = Address(d.vip, 53);
    int answered = 0;
    for (int attempt = 0; attempt < 2 && answered < count; ++attempt) {
      for (size_t i = 0; i < sockets.size(); ++i) {
        if (done[i]) continue;
        ::sendto(sockets[i].fd, texts[i].data(), texts[i].size(), 0,
                 reinterpret_cast<const sockaddr*>(&server), sizeof(server));
        // As a program's queries come: the flood fills what room a query made before the next.
        std::this_thread::sleep_for(25ms);
      }
      const auto end = Clock::now() + 3s;
      while (answered < count && Clock::now() < end) {
        std::vector<pollfd> polls;
        for (const Fd& s : sockets) polls.push_back({s.fd, POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (::poll(polls.data(), polls.size(),
                   static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) {
          break;
        }
        for (size_t i = 0; i < polls.size(); ++i) {
          if ((polls[i].revents & POLLIN) == 0) continue;
          uint8_t answer[512];
          const ssize_t n = ::recv(sockets[i].fd, answer, sizeof(answer), MSG_DONTWAIT);
          if (!done[i] && n >= 12 && answer[0] == static_cast<uint8_t>(texts[i][0]) &&
              answer[1] == static_cast<uint8_t>(texts[i][1]) && (answer[2] & 0x80) != 0) {
            done[i] = true;
            ++answered;
          }
        }
      }
    }
    return answered;
  };
  constexpr int kBurst = 24;
  ASSERT_EQ(resolveBurst(8, 0x4000), 8)
      << "no answers without the flood; d's server saw " << dns.queryCount() << " queries";

  testsupport::TempDir folder;
  testsupport::ChildProcess::Options options;
  options.logFile = folder.file("flood.out");
  auto flood = hub->start(Flooder(folder, b.vip + "," + c.vip, 2000, 60), options);
  // The flood fills the bound: the hub's three tables hold it all.
  uint64_t total = 0;
  ASSERT_TRUE(orvane::test::eventually(
      [&] {
        total = HubFlows(b) + HubFlows(c) + HubFlows(d);
        return total >= kMaxFlows - 4;
      },
      30s, 200ms))
      << "flows " << total << "; " << flood->log();

  // Meanwhile, four rounds on the link to d: a burst of DNS queries, a new connection, and a line
  // both ways on one of the held connections.
  int answered = 0, opened = 0, carried = 0;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    answered += resolveBurst(kBurst, static_cast<uint16_t>(0x4100 + round * kBurst));
    opened += openOne() ? 1 : 0;
    const size_t held = static_cast<size_t>(round * 7) % kHeldConnections;
    const std::string line = "round " + std::to_string(round) + "\n";
    carried += ::send(clients[held].fd, line.data(), line.size(), 0) ==
                           static_cast<ssize_t>(line.size()) &&
                       Receives(served[held].fd, line, 10s) &&
                       ::send(served[held].fd, line.data(), line.size(), 0) ==
                           static_cast<ssize_t>(line.size()) &&
                       Receives(clients[held].fd, line, 10s)
                   ? 1
                   : 0;
  }
  const Json::Value statsB = HubStats(b), statsC = HubStats(c), statsD = HubStats(d);
  flood->stop();
  std::cout << "flows at the hub: to b " << statsB["Stats"]["ConnectionCount"] << " (evicted "
            << statsB["Stats"]["ConnectionsEvicted"] << "), to c "
            << statsC["Stats"]["ConnectionCount"] << " (evicted "
            << statsC["Stats"]["ConnectionsEvicted"] << "), to d "
            << statsD["Stats"]["ConnectionCount"] << " (evicted "
            << statsD["Stats"]["ConnectionsEvicted"] << "); DNS answers " << answered << "/"
            << kRounds * kBurst << ", new connections " << opened << "/" << kRounds
            << ", held connections that carried a line " << carried << "/" << kRounds << "; "
            << flood->log() << std::endl;
  EXPECT_EQ(answered, kRounds * kBurst);
  EXPECT_EQ(opened, kRounds);
  EXPECT_EQ(carried, kRounds);
  // The flood was still there: the link to d never got more than its share.
  EXPECT_GE(statsB["Stats"]["ConnectionsEvicted"].asUInt64() +
                statsC["Stats"]["ConnectionsEvicted"].asUInt64(),
            1u);
  EXPECT_EQ(statsD["Stats"]["ConnectionsEvicted"].asUInt64(), 0u);
}

// b's programs open the hub's link-test echo server while b's link tests run (so the hub serves
// b), send without end and never read; meanwhile c's socket tests to the hub run as quickly as
// without them.
TEST_F(HubLinksTest, ANonReadingEchoClientDoesNotDelayAnotherPeersSocketTest) {
#ifndef ORVANE_TEST_UNCHECKED_PEER
  GTEST_SKIP() << "needs a build with -DORVANE_TEST_UNCHECKED_PEER=ON (b must skip its check)";
#endif
  // Link tests every second, so that the hub expects the peers' socket tests all along.
  Json::Value tune;
  tune["TestIntervalMilli"] = 1000;
  tune["TestWaitTime"] = 500;
  const std::vector<std::string> unchecked = {"ORVANE_TEST_SKIP_OUTBOUND_CHECK=1"};
  ASSERT_NO_FATAL_FAILURE(Start({unchecked, unchecked}, tune));
  const Peer& b = peers[0];
  const Peer& c = peers[1];

  // c's socket test as its engine runs one: a burst for throughput, then one message at a
  // time for latency, from c's tunnel address; how long it took (-1 when it failed).
  auto socketTest = [&](skiffen::SocketTest::Results* out) -> double {
    skiffen::SocketTest::Params params;
    params.ThroughputSize = 1000;
    params.ThroughputLoop = 50;
    params.ThroughputIgnore = 5;
    params.LatencySize = 10;
    params.LatencyLoop = 50;
    params.LatencyIgnore = 5;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false, success = false;
    std::unique_ptr<skiffen::SocketTest> test;
    const auto started = Clock::now();
    c.ns->runOnThread([&] {
      test = std::make_unique<skiffen::SocketTest>(
          "c", params,
          [&](const std::string&, bool ok, const skiffen::SocketTest::Results& r) {
            std::lock_guard<std::mutex> lock(mutex);
            success = ok;
            *out = r;
            finished = true;
            done.notify_all();
          },
          kVipHub, kEchoPort);
      in_addr own{};
      inet_pton(AF_INET, c.vip.c_str(), &own);
      test->SetLocalAddress(own.s_addr);
      test->Run();  // its thread starts here, inside c's namespace
    });
    std::unique_lock<std::mutex> lock(mutex);
    done.wait_for(lock, 60s, [&] { return finished; });
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const bool ok = finished && success;
    lock.unlock();
    test.reset();
    return ok ? seconds : -1;
  };

  // Until the hub has seen c's link tests, its echo server does not serve c.
  skiffen::SocketTest::Results results;
  double quiet = -1;
  ASSERT_TRUE(
      orvane::test::eventually([&] { return (quiet = socketTest(&results)) >= 0; }, 60s, 500ms))
      << results.error;

  // b's programs: four connections to the echo server (all it serves of one peer), each sent
  // to whenever it takes more and never read; one the hub closes is opened again.
  std::atomic<uint64_t> bytesSent{0}, opens{0}, echoed{0};
  attacker = std::thread([&] {
    {
      std::vector<Fd> held;
      const std::string chunk(16384, 'x');
      const auto end = Clock::now() + 90s;
      while (!stopB.load() && Clock::now() < end) {
        while (held.size() < 4) {
          held.emplace_back(BoundSocket(*b.ns, SOCK_STREAM | SOCK_NONBLOCK, b.vip));
          const sockaddr_in to = Address(kVipHub, kEchoPort);
          ::connect(held.back().fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
          ++opens;
        }
        std::vector<pollfd> polls;
        for (const Fd& s : held) polls.push_back({s.fd, POLLOUT, 0});
        ::poll(polls.data(), polls.size(), 50);
        for (size_t i = 0; i < held.size();) {
          const short events = polls[i].revents;
          bool gone = (events & (POLLERR | POLLHUP)) != 0;
          if (!gone && (events & POLLOUT) != 0) {
            const ssize_t n = ::send(held[i].fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) bytesSent += static_cast<uint64_t>(n);
            gone = n < 0 && errno != EAGAIN && errno != EINPROGRESS;
          }
          if (gone) {
            int unread = 0;
            if (::ioctl(held[i].fd, FIONREAD, &unread) == 0 && unread > 0) echoed += unread;
            held.erase(held.begin() + static_cast<long>(i));
            polls.erase(polls.begin() + static_cast<long>(i));
          } else {
            ++i;
          }
        }
      }
      // What the echo server sent back and b never read.
      for (const Fd& s : held) {
        int unread = 0;
        if (::ioctl(s.fd, FIONREAD, &unread) == 0 && unread > 0) echoed += unread;
      }
    }
  });
  // b's connections are open and full by then.
  ASSERT_TRUE(orvane::test::eventually([&] { return bytesSent.load() > 1000000; }, 20s));
  std::this_thread::sleep_for(1s);

  // c's socket tests meanwhile: each within a bound far above what one takes without b's
  // clients, and far below the seconds an echo server that waits for its clients would take.
  constexpr double kBoundSeconds = 5.0;
  double slowest = 0;
  uint64_t slowestMessage = 0;
  int tests = 0;
  // For some seconds: b's connections that the hub closes come back meanwhile.
  const auto testsStarted = Clock::now();
  for (; tests < 3 || (Clock::now() - testsStarted < 6s && tests < 20); ++tests) {
    const double took = socketTest(&results);
    EXPECT_GE(took, 0) << "c's socket test failed: " << results.error;
    slowest = std::max(slowest, took);
    slowestMessage = std::max(slowestMessage, results.latencyMaxMs);
    std::this_thread::sleep_for(300ms);
  }
  stopB = true;
  attacker.join();
  std::cout << "c's socket test: " << quiet << " s alone, slowest of " << tests << " " << slowest
            << " s beside b's clients (slowest latency message " << slowestMessage
            << " ms); b sent " << bytesSent.load() << " bytes on " << opens.load()
            << " connections and left " << echoed.load() << " bytes of echo unread" << std::endl;
  EXPECT_LE(slowest, kBoundSeconds);
  // b's clients were served: the echo server sent them what they did not read.
  EXPECT_GT(echoed.load(), 0u);
}

}  // namespace
