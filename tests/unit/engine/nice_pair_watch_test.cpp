// The loop's own reading of an idle direct pair: beside a stand-in for the agent's socket
// source on the same context, the watch takes the peer's single records, in order, and leaves
// everything else at the head of the socket for the agent; a head that nobody takes never
// makes it spin.
#include "engine/links/nice_pair_watch.h"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/links/coalesced_read.h"
#include "engine/links/stun_message.h"
#include "engine/tunables.h"

namespace skiffen {
namespace {

using namespace std::chrono_literals;

struct Socket {
  Socket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Socket() { close(fd); }
  void SendTo(const Socket& to, const std::string& datagram) const {
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address),
              static_cast<ssize_t>(datagram.size()));
  }
  int fd = -1;
  sockaddr_in address{};
};

// A DTLS application-data record whose body is `body`.
std::string Record(const std::string& body) {
  std::string record(CoalescedRead::kDtlsHeader, '\0');
  record[0] = 23;
  record[1] = static_cast<char>(0xFE);
  record[2] = static_cast<char>(0xFD);
  record[11] = static_cast<char>(body.size() >> 8);
  record[12] = static_cast<char>(body.size() & 0xFF);
  return record + body;
}

// A STUN binding request without attributes.
std::string Stun() {
  std::string message(stun::kHeaderSize, '\x5A');
  message[0] = 0;
  message[1] = 1;
  message[2] = 0;
  message[3] = 0;
  const uint32_t cookie = htonl(stun::kMagicCookie);
  std::memcpy(&message[4], &cookie, 4);
  return message;
}

// What reached the link (through the watch or the agent), in order.
struct Delivered {
  std::vector<std::string> all;
  std::vector<std::string> byWatch;
  std::vector<std::string> byAgent;
};

// The agent's socket source as the loop has it: the default priority, one datagram a
// dispatch, everything it reads handed on.
struct AgentSource {
  AgentSource(GMainContext* context, int fd, Delivered& delivered) : fd(fd), delivered(delivered) {
    source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(&AgentSource::Thunk), this, nullptr);
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, context);
  }
  ~AgentSource() {
    g_source_destroy(source);
    g_source_unref(source);
  }
  static gboolean Thunk(gint, GIOCondition, gpointer self) {
    auto* agent = static_cast<AgentSource*>(self);
    char data[2048];
    const ssize_t got = recv(agent->fd, data, sizeof data, MSG_DONTWAIT);
    if (got > 0) {
      agent->delivered.all.emplace_back(data, static_cast<size_t>(got));
      agent->delivered.byAgent.emplace_back(data, static_cast<size_t>(got));
    }
    return G_SOURCE_CONTINUE;
  }
  int fd;
  Delivered& delivered;
  GSource* source = nullptr;
};

class NicePairWatchTest : public ::testing::Test {
 protected:
  NicePairWatchTest() : watch("watch-test", &NicePairWatchTest::OnTaken, this) {
    context = g_main_context_new();
    route.fd = local.fd;
    std::memcpy(&route.to, &peer.address, sizeof peer.address);
    route.length = sizeof peer.address;
    watch.SetStrangers(
        [](void* self) { return static_cast<NicePairWatchTest*>(self)->wantStrangers; },
        [](void* self, const char* data, uint32_t length, const sockaddr_storage& from) {
          auto* test = static_cast<NicePairWatchTest*>(self);
          test->delivered.all.emplace_back(data, length);
          test->strangers.emplace_back(std::string(data, length),
                                       reinterpret_cast<const sockaddr_in&>(from));
        });
  }
  ~NicePairWatchTest() override {
    watch.Stop();
    agent.reset();
    g_main_context_unref(context);
  }
  void Start(bool withAgent = true) {
    if (withAgent) agent = std::make_unique<AgentSource>(context, local.fd, delivered);
    watch.Start(context, route);
  }
  static void OnTaken(void* self, const char* data, uint32_t length) {
    auto* test = static_cast<NicePairWatchTest*>(self);
    test->delivered.all.emplace_back(data, length);
    test->delivered.byWatch.emplace_back(data, length);
  }
  // Runs the context until `count` datagrams were delivered, or for 5 s.
  bool RunUntil(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (delivered.all.size() < count && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context, FALSE);
      if (delivered.all.size() < count) usleep(200);
    }
    // Whatever the context still has to run now (a pending resume) runs too.
    for (int i = 0; i < 10; ++i) g_main_context_iteration(context, FALSE);
    return delivered.all.size() == count;
  }

  Socket local, peer, stranger;
  GMainContext* context = nullptr;
  UdpRoute route;
  Delivered delivered;
  std::unique_ptr<AgentSource> agent;
  // Whether the owner looks for its peer elsewhere, and the records of other senders it got
  // with their senders.
  bool wantStrangers = false;
  std::vector<std::pair<std::string, sockaddr_in>> strangers;
  NicePairWatch watch;
};

