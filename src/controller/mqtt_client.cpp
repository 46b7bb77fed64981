#include "controller/mqtt_client.h"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "runtime/host_port.h"
#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

namespace core {

namespace {

// The longest single wait without a keep-alive (a connection with one wakes when it is due).
constexpr auto kLongestWait = std::chrono::hours(1);
// SUBACK's code for a refused subscription.
constexpr int kSubscriptionRefused = 0x80;

[[noreturn]] void throwCreateFailed(int rc, const std::string& why) {
  throw SKIFFEN_EXCEPTION_NOERR("MQTTClient_create failed - " + std::to_string(rc) + " (" + why +
                                ")");
}

void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Why the library closed a connection, for the log.
std::string libraryReason(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_KEEPALIVE) return "no answer to the keep-alive ping";
  // The end of the stream: the other end closed the connection.
  if (rc == MOSQ_ERR_CONN_LOST) return "the broker closed it";
  // The library's sentences end with a full stop; here they are a clause of a longer line.
  std::string text = mosquitto_strerror(rc);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string MqttClient::resultText(int rc) {
  switch (rc) {
    case kSuccess:
      return "success";
    case 1:
      return "the broker refused the protocol version";
    case 2:
      return "the broker refused the client identifier";
    case 3:
      return "the broker is unavailable";
    case 4:
      return "the broker refused the user name or password";
    case 5:
      return "the broker refused: not authorised";
    case kFailure:
      return "the connection failed";
    case kTimedOut:
      return "no answer in time";
    case kNotConnected:
      return "not connected";
    case kTlsFailure:
      return "TLS failed";
    case kRefused:
      return "refused by the broker";
    case kBadArgument:
      return "a setting the connection cannot use";
    default:
      return "unknown";
  }
}

MqttClient::ServerAddress MqttClient::parseServerUri(const std::string& uri) {
  ServerAddress address;
  std::string rest = uri;
  const std::size_t schemeEnd = uri.find("://");
  if (schemeEnd != std::string::npos) {
    std::string scheme = uri.substr(0, schemeEnd);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest = uri.substr(schemeEnd + 3);
    if (scheme == "ssl" || scheme == "mqtts") {
      address.tls = true;
    } else if (scheme == "ws" || scheme == "wss") {
      throwCreateFailed(kBadArgument, "websocket broker addresses are not supported: " + uri);
    } else if (scheme != "tcp" && scheme != "mqtt") {
      throwCreateFailed(kBadArgument, "unsupported broker address: " + uri);
    }
  }
  address.port = address.tls ? 8883 : 1883;
  std::string portText;
  bool hasPort = false;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) throwCreateFailed(kBadArgument, "bad broker address: " + uri);
    address.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throwCreateFailed(kBadArgument, "bad broker address: " + uri);
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t colon = rest.rfind(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      portText = rest.substr(colon + 1);
      hasPort = true;
    }
  }
  const bool badHost = address.host.empty() ||
                       address.host.find_first_of("/?#@ []") != std::string::npos ||
                       (rest[0] != '[' && address.host.find(':') != std::string::npos);
  std::uint16_t port = 0;
  if (badHost || (hasPort && !core::parsePort(portText, port))) {
    throwCreateFailed(kBadArgument, "bad broker address: " + uri);
  }
  if (hasPort) address.port = port;
  return address;
}

MqttClient::MqttClient(const std::string& serverUri, const std::string& clientId)
    : server_(parseServerUri(serverUri)) {
  initLibraryOnce();
  mosq_ = mosquitto_new(clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    throwCreateFailed(kFailure, "the library refused the client identifier or has no memory");
  }
  // Calls come from other threads while ours waits: the library then only queues their
  // packets, the call wakes the receive thread, and that thread does all the writing.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, &MqttClient::onConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::onDisconnect);
  mosquitto_message_callback_set(mosq_, &MqttClient::onMessage);
  mosquitto_subscribe_callback_set(mosq_, &MqttClient::onSubscribe);
  mosquitto_unsubscribe_callback_set(mosq_, &MqttClient::onUnsubscribe);
  mosquitto_log_callback_set(mosq_, &MqttClient::onLog);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    throwCreateFailed(kFailure, std::string("no eventfd: ") + std::strerror(errno));
  }
}

