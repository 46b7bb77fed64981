// Packets per second through the tunnel's own per-packet work, both ways, on the calling
// thread: from the device (parse, route, filter, queue, the frame handed to a link that does
// nothing with it) and from a link (parse, source and destination checks, filter, the frame
// handed to a device that drops it). Crypto, sockets and the device's system calls are left
// out: this is what the tunnel itself adds to each packet. Under
// `valgrind --tool=callgrind --toggle-collect='skiffen::BasicTunnel::TapReadComplete*'` (or
// VlinkReadComplete) the instructions per packet are the collected count over the packets.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/tunables.h"
#include "engine/tunnel.h"
#include "support/engine/engine_fakes.h"
#include "support/engine/recording_facade.h"
#include "support/ip_packet_builder.h"

using skiffen::BasicTunnel;
using skiffen::TapFrame;

namespace {

// The device: what the tunnel writes is dropped at once, and a frame handed back for reading
// goes back to the frame pool, as the Linux device does (the test fake's bookkeeping is built
// without optimisation and would be counted as the tunnel's).
class DroppingTapDev : public testsupport::FakeTapDev {
 public:
  int Read(std::unique_ptr<TapFrame>) override { return 0; }
  int Write(std::unique_ptr<TapFrame>) override { return 0; }
  int WriteHereIfIdle(std::unique_ptr<TapFrame>) override { return 0; }
};

std::vector<uint8_t> Udp(const std::string& from, const std::string& to, size_t payload) {
  testsupport::PacketSpec spec;
  spec.protocol = 17;
  spec.source = from;
  spec.destination = to;
  spec.sourcePort = 40000;
  spec.destinationPort = 5201;
  spec.payloadSize = payload;
  return testsupport::BuildPacket(spec);
}

// A tunnel at 10.77.0.1 with one peer, 10.77.0.2, whose link is up; every packet is handled on
// the thread that hands it in. (Not the unit tests' addresses: the link-test echo server of a
// bench running beside them would take their port.)
struct TunnelPath {
  TunnelPath() {
    registry.Install();
    skiffen::Tunables::TestNumMessagesThroughput.Set(0);
    skiffen::Tunables::TestNumMessagesLatency.Set(0);
    skiffen::Tunables::InlineIdleMicros.Set(0);
    skiffen::Tunables::InlineSendMaxBytes.Set(TapFrame::kFrameSize);
    skiffen::Tunables::InlineWriteMaxBytes.Set(TapFrame::kFrameSize);
    auto tap = std::make_unique<DroppingTapDev>();
    adapter = tap.get();
    auto descriptor = std::make_unique<skiffen::TunnelDescriptor>();
    descriptor->uid = "bench";
    tunnel = std::make_unique<BasicTunnel>(std::move(descriptor), &controller, std::move(tap));
    tunnel->SetTransmit([](skiffen::VirtualLink&, TapFrame& frame) {
      benchmark::DoNotOptimize(frame.bytesToTransfer);
    });
    auto tapDescriptor = std::make_unique<skiffen::TapDescriptor>();
    tapDescriptor->tapName = "orv-bench";
    tapDescriptor->ip4 = "10.77.0.1";
    tapDescriptor->ip4PrefixLen = 24;
    tunnel->Configure(std::move(tapDescriptor));
    tunnel->StartAdapter(2);
    auto vlink = std::make_unique<skiffen::VlinkDescriptor>();
    vlink->uid = "link-1";
    auto peer = std::make_unique<skiffen::PeerDescriptor>();
    peer->uid = "peer";
    peer->vip4 = "10.77.0.2";
    tunnel->CreateVlink(std::move(vlink), std::move(peer));
    registry.Kind("P2P")->GoUp();
  }
  ~TunnelPath() {
    tunnel.reset();
    testsupport::FakeLinkRegistry::Uninstall();
    skiffen::Tunables::ResetDefaults();
  }

  testsupport::FakeLinkRegistry registry;
  testsupport::RecordingLink controller;
  DroppingTapDev* adapter = nullptr;
  std::unique_ptr<BasicTunnel> tunnel;
};

void PacketsPerSecond(benchmark::State& state) {
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// UDP datagrams of state.range(0) bytes of payload from the device to the peer.
void BM_DeviceToLink(benchmark::State& state) {
  TunnelPath path;
  const auto packet = Udp("10.77.0.1", "10.77.0.2", static_cast<size_t>(state.range(0)));
  for (auto _ : state) path.adapter->Inject(packet);
  if (path.tunnel->Stats().queueDrops.load() != 0) state.SkipWithError("packets dropped");
  PacketsPerSecond(state);
}
BENCHMARK(BM_DeviceToLink)->Arg(100)->Arg(1352);

// UDP datagrams of state.range(0) bytes of payload from the peer to the device.
void BM_LinkToDevice(benchmark::State& state) {
  TunnelPath path;
  auto frame = Udp("10.77.0.2", "10.77.0.1", static_cast<size_t>(state.range(0)));
  // The frame header of an IP packet (type 0x010A, little endian, then the version).
  frame.insert(frame.begin(), {0x0A, 0x01, 2});
  const auto link = path.registry.Kind("P2P");
  for (auto _ : state) link->Receive(frame);
  if (path.tunnel->Stats().ruleDrops.load() != 0) state.SkipWithError("packets refused");
  PacketsPerSecond(state);
}
BENCHMARK(BM_LinkToDevice)->Arg(100)->Arg(1352);

}  // namespace
