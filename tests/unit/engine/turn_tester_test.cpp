// The relay test's two links, made by the test's factory: they leave the machine's tunnel
// addresses out, and the candidates each link gathers reach the other one, also when both
// links hand theirs over at the same moment.
#include "engine/links/turn_tester.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys_exception.h"
#include "support/engine/engine_fakes.h"
#include "support/eventually.h"

using namespace std::chrono_literals;

namespace {

// Far longer than a hand-over between two free threads takes; the ICE link would wait for
// ever.
constexpr auto kTurnLoopStall = 5s;

// A relay test with small figures whose links the factory makes as `Link`, each kept here.
template <typename Link>
class TurnTestLinks {
 public:
  std::shared_ptr<skiffen::TurnTest> MakeTest(skiffen::BaseTest::DoneCallback done) {
    skiffen::PerfTestParams params;
    params.ThroughputSize = 1000;
    params.ThroughputLoop = 10;
    params.ThroughputIgnore = 1;
    params.LatencySize = 100;
    params.LatencyLoop = 3;
    params.LatencyIgnore = 1;
    return std::make_shared<skiffen::TurnTest>(
        "t1", skiffen::TurnDescriptor(), params, std::move(done),
        [this](std::shared_ptr<skiffen::VlinkDescriptor> d,
               std::shared_ptr<skiffen::PeerDescriptor> p) {
          auto link = std::make_shared<Link>(std::move(d), std::move(p));
          std::lock_guard<std::mutex> lock(mutex);
          made.push_back(link);
          return link;
        });
  }
  // The `i`th link made, once `ready` holds for it; null before.
  std::shared_ptr<Link> Made(size_t i, const std::function<bool(Link&)>& ready) {
    std::lock_guard<std::mutex> lock(mutex);
    return i < made.size() && ready(*made[i]) ? made[i] : nullptr;
  }
  // Waits (bounded) for the `i`th link for which `ready` holds.
  std::shared_ptr<Link> WaitMade(size_t i, const std::function<bool(Link&)>& ready) {
    std::shared_ptr<Link> link;
    orvane::test::eventually([&] { return (link = Made(i, ready)) != nullptr; }, 10s);
    return link;
  }