TEST_F(NicePairWatchTest, ThePeersRecordsAreTakenInOrderAheadOfTheAgent) {
  Start();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(Record("record " + std::to_string(i)));
  for (const std::string& datagram : sent) {
    peer.SendTo(local, datagram);
    // One at a time, as an idle pair's pings come: each wakes the context alone.
    ASSERT_TRUE(RunUntil(delivered.all.size() + 1));
  }
  EXPECT_EQ(delivered.byWatch, sent);
  EXPECT_TRUE(delivered.byAgent.empty());
  EXPECT_EQ(watch.Taken(), sent.size());
  EXPECT_EQ(watch.LeftToAgent(), 0u);
}

// How the watch reads the peer's records by their spacing: one after a quiet spell alone,
// without another look at the socket (which would find it empty); close ones to the end of
// their burst, with one look that finds the socket empty.
struct SpacingCase {
  const char* name;
  uint32_t idleMicros;
  uint32_t busyMicros;
  // Looks that found the socket empty: after the first record, alone; after ten more queued
  // at once.
  uint64_t emptyAfterFirst;
  uint64_t emptyAfterBurst;
  friend void PrintTo(const SpacingCase& c, std::ostream* os) { *os << c.name; }
};

class NicePairWatchSpacingTest : public NicePairWatchTest,
                                 public ::testing::WithParamInterface<SpacingCase> {
 protected:
  ~NicePairWatchSpacingTest() override {
    Tunables::InlineIdleMicros.Reset();
    Tunables::InlineBusyMicros.Reset();
  }
};

TEST_P(NicePairWatchSpacingTest, ARecordAfterAQuietSpellIsReadAloneAndABurstToItsEnd) {
  const SpacingCase& c = GetParam();
  Tunables::InlineIdleMicros.Set(c.idleMicros);
  Tunables::InlineBusyMicros.Set(c.busyMicros);
  Start();
  std::vector<std::string> sent{Record("first")};
  peer.SendTo(local, sent[0]);
  ASSERT_TRUE(RunUntil(1));
  EXPECT_EQ(watch.FoundEmpty(), c.emptyAfterFirst);
  for (int i = 0; i < 10; ++i) {
    sent.push_back(Record("burst " + std::to_string(i)));
    peer.SendTo(local, sent.back());
  }
  ASSERT_TRUE(RunUntil(sent.size())) << delivered.all.size();
  EXPECT_EQ(delivered.byWatch, sent);
  EXPECT_EQ(watch.FoundEmpty() - c.emptyAfterFirst, c.emptyAfterBurst);
  EXPECT_EQ(watch.LeftToAgent(), 0u);
}

constexpr uint32_t kMinute = 60u * 1000 * 1000;

INSTANTIATE_TEST_SUITE_P(
    Spacing, NicePairWatchSpacingTest,
    ::testing::Values(
        // Every record finds the pair as quiet as the first one did.
        SpacingCase{"EachRecordFindsThePairQuiet", kMinute, 0, 0, 0},
        // The burst's records come within the busy spacing of each other.
        SpacingCase{"TheBurstFindsThePairBusy", kMinute, kMinute, 0, 1},
        // Every record in place: the watch always reads on until the socket is empty.
        SpacingCase{"EveryRecordInPlace", 0, 0, 1, 1}),
    [](const ::testing::TestParamInfo<SpacingCase>& info) { return info.param.name; });

// What the agent must get, between two records of the peer.
struct LeftCase {
  const char* name;
  bool fromStranger;
  std::string datagram;
};

class NicePairWatchLeftTest : public NicePairWatchTest,
                              public ::testing::WithParamInterface<LeftCase> {};

TEST_P(NicePairWatchLeftTest, WhatIsNotThePeersRecordGoesToTheAgentAndTheWatchReadsOnAfter) {
  const LeftCase& c = GetParam();
  Start();
  const std::vector<std::string> sent{Record("before"), c.datagram, Record("after 1"),
                                      Record("after 2")};
  // All queued at once: the watch meets the datagram at the head behind a record.
  peer.SendTo(local, sent[0]);
  (c.fromStranger ? stranger : peer).SendTo(local, sent[1]);
  peer.SendTo(local, sent[2]);
  peer.SendTo(local, sent[3]);
  ASSERT_TRUE(RunUntil(sent.size())) << delivered.all.size();
  EXPECT_EQ(delivered.all, sent) << "nothing lost, nothing reordered";
  ASSERT_FALSE(delivered.byWatch.empty());
  EXPECT_EQ(delivered.byWatch.front(), sent[0]);
  EXPECT_NE(std::find(delivered.byAgent.begin(), delivered.byAgent.end(), sent[1]),
            delivered.byAgent.end())
      << "the agent got it";
  EXPECT_GE(watch.LeftToAgent(), 1u);
  // Once the agent had its turn, the watch takes the peer's records again.
  const uint64_t taken = watch.Taken();
  peer.SendTo(local, Record("later"));
  ASSERT_TRUE(RunUntil(sent.size() + 1));
  EXPECT_EQ(watch.Taken(), taken + 1);
  EXPECT_EQ(delivered.byWatch.back(), Record("later"));
}

