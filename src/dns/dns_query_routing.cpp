// Query routing of core::DnsQueryHandler: who answers a question of a client — the host
// table, the DNS gateway serving the name, the upstream resolver, or nobody (an empty answer).
#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include "dns/dns_query_handler.h"
#include "dns/host_name.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

// Answers built by the handler itself are small.
constexpr uint32_t kBuiltAnswerSize = 1024;
constexpr const char* kReverseSuffix = ".in-addr.arpa";

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool DnsQueryHandler::forEachNameCandidate(
    const std::string& name, const std::function<bool(const std::string&)>& predicate) {
  if (predicate("*." + name) || predicate(name)) return true;
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] == '.' && predicate("*." + name.substr(i + 1))) return true;
  }
  return predicate("*");
}

std::string DnsQueryHandler::hostFromUrl(const std::string& text) {
  std::string host = text;
  const size_t scheme = host.find("://");
  if (scheme != std::string::npos) host = host.substr(scheme + 3);
  host = host.substr(0, host.find(':'));
  return host.substr(0, host.find('/'));
}

std::string DnsQueryHandler::reverseNameToAddress(const std::string& name) {
  const std::vector<std::string> parts = TextUtils::split(name, '.');
  if (parts.size() < 4) return "";
  const std::string address = parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0];
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 ? address : "";
}

std::string DnsQueryHandler::addressToReverseName(const std::string& ipv4) {
  const std::vector<std::string> parts = TextUtils::split(ipv4, '.');
  if (parts.size() != 4) return "";
  return parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0] + kReverseSuffix;
}

void DnsQueryHandler::addAllowedHost(const std::string& text) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  allowList_.addConfigured(hostFromUrl(text));
}

void DnsQueryHandler::learnAllowedHost(const std::string& text) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  learnAllowedHostLocked(hostFromUrl(text));
}

void DnsQueryHandler::learnAllowedHostLocked(const std::string& host) {
  const AllowList::Learnt learnt = allowList_.learn(host);
  if (learnt.givenUp) {
    if (const auto held = refusedLog_.pass("allow list full")) {
      spdlog::info(
          "{} names left to the system's servers: {} given up for {} ({} such lines held back)",
          AllowList::kMaxLearnt, HostName::printable(*learnt.givenUp), HostName::printable(host),
          *held);
    }
  } else if (!learnt.kept && !host.empty()) {
    if (const auto held = refusedLog_.pass("allow list name")) {
      spdlog::info(
          "a host of {} bytes is no name to leave to the system's servers ({} such "
          "lines held back)",
          host.size(), *held);
    }
  }
}

void DnsQueryHandler::allowListJson(Json::Value& out) const {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  out = Json::Value(Json::objectValue);
  out["allow_list"] = Json::Value(Json::nullValue);
  for (const std::string& host : allowList_.hosts()) {
    Json::Value entry;
    entry["domain"] = host;
    out["allow_list"].append(entry);
  }
}

bool DnsQueryHandler::isAllowed(const std::string& name) const {
  return allowList_.contains(hostFromUrl(name));
}

bool DnsQueryHandler::isOwnAddress(const std::string& address) const {
  // The kernel never delivers a packet from outside with a local source address, so these
  // senders are programs of this device.
  return (!listenAddress_.empty() && address == listenAddress_) || address.rfind("127.", 0) == 0;
}

bool DnsQueryHandler::gatewayFor(const std::string& name, HostInfo& out,
                                 bool* matchedEverything) const {
  if (isAllowed(name)) return false;
  std::string matched;
  const bool found = forEachNameCandidate(name, [&](const std::string& candidate) {
    if (!data_.findGateway(candidate, out)) return false;
    matched = candidate;
    return true;
  });
  if (matchedEverything != nullptr) *matchedEverything = found && matched == "*";
  return found;
}

bool DnsQueryHandler::servesClient(const std::string& address) const {
  return isOwnAddress(address) || gatewayMode_;
}

void DnsQueryHandler::handleQuery(QueryOrigin origin, const dns::QuestionSection& question,
                                  const uint8_t* packet, size_t length) {
  if (isOwnAddress(origin.address)) {
    if (!answerFromHostMap(origin, question)) forwardPacket(origin, question, packet, length);
    return;
  }
  if (gatewayMode_) {
    handlePeerQuery(origin, question, packet, length);
    return;
  }
  spdlog::debug("dns query from {}:{} ignored: only this device is answered", origin.address,
                origin.port);
}

bool DnsQueryHandler::servesName(const std::string& lowerName) const {
  if (servedDomains_.empty()) return false;
  return forEachNameCandidate(
      lowerName, [this](const std::string& candidate) { return servedDomains_.count(candidate); });
}