MqttClient::~MqttClient() {
  if (mosq_ == nullptr) return;
  clearCallbacks();
  disconnecting_ = true;
  if (isConnected()) disconnect();
  stopReceiver();
  if (mosq_ == nullptr) return;  // left to a receiver that could not be joined
  mosquitto_destroy(mosq_);
  ::close(wakeFd_);
}

int MqttClient::setCallbacks(void* context, ConnectionLost connectionLost,
                             MessageArrived messageArrived) {
  if (messageArrived == nullptr) return kFailure;
  core::MutexLock lock(callbackMutex_);
  context_ = context;
  connectionLost_ = connectionLost;
  messageArrived_ = messageArrived;
  return kSuccess;
}

void MqttClient::clearCallbacks() {
  core::MutexLock lock(callbackMutex_);
  context_ = nullptr;
  connectionLost_ = nullptr;
  messageArrived_ = nullptr;
}

int MqttClient::connect(const MqttConnectOptions& options) {
  {
    core::MutexLock lock(stateMutex_);
    if (state_ != State::Idle || stopping_) return kBadArgument;
    state_ = State::Connecting;
    connectRc_ = kFailure;
  }
  disconnecting_ = false;
  tlsErrorSeen_ = false;
  auto fail = [this](int rc) {
    core::MutexLock lock(stateMutex_);
    state_ = State::Closed;
    return rc;
  };
  if (options.tlsEnabled() && !server_.tls) {
    // The TLS settings would be silently unused on a clear connection.
    spdlog::error("MQTT: TLS options for a broker address without TLS");
    return fail(kBadArgument);
  }
  sslErrors_ = options.sslErrorSink();
  if (options.hasCredentials() &&
      mosquitto_username_pw_set(mosq_, options.user().c_str(), options.password().c_str()) !=
          MOSQ_ERR_SUCCESS) {
    return fail(kBadArgument);
  }
  if (server_.tls) {
    // An address with TLS gets the full check even without TLS options.
    const auto ctx = options.createTlsContext(server_.host, sslErrors_);
    if (!ctx) return fail(kTlsFailure);
    // Our context exactly as made: the library adds nothing to it (and takes a reference).
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, ctx.get()) != MOSQ_ERR_SUCCESS) {
      sslErrors_.report("the MQTT library cannot use TLS");
      return fail(kTlsFailure);
    }
  }
  const int rc = mosquitto_connect_async(mosq_, server_.host.c_str(), server_.port,
                                         options.keepAliveSeconds());
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string reason = libraryReason(rc);
    // The Push module says it for people, with what it means for pushes.
    spdlog::debug("MQTT: cannot connect to {}:{}: {}", server_.host, server_.port, reason);
    {
      core::MutexLock lock(stateMutex_);
      failureReason_ = reason;
    }
    return fail(rc == MOSQ_ERR_TLS ? kTlsFailure : kFailure);
  }
  keepAlive_ = std::chrono::seconds(options.keepAliveSeconds());
  lastIn_ = lastOut_ = lastCheck_ = std::chrono::steady_clock::now();
  if (!receiver_.joinable()) receiver_ = std::thread([this] { receiveLoop(); });
  wakeReceiver();

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.connectTimeoutSeconds());
  bool timedOut = false;
  int result = kFailure;
  {
    core::UniqueLock lock(stateMutex_);
    const bool answered = changed_.wait_until(lock.native(), deadline, [this] {
      stateMutex_.AssertHeld();
      return state_ != State::Connecting;
    });
    if (!answered) {
      timedOut = true;
      state_ = State::Closed;
      connectRc_ = kTimedOut;
      failureReason_ = "no answer within " + std::to_string(options.connectTimeoutSeconds()) + " s";
    }
    result = connectRc_;
  }
  if (timedOut) {
    // Ends the attempt; the socket goes with the client at the latest.
    disconnecting_ = true;
    mosquitto_disconnect(mosq_);
    wakeReceiver();
  }
  return result;
}

