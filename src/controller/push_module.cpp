#include "controller/push_module.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "controller/mqtt_cert_files.h"
#include "controller/mqtt_client.h"
#include "controller/mqtt_connect_options.h"
#include "controller/push_message.h"
#include "runtime/actions/core_actions.h"
#include "runtime/actions/dns_actions.h"
#include "runtime/actions/push_actions.h"
#include "runtime/cfx_handle.h"
#include "runtime/cfx_subscription.h"
#include "runtime/clock.h"
#include "runtime/configuration.h"
#include "runtime/core_utils.h"
#include "runtime/default_configuration.h"
#include "runtime/json_reader.h"
#include "runtime/network_change.h"
#include "runtime/sys_exception.h"

namespace core {

namespace {

constexpr const char* kErrorId = "PushModule";
constexpr const char* kSplitErrorId = "handlePush split";
constexpr const char* kSplitInvalidErrorId = "handlePush split invalid";

// PushNotification keys beside BrokerAddress: the CA file for brokers reached with a user name
// and password (empty: the system's trust store), the bounds of split-message reassembly and
// the connect time-out; each falls back to its built-in value when absent.
constexpr const char* kBrokerCaFile = "BrokerCaFile";
constexpr const char* kMaxMessageBytes = "MaxMessageBytes";
constexpr const char* kMaxSplitAmount = "MaxSplitAmount";
constexpr const char* kMaxSplitBytes = "MaxSplitBytes";
constexpr const char* kSplitExpirySeconds = "SplitExpirySeconds";
constexpr const char* kMaxSplitMessages = "MaxSplitMessages";
constexpr const char* kMaxSplitBytesPerSender = "MaxSplitBytesPerSender";
constexpr const char* kMaxSplitMessagesPerSender = "MaxSplitMessagesPerSender";
// At most one error event about refused pieces per this many seconds (60 by default).
constexpr const char* kSplitReportSeconds = "SplitReportSeconds";
constexpr const char* kConnectTimeout = "ConnectTimeout";  // seconds

// The deadline of a check's round trip: four round-trip times of the connection and some
// slack for the broker, never shorter or longer than these; without a known round-trip time,
// a second. The disconnect of a connection found dead waits only briefly for its end.
constexpr std::int64_t kAliveDeadlineMinMs = 300;
constexpr std::int64_t kAliveDeadlineMaxMs = 2000;
constexpr std::int64_t kAliveDeadlineSlackMs = 200;
constexpr int kAliveDeadlineUnknownMs = 1000;
constexpr int kCheckDisconnectMs = 500;

Json::Value pushSettings() {
  return Configuration::sectionIn(*Configuration::getInstance().snapshot(),
                                  config::kPushNotification);
}

// Every "from" in text replaced by "to", scanning on after each replacement.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A connect the broker did not take: what() is the library's account (for the controller's
// error event), `words` what a person reads in the log and the status.
struct ConnectFailed : std::runtime_error {
  ConnectFailed(const std::string& account, std::string words, bool actionable)
      : std::runtime_error(account), words(std::move(words)), actionable(actionable) {}
  std::string words;
  bool actionable;  // the broker refused us (or we it): the settings need a look
};

// Why a connect with the client's result `rc` failed, in words; `reason` is the client's own
// (a socket error, a TLS error), empty when it has none.
std::string connectFailureWords(int rc, const std::string& reason) {
  const auto with = [&reason](const std::string& what) {
    return reason.empty() ? what : what + " (" + reason + ")";
  };
  switch (rc) {
    case MqttClient::kRefusedProtocolVersion:
      return "it does not take this client's protocol version";
    case MqttClient::kRefusedIdentifier:
      return "it refused the client identifier";
    case MqttClient::kBrokerUnavailable:
      return "it says it is unavailable";
    case MqttClient::kRefusedCredentials:
      return "it refused the user name or password";
    case MqttClient::kNotAuthorised:
      return "it refused the client as not authorised";
    case MqttClient::kFailure:
      return reason.empty() ? "no connection could be made" : reason;
    case MqttClient::kTimedOut:
      return reason.empty() ? "no answer in time" : reason;
    case MqttClient::kTlsFailure:
      return with("the TLS handshake failed");
    case MqttClient::kRefused:
      return "it refused the connection";
    case MqttClient::kBadArgument:
      return "the push settings cannot be used for it";
    default:
      return with("the connection failed");
  }
}

// A connect whose client terminate dropped meanwhile (the module is stopping or reconnecting).
struct ConnectCancelled : std::runtime_error {
  ConnectCancelled() : std::runtime_error("push connect cancelled") {}
};

}  // namespace

PushModule::PushModule(CfxHandle* handle) : ControllerModule(handle, ModuleType::Push) {}

PushModule::~PushModule() { terminate(); }

void PushModule::initialize() {
  pushPublisher = getHandle()->createSubscription(push_action::kPushMessage);
  log(log_level::kDebug, "Module Loaded");
}

void PushModule::processCBT(CBTPtr& cbt) {
  if (cbt->getOpType() == CBT::RESPONSE) {
    // Answers to this module's own 903, 706, error events and publications: not used, but a
    // publication's push no longer waits.
    if (cbt->getRequest().getAction() == push_action::kPushMessage) {
      const Json::Value& message = cbt->getRequest().getParams()["message"];
      noteAnswered(message.isString() ? message.asString().size() : 0);
    }
    freeCBT(cbt);
    return;
  }
  switch (cbt->getRequest().getAction()) {
    case push_action::kConnect:
      connect(cbt);
      break;
    case push_action::kRegisterTopic:
      registerTopic(cbt);
      break;
    case push_action::kUnregisterTopic:
      unregisterTopic(cbt);
      break;
    case push_action::kStatus:
      status(cbt);
      break;
    case push_action::kDisconnect:
      disconnect(cbt);
      break;
    case push_action::kActionStats:
      replyActionStats(cbt);
      break;
    case push_action::kCheckConnection:
      checkConnection(cbt);
      break;
    default:
      unsupportedAction(cbt);
      break;
  }
}

void PushModule::connect(const CBTPtr& cbt) {
  terminate();
  try {
    connectOrThrow(cbt->getRequest().getParams());
    lastRegistration = cbt->getRequest().getParams();
    cbt->setResponse(true);
    log(log_level::kDebug, "Push registered");
    noteConnected();
  } catch (const ConnectCancelled& e) {
    log(log_level::kInfo, skiffen::ReasonText(e));
    cbt->setResponse(std::string(e.what()), false);
  } catch (const std::exception& e) {
    // The answer reaches the status a user reads: the message without the place of the throw;
    // for a broker that was not connected, what happened in words.
    const auto* own = dynamic_cast<const skiffen::SysException*>(&e);
    const auto* failed = dynamic_cast<const ConnectFailed*>(&e);
    const std::string why = failed != nullptr ? "not connected to the broker at " +
                                                    currentBroker() + ": " + failed->words
                            : own != nullptr ? own->message()
                                             : std::string(e.what());
    log(log_level::kDebug, "connect failed:", e.what());
    // One line that says what failed; the library's account stays in the error event. The
    // later attempts of one outage are retries, at info, with no further error event; only
    // a refusal (which needs a look at the settings) is said again, once.
    const bool actionable = failed == nullptr || failed->actionable;
    const int level = noteDown(why, actionable, log_level::kError);
    const std::string what =
        failed != nullptr ? "the broker at " + currentBroker() + ": " + failed->words : why;
    if (level >= log_level::kWarning) {
      log(level, "cannot connect to",
          what +
              "; pushes from the controller do not arrive until "
              "it connects");
      sendErrorEvent(kErrorId, log_level::kError, e.what());
    } else {
      log(level, "still cannot connect to", what);
    }
    Json::Value answer = CBT::textValue(why);
    if (brokerNotReached) answer[push_action::kBrokerNotReached] = true;
    cbt->setResponse(answer, false);
  }
  completeCBT(cbt);
}

int PushModule::noteDown(const std::string& why, bool actionable, int firstLevel) {
  constexpr std::size_t kCausesKept = 16;  // a bound on what one outage remembers
  std::lock_guard<std::mutex> lock(outageMutex);
  if (!outage) {
    outage = Outage{std::chrono::steady_clock::now(), why, {why}, firstLevel >= log_level::kError};
    return firstLevel;
  }
  const bool newCause = outage->causes.count(why) == 0;
  if (newCause && outage->causes.size() < kCausesKept) outage->causes.insert(why);
  // The outage was said once: what follows is its retries, unless the broker now refuses us,
  // which an administrator acts on (said once per cause, and one error per outage at most).
  if (!newCause || !actionable) return log_level::kInfo;
  if (outage->errorSaid) return log_level::kWarning;
  outage->errorSaid = true;
  return log_level::kError;
}

void PushModule::noteConnected() {
  std::optional<Outage> ended;
  {
    std::lock_guard<std::mutex> lock(outageMutex);
    ended.swap(outage);
  }
  if (!ended) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - ended->since)
                           .count() /
                       1000.0;
  log(log_level::kInfo, "connected to the broker at", currentBroker(), "again after",
      fmt::format("{:.1f}", seconds), "s without it; the outage began with:", ended->why);
}