void DnsQueryHandler::handlePeerQuery(const QueryOrigin& origin,
                                      const dns::QuestionSection& question, const uint8_t* packet,
                                      size_t length) {
  // A gateway resolves, through its LAN's server, the names the organisation routes to it;
  // every address its answers give a peer is opened to that peer by the engine. A reverse
  // name (a client naming the real address behind a static one) is answered without address
  // records, so that it opens nothing; any other name is refused.
  const std::string name = TextUtils::toLower(question.name);
  const bool served = servesName(name);
  const bool reverse = question.type == dns::kTypePTR &&
                       (endsWith(name, kReverseSuffix) || endsWith(name, ".ip6.arpa"));
  if (!served && !reverse) {
    if (const auto held = refusedLog_.pass("peer name")) {
      spdlog::warn(
          "dns query from {} for {} refused: not a name this gateway serves ({} such lines "
          "held back)",
          origin.address, HostName::printable(question.name), *held);
    }
    sendCodeAnswer(origin, &question, kRefused);
    return;
  }
  if (!forwardToResolver(origin, question, packet, length, false, !served)) {
    sendEmptyAnswer(origin, question);
  }
}

bool DnsQueryHandler::answerFromHostMap(const QueryOrigin& origin,
                                        const dns::QuestionSection& question) {
  const auto host = data_.findServerHostname(question.name);
  if (!host) return false;
  dns::RDataA a;
  dns::RDataAAAA aaaa;
  const dns::RData* address = nullptr;
  try {
    if (question.type == dns::kTypeA && !host->first.empty()) {
      a.setAddress(host->first);
      address = &a;
    } else if (question.type == dns::kTypeAAAA && !host->second.empty()) {
      aaaa.setAddress(host->second);
      address = &aaaa;
    }
  } catch (const dns::Exception& e) {
    // A host without a usable address of this family has no record of that type.
    spdlog::debug("host table entry {} not usable: {}", HostName::printable(question.name),
                  e.what());
    address = nullptr;
  }
  if (address == nullptr) {
    sendEmptyAnswer(origin, question);
    return true;
  }
  // The answer is written field by field, as the codec writes a message of the question, one
  // address record of the question's name and the empty additional record (root name, type 10,
  // class 1, TTL 0, no data), without building that message first: this is every query's path
  // for the overlay's own names.
  uint8_t out[kBuiltAnswerSize];
  dns::Buffer buffer(out, kBuiltAnswerSize);
  constexpr uint16_t kResponseFlags = 0x8000;  // QR; opcode, flags and RCODE 0
  buffer.putHeader(static_cast<uint16_t>(origin.id), kResponseFlags,
                   {/*questions*/ 1, /*answers*/ 1, /*authorities*/ 0, /*additional*/ 1});
  question.encode(buffer);
  buffer.putDomainName(question.name, true);
  buffer.put16(static_cast<uint16_t>(question.type));
  buffer.put16(1);  // class IN
  buffer.put32(settings_.hostnameTtl);
  const uint32_t lengthAt = buffer.getPos();
  buffer.put16(0);
  address->encode(buffer);
  const uint32_t end = buffer.getPos();
  buffer.setPos(lengthAt);
  buffer.put16(static_cast<uint16_t>(end - lengthAt - 2));
  buffer.setPos(end);
  buffer.putDomainName("", true);
  buffer.put16(dns::kTypeNULL);
  buffer.put16(1);
  buffer.put32(0);
  buffer.put16(0);
  sendBuf(out, buffer.getPos(), origin.peer);
  return true;
}

void DnsQueryHandler::sendEmptyAnswer(const QueryOrigin& origin,
                                      const dns::QuestionSection& question) {
  sendCodeAnswer(origin, &question, 0);
}

std::vector<std::string> DnsQueryHandler::worldServers() {
  // A system resolver without per-domain routing (a plain resolv.conf) sends us every name of
  // the machine: names outside the organisation belong to the servers the machine had, which
  // know its local and split-horizon names. The public resolver only when it had none.
  if (!gatewayMode_ && configuration_.receivesEveryQuery()) {
    std::vector<std::string> servers = configuration_.originalServers();
    if (!servers.empty()) return servers;
  }
  if (resolverAddress_.empty()) return {};
  return {resolverAddress_};
}

bool DnsQueryHandler::forwardToResolver(const QueryOrigin& origin,
                                        const dns::QuestionSection& question, const uint8_t* packet,
                                        size_t length, bool machineQuery, bool withholdAddresses) {
  std::vector<std::string> servers;
  if (machineQuery) {
    servers = worldServers();
  } else if (!resolverAddress_.empty()) {
    servers.push_back(resolverAddress_);
  }
  if (servers.empty()) return false;
  PendingQuery query;
  query.client = origin;
  query.client.name = TextUtils::toLower(question.name);
  query.client.type = question.type;
  query.clientName = question.name;
  query.sentName = query.client.name;
  query.type = question.type;
  query.klass = question.klass;
  query.withholdAddresses = withholdAddresses;
  const std::string first = servers.front();
  query.fallbacks.assign(servers.begin() + 1, servers.end());
  std::vector<uint8_t> bytes(packet, packet + length);
  if (forward(Upstream::kResolver, first, bytes, query)) return true;
  query.packet = std::move(bytes);
  return tryNextServer(std::move(query));
}

