/*
 * Tests signals that call member functions of listeners, above all when connections change while
 * an emission runs. Signal and listener each keep track of the other, so whichever is destroyed
 * first must be removed from the other's list. Single-threaded tests destroy, disconnect, throw or
 * emit again from inside a slot. The last two use locked_signal from several threads, where a
 * listener's destructor has to wait for a running slot.
 */
#include "engine/sigslot.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records its calls into a shared journal, tagged with its name.
struct Listener : sigslot::has_slots<> {
  Listener(std::string name, std::vector<std::string>* journal)
      : name(std::move(name)), journal(journal) {}
  // Disconnects before its own members go, as every listener that another thread may be
  // emitting to must.
  ~Listener() override { disconnect_all(); }

  void OnEvent(int value) { journal->push_back(name + ":" + std::to_string(value)); }
  void OnText(std::string text) {
    journal->push_back(name + ":" + text);
    text += "-changed";  // its own copy
  }

  std::string name;
  // Not owned: the journal must outlive its listeners, so the tests declare it before them.
  std::vector<std::string>* journal;
};

using Journal = std::vector<std::string>;

TEST(SigslotTest, EmittingWithoutConnectionsDoesNothing) {
  sigslot::signal<int> signal;
  signal.emit(1);
  EXPECT_TRUE(signal.is_empty());
}

TEST(SigslotTest, SlotsRunInConnectionOrderOncePerConnection) {
  Journal journal;
  Listener a("A", &journal), b("B", &journal);
  sigslot::signal<int> signal;
  signal.connect(&a, &Listener::OnEvent);
  signal.connect(&b, &Listener::OnEvent);
  signal.connect(&a, &Listener::OnEvent);
  signal.emit(7);
  EXPECT_EQ(journal, (Journal{"A:7", "B:7", "A:7"}));
  EXPECT_EQ(a.senders().size(), 1u) << "a signal appears once among a listener's senders";
}

TEST(SigslotTest, ValueArgumentsGiveEverySlotItsOwnCopy) {
  Journal journal;
  Listener a("A", &journal), b("B", &journal);
  sigslot::signal<std::string> signal;
  signal.connect(&a, &Listener::OnText);
  signal.connect(&b, &Listener::OnText);
  signal.emit("up");
  EXPECT_EQ(journal, (Journal{"A:up", "B:up"}));
}

// A listener whose slot runs an action given by the test.
struct Actor : sigslot::has_slots<> {
  ~Actor() override { disconnect_all(); }
  // The value is recorded before the action runs, because the action may destroy this Actor; no
  // member is touched afterwards.
  void OnEvent(int value) {
    calls.push_back(value);
    if (action) action();
  }
  std::function<void()> action;
  std::vector<int> calls;
};

TEST(SigslotTest, SlotThatDestroysItsOwnListenerDoesNotStopTheEmission) {
  sigslot::signal<int> signal;
  auto first = std::make_unique<Actor>();
  Actor second;
  // Kept outside the listener, whose own `calls` are gone once the slot has reset it. The slot
  // therefore copies them before the reset.
  std::vector<int>* firstCalls = new std::vector<int>();
  first->action = [&] {
    *firstCalls = first->calls;
    first.reset();
  };
  signal.connect(first.get(), &Actor::OnEvent);
  signal.connect(&second, &Actor::OnEvent);
  signal.emit(1);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(*firstCalls, std::vector<int>{1});
  EXPECT_EQ(second.calls, std::vector<int>{1});
  EXPECT_EQ(signal.connection_count(), 1u);
  delete firstCalls;
}

TEST(SigslotTest, SlotThatDestroysTheNextListenerSkipsIt) {
  sigslot::signal<int> signal;
  Actor first;
  auto second = std::make_unique<Actor>();
  Actor third;
  // Destroys a listener that is connected but not yet reached in this emission. The emission must
  // pass over it and still reach the third.
  first.action = [&] { second.reset(); };
  signal.connect(&first, &Actor::OnEvent);
  signal.connect(second.get(), &Actor::OnEvent);
  signal.connect(&third, &Actor::OnEvent);
  signal.emit(2);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(third.calls, std::vector<int>{2});
}

TEST(SigslotTest, SlotThatDisconnectsItselfIsNotCalledAgain) {
  sigslot::signal<int> signal;
  Actor a, b;
  // Disconnects during the emission that is calling it. The second listener must still get 1, and
  // the link must be gone on both sides, so senders() ends up empty.
  a.action = [&] { signal.disconnect(&a); };
  signal.connect(&a, &Actor::OnEvent);
  signal.connect(&b, &Actor::OnEvent);
  signal.emit(1);
  signal.emit(2);
  EXPECT_EQ(a.calls, std::vector<int>{1});
  EXPECT_EQ(b.calls, (std::vector<int>{1, 2}));
  EXPECT_TRUE(a.senders().empty());
}

TEST(SigslotTest, ListenerDestroyedFirstIsForgottenBySignal) {
  auto signal = std::make_unique<sigslot::signal<int>>();
  Actor stays;
  {
    // Destroyed at the end of this block while still connected, which must leave one connection in
    // the signal.
    Actor gone;
    signal->connect(&gone, &Actor::OnEvent);
    signal->connect(&stays, &Actor::OnEvent);
  }
  signal->emit(3);
  EXPECT_EQ(stays.calls, std::vector<int>{3});
  EXPECT_EQ(signal->connection_count(), 1u);
  signal.reset();  // must not touch the destroyed listener (checked under ASan)
}

