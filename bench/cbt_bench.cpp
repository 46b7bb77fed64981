// CBT round trips between two modules through the real kernel: the requester sends a request,
// the answerer completes it, the requester receives the answer and frees it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "runtime/cfx_handle.h"
#include "runtime/controller_module.h"
#include "runtime/fx_lib.h"
#include "support/runtime/test_modules.h"

namespace {

using core::CBTPtr;
using core::ModuleType;

class Answerer : public core::ControllerModule {
 public:
  explicit Answerer(core::CfxHandle* handle) : ControllerModule(handle, ModuleType::Server) {}
  ~Answerer() override = default;
  void processCBT(CBTPtr& cbt) override {
    cbt->setResponse(cbt->getRequest().getParams(), true);
    completeCBT(cbt);
  }
};

// Counts answers and lets the benchmark thread wait until few enough are outstanding.
class Requester : public core::ControllerModule {
 public:
  explicit Requester(core::CfxHandle* handle) : ControllerModule(handle, ModuleType::Core) {}
  ~Requester() override = default;

  void processCBT(CBTPtr& cbt) override {
    freeCBT(cbt);
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
    cv_.notify_one();
  }

  // Sends one request once fewer than window are outstanding.
  void send(int window, const Json::Value& params) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return outstanding_ < window; });
      ++outstanding_;
    }
    sendCBT(ModuleType::Server, 5, params);
  }

  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return outstanding_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int outstanding_ = 0;
};

void CbtRoundTrip(benchmark::State& state) {
  orvane::test::TempWorkDir dir;
  const int window = static_cast<int>(state.range(0));
  core::FxLib kernel;
  kernel.startModule([](core::CfxHandle* h) { return std::make_unique<Answerer>(h); });
  Requester* requester = nullptr;
  kernel.startModule([&](core::CfxHandle* h) {
    auto module = std::make_unique<Requester>(h);
    requester = module.get();
    return module;
  });
  Json::Value params;
  params["linkId"] = "link-1";
  params["value"] = 42;
  for (auto _ : state) requester->send(window, params);
  requester->drain();
  state.SetItemsProcessed(state.iterations());
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  kernel.shutdown();
}

// Window 1: one request at a time (latency bound); larger windows: modules working in parallel.
BENCHMARK(CbtRoundTrip)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
