// Per-packet cost of the access checks on a link bundle: the flow-table lookup and
// accounting, the rule check, and a locked signal emission.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/links/packet_filter.h"
#include "engine/links/rule_table.h"
#include "engine/sigslot.h"

namespace {

skiffen::FlowKey key(uint32_t i) {
  skiffen::FlowKey k;
  k.protocol = 6;
  k.localPort = static_cast<uint16_t>(40000 + i % 20000);
  k.remoteIpv4 = 0x0300400A + (i / 20000);
  k.remotePort = 443;
  return k;
}

// One outbound packet of an established flow: the filter's check under its one lock, looking
// up both tables and counting the bytes.
void BM_FlowAccounting(benchmark::State& state) {
  const auto flows = static_cast<uint32_t>(state.range(0));
  skiffen::PacketFilter filter(skiffen::PacketFilterLimits{});
  skiffen::PacketFlow flow;
  flow.valid = true;
  flow.version = 4;
  for (uint32_t i = 0; i < flows; ++i) {
    flow.key = key(i);
    filter.Outbound(flow, 1);
  }
  uint32_t i = 0;
  for (auto _ : state) {
    flow.key = key(i++ % flows);
    benchmark::DoNotOptimize(filter.Outbound(flow, 1400));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowAccounting)->Arg(16)->Arg(4096)->Arg(65536);

// A new connection checked against an allow-list of port ranges.
void BM_RulePortCheck(benchmark::State& state) {
  skiffen::RuleTable rules;
  for (int r = 0; r < state.range(0); ++r) {
    rules.Add({6, static_cast<uint16_t>(r * 100), static_cast<uint16_t>(r * 100 + 50)}, 1);
  }
  uint16_t port = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rules.IsPortAllowed(6, port += 7));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RulePortCheck)->Arg(4)->Arg(64);

struct Sink : sigslot::has_slots<> {
  void OnFrame(int size) { total += size; }
  long total = 0;
};

void BM_LockedSignalEmit(benchmark::State& state) {
  sigslot::locked_signal<int> signal;
  std::vector<Sink> sinks(static_cast<size_t>(state.range(0)));
  for (auto& s : sinks) signal.connect(&s, &Sink::OnFrame);
  for (auto _ : state) signal.emit(1400);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedSignalEmit)->Arg(1)->Arg(3);

}  // namespace
