#include "linkmanager/request_pacer.h"

#include <algorithm>
#include <iterator>

namespace core {

RequestPacer::RequestPacer(Limits perParty, Limits all, Clock now)
    : perParty_(perParty), all_(all), now_(now) {
  allBucket_ = Bucket{all_.burst, now_()};
}

void RequestPacer::refill(Bucket& bucket, const Limits& limits,
                          std::chrono::steady_clock::time_point now) const {
  if (now <= bucket.at) return;
  const double gained = limits.interval.count() <= 0
                            ? limits.burst
                            : std::chrono::duration<double, std::milli>(now - bucket.at).count() /
                                  static_cast<double>(limits.interval.count());
  bucket.tokens = std::min(limits.burst, bucket.tokens + gained);
  bucket.at = now;
}

bool RequestPacer::take(const std::string& party) {
  const auto now = now_();
  refill(allBucket_, all_, now);
  auto found = parties_.find(party);
  if (found == parties_.end()) {
    if (parties_.size() >= kMaxParties) {
      // Parties whose allowance is whole again are as good as new: they go first.
      for (auto it = parties_.begin(); it != parties_.end();) {
        refill(it->second, perParty_, now);
        it = it->second.tokens >= perParty_.burst ? parties_.erase(it) : std::next(it);
      }
    }
    // Still full: the newcomer waits until some party's allowance is whole again.
    if (parties_.size() >= kMaxParties) return false;
    found = parties_.emplace(party, Bucket{perParty_.burst, now}).first;
  }
  Bucket& own = found->second;
  refill(own, perParty_, now);
  if (own.tokens < 1.0 || allBucket_.tokens < 1.0) return false;
  own.tokens -= 1.0;
  allBucket_.tokens -= 1.0;
  return true;
}

}  // namespace core
