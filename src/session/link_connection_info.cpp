/*
 * Converts link records to and from JSON, leniently on reading: a member of the wrong type takes
 * its default instead of throwing. Counters are written as differences from their bases, and the
 * bases themselves are not written, so a record read back holds the reported traffic as its
 * totals.
 */
#include "session/link_connection_info.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace core {

namespace {

// The type check matters because asString would also turn numbers and booleans into text.
std::string text(const Json::Value& value) { return value.isString() ? value.asString() : ""; }

bool flag(const Json::Value& value) { return value.isBool() && value.asBool(); }

// Counter since the reporting point; a base above the total (never expected) gives 0.
Json::UInt64 since(std::uint64_t total, std::uint64_t base) {
  return total >= base ? total - base : 0;
}

}  // namespace

// Writes out only on success, so a caller's earlier value survives a false result.
bool LinkConnectionInfo::readUnsigned(const Json::Value& value, std::uint64_t& out) {
  if (value.isUInt64()) {
    out = value.asUInt64();
    return true;
  }
  if (!value.isString()) return false;
  const std::string digits = value.asString();
  // The largest 64-bit value, 18446744073709551615, has 20 digits; a greater 20-digit number
  // passes here and is caught by the ERANGE test.
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits) {
    // strtoull alone would accept leading blanks and signs, and would wrap "-1" to the largest
    // value.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // strtoull does not clear errno on success, so an old ERANGE would reject a good number.
  errno = 0;
  const unsigned long long parsed = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = parsed;
  return true;
}

std::uint64_t LinkConnectionInfo::unsignedOrZero(const Json::Value& value) {
  std::uint64_t out = 0;
  return readUnsigned(value, out) ? out : 0;
}

LinkConnectionInfo::LinkConnectionInfo(const Json::Value& json) {
  if (!json.isObject()) return;
  linkId = text(json["linkId"]);
  remoteUuid = text(json["remoteUuid"]);
  v2lanId = text(json["v2lanId"]);
  established = flag(json["established"]);
  initiator = flag(json["initiator"]);
  p2p = flag(json["p2p"]);
  stunServer = text(json["stunServer"]);
  turnServer = text(json["turnServer"]);
  createTime = unsignedOrZero(json["createTime"]);
  establishedTime = unsignedOrZero(json["establishedTime"]);
  disconnectedTime = unsignedOrZero(json["disconnectedTime"]);
  reason = text(json["reason"]);
  sameUserBypass = flag(json["sameUserBypass"]);
  isTcp = flag(json["isTcp"]);
  createReason = text(json["createReason"]);
  sendBytes = unsignedOrZero(json["sendBytes"]);
  sendPackets = unsignedOrZero(json["sendPackets"]);
  recvBytes = unsignedOrZero(json["recvBytes"]);
}

Json::Value LinkConnectionInfo::toJson() const {
  Json::Value json(Json::objectValue);
  json["linkId"] = linkId;
  json["remoteUuid"] = remoteUuid;
  json["v2lanId"] = v2lanId;
  json["established"] = established;
  json["initiator"] = initiator;
  json["p2p"] = p2p;
  json["stunServer"] = stunServer;
  json["turnServer"] = turnServer;
  json["createTime"] = Json::UInt64(createTime);
  json["establishedTime"] = Json::UInt64(establishedTime);
  if (disconnectedTime != 0) json["disconnectedTime"] = Json::UInt64(disconnectedTime);
  if (!reason.empty()) json["reason"] = reason;
  json["sameUserBypass"] = sameUserBypass;
  json["isTcp"] = isTcp;
  json["createReason"] = createReason;
  // For example, a total of 1500 with a base of 1000 is written as 500.
  json["sendBytes"] = since(sendBytes, sendBytesBase);
  json["sendPackets"] = since(sendPackets, sendPacketsBase);
  json["recvBytes"] = since(recvBytes, recvBytesBase);
  return json;
}

}  // namespace core
