// The parts of an ICE link's loop thread: handing work to the loop from inside and outside it
// and stopping it under callers, the nonce exchange's repeats and their end, and how the
// receive path sorts the peer's datagrams before the channel sees them, and path-MTU probing
// switched on all of a link's sockets or none.
#include "engine/links/nice_loop.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/links/dtls_wrapper.h"
#include "engine/links/nice_receive_path.h"
#include "engine/links/nonce_exchange.h"
#include "engine/links/virtual_link_nice.h"
#include "support/runtime/test_modules.h"

namespace skiffen {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 30s;

// A started loop.
struct StartedLoop {
  // `shared` above 0: on one of that many loop threads shared with other loops.
  explicit StartedLoop(const std::string& name = "loop-test", unsigned shared = 0)
      : loop(name, "nice-loop", shared) {
    EXPECT_TRUE(loop.CreateContext());
    EXPECT_TRUE(loop.CreateLoop());
    loop.Start();
  }
  NiceLoop loop;
};

TEST(NiceLoopTest, WorkFromOutsideRunsOnTheLoopThreadAndItsErrorComesBack) {
  StartedLoop started("link-a");
  std::thread::id ranOn;
  bool onLoop = false;
  std::string name;
  started.loop.RunOnLoop("probe", [&] {
    ranOn = std::this_thread::get_id();
    onLoop = started.loop.OnLoopThread();
    name = NiceLoop::ThreadName();
  });
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(onLoop);
  EXPECT_EQ(name, "link-a");
  EXPECT_FALSE(started.loop.OnLoopThread());
  EXPECT_TRUE(NiceLoop::ThreadName().empty());

  EXPECT_THROW(started.loop.RunOnLoop("fails", [] { throw std::invalid_argument("bad input"); }),
               std::invalid_argument);
  // The loop still takes work after a failed call.
  int value = 0;
  started.loop.RunOnLoop("after", [&] { value = 7; });
  EXPECT_EQ(value, 7);
}

TEST(NiceLoopTest, WorkFromInsideTheLoopRunsAtOnce) {
  StartedLoop started;
  std::vector<int> order;
  started.loop.RunOnLoop("outer", [&] {
    order.push_back(1);
    started.loop.RunOnLoop("inner", [&] { order.push_back(2); });
    order.push_back(3);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(NiceLoopTest, ALoopNotStartedOrStoppedRefusesWorkWithItsName) {
  NiceLoop idle("link-b");
  try {
    idle.RunOnLoop("Initialize", [] {});
    FAIL() << "a loop never started took work";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("link-b Initialize: link not initialized or stopped"),
              std::string::npos)
        << e.what();
  }

  StartedLoop started("link-c");
  EXPECT_TRUE(started.loop.IsOpen());
  started.loop.Quit();
  EXPECT_FALSE(started.loop.IsOpen());
  started.loop.Join();
  started.loop.CancelPending();
  started.loop.ReleaseLoop();
  EXPECT_THROW(started.loop.RunOnLoop("late", [] {}), std::exception);
}

TEST(NiceLoopTest, StoppingUnderCallersLeavesNoneWaiting) {
  // Callers on several threads keep handing work over while the loop is stopped: each call
  // either runs or is refused, and every caller returns.
  StartedLoop started;
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (std::chrono::steady_clock::now() < deadline) {
        try {
          started.loop.RunOnLoop("busy", [&] { ++ran; });
        } catch (const std::exception&) {
          ++refused;
          return;
        }
      }
    });
  }
  // Not an assertion: the callers must be joined whatever happens.
  EXPECT_TRUE(orvane::test::eventually([&] { return ran.load() >= 100; }));
  started.loop.Quit();
  started.loop.Join();
  started.loop.CancelPending();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(refused.load(), 4) << "a caller ended without hearing that the loop stopped";
}

