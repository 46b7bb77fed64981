#include "controller/mqtt_client.h"

#include <spdlog/spdlog.h>

#include "runtime/sys_exception.h"
#include "runtime/thread_name.h"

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
  disconnecting_ = true;
  stopReceiver();
  // A client whose subscriptions failed after the connect is still connected in the library:
  // it gets the orderly disconnect as well.
  if (isConnected()) disconnect();
  MQTTClient_destroy(&handle_);
}

MqttClient::Call::Call(MqttClient& client) : client_(client) {
  ++client_.callsWaiting_;
  lock_ = std::unique_lock<std::mutex>(client_.libraryMutex_);
}

MqttClient::Call::~Call() {
  client_.lastActivity_ = std::chrono::steady_clock::now();
  --client_.callsWaiting_;
  lock_.unlock();
  client_.callsDone_.notify_all();
}

int MqttClient::setCallbacks(void* context, MQTTClient_connectionLost* connectionLost,
                             MQTTClient_messageArrived* messageArrived) {
  if (messageArrived == nullptr) return MQTTCLIENT_FAILURE;
  std::lock_guard<std::mutex> lock(callbackMutex_);
  context_ = context;
  connectionLost_ = connectionLost;
  messageArrived_ = messageArrived;
  return MQTTCLIENT_SUCCESS;
}

void MqttClient::clearCallbacks() {
  // A callback the receiver has already begun still runs to its end.
  std::lock_guard<std::mutex> lock(callbackMutex_);
  context_ = nullptr;
  connectionLost_ = nullptr;
  messageArrived_ = nullptr;
}

int MqttClient::connect(MQTTClient_connectOptions& options) {
  int rc = MQTTCLIENT_FAILURE;
  {
    Call call(*this);
    rc = MQTTClient_connect(handle_, &options);
  }
  if (rc == MQTTCLIENT_SUCCESS && !receiver_.joinable() && !stopping_) {
    disconnecting_ = false;
    receiver_ = std::thread([this] { receiveLoop(); });
  }
  return rc;
}

int MqttClient::subscribe(const std::string& topic, int qos) {
  Call call(*this);
  return MQTTClient_subscribe(handle_, topic.c_str(), qos);
}

int MqttClient::unsubscribe(const std::string& topic) {
  Call call(*this);
  return MQTTClient_unsubscribe(handle_, topic.c_str());
}

void MqttClient::disconnect(int timeoutMs) {
  disconnecting_ = true;
  int rc = MQTTCLIENT_SUCCESS;
  {
    Call call(*this);
    rc = MQTTClient_disconnect(handle_, timeoutMs);
  }
  if (rc != MQTTCLIENT_SUCCESS && rc != MQTTCLIENT_DISCONNECTED) {
    spdlog::warn("MQTTClient_disconnect failed - {}", rc);
  }
}

bool MqttClient::isConnected() { return MQTTClient_isConnected(handle_) != 0; }

void MqttClient::stopReceiver() {
  stopping_ = true;
  callsDone_.notify_all();
  if (!receiver_.joinable()) return;
  if (receiver_.get_id() == std::this_thread::get_id()) {
    // Dropped from inside a callback: the loop ends as soon as the callback returns.
    receiver_.detach();
    return;
  }
  receiver_.join();
}

void MqttClient::receiveLoop() {
  nameThisThread("mqtt-receive");
  std::unique_lock<std::mutex> lock(libraryMutex_);
  lastActivity_ = std::chrono::steady_clock::now();
  while (!stopping_) {
    // Another thread's call goes first; the receiver waits for it without a time bound.
    callsDone_.wait(lock, [this] { return stopping_ || callsWaiting_ == 0; });
    if (stopping_) return;
    const bool active = std::chrono::steady_clock::now() - lastActivity_ < kActiveSpell;
    char* topic = nullptr;
    int topicLength = 0;
    MQTTClient_message* message = nullptr;
    const int rc = MQTTClient_receive(handle_, &topic, &topicLength, &message,
                                      active ? kActiveSliceMs : kQuietSliceMs);
    if (message != nullptr) {
      lock.unlock();
      deliver(topic, topicLength, message);
      lock.lock();
      continue;
    }
    if (topic != nullptr) MQTTClient_free(topic);
    if (rc == MQTTCLIENT_SUCCESS || rc == MQTTCLIENT_TOPICNAME_TRUNCATED) continue;
    if (MQTTClient_isConnected(handle_) != 0) {
      // Refused at once while still connected: no spinning, the next try after a slice.
      callsDone_.wait_for(lock, std::chrono::milliseconds(kQuietSliceMs),
                          [this] { return stopping_.load(); });
      continue;
    }
    // The connection is gone: our own disconnect, or lost.
    lock.unlock();
    if (!disconnecting_ && !stopping_) {
      MQTTClient_connectionLost* lost = nullptr;
      void* context = nullptr;
      {
        std::lock_guard<std::mutex> callbacks(callbackMutex_);
        lost = connectionLost_;
        context = context_;
      }
      if (lost != nullptr) lost(context, nullptr);
    }
    return;
  }
}

void MqttClient::deliver(char* topic, int topicLength, MQTTClient_message* message) {
  MQTTClient_messageArrived* arrived = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    arrived = messageArrived_;
    context = context_;
  }
  if (arrived == nullptr || stopping_) {
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topic);
    return;
  }
  // The callback owns the message and the topic from here, as with the library's own thread.
  arrived(context, topic, topicLength, message);
}

}  // namespace core
