#include "engine/tunnel_device_keeper.h"

#include <algorithm>
#include <exception>

#include "engine/engine_log.h"
#include "engine/tunables.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace skiffen {

std::chrono::milliseconds TunnelDeviceKeeper::RetryWait(std::uint64_t attempt) {
  const std::uint64_t least = std::max<std::uint32_t>(Tunables::DeviceRetryMinMilli.Get(), 1);
  const std::uint64_t most = std::max<std::uint64_t>(Tunables::DeviceRetryMaxMilli.Get(), least);
  // The first attempt waits the least; each later one twice as long as the one before.
  const std::uint64_t doublings = std::min<std::uint64_t>(attempt <= 2 ? 0 : attempt - 2, 20);
  return std::chrono::milliseconds(std::min(most, least << doublings));
}

bool TunnelDeviceKeeper::Wait(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return false;
  // A loss reported meanwhile is the one being mended: the next attempt makes the device.
  lost_ = false;
  return true;
}

TunnelDeviceKeeper::TunnelDeviceKeeper(std::string name, Hooks hooks)
    : name_(std::move(name)), hooks_(std::move(hooks)) {}

TunnelDeviceKeeper::~TunnelDeviceKeeper() { Stop(); }

void TunnelDeviceKeeper::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread(&TunnelDeviceKeeper::Run, this);
}

void TunnelDeviceKeeper::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TunnelDeviceKeeper::DeviceLost() {
  down_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_ = true;
  }
  wake_.notify_all();
}

void TunnelDeviceKeeper::Run() {
  core::nameThisThread("tun-keeper");
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return lost_ || stopping_; });
    if (stopping_) return;
    lost_ = false;
    lock.unlock();
    const bool back = Recover();
    lock.lock();
    if (!back) return;
  }
}

bool TunnelDeviceKeeper::Recover() {
  const auto lostAt = std::chrono::steady_clock::now();
  // The one line of this event (the engine interface only reports the state): someone or
  // something outside the service deleted the device, and the service makes it again.
  SKIFFEN_LOG(spdlog::level::warn, "skiffen::TunnelDeviceKeeper::Recover",
              "Tunnel device {} is gone (deleted outside the service): the tunnel is down until "
              "the service makes it again with its addresses and routes",
              name_);
  if (hooks_.report) hooks_.report(true);
  // The first attempt too waits a moment: whoever deleted the device (a network manager, an
  // administrator's script) is done with its name by then.
  for (std::uint64_t attempt = 1;; ++attempt) {
    if (!Wait(RetryWait(attempt))) return false;
    try {
      hooks_.remake();
      break;
    } catch (const std::exception& e) {
      // A device that stays impossible to make cannot fill the log.
      if (attemptLog_.pass("remake")) {
        SKIFFEN_LOG(spdlog::level::warn, "skiffen::TunnelDeviceKeeper::Recover",
                    "Tunnel device {} could not be made again ({} attempts): {}; next attempt "
                    "in {} ms",
                    name_, attempt, ReasonText(e), RetryWait(attempt + 1).count());
      }
    }
  }
  {
    // Lost again while it was being made: the next round sees it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lost_) down_ = false;
  }
  ++recoveries_;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - lostAt);
  SKIFFEN_LOG(spdlog::level::info, "skiffen::TunnelDeviceKeeper::Recover",
              "Tunnel device {} is back after {} ms: the tunnel is up again", name_, took.count());
  if (!Down() && hooks_.report) hooks_.report(false);
  return true;
}

}  // namespace skiffen
