// Pushes through the real Push module inside the real kernel, read by four subscribers as the
// service's Core, Dns, LinkManager and Logger read them (each builds a PushMessage). The figures
// that matter: the process's CPU time per push and the peak of its resident memory above what
// it held before (peak_MB), for a push at the size bound and for the densest shapes; and for a
// flood at 20 and 200 pushes a second, the CPU seconds it costs and how late a request to the
// Core stand-in is answered behind it (probe_max_ms: the local API's status goes through Core).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "controller/push_message.h"
#include "controller/push_module.h"
#include "runtime/actions/push_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/controller_module.h"
#include "runtime/enums.h"
#include "runtime/fx_lib.h"
#include "runtime/json_reader.h"
#include "support/runtime/test_modules.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTopic = "v2lans/bench";
constexpr int kProbe = 990;  // a request the Core stand-in answers at once

// A subscriber of publication 303 that reads every push as the service's modules do.
class PushReader : public core::ControllerModule {
 public:
  PushReader(core::CfxHandle* handle, int type) : ControllerModule(handle, type) {}
  void initialize() override {
    getHandle()->subscribe(core::ModuleType::Push, core::push_action::kPushMessage);
  }
  void processCBT(core::CBTPtr& cbt) override {
    if (cbt->getOpType() == core::CBT::RESPONSE) {
      onResponse(cbt);
      freeCBT(cbt);
      return;
    }
    if (cbt->getRequest().getAction() == core::push_action::kPushMessage) {
      try {
        const PushMessage push(cbt->getRequest().getParams()["message"].asString());
        benchmark::DoNotOptimize(push.type);
      } catch (const std::exception&) {
      }
    }
    answer(cbt, true);
  }
  // Sends a request in this module's name.
  void ask(int recipient, int action, const Json::Value& params) {
    std::lock_guard<std::mutex> lock(mutex_);  // the answer waits for its entry
    const auto sentAt = Clock::now();
    sent_[sendCBT(recipient, action, params)->getTag()] = sentAt;
  }
  std::chrono::milliseconds slowestAnswer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slowest_;
  }

 private:
  void onResponse(const core::CBTPtr& cbt) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sent_.find(cbt->getTag());
    if (it == sent_.end()) return;
    slowest_ = std::max(
        slowest_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->second));
    sent_.erase(it);
  }
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Clock::time_point> sent_;
  std::chrono::milliseconds slowest_{0};
};

// Resident memory of the process now, and its peak since the last resetPeak, in MB.
double statusMb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024;
  }
  return 0;
}
// What earlier benchmarks freed goes back to the system first, so that the peak counts this
// one's memory alone.
void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The Push module with its four readers; a network topic registered so that network pushes
// are the module's to publish.
struct Service {
  Service() {
    harness.kernel().startModule(
        [](core::CfxHandle* h) { return std::make_unique<core::PushModule>(h); });
    push = static_cast<core::PushModule*>(harness.handle(core::ModuleType::Push)->getModule());
    const int types[] = {core::ModuleType::Logger, core::ModuleType::LinkManager,
                         core::ModuleType::Dns, core::ModuleType::Core};
    for (int type : types) {
      auto handle = harness.kernel().startModule(
          [type](core::CfxHandle* h) { return std::make_unique<PushReader>(h, type); });
      readers.push_back(static_cast<PushReader*>(handle->getModule()));
    }
    Json::Value topic;
    topic["topic"] = kTopic;
    core()->ask(core::ModuleType::Push, core::push_action::kRegisterTopic, topic);
    orvane::test::eventually([&] { return !push->registeredTopics().empty(); });
  }
  ~Service() {
    harness.shutdown();
    harness.destroy();
  }
  PushReader* core() { return readers.back(); }
  // Until every publication was read and answered.
  void drain() {
    const auto handle = harness.handle(core::ModuleType::Push);
    while (handle->ownedCount() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  orvane::test::KernelHarness harness;
  core::PushModule* push = nullptr;
  std::vector<PushReader*> readers;
};

std::string network(const std::string& body) {
  return R"({"contextType":"v2lans","messageType":"V2lanUpdateMsg",)" + body + "}";
}

// The shapes: 0 a 2,000,000-byte array of 666,000 numbers (under the size bound); 1 the most
// values a push may hold; 2 a push of 2 MiB (the size bound) of 64 KiB strings; 3 a realistic
// network push.
std::string shape(int which) {
  std::string text;
  switch (which) {
    case 0:
    case 1: {
      const std::size_t count = which == 0 ? 666000 : core::kPushJsonBounds.maxNodes - 7;
      text = R"("a":[10)";
      for (std::size_t i = 1; i < count; ++i) text += ",10";
      return network(text + "]");
    }
    case 2: {
      const std::string frame = network(R"("a":[])");
      const std::size_t room = 2 * 1024 * 1024 - frame.size();
      const std::size_t each = 64 * 1024;
      text = R"("a":[)";
      for (std::size_t used = 0; used + each + 3 < room; used += each + 3) {
        text += (used == 0 ? "\"" : ",\"") + std::string(each, 'x') + "\"";
      }
      return network(text + "]");
    }
    default:
      return network(R"("v2lan":{"id":"n1","name":"office","gatewayIps":["10.1.0.1","10.1.0.2"],)"
                     R"("subnets":["10.1.0.0/24","10.2.0.0/24"]})");
  }
}

const char* shapeName(int which) {
  static const char* const names[] = {"666k_numbers_2MB", "densest_within_bounds",
                                      "strings_at_size_bound", "network_push"};
  return names[which];
}

void BM_Push(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string text = shape(which);
  Service service;
  service.drain();
  resetPeak();
  const double before = statusMb("VmRSS:");
  for (auto _ : state) {
    service.push->handlePush(kTopic, text);
    service.drain();
  }
  state.SetLabel(std::string(shapeName(which)) + " " + std::to_string(text.size()) + " bytes");
  state.counters["peak_MB"] = statusMb("VmHWM:") - before;
}
BENCHMARK(BM_Push)
    ->DenseRange(0, 3)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
// The figures of one push of the 2,000,000-byte array as the service read it before its values
// were bounded (seconds a push): run alone, with fewer rounds.
BENCHMARK(BM_Push)
    ->Name("BM_Push_once")
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A flood of `rate` pushes a second for three seconds, of the 2,000,000-byte array (range 1 =
// 0) or of 2 MiB of strings (range 1 = 2), with a probe request to Core every 100 ms.
void BM_Flood(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::string text = shape(static_cast<int>(state.range(1)));
  Service service;
  service.drain();
  resetPeak();
  const double before = statusMb("VmRSS:");
  const double cpuBefore = cpuSeconds();
  for (auto _ : state) {
    const auto start = Clock::now();
    const int total = rate * 3;
    auto nextProbe = start;
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
      if (Clock::now() >= nextProbe) {
        service.core()->ask(core::ModuleType::Core, kProbe, Json::Value());
        nextProbe += std::chrono::milliseconds(100);
      }
      service.push->handlePush(kTopic, text);
    }
    service.drain();
  }
  state.SetLabel(std::to_string(rate) + "/s of " + shapeName(static_cast<int>(state.range(1))));
  state.counters["cpu_s"] = cpuSeconds() - cpuBefore;
  state.counters["peak_MB"] = statusMb("VmHWM:") - before;
  state.counters["probe_max_ms"] = static_cast<double>(service.core()->slowestAnswer().count());
}
BENCHMARK(BM_Flood)
    ->Args({20, 0})
    ->Args({200, 0})
    ->Args({20, 2})
    ->Args({200, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