TEST(SigslotTest, SignalDestroyedFirstIsForgottenByListener) {
  Actor listener;
  auto kept = std::make_unique<sigslot::signal<int>>();
  {
    // Its destruction at the end of the block must take only its own entry out of the listener's
    // two senders and leave `kept`.
    sigslot::signal<int> gone;
    gone.connect(&listener, &Actor::OnEvent);
    kept->connect(&listener, &Actor::OnEvent);
    EXPECT_EQ(listener.senders().size(), 2u);
  }
  ASSERT_EQ(listener.senders().size(), 1u);
  EXPECT_EQ(listener.senders()[0], kept.get());
}

TEST(SigslotTest, SlotExceptionEndsEmissionAndReachesTheEmitter) {
  sigslot::signal<int> signal;
  Actor thrower, after;
  thrower.action = [] { throw std::runtime_error("slot failed"); };
  signal.connect(&thrower, &Actor::OnEvent);
  signal.connect(&after, &Actor::OnEvent);
  EXPECT_THROW(signal.emit(1), std::runtime_error);
  EXPECT_TRUE(after.calls.empty());
  // The thrower stays connected, so without this the second emission would also end before it
  // reaches `after`.
  thrower.action = nullptr;
  signal.emit(2);  // the signal is still whole
  EXPECT_EQ(after.calls, std::vector<int>{2});
}

TEST(SigslotTest, NestedEmissionLetsTheOuterOneFinish) {
  sigslot::locked_signal<int> signal;
  Actor first, second;
  first.action = [&] {
    // emit(1) makes the first listener record 1 and emit 2; it then records 2 and, with two calls,
    // does not emit again. The second listener gets 2 from the inner emission before 1 from the
    // outer, hence {2, 1}.
    if (first.calls.size() == 1) signal.emit(2);  // re-entered on the same thread
  };
  signal.connect(&first, &Actor::OnEvent);
  signal.connect(&second, &Actor::OnEvent);
  signal.emit(1);
  EXPECT_EQ(first.calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(second.calls, (std::vector<int>{2, 1})) << "the outer emission must reach B too";
}

TEST(SigslotTest, CopiedListenerListensToTheSameSignals) {
  Journal journal;
  Listener a("A", &journal);
  sigslot::signal<int> signal;
  signal.connect(&a, &Listener::OnEvent);
  // Copying a listener also connects the copy to the signals of the original, here after it. The
  // new name only tells the two apart in the journal.
  Listener copy(a);
  copy.name = "C";
  signal.emit(4);
  EXPECT_EQ(journal, (Journal{"A:4", "C:4"}));
}

TEST(SigslotTest, DisconnectFromAnotherThreadWaitsForTheRunningEmission) {
  sigslot::locked_signal<int> signal;
  std::atomic<bool> inSlot{false};
  std::atomic<bool> slotDone{false};
  auto listener = std::make_unique<Actor>();
  listener->action = [&] {
    inSlot = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slotDone = true;
  };
  signal.connect(listener.get(), &Actor::OnEvent);
  std::thread emitter([&] { signal.emit(1); });
  // The listener may be destroyed only once the slot is running, otherwise there would be nothing
  // to wait for. The slot's 100 ms sleep keeps it running meanwhile, so slotDone would still be
  // false if the reset returned early.
  ASSERT_TRUE(orvane::test::eventually([&] { return inSlot.load(); }, std::chrono::seconds(5)));
  listener.reset();  // blocks in disconnect_all until the slot has returned
  EXPECT_TRUE(slotDone);
  emitter.join();
}

// Several threads emit one locked signal while others connect listeners to it and destroy
// them; every emission must call only live listeners, and nothing may be lost or crash.
TEST(SigslotTest, LockedSignalSurvivesConcurrentEmitConnectAndDestroy) {
  struct Counter : sigslot::has_slots<> {
    ~Counter() override { disconnect_all(); }
    // Relaxed order is enough, as the total is read only after the emitting threads have been
    // joined.
    void OnEvent(int) { calls.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> calls{0};
  };
  sigslot::locked_signal<int> signal;
  Counter permanent;
  signal.connect(&permanent, &Counter::OnEvent);

  constexpr int kEmitters = 3;
  constexpr int kChurners = 3;
  constexpr int kEmits = 3000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kEmitters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEmits; ++i) signal.emit(i);
    });
  }
  std::atomic<int> churned{0};
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Each thread goes on while the emitters run and makes at least 500 rounds even if they
      // finish early; the deadline of 20 s ends it in any case.
      for (int n = 0; (!stop || n < 500) && std::chrono::steady_clock::now() < deadline; ++n) {
        auto temporary = std::make_unique<Counter>();
        signal.connect(temporary.get(), &Counter::OnEvent);
        std::this_thread::yield();
        // Odd counts disconnect explicitly before the destruction and even ones leave it to the
        // destructor, so both ways run against the emissions.
        if (churned.fetch_add(1) % 2) signal.disconnect(temporary.get());
        temporary.reset();
      }
    });
  }
  for (int t = 0; t < kEmitters; ++t) threads[t].join();
  // Set only after the emitters have been joined, so that listeners come and go during the whole
  // emission.
  stop = true;
  for (size_t t = kEmitters; t < threads.size(); ++t) threads[t].join();

  // The permanent listener must miss no emission: 3 threads times 3000 gives 9000 calls. Of the
  // connections, only its own may be left.
  EXPECT_EQ(permanent.calls.load(), kEmitters * kEmits);
  EXPECT_EQ(signal.connection_count(), 1u);
  EXPECT_EQ(permanent.senders().size(), 1u);
  EXPECT_GT(churned.load(), 0);
}

}  // namespace
