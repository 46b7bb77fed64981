// orvane::test::eventually: the one way a test waits for a condition, bounded in time. It
// depends on nothing of the project, so every test program, sanitizer builds included, links it.
#pragma once

#include <chrono>
#include <functional>

namespace orvane::test {

// Polls pred every few milliseconds until it holds or the timeout passes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace orvane::test
