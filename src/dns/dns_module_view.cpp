// The DNS module's operations on the organisation's view: DNS configuration, gateways, topics,
// host names, gateway address ranges and the allow list.
#include <unordered_set>

#include "dns/dns_module.h"
#include "dns/host_name.h"
#include "runtime/actions/link_manager_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

// The product's own hosts, always resolved through the upstream resolver. Production hosts
// only: a shipped client talks to no staging tenant or host, and it has no crash collector to
// reach (its crash reports go to the controller).
constexpr const char* kProductHosts[] = {
    "orvane.io",            // maker
    "orvane.net",           // product
    "orvane.b2clogin.com",  // identity provider
    "app.orvane.io",        // product
};

}  // namespace

void DnsModule::applyDomains(bool flush) {
  configuration_->setDomains(handler_->collectDomains(), flush);
}

void DnsModule::handleDnsConfiguration(const Json::Value& configuration) {
  if (gatewayMode_) {
    handleOwnDnsDevice(configuration["dnsDevices"]);
  } else {
    handleDnsDevices(configuration["dnsDevices"]);
  }
  handleNewTopics(configuration["v2lanTopics"]);
  const Json::Value& ipv4 = configuration["dnsSubnetV4"];
  const Json::Value& ipv6 = configuration["dnsSubnetV6"];
  if (!ipv4.empty() && !ipv6.empty()) handleDnsSubnets(ipv4, ipv6);
}

void DnsModule::handleDnsDevices(const Json::Value& devices) {
  // A gateway the controller no longer names is removed as a deleted one is: its resolver
  // target and its link go.
  std::unordered_set<std::string> named;
  for (const Json::Value& device : devices) {
    named.insert(device["vexoIp"].asString() + " " + device["deviceUuid"].asString());
  }
  for (const GwInfo& known : data_.knownGateways()) {
    if (named.count(known.ip + " " + known.id) == 0) removeGateway(known);
  }
  data_.clearGateways();
  std::unordered_set<std::string> addresses;
  for (const Json::Value& device : devices) addresses.insert(device["vexoIp"].asString());
  data_.pruneGatewayLinks(
      [&](const std::string& address) { return addresses.count(address) != 0; });
  DeviceTally tally;
  bool any = false;
  for (const Json::Value& device : devices) any = handleDnsDevice(device, tally) || any;
  // Once for the whole configuration: the system resolver is handed the list one time, in
  // place of the one it holds (not put back in between, which would say and do two changes
  // where there may be none); a configuration without names puts it back.
  if (any) {
    applyDomains(true);
  } else {
    configuration_->disable();
  }
  if (tally.noAddress != 0) {
    log(log_level::kWarning, "The DNS configuration names", tally.noAddress,
        "DNS gateways without an IPv4 address, which are left out; the first is",
        tally.firstNoAddress);
  }
  if (tally.badNames != 0) {
    log(log_level::kWarning, "The DNS configuration names", tally.badNames,
        "gateway domains refused: not host names");
  }
  if (tally.overNames != 0) {
    log(log_level::kWarning, "The DNS configuration names", tally.overNames,
        "gateway domains more than the", kMaxGatewayNames, "used; they are dropped");
  }
}

