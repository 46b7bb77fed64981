// Per-thread wake-up counts of this process, read from /proc: how often an idle thread ran
// without anything asking it to.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace orvane::test {

struct ThreadSample {
  std::string name;      // the thread's name (comm)
  long voluntary = 0;    // the thread's own waits that ended
  long involuntary = 0;  // preemptions
};

// Every thread of this process by thread id.
std::map<int, ThreadSample> sampleThreads();

// Voluntary wake-ups between two samples of the threads whose name matches, summed; threads
// that started in between count from zero.
long wakeupsBetween(const std::map<int, ThreadSample>& before,
                    const std::map<int, ThreadSample>& after,
                    const std::function<bool(const std::string&)>& nameMatches);

// The names of the threads in a sample, for a failure message.
std::string threadNames(const std::map<int, ThreadSample>& sample);

}  // namespace orvane::test
