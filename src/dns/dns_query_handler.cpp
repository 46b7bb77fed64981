#include "dns/dns_query_handler.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "dns/host_name.h"
#include "dns/os/linux_udp_socket.h"
#include "dns/os/linux_udp_socket_set.h"
#include "runtime/configuration.h"
#include "runtime/default_configuration.h"
#include "runtime/sys_exception.h"
#include "runtime/text_utils.h"

namespace core {

namespace {

// Received and re-encoded messages; answers built here fit in kBuiltAnswerSize.
constexpr size_t kReceiveBufferSize = dns::kMaxMessageLength;
// Queries read from the listen socket per wake-up of its thread.
constexpr int kQueriesPerWakeUp = 32;

// A Dns setting: one outside its range gives the default (with a warning), never a resolver
// that does not start.
int readInt(const Json::Value& section, const char* key, int fallback, int minimum, int maximum) {
  return static_cast<int>(
      Configuration::integerIn(section, config::kDns, key, fallback, minimum, maximum));
}

// One datagram into buffer with its sender: the byte count, 0 or less when none came.
int receiveWithSender(IUdpSocket& socket, std::vector<uint8_t>& buffer, QueryOrigin& sender) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  const int received = socket.recvFrom(buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
  sender = QueryOrigin::of(from);
  return received;
}

// The answers the listen thread makes while it handles one batch of queries, sent together in
// one call once the batch is done. Other threads send theirs at once.
class ListenAnswerQueue {
 public:
  // Room for the answers of a full batch of queries as the handler builds them (1,024 bytes at
  // most each); an answer that does not fit, or one more than twice a batch, sends what is
  // queued first.
  static constexpr size_t kRoom = kQueriesPerWakeUp * 1024;

  ListenAnswerQueue() { bytes_.reserve(kRoom); }

  void add(IUdpSocket& socket, const uint8_t* data, size_t length, const sockaddr_in& peer) {
    if (!peers_.empty() && (bytes_.size() + length > kRoom || peers_.size() >= kMostQueued)) {
      send(socket);
    }
    starts_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), data, data + length);
    peers_.push_back(peer);
  }

  // Sends what is queued; a datagram the system refuses is logged and the rest still go.
  void send(IUdpSocket& socket) {
    std::vector<IUdpSocket::Datagram>& datagrams = datagrams_;
    datagrams.clear();
    for (size_t i = 0; i < peers_.size(); ++i) {
      const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
      datagrams.push_back({bytes_.data() + starts_[i], end - starts_[i], peers_[i]});
    }
    size_t at = 0;
    while (at < datagrams.size()) {
      at += sendFrom(socket, datagrams[at], static_cast<int>(datagrams.size() - at));
    }
    bytes_.clear();
    starts_.clear();
    peers_.clear();
  }

 private:
  static constexpr size_t kMostQueued = 2 * kQueriesPerWakeUp;

  // Sends up to count datagrams from first on: how many are done with (sent, or refused).
  static size_t sendFrom(IUdpSocket& socket, const IUdpSocket::Datagram& first, int count) {
    const int sent = socket.sendMany(&first, count);
    if (sent > 0) return static_cast<size_t>(sent);
    spdlog::debug("failed to send dns data to {}:{}: {}", IUdpSocket::addressText(first.peer),
                  ntohs(first.peer.sin_port), -sent);
    return 1;
  }

  std::vector<uint8_t> bytes_;
  std::vector<size_t> starts_;
  std::vector<sockaddr_in> peers_;
  std::vector<IUdpSocket::Datagram> datagrams_;
};

// The queue of the listen thread while it handles a batch, on that thread only.
thread_local ListenAnswerQueue* tlsListenAnswers = nullptr;

}  // namespace

QueryOrigin QueryOrigin::of(const sockaddr_in& sender) {
  QueryOrigin origin;
  origin.address = IUdpSocket::addressText(sender);
  origin.port = ntohs(sender.sin_port);
  // Only the family, address and port: the rest of the socket address stays zero.
  origin.peer.sin_family = AF_INET;
  origin.peer.sin_addr = sender.sin_addr;
  origin.peer.sin_port = sender.sin_port;
  return origin;
}