void DnsQueryHandler::forwardPacket(QueryOrigin origin, const dns::QuestionSection& question,
                                    const uint8_t* packet, size_t length) {
  if (question.type == dns::kTypePTR) {
    forwardPacketPTR(origin, question, packet, length);
    return;
  }
  const std::string name = TextUtils::toLower(question.name);
  const bool routed = forEachNameCandidate(name, [&](const std::string& candidate) {
    if (!data_.hasHostnamePattern(candidate)) return false;
    origin.name = name;
    origin.type = question.type;
    if (isAllowed(name)) {
      if (!forwardToResolver(origin, question, packet, length, true)) {
        sendEmptyAnswer(origin, question);
      }
      return true;
    }
    HostInfo gateway;
    if (data_.findGateway(candidate, gateway)) {
      // Checked first: the name's log form is made only when it is logged.
      if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("querying dns hostname: {}, gw: {}", HostName::printable(question.name),
                      gateway.ip);
      }
      PendingQuery query;
      query.client = origin;
      query.clientName = question.name;
      query.sentName = name;
      query.type = question.type;
      query.klass = question.klass;
      query.gateway = gateway;
      query.domain = name;
      forward(Upstream::kGateway, gateway.ip, std::vector<uint8_t>(packet, packet + length),
              std::move(query));
      return true;
    }
    sendEmptyAnswer(origin, question);
    return true;
  });
  if (routed) return;
  // A system resolver that sends every name here expects the rest of the world resolved too.
  if (configuration_.receivesEveryQuery() &&
      forwardToResolver(origin, question, packet, length, true)) {
    return;
  }
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("dns query to hostname: {}, type: {}, is not supported, ip: {}, port: {}",
                  HostName::printable(question.name), question.type, origin.address, origin.port);
  }
  sendEmptyAnswer(origin, question);
}

void DnsQueryHandler::forwardPacketPTR(QueryOrigin origin, const dns::QuestionSection& question,
                                       const uint8_t* packet, size_t length) {
  const std::string name = TextUtils::toLower(question.name);
  const std::string staticIp =
      endsWith(name, kReverseSuffix) && TextUtils::split(name, '.').size() == 6
          ? reverseNameToAddress(name)
          : "";
  const std::pair<std::string, std::string>* pair = nullptr;
  const std::string* domain = nullptr;
  if (!staticIp.empty()) {
    for (const auto& [mappedDomain, pairs] : mappings_) {
      for (const auto& candidate : pairs) {
        if (candidate.first == staticIp && !candidate.second.empty()) {
          pair = &candidate;
          domain = &mappedDomain;
          break;
        }
      }
      if (pair != nullptr) break;
    }
  }
  if (pair == nullptr) {
    if (staticIp.empty()) {
      spdlog::debug("forwardPacketPTR record static ip is empty for name: {}",
                    HostName::printable(question.name));
    } else {
      spdlog::debug("forwardPacketPTR did not found real ip for static ip:  {}", staticIp);
    }
    if (!(configuration_.receivesEveryQuery() &&
          forwardToResolver(origin, question, packet, length, true))) {
      sendEmptyAnswer(origin, question);
    }
    return;
  }
  HostInfo gateway;
  if (!gatewayFor(*domain, gateway, nullptr)) {
    sendEmptyAnswer(origin, question);
    return;
  }
  // The gateway is asked for the real address's own reverse name; its answer goes back to
  // the client under the name the client asked for.
  dns::Message query;
  query.id = origin.id;
  query.rd = 1;
  const std::string realName = addressToReverseName(pair->second);
  query.questions.emplace_back(realName, question.type, question.klass);
  std::vector<uint8_t> bytes(dns::kMaxMessageLength);
  uint32_t bytesLength = 0;
  query.encode(bytes.data(), static_cast<uint32_t>(bytes.size()), bytesLength);
  bytes.resize(bytesLength);

  PendingQuery pending;
  origin.name = pair->second;
  origin.type = question.type;
  pending.client = origin;
  pending.clientName = question.name;
  pending.sentName = realName;
  pending.type = question.type;
  pending.klass = question.klass;
  pending.ptrRewrite = true;
  pending.gateway = gateway;
  pending.domain = *domain;
  if (!forward(Upstream::kGateway, gateway.ip, std::move(bytes), std::move(pending))) {
    spdlog::debug("forwardPacketPTR error sending buffer");
  }
}

}  // namespace core