TEST(NiceLoopTest, ASharedLoopLetGoUnderCallersRefusesThemAndRunsNothingMore) {
  // A link's control calls come from other threads while the link lets go of its shared loop
  // thread: each call runs or is refused, none runs once the loop has ended, and asking
  // whether a caller is on the loop thread stays safe while the thread is given back.
  StartedLoop started("shared-stop", 2);
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<bool> onLoopElsewhere{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        if (started.loop.OnLoopThread()) onLoopElsewhere = true;
        try {
          started.loop.RunOnLoop("busy", [&] { ++ran; });
        } catch (const std::exception&) {
          ++refused;
        }
      }
    });
  }
  EXPECT_TRUE(orvane::test::eventually([&] { return ran.load() >= 100; }));
  started.loop.Quit();
  started.loop.Join();
  const int ranBeforeRelease = ran.load();
  const int refusedBeforeRelease = refused.load();
  started.loop.ReleaseLoop();
  EXPECT_TRUE(orvane::test::eventually([&] { return refused.load() >= refusedBeforeRelease + 100; }));
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ran.load(), ranBeforeRelease) << "work ran after the loop had ended";
  EXPECT_FALSE(onLoopElsewhere.load()) << "a caller thread was taken for the loop thread";
  EXPECT_FALSE(started.loop.OnLoopThread());
}

// How the links of a namespace spread over the shared loop threads as they grow: every
// wake-up of a loop walks all its links, so a loop must not end up with most of them.
struct PoolCase {
  const char* name;
  unsigned threads, linksPerLoop, maxThreads, links;
  size_t expectThreads;  // distinct loop threads the links were given
  long expectMostLinks;  // links on the fullest thread
};

class NiceLoopPoolTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(NiceLoopPoolTest, LinksSpreadOverMoreThreadsAsTheyGrow) {
  const PoolCase& c = GetParam();
  ASSERT_EQ(NiceLoopPool::Running(), 0u) << "threads of another test left";
  std::vector<std::shared_ptr<NiceLoopPool::Thread>> held;
  for (unsigned i = 0; i < c.links; ++i) {
    held.push_back(NiceLoopPool::Acquire(c.threads, c.linksPerLoop, c.maxThreads));
    ASSERT_NE(held.back(), nullptr);
  }
  std::map<GMainContext*, long> perThread;
  for (const auto& t : held) ++perThread[t->Context()];
  EXPECT_EQ(perThread.size(), c.expectThreads);
  EXPECT_EQ(NiceLoopPool::Running(), c.expectThreads);
  long most = 0;
  for (const auto& [context, links] : perThread) most = std::max(most, links);
  EXPECT_EQ(most, c.expectMostLinks);
  held.clear();
  EXPECT_TRUE(orvane::test::eventually([] { return NiceLoopPool::Running() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Spread, NiceLoopPoolTest,
                         ::testing::Values(
                             // A fixed number of threads whatever the links (no share per loop).
                             PoolCase{"Fixed", 2, 0, 8, 20, 2, 10},
                             // Fewer links than threads: one each, no thread without a link.
                             PoolCase{"FewLinks", 2, 4, 8, 1, 1, 1},
                             // A thread per four links past the first two threads.
                             PoolCase{"Grows", 2, 4, 8, 20, 5, 4},
                             // Up to the bound, then the links share what there is evenly.
                             PoolCase{"Bounded", 2, 4, 3, 20, 3, 7},
                             // The least never falls below the threads asked for.
                             PoolCase{"BoundBelowLeast", 4, 2, 1, 8, 4, 2}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) {
                           return info.param.name;
                         });

TEST(NiceLoopPoolTest, TheBoundIsTheProcessorsAndNeverBelowTheLeast) {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(NiceLoopPool::MaxThreads(1), static_cast<unsigned>(std::max(1L, processors)));
  EXPECT_EQ(NiceLoopPool::MaxThreads(1000), 1000u);
}

TEST(NiceLoopTest, PostedWorkRunsOnTheLoopInOrderAndNoneAfterItStopped) {
  // Work posted from another thread (the link's receive thread hands the agent's events over
  // this way) runs on the loop in the order posted; once the loop is told to end, or before
  // it started, posting is refused.
  auto started = std::make_unique<StartedLoop>("post-test");
  std::mutex mutex;
  std::vector<int> order;
  bool allOnLoop = true;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(started->loop.Post([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      allOnLoop = allOnLoop && started->loop.OnLoopThread();
    }));
  }
  EXPECT_TRUE(orvane::test::eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size() == 100;
  }));
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(allOnLoop);