void PushModule::connectOrThrow(const Json::Value& request) {
  brokerNotReached = false;
  tlsErrorSeen = false;
  // Every member below is read from an object: anything else would surface as a JSON
  // library error in the status instead of what is wrong.
  if (!request.isObject()) {
    throw SKIFFEN_EXCEPTION_NOERR("the controller's push registration is not a JSON object");
  }
  const Json::Value params = request;
  const std::string alpn = params["sslAlpn"].empty() ? std::string() : params["sslAlpn"].asString();
  std::string broker =
      params["BrokerAddress"].empty()
          ? Configuration::getInstance().text(config::kPushNotification, config::kBrokerAddress, "")
          : params["BrokerAddress"].asString();
  // With ALPN the broker is reached on the HTTPS port.
  if (!alpn.empty() && broker.find(":443") == std::string::npos) replaceAll(broker, "8883", "443");

  Json::Value dnsParams(Json::objectValue);
  dnsParams["url"] = broker;
  sendCBT(ModuleType::Dns, dns_action::kRecordServerNames, dnsParams);

  const bool ssl = params["ssl"].asBool();
  const Json::Value& cert = params["cert"];
  const bool withCert = !cert.empty();
  // A clear address would leave the TLS settings unused.
  if (ssl && !MqttClient::parseServerUri(broker).tls) {
    throw SKIFFEN_EXCEPTION_NOERR("push broker address is not a TLS address: " + broker);
  }
  if (withCert && !cert.isObject()) {
    throw SKIFFEN_EXCEPTION_NOERR("the controller's push certificate is not a JSON object");
  }
  if (withCert && !ssl) {
    throw SKIFFEN_EXCEPTION_NOERR("push registration carries certificates without TLS");
  }

  const std::string pushId = params["PushID"].asCString();
  auto mqtt = std::make_shared<MqttClient>(broker, pushId);
  {
    std::lock_guard<std::mutex> lock(clientMutex);
    client = mqtt;
    brokerAddress = broker;
  }
  {
    std::lock_guard<std::mutex> lock(outageMutex);
    lastTlsError.clear();
  }
  const int callbacks =
      mqtt->setCallbacks(this, &PushModule::onConnectionLost, &PushModule::onMessageArrived);
  if (callbacks != MqttClient::kSuccess) {
    throw SKIFFEN_EXCEPTION_NOERR("MQTTClient_setCallbacks failed - " + std::to_string(callbacks));
  }

  MqttConnectOptions options;
  const Json::Value timeout = pushSettings()[kConnectTimeout];
  if (timeout.isInt() && timeout.asInt() > 0) options.setConnectTimeout(timeout.asInt());
  std::unique_ptr<MqttCertFiles> files;
  if (ssl) {
    options.enableTls();
    options.setSslErrorCallback(&PushModule::onSslError, this);
  }
  if (!withCert) {
    if (!params["username"].empty()) {
      options.setCredentials(params["username"].asCString(), params["password"].asCString());
    }
    const std::string caFile =
        Configuration::getInstance().text(config::kPushNotification, kBrokerCaFile, "");
    if (ssl && !caFile.empty()) options.setTrustStore(caFile);
  } else {
    files = std::make_unique<MqttCertFiles>(CoreUtils::getFilePath(kCertFolder));
    const std::string trustCertPath = files->write(kTrustCertFile, cert["trustCert"].asString(),
                                                   "failed to write trust cert to file");
    const std::string certPath =
        files->write(kCertFile, cert["cert"].asString(), "failed to write cert to file");
    const std::string privateKeyPath = files->write(
        kPrivateKeyFile, cert["privateKeyPksc8"].asString(), "failed to write private key to file");
    options.setTrustStore(trustCertPath);
    options.setClientCertificate(certPath, privateKeyPath, pushId);
    if (!alpn.empty()) options.setAlpn(alpn);
  }

  const int rc = mqtt->connect(options);
  // The key material is needed only while the connect reads it.
  files.reset();
  if (currentClient() != mqtt) throw ConnectCancelled();
  if (rc != MqttClient::kSuccess) {
    // The broker's refusals of the client (CONNACK 1, 2, 4, 5) and TLS errors say the
    // registration does not fit it; the rest (no connection, a time-out, "unavailable") says
    // nothing about the registration.
    const bool refused =
        (rc >= 1 && rc <= 5 && rc != 3) || rc == MqttClient::kTlsFailure || tlsErrorSeen;
    brokerNotReached = !refused;
    std::string reason = mqtt->failureReason();
    if (rc == MqttClient::kTlsFailure || tlsErrorSeen) {
      std::lock_guard<std::mutex> lock(outageMutex);
      if (!lastTlsError.empty()) reason = lastTlsError;
    }
    throw ConnectFailed("MQTTClient_connect failed - " + std::to_string(rc) + " (" +
                            MqttClient::resultText(rc) + ", broker " + broker + ")",
                        connectFailureWords(tlsErrorSeen ? MqttClient::kTlsFailure : rc, reason),
                        refused);
  }

  const std::string deviceTopic = params["deviceTopic"].asCString();
  std::vector<std::string> orgTopics;
  for (const Json::Value& topic : params["orgTopics"]) orgTopics.emplace_back(topic.asCString());
  const std::string userTopic =
      params["userTopic"].empty() ? std::string() : params["userTopic"].asCString();
  // Known before the first subscription, since a push may arrive right after it.
  topics.setRegistration(deviceTopic, userTopic, orgTopics);
  subscribeOrThrow(*mqtt, deviceTopic);
  for (const std::string& topic : orgTopics) subscribeOrThrow(*mqtt, topic);
  if (!userTopic.empty()) subscribeOrThrow(*mqtt, userTopic);
  for (const std::string& topic : topics.registered()) subscribeOrThrow(*mqtt, topic);
  markConnected(mqtt);
  // A change of the network makes the connection anew only when it moves its path.
  const std::pair<std::string, std::string> ends = mqtt->connectionEnds();
  NetworkPath::noteConnection(NetworkPath::kPushConnection, ends.first, ends.second);
}

