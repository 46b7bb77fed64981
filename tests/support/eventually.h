// orvane::test::eventually: the one way a test waits for a condition, bounded in time. It
// depends on nothing of the project, so every test program, sanitizer builds included, links it.
#pragma once

#include <chrono>
#include <functional>

namespace orvane::test {

// Polls pred until it holds or the timeout passes, every `interval` (a few milliseconds by
// default; a predicate that reads files, lists processes or asks a server takes a longer one);
// whether it held. pred runs at least once, and once more at the deadline.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(2));

// The interval for a predicate that costs more than a look at memory: one that reads a file,
// lists processes, runs a command or asks a server.
inline constexpr std::chrono::milliseconds kSlowPoll{20};

}  // namespace orvane::test