  // Posted before the quit, while the loop is busy: still runs. After it: refused.
  std::atomic<bool> release{false};
  std::atomic<bool> late{false};
  started->loop.Post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  started->loop.Post([&] { late = true; });
  started->loop.Quit();
  EXPECT_FALSE(started->loop.Post([] { ADD_FAILURE() << "ran after the quit"; }));
  release = true;
  started->loop.Join();
  EXPECT_TRUE(late.load());
  started.reset();

  NiceLoop never("never-started");
  ASSERT_TRUE(never.CreateContext());
  EXPECT_FALSE(never.Post([] {}));
}

TEST(NiceLoopTest, DestroyingAStartedLoopEndsItsThread) {
  std::atomic<bool> ran{false};
  {
    StartedLoop started;
    started.loop.RunOnLoop("once", [&] { ran = true; });
  }
  EXPECT_TRUE(ran.load());
}

// A nonce exchange on a started loop that counts its sends.
struct Exchange {
  explicit Exchange(unsigned repeatMs)
      : nonces(
            repeatMs, [this] { ++sends; }, [this] { return done.load(); }) {}
  ~Exchange() {
    started.loop.RunOnLoop("stop", [this] { nonces.Stop(); });
  }
  bool Repeating() {
    bool repeating = false;
    started.loop.RunOnLoop("look", [&] { repeating = nonces.Repeating(); });
    return repeating;
  }
  StartedLoop started;
  std::atomic<int> sends{0};
  std::atomic<bool> done{false};
  NonceExchange nonces;
};

TEST(NiceLoopTest, OnlySocketSourcesAttachedSinceTheMarkStayInThePollSetWhileDispatched) {
  GMainContext* context = g_main_context_new();
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  ASSERT_NE(socket, nullptr);
  const auto attach = [&](GSource* source) {
    g_source_attach(source, context);
    return source;
  };
  GSource* before = attach(g_socket_create_source(socket, G_IO_IN, nullptr));
  const guint mark = NiceLoop::SourceMark(context);
  GSource* after = attach(g_socket_create_source(socket, G_IO_IN, nullptr));
  GSource* timer = attach(g_timeout_source_new(1000));
  NiceLoop::LetSocketSourcesRecurse(context, mark);
  EXPECT_FALSE(g_source_get_can_recurse(before)) << "attached before the mark";
  EXPECT_TRUE(g_source_get_can_recurse(after));
  EXPECT_FALSE(g_source_get_can_recurse(timer)) << "not a socket source";
  // From the first id on: every socket source of the context.
  NiceLoop::LetSocketSourcesRecurse(context, 1);
  EXPECT_TRUE(g_source_get_can_recurse(before));
  for (GSource* source : {before, after, timer}) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_object_unref(socket);
  g_main_context_unref(context);
}

TEST(NonceExchangeTest, TheNonceIsSentAtOnceAndRepeatedUntilThePeerAnswers) {
  Exchange exchange(5);
  exchange.started.loop.RunOnLoop("begin", [&] {
    exchange.nonces.Begin(exchange.started.loop.Context());
    EXPECT_EQ(exchange.sends.load(), 1) << "the first nonce waited for the timer";
  });
  ASSERT_TRUE(orvane::test::eventually([&] { return exchange.sends.load() >= 4; })) << exchange.sends.load();
  EXPECT_TRUE(exchange.Repeating());

  exchange.done = true;
  ASSERT_TRUE(orvane::test::eventually([&] { return !exchange.Repeating(); }));
  const int sent = exchange.sends.load();
  // One more pass of the loop: no timer is left to send.
  exchange.started.loop.RunOnLoop("after", [] {});
  EXPECT_EQ(exchange.sends.load(), sent);
}