bool DnsModule::handleDnsDevice(const Json::Value& device, DeviceTally& tally) {
  if (gatewayMode_) return false;
  const Json::Value& dnsConfig = device["dnsConfig"];
  const HostInfo g{device["vexoIp"].asString(), device["deviceUuid"].asString(),
                   dnsConfig["tunnel"].asBool(), dnsConfig["useSuffix"].asBool()};
  // The address becomes a link request and a forwarding target: only an IPv4 address will do.
  if (!CoreUtils::isIpv4(g.ip)) {
    if (tally.noAddress++ == 0) {
      tally.firstNoAddress = HostName::printable(g.id) + " (" + HostName::printable(g.ip) + ")";
    }
    return false;
  }
  // This device's own entry names what it answers for others. Its own queries for those names
  // go to the resolver it has, as a gateway device's do: a link to its own address would
  // only carry set-up pushes back to itself and never come up.
  if (!ownIpv4_.empty() && g.ip == ownIpv4_) {
    if (data_.isKnownGateway(g.gwInfo())) removeGateway(g.gwInfo());
    log(log_level::kInfo, "This device is itself the DNS gateway of",
        dnsConfig["dnsHostnames"].size(), "names and patterns: it resolves them itself");
    return false;
  }
  bool isNew = true;
  if (data_.isKnownGateway(g.gwInfo())) {
    handler_->forgetGateway(g.gwInfo());
    data_.removeGateway(g.gwInfo(), true);
    isNew = false;
  }
  for (const Json::Value& value : dnsConfig["dnsHostnames"]) {
    const std::string name = value.isString() ? CoreUtils::toLower(value.asString()) : "";
    if (!HostName::isValid(name)) {
      ++tally.badNames;
    } else if (tally.names >= kMaxGatewayNames) {
      ++tally.overNames;
    } else if (data_.addGatewayName(g, name)) {
      ++tally.names;
    }
  }
  handler_->onGatewayAdded(g.ip, kDnsPort);
  if (isNew) createGatewayLink(g.ip);
  return true;
}

void DnsModule::handleOwnDnsDevice(const Json::Value& devices) {
  std::vector<std::string> served;
  bool listed = false;
  for (const Json::Value& device : devices) {
    if (!device.isObject() || ownIpv4_.empty() || device["vexoIp"].asString() != ownIpv4_) {
      continue;
    }
    listed = true;
    for (const Json::Value& name : device["dnsConfig"]["dnsHostnames"]) {
      if (name.isString() && !name.asString().empty()) {
        served.push_back(CoreUtils::toLower(name.asString()));
      }
    }
  }
  if (served.empty()) {
    log(log_level::kWarning, "handleOwnDnsDevice: the DNS configuration routes no name to",
        listed ? "this gateway" : "this gateway (it is not among the DNS devices)",
        "- its peers' queries are refused");
  } else {
    log(log_level::kInfo, "handleOwnDnsDevice: this gateway answers its peers", served.size(),
        "names and patterns");
  }
  handler_->setServedDomains(std::move(served));
}

void DnsModule::handleDnsSubnets(const Json::Value& ipv4, const Json::Value& ipv6) {
  try {
    handler_->setStaticRanges(ipv4["base"].asString(), ipv4["mask"].asInt(),
                              ipv6["base"].asString(), ipv6["mask"].asInt());
  } catch (const std::invalid_argument& e) {
    // The ranges stay as they were; LinkManager is not told of subnets we do not use.
    log(log_level::kError, "handleDnsSubnets:", skiffen::ReasonText(e));
    sendErrorEvent("handleDnsSubnets", log_level::kWarning, e.what());
    return;
  }
  Json::Value v4 = ipv4;
  v4["ipv4"] = true;
  Json::Value v6 = ipv6;
  v6["ipv4"] = false;
  Json::Value params(Json::objectValue);
  params["routes"].append(v4);
  params["routes"].append(v6);
  sendCBT(ModuleType::LinkManager, link_manager_action::kDnsStaticRoutes, params);
}

