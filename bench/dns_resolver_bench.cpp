// The local DNS resolver under load on loopback: queries per second and latency percentiles
// for names answered from the host table, for names forwarded through a stand-in DNS gateway
// and rewritten into static addresses, and for the same load sent to the stand-in directly.
// A closed-loop generator keeps a fixed number of queries in flight. The distinct-names run asks
// 20,000 different names whose answers are 20,000 different real addresses: every answer makes
// a new static mapping, and past the bound of mappings each gives the oldest one up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dns/dns_data.h"
#include "dns/dns_query_handler.h"
#include "dns/os/linux_udp_socket.h"
#include "support/dns/recording_dns_configuration.h"
#include "support/dns/stand_in_dns_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::StandInDnsServer;

constexpr const char* kListen = "127.0.0.1";
constexpr const char* kGateway = "127.0.0.2";
constexpr int kQueries = 20000;
constexpr int kWindow = 32;

struct Load {
  double qps = 0;
  double p50Us = 0;
  double p99Us = 0;
  int lost = 0;
};

std::vector<uint8_t> queryBytes(const std::string& name) {
  dns::Message query;
  query.rd = 1;
  query.questions.emplace_back(name, dns::kTypeA, 1);
  std::vector<uint8_t> bytes(512);
  uint32_t length = 0;
  query.encode(bytes.data(), static_cast<uint32_t>(bytes.size()), length);
  bytes.resize(length);
  return bytes;
}

// name: the name asked; with distinct, "<n>." + name for the n-th query.
Load runLoad(const std::string& server, uint16_t port, const std::string& name,
             bool distinct = false) {
  core::os::LinuxUdpSocket socket(kListen, 0);
  std::vector<uint8_t> query = queryBytes(name);
  int queryNumber = 0;
  std::vector<Clock::time_point> sentAt(65536);
  std::vector<bool> inFlight(65536, false);
  std::vector<double> latencies;
  latencies.reserve(kQueries);
  uint16_t nextId = 0;
  int sent = 0, outstanding = 0, lost = 0;
  const auto sendOne = [&] {
    if (distinct) query = queryBytes(std::to_string(queryNumber++) + "." + name);
    const uint16_t id = nextId++;
    query[0] = static_cast<uint8_t>(id >> 8);
    query[1] = static_cast<uint8_t>(id);
    sentAt[id] = Clock::now();
    inFlight[id] = true;
    if (socket.sendToAddress(query.data(), query.size(), server, port) < 0) {
      throw std::runtime_error("load generator cannot send to " + server);
    }
    ++sent;
    ++outstanding;
  };
  const Clock::time_point start = Clock::now();
  while (sent < kWindow) sendOne();
  uint8_t answer[4096];
  while (outstanding > 0) {
    if (socket.poll(1000) != 1) {
      // A second without any answer: what is in flight is lost.
      lost += outstanding;
      std::fill(inFlight.begin(), inFlight.end(), false);
      outstanding = 0;
      while (sent < kQueries && outstanding < kWindow) sendOne();
      continue;
    }
    const int received = socket.recvFrom(answer, sizeof(answer), 0, nullptr, nullptr);
    if (received < 2) continue;
    const uint16_t id = static_cast<uint16_t>((answer[0] << 8) | answer[1]);
    if (!inFlight[id]) continue;
    inFlight[id] = false;
    --outstanding;
    latencies.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - sentAt[id]).count());
    if (sent < kQueries) sendOne();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  Load load;
  load.qps = latencies.size() / seconds;
  if (!latencies.empty()) {
    load.p50Us = latencies[latencies.size() / 2];
    load.p99Us = latencies[latencies.size() * 99 / 100];
  }
  load.lost = lost;
  return load;
}

// A stand-in gateway on 127.0.0.2 and the resolver on 127.0.0.1, both on one port that is
// free on both addresses.
struct Setup {
  Setup() {
    for (int attempt = 0; attempt < 20 && !gateway; ++attempt) {
      uint16_t candidate;
      {
        core::os::LinuxUdpSocket probe(kListen, 0);
        candidate = probe.localPort();
      }
      try {
        gateway = std::make_unique<StandInDnsServer>(
            std::make_unique<core::os::LinuxUdpSocket>(kGateway, candidate),
            [](const dns::Message& q, std::vector<StandInDnsServer::Reply>& replies) {
              StandInDnsServer::Reply reply{StandInDnsServer::answerTo(q)};
              // "<n>.many.corp" gets a real address of its own, anything else 10.1.0.10.
              const std::string& name = q.questions[0].name;
              std::string address = "10.1.0.10";
              if (name.find(".many.corp") != std::string::npos) {
                const unsigned n = static_cast<unsigned>(std::stoul(name));
                address =
                    "10.2." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF);
              }
              reply.message.answers.push_back(StandInDnsServer::a(name, address));
              replies.push_back(std::move(reply));
            });
        port = candidate;
      } catch (const std::exception&) {
      }
    }
    if (!gateway) throw std::runtime_error("no free port for the stand-in gateway");
    data.setServerHostnames({{"api.orvane.test", {"10.200.0.1", "fd00::1"}}});
    data.addGatewayName(core::HostInfo{kGateway, "gw", true, true}, "*.corp");
    data.setGatewayLink("link", kGateway);
    core::DnsQueryHandler::Settings settings;
    settings.port = port;
    settings.resolverIp = "127.0.0.3";
    handler = std::make_unique<core::DnsQueryHandler>(
        data, configuration, [](const Json::Value&) {},
        [](const std::string&, const std::string&, const std::string&, uint32_t, bool) {},
        settings);
    handler->setLocalAddress(kListen, "255.255.255.255", "");
    handler->setStaticRanges("100.96.0.0", 16, "fd7a:115c::", 64);
    handler->startResolver();
    handler->start();
    // Wait until it answers.
    for (int i = 0; i < 300 && runLoadOnce() != 0; ++i) {
    }
  }
  int runLoadOnce() {
    core::os::LinuxUdpSocket socket(kListen, 0);
    const std::vector<uint8_t> query = queryBytes("api.orvane.test");
    socket.sendToAddress(query.data(), query.size(), kListen, port);
    return socket.poll(100) == 1 ? 0 : 1;
  }

  std::unique_ptr<StandInDnsServer> gateway;
  uint16_t port = 0;
  core::DnsData data;
  testsupport::RecordingDnsConfiguration configuration;
  std::unique_ptr<core::DnsQueryHandler> handler;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void report(benchmark::State& state, const Load& load) {
  state.counters["qps"] = load.qps;
  state.counters["p50_us"] = load.p50Us;
  state.counters["p99_us"] = load.p99Us;
  state.counters["lost"] = load.lost;
}

void BM_HostTable(benchmark::State& state) {
  for (auto _ : state) report(state, runLoad(kListen, setup().port, "api.orvane.test"));
}
void BM_ThroughGateway(benchmark::State& state) {
  for (auto _ : state) report(state, runLoad(kListen, setup().port, "app.corp"));
}
void BM_ThroughGatewayDistinctNames(benchmark::State& state) {
  for (auto _ : state) report(state, runLoad(kListen, setup().port, "many.corp", true));
}
void BM_StandInDirect(benchmark::State& state) {
  for (auto _ : state) report(state, runLoad(kGateway, setup().port, "app.corp"));
}

BENCHMARK(BM_HostTable)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughGateway)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughGatewayDistinctNames)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandInDirect)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
