// Controller requests through the real Server module against the test controller over HTTPS on
// loopback: a logged-in device sends "I am alive" one request after the other, as its timer
// does. The figure that matters is the process's CPU time per request (the controller runs in a
// process of its own and is not counted): TLS handshakes and certificate parsing show there.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "support/controller/server_harness.h"

namespace {

constexpr int kIamAliveAction = 227;

void BM_ControllerRequest(benchmark::State& state) {
  testsupport::ServerHarness harness;
  if (!harness.loginWithKey().status) {
    state.SkipWithError("the test controller refused the login");
    return;
  }
  for (auto _ : state) {
    const testsupport::ServerHarness::Answer answer = harness.ask(kIamAliveAction);
    if (!answer.arrived || !answer.status) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControllerRequest)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

}  // namespace
