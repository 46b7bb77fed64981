// core::MqttClient: one MQTT connection to a broker over libmosquitto, with a receive thread of
// its own ("mqtt-receive") that calls the connection-lost and message-arrived callbacks.
//
// The receive thread waits in poll() until the socket has traffic, a call from another thread
// has queued a packet (the call wakes it through an eventfd: a subscribe, unsubscribe or
// disconnect is written at once), or the keep-alive check is due, and then lets the library
// read, write and check the keep-alive. A quiet connection therefore wakes about twice per
// keep-alive interval: the ping and its answer. The library's own loop is not used: it waits
// with select(), which cannot watch a descriptor numbered 1024 or above, and a service with
// many links holds that many.
//
// Calls are synchronous as the push module expects: connect returns when the broker has
// accepted or refused the session (or the connect time-out passed), subscribe and unsubscribe
// when the broker has acknowledged them. Holding the object by shared pointer keeps the
// connection alive for as long as any thread is inside a call on it; the object must not be
// destroyed from inside its own callbacks.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "controller/mqtt_connect_options.h"
#include "runtime/annotated_mutex.h"

namespace core {

class MqttClient {
 public:
  // Longest wait of the disconnect that ends a connected client.
  static constexpr int kDisconnectTimeoutMs = 10000;
  // Longest wait for the broker's acknowledgement of a subscribe or unsubscribe.
  static constexpr int kAckTimeoutMs = 10000;

  // Results of connect, subscribe and unsubscribe: 0 success; 1 to 5 the broker's refusal of
  // the session (the MQTT 3.1.1 CONNACK codes); negative our own.
  static constexpr int kSuccess = 0;
  static constexpr int kFailure = -1;       // the connection could not be made or broke
  static constexpr int kTimedOut = -2;      // no answer in time
  static constexpr int kNotConnected = -3;  // no connection to make the call on
  static constexpr int kTlsFailure = -4;    // the TLS handshake or its settings failed
  static constexpr int kRefused = -5;       // the broker refused the subscription
  static constexpr int kBadArgument = -6;   // a setting the connection cannot use
  // The broker's refusals of a connect (its CONNACK codes), as connect returns them.
  static constexpr int kRefusedProtocolVersion = 1;
  static constexpr int kRefusedIdentifier = 2;
  static constexpr int kBrokerUnavailable = 3;
  static constexpr int kRefusedCredentials = 4;
  static constexpr int kNotAuthorised = 5;
  // What a result means, for logs and answers.
  static std::string resultText(int rc);

  // A server URI: "ssl://" or "mqtts://" (TLS, port 8883 unless given), "tcp://" or "mqtt://"
  // (clear, port 1883 unless given), or host[:port] (clear). IPv6 addresses in brackets.
  struct ServerAddress {
    std::string host;
    int port = 0;
    bool tls = false;
  };
  // Throws skiffen::SysException "MQTTClient_create failed - <code> (<why>)" for any other
  // form (websocket addresses included: the library cannot speak them).
  static ServerAddress parseServerUri(const std::string& uri);

  // Called on the receive thread with the cause in words ("Connection reset by peer"; empty
  // when the library gave none).
  using ConnectionLost = void (*)(void* context, const std::string& cause);
  using MessageArrived = void (*)(void* context, const std::string& topic,
                                  const std::string& payload);

  // Parses the URI and creates the library client. Throws skiffen::SysException
  // "MQTTClient_create failed - <code> (<why>)" when either is refused.
  MqttClient(const std::string& serverUri, const std::string& clientId);
  // Clears the callbacks, disconnects while connected, stops the receiver, destroys.
  ~MqttClient();

  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // kFailure when messageArrived is null.
  int setCallbacks(void* context, ConnectionLost connectionLost, MessageArrived messageArrived);
  // A callback the receiver has already begun still runs to its end.
  void clearCallbacks();
  // Connects once; on success the connection is up and the receiver delivers.
  int connect(const MqttConnectOptions& options);
  int subscribe(const std::string& topic, int qos);
  int unsubscribe(const std::string& topic);
  // One round trip to the broker within `timeoutMs`: an unsubscribe of kAliveTopic, which is
  // never subscribed (a broker acknowledges every unsubscribe, whether or not it removed a
  // subscription). kSuccess when the acknowledgement came in time, kTimedOut when it did not,
  // kNotConnected without a connection. The keep-alive's ping cannot be asked for at will.
  int checkAlive(int timeoutMs);
  static constexpr const char* kAliveTopic = "orvane/alive-check";
  // The kernel's smoothed round-trip time of the connection's socket; 0 when unknown.
  std::chrono::microseconds roundTrip();
  // Our own end of the connection: never reported as a loss.
  void disconnect(int timeoutMs = kDisconnectTimeoutMs);
  // The local and the broker's address of the connection's socket; empty without one.
  std::pair<std::string, std::string> connectionEnds();
  bool isConnected();
  // Why the last connect failed or the connection ended, in words ("Connection refused", "no
  // answer within 5 s"); empty when nothing said.
  std::string failureReason();

