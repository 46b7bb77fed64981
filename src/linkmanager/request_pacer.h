// core::RequestPacer: paces the work that other parties can make this device do (requests to
// the controller on a peer's behalf): each party may take a few at once and then one every
// interval, and all parties together likewise, so that neither one party nor many invented
// ones make the work grow with the rate of their messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace core {

class RequestPacer {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();
  struct Limits {
    double burst;                        // taken at once before the pace applies
    std::chrono::milliseconds interval;  // one more each interval
  };
  // perParty: each party's own; all: all parties together. now: the clock (tests give their own).
  RequestPacer(Limits perParty, Limits all, Clock now = &std::chrono::steady_clock::now);

  // Whether `party` may have one more now (it is counted when it may).
  bool take(const std::string& party);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  // Parties kept at most; those whose allowance is whole again are let go first.
  static constexpr std::size_t kMaxParties = 1024;

  void refill(Bucket& bucket, const Limits& limits,
              std::chrono::steady_clock::time_point now) const;

  Limits perParty_;
  Limits all_;
  Clock now_;
  Bucket allBucket_;
  std::unordered_map<std::string, Bucket> parties_;
};

}  // namespace core
