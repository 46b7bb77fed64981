// Frames per second through the per-packet work of the engine's frame path: a frame from
// the pool, a packet copied in, address and port rewrites with their checksum updates, and
// the frame handed back.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "engine/frame_pool.h"
#include "engine/ip_checksum.h"
#include "engine/links/dtls_record_cipher.h"
#include "engine/links/dtls_wrapper.h"
#include "engine/os/tun_offload.h"
#include "engine/packet_rewrite.h"
#include "engine/tap_frame.h"
#include "engine/tunnel_message_queue.h"
#include "support/ip_packet_builder.h"

using skiffen::TapFrame;

namespace {

std::vector<std::uint8_t> Packet(std::size_t payload, std::uint8_t protocol = 17) {
  testsupport::PacketSpec spec;
  spec.protocol = protocol;
  spec.source = "10.77.0.1";
  spec.destination = "10.88.1.1";
  spec.sourcePort = 40000;
  spec.destinationPort = 53;
  spec.payloadSize = payload;
  return testsupport::BuildPacket(spec);
}

// Voluntary context switches of this process's "tunnel-queue" threads so far.
long QueueThreadSwitches() {
  long total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "tunnel-queue") continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  closedir(tasks);
  return total;
}

void FramesPerSecond(benchmark::State& state) {
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A frame taken from and given back to the pool.
void BM_FramePool(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = std::make_unique<TapFrame>();
    benchmark::DoNotOptimize(frame.get());
  }
  FramesPerSecond(state);
}
BENCHMARK(BM_FramePool)->Threads(1)->Threads(4);

