// Per-packet cost of a gateway's destination check (ServedDestinations::Accepts) with a full
// table of answered pairs: a packet to a served range, to an address the resolver gave its
// client, and to one it did not; and the cost of learning an answer once a client is at its
// share.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/served_destinations.h"
#include "support/ip_packet_builder.h"

namespace {

std::vector<uint8_t> BenchUdp(const std::string& from, const std::string& to, uint16_t sport,
                              size_t payload) {
  testsupport::PacketSpec spec;
  spec.protocol = 17;
  spec.source = from;
  spec.destination = to;
  spec.sourcePort = sport;
  spec.destinationPort = 40000;
  spec.payloadSize = payload;
  return testsupport::BuildPacket(spec);
}

// The gateway 10.0.0.1's answer to `client` holding the address 10.<i>.
std::vector<uint8_t> BenchAnswer(const std::string& client, uint32_t i) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0,   1,   0,   1, 0, 0, 0, 0,
                            1,    'a',  4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
  const std::vector<uint8_t> record = {0xC0,
                                       12,
                                       0,
                                       1,
                                       0,
                                       1,
                                       0,
                                       0,
                                       0x0E,
                                       0x10,
                                       0,
                                       4,
                                       10,
                                       static_cast<uint8_t>(i >> 16),
                                       static_cast<uint8_t>(i >> 8),
                                       static_cast<uint8_t>(i)};
  m.insert(m.end(), record.begin(), record.end());
  auto packet = BenchUdp("10.0.0.1", client, 53, m.size());
  std::memcpy(packet.data() + 28, m.data(), m.size());
  return packet;
}

std::string BenchClient(uint32_t c) { return "10.0.1." + std::to_string(c + 1); }

std::string BenchAddress(uint32_t i) {
  return "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
         std::to_string(i & 0xFF);
}

// A gateway whose table is full: eight clients with their whole share each.
void FillGateway(skiffen::ServedDestinations& served) {
  served.SetOwn("10.0.0.1", "");
  served.SetGateway(true);
  served.SetRanges({{"10.200.0.0", 16, true}});
  const uint32_t clients =
      skiffen::ServedDestinations::kMaxAnswered / skiffen::ServedDestinations::kMaxPerClient;
  for (uint32_t c = 0; c < clients; ++c) {
    for (uint32_t i = 0; i < skiffen::ServedDestinations::kMaxPerClient; ++i) {
      const auto answer =
          BenchAnswer(BenchClient(c), c * skiffen::ServedDestinations::kMaxPerClient + i);
      const auto flow = skiffen::ReadPacketFlow(answer.data(), answer.size(), true);
      served.NoteResolverAnswer(
          flow, skiffen::ReadUdpAnswerAddresses(flow, answer.data(), answer.size()));
    }
  }
}

void BM_ServedAccepts(benchmark::State& state) {
  skiffen::ServedDestinations served;
  FillGateway(served);
  std::vector<uint8_t> packet;
  switch (state.range(0)) {
    case 0:
      packet = BenchUdp(BenchClient(0), "10.200.3.4", 40000, 1200);  // a served range
      break;
    case 1:
      packet = BenchUdp(BenchClient(3), BenchAddress(3 * 2048 + 77), 40000, 1200);  // answered
      break;
    default:
      packet = BenchUdp(BenchClient(3), BenchAddress(77), 40000, 1200);  // another client's
      break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(served.Accepts(packet.data(), packet.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServedAccepts)->Arg(0)->Arg(1)->Arg(2);

// One client past its share keeps asking for new names: each answer makes room.
void BM_ServedLearnPastShare(benchmark::State& state) {
  skiffen::ServedDestinations served;
  FillGateway(served);
  uint32_t i = 1u << 20;
  for (auto _ : state) {
    const auto answer = BenchAnswer(BenchClient(0), i++);
    const auto flow = skiffen::ReadPacketFlow(answer.data(), answer.size(), true);
    served.NoteResolverAnswer(flow,
                              skiffen::ReadUdpAnswerAddresses(flow, answer.data(), answer.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServedLearnPastShare);

}  // namespace
