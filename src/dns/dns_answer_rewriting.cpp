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

void DnsQueryHandler::handleAnswer(dns::Message& message, const uint8_t* packet, size_t length,
                                   const QueryOrigin& sender, bool fromUpstream) {
  if (message.questions.empty()) {
    spdlog::debug("answer without question from {}:{} dropped", sender.address, sender.port);
    return;
  }
  const auto found = pending_.find(static_cast<uint16_t>(message.id));
  const dns::QuestionSection& asked = message.questions[0];
  if (found == pending_.end()) {
    spdlog::debug("answer from {}:{} for {} matches no waiting query", sender.address, sender.port,
                  HostName::printable(asked.name));
    return;
  }
  const PendingQuery& waiting = found->second;
  const bool fromServerAsked = sender.address == waiting.server && sender.port == settings_.port &&
                               fromUpstream == (waiting.upstream == Upstream::kResolver);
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
  erasePending(static_cast<uint16_t>(message.id));

  std::vector<uint8_t> bytes(packet, packet + length);
  if (query.upstream == Upstream::kResolver) {
    spdlog::debug("resolved: {}", HostName::printable(query.clientName));
    extendAllowList(message.answers, query.client.name);
    patchId(bytes, query.client.id);
    sendBuf(bytes.data(), bytes.size(), query.client.address, query.client.port);
    return;
  }
  relayGatewayAnswer(query, message, bytes);
}

void DnsQueryHandler::relayGatewayAnswer(const PendingQuery& query, dns::Message& message,
                                         std::vector<uint8_t>& packet) {
  if (query.ptrRewrite) {
    // Back to the static address's reverse name that the client asked for.
    for (dns::QuestionSection& question : message.questions) {
      if (TextUtils::toLower(question.name) == query.sentName) question.name = query.clientName;
    }
    for (dns::ResourceRecord& record : message.answers) {
      if (TextUtils::toLower(record.name) == query.sentName) record.name = query.clientName;
    }
    message.id = query.client.id;
    sendDnsMessage(message, query.client.address, query.client.port);
    return;
  }
  const RewriteSet rewrites = classifyAnswers(message.answers, query.sentName);
  if (!rewrites.empty()) {
    applyMappings(message, rewrites);
    message.id = query.client.id;
    sendDnsMessage(message, query.client.address, query.client.port);
    return;
  }
  spdlog::debug("got dns answer for domain: {}", HostName::printable(query.clientName));
  patchId(packet, query.client.id);
  sendBuf(packet.data(), packet.size(), query.client.address, query.client.port);
}

DnsQueryHandler::RewriteSet DnsQueryHandler::classifyAnswers(
    const std::vector<dns::ResourceRecord>& answers, const std::string& name) {
  std::vector<std::pair<size_t, const dns::ResourceRecord*>> a, aaaa;
  std::vector<const dns::ResourceRecord*> cnames, mxs, srvs;
  for (size_t i = 0; i < answers.size(); ++i) {
    const dns::ResourceRecord& record = answers[i];
    if (!record.data) continue;
    switch (record.data->getType()) {
      case dns::kTypeA:
        a.emplace_back(i, &record);
        break;
      case dns::kTypeAAAA:
        aaaa.emplace_back(i, &record);
        break;
      case dns::kTypeCNAME:
        cnames.push_back(&record);
        break;
      case dns::kTypeMX:
        mxs.push_back(&record);
        break;
      case dns::kTypeSRV:
        srvs.push_back(&record);
        break;
      default:
        break;
    }
  }
  RewriteSet rewrites;
  if (cnames.empty() && mxs.empty() && srvs.empty()) {
    mapRecords(a, name, rewrites);
    mapRecords(aaaa, name, rewrites);
    return rewrites;
  }
  const auto learnAndMap =
      [&](const std::string& target,
          const std::vector<std::pair<size_t, const dns::ResourceRecord*>>& records) {
        const std::string domain = learnTargetDomain(TextUtils::toLower(target), name);
        if (!domain.empty()) mapRecords(records, domain, rewrites);
      };
  if (!mxs.empty()) {
    for (const auto* mx : mxs) learnAndMap(static_cast<const dns::RDataMX&>(*mx->data).exchange, a);
  } else if (!srvs.empty()) {
    for (const auto* srv : srvs) {
      learnAndMap(static_cast<const dns::RDataSRV&>(*srv->data).target, a);
    }
  } else {
    for (const auto* cname : cnames) {
      learnAndMap(static_cast<const dns::RDataCNAME&>(*cname->data).getName(),
                  a.empty() ? aaaa : a);
    }
  }
  return rewrites;
}