void PushModule::markConnected(const std::shared_ptr<MqttClient>& mqtt) {
  {
    std::lock_guard<std::mutex> lock(clientMutex);
    if (client != mqtt) throw ConnectCancelled();
    connected = true;
  }
  // A loss reported before `connected` was set went unnoticed; whoever clears the flag first
  // (this check or the loss callback) reports it.
  if (!mqtt->isConnected() && connected.exchange(false)) {
    brokerNotReached = true;
    throw SKIFFEN_EXCEPTION_NOERR("push connection lost while connecting");
  }
}

std::string PushModule::currentBroker() const {
  std::lock_guard<std::mutex> lock(clientMutex);
  return brokerAddress;
}

std::shared_ptr<MqttClient> PushModule::currentClient() const {
  std::lock_guard<std::mutex> lock(clientMutex);
  return client;
}

void PushModule::subscribeOrThrow(MqttClient& mqtt, const std::string& topic) {
  log(log_level::kDebug, "subscribeOrThrow:", topic);
  const int rc = mqtt.subscribe(topic, kQos);
  if (rc != MqttClient::kSuccess) {
    // A subscription cut by the broker going away is no refusal of the topic.
    brokerNotReached = !mqtt.isConnected();
    throw SKIFFEN_EXCEPTION_NOERR("MQTTClient_subscribe failed - " + std::to_string(rc) + " " +
                                  topic);
  }
}

