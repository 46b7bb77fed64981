/*
 * Keeps one set of address texts for each source and looks an address up in all three. Texts are
 * made canonical before they are stored or compared, so two spellings of one IPv6 address are one
 * entry. Device lists and gateway pushes go through replace(), which swaps a whole set, while
 * discovery answers are added one address at a time.
 */
#include "linkmanager/organisation_devices.h"

#include <algorithm>
#include <vector>

#include "runtime/address_utils.h"

namespace core {

std::string OrganisationDevices::canonical(const std::string& text) {
  // Dotted IPv4 is read only in its one form; IPv6 is written back in the short one.
  if (AddressUtils::isIpv4(text)) return text;
  return AddressUtils::isIpv6(text) ? AddressUtils::escapeIpv6(text) : std::string();
}

bool OrganisationDevices::replace(std::set<std::string>& into, std::size_t others,
                                  const std::vector<std::string>& texts) {
  std::set<std::string> taken;
  cut_ = 0;
  for (const std::string& text : texts) {
    std::string address = canonical(text);
    if (address.empty() || taken.count(address) != 0) continue;
    // Invalid and repeated texts are dropped before this and are not counted as cut. If the other
    // sources hold kMost - 2, a list of five different addresses keeps its first two and cut_
    // becomes 3.
    if (taken.size() + others >= kMost) {
      ++cut_;
      continue;
    }
    taken.insert(std::move(address));
  }
  if (taken == into) return false;
  into.swap(taken);
  return true;
}

bool OrganisationDevices::readDeviceList(const Json::Value& answer) {
  if (!answer.isObject()) return false;
  const Json::Value& list =
      answer["targetDevices"].isArray() ? answer["targetDevices"] : answer["devices"];
  if (!list.isArray()) return false;
  std::vector<std::string> texts;
  for (const Json::Value& device : list) {
    if (!device.isObject()) continue;
    for (const char* key : {"vexoIpV4", "vexoIpV6"}) {
      if (device[key].isString()) texts.push_back(device[key].asString());
    }
  }
  // The set being replaced is not counted among the others, since its places become free.
  return replace(listed_, gateways_.size() + discovered_.size(), texts);
}

bool OrganisationDevices::readGateways(const Json::Value& gateways) {
  if (!gateways.isArray()) return false;
  std::vector<std::string> texts;
  for (const Json::Value& gateway : gateways) {
    if (gateway.isObject() && gateway["vexoIp"].isString()) {
      texts.push_back(gateway["vexoIp"].asString());
    }
  }
  return replace(gateways_, listed_.size() + discovered_.size(), texts);
}

bool OrganisationDevices::readDiscovery(const Json::Value& answer) {
  if (!answer.isObject() || !answer["vexoIp"].isObject()) return false;
  bool changed = false;
  for (const char* family : {"v4", "v6"}) {
    const Json::Value& text = answer["vexoIp"][family];
    const std::string address = text.isString() ? canonical(text.asString()) : std::string();
    if (address.empty() || listed_.count(address) != 0 || gateways_.count(address) != 0) continue;
    if (discovered_.count(address) != 0) {
      // Named again: it goes last.
      discoveredOrder_.erase(std::find(discoveredOrder_.begin(), discoveredOrder_.end(), address));
      discoveredOrder_.push_back(address);
      // The order changed but the addresses did not, so this does not count as a change.
      continue;
    }
    if (discovered_.size() >= kMostDiscovered) {
      // Dropping the oldest makes room for the new one, so the total does not grow and kMost needs
      // no check here. The set and the order queue must always change together.
      discovered_.erase(discoveredOrder_.front());
      discoveredOrder_.pop_front();
    } else if (size() >= kMost) {
      continue;
    }
    discovered_.insert(address);
    discoveredOrder_.push_back(address);
    changed = true;
  }
  return changed;
}

bool OrganisationDevices::contains(const std::string& address) const {
  const std::string key = canonical(address);
  return !key.empty() &&
         (listed_.count(key) != 0 || gateways_.count(key) != 0 || discovered_.count(key) != 0);
}

Json::Value OrganisationDevices::addresses() const {
  // An address discovered first and listed later is in two sets. Merging them names it once, so
  // the result can be shorter than size().
  std::set<std::string> all(listed_);
  all.insert(gateways_.begin(), gateways_.end());
  all.insert(discovered_.begin(), discovered_.end());
  Json::Value out(Json::arrayValue);
  for (const std::string& address : all) out.append(address);
  return out;
}

void OrganisationDevices::clear() {
  listed_.clear();
  gateways_.clear();
  discovered_.clear();
  discoveredOrder_.clear();
  cut_ = 0;
}

}  // namespace core