TEST(NonceExchangeTest, StopEndsTheRepeatsAndASecondBeginStartsNoSecondTimer) {
  Exchange exchange(5);
  exchange.started.loop.RunOnLoop("begin", [&] {
    exchange.nonces.Begin(exchange.started.loop.Context());
    exchange.nonces.Begin(exchange.started.loop.Context());
  });
  EXPECT_GE(exchange.sends.load(), 2);
  ASSERT_TRUE(orvane::test::eventually([&] { return exchange.sends.load() >= 4; }));
  exchange.started.loop.RunOnLoop("stop", [&] { exchange.nonces.Stop(); });
  EXPECT_FALSE(exchange.Repeating());
  const int sent = exchange.sends.load();
  // A second timer left behind would still send: wait well past several intervals.
  exchange.started.loop.RunOnLoop("wait", [] { std::this_thread::sleep_for(50ms); });
  // Two more passes: the first may share its pass with a timer's send, the second follows it.
  exchange.started.loop.RunOnLoop("after", [] {});
  exchange.started.loop.RunOnLoop("after", [] {});
  EXPECT_EQ(exchange.sends.load(), sent);
  exchange.started.loop.RunOnLoop("stop again", [&] { exchange.nonces.Stop(); });
}

TEST(NonceExchangeTest, WithoutAContextTheNonceIsSentOnceOnly) {
  std::atomic<int> sends{0};
  NonceExchange nonces(
      5, [&] { ++sends; }, [] { return false; });
  nonces.Begin(nullptr);
  EXPECT_EQ(sends.load(), 1);
  EXPECT_FALSE(nonces.Repeating());
}

// A DTLS record of `length` bytes (content type 23, version 0xFEFD); its length field says
// `declared` bytes follow the header, by default the rest of the record.
std::vector<char> DtlsRecord(size_t length, size_t declared = SIZE_MAX) {
  std::vector<char> data(length, 'x');
  data[0] = 23;
  data[1] = static_cast<char>(0xFE);
  data[2] = static_cast<char>(0xFD);
  if (declared == SIZE_MAX) declared = length - 13;
  data[11] = static_cast<char>(declared >> 8);
  data[12] = static_cast<char>(declared & 0xFF);
  return data;
}

// Whether the channel (not started, queue limit 1) took an input: a second valid input then
// finds the queue full.
bool ChannelTookOne(skiffendtls::DTLSWrapper& channel) {
  const uint64_t before = channel.QueueDrops();
  const auto probe = DtlsRecord(100);
  channel.QueueReceived(probe.data(), static_cast<uint32_t>(probe.size()));
  return channel.QueueDrops() > before;
}

struct ReceiveCase {
  const char* name;
  std::vector<char> datagram;
  bool first;         // handed in as the peer's first datagram
  bool toChannel;     // the channel takes it
  bool recordSeen;    // it counts as the peer's DTLS
  uint64_t repeated;  // counted as a repeated nonce
};

