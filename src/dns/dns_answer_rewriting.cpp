// Answer handling of core::DnsQueryHandler: matching an answer to the query it answers,
// relaying it to the client, rewriting addresses behind tunnel gateways into static overlay
// addresses, learning CNAME, MX and SRV targets as gateway names, and the learnt mappings.
#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>

#include "dns/dns_query_handler.h"
#include "dns/host_name.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

std::string bindingKey(const std::string& gatewayIp, const std::string& real) {
  return gatewayIp + "|" + real;
}

void patchId(std::vector<uint8_t>& packet, uint32_t id) {
  packet[0] = static_cast<uint8_t>(id >> 8);
  packet[1] = static_cast<uint8_t>(id);
}

}  // namespace

void DnsQueryHandler::handleAnswer(uint16_t id, dns::Message& message, const uint8_t* packet,
                                   size_t length, const QueryOrigin& sender) {
  if (message.qr == 0 || message.questions.empty() || message.id != id) {
    // A wrong id is a forgery or a stray packet; the query keeps waiting.
    spdlog::debug("packet from {}:{} is no answer to query {}: dropped", sender.address,
                  sender.port, id);
    return;
  }
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  const dns::QuestionSection& asked = message.questions[0];
  const PendingQuery& waiting = found->second;
  const bool fromServerAsked = sender.address == waiting.server && sender.port == settings_.port;
  if (!fromServerAsked || TextUtils::toLower(asked.name) != waiting.sentName ||
      asked.type != waiting.type || asked.klass != waiting.klass) {
    // A forged or stray answer: the query keeps waiting for the real one.
    spdlog::debug(
        "answer from {}:{} for {} ignored: not from the server asked or not the "
        "question asked",
        sender.address, sender.port, HostName::printable(asked.name));
    return;
  }
  const PendingQuery query = waiting;
  erasePending(id);

  std::vector<uint8_t> bytes(packet, packet + length);
  if (query.upstream == Upstream::kResolver) {
    if ((message.rcode == kServFail || message.rcode == kRefused) && !query.fallbacks.empty()) {
      // As the C library does with the servers of resolv.conf: a server that cannot answer
      // hands the query to the next one; a definite answer (NXDOMAIN too) is final.
      spdlog::debug("{} answered {} with code {}: asking the next server", query.server,
                    HostName::printable(query.clientName), message.rcode);
      if (tryNextServer(query)) return;
    }
    // Checked first: the name's log form is made only when it is logged.
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("resolved: {}", HostName::printable(query.clientName));
    }
    extendAllowList(message.answers, query.client.name);
    if (query.withholdAddresses && dropAddressRecords(message)) {
      message.id = query.client.id;
      sendDnsMessage(message, query.client.peer);
      return;
    }
    patchId(bytes, query.client.id);
    sendBuf(bytes.data(), bytes.size(), query.client.peer);
    return;
  }
  relayGatewayAnswer(query, message, bytes);
}

bool DnsQueryHandler::dropAddressRecords(dns::Message& message) {
  bool dropped = false;
  for (std::vector<dns::ResourceRecord>* section :
       {&message.answers, &message.authorities, &message.additional}) {
    const auto kept = std::remove_if(section->begin(), section->end(), [](const auto& record) {
      const uint32_t type = record.data ? record.data->getType() : 0;
      return type == dns::kTypeA || type == dns::kTypeAAAA;
    });
    dropped = dropped || kept != section->end();
    section->erase(kept, section->end());
  }
  return dropped;
}

void DnsQueryHandler::relayGatewayAnswer(const PendingQuery& query, dns::Message& message,
                                         std::vector<uint8_t>& packet) {
  bool changed = false;
  if (query.ptrRewrite) {
    // Back to the static address's reverse name that the client asked for.
    for (dns::QuestionSection& question : message.questions) {
      if (TextUtils::toLower(question.name) == query.sentName) question.name = query.clientName;
    }
    for (dns::ResourceRecord& record : message.answers) {
      if (TextUtils::toLower(record.name) == query.sentName) record.name = query.clientName;
    }
    changed = true;
  } else {
    learnTargets(message.answers, query.sentName);
  }
  if (query.gateway.isTunnel && mapAddresses(message, query)) changed = true;
  if (changed) {
    message.id = query.client.id;
    sendDnsMessage(message, query.client.peer);
    return;
  }
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("got dns answer for domain: {}", HostName::printable(query.clientName));
  }
  patchId(packet, query.client.id);
  sendBuf(packet.data(), packet.size(), query.client.peer);
}