// The whole per-packet path: frame from the pool, packet copied in as the adapter's read
// does, destination address and port rewritten as the DNS redirection does, the frame
// armed for a link and released.
void BM_FramePath(benchmark::State& state) {
  const auto packet = Packet(static_cast<std::size_t>(state.range(0)));
  std::uint32_t address;
  inet_pton(AF_INET, "10.77.0.53", &address);
  for (auto _ : state) {
    auto frame = std::make_unique<TapFrame>();
    frame->ArmForReceive();
    std::memcpy(frame->ioBuffer, packet.data(), packet.size());
    frame->bytesTransferred = static_cast<std::uint32_t>(packet.size());
    frame->payloadLength = frame->bytesTransferred;
    // Read once, as a packet is where it enters, and rewritten in one pass.
    skiffen::PacketRewrite rewrite;
    rewrite.Destination(reinterpret_cast<const std::uint8_t*>(&address), 4);
    rewrite.destinationPort = 5353;
    skiffen::RewritePacket(
        *frame, skiffen::ReadPacketFlow(frame->Payload(), frame->payloadLength, true), rewrite);
    frame->ArmForLink();
    benchmark::DoNotOptimize(frame->data);
  }
  FramesPerSecond(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_FramePath)->Arg(64)->Arg(1400)->Arg(8900);
BENCHMARK(BM_FramePath)->Arg(1400)->Threads(4);

// Incremental rewrites alone, on a frame that stays in place.
void BM_HeaderRewrite(benchmark::State& state) {
  const auto packet = Packet(1400, static_cast<std::uint8_t>(state.range(0)));
  TapFrame frame(TapFrame::kPayload, packet.data(), packet.size());
  std::uint32_t addresses[2];
  inet_pton(AF_INET, "10.77.0.53", &addresses[0]);
  inet_pton(AF_INET, "10.88.1.1", &addresses[1]);
  // The packet as read where it entered; the rewrites move no header.
  const skiffen::PacketFlow flow = skiffen::ReadPacketFlow(packet.data(), packet.size(), true);
  std::size_t i = 0;
  for (auto _ : state) {
    skiffen::PacketRewrite rewrite;
    rewrite.Destination(reinterpret_cast<const std::uint8_t*>(&addresses[i & 1]), 4);
    rewrite.sourcePort = static_cast<std::uint16_t>(i | 1);
    skiffen::RewritePacket(frame, flow, rewrite);
    ++i;
    benchmark::DoNotOptimize(frame.data);
  }
  FramesPerSecond(state);
}
BENCHMARK(BM_HeaderRewrite)->Arg(6)->Arg(17);

// A full checksum, for comparison with the incremental updates.
void BM_IpChecksum(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(skiffen::IpChecksum(bytes.data(), bytes.size()));
  FramesPerSecond(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_IpChecksum)->Arg(20)->Arg(1400);

// A 64 KiB TCP segment from the TUN device cut into packets of 1360 bytes of payload
// (headers, sequence numbers and every checksum), as the adapter's reader does.
void BM_SplitLargeSegment(benchmark::State& state) {
  testsupport::SegmentSpec spec;
  spec.payload = 65535 - 52;
  spec.tcpOptions = {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78};
  const std::vector<std::uint8_t> segment = testsupport::BuildSegment(spec);
  skiffen::os::VnetHeader header;
  header.gsoType = skiffen::os::VnetHeader::kGsoTcp4;
  header.gsoSize = 1360;
  skiffen::os::TunOffload::Splitter splitter;
  std::vector<std::uint8_t> out(TapFrame::kMaxAdapterPacket);
  for (auto _ : state) {
    splitter.Start(header, segment.data(), segment.size(), out.size());
    for (std::size_t i = 0; i < splitter.Count(); ++i) {
      benchmark::DoNotOptimize(splitter.Write(i, out.data()));
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment.size()));
}
BENCHMARK(BM_SplitLargeSegment);

void BM_BuildIcmpError(benchmark::State& state) {
  const auto packet = Packet(1400);
  TapFrame offending(TapFrame::kPayload, packet.data(), packet.size());
  for (auto _ : state) {
    auto reply = std::make_unique<TapFrame>();
    reply->ArmForReceive();
    TapFrame::BuildIcmpError(reply, offending, 3, 3);
    benchmark::DoNotOptimize(reply->data);
  }
  FramesPerSecond(state);
}
BENCHMARK(BM_BuildIcmpError);

// Frames handed from a producer to the tunnel's queue thread: the cost of one thread
// hand-off per packet (lock, wake-up, batch taking), as the adapter's receive thread pays it.
void BM_QueueHandOff(benchmark::State& state) {
  std::atomic<std::uint64_t> handled{0};
  skiffen::MessageQueue queue(4096);
  queue.Start([&](skiffen::QueuedMessage& m) {
    handled.fetch_add(1, std::memory_order_relaxed);
    m.frame.reset();
  });
  std::uint64_t sent = 0;
  for (auto _ : state) {
    skiffen::QueuedMessage m;
    m.frame = std::make_unique<TapFrame>();
    // Waits for room like a flow that backs off instead of losing packets.
    while (!queue.Send(std::move(m), 1000)) {
      m.frame = std::make_unique<TapFrame>();
      std::this_thread::yield();
    }
    ++sent;
  }
  while (handled.load() < sent) std::this_thread::yield();
  queue.Stop();
  FramesPerSecond(state);
}
BENCHMARK(BM_QueueHandOff)->UseRealTime();

// The queue thread's wake-ups per packet when the producer reads in bursts of 32 with a
// little work per packet (a device read): without the hold the thread, faster than the
// producer, sleeps and is woken again for most packets; with it (Arg 1) once per burst.
void BM_QueueBurstWakes(benchmark::State& state) {
  std::atomic<std::uint64_t> handled{0};
  skiffen::MessageQueue queue(4096);
  queue.Start([&](skiffen::QueuedMessage& m) {
    handled.fetch_add(1, std::memory_order_relaxed);
    m.frame.reset();
  });
  const bool bursts = state.range(0) != 0;
  const long before = QueueThreadSwitches();
  std::uint64_t sent = 0;
  if (bursts) skiffen::WakeBurst::Begin();
  for (auto _ : state) {
    skiffen::QueuedMessage m;
    m.frame = std::make_unique<TapFrame>();
    // About what a device read of a small packet costs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (queue.SendOrHandle(std::move(m), 4096, false)) ++sent;
    if (bursts && sent % 32 == 0) {
      skiffen::WakeBurst::End();
      skiffen::WakeBurst::Begin();
    }
  }
  if (bursts) skiffen::WakeBurst::End();
  while (handled.load() < sent) std::this_thread::yield();
  state.counters["wakes/packet"] =
      static_cast<double>(QueueThreadSwitches() - before) / static_cast<double>(sent);
  queue.Stop();
  FramesPerSecond(state);
}
BENCHMARK(BM_QueueBurstWakes)->Arg(0)->Arg(1)->UseRealTime();

// One 1400-byte frame encrypted by one channel and decrypted by its peer's decrypt thread,
// two channels back to back in this process after their handshake. Arg 0: the sender has
// heard nothing back, so its records still go through OpenSSL's; arg 1: one record came
// back first, so each side seals and opens its own records, as on a link with traffic both
// ways.
void BM_ChannelFrame(benchmark::State& state) {
  skiffendtls::DTLSWrapper server("P2P"), client("P2P");
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t received = 0;
  int connected = 0;
  server.isServer = true;
  server.SetPeerFingerprint(client.Fingerprint());
  client.SetPeerFingerprint(server.Fingerprint());
  server.SetEncryptedCallback([&](const void* d, size_t n) {
    client.QueueReceived(static_cast<const char*>(d), static_cast<uint32_t>(n));
  });
  client.SetEncryptedCallback([&](const void* d, size_t n) {
    server.QueueReceived(static_cast<const char*>(d), static_cast<uint32_t>(n));
  });
  for (auto* w : {&server, &client}) {
    w->SetDecryptedCallback([&](std::unique_ptr<TapFrame>) {
      std::lock_guard<std::mutex> lock(mutex);
      ++received;
      cv.notify_all();
    });
    w->SetStateCallback([&](skiffendtls::DTLSWrapper::DTLSState s) {
      std::lock_guard<std::mutex> lock(mutex);
      connected += s == skiffendtls::DTLSWrapper::Connected;
      cv.notify_all();
    });
    w->InitContext();
  }
  server.Start();
  client.Start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return connected == 2; })) {
      state.SkipWithError("handshake did not complete");
      return;
    }
  }
  const std::vector<std::uint8_t> payload(1400, 0x5A);
  if (state.range(0) != 0) {
    server.Encrypt(payload.data(), static_cast<uint32_t>(payload.size()));
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return received == 1; })) {
      state.SkipWithError("the first record did not come back");
      return;
    }
    received = 0;
  }
  std::uint64_t sent = 0;
  for (auto _ : state) {
    client.Encrypt(payload.data(), static_cast<uint32_t>(payload.size()));
    // At most 256 frames in flight, as a socket buffer would hold.
    if (++sent % 256 == 0) {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return received + 256 >= sent; });
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return received >= sent; });
  }
  FramesPerSecond(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  server.Stop(true);
  client.Stop(true);
}
BENCHMARK(BM_ChannelFrame)->Arg(0)->Arg(1)->UseRealTime();