std::pair<std::string, std::string> MqttClient::connectionEnds() {
  std::pair<std::string, std::string> ends;
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return ends;
  auto text = [](const sockaddr_storage& address) {
    char out[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, out, sizeof out);
    } else if (address.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, out,
                sizeof out);
    }
    return std::string(out);
  };
  sockaddr_storage local{}, remote{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) ends.first = text(local);
  length = sizeof remote;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) == 0) {
    ends.second = text(remote);
  }
  return ends;
}

int MqttClient::subscribe(const std::string& topic, int qos) {
  if (!isConnected()) return kNotConnected;
  int mid = 0;
  const int rc = mosquitto_subscribe(mosq_, &mid, topic.c_str(), qos);
  wakeReceiver();
  if (rc != MOSQ_ERR_SUCCESS) {
    spdlog::info("MQTT: subscribe {} failed: {}", topic, mosquitto_strerror(rc));
    return rc == MOSQ_ERR_NO_CONN ? kNotConnected : kBadArgument;
  }
  return waitForAck(mid);
}

int MqttClient::unsubscribe(const std::string& topic) {
  return unsubscribeWithin(topic, kAckTimeoutMs);
}

int MqttClient::checkAlive(int timeoutMs) { return unsubscribeWithin(kAliveTopic, timeoutMs); }

std::chrono::microseconds MqttClient::roundTrip() {
  const int fd = mosquitto_socket(mosq_);
  if (fd < 0) return std::chrono::microseconds(0);
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::chrono::microseconds(0);
  }
  return std::chrono::microseconds(info.tcpi_rtt);
}

int MqttClient::unsubscribeWithin(const std::string& topic, int timeoutMs) {
  if (!isConnected()) return kNotConnected;
  int mid = 0;
  const int rc = mosquitto_unsubscribe(mosq_, &mid, topic.c_str());
  wakeReceiver();
  if (rc != MOSQ_ERR_SUCCESS) {
    spdlog::info("MQTT: unsubscribe {} failed: {}", topic, mosquitto_strerror(rc));
    return rc == MOSQ_ERR_NO_CONN ? kNotConnected : kBadArgument;
  }
  return waitForAck(mid, timeoutMs);
}

int MqttClient::waitForAck(int mid, int timeoutMs) {
  core::UniqueLock lock(stateMutex_);
  const bool answered =
      changed_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs), [this, mid] {
        stateMutex_.AssertHeld();
        const auto ack = acks_.find(mid);
        return (ack != acks_.end() && ack->second.done) || state_ != State::Connected;
      });
  const auto ack = acks_.find(mid);
  int rc = kNotConnected;
  if (ack != acks_.end() && ack->second.done) {
    rc = ack->second.rc;
  } else if (!answered) {
    rc = kTimedOut;
  }
  if (ack != acks_.end()) {
    acks_.erase(ack);
  } else if (rc != kNotConnected) {
    // Not acknowledged yet: a late answer is dropped instead of waiting for a later packet of
    // the same id.
    acks_[mid] = Ack{true, kTimedOut};
  }
  return rc;
}

void MqttClient::acknowledged(int mid, int rc) {
  {
    core::MutexLock lock(stateMutex_);
    auto ack = acks_.find(mid);
    if (ack != acks_.end() && ack->second.done && ack->second.rc == kTimedOut) {
      acks_.erase(ack);  // its caller gave up waiting
      return;
    }
    acks_[mid] = Ack{true, rc};
  }
  changed_.notify_all();
}

void MqttClient::disconnect(int timeoutMs) {
  disconnecting_ = true;
  {
    core::MutexLock lock(stateMutex_);
    if (state_ != State::Connected && state_ != State::Connecting) return;
  }
  const int rc = mosquitto_disconnect(mosq_);
  wakeReceiver();
  if (rc != MOSQ_ERR_SUCCESS) {
    if (rc != MOSQ_ERR_NO_CONN) spdlog::warn("MQTT: disconnect failed: {}", mosquitto_strerror(rc));
    return;
  }
  core::UniqueLock lock(stateMutex_);
  const bool closed =
      changed_.wait_for(lock.native(), std::chrono::milliseconds(timeoutMs), [this] {
        stateMutex_.AssertHeld();
        return state_ == State::Closed;
      });
  if (!closed) spdlog::warn("MQTT: the broker connection did not close within {} ms", timeoutMs);
}

