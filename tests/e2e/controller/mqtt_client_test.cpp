// The push connection's MQTT client against a real broker: messages and calls go through as
// before, a lost broker is reported once, and a quiet connection does not keep waking.
#include "controller/mqtt_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/mqtt_connect_options.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/test_ca.h"
#include "support/thread_wakeups.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;

struct MqttReceived {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> messages;
  std::atomic<int> lost{0};

  static int arrived(void* context, char* topic, int topicLength, MQTTClient_message* message) {
    auto* self = static_cast<MqttReceived*>(context);
    std::string name = topicLength > 0 ? std::string(topic, topicLength) : std::string(topic);
    std::string payload(static_cast<const char*>(message->payload),
                        static_cast<std::size_t>(message->payloadlen));
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topic);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->messages.emplace_back(name, payload);
    return 1;
  }
  static void connectionLost(void* context, char* cause) {
    MQTTClient_free(cause);
    ++static_cast<MqttReceived*>(context)->lost;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

class MqttClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = testsupport::TestCa::create(dir.path());
    broker = std::make_unique<Mosquitto>(ca);
  }

  std::shared_ptr<core::MqttClient> connect(MqttReceived& received) {
    auto client = std::make_shared<core::MqttClient>(
        broker->passwordUri(), "mqtt-client-test-" + std::to_string(getpid()));
    EXPECT_EQ(
        client->setCallbacks(&received, &MqttReceived::connectionLost, &MqttReceived::arrived),
        MQTTCLIENT_SUCCESS);
    core::MqttConnectOptions options;
    options.setCredentials(broker->user(), broker->password());
    options.enableTls();
    options.setTrustStore(ca.caCert);
    EXPECT_EQ(client->connect(options.get()), MQTTCLIENT_SUCCESS);
    return client;
  }

  testsupport::TempDir dir;
  testsupport::TestCa ca;
  std::unique_ptr<Mosquitto> broker;
};

TEST_F(MqttClientTest, MessagesArriveAndCallsGoThroughWhileTheReceiverWaits) {
  MqttReceived received;
  auto client = connect(received);
  ASSERT_TRUE(client->isConnected());
  ASSERT_EQ(client->subscribe("a/one", 1), MQTTCLIENT_SUCCESS);
  ASSERT_TRUE(broker->publish("a/one", "first"));
  ASSERT_TRUE(orvane::test::eventually([&] { return received.count() == 1; }, 30s));
  // Let the connection fall quiet, so the receiver is in its long waits: calls still succeed.
  std::this_thread::sleep_for(core::MqttClient::kActiveSpell + 500ms);
  ASSERT_EQ(client->subscribe("a/two", 1), MQTTCLIENT_SUCCESS);
  ASSERT_TRUE(broker->publish("a/two", "second"));
  ASSERT_EQ(client->unsubscribe("a/one"), MQTTCLIENT_SUCCESS);
  ASSERT_TRUE(broker->publish("a/one", "not wanted"));
  ASSERT_TRUE(broker->publish("a/two", "third"));
  ASSERT_TRUE(orvane::test::eventually([&] { return received.count() == 3; }, 30s));
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.messages[1], (std::pair<std::string, std::string>("a/two", "second")));
    EXPECT_EQ(received.messages[2], (std::pair<std::string, std::string>("a/two", "third")));
  }
  client->disconnect();
  client.reset();
  EXPECT_EQ(received.lost.load(), 0) << "an own disconnect is no lost connection";
}

TEST_F(MqttClientTest, ALostBrokerIsReportedOnce) {
  MqttReceived received;
  auto client = connect(received);
  ASSERT_EQ(client->subscribe("a/one", 1), MQTTCLIENT_SUCCESS);
  broker->stop();
  ASSERT_TRUE(orvane::test::eventually([&] { return received.lost.load() > 0; }, 30s));
  EXPECT_FALSE(client->isConnected());
  client.reset();
  EXPECT_EQ(received.lost.load(), 1);
}

// A quiet connection: the receiver waits in slices of a second (the library's own thread
// polled every 100 ms), and no other thread of the client wakes.
TEST_F(MqttClientTest, AQuietConnectionWakesAboutOnceASecond) {
  MqttReceived received;
  auto client = connect(received);
  ASSERT_EQ(client->subscribe("a/one", 1), MQTTCLIENT_SUCCESS);
  std::this_thread::sleep_for(core::MqttClient::kActiveSpell + 500ms);
  const auto before = orvane::test::sampleThreads();
  std::this_thread::sleep_for(4s);
  const auto after = orvane::test::sampleThreads();
  auto clientThread = [](const std::string& name) {
    return name == "mqtt-receive" || name.rfind("MQTTClient", 0) == 0;
  };
  const long wakeups = orvane::test::wakeupsBetween(before, after, clientThread);
  // About four; the library's thread made about 80.
  EXPECT_LE(wakeups, 12) << orvane::test::threadNames(after);
  EXPECT_TRUE(client->isConnected());
}

}  // namespace
