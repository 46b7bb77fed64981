// The resolver's receive threads at rest: with no query waiting for an upstream answer they
// sleep until a query, an answer or the stop, instead of looking at the pending table in
// slices. (That a query sent upstream is still given up at its deadline, and handed to the next
// server, the original servers' tests show.)
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "support/dns/loopback_resolver_fixture.h"
#include "support/thread_wakeups.h"

namespace {

using namespace std::chrono_literals;

class DnsIdleWaitTest : public testsupport::LoopbackResolverFixture {};

// Voluntary wake-ups between two samples of the threads that `started` does not hold.
long NewThreadsWakeups(const std::map<int, orvane::test::ThreadSample>& started,
                       const std::map<int, orvane::test::ThreadSample>& before,
                       const std::map<int, orvane::test::ThreadSample>& after) {
  long wakeups = 0;
  for (const auto& [tid, sample] : after) {
    if (started.count(tid) != 0) continue;
    const auto was = before.find(tid);
    wakeups += sample.voluntary - (was == before.end() ? 0 : was->second.voluntary);
  }
  return wakeups;
}

TEST_F(DnsIdleWaitTest, IdleReceiveThreadsSleepUntilAQueryComes) {
  const auto started = orvane::test::sampleThreads();
  ASSERT_NO_FATAL_FAILURE(startHandler());
  // The answer to the start's query has left; nothing waits upstream.
  std::this_thread::sleep_for(300ms);
  const auto before = orvane::test::sampleThreads();
  // Twelve of the fixture's 200 ms slices.
  std::this_thread::sleep_for(2400ms);
  const auto after = orvane::test::sampleThreads();
  // This thread's own sleep ends in the window; one more is tolerated.
  EXPECT_LE(NewThreadsWakeups(started, before, after), 2) << orvane::test::threadNames(after);
  // And they still answer at once.
  EXPECT_TRUE(ask("api.orvane.test", dns::kTypeA, 2000).has_value());
}

}  // namespace