void DnsQueryHandler::mapRecords(
    const std::vector<std::pair<size_t, const dns::ResourceRecord*>>& records,
    const std::string& domain, RewriteSet& rewrites) {
  for (const auto& [position, record] : records) {
    std::pair<std::string, std::string> result;
    if (record->data->getType() == dns::kTypeA) {
      const std::string real = static_cast<const dns::RDataA&>(*record->data).getAddress();
      // Addresses the overlay routes directly stay as they are.
      if (!data_.staticRoutesContain(real)) result = getStaticAddress(domain, real, true);
    } else {
      const std::string real = static_cast<const dns::RDataAAAA&>(*record->data).getAddress();
      result = getStaticAddress(domain, real, false);
    }
    if (!result.first.empty() && !result.second.empty() && rewrites.count(position) == 0) {
      rewrites.emplace(position, result);
    }
  }
}

std::pair<std::string, std::string> DnsQueryHandler::getStaticAddress(const std::string& domain,
                                                                      const std::string& real,
                                                                      bool ipv4) {
  HostInfo gateway;
  if (!gatewayFor(domain, gateway, nullptr) || !gateway.isTunnel) return {};
  StaticAddressPool& pool = ipv4 ? ipv4Pool_ : ipv6Pool_;
  if (!pool.isSet()) {
    spdlog::debug("no static {} range: {} of {} passes unchanged", ipv4 ? "IPv4" : "IPv6", real,
                  HostName::printable(domain));
    return {};
  }
  const std::string key = bindingKey(gateway.ip, real);
  const StaticAddressPool::Grant grant = pool.acquire(key);
  if (grant.evictedKey) {
    // The range is full: the least recently used mapping gave its address up. Announcing the
    // address with its new real address below replaces the old pair in the engine too.
    spdlog::debug("static range full: {} reused", grant.address);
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
  if (data_.learnGatewayName(gateway, target) && !matchedEverything && !gatewayMode_) {
    configuration_.addDomain(DnsDomain{target, gateway.isSuffixed});
  }
  return target;
}

void DnsQueryHandler::applyMappings(dns::Message& message, const RewriteSet& rewrites) {
  for (const auto& [position, pair] : rewrites) {
    dns::ResourceRecord& record = message.answers.at(position);
    if (record.data->getType() == dns::kTypeA) {
      static_cast<dns::RDataA&>(*record.data).setAddress(pair.first);
    } else {
      static_cast<dns::RDataAAAA&>(*record.data).setAddress(pair.first);
    }
    // A mapping may be given up when the range fills; clients must not keep it for long.
    record.ttl = std::min(record.ttl, settings_.mappedAnswerTtl);
  }
}

void DnsQueryHandler::extendAllowList(const std::vector<dns::ResourceRecord>& answers,
                                      const std::string& name) {
  if (!isAllowed(name)) return;
  for (const dns::ResourceRecord& record : answers) {
    if (!record.data || record.data->getType() != dns::kTypeCNAME) continue;
    const std::string target =
        TextUtils::toLower(static_cast<const dns::RDataCNAME&>(*record.data).getName());
    if (HostName::isValid(target, false)) allowList_.insert(target);
  }
}

void DnsQueryHandler::setStaticRanges(const std::string& ipv4Base, int ipv4Prefix,
                                      const std::string& ipv6Base, int ipv6Prefix) {
  StaticAddressPool ipv4 = StaticAddressPool::ipv4(ipv4Base, ipv4Prefix);
  StaticAddressPool ipv6 = StaticAddressPool::ipv6(ipv6Base, ipv6Prefix);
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
