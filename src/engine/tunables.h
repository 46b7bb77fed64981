// skiffen::Tunables: the engine's process-wide numeric settings, each with a built-in
// default, read by tunnels, links and tests at each use and changed by UpdateMetadata.
#pragma once

#include <atomic>
#include <cstdint>

#include <json/json.h>

namespace skiffen {

// One named setting. Atomic, because the control thread writes it while the tunnel, link
// and test threads read it; no two tunables change together.
template <typename T>
class Tunable {
 public:
  constexpr Tunable(const char* key, T defaultValue) noexcept
      : key_(key), default_(defaultValue), value_(defaultValue) {}
  Tunable(const Tunable&) = delete;
  Tunable& operator=(const Tunable&) = delete;

  T Get() const noexcept { return value_.load(std::memory_order_relaxed); }
  operator T() const noexcept { return Get(); }
  void Set(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
  void Reset() noexcept { Set(default_); }
  const char* Key() const noexcept { return key_; }
  T Default() const noexcept { return default_; }

 private:
  const char* key_;
  T default_;
  std::atomic<T> value_;
};

struct Tunables {
  // In the order in which UpdateMetadata reads them.
  static inline Tunable<uint8_t> LinkConcurrentAIO{"LinkConcurrentAIO", 2};
  static inline Tunable<uint16_t> TestNumMessagesThroughput{"TestNumMessagesThroughput", 20};
  static inline Tunable<uint16_t> TestNumMessagesLatency{"TestNumMessagesLatency", 20};
  static inline Tunable<uint16_t> TestMessageSizeThroughput{"TestMessageSizeThroughput", 1000};
  static inline Tunable<uint16_t> TestMessageSizeLatency{"TestMessageSizeLatency", 100};
  static inline Tunable<uint32_t> TestIntervalMilli{"TestIntervalMilli", 60000};
  static inline Tunable<uint32_t> TestWaitTime{"TestWaitTime", 10000};
  static inline Tunable<uint8_t> TestMaxWeight{"TestMaxWeight", 2};
  static inline Tunable<double> TestThroughputWeight{"TestThroughputWeight", 0.3};
  static inline Tunable<double> TestLatencyWeight{"TestLatencyWeight", 0.7};
  static inline Tunable<double> TestP2PTieBreak{"TestP2PTieBreak", 0.98};
  static inline Tunable<uint32_t> TurnTestExpirationMilli{"TurnTestExpirationMilli", 90000};
  static inline Tunable<uint32_t> TurnTestConnectionExpirationMilli{
      "TurnTestConnectionExpirationMilli", 15000};
  static inline Tunable<int32_t> SocketBufferSize{"SocketBufferSize", 212992};
  static inline Tunable<uint32_t> PmtuTimeoutMilli{"PmtuTimeoutMilli", 1000};
  static inline Tunable<uint32_t> PmtuIntervalMilli{"PmtuIntervalMilli", 3600000};
  static inline Tunable<uint32_t> PmtuHeader{"PmtuHeader", 20};
  static inline Tunable<uint16_t> PmtuSafeMtu{"PmtuSafeMtu", 1280};
  static inline Tunable<uint16_t> PmtuRetries{"PmtuRetries", 3};
  static inline Tunable<uint32_t> kPmtuConsecutiveRuns{"kPmtuConsecutiveRuns", 3};
  static inline Tunable<int32_t> AllTestsFailedCount{"AllTestsFailedCount", 2};
  static inline Tunable<int32_t> KeepAliveRTT{"KeepAliveRTT", 5};
  static inline Tunable<int32_t> KeepAliveConsecutive{"KeepAliveConsecutive", 1};
  static inline Tunable<int32_t> KeepAliveTimeout{"KeepAliveTimeout", 15};
  static inline Tunable<uint32_t> MinIcePort{"MinIcePort", 16384};
  static inline Tunable<uint32_t> MaxIcePort{"MaxIcePort", 32768};
  static inline Tunable<int32_t> CleanupInterval{"CleanupInterval", 60};
  static inline Tunable<uint32_t> CacheTimeout{"CacheTimeout", 3600};
  // Bounds of the flow tables (each link has two): flows of one table, flows of all links,
  // and the life of a UDP flow that saw no packet in the other direction (seconds). They
  // apply to links made afterwards.
  static inline Tunable<uint32_t> MaxFlowsPerLink{"MaxFlowsPerLink", 4096};
  static inline Tunable<uint32_t> MaxFlows{"MaxFlows", 65536};
  static inline Tunable<uint32_t> UnansweredUdpFlowTimeout{"UnansweredUdpFlowTimeout", 30};
  // Seconds a TCP flow that saw FIN or RST lives after its last packet.
  static inline Tunable<uint32_t> ClosingTcpFlowTimeout{"ClosingTcpFlowTimeout", 30};
  // Seconds a TCP flow answered but never acknowledged by its opener (half-open) lives after
  // its last packet.
  static inline Tunable<uint32_t> HalfOpenTcpFlowTimeout{"HalfOpenTcpFlowTimeout", 30};
  // Datagrams of each link whose first fragment passed, so their later fragments pass too,
  // and for how many seconds (as long as a host waits to reassemble one).
  static inline Tunable<uint32_t> MaxFragmentedDatagrams{"MaxFragmentedDatagrams", 1024};
  static inline Tunable<uint32_t> FragmentTimeout{"FragmentTimeout", 30};
  static inline Tunable<uint16_t> LinkTestPort{"LinkTestPort", 5803};
  static inline Tunable<uint16_t> LinkTestNumMessagesThroughput{"LinkTestNumMessagesThroughput",
                                                                100};
  static inline Tunable<uint16_t> LinkTestNumMessagesLatency{"LinkTestNumMessagesLatency", 100};
  static inline Tunable<uint16_t> LinkTestMessageSizeThroughput{"LinkTestMessageSizeThroughput",
                                                                1000};
  static inline Tunable<uint16_t> LinkTestMessageSizeLatency{"LinkTestMessageSizeLatency", 10};
  static inline Tunable<uint32_t> LinkTestWaitTime{"LinkTestWaitTime", 20000};
  static inline Tunable<uint32_t> LinkTestNumMessagesIgnore{"LinkTestNumMessagesIgnore", 5};
  static inline Tunable<uint8_t> MaxInterfaceValidations{"MaxInterfaceValidations", 10};
  static inline Tunable<uint32_t> MaxQueuedIPPackets{"MaxQueuedIPPackets", 100};
  static inline Tunable<uint64_t> LinkMaxConnectingTime{"LinkMaxConnectingTime", 30000};
  // A TURN allocation over TCP is refreshed once fewer than this many milliseconds remain.
  static inline Tunable<uint32_t> TurnRefreshMarginMilli{"TurnRefreshMarginMilli", 10000};
  // Packets up to these many bytes are carried to the next stage of the data path by the
  // thread that has them when the stage is idle (InlineIdleMicros, InlineBusyMicros) and
  // nothing waits before them, instead of waking that stage's thread: the adapter's reader
  // encrypts and sends them (Send), the link's receiving thread decrypts them (Decrypt), and
  // the decrypting thread writes them to the adapter (Write). By default every packet up to
  // the MTU: a hand-off costs a wake-up of another thread, often on a core that slept, and
  // pays only when packets queue. 0: always hand off.
  static inline Tunable<uint32_t> InlineSendMaxBytes{"InlineSendMaxBytes", 65535};
  static inline Tunable<uint32_t> InlineDecryptMaxBytes{"InlineDecryptMaxBytes", 65535};
  static inline Tunable<uint32_t> InlineWriteMaxBytes{"InlineWriteMaxBytes", 65535};
  // TUN device offloads, read when a tunnel's device is made: 0 plain packets only; 1 a
  // virtio-net header, so that TCP segments are merged on their way into the kernel; 2 also
  // large TCP segments from the kernel, split here.
  static inline Tunable<uint8_t> TunOffload{"TunOffload", 2};
  // 1: equal-sized UDP datagrams of one flow waiting for a device with UDP segmentation
  // offload go to it in one merged write (up to 64 at once); 0: one write each (TCP segments
  // are merged either way). A merged write lands all its datagrams in the receiving program's
  // socket at once, where a default buffer (212 KB: about 90 datagrams) overflows on the
  // bursts a path or a sender makes. Measured on a quiet machine, iperf3 over a clean veth at
  // fixed rates: 1,000 Mbit/s lost 4.1-7.5% merged and 0.8-1.7% one by one, 1,400 Mbit/s
  // 1.2-6.3% against 0.4-0.9%, all of it at the receiver's socket; the unlimited rate fell
  // 2,217/1,840 -> 1,932/1,794 Mbit/s. Read at each write pass.
  static inline Tunable<uint8_t> TunMergeUdp{"TunMergeUdp", 0};
  // When a stage of the data path takes a packet in place. A packet that comes within
  // InlineBusyMicros of the one before it makes the stage busy: its packets would queue
  // behind each other, and the stage's thread takes them (a bulk flow, its acknowledgements
  // too, keeps the pipeline); the stage is idle again once a packet comes at least
  // InlineIdleMicros after the one before it. Packets spaced in between keep what the stage
  // was: a ping, a call or a request every millisecond or more goes in place, whatever its
  // size; a flow's short pauses do not break its pipeline. InlineIdleMicros 0: always in
  // place; InlineBusyMicros at or above InlineIdleMicros: in place only after a quiet spell
  // of InlineIdleMicros. In place for every small packet (InlineIdleMicros 0) lowered ping
  // but cost a third of TCP throughput and most of the UDP rate at low loss, before the TUN
  // device merged TCP segments; in place only after 2 ms of quiet, and only up to 256 bytes,
  // left a 1,000-byte ping every 10 ms 1.7 times OpenVPN's round trip. 500 us: a flow of
  // full-size packets from about 20 Mbit/s up (a UDP stream an application paces, a TCP
  // flow) keeps the pipeline, as it did under the quiet-spell rule alone. A close packet that
  // is an exchange's next turn (exactly one packet went the other way since the one before
  // it: a request after the answer to the last, an answer after its request) has nothing
  // queued behind it: it starts a new burst, and three in a row make a busy stage idle
  // (IdleGate::kSettlingTurns). Before, a ping flood or a query sent as each answer came took
  // 3 to 4 times OpenVPN's round trip through the pipeline; now about 0.8 times. Read per
  // packet.
  static inline Tunable<uint32_t> InlineIdleMicros{"InlineIdleMicros", 2000};
  static inline Tunable<uint32_t> InlineBusyMicros{"InlineBusyMicros", 500};
  // A burst of close packets (each within InlineBusyMicros of the one before it) that finds a
  // stage idle goes in place for its first InlineBurstPackets packets; the next one makes the
  // stage busy. The later fragments of a datagram larger than the tunnel's MTU do not count:
  // they go the way of its first (up to IdleGate::kMaxFollowers in a row), so the datagram
  // crosses each stage whole. Before they did, a ping of 1,400 bytes every 10 ms (two
  // fragments 15-20 us apart at a 1,415-byte MTU) took about twice OpenVPN's round trip with
  // 1 (its second fragment handed over: a thread's wake-up on each side and stage), and pings
  // of 3,000 and 8,000 bytes 2.2 times with 2. 2 also takes a pair of close packets in place
  // (a resolver's two queries sent together). Measured on the same two engines switched
  // between the settings for alternating 4-second TCP runs (bench/tunnel.sh AB_A/AB_B), 2
  // carried what 1 did (+0.6% on average, less in 11 of 24 runs); 4 carried 2-4% less (less
  // in 33 of 53) and 8 4% less (12 of 16), where 1 against itself differed by 2%. Read per
  // packet.
  static inline Tunable<uint32_t> InlineBurstPackets{"InlineBurstPackets", 2};
  // After writing a packet to the TUN device in place (InlineWriteMaxBytes), the writing
  // thread reads up to this many packets that the kernel queued on the device meanwhile
  // (an echo reply, an answer generated during the write) and sends them on, instead of
  // waking the device's receive thread for them; skipped while that thread is reading.
  // 0: every packet waits for the receive thread.
  static inline Tunable<uint32_t> ReadAfterWrite{"ReadAfterWrite", 4};
  // The adapter lane of a tunnel's message queue (packets read from the TUN device on their
  // way to the links) holds at most this many frames; each is a whole 9 KiB frame, so this
  // bounds the lane's memory (1024: about 9.4 MiB) whatever MaxQueuedIPPackets admits in
  // groups. When the lane is full, the device's reader waits up to AdapterQueueWaitMicros for
  // room before it drops the packet: meanwhile the TUN device's own queue holds what the
  // kernel hands over (as compact segments), so a burst or a bulk flow outrunning the links
  // is slowed down rather than cut. 0: drop at once when full.
  static inline Tunable<uint32_t> MaxQueuedAdapterFrames{"MaxQueuedAdapterFrames", 1024};
  static inline Tunable<uint32_t> AdapterQueueWaitMicros{"AdapterQueueWaitMicros", 5000};
  // The other way: when the TUN device's queue of packets to write is full, the thread that
  // decrypted a packet waits up to this long for room before the packet is dropped, so a
  // burst backs up into the link's receive queue (where nothing is decrypted in vain) instead
  // of being cut after decryption. 0: drop at once when full.
  static inline Tunable<uint32_t> AdapterWriteWaitMicros{"AdapterWriteWaitMicros", 5000};
  // 1: ICMP echo packets are time-stamped at each stage of the data path and a line per
  // packet and side is logged ("Ping trace ..."); bench/ping_trace.py joins both ends'
  // lines into per-stage latencies. A debug aid for the idle path: off by default.
  static inline Tunable<uint8_t> TracePings{"TracePings", 0};
  // 1: once an ICE link's selected pair is a direct UDP pair (and the peer's first datagram
  // is in), a receive thread of the link runs the agent's reads of its sockets (STUN still
  // answered by the agent) on a context of their own, apart from the agent's timers on the
  // link's loop thread; 0: the loop thread reads every pair. Read whenever a link's pair or
  // state changes.
  static inline Tunable<uint8_t> DirectReceive{"DirectReceive", 1};
  // 1: while the receive thread reads a direct pair, the pair's socket takes UDP receive
  // offload (UDP_GRO): a segmentation-offload send of the peer (and, on real NICs, a run of
  // same-sized datagrams of the flow) arrives in one read, which the link cuts into its DTLS
  // records. 0: one datagram per read. Read whenever the receive thread starts.
  static inline Tunable<uint8_t> DirectReceiveGro{"DirectReceiveGro", 1};
  // 1: the receive thread of a direct pair also reads the tunnel's TUN device (one link per
  // tunnel; the device's own thread waits meanwhile), so one thread sends what the device
  // gives and writes what the peer sends. A packet's answer then finds that thread awake
  // instead of waking another, which on a virtual machine (a wake-up of an idle virtual CPU
  // is a trip through the hypervisor) is most of a ping's time. 0: the device's own thread
  // reads it. Read whenever a receive thread starts.
  static inline Tunable<uint8_t> LinkReadsDevice{"LinkReadsDevice", 1};
  // 1 (with LinkReadsDevice): while an ICE link's pair is read by its loop thread (the pair
  // idle, relayed, or DirectReceive 0), that thread also reads the tunnel's device when no
  // other thread does, and gives it up to another link's thread that asks. A ping that
  // the loop writes to the device then has its answer read by the same thread instead of
  // waking the device's own. 0: the device's own thread reads it meanwhile. Read whenever
  // the link's receive set-up changes.
  static inline Tunable<uint8_t> LoopReadsDevice{"LoopReadsDevice", 1};
  // 1: while an ICE link's loop thread reads its direct UDP pair (the pair idle, or
  // DirectReceive 0), the loop reads the peer's DTLS records from the pair's socket itself,
  // ahead of the agent, and leaves the agent what else arrives (STUN, other senders). 0: the
  // agent reads every datagram and hands the records on. Read whenever the link's receive
  // set-up changes.
  static inline Tunable<uint8_t> LoopReadsPair{"LoopReadsPair", 1};
  // 1: once a DTLS link's handshake is done with an AES-GCM suite, the link seals and opens
  // its application-data records itself (one AEAD call each, keys derived once from the
  // session) instead of through OpenSSL's record layer; the records on the wire are the same.
  // 0: OpenSSL carries every record. Read when a channel is made.
  static inline Tunable<uint8_t> DtlsOwnRecords{"DtlsOwnRecords", 1};
  // Above this rate (Mbit/s, read from the device within 10 ms) the link's thread hands the
  // reading back to the device's own thread, so that a bulk flow has both threads; it takes
  // the reading again once the rate has been below for a while. 0: it keeps the reading
  // whatever the rate.
  static inline Tunable<uint32_t> LinkReadsDeviceMaxMbps{"LinkReadsDeviceMaxMbps", 200};
  // While an ICE link's pair is a direct UDP pair, it pings the peer inside the DTLS session
  // this often (milliseconds); the peer echoes each ping. 0: no pings, and a pair whose consent
  // the agent declares lost goes down at once.
  static inline Tunable<uint32_t> ConsentPingMilli{"ConsentPingMilli", 1000};
  // When the agent declares consent lost on a direct pair, the link keeps the pair while an
  // echo of its pings came within this many milliseconds, and goes down once none has for as
  // long.
  static inline Tunable<uint32_t> ConsentProofMilli{"ConsentProofMilli", 10000};
  // While a direct or relayed pair carries data, each ping's answer is looked for a quarter of
  // this many milliseconds after it, and an unanswered ping is followed by another at that
  // pace; when nothing at all came from the peer for this long (none of its datagrams, on any
  // receive path), none of the pings sent for half of it was answered, and no other link of
  // the bundle is connected, the link goes down, so that traffic to a peer whose process died,
  // or through a TURN server that restarted and lost its allocations, moves to a new link
  // within seconds. A live peer on a path driven past what it carries (a UDP flood with a
  // third of it lost) loses pings and answers but still gets most of its datagrams through,
  // and keeps its link; one held back (descheduled, stopped) for a second answers the pings
  // waiting for it when it runs again, well inside the window even when it only pings once a
  // second. An idle link, and a peer that sends but answers no ping, are left to
  // ConsentProofMilli. 0: only ConsentProofMilli applies.
  static inline Tunable<uint32_t> ConsentBusyProofMilli{"ConsentBusyProofMilli", 2500};
  // A direct pair that carries data and heard nothing from the peer for a quarter of a second
  // pings it and, until the peer is heard, asks the peer's host (after 100 ms, then every 25 ms)
  // whether the pair's port is still open: an empty datagram from a socket of its own, connected to
  // the peer's address. A host whose process at that port died answers "port unreachable" (as often
  // as its rate limit lets it, shared with the link's own datagrams); the link then goes down once
  // nothing at all came from the peer for this many milliseconds since that ping (and no other link
  // of the bundle is connected). The answer alone never ends a link (it can be forged): a peer
  // heard meanwhile keeps it. 0: no probes (ConsentBusyProofMilli judges).
  static inline Tunable<uint32_t> ConsentRefusedProofMilli{"ConsentRefusedProofMilli", 500};
  // A tunnel whose device was deleted from outside makes it again at once; when that fails
  // it tries again after DeviceRetryMinMilli, the wait doubling up to DeviceRetryMaxMilli.
  static inline Tunable<uint32_t> DeviceRetryMinMilli{"DeviceRetryMinMilli", 500};
  static inline Tunable<uint32_t> DeviceRetryMaxMilli{"DeviceRetryMaxMilli", 10000};
  // A link's decrypt thread ends after this many milliseconds without input (its frame cache
  // goes with it), and the next input starts it again; small records of an idle link (pings)
  // are decrypted on the receiving thread meanwhile. 0: the thread runs while its link does.
  static inline Tunable<uint32_t> DecryptIdleMilli{"DecryptIdleMilli", 2000};
  // The receive thread of a direct pair (DirectReceive) starts when the loop sees
  // DirectReceiveBusyDatagrams datagrams within one busy ping interval, and ends once the
  // pair has carried less than that rate for DirectReceiveIdleMilli milliseconds (looked at
  // every quarter of a second while the link carries data, else at its pings); the loop
  // reads the pair meanwhile, which costs less per datagram at such rates. The reader of a
  // quiet link is thus the same after a download as before it. 0: the thread runs while the
  // pair is direct. A link test's burst (some 40 echoes each way) stays below
  // DirectReceiveBusyDatagrams: starting and ending the thread for it would cost more than
  // the loop reading it.
  static inline Tunable<uint32_t> DirectReceiveIdleMilli{"DirectReceiveIdleMilli", 500};
  static inline Tunable<uint32_t> DirectReceiveBusyDatagrams{"DirectReceiveBusyDatagrams", 128};
  // ICE links share this many GLib loop threads per network namespace (agents, timers and
  // hand-overs; a thread ends with its last link), the thread with the fewest links taking a
  // new link. 0: every link runs a loop thread of its own. Read when a link is made.
  static inline Tunable<uint32_t> NiceLoopThreads{"NiceLoopThreads", 2};
  // A direct pair that has carried nothing but pings for ConsentIdleAfterMilli pings every
  // ConsentIdlePingMilli instead of every ConsentPingMilli, and looks for each answer one
  // ConsentPingMilli later; data, a kept pair or an unanswered ping bring ConsentPingMilli
  // back at once (link tests and path-MTU probes are not data). Not above ConsentPingMilli:
  // always ConsentPingMilli. The peer's echoes do not depend on it. Read at each ping.
  static inline Tunable<uint32_t> ConsentIdlePingMilli{"ConsentIdlePingMilli", 15000};
  static inline Tunable<uint32_t> ConsentIdleAfterMilli{"ConsentIdleAfterMilli", 10000};
  // A tunnel encrypts and sends what leaves it on this many threads (at most one per CPU),
  // each serving a share of the peers: one peer's packets always on the same thread, in
  // order, and flows to several peers on several threads. Each thread's lane of packets from
  // the TUN device holds up to MaxQueuedAdapterFrames frames. 1: one thread for every peer.
  // Read when a tunnel is made.
  static inline Tunable<uint32_t> TunnelSendThreads{"TunnelSendThreads", 4};
  // While a link's decrypt thread is parked (DecryptIdleMilli), up to this many received
  // records within one DecryptIdleMilli that come close together (within InlineIdleMicros of
  // the one before) are decrypted on the receiving thread, whatever their size, so that a
  // short burst on an idle link (a link test's echoes) does not start the thread; the next
  // record beyond them starts it, and a busy link's records go to its pipeline. A record
  // that finds the link idle is decrypted where it arrives without counting here: pings at
  // any pace leave the thread parked. 0: only such records stay on the receiving thread.
  static inline Tunable<uint32_t> ParkedDecryptRecords{"ParkedDecryptRecords", 128};
  // The four Malloc* tunables set glibc's malloc, which the service uses only when built with
  // ORVANE_MALLOC=system (and in sanitizer builds); jemalloc, its default allocator, ignores
  // them.
  // glibc's malloc arenas at most, set when the process starts (ProcessMemory): each thread
  // that allocates takes an arena of its own up to 8 per core, and every arena keeps the
  // memory it had at its busiest. 0: glibc's own limit, the default: with two arenas the
  // threads of a busy link waited on each other's allocations and its ping tail grew by
  // milliseconds, while 200 idle links held about 340 KiB each instead of 500. An
  // environment's MALLOC_ARENA_MAX wins. Read once, before the process's first thread.
  static inline Tunable<uint32_t> MallocArenaMax{"MallocArenaMax", 0};
  // Allocations of at least this many bytes get pages of their own, given back when freed,
  // set with MallocArenaMax. glibc otherwise raises this bound to the largest block freed so
  // far, and a link's send batch (some 270 KiB, given back while the link is idle) then
  // lands among small long-lived blocks and keeps its pages there. 0: glibc's moving bound.
  static inline Tunable<uint32_t> MallocMmapThreshold{"MallocMmapThreshold", 128 * 1024};
  // With MallocMmapThreshold set, glibc would also keep its bound for giving the top of the
  // heap back on every free at 128 KiB, and a flow's frames freed and taken again there would
  // shrink and grow the heap over and over: the top is given back only beyond this many
  // bytes (and by ProcessMemory::ReleaseFree). 0: glibc's bound.
  static inline Tunable<uint32_t> MallocTrimThreshold{"MallocTrimThreshold", 8 * 1024 * 1024};
  // Free heap memory goes back to the system (malloc_trim) when a parked thread ends, at most
  // once in this many milliseconds for the whole process. 0: never (the default). A trim holds
  // the arenas' locks for milliseconds while it hands pages back, and every thread that
  // allocates meanwhile waits: the first trim after a burst of traffic cost a link's pings
  // several milliseconds, and with two arenas and the fixed mmap bound it saved nothing at
  // 200 idle links.
  static inline Tunable<uint32_t> MallocTrimMilli{"MallocTrimMilli", 0};
  // The frame blocks that no packet took for this many milliseconds go back to the heap
  // (ProcessMemory::ReleaseIdleFrames, from each tunnel's link-test cycle); those a flow keeps
  // taking stay. 0: the pool keeps what it holds, up to its capacity (some 9 MiB).
  static inline Tunable<uint32_t> FrameIdleReleaseMilli{"FrameIdleReleaseMilli", 60000};
  // Past NiceLoopThreads, the ICE links of a namespace take one more shared loop thread for
  // each this many links, up to the number of processors: each wake-up of a loop walks every
  // link on it, so fewer links per loop cost less while they are idle. 0: NiceLoopThreads
  // whatever the number of links. Read when a link is made.
  static inline Tunable<uint32_t> NiceLinksPerLoop{"NiceLinksPerLoop", 16};
  // 1: an ICE link's agent checks the peer's consent itself (a STUN check on the selected pair
  // every few seconds, each costing the loop several wake-ups), and a pair it gives up on goes
  // down unless the pings prove the peer (ConsentProofMilli). 0: the link's pings inside the
  // session are the only check: a link whose pings stay unanswered for ConsentProofMilli goes
  // down; a relayed pair too, its pings passing the relay both ways. Either way the agent
  // answers the peer's checks. Without pings (ConsentPingMilli 0) the agent checks. Read when a
  // link is made.
  static inline Tunable<uint8_t> NiceConsentChecks{"NiceConsentChecks", 0};
  // A packet for an address that no link reaches asks the core for a route; the same address
  // asks again at most every RouteRequestIntervalMilli (the core backs off from a peer that
  // does not answer), doubled with each request that brought no link, up to 32 times. Peers,
  // returning addresses and new ones each ask at most RouteRequestsPerSecond, with
  // RouteRequestBurst at once above that rate (0 per second: no bound). Packets past the bound
  // are dropped and counted. Read at each such packet.
  static inline Tunable<uint32_t> RouteRequestIntervalMilli{"RouteRequestIntervalMilli", 1000};
  static inline Tunable<uint32_t> RouteRequestsPerSecond{"RouteRequestsPerSecond", 10};
  static inline Tunable<uint32_t> RouteRequestBurst{"RouteRequestBurst", 20};

  // UpdateMetadata: stores every tunable that the request carries (members named exactly like
  // the keys; null members and other members are ignored). A value that is not a number, not
  // whole for an integer tunable, or outside the tunable's range is refused with a warning and
  // the tunable keeps its value; the others are still stored, and then a SysException naming
  // the refused keys reports the failure.
  static void Update(const Json::Value& request);

  // Every tunable back to its built-in default.
  static void ResetDefaults();
};

}  // namespace skiffen
