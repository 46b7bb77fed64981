// core::EngineControlRequests: writes the engine control request (the "ORVANE" envelope) for each
// action of the engine interface module from the action's CBT parameters.
#pragma once

#include <json/json.h>

#include <cstdint>

namespace core {

// Actions of the engine interface module (module 4, "Tap").
namespace tap_action {
inline constexpr std::int32_t kCreateTunnel = 102;
inline constexpr std::int32_t kRemoveTunnel = 104;
inline constexpr std::int32_t kNotification = 105;  // publication of the engine's notifications
inline constexpr std::int32_t kCreateLink = 106;
inline constexpr std::int32_t kRemoveLink = 107;
inline constexpr std::int32_t kQueryLinkStats = 108;
inline constexpr std::int32_t kBlockLink = 109;
inline constexpr std::int32_t kUpdateRules = 110;
inline constexpr std::int32_t kSendData = 111;
inline constexpr std::int32_t kUpdateStaticRoute = 113;
inline constexpr std::int32_t kUpdateMetadata = 114;
inline constexpr std::int32_t kTurnTest = 115;
inline constexpr std::int32_t kUpdateLinkRoutes = 116;
inline constexpr std::int32_t kUpdateGwInterface = 117;
inline constexpr std::int32_t kSetDnsMapping = 118;
inline constexpr std::int32_t kNatTest = 119;
inline constexpr std::int32_t kGetDnsMapping = 120;
inline constexpr std::int32_t kCancelTurnTest = 121;
inline constexpr std::int32_t kSetDnsAddress = 122;
inline constexpr std::int32_t kStatus = 123;
inline constexpr std::int32_t kClearDnsMapping = 124;
inline constexpr std::int32_t kInjectIcmpResponse = 125;
inline constexpr std::int32_t kActionStats = 126;
// Publication of the engine's TunnelState notifications alone (the tunnel device lost or made
// again), for modules that follow the device without every other notification.
inline constexpr std::int32_t kTunnelState = 127;
}  // namespace tap_action

class EngineControlRequests {
 public:
  EngineControlRequests() = delete;

  // The engine command an action produces, or nullptr for an action that sends none.
  static const char* commandName(std::int32_t action);

  // The control envelope {"ORVANE": {...}} of `action` for a CBT with this tag and these
  // parameters. Throws std::invalid_argument for an action without a command, and the JSON
  // library's error (or the link reader's) for parameters of the wrong type where a value is
  // converted.
  static Json::Value build(std::int32_t action, std::uint64_t tag, const Json::Value& params);
};

}  // namespace core
