// The TCP link's watch over its way to the relay: when a link that carries data goes down at
// the end of the short window (and whether as silent), and when it must stay: a slow or lossy
// path that still acknowledges, a relay that still sends, an idle link, a window not yet over.
#include "engine/links/turn_tcp_path_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace skiffen {
namespace {

using Verdict = TcpPathWatch::Verdict;
using namespace std::chrono_literals;

constexpr int64_t kWindowMs = 2500;
constexpr int64_t kEventMs = 100000;  // when the case's change happens

// What the link's data did: flowed until the end, was sent (or received) once at the change
// and then no more, or stopped long before (the link carries only its keep-alive).
enum class Data { kFlowing, kOnceAtChange, kIdle };

struct WatchCase {
  const char* name;
  Data data;
  bool sends;          // the data (or some of it) is the link's own; else it only receives
  bool inFlight;       // from the change on, data of the link's own waits for an ACK
  bool queued;         // from the change on, data waits to be sent (the relay's window closed)
  bool progress;       // the relay acknowledges more at every look
  bool anyAck;         // ACKs come at every look, acknowledging nothing new (a closed window)
  bool relaySends;     // bytes come from the relay at every look
  bool probeAnswered;  // the relay acknowledges the watch's ping
  bool othersHeard;    // another kind of the bundle heard the peer within the window
  int64_t forMs;       // how long after the change the case runs
  Verdict expected;    // the last verdict (the first that takes the link down ends the case)
  bool probes;         // whether the watch sent a ping on the way
};

std::ostream& operator<<(std::ostream& out, const WatchCase& c) { return out << c.name; }

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kNone:
      return "none";
    case Verdict::kProbe:
      return "probe";
    case Verdict::kDown:
      return "down";
    case Verdict::kSilent:
      return "silent";
  }
  return "?";
}

class TcpPathWatchTableTest : public ::testing::TestWithParam<WatchCase> {};

// Runs the case as the receive thread does: a look whenever UntilNextLookMs says one is due,
// until the case's time is over, the link goes down, or no look is wanted any more.
TEST_P(TcpPathWatchTableTest, DecidesAsTheWayToTheRelayShows) {
  const WatchCase& c = GetParam();
  TcpPathWatch watch;
  // Before the change: a busy link whose relay answers everything.
  uint64_t acked = 5000;
  int64_t ackAt = kEventMs;
  int64_t heardAt = kEventMs;
  int64_t sentAt = kEventMs - 60000;
  bool probeWaiting = false;
  bool probed = false;
  int othersAsked = 0;
  const auto others = [&] {
    ++othersAsked;
    return c.othersHeard;
  };
  Verdict last = Verdict::kNone;
  int64_t now = kEventMs;
  for (int step = 0; step < 1000 && now <= kEventMs + c.forMs; ++step) {
    const int64_t lastData = c.data == Data::kFlowing        ? now
                             : c.data == Data::kOnceAtChange ? kEventMs
                                                             : kEventMs - 60000;
    const int64_t until = watch.UntilNextLookMs(now, lastData, kWindowMs);
    if (until < 0) break;
    if (until > 0) {
      now += until;
      continue;
    }
    TcpPathSample sample;
    if (c.progress) acked += 1400;
    if (c.progress || c.anyAck) ackAt = now;
    if (probeWaiting && c.probeAnswered) {
      acked += 33;
      ackAt = now;
      probeWaiting = false;
    }
    if (c.relaySends) heardAt = now;
    if (c.sends && c.data != Data::kIdle) sentAt = c.data == Data::kFlowing ? now : kEventMs;
    sample.acked = acked;
    sample.inFlight = c.inFlight || probeWaiting;
    sample.queued = c.queued;
    sample.sinceAckMs = now - ackAt;
    sample.sinceReceivedMs = now - heardAt;
    sample.sinceSentMs = now - sentAt;
    last = watch.Look(now, sample, lastData, heardAt, kWindowMs, others);
    if (last == Verdict::kProbe) {
      probed = true;
      probeWaiting = true;
      sentAt = now;
    }
    if (last == Verdict::kDown || last == Verdict::kSilent) break;
  }
  EXPECT_STREQ(VerdictName(last), VerdictName(c.expected)) << "at +" << now - kEventMs << " ms";
  EXPECT_EQ(probed, c.probes);
  const bool down = c.expected == Verdict::kDown || c.expected == Verdict::kSilent;
  EXPECT_EQ(othersAsked, down ? 1 : 0) << "the other kinds are asked only when the way died";
  if (down) {
    // A link that only received has its window start with its ping, half a window on.
    const int64_t look = TcpPathWatch::LookIntervalMs(kWindowMs);
    const int64_t from = c.probes ? kWindowMs / 2 + look : 0;
    EXPECT_GE(now - kEventMs, from + kWindowMs) << "down before the window was over";
    EXPECT_LE(now - kEventMs, from + kWindowMs + look) << "down long after the window";
  }
}