DnsQueryHandler::Settings DnsQueryHandler::Settings::fromConfiguration(
    const Json::Value& configuration) {
  const Json::Value& dns = Configuration::sectionIn(configuration, config::kDns);
  Settings settings;
  settings.resolverIp =
      Configuration::textIn(dns, config::kDns, config::kOrvaneDnsResolveIp, settings.resolverIp);
  settings.port = static_cast<uint16_t>(readInt(dns, config::kDnsPort, settings.port, 1, 65535));
  settings.hostnameTtl = static_cast<uint32_t>(
      readInt(dns, config::kHostnameTTL, int(settings.hostnameTtl), 0, INT32_MAX));
  settings.pollTimeoutMs =
      readInt(dns, config::kDnsPollTimeoutMs, settings.pollTimeoutMs, 1, 600000);
  settings.pendingTimeoutMs =
      readInt(dns, config::kPendingQueryTimeoutMs, settings.pendingTimeoutMs, 1, 600000);
  settings.maxPending = static_cast<size_t>(
      readInt(dns, config::kMaxPendingQueries, int(settings.maxPending), 1, 60000));
  settings.mappedAnswerTtl = static_cast<uint32_t>(
      readInt(dns, config::kMappedAnswerTTL, int(settings.mappedAnswerTtl), 0, INT32_MAX));
  settings.listenRetries =
      readInt(dns, config::kListenSocketRetries, settings.listenRetries, 1, 1000);
  settings.listenRetryDelayMs =
      readInt(dns, config::kListenSocketRetryDelayMs, settings.listenRetryDelayMs, 0, 600000);
  settings.maxStaticMappings = static_cast<size_t>(
      readInt(dns, config::kMaxStaticMappings, int(settings.maxStaticMappings), 1, 1000000));
  settings.maxLearntNames = static_cast<size_t>(
      readInt(dns, config::kMaxLearntNames, int(settings.maxLearntNames), 1, 1000000));
  return settings;
}

DnsQueryHandler::DnsQueryHandler(DnsData& data, IDnsConfiguration& configuration,
                                 AddressCallback onDnsAddress, MappingCallback onDnsMapping,
                                 Settings settings, SocketFactory socketFactory)
    : data_(data),
      configuration_(configuration),
      onDnsAddress_(std::move(onDnsAddress)),
      onDnsMapping_(std::move(onDnsMapping)),
      settings_(std::move(settings)),
      socketFactory_(
          socketFactory ? std::move(socketFactory) : [](const std::string& address, uint16_t port) {
            return std::unique_ptr<IUdpSocket>(std::make_unique<os::LinuxUdpSocket>(address, port));
          }) {
  answerSockets_ = std::make_unique<os::LinuxUdpSocketSet>();
  applier_ = std::make_unique<DnsDomainApplier>(configuration_);
  data_.setMaxLearntNames(settings_.maxLearntNames);
}

DnsQueryHandler::~DnsQueryHandler() {
  stop();
  applier_.reset();
  resolverStop_ = true;
  answerSockets_->close();
  if (resolverThread_.joinable()) resolverThread_.join();
  std::lock_guard<std::mutex> lock(handlerMutex_);
  while (!pendingOrder_.empty()) erasePending(pendingOrder_.front());
}

// ----------------------------------------------------------------------------------------
// Module operations

void DnsQueryHandler::setLocalAddress(const std::string& ipv4, const std::string& netmask,
                                      const std::string& dnsServerAddress) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  const bool changed = ipv4 != listenAddress_;
  listenAddress_ = ipv4;
  netmask_ = netmask;
  configuration_.setLocalAddress(ipv4);
  configuration_.setDnsServerAddress(dnsServerAddress);
  // The receive thread ends when it sees the new address; closing wakes it at once.
  if (changed && listenSocket_) listenSocket_->close();
}

void DnsQueryHandler::setGatewayMode(bool gatewayMode) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  gatewayMode_ = gatewayMode;
}