 private:
  std::mutex mutex;
  std::vector<std::shared_ptr<Link>> made;
};

// Threads that meet before each goes on: the two links emit at the same moment.
class TurnMeeting {
 public:
  explicit TurnMeeting(int parties) : waiting(parties) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex);
    if (--waiting == 0) {
      cv.notify_all();
      return;
    }
    cv.wait_for(lock, kTurnLoopStall, [this] { return waiting == 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  int waiting;
};

class TurnLoopLink : public skiffen::VirtualLink {
 public:
  TurnLoopLink(std::shared_ptr<skiffen::VlinkDescriptor> d,
               std::shared_ptr<skiffen::PeerDescriptor> p)
      : VirtualLink(std::move(d), std::move(p)), loop([this] { RunLoop(); }) {}
  ~TurnLoopLink() override {
    disconnect_all();
    {
      std::lock_guard<std::mutex> lock(loopMutex);
      quit = true;
    }
    loopCv.notify_all();
    loop.join();
  }

  void Initialize(bool controllingIn, const std::vector<std::string>& excluded) override {
    VirtualLink::Initialize(controllingIn, excluded);
    OnLoop([this] {
      core::MutexLock lock(candidatesMutex);
      localSdp = "sdp-" + Name();
    });
  }
  void Disconnect() override {}
  void SetupLocalICE() override {}
  void SetupRemoteICE() override {
    OnLoop([] {});
  }
  void RemoteCasCollectionDone() override {
    OnLoop([this] {
      std::lock_guard<std::mutex> lock(stateMutex);
      remoteDone = true;
    });
  }
  void AddRemoteCandidates(const std::string& candidates) override {
    OnLoop([this, candidates] {
      std::lock_guard<std::mutex> lock(stateMutex);
      remote += candidates;
    });
  }

  // On the link's loop thread: meets `meeting` (when given), then emits `candidate` as
  // gathered, with all candidates so far when `done`. Holds the candidate lock while it
  // emits, as the ICE link does.
  void Gather(const std::string& candidate, bool done, TurnMeeting* meeting) {
    Post([this, candidate, done, meeting] {
      if (meeting != nullptr) meeting->Arrive();
      core::MutexLock lock(candidatesMutex);
      Json::Value entry;
      entry["candidate"] = candidate;
      localCandidates["Candidates"].append(entry);
      Json::Value one;
      one["Candidates"].append(entry);
      gatheringDone = done;
      SignalLocalCas.emit(Name(), (done ? localCandidates : one).toStyledString(), localSdp, done);
    });
  }

  int Stalls() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return stalls;
  }
  std::string Remote() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return remote;
  }
  bool RemoteDone() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return remoteDone;
  }

 private:
  void Post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(loopMutex);
      queue.push_back(std::move(work));
    }
    loopCv.notify_all();
  }

  // Runs `work` on the loop thread and waits for it; a wait past kTurnLoopStall is a stall.
  void OnLoop(std::function<void()> work) {
    if (std::this_thread::get_id() == loop.get_id()) {
      work();
      return;
    }
    auto finished = std::make_shared<bool>(false);
    Post([this, work, finished] {
      work();
      std::lock_guard<std::mutex> lock(loopMutex);
      *finished = true;
      loopCv.notify_all();
    });
    std::unique_lock<std::mutex> lock(loopMutex);
    if (loopCv.wait_for(lock, kTurnLoopStall, [&] { return *finished; })) return;
    lock.unlock();
    {
      std::lock_guard<std::mutex> state(stateMutex);
      ++stalls;
    }
    throw SKIFFEN_EXCEPTION_NOERR(Name() + ": its loop thread never took the call");
  }

  void RunLoop() {
    std::unique_lock<std::mutex> lock(loopMutex);
    for (;;) {
      loopCv.wait(lock, [this] { return quit || !queue.empty(); });
      if (quit) return;
      std::function<void()> work = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  mutable std::mutex stateMutex;  // guards stalls, remote, remoteDone
  int stalls = 0;
  std::string remote;
  bool remoteDone = false;

  std::mutex loopMutex;  // guards queue, quit and the calls' `finished` flags
  std::condition_variable loopCv;
  std::deque<std::function<void()>> queue;
  bool quit = false;
  std::thread loop;  // last: it starts once the rest is made
};

// The links leave the machine's tunnel addresses out of ICE, as a tunnel's own links do: a
// check sent from a tunnel address would go into the tunnel.
TEST(TurnTestLinks, LeaveTheTunnelAddressesOut) {
  TurnTestLinks<testsupport::FakeLink> links;
  auto test = links.MakeTest([](const std::string&, bool, const skiffen::PerfTestResults&) {});
  test->SetExcludedAddresses({"100.64.1.1", "fd00::a1"});
  test->run();
  const std::shared_ptr<testsupport::FakeLink> first =
      links.WaitMade(0, [](testsupport::FakeLink& l) { return l.IsInitialized(); });
  ASSERT_TRUE(first) << "the test made no link";
  EXPECT_EQ(first->Excluded(), (std::vector<std::string>{"100.64.1.1", "fd00::a1"}));
  test->stop();
}

// Each link here meets the test as the ICE link does: it emits its signals on a loop thread of
// its own, and each call that drives it waits for that thread.
TEST(TurnTestLinks, CandidatesReachTheOtherLinkWhenBothLinksHandThemOverAtOnce) {
  TurnTestLinks<TurnLoopLink> links;
  // Its Initialize has run on its loop thread.
  const auto initialized = [](TurnLoopLink& l) { return !l.LocalSdp().empty(); };
  std::mutex reportMutex;
  std::vector<std::string> failures;
  auto test = links.MakeTest([&](const std::string&, bool, const skiffen::PerfTestResults& r) {
    std::lock_guard<std::mutex> lock(reportMutex);
    failures.push_back(r.error);
  });
  test->run();
  const std::shared_ptr<TurnLoopLink> controlling = links.WaitMade(0, initialized);
  ASSERT_TRUE(controlling) << "the test made no link";
  ASSERT_TRUE(controlling->IsControlling());

  // The controlling link's first candidate makes the other link.
  controlling->Gather("candidate:1 1 UDP 1 192.0.2.1 5000 typ relay", false, nullptr);
  const std::shared_ptr<TurnLoopLink> controlled = links.WaitMade(1, initialized);
  ASSERT_TRUE(controlled) << "the first candidate made no second link";
  EXPECT_FALSE(controlled->IsControlling());
  EXPECT_NE(controlled->GetPeerDescriptor()->cas.find("192.0.2.1 5000"), std::string::npos);

  // Both loop threads emit at once: the controlling link its last candidate, the controlled
  // link its first. Each hand-over needs the other link's loop thread.
  TurnMeeting meeting(2);
  controlling->Gather("candidate:2 1 UDP 1 192.0.2.1 5001 typ relay", true, &meeting);
  controlled->Gather("candidate:3 1 UDP 1 192.0.2.2 6000 typ relay", false, &meeting);
  EXPECT_TRUE(orvane::test::eventually(
      [&] {
        return controlled->RemoteDone() &&
               controlling->Remote().find("192.0.2.2 6000") != std::string::npos;
      },
      3 * kTurnLoopStall));
  EXPECT_NE(controlled->Remote().find("192.0.2.1 5001"), std::string::npos);
  controlled->Gather("candidate:4 1 UDP 1 192.0.2.2 6001 typ relay", true, nullptr);
  EXPECT_TRUE(orvane::test::eventually([&] { return controlling->RemoteDone(); }, 10s));

  EXPECT_EQ(controlling->Stalls(), 0) << "the controlling link's loop thread was never free";
  EXPECT_EQ(controlled->Stalls(), 0) << "the controlled link's loop thread was never free";
  {
    std::lock_guard<std::mutex> lock(reportMutex);
    EXPECT_EQ(failures, std::vector<std::string>{}) << "the test failed before it was stopped";
  }
  test->stop();
  std::lock_guard<std::mutex> lock(reportMutex);
  EXPECT_EQ(failures, std::vector<std::string>{"stopped"});
}

}  // namespace
