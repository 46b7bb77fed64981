// skiffen::TunnelDeviceKeeper: makes a tunnel's device again when it is lost (deleted from
// outside the program), on a thread of its own, after a short wait and then again with a
// growing wait until it succeeds or the tunnel stops; it tells when the tunnel goes down and
// when it is back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/log_throttle.h"

namespace skiffen {

class TunnelDeviceKeeper {
 public:
  struct Hooks {
    // Makes the device again with its addresses and routes; throws when it cannot.
    std::function<void()> remake;
    // The tunnel went down (true) or is back (false); called on the keeper's thread.
    std::function<void(bool down)> report;
  };

  // `name` names the device in the log lines.
  TunnelDeviceKeeper(std::string name, Hooks hooks);
  ~TunnelDeviceKeeper();
  TunnelDeviceKeeper(const TunnelDeviceKeeper&) = delete;
  TunnelDeviceKeeper& operator=(const TunnelDeviceKeeper&) = delete;

  void Start();
  // Ends the thread, also in the middle of its waits; idempotent.
  void Stop();
  // The device is gone: any thread (the adapter's receive thread); never waits.
  void DeviceLost();
  // From the loss until the device is made again.
  bool Down() const { return down_.load(); }
  // Times the device was made again.
  std::uint64_t Recoveries() const { return recoveries_.load(); }

 private:
  void Run();
  // Remakes the device until it succeeds (true) or the keeper stops (false).
  bool Recover();
  // Waits before the attempt; false when the keeper stops meanwhile.
  bool Wait(std::chrono::milliseconds wait);
  // The wait before attempt `attempt` (from 1): DeviceRetryMinMilli for the first two, then
  // doubling up to DeviceRetryMaxMilli.
  static std::chrono::milliseconds RetryWait(std::uint64_t attempt);

  const std::string name_;
  const Hooks hooks_;
  std::mutex mutex_;  // guards lost_, stopping_
  std::condition_variable wake_;
  bool lost_ = false;
  bool stopping_ = false;
  std::atomic<bool> down_{false};
  std::atomic<std::uint64_t> recoveries_{0};
  core::LogThrottle attemptLog_{std::chrono::minutes(1)};  // failed attempts to remake it
  std::thread thread_;
};

}  // namespace skiffen