// One record sealed by one side's record cipher and opened by its peer's, with no channel
// around them: what a record costs on the per-packet path. Under
// `valgrind --tool=callgrind --toggle-collect='skiffendtls::DtlsRecordCipher::Seal*'` (or
// Open*) the instructions per record are the collected count over the iterations.
void BM_RecordSealOpen(benchmark::State& state) {
  std::uint8_t master[48], clientRandom[32], serverRandom[32];
  RAND_bytes(master, sizeof(master));
  RAND_bytes(clientRandom, sizeof(clientRandom));
  RAND_bytes(serverRandom, sizeof(serverRandom));
  skiffendtls::DtlsRecordCipher client, server;
  std::string why;
  if (!client.ArmWith(master, sizeof(master), clientRandom, serverRandom, EVP_sha256(),
                      EVP_aes_128_gcm(), false, 1, 0, &why) ||
      !server.ArmWith(master, sizeof(master), clientRandom, serverRandom, EVP_sha256(),
                      EVP_aes_128_gcm(), true, 1, 0, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  std::vector<std::uint8_t> record(payload.size() + skiffendtls::DtlsRecordCipher::kOverhead);
  std::size_t plain = 0;
  for (auto _ : state) {
    const std::size_t n = client.Seal(skiffendtls::DtlsRecordCipher::kApplicationData,
                                      payload.data(), payload.size(), record.data());
    if (server.Open(record.data(), n, &plain) != skiffendtls::DtlsRecordCipher::Opened::Plaintext) {
      state.SkipWithError("a record did not open");
      return;
    }
  }
  FramesPerSecond(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_RecordSealOpen)->Arg(128)->Arg(1380);

}  // namespace
