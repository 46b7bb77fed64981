// Controller requests through the real Server module against the test controller over HTTPS on
// loopback.
// - BM_ControllerRequest: a logged-in device sends "I am alive" one request after the other, as
//   its timer does. The figure that matters is the process's CPU time per request (the
//   controller runs in a process of its own and is not counted): TLS handshakes and
//   certificate parsing show there.
// - BM_DenseAnswer: the controller answers one request with 64 MiB of the densest JSON
//   ("[0,0,...]", a value every two bytes) or a device list of that many identical entries.
//   Counters: the highest resident memory above the level before the request (peakGrowthMB,
//   the kernel's high-water mark, reset before each request) and the time until the request
//   is answered (answerMs, the most of the iterations).
// - BM_ReadAnswer: the same text read in process, by the unbounded reader the module used to
//   call (arg 0; 8 MiB, as 64 MiB would take about 10 GB) and by the bounded reading of the
//   answer's kind (arg 1; 64 MiB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>

#include "controller/controller_answer.h"
#include "runtime/json_reader.h"
#include "support/controller/server_harness.h"

namespace {

constexpr int kIamAliveAction = 227;
constexpr int kGetTopologyAction = 203;
constexpr int kAvailableDevicesAction = 224;
constexpr std::size_t kMiB = 1024 * 1024;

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

// A figure of /proc/self/status ("VmRSS", "VmHWM") in bytes.
std::size_t statusBytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// The highest resident memory of the process from its construction to stop(), above the
// resident memory at its construction: the kernel's high-water mark, reset at the start.
class PeakSampler {
 public:
  PeakSampler() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_ = statusBytes("VmRSS");
  }
  double growthMB() const {
    return (static_cast<double>(statusBytes("VmHWM")) - static_cast<double>(before_)) / kMiB;
  }

 private:
  std::size_t before_ = 0;
};

// Arg 0: a topology answer of 64 MiB of zeros; arg 1: a device list of 64 MiB of identical
// devices; arg 2: a device list whose list is 64 MiB of zeros.
void BM_DenseAnswer(benchmark::State& state) {
  testsupport::ServerHarness harness;
  if (!harness.loginWithKey().status) {
    state.SkipWithError("the test controller refused the login");
    return;
  }
  Json::Value rule;
  rule["times"] = 1;
  int action = kGetTopologyAction;
  if (state.range(0) == 0) {
    rule["pathRegex"] = ".*/topology";
    rule["bodyRepeat"]["head"] = "[";
    rule["bodyRepeat"]["item"] = "0,";
    rule["bodyRepeat"]["count"] = static_cast<Json::UInt64>(32 * kMiB - 2);
    rule["bodyRepeat"]["tail"] = "0]";
  } else {
    action = kAvailableDevicesAction;
    rule["pathRegex"] = "/device-tsh2/.*";
    const std::string item =
        state.range(0) == 1 ? R"({"vexoIpV4":"10.1.0.9","vexoName":"bob","loggedin":true},)" : "0,";
    rule["bodyRepeat"]["head"] = R"({"targetDevices":[)";
    rule["bodyRepeat"]["item"] = item;
    rule["bodyRepeat"]["count"] = static_cast<Json::UInt64>((64 * kMiB - 64) / item.size());
    rule["bodyRepeat"]["tail"] = "0]}";
  }
  double peakGrowth = 0;
  double answerMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    harness.controller().script(rule);
    state.ResumeTiming();
    PeakSampler sampler;
    const auto start = std::chrono::steady_clock::now();
    const testsupport::ServerHarness::Answer answer = harness.ask(action);
    answerMs =
        std::max(answerMs,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!answer.arrived) {
      state.SkipWithError("no answer");
      break;
    }
    peakGrowth = std::max(peakGrowth, sampler.growthMB());
  }
  state.counters["peakGrowthMB"] = peakGrowth;
  state.counters["answerMs"] = answerMs;
}
BENCHMARK(BM_DenseAnswer)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

std::string zeros(std::size_t bytes) {
  std::string text = "[";
  text.reserve(bytes + 2);
  while (text.size() + 2 < bytes) text += "0,";
  return text + "0]";
}

void BM_ReadAnswer(benchmark::State& state) {
  const bool bounded = state.range(0) == 1;
  const std::string text = zeros(bounded ? 64 * kMiB : 8 * kMiB);
  double peakGrowth = 0;
  for (auto _ : state) {
    PeakSampler sampler;
    {
      Json::Value value;
      std::string error;
      if (bounded) {
        core::readControllerAnswer(text, core::controllerAnswerBounds("getTopology"), value, error);
      } else {
        core::readJson(text, value, error);
      }
      benchmark::DoNotOptimize(value);
    }
    peakGrowth = std::max(peakGrowth, sampler.growthMB());
  }
  state.counters["textMB"] = static_cast<double>(text.size()) / kMiB;
  state.counters["peakGrowthMB"] = peakGrowth;
}
BENCHMARK(BM_ReadAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