class ReceivePathTest : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceivePathTest, DatagramsAreSortedBeforeTheChannel) {
  const ReceiveCase& param = GetParam();
  skiffendtls::DTLSWrapper channel("receive-test");
  channel.SetQueueLimit(1);
  NiceReceivePath path(channel);
  const auto length = static_cast<uint32_t>(param.datagram.size());
  if (param.first) {
    path.ReceiveFirst(param.datagram.data(), length);
  } else {
    path.Receive(param.datagram.data(), length);
  }
  EXPECT_EQ(ChannelTookOne(channel), param.toChannel);
  EXPECT_EQ(path.PeerRecordSeen(), param.recordSeen);
  EXPECT_EQ(path.RepeatedNonces(), param.repeated);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReceivePathTest,
    ::testing::Values(ReceiveCase{"FirstNonceIsNotPassedOn",
                                  std::vector<char>(VirtualLink::kNonceSize, 'n'), true, false,
                                  false, 0},
                      // The peer's nonce was lost: its first datagram is already DTLS.
                      ReceiveCase{"FirstDtlsRecordGoesToTheChannel",
                                  DtlsRecord(VirtualLink::kNonceSize), true, true, true, 0},
                      ReceiveCase{"FirstOtherDatagramGoesToTheChannel", std::vector<char>(200, 'o'),
                                  true, true, false, 0},
                      ReceiveCase{"RepeatedNonceIsDroppedAndCounted",
                                  std::vector<char>(VirtualLink::kNonceSize, 'n'), false, false,
                                  false, 1},
                      ReceiveCase{"NonceSizedRecordIsDtls", DtlsRecord(VirtualLink::kNonceSize),
                                  false, true, true, 0},
                      ReceiveCase{"LargeRecordIsQueued", DtlsRecord(1400), false, true, true, 0},
                      // A record whose length runs past the datagram cannot be decrypted.
                      ReceiveCase{"RecordLongerThanItsDatagramIsDropped", DtlsRecord(300, 400),
                                  false, false, false, 0},
                      ReceiveCase{"OtherDatagramGoesToTheChannel", std::vector<char>(300, 'o'),
                                  false, true, false, 0}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return info.param.name; });

TEST(ReceivePathTest, InputsTooShortForARecordReachTheChannelWhichDropsThem) {
  skiffendtls::DTLSWrapper channel("receive-test");
  NiceReceivePath path(channel);
  const std::vector<char> tiny(5, 't');
  path.Receive(tiny.data(), static_cast<uint32_t>(tiny.size()));
  path.ReceiveFirst(tiny.data(), static_cast<uint32_t>(tiny.size()));
  EXPECT_EQ(channel.DroppedInputs(), 2u);
  EXPECT_FALSE(path.PeerRecordSeen());
}

// Path-MTU probing is switched on all of a link's sockets or none: a refusal switches the
// sockets that took it off again; switching off goes on past a refusal.
struct SwitchCase {
  const char* name;
  bool enable;
  std::vector<bool> accepts;  // per socket: whether it takes the option
  bool answer;
  std::vector<bool> probing;  // per socket afterwards
};

class SwitchEverySocketTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchEverySocketTest, ProbingIsOnEverywhereOrNowhere) {
  const SwitchCase& param = GetParam();
  // Sockets start the way the case's opposite left them.
  std::vector<bool> probing(param.accepts.size(), !param.enable);
  const bool answer = VirtualLinkNice::SwitchEverySocket(param.accepts.size(), param.enable,
                                                         [&](size_t i, bool on) {
                                                           if (!param.accepts[i]) return false;
                                                           probing[i] = on;
                                                           return true;
                                                         });
  EXPECT_EQ(answer, param.answer);
  EXPECT_EQ(probing, param.probing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchEverySocketTest,
    ::testing::Values(
        SwitchCase{"OnEverywhere", true, {true, true, true}, true, {true, true, true}},
        SwitchCase{"OnRefusedByTheLastUndoesTheOthers",
                   true,
                   {true, true, false},
                   false,
                   {false, false, false}},
        SwitchCase{"OnRefusedByTheFirstTriesNoLaterOneForGood",
                   true,
                   {false, true, true},
                   false,
                   {false, false, false}},
        SwitchCase{
            "OffGoesOnPastARefusal", false, {true, false, true}, false, {false, true, false}},
        SwitchCase{"NoSocketsIsTrue", true, {}, true, {}}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace skiffen
