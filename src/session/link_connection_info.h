// core::LinkConnectionInfo: what the session knows about one peer link that came up — the
// details reported to the controller at its start and end, and its traffic counters.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace core {

class LinkConnectionInfo {
 public:
  LinkConnectionInfo() = default;
  // Reads the JSON written by toJson; missing members read as empty, false or 0, and the
  // reporting bases start at 0.
  explicit LinkConnectionInfo(const Json::Value& json);

  // The record for the controller; counters are written as the traffic since the last
  // reporting point (total minus base).
  Json::Value toJson() const;

  // An unsigned 64-bit value from a JSON number or a decimal text; false when it is neither.
  static bool readUnsigned(const Json::Value& value, std::uint64_t& out);
  // readUnsigned with 0 for anything unreadable.
  static std::uint64_t unsignedOrZero(const Json::Value& value);

  std::string linkId;
  std::string remoteUuid;
  std::string v2lanId;
  bool established = false;
  bool initiator = false;
  bool p2p = false;
  std::string stunServer;
  std::string turnServer;
  std::uint64_t createTime = 0;
  std::uint64_t establishedTime = 0;
  std::uint64_t disconnectedTime = 0;
  std::string reason;
  bool sameUserBypass = false;
  bool isTcp = false;
  std::string createReason;
  std::uint64_t sendBytes = 0;
  std::uint64_t sendBytesBase = 0;
  std::uint64_t sendPackets = 0;
  std::uint64_t sendPacketsBase = 0;
  std::uint64_t recvBytes = 0;
  std::uint64_t recvBytesBase = 0;
};

}  // namespace core