void DnsModule::handleNewTopics(const Json::Value& topics) {
  Topics next;
  std::size_t dropped = 0;
  for (const Json::Value& topic : topics) {
    const std::string name = topic.isString() ? topic.asString() : "";
    if (name.empty() || name.size() > kMaxTopicBytes ||
        (next.size() >= kMaxNetworkTopics && next.count(name) == 0)) {
      ++dropped;
      continue;
    }
    if (topics_.count(name) == 0 && next.count(name) == 0) {
      Json::Value params(Json::objectValue);
      params["topic"] = topic;
      sendCBT(ModuleType::Push, push_action::kRegisterTopic, params);
      log(log_level::kDebug, "handleNewTopics - PUSH_REGISTER", name);
    }
    next.insert(name);
  }
  for (const std::string& name : topics_) {
    if (next.count(name) != 0) continue;
    Json::Value params(Json::objectValue);
    params["topic"] = name;
    sendCBT(ModuleType::Push, push_action::kUnregisterTopic, params);
    log(log_level::kDebug, "handleNewTopics - PUSH_UNREGISTER", name);
  }
  topics_ = std::move(next);
  if (dropped != 0) {
    log(log_level::kWarning, "The DNS configuration names", dropped,
        "network topics that are dropped: empty, longer than", kMaxTopicBytes, "bytes or more than",
        kMaxNetworkTopics);
  }
}

void DnsModule::handleHostnameConfiguration(const Json::Value& configuration) {
  std::unordered_map<std::string, DnsData::HostAddresses> hosts;
  const Json::Value& table = configuration["hostnameIpsV4_6"];
  std::size_t refused = 0;
  if (table.isObject()) {
    for (const std::string& name : table.getMemberNames()) {
      const Json::Value& entry = table[name];
      if (!HostName::isValid(name) || !entry.isObject() || hosts.size() >= kMaxGatewayNames) {
        ++refused;
        continue;
      }
      hosts[name] = {entry["v4"].asString(), entry["v6"].asString()};
    }
  }
  if (refused != 0) {
    log(log_level::kWarning, "The controller's host name table has", refused,
        "entries that are dropped: not host names with addresses, or more than", kMaxGatewayNames);
  }
  data_.setServerHostnames(hosts);
  if (data_.hasServerHostnames()) handler_->start();
}

void DnsModule::handleGatewayIps(const Json::Value& ranges) {
  std::vector<StaticRoute> routes;
  for (const Json::Value& range : ranges) {
    for (const Cidr& block :
         CoreUtils::IpRange2Cidr(range["from"].asString(), range["to"].asString())) {
      routes.push_back(block);
    }
  }
  data_.setStaticRoutes(std::move(routes));
}

void DnsModule::removeGateway(const GwInfo& gateway) {
  handler_->forgetGateway(gateway);
  data_.removeGateway(gateway, false);
  applyDomains(true);
  handler_->onGatewayRemoved(gateway.ip, kDnsPort);
  for (const std::string& link : data_.linksToGateway(gateway.ip)) {
    Json::Value params(Json::objectValue);
    params["LinkId"] = link;
    sendCBT(ModuleType::LinkManager, link_manager_action::kDeleteLink, params);
  }
}

void DnsModule::addServerHostnames() {
  // A setting left empty (no NTP server, no DNS-over-HTTPS server) names no host.
  auto allow = [this](const std::string& text) {
    if (!text.empty()) handler_->addAllowedHost(text);
  };
  for (const char* host : kProductHosts) allow(host);
  const Configuration& configuration = Configuration::getInstance();
  const auto text = [&configuration](const char* section, const char* key) {
    return configuration.text(section, key, "");
  };
  // A list's members that are texts; anything else in it names no host.
  const auto each = [&configuration, &allow](const char* section, const char* key) {
    const Json::Value list = configuration.value(section, key);
    if (!list.isArray()) return;
    for (const Json::Value& item : list) {
      if (item.isString()) allow(item.asString());
    }
  };
  allow(text(config::kServerConnection, config::kServerEventAddress));
  allow(text(config::kServerConnection, config::kServerAddress));
  each(config::kLinkManager, config::kStun);
  each(config::kDns, config::kOrvaneDnsAllowlist);
  allow(text(config::kLinkManager, config::kNtp));
  allow(text(config::kServerConnection, config::kHttpsDnsServer));
  allow(text(config::kVersionUpdater, config::kVersionInfoUrl));
}

void DnsModule::clearCaches() {
  data_.clearServerHostnames();
  data_.clearGatewayLinks();
  data_.clearStaticRoutes();
  handler_->clear();
}

}  // namespace core