void DnsQueryHandler::learnTargets(const std::vector<dns::ResourceRecord>& answers,
                                   const std::string& name) {
  std::vector<std::string> cnames, mxs, srvs;
  for (const dns::ResourceRecord& record : answers) {
    if (!record.data) continue;
    switch (record.data->getType()) {
      case dns::kTypeCNAME:
        cnames.push_back(static_cast<const dns::RDataCNAME&>(*record.data).getName());
        break;
      case dns::kTypeMX:
        mxs.push_back(static_cast<const dns::RDataMX&>(*record.data).exchange);
        break;
      case dns::kTypeSRV:
        srvs.push_back(static_cast<const dns::RDataSRV&>(*record.data).target);
        break;
      default:
        break;
    }
  }
  // MX targets first, else SRV targets, else CNAME targets: the names the answer's addresses
  // belong to.
  const std::vector<std::string>& targets = !mxs.empty() ? mxs : !srvs.empty() ? srvs : cnames;
  for (const std::string& target : targets) learnTargetDomain(TextUtils::toLower(target), name);
}

bool DnsQueryHandler::mapAddresses(dns::Message& message, const PendingQuery& query) {
  bool changed = false;
  // Every section: an additional record (an MX or SRV target's address) or an authority
  // record carries a real address as much as an answer does.
  for (std::vector<dns::ResourceRecord>* section :
       {&message.answers, &message.authorities, &message.additional}) {
    for (auto record = section->begin(); record != section->end();) {
      const uint32_t type = record->data ? record->data->getType() : 0;
      if (type != dns::kTypeA && type != dns::kTypeAAAA) {
        ++record;
        continue;
      }
      const bool ipv4 = type == dns::kTypeA;
      const std::string real = ipv4
                                   ? static_cast<const dns::RDataA&>(*record->data).getAddress()
                                   : static_cast<const dns::RDataAAAA&>(*record->data).getAddress();
      // Addresses the overlay routes directly stay as they are.
      if (ipv4 && data_.staticRoutesContain(real)) {
        ++record;
        continue;
      }
      // Learnt under the record's own name when that is a name of this gateway (the question
      // itself, a learnt CNAME, MX or SRV target), else under the name the query was sent for:
      // a target outside the gateway's domains is not learnt, but its address is still one
      // from behind the gateway.
      const std::string owner = TextUtils::toLower(record->name);
      HostInfo served;
      const std::string domain =
          owner != query.domain && gatewayFor(owner, served, nullptr) && served == query.gateway
              ? owner
              : query.domain;
      const std::pair<std::string, std::string> mapped =
          getStaticAddress(domain, real, ipv4, query.gateway);
      changed = true;
      if (mapped.first.empty()) {
        // Never a real address from behind a tunnel gateway: without a static address for it
        // the record is left out.
        spdlog::debug("no static address for {} of {}: record left out", real,
                      HostName::printable(domain));
        record = section->erase(record);
        continue;
      }
      if (ipv4) {
        static_cast<dns::RDataA&>(*record->data).setAddress(mapped.first);
      } else {
        static_cast<dns::RDataAAAA&>(*record->data).setAddress(mapped.first);
      }
      // A mapping may be given up when the range fills; clients must not keep it for long.
      record->ttl = std::min(record->ttl, settings_.mappedAnswerTtl);
      ++record;
    }
  }
  return changed;
}

std::pair<std::string, std::string> DnsQueryHandler::getStaticAddress(const std::string& domain,
                                                                      const std::string& real,
                                                                      bool ipv4,
                                                                      const HostInfo& gateway) {
  StaticAddressPool& pool = ipv4 ? ipv4Pool_ : ipv6Pool_;
  if (!pool.isSet()) {
    spdlog::debug("no static {} range for {} of {}", ipv4 ? "IPv4" : "IPv6", real,
                  HostName::printable(domain));
    return {};
  }
  const std::string key = bindingKey(gateway.ip, real);
  const StaticAddressPool::Grant grant = pool.acquire(key);
  if (grant.evictedKey) {
    // The range or the bound is full: the least recently used mapping gave its address up.
    // Announcing the address with its new real address below replaces the old pair in the
    // engine too.
    spdlog::debug("static mappings full: {} reused", grant.address);
    forgetBinding(*grant.evictedKey);
  }
  DnsMapping& pairs = mappings_[domain];
  const std::pair<std::string, std::string> result{grant.address, real};
  if (std::find(pairs.begin(), pairs.end(), result) != pairs.end()) return result;
  pairs.push_back(result);
  bindingDomains_[key].insert(domain);
  onDnsMapping_(gateway.ip, grant.address, real, static_cast<uint32_t>(pool.prefixLength()), ipv4);
  return result;
}

void DnsQueryHandler::forgetBinding(const std::string& key) {
  const auto found = bindingDomains_.find(key);
  if (found == bindingDomains_.end()) return;
  const std::string real = key.substr(key.find('|') + 1);
  for (const std::string& domain : found->second) {
    const auto mapping = mappings_.find(domain);
    if (mapping == mappings_.end()) continue;
    DnsMapping& pairs = mapping->second;
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [&real](const auto& pair) { return pair.second == real; }),
                pairs.end());
    if (pairs.empty()) mappings_.erase(mapping);
  }
  bindingDomains_.erase(found);
}