  const ServerAddress& server() const { return server_; }

 private:
  enum class State { Idle, Connecting, Connected, Closed };
  struct Ack {
    bool done = false;
    int rc = kSuccess;
  };

  // Library callbacks, on the receive thread; `self` is the client.
  static void onConnect(mosquitto* mosq, void* self, int rc);
  static void onDisconnect(mosquitto* mosq, void* self, int rc);
  static void onMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
  static void onSubscribe(mosquitto* mosq, void* self, int mid, int count, const int* granted);
  static void onUnsubscribe(mosquitto* mosq, void* self, int mid);
  static void onLog(mosquitto* mosq, void* self, int level, const char* text);

  void receiveLoop();
  // The socket is gone (the library's disconnect callback, or a loop error that closed it):
  // ends a connect under way, fails the calls waiting for an acknowledgement and, when the
  // connection was up and we did not end it, reports the loss. Idempotent.
  // `reason` is the library's result in words, read where the result was made (errno).
  void socketClosed(int libraryRc, const std::string& reason) ABSL_LOCKS_EXCLUDED(stateMutex_);
  void acknowledged(int mid, int rc) ABSL_LOCKS_EXCLUDED(stateMutex_);
  // Waits for the broker's answer to the packet `mid`; kNotConnected when the connection ends.
  int waitForAck(int mid, int timeoutMs = kAckTimeoutMs) ABSL_LOCKS_EXCLUDED(stateMutex_);
  int unsubscribeWithin(const std::string& topic, int timeoutMs);
  // One turn of the receive loop: the wait, then the library's read, write and keep-alive
  // check. Returns the library's result; anything but success means the socket is gone.
  int serveOnce();
  // How long the wait may last: until the keep-alive check is due (the latest of the last
  // traffic each way plus the keep-alive interval, and a second after the last check that did
  // nothing, since the library counts in whole seconds).
  int waitMs(std::chrono::steady_clock::time_point now) const;
  // Wakes the receive thread out of its wait after a call queued a packet.
  void wakeReceiver();
  void stopReceiver();

  ServerAddress server_;
  mosquitto* mosq_ = nullptr;
  // Where the TLS context reports why a certificate was refused; lives as long as mosq_.
  MqttConnectOptions::SslErrorSink sslErrors_;
  core::Mutex stateMutex_;
  std::condition_variable changed_;  // state_, acks_, stopping_
  State state_ ABSL_GUARDED_BY(stateMutex_) = State::Idle;
  int connectRc_ ABSL_GUARDED_BY(stateMutex_) = kFailure;
  std::string failureReason_ ABSL_GUARDED_BY(stateMutex_);
  // Acknowledgements by packet id: waited for, or arrived before the caller began to wait.
  std::map<int, Ack> acks_ ABSL_GUARDED_BY(stateMutex_);
  bool stopping_ ABSL_GUARDED_BY(stateMutex_) = false;
  std::atomic<bool> disconnecting_{false};  // a loss seen from now on is our own disconnect
  std::atomic<bool> tlsErrorSeen_{false};   // during the connect under way
  core::Mutex callbackMutex_;
  void* context_ ABSL_GUARDED_BY(callbackMutex_) = nullptr;
  ConnectionLost connectionLost_ ABSL_GUARDED_BY(callbackMutex_) = nullptr;
  MessageArrived messageArrived_ ABSL_GUARDED_BY(callbackMutex_) = nullptr;
  std::thread receiver_;
  int wakeFd_ = -1;  // eventfd; the receive thread waits on it beside the socket
  // The receive thread's own: the keep-alive interval and when traffic last went each way.
  std::chrono::milliseconds keepAlive_{0};
  std::chrono::steady_clock::time_point lastIn_;
  std::chrono::steady_clock::time_point lastOut_;
  std::chrono::steady_clock::time_point lastCheck_;
};

}  // namespace core
