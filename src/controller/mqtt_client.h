// core::MqttClient: owns one Paho synchronous MQTT client handle; the handle is disconnected
// and destroyed with the object, so holding the object by shared pointer keeps the handle
// alive for as long as any thread is inside a call on it.
#pragma once

#include <MQTTClient.h>

#include <string>

namespace core {

class MqttClient {
 public:
  // Longest wait of the disconnect that ends a connected client.
  static constexpr int kDisconnectTimeoutMs = 10000;

  // MQTTClient_create without persistence. Throws skiffen::SysException
  // "MQTTClient_create failed - <code>" when the library refuses.
  MqttClient(const std::string& serverUri, const std::string& clientId);
  // Clears the callbacks, disconnects while the library reports a connection, destroys.
  ~MqttClient();

  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  int setCallbacks(void* context, MQTTClient_connectionLost* connectionLost,
                   MQTTClient_messageArrived* messageArrived);
  void clearCallbacks();
  int connect(MQTTClient_connectOptions& options);
  int subscribe(const std::string& topic, int qos);
  int unsubscribe(const std::string& topic);
  void disconnect(int timeoutMs = kDisconnectTimeoutMs);
  bool isConnected();

 private:
  MQTTClient handle_ = nullptr;
};

}  // namespace core
