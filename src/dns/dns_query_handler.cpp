#include "dns/dns_query_handler.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <system_error>

#include "dns/host_name.h"
#include "dns/os/linux_udp_socket.h"
#include "runtime/default_configuration.h"

namespace core {

namespace {

// Received and re-encoded messages; answers built here fit in kBuiltAnswerSize.
constexpr size_t kReceiveBufferSize = dns::kMaxMessageLength;

int readInt(const Json::Value& section, const char* key, int fallback, int minimum, int maximum) {
  const Json::Value& value = section[key];
  if (value.isNull()) return fallback;
  if (!value.isIntegral() || value.asInt64() < minimum || value.asInt64() > maximum) {
    throw std::invalid_argument(std::string("Dns.") + key + " must be a number from " +
                                std::to_string(minimum) + " to " + std::to_string(maximum) +
                                ", got " + value.toStyledString());
  }
  return value.asInt();
}

}  // namespace

DnsQueryHandler::Settings DnsQueryHandler::Settings::fromConfiguration(
    const Json::Value& configuration) {
  const Json::Value& dns = configuration[config::kDns];
  Settings settings;
  if (dns[config::kOrvaneDnsResolveIp].isString()) {
    settings.resolverIp = dns[config::kOrvaneDnsResolveIp].asString();
  }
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
  upstreamSocket_ = socketFactory_("", 0);
}

DnsQueryHandler::~DnsQueryHandler() {
  stop();
  resolverStop_ = true;
  upstreamSocket_->close();
  if (resolverThread_.joinable()) resolverThread_.join();
  resolverAddress_.clear();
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
  pending_.clear();
  pendingOrder_.clear();
  resetMappingsLocked();
  listenAddress_.clear();
  allowList_.clear();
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

void DnsQueryHandler::startResolver() {
  if (resolverThread_.joinable()) return;
  resolverAddress_ = settings_.resolverIp;
  resolverThread_ = std::thread(&DnsQueryHandler::resolveThreadLoop, this);
}

// ----------------------------------------------------------------------------------------
// Threads

void DnsQueryHandler::threadLoop() {
  std::unique_lock<std::mutex> lock(handlerMutex_);
  std::string address = listenAddress_;
  bool opened = false;
  for (int attempt = 1; attempt <= settings_.listenRetries && !stopFlag_; ++attempt) {
    try {
      listenSocket_ = socketFactory_(address, settings_.port);
      Json::Value engineAddress;
      if (!engineAddress.empty()) onDnsAddress_(engineAddress);
      opened = true;
      break;
    } catch (const std::exception& e) {
      spdlog::error("failed to create socket: retry: {}, {}", attempt, e.what());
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

  std::vector<uint8_t> buffer(kReceiveBufferSize);
  while (true) {
    if (stopFlag_ || !opened) {
      spdlog::error("exiting thread loop");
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
    }
    if (!socket) continue;
    if (socket->poll(settings_.pollTimeoutMs) != 1) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const int received = socket->recvFrom(buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received <= 0) continue;
    QueryOrigin origin;
    origin.address = IUdpSocket::addressText(from);
    origin.port = ntohs(from.sin_port);
    handleDnsPacket(buffer.data(), static_cast<size_t>(received), origin, false);
  }
}

void DnsQueryHandler::resolveThreadLoop() {
  sockaddr_in resolver{};
  if (IUdpSocket::makeAddress(resolver, resolverAddress_, settings_.port) < 0) {
    spdlog::error("failed to create orvane dns resolve receive from address");
    return;
  }
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  while (!resolverStop_) {
    const int polled = upstreamSocket_->poll(settings_.pollTimeoutMs);
    if (polled < 0) return;
    if (polled == 0) {
      std::lock_guard<std::mutex> lock(handlerMutex_);
      expirePending(Clock::now());
      continue;
    }
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const int received = upstreamSocket_->recvFrom(buffer.data(), buffer.size(), 0,
                                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0 && received != -EAGAIN && received != -ECONNREFUSED) return;
    if (received <= 0) continue;
    QueryOrigin origin;
    origin.address = IUdpSocket::addressText(from);
    origin.port = ntohs(from.sin_port);
    handleDnsPacket(buffer.data(), static_cast<size_t>(received), origin, true);
  }
}

void DnsQueryHandler::handleDnsPacket(const uint8_t* data, size_t length, QueryOrigin origin,
                                      bool fromUpstream) {
  try {
    dns::Message message;
    message.decode(data, static_cast<uint32_t>(length));
    origin.id = message.id;
    std::lock_guard<std::mutex> lock(handlerMutex_);
    expirePending(Clock::now());
    if (message.qr != 0) {
      handleAnswer(message, data, length, origin, fromUpstream);
      return;
    }
    if (fromUpstream) {
      // The upstream socket only ever sent queries: whatever asks there is not answered.
      spdlog::debug("query on the upstream socket from {}:{} dropped", origin.address, origin.port);
      return;
    }
    for (const dns::QuestionSection& question : message.questions) {
      handleQuery(origin, question, data, length);
    }
  } catch (const std::exception& e) {
    spdlog::debug("exception: {}, {}, {}, {}", e.what(), HostName::printable(origin.name),
                  origin.address, origin.port);
  }
}

// ----------------------------------------------------------------------------------------
// Sending and waiting queries

int DnsQueryHandler::sendBuf(const uint8_t* data, size_t length, const std::string& address,
                             uint16_t port) {
  if (!listenSocket_) return -ENOTCONN;
  const int sent = listenSocket_->sendToAddress(data, length, address, port);
  if (sent < 0) spdlog::debug("failed to send dns data to {}:{}: {}", address, port, -sent);
  return sent;
}

void DnsQueryHandler::sendDnsMessage(dns::Message& message, const std::string& address,
                                     uint16_t port) {
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("got dns mapped answer: {}", message.asString());
  }
  std::vector<uint8_t> out(dns::kMaxMessageLength);
  uint32_t length = 0;
  message.encode(out.data(), static_cast<uint32_t>(out.size()), length);
  sendBuf(out.data(), length, address, port);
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
  pendingOrder_.erase(found->second.order);
  pending_.erase(found);
}

void DnsQueryHandler::expirePending(Clock::time_point now) {
  while (!pendingOrder_.empty()) {
    auto found = pending_.find(pendingOrder_.front());
    if (found->second.deadline > now) break;
    spdlog::debug("dns query for {} expired without an answer",
                  HostName::printable(found->second.clientName));
    erasePending(found->first);
  }
}

bool DnsQueryHandler::forward(Upstream upstream, const std::string& server,
                              std::vector<uint8_t> packet, PendingQuery query) {
  while (pending_.size() >= settings_.maxPending) {
    spdlog::debug("pending DNS query table full: the oldest query is dropped");
    erasePending(pendingOrder_.front());
  }
  const uint16_t id = freshId();
  packet[0] = static_cast<uint8_t>(id >> 8);
  packet[1] = static_cast<uint8_t>(id);
  const int sent =
      upstream == Upstream::kResolver
          ? upstreamSocket_->sendToAddress(packet.data(), packet.size(), server, settings_.port)
          : sendBuf(packet.data(), packet.size(), server, settings_.port);
  if (sent < 0) return false;
  query.upstream = upstream;
  query.server = server;
  query.deadline = Clock::now() + std::chrono::milliseconds(settings_.pendingTimeoutMs);
  pendingOrder_.push_back(id);
  query.order = std::prev(pendingOrder_.end());
  pending_.emplace(id, std::move(query));
  return true;
}

}  // namespace core
