// core::PushModule: module 2 ("Push"), the service's MQTT client for the controller's push
// messages: one broker connection, its topics, reassembly of split messages, publication 303.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/push_topics.h"
#include "controller/split_message_assembler.h"
#include "runtime/controller_module.h"
#include "runtime/log_throttle.h"

namespace core {

class CFxSubscription;
class MqttClient;

class PushModule : public ControllerModule {
 public:
  static constexpr int kQos = 1;

  // Names of the certificate files, and of their private folder in the data folder.
  static constexpr const char* kCertFolder = "push-certs";
  static constexpr const char* kTrustCertFile = "2c9705c7";
  static constexpr const char* kCertFile = "1f9304ce";
  static constexpr const char* kPrivateKeyFile = "2afd059c";

  // Requests of this module (its publications above all) that may wait for their answers at
  // once; a push that comes while this many wait is dropped. A broker that sends faster than
  // the subscribers handle pushes would otherwise fill their queues without end; a controller
  // sends a few pushes at a time. Part of it is kept for the controller's own pushes (roomFor).
  static constexpr std::size_t kMaxUnanswered = 1024;
  // Bytes of push text that those requests may hold together (each subscriber's copy counts):
  // a push may be a few MB, and a module reads a push at a cost of a few times its text.
  static constexpr std::size_t kMaxWaitingBytes = 32 * 1024 * 1024;

  explicit PushModule(CfxHandle* handle);
  ~PushModule() override;

  void initialize() override;
  void processCBT(CBTPtr& cbt) override;
  void terminate() override;
  // The summary of refused split pieces, once it is due (the module has no ticks: the first
  // refusal counted for a summary wakes the timer for its due time).
  void timerMethod() override;

  bool isConnected() const { return connected; }
  // Split messages waiting for pieces (for status and tests).
  std::size_t pendingSplitMessages() const { return splitBuffers.bufferCount(); }
  // The topics modules registered (for status and tests).
  std::vector<std::string> registeredTopics() const { return topics.registered(); }

  // Library callbacks; context is the module. None lets an exception out.
  static void onConnectionLost(void* context, const std::string& cause);
  static void onMessageArrived(void* context, const std::string& topic, const std::string& payload);
  static int onSslError(const char* text, size_t length, void* context);

  // Entry points of the callbacks, on the library's thread.
  void handleConnectionLost(const std::string& cause);
  void handlePush(const std::string& topic, const std::string& text);
  void handleSSLError(const std::string& text);

 private:
  void connect(const CBTPtr& cbt);
  void connectOrThrow(const Json::Value& params);
  void registerTopic(const CBTPtr& cbt);
  void unregisterTopic(const CBTPtr& cbt);
  void disconnect(const CBTPtr& cbt);
  void status(const CBTPtr& cbt);
  // Action 307: one round trip to the broker within a short deadline; the connection made anew
  // with lastRegistration when it does not come.
  void checkConnection(const CBTPtr& cbt);
  // The deadline of that round trip: a few of the connection's round-trip times, within bounds.
  static int aliveDeadlineMs(MqttClient& mqtt);
  // Drops the client: no callback reports anything of it any more, and a connected one is
  // disconnected within `disconnectTimeoutMs`.
  void dropClient(int disconnectTimeoutMs);
  void subscribeOrThrow(MqttClient& mqtt, const std::string& topic);
  // Reads a push (a whole message, a piece, or a message put together) under what a push may
  // hold; false, with the push dropped and said at a bounded rate, when it cannot be read.
  bool readPush(const std::string& topic, const std::string& text, Json::Value& parsed);
  // Publishes a push read whole when its kind fits the topic it came on and the modules have
  // room for it; else says (masked) why it is dropped.
  void publishIfAdmitted(const std::string& topic, const std::string& text,
                         const Json::Value& parsed);
  // One line a minute per reason for dropped pushes, with the count held back.
  void noteDropped(const std::string& why, const std::string& topic, const std::string& shown);
  // The share of kMaxUnanswered and kMaxWaitingBytes that may be taken when a push of this kind
  // is published, in quarters: other devices' link set-up pushes may take half, pushes on the
  // device topic (where other devices can post through the controller's relay) three
  // quarters, so that the controller's own pushes always find room.
  static std::size_t quartersFor(PushType kind);
  // False, logging it now and then, while the requests of this module that wait, or the bytes
  // their pushes hold, leave no room for a push of this kind and size.
  bool roomToPublish(PushType kind, std::size_t bytes);
  // A publication was answered (or none waits any more): its bytes no longer wait.
  void noteAnswered(std::size_t bytes);
  void publishPush(const std::string& topic, const std::string& text, const Json::Value& parsed);
  // Marks the connection up, unless terminate dropped `mqtt` or the connection broke meanwhile
  // (both throw).
  void markConnected(const std::shared_ptr<MqttClient>& mqtt);
  std::shared_ptr<MqttClient> currentClient() const;
  // The address of the broker of the last connect ("ssl://host:8883").
  std::string currentBroker() const;
  // The connection failed or was lost: kept (the first cause and when) until a connect
  // succeeds, which then logs how long the broker was out of reach. Returns the level to say
  // it at: `firstLevel` for the start of an outage; later, info for a retry, unless the cause
  // is new and `actionable` (a refusal), said once (at error when the outage has had none).
  int noteDown(const std::string& why, bool actionable, int firstLevel);
  void noteConnected();
  static SplitMessageAssembler::Limits splitLimits();
  static std::chrono::seconds splitReportInterval();
  // A refused piece or a dropped message, reported through splitRefusals.
  void reportRefusal(const std::string& kind, const std::string& errorId, const std::string& text);
  // Wakes the timer method when the summary of counted refusals will be due.
  void wakeForSummary(std::chrono::seconds interval);

  // The client is shared with every call in progress on it: terminate only drops the
  // module's reference, and the library handle is destroyed when the last call has returned.
  // Guards client, and `connected` where it changes together with client; never held during a
  // library call.
  mutable std::mutex clientMutex;
  std::shared_ptr<MqttClient> client;
  std::string brokerAddress;  // of the last connect
  std::shared_ptr<CFxSubscription> pushPublisher;
  std::atomic<bool> connected{false};
  // The registration's topics and the registered ones; read on the library's thread too.
  PushTopics topics;
  SplitMessageAssembler splitBuffers;              // locks on its own: library thread and worker
  SplitRefusalReport splitRefusals;                // locks on its own: library thread and timer
  LogThrottle pushDrops{std::chrono::minutes(1)};  // pushes refused for their kind or topic
  // Bytes of the publications not answered yet, each subscriber's copy counted: added on the
  // library's thread, taken off on the worker as the answers come back.
  std::atomic<std::size_t> waitingBytes{0};
  struct Outage {
    std::chrono::steady_clock::time_point since;
    std::string why;               // the first cause
    std::set<std::string> causes;  // the causes said so far (bounded)
    bool errorSaid = false;
  };
  std::mutex outageMutex;  // guards outage and lastTlsError: the worker and the library's thread
  std::optional<Outage> outage;
  std::string lastTlsError;  // of the connect under way
  // The connect under way met a TLS error: the broker was reached and refused us (or we it).
  std::atomic<bool> tlsErrorSeen{false};
  // Set by the connect that just failed when the broker was not reached (worker only).
  bool brokerNotReached = false;
  // The registration of the last successful connect, for a connection made anew by a check;
  // null after a disconnect (worker only).
  Json::Value lastRegistration;
};

}  // namespace core
