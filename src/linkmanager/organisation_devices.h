// core::OrganisationDevices: the overlay addresses of the organisation's devices as the
// controller names them: its device list (replaced by each answer), the gateways of its
// gateway-address pushes (replaced by each push) and the devices its discovery answers named
// (the latest kMostDiscovered kept). The engine's route requests for these
// addresses go ahead of requests for addresses nobody named, so that a program sending to
// thousands of unknown addresses cannot hold back a device that is really there. Only texts
// that are IPv4 or IPv6 addresses are taken, in canonical form, and at most kMost in all.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "controller/controller_answer.h"

namespace core {

class OrganisationDevices {
 public:
  // Addresses held at most (all sources together); a longer list is cut.
  static constexpr std::size_t kMost = kMaxOrganisationDevices;
  // Devices of discovery answers held at most; the one named last longest ago goes first.
  static constexpr std::size_t kMostDiscovered = 1024;

  // The answer of the device-list request: an object whose "targetDevices" (or "devices")
  // array holds device objects with "vexoIpV4" and "vexoIpV6". An answer of another shape
  // changes nothing. True when the addresses held changed.
  bool readDeviceList(const Json::Value& answer);
  // The "gateways" of a gateway-address push: objects with "vexoIp". True when the
  // addresses held changed.
  bool readGateways(const Json::Value& gateways);
  // The overlay addresses ("vexoIp" "v4" and "v6") of the device a discovery answer names: a
  // device of the organisation, whichever address was asked for (never the address asked for
  // itself, which may lie in a range a gateway serves). True when the addresses held changed.
  bool readDiscovery(const Json::Value& answer);
  // Whether the controller named `address` (any text form of the address).
  bool contains(const std::string& address) const;
  // Every address held, as texts, in ascending order.
  Json::Value addresses() const;
  std::size_t size() const { return listed_.size() + gateways_.size() + discovered_.size(); }
  // Addresses of the last list beyond the bound (passed over).
  std::size_t cut() const { return cut_; }
  void clear();

  // The canonical text of an IPv4 or IPv6 address; empty for any other text.
  static std::string canonical(const std::string& text);

 private:
  // Replaces `into` with the canonical addresses of `texts` while the bound allows, `others`
  // being held by the other sources; true when it changed.
  bool replace(std::set<std::string>& into, std::size_t others,
               const std::vector<std::string>& texts);

  std::set<std::string> listed_;
  std::set<std::string> gateways_;
  std::set<std::string> discovered_;
  std::deque<std::string> discoveredOrder_;  // discovered_, named longest ago first
  std::size_t cut_ = 0;
};

}  // namespace core
