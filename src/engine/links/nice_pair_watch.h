// skiffen::NicePairWatch: the loop thread's own reading of an idle direct UDP pair. The agent
// reads its sockets through GIO (a socket address object made per datagram) and its own
// checks before a datagram reaches the link, which is most of what a datagram costs a loop
// that slept; the watch reads the pair's socket itself, on the same context, ahead of the
// agent's sources, and takes only what the agent would hand straight on: single DTLS records
// from the peer's address. Whatever else waits at the head of the socket (STUN, a nonce,
// another sender, an error) is left to the agent, and the watch pauses until the agent has
// had its turn. While its owner looks for the peer elsewhere (a NAT before the peer mapped
// its flow to a new port: the agent drops what comes from an address it never checked), the
// watch also takes single application-data records from other senders and hands them, with
// their sender, to its owner to judge.
#pragma once

#include <glib.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/idle_gate.h"
#include "engine/links/nice_loop.h"
#include "engine/links/udp_batch_sender.h"

namespace skiffen {

// Used on the thread that runs the context only.
class NicePairWatch {
 public:
  // Called with each datagram taken (`data` valid during the call only). It may Stop the
  // watch.
  using Receive = void (*)(void* owner, const char* data, uint32_t length);
  // Whether the owner wants records from other senders now, and one such record with its
  // sender (`data` valid during the call only; it may Stop the watch).
  using WantStrangers = bool (*)(void* owner);
  using Stranger = void (*)(void* owner, const char* data, uint32_t length,
                            const sockaddr_storage& from);
  // Datagrams taken per dispatch at most: after that the agent's sources and the context's
  // timers have a turn before the watch reads on.
  static constexpr uint32_t kBurst = 32;
  // When the agent's turn left the head of the socket as it was (found again within
  // kStalledMicros of resuming, this many times in a row), the watch reads on after
  // kStalledResumeMs instead of at once, so that it never spins on a datagram nobody takes.
  static constexpr uint32_t kStalledRounds = 4;
  static constexpr int64_t kStalledMicros = 1000;
  static constexpr unsigned kStalledResumeMs = 20;

  NicePairWatch(std::string name, Receive receive, void* owner)
      : name(std::move(name)), receive(receive), owner(owner) {}
  ~NicePairWatch() { Stop(); }
  // Set before the first Start.
  void SetStrangers(WantStrangers want, Stranger take) {
    wantStrangers = want;
    stranger = take;
  }
  NicePairWatch(const NicePairWatch&) = delete;
  NicePairWatch& operator=(const NicePairWatch&) = delete;

  // The watch's priority: above the agent's socket sources, which run at the default one, so
  // that of the two sources woken by one datagram only the watch is dispatched.
  static constexpr gint kPriority = G_PRIORITY_DEFAULT - 1;

  // Reads `route`'s socket (the agent's socket of the selected pair) for datagrams from
  // `route.to` on `context`. Restarts when already watching.
  void Start(GMainContext* context, const UdpRoute& route);
  void Stop();
  bool Active() const { return context != nullptr; }
  // Whether two socket addresses name the same address and port (an IPv6 scope left unnamed
  // by either matches any).
  static bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b);
  // Whether the watch reads `route` now (same socket and peer).
  bool Watches(const UdpRoute& route) const;
  // Datagrams taken so far, and the times the watch left the head of the socket to the agent
  // (over every Start): any thread.
  uint64_t Taken() const { return taken.load(std::memory_order_relaxed); }
  uint64_t LeftToAgent() const { return leftToAgent.load(std::memory_order_relaxed); }
  // Records of other senders taken for the owner so far.
  uint64_t StrangersTaken() const { return strangersTaken.load(std::memory_order_relaxed); }
  // Looks at the socket that found it empty so far.
  uint64_t FoundEmpty() const { return foundEmpty.load(std::memory_order_relaxed); }

 private:
  // What the head of the socket holds.
  enum class Head { Empty, Ours, Stranger, Agents };
  Head Peek(uint32_t& length);
  bool FromPeer(const sockaddr_storage& from, socklen_t fromLength) const;
  void Watch();
  // Stops reading until the context has nothing more urgent than an idle source to run.
  void Pause();
  static gboolean ReadableThunk(gint fd, GIOCondition condition, gpointer self);
  static gboolean ResumeThunk(gpointer self);
  gboolean OnReadable();

  const std::string name;
  const Receive receive;
  void* const owner;
  WantStrangers wantStrangers = nullptr;
  Stranger stranger = nullptr;
  GMainContext* context = nullptr;
  UdpRoute route;
  // The socket's watch, paused for the source that reads on after a pause.
  PausableFdWatch watch;
  int64_t resumedAtMicros = 0;
  uint32_t stalledRounds = 0;
  // The spacing of the datagrams taken: one that finds the pair quiet is most often alone,
  // and the watch leaves the next read to the socket's readiness instead of looking again.
  IdleGate arrivals;
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> leftToAgent{0};
  std::atomic<uint64_t> strangersTaken{0};
  std::atomic<uint64_t> foundEmpty{0};
};

}  // namespace skiffen