void DnsQueryHandler::setServedDomains(std::vector<std::string> patterns) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  servedDomains_.clear();
  for (std::string& pattern : patterns) servedDomains_.insert(TextUtils::toLower(pattern));
}

bool DnsQueryHandler::servesPeerName(const std::string& name) const {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  return servesName(TextUtils::toLower(name));
}

void DnsQueryHandler::start() {
  std::lock_guard<std::mutex> startLock(startMutex_);
  if (stopFlag_) {
    if (receiveThread_.joinable()) {
      if (receiveThread_.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "DnsQueryHandler::start on its own receive thread");
      }
      receiveThread_.join();
    }
    stopFlag_ = false;
    receiveThread_ = std::thread(&DnsQueryHandler::threadLoop, this);
    return;
  }
  std::lock_guard<std::mutex> lock(handlerMutex_);
  configuration_.setDomains(data_.collectDomains(), false);
}

void DnsQueryHandler::stop() {
  std::lock_guard<std::mutex> startLock(startMutex_);
  stopFlag_ = true;
  std::shared_ptr<IUdpSocket> socket;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    socket = listenSocket_;
    retryWait_.notify_all();
  }
  if (socket) socket->close();
  if (receiveThread_.joinable()) {
    if (receiveThread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "DnsQueryHandler::stop on its own receive thread");
    }
    receiveThread_.join();
  }
  std::lock_guard<std::mutex> lock(handlerMutex_);
  listenSocket_.reset();
}

void DnsQueryHandler::clear() {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  while (!pendingOrder_.empty()) erasePending(pendingOrder_.front());
  resetMappingsLocked();
  applier_->discard();
  listenAddress_.clear();
  allowList_.clear();
  servedDomains_.clear();
  if (listenSocket_) listenSocket_->close();
}

void DnsQueryHandler::clearMappings() {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  resetMappingsLocked();
  configuration_.flush();
}

void DnsQueryHandler::resetMappingsLocked() {
  mappings_.clear();
  bindingDomains_.clear();
  ipv4Pool_.reset();
  ipv6Pool_.reset();
}

size_t DnsQueryHandler::pendingCount() const {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  return pending_.size();
}

size_t DnsQueryHandler::staticMappingCount() const {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  return ipv4Pool_.size() + ipv6Pool_.size();
}

void DnsQueryHandler::drainLearntNames() { applier_->drain(); }

void DnsQueryHandler::startResolver() {
  if (resolverThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    resolverAddress_ = settings_.resolverIp;
  }
  resolverThread_ = std::thread(&DnsQueryHandler::resolveThreadLoop, this);
}

// ----------------------------------------------------------------------------------------
// Threads

