/*
 * Turns a JSON request into new values for the process-wide settings, and puts them back to their
 * defaults. Both entry points walk one table, forEach, which hands each setting to a callable with
 * its own value type. For an update, store looks up the setting's key, convert checks the JSON
 * value against that type, and only a converted value reaches the atomic. Refused keys gather in a
 * list during the walk and become one exception after it, so an early bad value does not stop
 * later ones.
 */
#include "engine/tunables.h"

#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/engine_log.h"
#include "runtime/sys_exception.h"

namespace skiffen {

namespace {

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes jsoncpp write arrays and objects without line breaks, so a refused
  // value stays on one log line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Converts `member` to T without narrowing; on refusal returns false and names the reason.
template <typename T>
bool convert(const Json::Value& member, T& out, const char*& reason) {
  if (!member.isNumeric()) {  // text, booleans, arrays and objects
    reason = "not a number";
    return false;
  }
  if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(member.asDouble());
    return true;
  } else {
    // jsoncpp judges by value, not by notation: 20.0 counts as whole and is taken as 20, while
    // 20.5 is refused.
    if (!member.isIntegral()) {
      reason = "not a whole number";
      return false;
    }
    constexpr auto kMax = std::numeric_limits<T>::max();
    constexpr auto kMin = std::numeric_limits<T>::min();
    if (member.isInt64()) {
      const int64_t v = member.asInt64();
      // The sign is tested before the cast for unsigned types: -1 cast to uint64_t would be the
      // largest value and pass a uint64_t setting's upper bound. For a uint8_t, 300 fails against
      // 255 and falls through to the refusal below.
      const bool fits = std::is_signed_v<T>
                            ? (v >= static_cast<int64_t>(kMin) && v <= static_cast<int64_t>(kMax))
                            : (v >= 0 && static_cast<uint64_t>(v) <= kMax);
      if (fits) {
        out = static_cast<T>(v);
        return true;
      }
    } else if (member.isUInt64() && member.asUInt64() <= static_cast<uint64_t>(kMax)) {
      // Only values above the int64_t maximum get this far, so just a uint64_t setting such as
      // LinkMaxConnectingTime can accept one.
      out = static_cast<T>(member.asUInt64());
      return true;
    }
    reason = "out of range";
    return false;
  }
}

template <typename T>
void store(const Json::Value& request, Tunable<T>& tunable, std::vector<std::string>& refused) {
  // The const lookup yields a null value for an absent key and adds nothing to the request, so
  // absent and null members leave by the same return.
  const Json::Value& member = request[tunable.Key()];
  if (member.isNull()) return;
  T value{};
  const char* reason = "";
  if (convert(member, value, reason)) {
    tunable.Set(value);
    return;
  }
  SKIFFEN_LOG(spdlog::level::warn, "skiffen::store", "Tunable {} refused {}: {}; it keeps {}",
              tunable.Key(), compact(member), reason, tunable.Get());
  refused.emplace_back(tunable.Key());
}

// Calls f on every tunable, in table order.
template <typename F>
void forEach(F&& f) {
  using T = Tunables;
  // A setting missing from this table would be neither updated nor reset, so a new one needs a
  // line here too. The order also fixes that of the names in the exception.
  f(T::LinkConcurrentAIO);
  f(T::TestNumMessagesThroughput);
  f(T::TestNumMessagesLatency);
  f(T::TestMessageSizeThroughput);
  f(T::TestMessageSizeLatency);
  f(T::TestIntervalMilli);
  f(T::TestWaitTime);
  f(T::TestMaxWeight);
  f(T::TestThroughputWeight);
  f(T::TestLatencyWeight);
  f(T::TestP2PTieBreak);
  f(T::TurnTestExpirationMilli);
  f(T::TurnTestConnectionExpirationMilli);
  f(T::SocketBufferSize);
  f(T::PmtuTimeoutMilli);
  f(T::PmtuIntervalMilli);
  f(T::PmtuHeader);
  f(T::PmtuSafeMtu);
  f(T::PmtuRetries);
  f(T::kPmtuConsecutiveRuns);
  f(T::AllTestsFailedCount);
  f(T::KeepAliveRTT);
  f(T::KeepAliveConsecutive);
  f(T::KeepAliveTimeout);
  f(T::MinIcePort);
  f(T::MaxIcePort);
  f(T::CleanupInterval);
  f(T::CacheTimeout);
  f(T::MaxFlowsPerLink);
  f(T::MaxFlows);
  f(T::UnansweredUdpFlowTimeout);
  f(T::ClosingTcpFlowTimeout);
  f(T::HalfOpenTcpFlowTimeout);
  f(T::MaxFragmentedDatagrams);
  f(T::FragmentTimeout);
  f(T::LinkTestPort);
  f(T::LinkTestNumMessagesThroughput);
  f(T::LinkTestNumMessagesLatency);
  f(T::LinkTestMessageSizeThroughput);
  f(T::LinkTestMessageSizeLatency);
  f(T::LinkTestWaitTime);
  f(T::LinkTestNumMessagesIgnore);
  f(T::MaxInterfaceValidations);
  f(T::MaxQueuedIPPackets);
  f(T::LinkMaxConnectingTime);
  f(T::TurnRefreshMarginMilli);
  f(T::InlineSendMaxBytes);
  f(T::InlineDecryptMaxBytes);
  f(T::InlineWriteMaxBytes);
  f(T::ReadAfterWrite);
  f(T::TunOffload);
  f(T::TunMergeUdp);
  f(T::InlineIdleMicros);
  f(T::InlineBusyMicros);
  f(T::InlineBurstPackets);
  f(T::MaxQueuedAdapterFrames);
  f(T::AdapterQueueWaitMicros);
  f(T::AdapterWriteWaitMicros);
  f(T::TracePings);
  f(T::DirectReceive);
  f(T::DirectReceiveGro);
  f(T::LinkReadsDevice);
  f(T::LoopReadsDevice);
  f(T::LoopReadsPair);
  f(T::DtlsOwnRecords);
  f(T::LinkReadsDeviceMaxMbps);
  f(T::ConsentPingMilli);
  f(T::ConsentProofMilli);
  f(T::ConsentBusyProofMilli);
  f(T::ConsentRefusedProofMilli);
  f(T::DeviceRetryMinMilli);
  f(T::DeviceRetryMaxMilli);
  f(T::DecryptIdleMilli);
  f(T::DirectReceiveIdleMilli);
  f(T::DirectReceiveBusyDatagrams);
  f(T::NiceLoopThreads);
  f(T::ConsentIdlePingMilli);
  f(T::ConsentIdleAfterMilli);
  f(T::TunnelSendThreads);
  f(T::ParkedDecryptRecords);
  f(T::MallocArenaMax);
  f(T::MallocMmapThreshold);
  f(T::MallocTrimThreshold);
  f(T::MallocTrimMilli);
  f(T::FrameIdleReleaseMilli);
  f(T::NiceLinksPerLoop);
  f(T::NiceConsentChecks);
  f(T::RouteRequestIntervalMilli);
  f(T::RouteRequestsPerSecond);
  f(T::RouteRequestBurst);
}

}  // namespace

void Tunables::Update(const Json::Value& request) {
  // Checked before the walk, because jsoncpp's lookup by key accepts only an object or null. A
  // null request passes and changes nothing.
  if (!request.isObject() && !request.isNull()) {
    throw SKIFFEN_EXCEPTION_NOERR("UpdateMetadata: the request is not an object");
  }
  std::vector<std::string> refused;
  forEach([&](auto& tunable) { store(request, tunable, refused); });
  if (!refused.empty()) {
    std::string names;
    // The separator goes before each name but the first: PmtuHeader and MaxFlows give "PmtuHeader,
    // MaxFlows".
    for (const auto& name : refused) names += (names.empty() ? "" : ", ") + name;
    throw SKIFFEN_EXCEPTION_NOERR("UpdateMetadata refused the values of: " + names);
  }
}

void Tunables::ResetDefaults() {
  forEach([](auto& tunable) { tunable.Reset(); });
}

}  // namespace skiffen
