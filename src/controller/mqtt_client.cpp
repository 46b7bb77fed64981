#include "controller/mqtt_client.h"

#include <spdlog/spdlog.h>

#include "runtime/sys_exception.h"

namespace core {

MqttClient::MqttClient(const std::string& serverUri, const std::string& clientId) {
  const int rc = MQTTClient_create(&handle_, serverUri.c_str(), clientId.c_str(),
                                   MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTCLIENT_SUCCESS) {
    handle_ = nullptr;
    throw SKIFFEN_EXCEPTION_NOERR("MQTTClient_create failed - " + std::to_string(rc));
  }
}

MqttClient::~MqttClient() {
  if (handle_ == nullptr) return;
  clearCallbacks();
  // A client whose subscriptions failed after the connect is still connected in the library:
  // it gets the orderly disconnect as well.
  if (isConnected()) disconnect();
  MQTTClient_destroy(&handle_);
}

int MqttClient::setCallbacks(void* context, MQTTClient_connectionLost* connectionLost,
                             MQTTClient_messageArrived* messageArrived) {
  return MQTTClient_setCallbacks(handle_, context, connectionLost, messageArrived, nullptr);
}

void MqttClient::clearCallbacks() {
  // Refused by the library while a connect is in progress; the destructor runs after it.
  MQTTClient_setCallbacks(handle_, nullptr, nullptr, nullptr, nullptr);
}

int MqttClient::connect(MQTTClient_connectOptions& options) {
  return MQTTClient_connect(handle_, &options);
}

int MqttClient::subscribe(const std::string& topic, int qos) {
  return MQTTClient_subscribe(handle_, topic.c_str(), qos);
}

int MqttClient::unsubscribe(const std::string& topic) {
  return MQTTClient_unsubscribe(handle_, topic.c_str());
}

void MqttClient::disconnect(int timeoutMs) {
  const int rc = MQTTClient_disconnect(handle_, timeoutMs);
  if (rc != MQTTCLIENT_SUCCESS && rc != MQTTCLIENT_DISCONNECTED) {
    spdlog::warn("MQTTClient_disconnect failed - {}", rc);
  }
}

bool MqttClient::isConnected() { return MQTTClient_isConnected(handle_) != 0; }

}  // namespace core