void DnsQueryHandler::threadLoop() {
  std::unique_lock<std::mutex> lock(handlerMutex_);
  std::string address = listenAddress_;
  bool opened = false;
  if (address.empty()) {
    // Never on every address of the machine: without the tunnel address there is nothing to
    // serve.
    spdlog::error("DNS resolver has no listen address; it answers nothing");
  }
  for (int attempt = 1; attempt <= settings_.listenRetries && !stopFlag_ && !address.empty();
       ++attempt) {
    try {
      listenSocket_ = socketFactory_(address, settings_.port);
      Json::Value engineAddress;
      if (!engineAddress.empty()) onDnsAddress_(engineAddress);
      opened = true;
      break;
    } catch (const std::exception& e) {
      spdlog::error("failed to create socket: retry: {}, {}", attempt, skiffen::ReasonText(e));
      listenSocket_.reset();
      if (attempt < settings_.listenRetries) {
        retryWait_.wait_for(lock, std::chrono::milliseconds(settings_.listenRetryDelayMs),
                            [this] { return stopFlag_.load(); });
      }
    }
  }
  if (!opened && !stopFlag_) {
    spdlog::error("DNS resolver cannot listen on {}:{} after {} attempts; it answers nothing",
                  address, settings_.port, settings_.listenRetries);
  }
  if (!gatewayMode_) configuration_.setDomains(data_.collectDomains(), true);
  lock.unlock();

  // One batch of queries is taken in one receive, each into a room of its own.
  std::vector<uint8_t> rooms(kQueriesPerWakeUp * kReceiveBufferSize);
  std::vector<IUdpSocket::Datagram> batch(kQueriesPerWakeUp);
  ListenAnswerQueue answers;
  bool batchWasFull = false;
  int waitMs = -1;
  while (true) {
    if (stopFlag_ || !opened) {
      // An orderly stop or logout ends the loop here; a socket that never opened was logged.
      spdlog::debug("exiting thread loop");
      stopFlag_ = true;
      break;
    }
    std::shared_ptr<IUdpSocket> socket;
    {
      std::lock_guard<std::mutex> guard(handlerMutex_);
      if (listenAddress_ != address) {
        listenSocket_.reset();
        stopFlag_ = true;
        if (!listenAddress_.empty())
          spdlog::error("local address changed without logging out first");
        address = listenAddress_;
        continue;
      }
      socket = listenSocket_;
      expirePending(Clock::now());
      waitMs = untilNextExpiryMs(Clock::now());
    }
    if (!socket) continue;
    // Not only on 1: a receive also takes a pending socket error away, so a poll that keeps
    // reporting one cannot spin. A closed socket is seen at the top of the loop. After a full
    // batch more queries most likely wait: the receive, which does not block, looks at once.
    if (!batchWasFull && socket->poll(waitMs) == 0) continue;
    // Under load several queries wait at once: they are taken together, a bounded number so
    // that a stop or a new address is still seen soon, and their answers leave together.
    for (int i = 0; i < kQueriesPerWakeUp; ++i) {
      batch[i] = {rooms.data() + i * kReceiveBufferSize, kReceiveBufferSize, {}};
    }
    const int taken = socket->receiveMany(batch.data(), kQueriesPerWakeUp);
    batchWasFull = taken == kQueriesPerWakeUp;
    if (taken <= 0) continue;
    tlsListenAnswers = &answers;
    for (int i = 0; i < taken; ++i) {
      if (batch[i].size == 0) continue;
      handleDnsPacket(batch[i].data, batch[i].size, QueryOrigin::of(batch[i].peer));
    }
    tlsListenAnswers = nullptr;
    answers.send(*socket);
  }
}

void DnsQueryHandler::resolveThreadLoop() {
  sockaddr_in resolver{};
  if (IUdpSocket::makeAddress(resolver, resolverAddress_, settings_.port) < 0) {
    // Gateway answers still come; queries for the resolver get empty answers.
    spdlog::error("failed to create orvane dns resolve receive from address");
  }
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  std::vector<uint64_t> ready;
  int waitMs = -1;
  while (!resolverStop_) {
    const int count = answerSockets_->wait(waitMs, ready);
    if (resolverStop_ || count < 0) return;
    std::lock_guard<std::mutex> lock(handlerMutex_);
    expirePending(Clock::now());
    for (uint64_t tag : ready) receiveAnswers(static_cast<uint16_t>(tag), buffer);
    waitMs = untilNextExpiryMs(Clock::now());
  }
}

int DnsQueryHandler::untilNextExpiryMs(Clock::time_point now) const {
  if (pendingOrder_.empty()) return -1;
  const auto found = pending_.find(pendingOrder_.front());
  if (found == pending_.end()) return 0;
  const int64_t left =
      std::chrono::ceil<std::chrono::milliseconds>(found->second.deadline - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, settings_.pollTimeoutMs));
}