std::string DnsQueryHandler::learnTargetDomain(const std::string& target,
                                               const std::string& questionName) {
  HostInfo gateway;
  bool matchedEverything = false;
  if (!gatewayFor(questionName, gateway, &matchedEverything)) return "";
  if (!HostName::isValid(target, false)) {
    spdlog::debug("answer target {} of {} is not a host name: not learnt",
                  HostName::printable(target), HostName::printable(questionName));
    return "";
  }
  // Only names under a domain the controller gave this gateway become its names.
  const std::vector<std::string> names = data_.gatewayDomainNames(gateway.gwInfo());
  const std::unordered_set<std::string> served(names.begin(), names.end());
  if (!forEachNameCandidate(target, [&served](const std::string& c) { return served.count(c); })) {
    spdlog::debug("answer target {} of {} lies outside the domains of gateway {}: not learnt",
                  HostName::printable(target), HostName::printable(questionName), gateway.ip);
    return "";
  }
  std::vector<std::string> dropped;
  const bool learnt = data_.learnGatewayName(gateway, target, &dropped);
  // The system resolver hears of it from the applier's thread, never under the handler lock.
  for (const std::string& name : dropped) {
    spdlog::debug("learnt name {} given up for {}", HostName::printable(name),
                  HostName::printable(target));
    applier_->remove(name);
  }
  if (learnt && !matchedEverything && !gatewayMode_) {
    applier_->add(DnsDomain{target, gateway.isSuffixed});
  }
  return target;
}

void DnsQueryHandler::extendAllowList(const std::vector<dns::ResourceRecord>& answers,
                                      const std::string& name) {
  if (!isAllowed(name)) return;
  for (const dns::ResourceRecord& record : answers) {
    if (!record.data || record.data->getType() != dns::kTypeCNAME) continue;
    const std::string target =
        TextUtils::toLower(static_cast<const dns::RDataCNAME&>(*record.data).getName());
    if (HostName::isValid(target, false)) learnAllowedHostLocked(target);
  }
}

void DnsQueryHandler::setStaticRanges(const std::string& ipv4Base, int ipv4Prefix,
                                      const std::string& ipv6Base, int ipv6Prefix) {
  StaticAddressPool ipv4 = StaticAddressPool::ipv4(ipv4Base, ipv4Prefix);
  StaticAddressPool ipv6 = StaticAddressPool::ipv6(ipv6Base, ipv6Prefix);
  ipv4.setCapacity(settings_.maxStaticMappings);
  ipv6.setCapacity(settings_.maxStaticMappings);
  std::lock_guard<std::mutex> lock(handlerMutex_);
  bool changed = false;
  if (!ipv4Pool_.sameRange(ipv4)) {
    ipv4Pool_ = std::move(ipv4);
    const auto& bytes = ipv4Pool_.base();
    const uint32_t network = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                             (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
    configuration_.setStaticIpv4Subnet(network, ipv4Prefix);
    changed = true;
  }
  if (!ipv6Pool_.sameRange(ipv6)) {
    ipv6Pool_ = std::move(ipv6);
    const auto& bytes = ipv6Pool_.base();
    std::array<uint16_t, 8> groups{};
    for (size_t i = 0; i < 8; ++i) groups[i] = uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    configuration_.setStaticIpv6Subnet(groups, ipv6Prefix);
    changed = true;
  }
  if (changed) resetMappingsLocked();
}

void DnsQueryHandler::forgetGateway(const GwInfo& gw) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  std::vector<std::string> domains;
  for (const auto& [domain, pairs] : mappings_) {
    if (forEachNameCandidate(domain, [&](const std::string& candidate) {
          return data_.patternServedBy(candidate, gw);
        })) {
      domains.push_back(domain);
    }
  }
  for (const std::string& domain : domains) {
    const auto mapping = mappings_.find(domain);
    if (mapping == mappings_.end()) continue;
    const DnsMapping pairs = mapping->second;
    for (const auto& pair : pairs) {
      const std::string key = bindingKey(gw.ip, pair.second);
      ipv4Pool_.release(key);
      ipv6Pool_.release(key);
      forgetBinding(key);
    }
    mappings_.erase(domain);
  }
}

void DnsQueryHandler::mappingsJson(Json::Value& out) const {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  out = Json::Value(Json::objectValue);
  out["mappings"] = Json::Value(Json::nullValue);
  for (const auto& [domain, pairs] : mappings_) {
    Json::Value entry;
    entry["domain"] = domain;
    HostInfo gateway;
    if (forEachNameCandidate(domain, [&](const std::string& candidate) {
          return data_.findGateway(candidate, gateway);
        })) {
      entry["gw"] = gateway.ip;
    }
    entry["mappings"] = Json::Value(Json::arrayValue);
    for (const auto& [staticIp, real] : pairs) {
      Json::Value pair;
      pair["real"] = real;
      pair["static"] = staticIp;
      entry["mappings"].append(pair);
    }
    out["mappings"].append(entry);
  }
}

}  // namespace core