INSTANTIATE_TEST_SUITE_P(
    Heads, NicePairWatchLeftTest,
    ::testing::Values(LeftCase{"StunFromThePeer", false, Stun()},
                      LeftCase{"ARecordFromAnotherSender", true, Record("forged")},
                      LeftCase{"ARecordShorterThanItsHeaderSays", false,
                               Record("0123456789").substr(0, 18)},
                      LeftCase{"TwoRecordsInOneDatagram", false, Record("a") + Record("b")},
                      LeftCase{"ANonce", false, std::string(16, '\x07')}),
    [](const ::testing::TestParamInfo<LeftCase>& info) { return info.param.name; });

// While its owner looks for the peer elsewhere, another sender's application-data record goes to
// the owner with that sender; its handshake record, and the peer's own records, go as before.
TEST_F(NicePairWatchTest, WhileTheOwnerLooksForThePeerAnotherSendersRecordGoesToItWithItsSender) {
  wantStrangers = true;
  Start();
  std::string handshake = Record("hello");
  handshake[0] = 22;
  const std::vector<std::string> sent{Record("peer 1"), Record("moved"), handshake,
                                      Record("peer 2")};
  peer.SendTo(local, sent[0]);
  stranger.SendTo(local, sent[1]);
  stranger.SendTo(local, sent[2]);
  peer.SendTo(local, sent[3]);
  ASSERT_TRUE(RunUntil(sent.size())) << delivered.all.size();
  EXPECT_EQ(delivered.all, sent) << "nothing lost, nothing reordered";
  ASSERT_EQ(strangers.size(), 1u);
  EXPECT_EQ(strangers[0].first, sent[1]);
  EXPECT_EQ(strangers[0].second.sin_port, stranger.address.sin_port);
  EXPECT_EQ(strangers[0].second.sin_addr.s_addr, stranger.address.sin_addr.s_addr);
  // The handshake record is the agent's (which may read on past it before the watch resumes).
  ASSERT_FALSE(delivered.byAgent.empty());
  EXPECT_EQ(delivered.byAgent.front(), sent[2]);
  ASSERT_FALSE(delivered.byWatch.empty());
  EXPECT_EQ(delivered.byWatch.front(), sent[0]);
  EXPECT_EQ(watch.StrangersTaken(), 1u);
  // Once the owner no longer looks, another sender's records are the agent's again.
  wantStrangers = false;
  stranger.SendTo(local, Record("again"));
  ASSERT_TRUE(RunUntil(sent.size() + 1));
  EXPECT_EQ(delivered.byAgent.back(), Record("again"));
  EXPECT_EQ(watch.StrangersTaken(), 1u);
}

TEST_F(NicePairWatchTest, ALongBurstGivesTheAgentsSourceATurnAndArrivesWholeAndInOrder) {
  Start();
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 3 * NicePairWatch::kBurst; ++i) {
    sent.push_back(Record("burst " + std::to_string(i)));
    peer.SendTo(local, sent.back());
  }
  ASSERT_TRUE(RunUntil(sent.size())) << delivered.all.size();
  EXPECT_EQ(delivered.all, sent);
  EXPECT_GE(watch.Taken(), NicePairWatch::kBurst);
  EXPECT_GE(watch.LeftToAgent(), 1u);
}

TEST_F(NicePairWatchTest, AHeadThatNobodyTakesDoesNotMakeTheWatchSpin) {
  // No agent source on the context: the STUN message stays at the head of the socket.
  Start(false);
  peer.SendTo(local, Stun());
  unsigned iterations = 0;
  const auto end = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < end) {
    // Blocking: a context with nothing due sleeps here.
    g_main_context_iteration(context, TRUE);
    ++iterations;
  }
  // A few immediate resumes, then one every kStalledResumeMs: 300 ms hold about 20; a
  // spinning watch would run thousands of times.
  EXPECT_LT(watch.LeftToAgent(), 60u) << iterations << " iterations";
  EXPECT_LT(iterations, 150u);
  EXPECT_EQ(watch.Taken(), 0u);
}

TEST_F(NicePairWatchTest, AStoppedWatchReadsNothingAndAnotherPeerIsNotWatched) {
  Start();
  UdpRoute other = route;
  reinterpret_cast<sockaddr_in&>(other.to).sin_port = stranger.address.sin_port;
  EXPECT_TRUE(watch.Watches(route));
  EXPECT_FALSE(watch.Watches(other));
  watch.Stop();
  EXPECT_FALSE(watch.Active());
  peer.SendTo(local, Record("after stop"));
  ASSERT_TRUE(RunUntil(1));
  EXPECT_TRUE(delivered.byWatch.empty());
  EXPECT_EQ(delivered.byAgent.size(), 1u);
}

}  // namespace
}  // namespace skiffen