void PushModule::registerTopic(const CBTPtr& cbt) {
  const Json::Value& value = cbt->getRequest().getParams()["topic"];
  if (!value.isString() || value.asString().empty()) {
    // An empty or missing topic would make every later connect fail at its subscription.
    cbt->setResponse("registerTopic: topic must be a non-empty text", false);
    completeCBT(cbt);
    return;
  }
  const std::string topic = value.asString();
  cbt->setResponse(true);
  log(log_level::kDebug, "registerTopic:", topic);
  if (topics.registerTopic(topic)) {
    auto mqtt = currentClient();
    if (connected && mqtt) {
      const int rc = mqtt->subscribe(topic, kQos);
      if (rc != MqttClient::kSuccess) {
        cbt->setResponse("MQTTClient_subscribe failed - " + std::to_string(rc) + " " + topic,
                         false);
      }
    }
  }
  completeCBT(cbt);
}

void PushModule::unregisterTopic(const CBTPtr& cbt) {
  const std::string topic = cbt->getRequest().getParams()["topic"].asString();
  log(log_level::kDebug, "unregisterTopic:", topic);
  const PushTopics::Release release = topics.unregisterTopic(topic);
  if (release == PushTopics::Release::Unknown) {
    cbt->setResponse("unregisterTopic no such topic: " + topic, false);
    completeCBT(cbt);
    return;
  }
  cbt->setResponse(true);
  if (release == PushTopics::Release::Removed) {
    auto mqtt = currentClient();
    if (connected && mqtt) {
      const int rc = mqtt->unsubscribe(topic);
      if (rc != MqttClient::kSuccess) {
        cbt->setResponse("MQTTClient_unsubscribe failed - " + std::to_string(rc) + " " + topic,
                         false);
      }
    }
  }
  completeCBT(cbt);
}