void DnsQueryHandler::receiveAnswers(uint16_t id, std::vector<uint8_t>& buffer) {
  // A few datagrams per wake-up, so one busy socket cannot hold the others back.
  for (int i = 0; i < 8; ++i) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) return;
    const std::shared_ptr<IUdpSocket> socket = found->second.socket;
    QueryOrigin sender;
    const int received = receiveWithSender(*socket, buffer, sender);
    if (received <= 0) return;
    // Handling the answer ends the query's entry; what the failure path needs is copied first.
    const QueryOrigin client = found->second.client;
    const dns::QuestionSection asked(found->second.clientName, found->second.type,
                                     found->second.klass);
    const bool fromServerAsked =
        sender.address == found->second.server && sender.port == settings_.port;
    try {
      dns::Message message;
      message.decode(buffer.data(), static_cast<uint32_t>(received));
      handleAnswer(id, message, buffer.data(), static_cast<size_t>(received), sender);
    } catch (const std::exception& e) {
      spdlog::debug("exception: {}, {}, {}, {}", e.what(), HostName::printable(asked.name),
                    sender.address, sender.port);
      // The server's answer cannot be relayed: the client learns so at once instead of
      // waiting for its time-out. Packets from anyone else leave the query waiting.
      if (fromServerAsked) {
        erasePending(id);
        try {
          sendCodeAnswer(client, &asked, kServFail);
        } catch (const std::exception& inner) {
          spdlog::debug("no SERVFAIL for {}: {}", HostName::printable(asked.name), inner.what());
        }
      }
      return;
    }
  }
}

void DnsQueryHandler::handleDnsPacket(const uint8_t* data, size_t length, QueryOrigin origin) {
  constexpr size_t kHeaderLength = 12;
  constexpr uint8_t kResponseBit = 0x80;  // QR in the first flags byte
  try {
    dns::Message message;
    try {
      message.decode(data, static_cast<uint32_t>(length));
    } catch (const dns::Exception& e) {
      spdlog::debug("exception: {}, {}, {}, {}", e.what(), "", origin.address, origin.port);
      // A query we cannot read still gets a clear error when its header can be read.
      if (length < kHeaderLength || (data[2] & kResponseBit) != 0) return;
      origin.id = static_cast<uint32_t>((data[0] << 8) | data[1]);
      std::lock_guard<std::mutex> lock(handlerMutex_);
      if (servesClient(origin.address)) sendCodeAnswer(origin, nullptr, kFormErr);
      return;
    }
    origin.id = message.id;
    if (message.qr != 0) {
      // Answers come on the socket their query left from, never on the listen socket.
      spdlog::debug("answer on the listen socket from {}:{} dropped", origin.address, origin.port);
      return;
    }
    std::lock_guard<std::mutex> lock(handlerMutex_);
    expirePending(Clock::now());
    if (!servesClient(origin.address)) {
      spdlog::debug("dns query from {}:{} ignored: only this device is answered", origin.address,
                    origin.port);
      return;
    }
    if (message.questions.size() != 1) {
      // One question per query (RFC 9619): more would each be forwarded, a fan-out that any
      // client could use against the servers and the table of waiting queries.
      spdlog::debug("dns query from {}:{} with {} questions: FORMERR", origin.address, origin.port,
                    message.questions.size());
      sendCodeAnswer(origin, nullptr, kFormErr);
      return;
    }
    handleQuery(origin, message.questions.front(), data, length);
  } catch (const std::exception& e) {
    spdlog::debug("exception: {}, {}, {}, {}", e.what(), HostName::printable(origin.name),
                  origin.address, origin.port);
  }
}

// ----------------------------------------------------------------------------------------
// Sending and waiting queries

int DnsQueryHandler::sendBuf(const uint8_t* data, size_t length, const sockaddr_in& to) {
  if (!listenSocket_) return -ENOTCONN;
  if (tlsListenAnswers != nullptr) {
    // On the listen thread amid a batch: the answer leaves with the others of the batch.
    tlsListenAnswers->add(*listenSocket_, data, length, to);
    return static_cast<int>(length);
  }
  const int sent =
      listenSocket_->sendTo(data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (sent < 0) {
    spdlog::debug("failed to send dns data to {}:{}: {}", IUdpSocket::addressText(to),
                  ntohs(to.sin_port), -sent);
  }
  return sent;
}

void DnsQueryHandler::sendCodeAnswer(const QueryOrigin& origin,
                                     const dns::QuestionSection* question, uint32_t rcode) {
  // Written as the codec writes such a message, without building one first.
  constexpr uint32_t kBuiltAnswerSize = 1024;
  constexpr uint16_t kResponseBit = 0x8000;
  uint8_t out[kBuiltAnswerSize];
  dns::Buffer buffer(out, kBuiltAnswerSize);
  const uint16_t questions = question != nullptr ? 1 : 0;
  buffer.putHeader(static_cast<uint16_t>(origin.id),
                   static_cast<uint16_t>(kResponseBit | (rcode & 0xF)), {questions, 0, 0, 0});
  if (question != nullptr) question->encode(buffer);
  sendBuf(out, buffer.getPos(), origin.peer);
}

void DnsQueryHandler::sendDnsMessage(dns::Message& message, const sockaddr_in& to) {
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("got dns mapped answer: {}", message.asString());
  }
  std::vector<uint8_t> out(dns::kMaxMessageLength);
  uint32_t length = 0;
  message.encode(out.data(), static_cast<uint32_t>(out.size()), length);
  sendBuf(out.data(), length, to);
}

