#include "linkmanager/recent_connections.h"

#include <stdexcept>

namespace core {

std::size_t LruKeyHash::operator()(const LruKey& key) const {
  std::size_t h = std::hash<std::string>()(key.remoteIpv6);
  h = h * 31 + std::hash<std::string>()(key.remoteIpv4);
  h = h * 31 + std::hash<std::int32_t>()(key.remotePort);
  return h * 31 + std::hash<std::int32_t>()(key.transportId);
}

LruKey LruConnections::keyOf(const Json::Value& value) {
  const Json::Value& port = value["LinkRemotePort"];
  const Json::Value& transport = value["LinkTransportId"];
  if (!port.isNumeric() || !transport.isNumeric()) {
    throw std::invalid_argument("recent connection without a numeric port or transport: " +
                                value.toStyledString());
  }
  return LruKey{value["LinkRemoteIpv6"].asString(), value["LinkRemoteIpv4"].asString(),
                port.asInt(), transport.asInt()};
}

Json::Value LruConnections::valueOf(const LruKey& key) {
  Json::Value value(Json::objectValue);
  value["LinkRemoteIpv6"] = key.remoteIpv6;
  value["LinkRemoteIpv4"] = key.remoteIpv4;
  value["LinkRemotePort"] = key.remotePort;
  value["LinkTransportId"] = key.transportId;
  return value;
}

Json::Value LruConnections::toJson() const {
  Json::Value array(Json::arrayValue);
  for (const auto& entry : entries()) array.append(entry.second);
  return array;
}

}  // namespace core