void PushModule::status(const CBTPtr& cbt) {
  Json::Value data(Json::objectValue);
  data["status"] = connected ? "connected" : "disconnected";
  cbt->setResponse(data, true);
  completeCBT(cbt);
}

void PushModule::checkConnection(const CBTPtr& cbt) {
  Json::Value data(Json::objectValue);
  data[push_action::kAlive] = false;
  data[push_action::kRenewed] = false;
  const std::shared_ptr<MqttClient> mqtt = currentClient();
  if (!connected || !mqtt || lastRegistration.isNull()) {
    // Nothing to check: a lost connection is made again by Core.
    log(log_level::kDebug, "checkConnection: not connected");
    cbt->setResponse(data, true);
    completeCBT(cbt);
    return;
  }
  const Json::Value& timeout = cbt->getRequest().getParams()["timeoutMs"];
  const int deadlineMs =
      timeout.isInt() && timeout.asInt() > 0 ? timeout.asInt() : aliveDeadlineMs(*mqtt);
  const core::Stopwatch took;
  const int rc = mqtt->checkAlive(deadlineMs);
  if (rc == MqttClient::kSuccess) {
    log(log_level::kDebug, "checkConnection: the broker answered in", took.elapsedMs(), "ms");
    data[push_action::kAlive] = true;
    cbt->setResponse(data, true);
    completeCBT(cbt);
    return;
  }
  // A loss reported meanwhile goes the usual way (Core connects again); so does a connection
  // replaced meanwhile.
  if (!connected || currentClient() != mqtt) {
    log(log_level::kDebug, "checkConnection: the connection ended during the check");
    cbt->setResponse(data, true);
    completeCBT(cbt);
    return;
  }
  log(log_level::kInfo, "the broker did not answer within", deadlineMs, "ms (",
      MqttClient::resultText(rc), "): the push connection is made anew");
  // Whatever the dead connection would still send goes nowhere: a short wait for its end.
  dropClient(kCheckDisconnectMs);
  try {
    connectOrThrow(lastRegistration);
    noteConnected();
    data[push_action::kRenewed] = true;
    log(log_level::kInfo, "the push connection was made anew after", took.elapsedMs(), "ms");
  } catch (const std::exception& e) {
    // As a lost connection: Core makes it again, with its waits.
    const auto* own = dynamic_cast<const skiffen::SysException*>(&e);
    const std::string why = own != nullptr ? own->message() : std::string(e.what());
    const auto* failed = dynamic_cast<const ConnectFailed*>(&e);
    const std::string words =
        failed != nullptr ? "the broker at " + currentBroker() + ": " + failed->words : why;
    log(log_level::kDebug, "connect failed:", e.what());
    const int level = noteDown("the connection could not be made anew: " + words,
                               failed == nullptr || failed->actionable, log_level::kWarning);
    log(level, "the push connection could not be made anew:", words);
    dropClient(kCheckDisconnectMs);
    sendCBT(ModuleType::Core, core_action::kPushConnectionLost, Json::Value());
  }
  cbt->setResponse(data, true);
  completeCBT(cbt);
}

int PushModule::aliveDeadlineMs(MqttClient& mqtt) {
  const auto roundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(mqtt.roundTrip());
  if (roundTrip.count() <= 0) return kAliveDeadlineUnknownMs;
  const auto deadline = 4 * roundTrip.count() + kAliveDeadlineSlackMs;
  return static_cast<int>(
      std::clamp<std::int64_t>(deadline, kAliveDeadlineMinMs, kAliveDeadlineMaxMs));
}