uint16_t DnsQueryHandler::freshId() {
  uint16_t id = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
      throw std::runtime_error("no random bytes for a DNS query id");
    }
  } while (pending_.count(id) != 0);
  return id;
}

void DnsQueryHandler::erasePending(uint16_t id) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  answerSockets_->remove(*found->second.socket);
  found->second.socket->close();
  pendingOrder_.erase(found->second.order);
  pending_.erase(found);
}

void DnsQueryHandler::expirePending(Clock::time_point now) {
  std::vector<PendingQuery> retries;
  while (!pendingOrder_.empty()) {
    auto found = pending_.find(pendingOrder_.front());
    if (found->second.deadline > now) break;
    spdlog::debug("dns query for {} expired without an answer from {}",
                  HostName::printable(found->second.clientName), found->second.server);
    if (!found->second.fallbacks.empty()) retries.push_back(found->second);
    erasePending(found->first);
  }
  // Sent after the loop: a send may make room in the table by dropping the oldest entry.
  for (PendingQuery& query : retries) tryNextServer(std::move(query));
}

bool DnsQueryHandler::tryNextServer(PendingQuery query) {
  query.socket.reset();
  while (!query.fallbacks.empty() && !query.packet.empty()) {
    const std::string next = query.fallbacks.front();
    query.fallbacks.erase(query.fallbacks.begin());
    spdlog::debug("dns query for {}: trying the next server {}",
                  HostName::printable(query.clientName), next);
    if (forward(query.upstream, next, query.packet, query)) return true;
  }
  return false;
}

bool DnsQueryHandler::forward(Upstream upstream, const std::string& server,
                              std::vector<uint8_t> packet, PendingQuery query) {
  while (pending_.size() >= settings_.maxPending) {
    spdlog::debug("pending DNS query table full: the oldest query is dropped");
    erasePending(pendingOrder_.front());
  }
  try {
    // Gateways are reached over the tunnel, so their queries leave from the tunnel address.
    query.socket = socketFactory_(upstream == Upstream::kGateway ? listenAddress_ : "", 0);
  } catch (const std::exception& e) {
    spdlog::debug("no socket for a dns query to {}: {}", server, e.what());
    return false;
  }
  const uint16_t id = freshId();
  packet[0] = static_cast<uint8_t>(id >> 8);
  packet[1] = static_cast<uint8_t>(id);
  const int sent =
      query.socket->sendToAddress(packet.data(), packet.size(), server, settings_.port);
  if (sent < 0) {
    spdlog::debug("failed to send dns data to {}:{}: {}", server, settings_.port, -sent);
    return false;
  }
  if (query.fallbacks.empty()) {
    query.packet.clear();
  } else {
    query.packet = packet;
  }
  query.upstream = upstream;
  query.server = server;
  query.deadline = Clock::now() + std::chrono::milliseconds(settings_.pendingTimeoutMs);
  pendingOrder_.push_back(id);
  query.order = std::prev(pendingOrder_.end());
  IUdpSocket& socket = *query.socket;
  pending_.emplace(id, std::move(query));
  if (!answerSockets_->add(socket, id)) {
    spdlog::debug("dns query to {} cannot wait for its answer", server);
    erasePending(id);
    return false;
  }
  return true;
}

}  // namespace core
