// core::OrganisationDevices: the overlay addresses of the organisation's devices as the
// controller names them: its device list (replaced by each answer) and the gateways of its
// gateway-address pushes (replaced by each push). The engine's route requests for these
// addresses go ahead of requests for addresses nobody named, so that a program sending to
// thousands of unknown addresses cannot hold back a device that is really there. Only texts
// that are IPv4 or IPv6 addresses are taken, in canonical form, and at most kMost in all.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace core {

class OrganisationDevices {
 public:
  // Addresses held at most (both sources together); a longer list is cut.
  static constexpr std::size_t kMost = 16384;

  // The answer of the device-list request: an object whose "targetDevices" (or "devices")
  // array holds device objects with "vexoIpV4" and "vexoIpV6". An answer of another shape
  // changes nothing. True when the addresses held changed.
  bool readDeviceList(const Json::Value& answer);
  // The "gateways" of a gateway-address push: objects with "vexoIp". True when the
  // addresses held changed.
  bool readGateways(const Json::Value& gateways);
  // Whether the controller named `address` (any text form of the address).
  bool contains(const std::string& address) const;
  // Every address held, as texts, in ascending order.
  Json::Value addresses() const;
  std::size_t size() const { return listed_.size() + gateways_.size(); }
  // Addresses of the last list beyond the bound (passed over).
  std::size_t cut() const { return cut_; }
  void clear();

  // The canonical text of an IPv4 or IPv6 address; empty for any other text.
  static std::string canonical(const std::string& text);

 private:
  // Replaces `into` with the canonical addresses of `texts` while the bound allows; true when
  // it changed.
  bool replace(std::set<std::string>& into, const std::set<std::string>& other,
               const std::vector<std::string>& texts);

  std::set<std::string> listed_;
  std::set<std::string> gateways_;
  std::size_t cut_ = 0;
};

}  // namespace core