void PushModule::disconnect(const CBTPtr& cbt) {
  lastRegistration = Json::Value();
  terminate();
  topics.clearRegistered();
  topics.clearRegistration();
  splitBuffers.clear();
  cbt->setResponse(true);
  completeCBT(cbt);
}

void PushModule::terminate() { dropClient(MqttClient::kDisconnectTimeoutMs); }

void PushModule::dropClient(int disconnectTimeoutMs) {
  std::shared_ptr<MqttClient> old;
  bool wasConnected = false;
  {
    std::lock_guard<std::mutex> lock(clientMutex);
    old = std::move(client);
    client.reset();
    wasConnected = connected.exchange(false);
  }
  log(log_level::kDebug, "terminate:", old ? 1 : 0, wasConnected ? 1 : 0);
  if (!old) return;
  NetworkPath::forgetConnection(NetworkPath::kPushConnection);
  old->clearCallbacks();
  if (wasConnected) old->disconnect(disconnectTimeoutMs);
  // Destroys the library client now, or when a call still running on it (a connect on the
  // worker while the handle stops the module) has returned.
  old.reset();
}

void PushModule::handleConnectionLost(const std::string& cause) {
  log(log_level::kDebug, "handleConnectionLost:", cause);
  if (!connected.exchange(false)) return;
  NetworkPath::forgetConnection(NetworkPath::kPushConnection);
  const std::string text = "push connection lost - " + (cause.empty() ? "UNKNOWN" : cause);
  log(log_level::kDebug, text);
  // A loss is the start of an outage, which Core ends by connecting again: a warning, once.
  const std::string words = "the connection to the broker at " + currentBroker() + " was lost" +
                            (cause.empty() ? std::string() : ": " + cause);
  const int level = noteDown(words, false, log_level::kWarning);
  log(level, words + "; pushes from the controller do not arrive until it is made again");
  if (!cause.empty()) sendErrorEvent(kErrorId, log_level::kError, text);
  sendCBT(ModuleType::Core, core_action::kPushConnectionLost, Json::Value());
}

SplitMessageAssembler::Limits PushModule::splitLimits() {
  SplitMessageAssembler::Limits limits;
  const Json::Value settings = pushSettings();
  if (settings[kMaxMessageBytes].isUInt64() && settings[kMaxMessageBytes].asUInt64() > 0) {
    limits.maxMessageBytes = settings[kMaxMessageBytes].asUInt64();
  }
  if (settings[kMaxSplitAmount].isUInt()) limits.maxAmount = settings[kMaxSplitAmount].asUInt();
  if (settings[kMaxSplitBytes].isUInt64()) {
    limits.maxBufferedBytes = settings[kMaxSplitBytes].asUInt64();
  }
  if (settings[kSplitExpirySeconds].isUInt()) {
    limits.expiry = std::chrono::seconds(settings[kSplitExpirySeconds].asUInt());
  }
  if (settings[kMaxSplitMessages].isUInt())
    limits.maxMessages = settings[kMaxSplitMessages].asUInt();
  if (settings[kMaxSplitBytesPerSender].isUInt64()) {
    limits.maxBytesPerSender = settings[kMaxSplitBytesPerSender].asUInt64();
  }
  if (settings[kMaxSplitMessagesPerSender].isUInt()) {
    limits.maxMessagesPerSender = settings[kMaxSplitMessagesPerSender].asUInt();
  }
  return limits;
}

std::chrono::seconds PushModule::splitReportInterval() {
  const Json::Value value = pushSettings()[kSplitReportSeconds];
  return std::chrono::seconds(value.isUInt() ? value.asUInt() : 60);
}

void PushModule::reportRefusal(const std::string& kind, const std::string& errorId,
                               const std::string& text) {
  const auto interval = splitReportInterval();
  // Ids and parser messages come from outside: the event is cut like a logged push.
  if (auto event = splitRefusals.note(kind, {errorId, PushMessage::shortened(text)}, interval)) {
    log(log_level::kWarning, event->errorId + ": " + event->text);
    sendErrorEvent(event->errorId, log_level::kError, event->text);
  }
  wakeForSummary(interval);
}

void PushModule::wakeForSummary(std::chrono::seconds interval) {
  if (const auto due = splitRefusals.summaryDueAt(interval)) getHandle()->wakeTimerAt(*due);
}