// clang-format off
const WatchCase kWatchCases[] = {
    // name                                    data                 sends  fly    queue  prog   ack    relay  probe  others for               verdict           probes
    {"data waits, nothing comes",              Data::kFlowing,      true,  true,  false, false, false, false, false, false, 4000,             Verdict::kSilent, false},
    {"the same, another kind heard the peer",  Data::kFlowing,      true,  true,  false, false, false, false, false, true,  4000,             Verdict::kDown,   false},
    {"the window is not yet over",             Data::kFlowing,      true,  true,  false, false, false, false, false, false, kWindowMs - 100,  Verdict::kNone,   false},
    {"a slow path acknowledges a little",      Data::kFlowing,      true,  true,  false, true,  false, false, false, false, 10000,            Verdict::kNone,   false},
    {"duplicate ACKs, no progress",            Data::kFlowing,      true,  true,  false, false, true,  false, false, false, 10000,            Verdict::kNone,   false},
    {"the relay's window closed",              Data::kFlowing,      true,  false, true,  false, false, false, false, false, 10000,            Verdict::kNone,   false},
    {"the relay still sends",                  Data::kFlowing,      true,  true,  false, false, false, true,  false, false, 10000,            Verdict::kNone,   false},
    {"one request after idle, no answer",      Data::kOnceAtChange, true,  true,  false, false, false, false, false, false, 4000,             Verdict::kSilent, false},
    {"an idle link's ping waits",              Data::kIdle,         true,  true,  false, false, false, false, false, false, 10000,            Verdict::kNone,   false},
    {"only receives, then nothing: pinged",    Data::kOnceAtChange, false, false, false, false, false, false, false, false, 6000,             Verdict::kSilent, true},
    {"only receives, the ping is answered",    Data::kOnceAtChange, false, false, false, false, false, false, true,  false, 6000,             Verdict::kNone,   true},
    {"a burst both ways ends, all answered",   Data::kOnceAtChange, true,  false, false, false, false, false, false, false, 6000,             Verdict::kNone,   false},
    {"sends, acknowledged, peer says nothing", Data::kFlowing,      true,  false, false, true,  false, false, false, false, 10000,            Verdict::kNone,   false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, TcpPathWatchTableTest, ::testing::ValuesIn(kWatchCases));

// Without a window (0) the watch is off: no look is wanted and none decides anything.
TEST(TcpPathWatchTest, AWindowOfZeroWatchesNothing) {
  TcpPathWatch watch;
  EXPECT_EQ(watch.UntilNextLookMs(kEventMs, kEventMs, 0), -1);
  TcpPathSample dead;
  dead.inFlight = true;
  dead.sinceAckMs = 60000;
  dead.sinceReceivedMs = 60000;
  for (int64_t now = kEventMs; now < kEventMs + 10000; now += 500) {
    EXPECT_EQ(watch.Look(now, dead, now, kEventMs - 60000, 0, nullptr), Verdict::kNone);
  }
}

// A stall is measured only across looks that follow each other: data that waited through a
// gap in the looks (the link was idle, its thread asleep) starts a new window at the next look.
TEST(TcpPathWatchTest, AGapInTheLooksStartsTheWindowAgain) {
  TcpPathWatch watch;
  TcpPathSample dead;
  dead.acked = 10;
  dead.inFlight = true;
  dead.sinceAckMs = 60000;
  dead.sinceReceivedMs = 60000;
  const int64_t heard = kEventMs - 60000;
  EXPECT_EQ(watch.Look(kEventMs, dead, kEventMs, heard, kWindowMs, nullptr), Verdict::kNone);
  const int64_t later = kEventMs + 3 * kWindowMs;
  EXPECT_EQ(watch.Look(later, dead, later, heard, kWindowMs, nullptr), Verdict::kNone);
  EXPECT_EQ(watch.StalledMs(), 0);
  EXPECT_EQ(watch.Look(later + kWindowMs, dead, later, heard, kWindowMs, nullptr), Verdict::kNone)
      << "one look a window later is still a gap";
  int64_t now = later + kWindowMs;
  Verdict verdict = Verdict::kNone;
  for (; now <= later + 3 * kWindowMs && verdict == Verdict::kNone;
       now += TcpPathWatch::LookIntervalMs(kWindowMs)) {
    verdict = watch.Look(now, dead, now, heard, kWindowMs, nullptr);
  }
  EXPECT_EQ(verdict, Verdict::kSilent);
}

// The kernel's account of a real connection: what the other end acknowledged grows with what
// was sent, nothing waits once it did, and the last ACK is recent.
TEST(TcpPathWatchTest, TheKernelTellsAcknowledgedAndWaitingBytes) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  TcpPathSample before;
  ASSERT_TRUE(ReadTcpPathSample(client, before));
  const std::vector<char> data(10000, 'x');
  ASSERT_EQ(send(client, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  TcpPathSample after;
  EXPECT_TRUE(orvane::test::eventually(
      [&] { return ReadTcpPathSample(client, after) && !after.inFlight && !after.queued; }, 5s));
  EXPECT_EQ(after.acked - before.acked, data.size());
  EXPECT_LT(after.sinceAckMs, 5000);
  EXPECT_LT(after.sinceSentMs, 5000);

  // The reader takes no more: once its window closed, all that was sent is acknowledged and
  // the rest waits to be sent, nothing in flight.
  std::vector<char> more(1 << 16, 'y');
  for (int i = 0; i < 1000 && send(client, more.data(), more.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  TcpPathSample closed;
  EXPECT_TRUE(orvane::test::eventually(
      [&] { return ReadTcpPathSample(client, closed) && !closed.inFlight && closed.queued; }, 5s))
      << "in flight " << closed.inFlight << ", queued " << closed.queued;
  TcpPathSample unread;
  EXPECT_FALSE(ReadTcpPathSample(-1, unread));
  close(server);
  close(client);
  close(listener);
}

}  // namespace
}  // namespace skiffen
