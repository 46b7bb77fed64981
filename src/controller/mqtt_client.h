// core::MqttClient: owns one Paho synchronous MQTT client handle; the handle is disconnected
// and destroyed with the object, so holding the object by shared pointer keeps the handle
// alive for as long as any thread is inside a call on it.
//
// The library's own callback thread polls the socket every 100 ms however idle the connection
// is. This client therefore runs the library in its synchronous mode and receives on a thread
// of its own ("mqtt-receive"), which calls the connection-lost and message-arrived callbacks
// as the library's thread would. It waits in the library for traffic in slices of at most a
// second once the connection is quiet (the library sends the keep-alive ping from those
// waits), and of 100 ms for a while after a call, so that calls made in a burst (the
// subscriptions after a connect) do not wait for a long slice; a message alone changes nothing. One
// thread at a time is inside the library for this handle: a call waits until the receiver's slice
// ends.
#pragma once

#include <MQTTClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace core {

class MqttClient {
 public:
  // Longest wait of the disconnect that ends a connected client.
  static constexpr int kDisconnectTimeoutMs = 10000;
  // The receiver's waits in the library: short for a while after a call, then long.
  static constexpr int kActiveSliceMs = 100;
  static constexpr int kQuietSliceMs = 1000;
  static constexpr auto kActiveSpell = std::chrono::seconds(3);

  // MQTTClient_create without persistence. Throws skiffen::SysException
  // "MQTTClient_create failed - <code>" when the library refuses.
  MqttClient(const std::string& serverUri, const std::string& clientId);
  // Clears the callbacks, stops the receiver, disconnects while the library reports a
  // connection, destroys.
  ~MqttClient();

  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  int setCallbacks(void* context, MQTTClient_connectionLost* connectionLost,
                   MQTTClient_messageArrived* messageArrived);
  void clearCallbacks();
  // Connects; on success the receiver starts.
  int connect(MQTTClient_connectOptions& options);
  int subscribe(const std::string& topic, int qos);
  int unsubscribe(const std::string& topic);
  void disconnect(int timeoutMs = kDisconnectTimeoutMs);
  bool isConnected();

 private:
  // Holds the library for one call of another thread: the receiver yields at its next slice.
  class Call {
   public:
    explicit Call(MqttClient& client);
    ~Call();

   private:
    MqttClient& client_;
    std::unique_lock<std::mutex> lock_;
  };

  void receiveLoop();
  void deliver(char* topic, int topicLength, MQTTClient_message* message);
  void stopReceiver();

  MQTTClient handle_ = nullptr;
  // One thread inside the library at a time; the receiver holds it during its slices.
  std::mutex libraryMutex_;
  std::condition_variable callsDone_;
  std::atomic<int> callsWaiting_{0};
  std::chrono::steady_clock::time_point lastActivity_;  // the last call; guarded by libraryMutex_
  std::atomic<bool> stopping_{false};                   // the receiver ends at its next slice
  std::atomic<bool> disconnecting_{false};  // a loss seen from now on is our own disconnect
  std::mutex callbackMutex_;
  void* context_ = nullptr;                              // guarded by callbackMutex_
  MQTTClient_connectionLost* connectionLost_ = nullptr;  // guarded by callbackMutex_
  MQTTClient_messageArrived* messageArrived_ = nullptr;  // guarded by callbackMutex_
  std::thread receiver_;
};

}  // namespace core