void PushModule::timerMethod() {
  // Woken only when refusals wait for their summary.
  const auto interval = splitReportInterval();
  if (auto event = splitRefusals.due(interval)) {
    log(log_level::kWarning, event->errorId + ": " + event->text);
    sendErrorEvent(event->errorId, log_level::kError, event->text);
  }
  wakeForSummary(interval);  // a longer interval set meanwhile
}

namespace {

// Whether lines at debug are written: the text of a push is shown only then.
bool debugShown() { return spdlog::default_logger_raw()->should_log(spdlog::level::debug); }

}  // namespace

void PushModule::handlePush(const std::string& topic, const std::string& text) {
  const auto limits = splitLimits();
  // Nothing reads a push before its size is checked: whole or piece, nothing this size is one.
  if (text.size() > limits.maxMessageBytes) {
    reportRefusal("over a limit", kSplitInvalidErrorId,
                  "push message over limit: message of " + std::to_string(text.size()) +
                      " bytes, above " + std::to_string(limits.maxMessageBytes));
    return;
  }
  // Read once, under what a push may hold: what it costs is bounded by that, not by its text.
  Json::Value parsed;
  if (!readPush(topic, text, parsed)) return;
  if (debugShown()) {
    // Pushes carry credentials (link set-up, tokens): they are logged masked.
    log(log_level::kDebug, "handlePush:", topic, text.size(), "bytes",
        PushMessage::loggableText(parsed, text.size()));
  }
  if (!SplitMessageAssembler::isPiece(parsed)) {
    publishIfAdmitted(topic, text, parsed);
    return;
  }
  const auto result = splitBuffers.addPiece(parsed, limits);
  // Refusals cost one error event per interval at most, however many pieces come.
  for (const std::string& dropped : result.dropped) {
    reportRefusal("message dropped", kSplitErrorId,
                  "incomplete split message dropped - " + dropped);
  }
  using Status = SplitMessageAssembler::Status;
  switch (result.status) {
    case Status::Complete: {
      // The message put together is a text of its own, read as a whole push is.
      Json::Value whole;
      if (readPush(topic, result.text, whole)) publishIfAdmitted(topic, result.text, whole);
      break;
    }
    case Status::Whole:
    case Status::Stored:
    case Status::Unparsable:
      break;
    case Status::Invalid:
      reportRefusal("invalid", kSplitInvalidErrorId,
                    "invalid split message: " + PushMessage::loggableText(parsed, text.size()));
      break;
    case Status::OverLimit:
      reportRefusal("over a limit", kSplitInvalidErrorId,
                    "push message over limit: " + result.text + " - " +
                        PushMessage::loggableText(parsed, text.size()));
      break;
  }
}

bool PushModule::readPush(const std::string& topic, const std::string& text, Json::Value& parsed) {
  std::string error;
  if (!withinJsonBounds(text, PushMessage::kBounds, error)) {
    // No module could read it either; a sender of such pushes sends many.
    if (const auto held = pushDrops.pass("more than a push may hold")) {
      log(log_level::kWarning, "push dropped:", text.size(), "bytes on topic",
          PushMessage::shortened(topic, 256), "hold more than a push may (" + error + ")",
          *held == 0 ? "" : "(" + std::to_string(*held) + " more for this reason since the last)");
    }
    return false;
  }
  if (readJson(text, parsed, error)) return true;
  if (SplitMessageAssembler::mayBePiece(text)) {
    reportRefusal("not JSON", kSplitErrorId,
                  error + " " + PushMessage::unreadableText(text.size(), false));
  } else {
    noteDropped("no readable kind", topic, PushMessage::unreadableText(text.size(), false));
  }
  return false;
}

void PushModule::publishIfAdmitted(const std::string& topic, const std::string& text,
                                   const Json::Value& parsed) {
  PushType kind = PushType::UNKNOWN;
  try {
    kind = PushMessage::kindOf(parsed, text.size());
  } catch (const std::exception&) {
    // No subscriber could read it either.
    noteDropped("no readable kind", topic, PushMessage::loggableText(parsed, text.size()));
    return;
  }
  if (!topics.admits(topic, kind)) {
    noteDropped(std::string("a \"") + kind._to_string() + "\" push may not come on this topic",
                topic, PushMessage::loggableText(parsed, text.size()));
    return;
  }
  if (roomToPublish(kind, text.size())) publishPush(topic, text, parsed);
}

void PushModule::noteDropped(const std::string& why, const std::string& topic,
                             const std::string& shown) {
  // A broker or controller that sends such pushes sends many: one line a minute per reason.
  if (const auto held = pushDrops.pass(why)) {
    log(log_level::kWarning, "push dropped:", why, "- topic", PushMessage::shortened(topic, 256),
        shown,
        *held == 0 ? "" : "(" + std::to_string(*held) + " more for this reason since the last)");
  }
}