std::string MqttClient::failureReason() {
  core::MutexLock lock(stateMutex_);
  return failureReason_;
}

bool MqttClient::isConnected() {
  core::MutexLock lock(stateMutex_);
  return state_ == State::Connected;
}

void MqttClient::stopReceiver() {
  {
    core::MutexLock lock(stateMutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (!receiver_.joinable()) return;
  // Queues a DISCONNECT while the socket is open; the loop writes it and ends.
  mosquitto_disconnect(mosq_);
  wakeReceiver();
  if (receiver_.get_id() == std::this_thread::get_id()) {
    // Dropped from inside its own callback: the loop still runs on the library's handle, so
    // the handle is left to the process's end rather than freed under it.
    spdlog::error("MQTT: client destroyed from its own callback; its handle is left open");
    receiver_.detach();
    mosq_ = nullptr;
    return;
  }
  receiver_.join();
}

void MqttClient::receiveLoop() {
  nameThisThread("mqtt-receive");
  while (true) {
    {
      core::UniqueLock lock(stateMutex_);
      if (state_ == State::Closed || state_ == State::Idle) {
        // Nothing more to serve: the client is reconnected by making a new one.
        changed_.wait(lock.native(), [this] {
          stateMutex_.AssertHeld();
          return stopping_;
        });
      }
      if (stopping_) return;
    }
    const int rc = serveOnce();
    if (rc == MOSQ_ERR_SUCCESS) continue;
    const std::string reason = libraryReason(rc);  // before anything else sets errno
    if (mosquitto_socket(mosq_) != -1) {
      // An error that leaves the socket open (the loop cannot watch it): the connection
      // cannot be served and counts as broken. What it means for pushes is the Push module's
      // line.
      spdlog::debug("MQTT: the receive loop failed: {}", reason);
    }
    socketClosed(rc, reason);
  }
}

int MqttClient::serveOnce() {
  const int sock = mosquitto_socket(mosq_);
  if (sock < 0) return MOSQ_ERR_NO_CONN;
  pollfd fds[2] = {{sock, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  if (mosquitto_want_write(mosq_)) fds[0].events |= POLLOUT;
  if (::poll(fds, 2, waitMs(std::chrono::steady_clock::now())) < 0 && errno != EINTR) {
    return MOSQ_ERR_ERRNO;
  }
  const auto now = std::chrono::steady_clock::now();
  if ((fds[1].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    if (::read(wakeFd_, &count, sizeof count) < 0 && errno != EAGAIN) return MOSQ_ERR_ERRNO;
  }
  // The TLS handshake goes on through the library's read whichever way the socket is ready.
  if ((fds[0].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) != 0) {
    if ((fds[0].revents & POLLIN) != 0) lastIn_ = now;
    const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(mosq_));
    const bool handshaking = ssl != nullptr && SSL_is_init_finished(ssl) == 0;
    const int rc = mosquitto_loop_read(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return rc;
    // The library takes a socket error during the TLS handshake (a refused connection, a
    // broker that hung up) for a handshake still under way, and the socket would report the
    // error to every wait: the connection has failed.
    if (handshaking && (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error == 0) {
        error = ECONNRESET;
      }
      errno = error;
      return MOSQ_ERR_ERRNO;
    }
  }
  if (mosquitto_want_write(mosq_)) {
    lastOut_ = now;
    const int rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return rc;
  }
  if (now >= lastCheck_ + std::chrono::seconds(1)) {
    // Sends the ping when it is due, or ends a connection whose ping went unanswered.
    lastCheck_ = now;
    const int rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return rc;
    if (mosquitto_want_write(mosq_)) {
      lastOut_ = now;
      const int written = mosquitto_loop_write(mosq_, 1);
      if (written != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return written;
    }
  }
  return MOSQ_ERR_SUCCESS;
}

int MqttClient::waitMs(std::chrono::steady_clock::time_point now) const {
  using std::chrono::milliseconds;
  auto due = now + kLongestWait;
  if (keepAlive_.count() > 0) {
    // The library pings once the keep-alive has passed since the last traffic either way,
    // counted in whole seconds: a second later it has surely passed.
    due = std::min(lastIn_, lastOut_) + keepAlive_ + std::chrono::seconds(1);
    due = std::max(due, lastCheck_ + std::chrono::seconds(1));
  }
  return static_cast<int>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(due - now).count()));
}

void MqttClient::wakeReceiver() {
  const std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0 && errno != EAGAIN) {
    spdlog::warn("MQTT: cannot wake the receive thread: {}", std::strerror(errno));
  }
}

void MqttClient::socketClosed(int libraryRc, const std::string& reason) {
  bool lost = false;
  {
    core::MutexLock lock(stateMutex_);
    if (state_ == State::Connecting) {
      connectRc_ = tlsErrorSeen_ || libraryRc == MOSQ_ERR_TLS ? kTlsFailure : kFailure;
    }
    if (state_ == State::Connecting || state_ == State::Connected) failureReason_ = reason;
    lost = state_ == State::Connected && !disconnecting_;
    if (state_ != State::Idle) state_ = State::Closed;
    for (auto& ack : acks_) {
      if (!ack.second.done) ack.second = Ack{true, kNotConnected};
    }
  }
  changed_.notify_all();
  if (!lost) return;
  spdlog::debug("MQTT: connection to {}:{} lost: {} ({})", server_.host, server_.port, reason,
                libraryRc);
  ConnectionLost callback = nullptr;
  void* context = nullptr;
  {
    core::MutexLock lock(callbackMutex_);
    callback = connectionLost_;
    context = context_;
  }
  if (callback != nullptr) callback(context, reason);
}

void MqttClient::onConnect(mosquitto*, void* self, int rc) {
  auto* client = static_cast<MqttClient*>(self);
  {
    core::MutexLock lock(client->stateMutex_);
    if (client->state_ != State::Connecting) return;
    client->connectRc_ = rc >= 0 && rc <= 5 ? rc : kRefused;
    client->state_ = rc == 0 ? State::Connected : State::Closed;
  }
  client->changed_.notify_all();
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc) {
  static_cast<MqttClient*>(self)->socketClosed(rc, libraryReason(rc));
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  MessageArrived arrived = nullptr;
  void* context = nullptr;
  {
    core::MutexLock lock(client->callbackMutex_);
    arrived = client->messageArrived_;
    context = client->context_;
  }
  if (arrived == nullptr || message == nullptr || message->topic == nullptr) return;
  const std::string topic(message->topic);
  const std::string payload = message->payloadlen > 0
                                  ? std::string(static_cast<const char*>(message->payload),
                                                static_cast<std::size_t>(message->payloadlen))
                                  : std::string();
  arrived(context, topic, payload);
}

void MqttClient::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  const bool refused = count < 1 || granted == nullptr || granted[0] >= kSubscriptionRefused;
  static_cast<MqttClient*>(self)->acknowledged(mid, refused ? kRefused : kSuccess);
}

void MqttClient::onUnsubscribe(mosquitto*, void* self, int mid) {
  static_cast<MqttClient*>(self)->acknowledged(mid, kSuccess);
}

void MqttClient::onLog(mosquitto*, void* self, int level, const char* text) {
  if (text == nullptr) return;
  auto* client = static_cast<MqttClient*>(self);
  const std::string line(text);
  bool connecting = false;
  {
    core::MutexLock lock(client->stateMutex_);
    connecting = client->state_ == State::Connecting;
  }
  // OpenSSL's lines of a failed handshake are the connect's TLS errors; socket errors
  // (OpenSSL's "system library") and the end of a connection that was up are not.
  const bool tlsError = level == MOSQ_LOG_ERR && line.rfind("OpenSSL Error", 0) == 0 &&
                        line.find("system library") == std::string::npos;
  if (tlsError && connecting) {
    client->tlsErrorSeen_ = true;
    client->sslErrors_.report(line);
    return;
  }
  // The library's own words on what it met: the Push module says what it means.
  spdlog::debug("MQTT library: {}", line);
}

}  // namespace core