std::size_t PushModule::quartersFor(PushType kind) {
  switch (+kind) {
    case PushType::SIP:
    case PushType::LINK_ERROR:
      // Other devices' link set-up, relayed by the controller: any device can send many.
      return 2;
    case PushType::devices:
      // The device topic, to which other devices can post through the controller's relay.
      return 3;
    default:
      // Topics only the controller posts to.
      return 4;
  }
}

void PushModule::noteAnswered(std::size_t bytes) {
  std::size_t now = waitingBytes.load();
  while (!waitingBytes.compare_exchange_weak(now, now > bytes ? now - bytes : 0)) {
  }
}

bool PushModule::roomToPublish(PushType kind, std::size_t bytes) {
  const std::size_t waiting = getHandle()->ownedCount();
  // A publication dropped unanswered (at a stop) leaves its bytes counted: none wait when
  // nothing does.
  if (waiting == 0) waitingBytes = 0;
  const std::size_t quarters = quartersFor(kind);
  const std::size_t copies = pushPublisher ? pushPublisher->subscribers().size() : 0;
  const std::size_t held = waitingBytes.load();
  // One push always goes when nothing waits, whatever its size (it is within the size bound).
  const bool bytesFit = held == 0 || held + bytes * copies <= kMaxWaitingBytes / 4 * quarters;
  if (waiting < kMaxUnanswered / 4 * quarters && bytesFit) {
    waitingBytes += bytes * copies;
    return true;
  }
  const bool peers = quarters < 4;
  if (const auto dropped =
          pushDrops.pass(peers ? "modules busy for the device topic" : "modules busy")) {
    log(log_level::kWarning, "push dropped:", waiting,
        "pushes and requests wait for the modules already, holding " + std::to_string(held / 1024) +
            " KB of pushes" +
            (peers ? "; what is left is kept for the controller's own pushes" : ""),
        *dropped == 0 ? "" : "(" + std::to_string(*dropped) + " more dropped since the last)");
  }
  return false;
}

void PushModule::publishPush(const std::string& topic, const std::string& text,
                             const Json::Value& parsed) {
  if (debugShown()) {
    log(log_level::kDebug, "publishPush", topic, text.size(), "bytes",
        PushMessage::loggableText(parsed, text.size()));
  }
  if (!pushPublisher) return;
  Json::Value params(Json::objectValue);
  params["topic"] = topic;
  params["message"] = text;
  pushPublisher->publish(params);
}

void PushModule::handleSSLError(const std::string& text) {
  tlsErrorSeen = true;
  {
    std::lock_guard<std::mutex> lock(outageMutex);
    lastTlsError = text;
  }
  // The failed connect says it, with this reason, at its level.
  log(log_level::kDebug, "TLS error:", text);
  sendErrorEvent(kErrorId, log_level::kError, "handleSSLError: " + text);
}

void PushModule::onConnectionLost(void* context, const std::string& cause) {
  try {
    static_cast<PushModule*>(context)->handleConnectionLost(cause);
  } catch (const std::exception& e) {
    // Nothing may leave a callback of the receive thread.
    spdlog::error("Push: connection-lost handling failed: {}", skiffen::ReasonText(e));
  } catch (...) {
    spdlog::error("Push: connection-lost handling failed: unknown exception");
  }
}

void PushModule::onMessageArrived(void* context, const std::string& topic,
                                  const std::string& payload) {
  try {
    static_cast<PushModule*>(context)->handlePush(topic, payload);
  } catch (const std::exception& e) {
    // The receive thread must survive whatever one message causes.
    spdlog::error("Push: handlePush failed: {} topic {}", skiffen::ReasonText(e), topic);
  } catch (...) {
    spdlog::error("Push: handlePush failed: unknown exception, topic {}", topic);
  }
}

int PushModule::onSslError(const char* text, size_t length, void* context) {
  auto* self = static_cast<PushModule*>(context);
  try {
    self->handleSSLError(text ? std::string(text, length) : std::string());
  } catch (const std::exception& e) {
    spdlog::error("Push: TLS error handling failed: {}", skiffen::ReasonText(e));
  } catch (...) {
    spdlog::error("Push: TLS error handling failed: unknown exception");
  }
  return 1;
}

}  // namespace core
